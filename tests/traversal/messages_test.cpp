/*
 * Pins down the signed messages of hole punching: the exact bytes that get signed, the layout of
 * the tag, the changes that verification must refuse or tolerate, and the JSON that decoding
 * accepts. The tests build on one fixed request with constant keys, id and time, so that the
 * expected bytes can be written out by hand. The tag covers what signingInput() returns, so a
 * change to those bytes breaks tags made by peers that still build the old ones.
 */
#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "protocol/knock.h"
#include "traversal/hole_punch.h"

namespace kv::traversal {
namespace {

using HolePunch::Candidate;
using HolePunch::Ping;
using HolePunch::Pong;
using HolePunch::Request;

const Bytes kKeyA(32, 0xA1);
const Bytes kKeyB(32, 0xB2);
// The fraction is above one half on purpose of the checks below: dropping it gives 1'800'000'000,
// while rounding would give 1'800'000'001.
const Date kNow = Date::fromSince1970(1'800'000'000.75);
// Written in lower case here, while the signed text and the JSON are expected in upper case.
const QUuid kPunchId = QUuid::fromString(QStringLiteral("6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f"));

// Returned without a tag; tests that need one call sign() themselves, after any change that the
// tag should cover.
Request request() {
    Request r;
    r.id = kPunchId;
    r.macFingerprint = Bytes(32, 0x07);
    r.candidates = {{"203.0.113.7", 51920}, {"198.51.100.2", 40000}};
    r.createdAt = kNow;
    return r;
}

TEST(PunchMessages, RequestSigningInputIsByteExact) {
    Request r = request();
    Bytes expected = toBytes("Korvaline punch v1");
    append(expected, asBytes("6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F"));
    append(expected, r.macFingerprint);
    // Candidates go in list order as host:port, each closed by a semicolon, so an empty list adds
    // no bytes at all.
    append(expected, asBytes("203.0.113.7:51920;198.51.100.2:40000;"));
    appendBE64(expected, 1'800'000'000);  // the fraction dropped
    EXPECT_EQ(r.signingInput(), expected);

    // Without candidates the time follows the fingerprint directly.
    r.candidates.clear();
    r.natStable = false;  // never signed
    Bytes bare = toBytes("Korvaline punch v1");
    append(bare, asBytes("6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F"));
    append(bare, r.macFingerprint);
    appendBE64(bare, 1'800'000'000);
    EXPECT_EQ(r.signingInput(), bare);

    Ping p{kPunchId, Bytes(32, 0x07), kNow, {}};
    // With the same id, fingerprint and time, only this prefix sets a ping apart from a request
    // without candidates, so a tag for one does not fit the other.
    Bytes ping = toBytes("Korvaline ping v1");
    append(ping, asBytes("6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F"));
    append(ping, p.macFingerprint);
    appendBE64(ping, 1'800'000'000);
    EXPECT_EQ(p.signingInput(), ping);
}

TEST(PunchMessages, TagIsKeyIDThenHmac) {
    Request r = request();
    r.sign(kKeyA);
    // 16 bytes of key id and 32 of HMAC-SHA256.
    ASSERT_EQ(r.tag.size(), 48u);
    EXPECT_EQ(Bytes(r.tag.begin(), r.tag.begin() + 16), Knock::keyID(kKeyA));
    EXPECT_EQ(Bytes(r.tag.begin() + 16, r.tag.end()), crypto::hmacSha256(kKeyA, r.signingInput()));
}

TEST(PunchMessages, VerifyChecksLengthThenTimeThenMac) {
    Request signed_ = request();
    signed_.sign(kKeyA);
    struct Case {
        const char* name;
        // Left empty where the request stays as signed and only the key or the time differs.
        std::function<void(Request&)> change;
        ByteView key;
        // Seconds added to kNow to get the time of verification; negative when the verifier's
        // clock is behind the sender's.
        double nowOffset;
        bool valid;
    };
    // The window is 90 s either way, both ends included. Moving createdAt from .75 to .01 of the
    // same second keeps the signed bytes, so the tag holds; the next second is only 0.25 s away,
    // well inside the window, but signs 1'800'000'001 and so fails on the tag. Swapped candidates
    // fail because their order is signed. NaN needs its own case because every ordered comparison
    // with it is false, so a check written as "too old or too new" would let it through.
    const Case cases[] = {
        {"as signed", {}, kKeyA, 0, true},
        {"90 s later", {}, kKeyA, 90, true},
        {"91 s later", {}, kKeyA, 91, false},
        {"90 s earlier", {}, kKeyA, -90, true},
        {"91 s earlier", {}, kKeyA, -91, false},
        {"other key", {}, kKeyB, 0, false},
        {"natStable added", [](Request& r) { r.natStable = true; }, kKeyA, 0, true},
        {"candidates reordered", [](Request& r) { std::swap(r.candidates[0], r.candidates[1]); },
         kKeyA, 0, false},
        {"fraction moved within the second",
         [](Request& r) { r.createdAt = Date::fromSince1970(1'800'000'000.01); }, kKeyA, 0, true},
        {"next second", [](Request& r) { r.createdAt = Date::fromSince1970(1'800'000'001.0); },
         kKeyA, 0, false},
        {"tag of 47 bytes", [](Request& r) { r.tag.erase(r.tag.begin()); }, kKeyA, 0, false},
        {"tag of 49 bytes", [](Request& r) { r.tag.insert(r.tag.begin(), 0); }, kKeyA, 0, false},
        {"NaN time", [](Request& r) { r.createdAt = {std::nan("")}; }, kKeyA, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy, so one case's change does not reach the next.
        Request r = signed_;
        // Calling an empty std::function would throw.
        if (c.change) c.change(r);
        EXPECT_EQ(r.verify(c.key, kNow + Seconds(c.nowOffset)), c.valid);
    }
    // Pings keep the same window and depend on the key in the same way.
    Ping p{kPunchId, Bytes(32, 0x07), kNow, {}};
    p.sign(kKeyA);
    EXPECT_TRUE(p.verify(kKeyA, kNow + Seconds(90)));
    EXPECT_FALSE(p.verify(kKeyB, kNow));
    EXPECT_FALSE(p.verify(kKeyA, kNow + Seconds(91)));
}

TEST(PunchMessages, JsonRoundTripAndDecodingRules) {
    Request r = request();
    r.sign(kKeyA);
    auto bytes = json::encode(r);
    ASSERT_TRUE(bytes);
    auto j = json::parse(*bytes);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["id"], "6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F");
    // An unset natStable is left out of the JSON, not written as null or false.
    EXPECT_FALSE(j->contains("natStable"));
    // The JSON carries the time with its fraction, counted from the Date's own reference, unlike
    // the whole seconds since 1970 that are signed.
    EXPECT_DOUBLE_EQ((*j)["createdAt"].get<double>(), kNow.sinceReference);

    // An id in lower case still verifies against the tag over its upper-case text.
    (*j)["id"] = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
    (*j)["unknown"] = 1;
    // The unknown member must be ignored, not refused.
    auto back = json::decodeJson<Request>(*j);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->id, kPunchId);
    EXPECT_FALSE(back->natStable);
    EXPECT_TRUE(back->verify(kKeyA, kNow));

    struct Bad {
        const char* name;
        std::function<void(json::Json&)> change;
    };
    // Each entry spoils one member. 65536 is one more than a 16-bit port can hold, so it must be
    // refused and not wrap round to 0.
    const Bad bad[] = {
        {"port too big", [](json::Json& x) { x["candidates"][0]["port"] = 65536; }},
        {"negative port", [](json::Json& x) { x["candidates"][0]["port"] = -1; }},
        {"missing tag", [](json::Json& x) { x.erase("tag"); }},
        {"id not a UUID", [](json::Json& x) { x["id"] = "not-a-uuid"; }},
        {"natStable a string", [](json::Json& x) { x["natStable"] = "yes"; }},
        {"fingerprint not Base64", [](json::Json& x) { x["macFingerprint"] = "***"; }},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        // Starts from the JSON that has just decoded well, so a refusal can only come from the one
        // change.
        json::Json copy = *j;
        b.change(copy);
        EXPECT_FALSE(json::decodeJson<Request>(copy));
    }

    // A member given as null and members left out are both accepted, and read as not set.
    auto pong = json::decode<Pong>(asBytes(
        R"({"pingID":"6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F","createdAt":1.5,"controller":null})"));
    ASSERT_TRUE(pong) << pong.error().message;
    EXPECT_FALSE(pong->screenLocked);
    EXPECT_FALSE(pong->controller);
    EXPECT_FALSE(pong->controllerTag);
    EXPECT_FALSE(pong->endpoint);
    // Fills in the optional members too, so the round trip shows that none is lost, the nested
    // endpoint object included.
    Pong full{kPunchId,
              kNow,
              true,
              std::string("iPad di Anna"),
              std::string("a1b2c3d4e5f6"),
              json::Json{{"name", "Studio"}}};
    auto again = json::decode<Pong>(*json::encode(full));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->controller, full.controller);
    EXPECT_EQ(again->endpoint, full.endpoint);
    EXPECT_EQ(again->screenLocked, true);
}

}  // namespace
}  // namespace kv::traversal
