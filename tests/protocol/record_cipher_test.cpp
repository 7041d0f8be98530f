/*
 * Checks the cipher that protects a stream of records with AES-256-GCM, using a counter as the
 * nonce. Sender and receiver start from the same key and each keep their own counter, so a record
 * opens only at the position where it was sealed. The tests compare sealed bytes with a direct
 * AES-GCM call, deliver records out of place or altered, cross the point where the key is
 * replaced, and look at the framed form. The last test derives session keys for both roles and
 * checks that they pair up by direction.
 */
#include "protocol/record_cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>

#include "support/vectors.h"

namespace kv {
namespace {

using test::hex;

// The values wrap to 0 after 255, as they are single bytes. Different first values give
// unrelated-looking keys without random data, so expected results stay fixed.
Bytes iota(std::size_t n, std::uint8_t first = 0) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

// What AES-256-GCM gives for this key, counter and plaintext, computed without RecordCipher.
Bytes expectedRecord(ByteView key, std::uint64_t counter, ByteView plaintext) {
    auto aes = crypto::AesGcm256::make(key);
    return aes->seal(RecordCipher::nonceFor(counter), plaintext);
}

TEST(RecordCipher, SealsWithTheCounterAsNonceAndOpensInOrder) {
    const Bytes key = iota(32);
    auto sender = *RecordCipher::make(key);
    auto receiver = *RecordCipher::make(key);
    // The counter is written big-endian into the 12-byte nonce, so 1 ends up in the last byte.
    EXPECT_EQ(toHex(RecordCipher::nonceFor(1)), "000000000000000000000001");

    const Bytes same = toBytes("same plaintext");
    // The same text appears twice in a row, and the comparison under nonces 1 and 2 shows that
    // equal plaintexts do not give equal records. The empty entry shows that a record can be just
    // the 16-byte tag.
    const std::vector<Bytes> plaintexts = {{}, same, same, Bytes(65536, 0x42), Bytes(15, 1)};
    for (std::uint64_t i = 0; i < plaintexts.size(); ++i) {
        auto record = sender.seal(plaintexts[i]);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->size(), plaintexts[i].size() + 16);
        EXPECT_EQ(*record, expectedRecord(key, i, plaintexts[i])) << "record " << i;
        auto opened = receiver.open(*record);
        ASSERT_TRUE(opened) << "record " << i;
        EXPECT_EQ(*opened, plaintexts[i]);
    }
    EXPECT_EQ(sender.counter(), plaintexts.size());
    EXPECT_EQ(receiver.counter(), plaintexts.size());
}

TEST(RecordCipher, AnythingButTheNextRecordFailsToOpen) {
    struct Case {
        const char* name;
        // Indices of the sealed records r0..r3 to deliver, or a tampering step.
        std::function<std::vector<Bytes>(const std::vector<Bytes>& r)> deliver;
        std::size_t failsAt;  // index of the first delivery that must fail; npos when none
    };
    // No delivery index can equal npos, so this case expects all four records to open.
    const auto none = std::string::npos;
    const Case cases[] = {
        {"in order", [](auto& r) { return r; }, none},
        {"replayed",
         [](auto& r) {
             return std::vector<Bytes>{r[0], r[1], r[1]};
         },
         2},
        {"reordered",
         [](auto& r) {
             // r[1] was sealed with nonce 1 while the receiver is still at 0, so the very first
             // delivery fails.
             return std::vector<Bytes>{r[1], r[0]};
         },
         0},
        {"dropped",
         [](auto& r) {
             // After r[0] the receiver expects nonce 1, but r[2] was sealed with nonce 2.
             return std::vector<Bytes>{r[0], r[2]};
         },
         1},
        {"bit flipped in the ciphertext",
         [](auto& r) {
             auto t = r;
             t[1][3] ^= 1;
             return t;
         },
         1},
        {"bit flipped in the tag",
         [](auto& r) {
             auto t = r;
             t[0].back() ^= 0x80;
             return t;
         },
         0},
        {"truncated",
         [](auto& r) {
             auto t = r;
             t[2].pop_back();
             return t;
         },
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh ciphers for each case put both counters back to 0, so one case's failure does not
        // disturb the next.
        auto sender = *RecordCipher::make(iota(32, 9));
        auto receiver = *RecordCipher::make(iota(32, 9));
        std::vector<Bytes> sealed;
        for (int i = 0; i < 4; ++i) sealed.push_back(*sender.seal(Bytes(20 + i, std::uint8_t(i))));
        auto delivered = c.deliver(sealed);
        for (std::size_t i = 0; i < delivered.size(); ++i) {
            auto r = receiver.open(delivered[i]);
            if (i == c.failsAt) {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error(), SecureChannelError::decryptFailed);
                // The failed record still used its counter value.
                EXPECT_EQ(receiver.counter(), i + 1);
                // The table states only the first failure, so later deliveries are not checked.
                break;
            }
            ASSERT_TRUE(r) << "delivery " << i;
        }
    }
}

// Unlike a record that fails authentication, one too short to hold a tag is refused before the
// counter moves. That is why the complete record, sealed with nonce 0, still opens afterwards.
TEST(RecordCipher, ARecordShorterThanTheTagFailsWithoutUsingACounterValue) {
    auto sender = *RecordCipher::make(iota(32));
    auto receiver = *RecordCipher::make(iota(32));
    auto empty = *sender.seal({});
    ASSERT_EQ(empty.size(), 16u);
    auto shortRecord = receiver.open(ByteView(empty).first(15));
    ASSERT_FALSE(shortRecord);
    EXPECT_EQ(shortRecord.error(), SecureChannelError::decryptFailed);
    EXPECT_EQ(receiver.counter(), 0u);
    auto opened = receiver.open(empty);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
}

// HKDF-SHA384(key 00..1f, no salt, key-update label, 32), computed independently.
const char* const kUpdatedKey = "7b9808a3bb06b93162fd08971050654c491cb8b05e184fca2d1bbc1cad1491e8";

TEST(RecordCipher, ReplacesTheKeyAtEveryMultipleOfTwoToTheTwenty) {
    const Bytes key = iota(32);
    const std::uint64_t n = RecordCipher::kKeyUpdateInterval;
    const Bytes pt = toBytes("video");
    // Each start is the last counter value under the given key. The next value is a multiple of
    // the interval, so the second record uses the updated key, while the nonce carries on from
    // start + 1 instead of going back to 0.
    for (std::uint64_t start : {n - 1, 2 * n - 1}) {
        SCOPED_TRACE(start);
        auto sender = *RecordCipher::makeAtCounterForTesting(key, start);
        auto receiver = *RecordCipher::makeAtCounterForTesting(key, start);
        auto last = *sender.seal(pt);
        auto first = *sender.seal(pt);
        EXPECT_EQ(last, expectedRecord(key, start, pt));
        EXPECT_EQ(first, expectedRecord(hex(kUpdatedKey), start + 1, pt));
        EXPECT_TRUE(receiver.open(last));
        EXPECT_TRUE(receiver.open(first));
    }
}

TEST(RecordCipher, AMillionRecordsInOrderCrossTheFirstKeyUpdate) {
    const Bytes key = iota(32);
    auto sender = *RecordCipher::make(key);
    auto receiver = *RecordCipher::make(key);
    Bytes pt(8), record(8 + 16), out(8);
    // One more than the interval, so the last record has counter value kKeyUpdateInterval and is
    // the first one under the new key. This reaches the change by real counting, not by a chosen
    // start.
    const std::uint64_t total = RecordCipher::kKeyUpdateInterval + 1;
    for (std::uint64_t i = 0; i < total; ++i) {
        // Writing the index into the plaintext makes each one different, so a stale or misplaced
        // result in the reused buffers would show.
        std::memcpy(pt.data(), &i, 8);
        ASSERT_TRUE(sender.seal(pt, record.data()));
        auto opened = receiver.open(record, out.data());
        ASSERT_TRUE(opened) << "record " << i;
        ASSERT_EQ(out, pt);
    }
    EXPECT_EQ(record, expectedRecord(hex(kUpdatedKey), total - 1, pt));
}

TEST(RecordCipher, SealsAWholeFrameInOneBuffer) {
    auto sender = *RecordCipher::make(iota(32));
    auto receiver = *RecordCipher::make(iota(32));
    const Bytes payload = toBytes("{\"ping\":{}}");
    auto frame = sender.sealFrame(RecordType::control, payload);
    ASSERT_TRUE(frame);
    // A 5-byte clear header comes first, then the sealed part: one record type byte, the 11-byte
    // payload and the 16-byte tag, 33 bytes in all. The length field counts only what follows the
    // header, here 28.
    ASSERT_EQ(frame->size(), 5 + 1 + payload.size() + 16);
    EXPECT_EQ((*frame)[0], 11);
    EXPECT_EQ(readBE32(frame->data() + 1), 1 + payload.size() + 16);
    auto opened = receiver.open(ByteView(*frame).subspan(5));
    ASSERT_TRUE(opened);
    // The record type travels inside the encryption, as the first byte of the opened plaintext.
    EXPECT_EQ(*opened, concat({Bytes{1}, payload}));

    auto plain = sender.sealFrame(toBytes("x"));
    ASSERT_TRUE(plain);
    // Without a record type no extra byte is sealed, so the length is 1 + 16. The same receiver
    // opens this frame as its second record.
    EXPECT_EQ(readBE32(plain->data() + 1), 17u);
    EXPECT_EQ(*receiver.open(ByteView(*plain).subspan(5)), toBytes("x"));
}

TEST(SessionKeys, EachSideSendsWithTheKeyTheOtherReceivesWith) {
    const Bytes ssX = iota(32), ssM = iota(32, 32), th2 = iota(48);
    auto client = *SessionKeys::derive(ssX, ssM, th2, SessionKeys::Role::client);
    auto server = *SessionKeys::derive(ssX, ssM, th2, SessionKeys::Role::server);
    // HKDF-SHA384(ssX || ssM, salt th2, client-to-server label), computed independently.
    const Bytes kC = hex("f76fbec35eba69b4adaf5ccdd65afd453d6b3b036f0478345ca48b6e21efe9ab");
    const Bytes pt = toBytes("hello");

    auto up = *client.send.seal(pt);
    EXPECT_EQ(up, expectedRecord(kC, 0, pt));
    EXPECT_EQ(*server.receive.open(up), pt);
    auto down = *server.send.seal(pt);
    // Both records hold the same text under nonce 0, so only a different key can make them differ.
    EXPECT_NE(down, up);  // the directions never share a key
    EXPECT_EQ(*client.receive.open(down), pt);
}

}  // namespace
}  // namespace kv
