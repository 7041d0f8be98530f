/*
 * Checks the timing, counting and cancelling of HolePunch::punch on a virtual clock, so send times
 * are exact and nothing waits in real time. A test starts a punch through the fixture and then
 * moves the clock. The fake port keeps the datagrams and their send times, while the callback
 * stores when the punch ended and how many sends it counted. That end time is the scheduler's, not
 * the punch's own duration, and a test that punches again clears the stored result first.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fake_port.h"
#include "traversal/hole_punch.h"

namespace kv::traversal {
namespace {

using namespace std::chrono_literals;
using HolePunch::Candidate;

std::vector<Candidate> targets(int n) {
    std::vector<Candidate> out;
    for (int i = 0; i < n; ++i)
        out.push_back(
            {"198.51.100." + std::to_string(i % 250 + 1), static_cast<std::uint16_t>(40000 + i)});
    return out;
}

class Punching : public testing::Test {
  protected:
    test::VirtualScheduler s;
    std::shared_ptr<test::FakePort> port = std::make_shared<test::FakePort>(s);
    std::optional<std::pair<Duration, int>> result;

    void punch(std::vector<Candidate> t, int bursts, Cancellation stop = {}) {
        HolePunch::punch(s, port, std::move(t), bursts, stop, s.mainQueue(),
                         [this](int sent) { result.emplace(s.elapsed(), sent); });
    }
};

// 600 targets split into 256, 256 and 88. With three bursts a batch lasts 3 * 150 + 100 = 550 ms,
// which is when the next one starts.
TEST_F(Punching, BatchesOf256WithBurstsEvery150ms) {
    punch(targets(600), 3);
    s.advance(10s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->first, 3 * 550ms);
    EXPECT_EQ(result->second, 1800);
    ASSERT_EQ(port->sent.size(), 1800u);
    // Per batch: every target gets its sends at 0, 150 and 300 ms after the batch began.
    std::map<Duration, int> perTime;
    std::set<Bytes> tokens;
    for (const auto& d : port->sent) {
        ++perTime[d.at];
        tokens.insert(d.data);
        EXPECT_EQ(d.data.size(), 16u);
    }
    const std::map<Duration, int> expected = {{0ms, 256},   {150ms, 256}, {300ms, 256},
                                              {550ms, 256}, {700ms, 256}, {850ms, 256},
                                              {1100ms, 88}, {1250ms, 88}, {1400ms, 88}};
    EXPECT_EQ(perTime, expected);
    EXPECT_EQ(tokens.size(), 1u) << "one token per call";

    const Bytes first = *tokens.begin();
    result.reset();
    punch(targets(1), 1);
    s.advance(1s);
    ASSERT_TRUE(result);
    EXPECT_NE(port->sent.back().data, first) << "a new token per call";
}

TEST_F(Punching, CountsOnlySendsWithoutErrorAndSkipsNamesAndOtherFamilies) {
    std::vector<Candidate> t = {{"203.0.113.5", 1000},
                                {"peer.example.com", 1000},
                                {"2001:db8::1", 1000},
                                {"203.0.113.9", 1001}};
    port->failSendsTo = "203.0.113.9";
    punch(t, 4);
    s.advance(5s);
    ASSERT_TRUE(result);
    // Four bursts last 4 * 150 + 100 = 700 ms. Two of the four targets are usable, giving 8
    // attempts, and the 4 to the failing address don't count.
    EXPECT_EQ(result->first, 700ms);
    EXPECT_EQ(result->second, 4);
    EXPECT_EQ(port->sent.size(), 8u);
    for (const auto& d : port->sent)
        EXPECT_TRUE(d.host == "203.0.113.5" || d.host == "203.0.113.9");
}

TEST_F(Punching, EmptyListZeroBurstsAndCancellation) {
    punch({}, 3);
    s.runUntilIdle();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::make_pair(Duration(0), 0));

    result.reset();
    punch(targets(10), 0);
    s.advance(1s);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::make_pair(Duration(100ms), 0)) << "100 ms for the batch, nothing sent";

    result.reset();
    Cancellation before;
    before.cancel();
    const auto sentBefore = port->sent.size();
    // Cancelled before the start, so not even the first burst goes out, yet the callback still
    // comes.
    punch(targets(600), 3, before);
    s.runUntilIdle();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->second, 0);
    EXPECT_EQ(port->sent.size(), sentBefore);

    result.reset();
    Cancellation during;
    const Duration start = s.elapsed();
    punch(targets(600), 3, during);
    // 200 ms falls inside the first batch, after two bursts. The third still goes out, so 256 * 3
    // = 768 sends count and the second batch doesn't start.
    s.advance(200ms);
    during.cancel();
    s.advance(5s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->first - start, 550ms) << "the current batch runs to its end";
    EXPECT_EQ(result->second, 768);
}

TEST_F(Punching, ABatchWaitEndsWhenTheMachineWakesPastIt) {
    punch(targets(1), 3);
    s.advance(100ms);
    // Sleeping from 100 ms jumps over the bursts due at 150 and 300 ms and over the batch's end at
    // 550 ms.
    s.sleep(10s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->second, 1) << "the sends due after the batch ended do not count";
}

}  // namespace
}  // namespace kv::traversal
