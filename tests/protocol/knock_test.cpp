/*
 * Builds knocks from a 32-byte key and a time, then parses them back and compares each field.
 * Parsing looks at the form alone; whether the MAC fits a key is left to a later step.
 */
#include "protocol/knock.h"

#include <gtest/gtest.h>

#include <numeric>

#include "platform/crypto/crypto.h"
#include "support/vectors.h"

namespace kv {
namespace {

// Gives the bytes 0 to 31; changing only the last one shows whether the whole key enters the hash.
Bytes key32(std::uint8_t last = 31) {
    Bytes k(32);
    std::iota(k.begin(), k.end(), 0);
    k.back() = last;
    return k;
}

TEST(Knock, KeyIDIsTheLabelledHashPrefixOfTheWholeKey) {
    // SHA-256("korvaline access key v1" || 00..1f), first 16 bytes, computed independently.
    EXPECT_EQ(toHex(Knock::keyID(key32())), "2281349ddc7e8f7ab8aa81958155e142");
    EXPECT_NE(Knock::keyID(key32()), Knock::keyID(key32(0xff)));
}

TEST(Knock, CarriesKeyIDWholeSecondsNonceAndMac) {
    const Bytes key = key32();
    const Date at = Date::fromSince1970(1'700'000'000.9);
    const Bytes a = Knock::make(key, at), b = Knock::make(key, at);
    ASSERT_EQ(a.size(), 76u);
    EXPECT_EQ(asString(ByteView(a).first(4)), "KVK1");
    // The fraction .9 is dropped, not rounded up, and the seconds are stored big-endian.
    EXPECT_EQ(toHex(ByteView(a).subspan(20, 8)), "000000006553f100");  // 1,700,000,000

    auto p = Knock::parse(a);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->keyID, Knock::keyID(key));
    EXPECT_EQ(p->timestamp.since1970(), 1'700'000'000.0);
    // The MAC covers the first 44 bytes: 4 of magic, 16 of key ID, 8 of time and 16 of nonce. Its
    // own 32 bytes bring the total to 76.
    EXPECT_EQ(p->body, Bytes(a.begin(), a.begin() + 44));
    EXPECT_EQ(p->nonce, Bytes(a.begin() + 28, a.begin() + 44));
    EXPECT_EQ(p->mac, crypto::hmacSha256(key, p->body));

    // Same key, same second: only the nonce and therefore the MAC differ.
    auto q = Knock::parse(b);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->keyID, p->keyID);
    EXPECT_EQ(q->timestamp, p->timestamp);
    EXPECT_NE(q->nonce, p->nonce);
    EXPECT_NE(q->mac, p->mac);
}

TEST(Knock, ParseChecksOnlyLengthAndMagic) {
    const Bytes knock = Knock::make(key32(), Date::fromSince1970(1'700'000'000));
    Bytes longer = knock, otherMagic = knock, otherMac = knock;
    longer.push_back(0);
    otherMagic[3] = '2';
    otherMac[60] ^= 1;  // as if made with another key: still a knock, the verifier rejects it
    EXPECT_FALSE(Knock::parse(ByteView(knock).first(75)));
    EXPECT_FALSE(Knock::parse(longer));
    EXPECT_FALSE(Knock::parse(otherMagic));
    EXPECT_FALSE(Knock::parse({}));
    EXPECT_TRUE(Knock::parse(otherMac));
}

}  // namespace
}  // namespace kv
