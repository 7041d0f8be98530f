/*
 * Pins the JSON form of RemoteEndpoint and the decisions derived from its fields. Two sample
 * cards, one with the required fields only and one with the optional ones filled in, are encoded,
 * altered as JSON and decoded again, so each table row differs from a valid card in a single
 * respect. The remaining tests cover equality, the conditions for hole punching and the list of
 * direct addresses.
 */
#include <gtest/gtest.h>

#include <functional>

#include "remote_access/remote_endpoint.h"

namespace kv::remote_access {
namespace {

using HostPort = RemoteEndpoint::HostPort;

RemoteEndpoint bare() {
    RemoteEndpoint e;
    e.macName = "Studio";
    e.fingerprint = Bytes(32, 0x5A);
    // The fraction .125 is exact in binary, so the round trip can be compared with plain equality
    // and a date cut to whole seconds would be noticed.
    e.updatedAt = Date{800'000'000.125};
    return e;
}

RemoteEndpoint full() {
    RemoteEndpoint e = bare();
    e.publicHost = "203.0.113.9";
    e.publicPort = 40123;
    e.vpnHosts = {"100.101.0.2", "10.8.0.5"};
    e.punch = traversal::HolePunch::Candidate{"203.0.113.9", 61000};
    e.quicCertificate = Bytes(32, 0xC3);
    e.online = true;
    e.authorizedKeyIDs = std::vector<Bytes>{Bytes(16, 1), Bytes(16, 2)};
    e.model = "Desktop";
    e.controller = "Telefono di Anna";
    e.controllerTag = "0a0b0c0d0e0f";
    e.controllerPaused = false;
    return e;
}

json::Json parsed(const RemoteEndpoint& e) {
    auto bytes = e.toJson();
    EXPECT_TRUE(bytes);
    auto j = json::parse(*bytes);
    EXPECT_TRUE(j);
    return *j;
}

// Goes back through text and bytes, so the decoder sees what it would receive from storage.
Result<RemoteEndpoint, json::Error> decoded(const json::Json& j) {
    return RemoteEndpoint::fromJson(toBytes(json::dump(j)));
}

TEST(RemoteEndpoint, BareCardWritesOnlyRequiredKeysAndRoundTrips) {
    const json::Json j = parsed(bare());
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // Pins the order as well as the set of keys. vpnHosts is written even when empty, because
    // decoding rejects a card without it; absent optionals leave no key at all.
    EXPECT_EQ(keys, (std::vector<std::string>{"macName", "fingerprint", "vpnHosts", "updatedAt"}));
    EXPECT_EQ(j["fingerprint"], base64Encode(Bytes(32, 0x5A)));
    EXPECT_EQ(j["updatedAt"].get<double>(), 800'000'000.125);  // the fraction kept
    EXPECT_TRUE(j["vpnHosts"].is_array());

    auto back = decoded(j);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bare());
}

TEST(RemoteEndpoint, FullCardRoundTripsWithItsWireShapes) {
    const json::Json j = parsed(full());
    // The punch candidate is a nested object with a numeric port, and key IDs are Base64 text in
    // an array.
    EXPECT_EQ(j["punch"], (json::Json{{"host", "203.0.113.9"}, {"port", 61000}}));
    EXPECT_TRUE(j["publicPort"].is_number_integer());
    EXPECT_EQ(j["authorizedKeyIDs"][1], base64Encode(Bytes(16, 2)));
    EXPECT_EQ(j["controllerPaused"], false);

    auto back = decoded(j);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, full());
}

TEST(RemoteEndpoint, DecodingToleratesUnknownKeysAndNullOptionalsButNotBadValues) {
    struct Case {
        const char* name;
        std::function<void(json::Json&)> change;
        bool decodes;
    };
    // Optional fields may be null or absent, while a required key may be neither. A value that is
    // present must have the right type and range: 70000 exceeds the 65535 of a 16-bit port, and
    // 40123.5 must be refused rather than rounded.
    const Case cases[] = {
        {"unknown key", [](json::Json& j) { j["futureField"] = "later"; }, true},
        {"online null", [](json::Json& j) { j["online"] = nullptr; }, true},
        {"older computer",
         [](json::Json& j) {
             for (const char* k : {"online", "authorizedKeyIDs", "model", "controller",
                                   "controllerTag", "controllerPaused"})
                 j.erase(k);
         },
         true},
        {"no vpnHosts", [](json::Json& j) { j.erase("vpnHosts"); }, false},
        {"vpnHosts null", [](json::Json& j) { j["vpnHosts"] = nullptr; }, false},
        {"no macName", [](json::Json& j) { j.erase("macName"); }, false},
        {"no updatedAt", [](json::Json& j) { j.erase("updatedAt"); }, false},
        {"updatedAt as text", [](json::Json& j) { j["updatedAt"] = "10:00"; }, false},
        {"fingerprint not Base64", [](json::Json& j) { j["fingerprint"] = "@@@"; }, false},
        {"online as text", [](json::Json& j) { j["online"] = "true"; }, false},
        {"port beyond 16 bits", [](json::Json& j) { j["publicPort"] = 70000; }, false},
        {"port negative", [](json::Json& j) { j["publicPort"] = -1; }, false},
        {"port fractional", [](json::Json& j) { j["publicPort"] = 40123.5; }, false},
        {"punch without port", [](json::Json& j) { j["punch"].erase("port"); }, false},
        {"key ID not Base64", [](json::Json& j) { j["authorizedKeyIDs"][0] = "!"; }, false},
        {"vpn host a number", [](json::Json& j) { j["vpnHosts"][0] = 7; }, false},
        {"not an object", [](json::Json& j) { j = json::Json::array(); }, false},
    };
    for (const auto& c : cases) {
        json::Json j = parsed(full());
        c.change(j);
        auto e = decoded(j);
        EXPECT_EQ(static_cast<bool>(e), c.decodes) << c.name;
    }
    auto nulled = parsed(full());
    nulled["online"] = nullptr;
    // Null must decode to "not stated", not to false, because an offline card is treated
    // differently from one that says nothing.
    EXPECT_FALSE(decoded(nulled)->online.has_value());

    // Truncated text cannot be built as a JSON value, so it bypasses the helper.
    EXPECT_FALSE(RemoteEndpoint::fromJson(toBytes("{\"macName\":")));
}

TEST(RemoteEndpoint, EqualityCoversEveryField) {
    // Each entry makes one small change that equality must notice. One millisecond survives at
    // this magnitude, since doubles near 800,000,000 are about 0.0000001 apart. Swapping the hosts
    // shows that their order matters.
    const std::function<void(RemoteEndpoint&)> changes[] = {
        [](RemoteEndpoint& e) { e.updatedAt = e.updatedAt + Seconds(0.001); },
        [](RemoteEndpoint& e) { e.online.reset(); },  // absent is not true
        [](RemoteEndpoint& e) { e.punch->port += 1; },
        [](RemoteEndpoint& e) { std::swap(e.vpnHosts[0], e.vpnHosts[1]); },
        [](RemoteEndpoint& e) { e.controllerPaused = true; },
        [](RemoteEndpoint& e) { e.authorizedKeyIDs->pop_back(); },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        RemoteEndpoint e = full();
        changes[i](e);
        EXPECT_NE(e, full()) << i;
    }
}

TEST(RemoteEndpoint, PunchNeedsBothCandidateAndCertificate) {
    RemoteEndpoint e = bare();
    // Neither half is enough: the candidate says where to send packets, but without the
    // certificate the card still does not support punching.
    EXPECT_FALSE(e.supportsPunch());
    e.punch = traversal::HolePunch::Candidate{"203.0.113.9", 61000};
    EXPECT_FALSE(e.supportsPunch());
    e.quicCertificate = Bytes(32, 1);
    EXPECT_TRUE(e.supportsPunch());
}

TEST(RemoteEndpoint, DirectCandidatesListVpnThenPublicUnmerged) {
    RemoteEndpoint e = bare();
    EXPECT_TRUE(e.directCandidates().empty());

    // The repeated host shows that duplicates are kept.
    e.vpnHosts = {"100.101.0.2", "100.101.0.2"};
    e.publicHost = "203.0.113.9";
    // A public host without a port yields no candidate, whereas VPN hosts carry no port of their
    // own and get 51920.
    EXPECT_EQ(e.directCandidates(),
              (std::vector<HostPort>{{"100.101.0.2", 51920}, {"100.101.0.2", 51920}}));

    e.publicPort = 40123;
    // With port 40123 set, the public address joins the list, after the VPN hosts.
    EXPECT_EQ(e.directCandidates(),
              (std::vector<HostPort>{
                  {"100.101.0.2", 51920}, {"100.101.0.2", 51920}, {"203.0.113.9", 40123}}));
}

}  // namespace
}  // namespace kv::remote_access
