/*
 * Checks that withTimeout lets an operation and a deadline race and delivers exactly one outcome:
 * the operation's value, its error, or a timeout that also cancels the operation. A table of races
 * runs on a virtual scheduler, each with its own, and the time of completion is compared exactly.
 * Further tests cover a zero deadline, the queue the completion runs on and waiting from a
 * coroutine.
 */
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "support/virtual_scheduler.h"
#include "traversal/awaitable.h"
#include "traversal/timeout.h"

namespace kv::traversal {
namespace {

using namespace std::chrono_literals;

enum class OpError { refused };
using Outcome = Result<int, TimedError<OpError>>;

// One race and its expected end. Times are monotonic, so an hour asleep does not show in endsAt.
struct Race {
    const char* name;
    Seconds deadline;
    std::optional<Duration> finishesAfter;  // none: never finishes
    bool fails;
    Duration machineSleepsAt;  // monotonic time at which the machine sleeps for 1 h (0: never)
    // Expected:
    bool timedOut;
    Duration endsAt;  // monotonic time of the completion
};

// The half-second rows show that a deadline is not rounded to whole seconds: 600 ms loses at 500
// ms, while 499 ms still wins. In the last row the operation needs 15 s and would beat the 20 s
// deadline, but an hour asleep counts towards the deadline, so it is overdue on waking, still at 2
// s.
const Race kRaces[] = {
    {"value first", 5s, 1s, false, {}, false, 1s},
    {"error first", 5s, 2s, true, {}, false, 2s},
    {"operation outlasts", 3s, 10s, false, {}, true, 3s},
    {"operation never ends", 3s, std::nullopt, false, {}, true, 3s},
    {"fraction honoured", Seconds(0.5), 600ms, false, {}, true, 500ms},
    {"just inside a fraction", Seconds(0.5), 499ms, false, {}, false, 499ms},
    {"deadline passes asleep", 20s, 15s, false, 2s, true, 2s},
};

TEST(WithTimeout, RacesTheOperationAgainstTheDeadline) {
    for (const auto& race : kRaces) {
        SCOPED_TRACE(race.name);
        test::VirtualScheduler s;
        auto work = s.makeSerialQueue("work");
        std::vector<std::pair<Duration, Outcome>> outcomes;
        std::optional<Cancellation> seen;
        int lateRuns = 0;
        withTimeout<int, OpError>(
            s.mainQueue(), race.deadline,
            [&](Cancellation c, std::function<void(Result<int, OpError>)> done) {
                seen = c;
                // Leaving without keeping done means the operation can never finish, so only the
                // deadline can complete this race.
                if (!race.finishesAfter) return;
                // The result comes from another queue than the caller's. done is captured by copy
                // because this callback runs after the starting function has returned.
                work->postAfter(*race.finishesAfter, [&, done, fails = race.fails] {
                    ++lateRuns;
                    if (fails)
                        done(fail(OpError::refused));
                    else
                        done(42);
                });
            },
            [&](Outcome o) { outcomes.emplace_back(s.elapsed(), o); });
        if (race.machineSleepsAt != Duration{}) {
            s.advance(race.machineSleepsAt);
            s.sleep(1h);
        }
        // Longer than any operation in the table, so one that lost, such as the 10 s one against a
        // 3 s deadline, still calls done. The single outcome checked below shows that the late
        // call is dropped.
        s.advance(30s);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].first, race.endsAt);
        const Outcome& o = outcomes[0].second;
        ASSERT_TRUE(seen);
        if (race.timedOut) {
            ASSERT_FALSE(o.ok());
            EXPECT_TRUE(std::holds_alternative<OperationTimedOut>(o.error()));
            EXPECT_TRUE(seen->isCancelled()) << "asked to stop";
        } else if (race.fails) {
            ASSERT_FALSE(o.ok());
            EXPECT_EQ(std::get<OpError>(o.error()), OpError::refused);
            EXPECT_FALSE(seen->isCancelled());
        } else {
            ASSERT_TRUE(o.ok());
            EXPECT_EQ(*o, 42);
            EXPECT_FALSE(seen->isCancelled());
        }
    }
}

// Either side may win here, so the outcome itself is not checked: only that a deadline of zero
// does not keep the operation from starting, and that the loser adds no second delivery.
TEST(WithTimeout, ZeroDeadlineStillStartsTheOperationAndDeliversOnce) {
    test::VirtualScheduler s;
    int started = 0, delivered = 0;
    withTimeout<void, OpError>(
        s.mainQueue(), Seconds(0),
        [&](Cancellation, std::function<void(Result<void, OpError>)> done) {
            ++started;
            done({});  // finishes at once, racing the zero deadline
        },
        [&](Result<void, TimedError<OpError>>) { ++delivered; });
    s.advance(1s);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(delivered, 1);
}

TEST(WithTimeout, CompletesOnTheCallersQueueFromAnotherThreadsResult) {
    test::VirtualScheduler s;
    auto caller = s.makeSerialQueue("caller");
    bool onCaller = false;
    std::function<void(Result<int, OpError>)> later;
    withTimeout<int, OpError>(
        *caller, 5s, [&](Cancellation, auto done) { later = done; },
        [&](Outcome) { onCaller = caller->isCurrent(); });
    later(7);  // as from the operation's own thread: nothing runs until the queue does
    EXPECT_FALSE(onCaller);
    s.runUntilIdle();
    EXPECT_TRUE(onCaller);
}

// The references live on in the coroutine's frame while it is suspended, so the queue, out and
// done must outlast the task.
QCoro::Task<> awaitRace(Queue& q, Outcome& out, bool& done) {
    out = co_await awaitable<Outcome>([&q](std::function<void(Outcome)> finish) {
        // The operation drops its completion, so the await can only end by the 2 s deadline.
        withTimeout<int, OpError>(
            q, 2s, [](Cancellation, auto) {}, std::move(finish));
    });
    done = true;
}

TEST(WithTimeout, CanBeAwaitedFromACoroutine) {
    test::VirtualScheduler s;
    // Starts as a different error from the one expected, so the last check can pass only if the
    // coroutine has written its result.
    Outcome out = fail(TimedError<OpError>(OpError::refused));
    bool done = false;
    // A QCoro task runs at once up to its first suspension, so the deadline counts from this call
    // and falls at the end of the second advance below.
    auto task = awaitRace(s.mainQueue(), out, done);
    s.advance(1s);
    EXPECT_FALSE(done);
    s.advance(1s);
    ASSERT_TRUE(done);
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(std::holds_alternative<OperationTimedOut>(out.error()));
}

}  // namespace
}  // namespace kv::traversal
