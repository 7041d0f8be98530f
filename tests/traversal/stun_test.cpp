/*
 * Checks the STUN side of hole punching at three levels: reading one answer from raw bytes,
 * condensing the answers of two servers into a mapping, and the timed query that sends its
 * requests through a fake port. The datagrams are put together from header() and attribute(), so a
 * case can bend a single field. The timed tests run on a virtual clock that stands still until
 * advance() is called; between two such calls answer() replies to a request the port has already
 * recorded.
 */
#include <gtest/gtest.h>

#include <array>

#include "fake_port.h"
#include "traversal/hole_punch.h"

namespace kv::traversal {
namespace {

using namespace std::chrono_literals;
using HolePunch::Candidate;

const Bytes kTxid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Gives 20 bytes: type, length, the STUN cookie 0x2112A442 and the transaction id. The length
// stays 0 even when a case appends attributes, so the cases that expect an address also need a
// parser that does not take this field as the end of the attributes.
Bytes header(std::uint16_t type, ByteView txid = kTxid) {
    Bytes out;
    appendBE16(out, type);
    appendBE16(out, 0);
    append(out, Bytes{0x21, 0x12, 0xA4, 0x42});
    append(out, txid);
    return out;
}
// A given length replaces the length field but not the value, so a case can claim more than it
// carries. Type and length take four bytes, so padding depends on the value alone: 5 bytes make 9,
// filled up to 12, while the field still says 5.
Bytes attribute(std::uint16_t type, Bytes value, std::optional<std::uint16_t> length = {}) {
    Bytes out;
    appendBE16(out, type);
    appendBE16(out, length.value_or(static_cast<std::uint16_t>(value.size())));
    append(out, value);
    while (out.size() % 4) out.push_back(0);
    return out;
}
// 192.0.0.1:51920 as XOR-MAPPED-ADDRESS.
const Bytes kXorV4 = {0x00, 0x01, 0xEB, 0xC2, 0xE1, 0x12, 0xA4, 0x43};

// Any IPv4 address and port as XOR-MAPPED-ADDRESS.
Bytes xorMapped(std::array<std::uint8_t, 4> address, std::uint16_t port) {
    const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    Bytes out = {0x00, 0x01};
    // The port is masked with the upper half of the cookie: 51920 is 0xCAD0, and 0xCAD0 ^ 0x2112
    // gives the 0xEBC2 seen in kXorV4.
    appendBE16(out, static_cast<std::uint16_t>(port ^ 0x2112));
    // The address is masked byte by byte in network order: 192 ^ 0x21 is 0xE1, and 1 ^ 0x42 is
    // 0x43.
    for (int i = 0; i < 4; ++i) out.push_back(address[i] ^ cookie[i]);
    return out;
}

// Every row goes through the same call with kTxid, so a row that expects nothing differs from an
// accepted one in its type, transaction, attribute, lengths or the address itself.
TEST(StunParser, FindsOnlyAnIPv4XorMappedAddressOfOurTransaction) {
    struct Case {
        const char* name;
        Bytes datagram;
        std::optional<Candidate> expected;
    };
    const Candidate mapped{"192.0.0.1", 51920};
    const Case cases[] = {
        {"header only", header(0x0101), std::nullopt},
        {"short", Bytes(19, 1), std::nullopt},
        {"xor-mapped", concat({header(0x0101), attribute(0x0020, kXorV4)}), mapped},
        {"after a 5-byte attribute",
         concat({header(0x0101), attribute(0x8022, Bytes(5, 'x')), attribute(0x0020, kXorV4)}),
         mapped},
        {"request, not success", concat({header(0x0001), attribute(0x0020, kXorV4)}),
         std::nullopt},
        {"error response", concat({header(0x0111), attribute(0x0020, kXorV4)}), std::nullopt},
        {"foreign transaction", concat({header(0x0101, Bytes(12, 9)), attribute(0x0020, kXorV4)}),
         std::nullopt},
        {"mapped-address only",
         concat({header(0x0101), attribute(0x0001, {0, 1, 0xCA, 0xD0, 192, 0, 0, 1})}),
         std::nullopt},
        {"IPv6 xor-mapped",
         concat({header(0x0101), attribute(0x0020, concat({Bytes{0, 2, 0xEB, 0xC2}, Bytes(16, 0)}))}),
         std::nullopt},
        {"earlier attribute runs past the end",
         concat({header(0x0101), attribute(0x8022, Bytes(4, 0), 200), attribute(0x0020, kXorV4)}),
         std::nullopt},
        {"xor-mapped runs past the end",
         [] {
             Bytes d = concat({header(0x0101), attribute(0x0020, kXorV4)});
             // Bytes 22 and 23 hold the attribute's length, after the 20-byte header and the
             // 2-byte type. This raises it from 8 to 12 with only 8 bytes behind it.
             d[23] = 12;
             return d;
         }(),
         std::nullopt},
        {"xor-mapped too short", concat({header(0x0101), attribute(0x0020, Bytes(kXorV4.begin(), kXorV4.begin() + 6))}),
         std::nullopt},
        {"truncated attribute header", concat({header(0x0101), Bytes{0x00, 0x20}}), std::nullopt},
        {"public", concat({header(0x0101), attribute(0x0020, xorMapped({203, 0, 113, 7}, 40000))}),
         Candidate{"203.0.113.7", 40000}},
        // No place the Internet could have seen this computer at.
        {"loopback", concat({header(0x0101), attribute(0x0020, xorMapped({127, 0, 0, 1}, 1))}),
         std::nullopt},
        {"unspecified", concat({header(0x0101), attribute(0x0020, xorMapped({0, 0, 0, 0}, 5000))}),
         std::nullopt},
        {"broadcast",
         concat({header(0x0101), attribute(0x0020, xorMapped({255, 255, 255, 255}, 5000))}),
         std::nullopt},
        {"multicast", concat({header(0x0101), attribute(0x0020, xorMapped({224, 0, 0, 1}, 5000))}),
         std::nullopt},
        {"private", concat({header(0x0101), attribute(0x0020, xorMapped({192, 168, 1, 5}, 5000))}),
         std::nullopt},
        {"port 0", concat({header(0x0101), attribute(0x0020, xorMapped({203, 0, 113, 7}, 0))}),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HolePunch::parseBindingResponse(c.datagram, kTxid), c.expected);
    }
    // A request is the bare header with no attributes. answer() depends on this when it takes
    // everything from byte 8 on as the transaction id.
    EXPECT_EQ(HolePunch::bindingRequest(kTxid), header(0x0001));
}

// The candidate is the first server's answer whenever there is one. Equal answers are observed
// once, and two that differ in host or port are both kept, in server order, and make the mapping
// unstable. A single answer has nothing to contradict it and counts as stable.
TEST(StunMapping, CondensesTheTwoAnswers) {
    const Candidate a{"203.0.113.7", 40000}, b{"203.0.113.7", 40001}, c{"198.51.100.9", 40000};
    struct Case {
        const char* name;
        std::optional<Candidate> first, second;
        std::optional<Candidate> candidate;
        std::vector<Candidate> observed;
        bool stable;
    };
    const Case cases[] = {
        {"only first", a, std::nullopt, a, {a}, true},
        {"only second", std::nullopt, b, b, {b}, true},
        {"agree", a, a, a, {a}, true},
        {"port differs", a, b, a, {a, b}, false},
        {"host differs", a, c, a, {a, c}, false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        auto m = HolePunch::condense(t.first, t.second);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->candidate, *t.candidate);
        EXPECT_EQ(m->observed, t.observed);
        EXPECT_EQ(m->isStable, t.stable);
    }
    EXPECT_FALSE(HolePunch::condense(std::nullopt, std::nullopt));
}

class StunQuery : public testing::Test {
  protected:
    test::VirtualScheduler s;
    std::shared_ptr<test::FakePort> port = std::make_shared<test::FakePort>(s);

    // Answers the last request sent to host:port with `reply(txid)`.
    void answer(const std::string& host, std::uint16_t p,
                const std::function<Bytes(ByteView)>& reply) {
        // Searches from the newest request back, so after a second run the reply carries the id of
        // that run and not of the first.
        for (auto it = port->sent.rbegin(); it != port->sent.rend(); ++it)
            if (it->host == host && it->port == p) {
                // The id follows type, length and cookie, which take 8 bytes.
                Bytes txid(it->data.begin() + 8, it->data.end());
                port->deliver(host, p, reply(txid));
                return;
            }
        FAIL() << "nothing was sent to " << host;
    }
};

TEST_F(StunQuery, ResendsOnceAndTheFirstDatagramDecides) {
    std::vector<std::pair<Duration, std::optional<Candidate>>> results;
    HolePunch::stun(s, port, "192.0.2.1", 3478, Seconds(2), s.mainQueue(),
                    [&](std::optional<Candidate> c) { results.emplace_back(s.elapsed(), c); });
    s.advance(1s);
    // The resend comes at 400 ms, and by 1 s there is no third request. Both carry the same bytes,
    // so one transaction id fits an answer to either.
    ASSERT_EQ(port->sent.size(), 2u);
    EXPECT_EQ(port->sent[0].at, 0ms);
    EXPECT_EQ(port->sent[1].at, 400ms);
    EXPECT_EQ(port->sent[0].data, port->sent[1].data);
    EXPECT_EQ(port->sent[0].data.size(), 20u);
    answer("192.0.2.1", 3478, [](ByteView txid) {
        return concat({header(0x0101, txid), attribute(0x0020, kXorV4)});
    });
    // Runs well past the 2 s limit: the query must not report a second time when its deadline
    // would have passed.
    s.advance(5s);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, 1s);
    EXPECT_EQ(results[0].second, (Candidate{"192.0.0.1", 51920}));
    EXPECT_EQ(port->liveWaiters(), 0u);
}

// A datagram with another transaction id is not skipped while waiting for a better one: it ends
// the query with no address. It arrives at 100 ms, before the resend due at 400 ms, which must
// then not go out.
TEST_F(StunQuery, AForeignFirstDatagramEndsTheQueryAtOnce) {
    std::vector<std::pair<Duration, std::optional<Candidate>>> results;
    HolePunch::stun(s, port, "192.0.2.1", 3478, Seconds(2), s.mainQueue(),
                    [&](std::optional<Candidate> c) { results.emplace_back(s.elapsed(), c); });
    s.advance(100ms);
    answer("192.0.2.1", 3478, [](ByteView) {
        return concat({header(0x0101, Bytes(12, 0)), attribute(0x0020, kXorV4)});
    });
    s.advance(100ms);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, 100ms);
    EXPECT_FALSE(results[0].second);
    s.advance(5s);
    EXPECT_EQ(port->sent.size(), 1u) << "no resend once it ended";
    EXPECT_EQ(results.size(), 1u);
}

TEST_F(StunQuery, MappingFromBothServersOrNoneAfterTwoSeconds) {
    HolePunch::StunServers servers{"192.0.2.1", 3478, "192.0.2.2", 19302};
    std::vector<std::pair<Duration, std::optional<HolePunch::Mapping>>> results;
    auto run = [&] {
        HolePunch::mapping(
            s, port, servers, s.mainQueue(),
            [&](std::optional<HolePunch::Mapping> m) { results.emplace_back(s.elapsed(), m); });
    };
    run();
    s.advance(50ms);
    answer("192.0.2.2", 19302, [](ByteView txid) {
        return concat({header(0x0101, txid), attribute(0x0020, kXorV4)});
    });
    // Only the second server has answered, so the mapping waits for the first one's 2 s to run out
    // and is then made from the single answer.
    s.advance(3s);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, Duration(2s)) << "the first server had its 2 s";
    ASSERT_TRUE(results[0].second);
    EXPECT_EQ(results[0].second->candidate, (Candidate{"192.0.0.1", 51920}));
    EXPECT_TRUE(results[0].second->isStable);

    // The second run gets no answer at all. Clearing the results first lets the size check below
    // count this run alone.
    results.clear();
    run();
    s.advance(3s);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].second);
}

}  // namespace
}  // namespace kv::traversal
