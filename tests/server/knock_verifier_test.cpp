/*
 * Checks which knocks the verifier lets in: the key must be current, the MAC must match, the issue
 * time must lie within ninety seconds of the wall clock, and the nonce must be new. Knocks are
 * made and parsed back before they are verified, and time moves only when a test moves the virtual
 * clock. An accepted knock yields the ID of its key.
 */
#include "server/knock_verifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/crypto/crypto.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

constexpr double kNow = 1'700'000'000;

class KnockVerifierTest : public testing::Test {
  protected:
    void SetUp() override {
        clock.setWallStart(Date::fromSince1970(kNow));
        verifier.setKeys({keyA, keyB});
    }
    Knock::Parsed knock(const Bytes& key, double issuedSince1970) {
        // The parse result is dereferenced without a check, so this suits only knocks that
        // Knock::make has just built.
        return *Knock::parse(Knock::make(key, Date::fromSince1970(issuedSince1970)));
    }
    // Called without holding verifier.lock(), unlike seenCount, which the tests read under that
    // lock.
    std::optional<Bytes> verify(const Knock::Parsed& k) { return verifier.verifyLocked(k); }

    test::VirtualScheduler clock;
    KnockVerifier verifier{clock};
    Bytes keyA = Bytes(32, 0xA1), keyB = Bytes(32, 0xB2);
};

TEST_F(KnockVerifierTest, AcceptsWithinNinetySecondsEitherWay) {
    const struct {
        double wallOffset;  // fractional part of now
        double issued;      // relative to kNow
        bool accepted;
    } cases[] = {
        {0, 0, true},    {0, -90, true},    {0, 90, true},    {0, -91, false},  {0, 91, false},
        {0.5, 90, true}, {0.5, -90, false}, {0.5, -89, true}, {0.5, 91, false},
    };
    // The half-second cases show that the age is not rounded: at now + 0.5 a knock issued at -90
    // is 90.5 s old and refused, while one issued at +90 is 89.5 s ahead and accepted.
    for (const auto& c : cases) {
        clock.setWallStart(Date::fromSince1970(kNow + c.wallOffset));
        auto k = knock(keyA, kNow + c.issued);
        EXPECT_EQ(verify(k).has_value(), c.accepted)
            << "now +" << c.wallOffset << " issued " << c.issued;
        if (c.accepted) {
            EXPECT_EQ(verify(knock(keyB, kNow + c.issued)), Knock::keyID(keyB));
        }
    }
}

TEST_F(KnockVerifierTest, RefusesReplaysForTheWholeWindowEvenAcrossSetKeys) {
    // Issued as far ahead as allowed, so it stays fresh for 90 + 90 = 180 s, the longest time a
    // nonce has to be remembered.
    const auto k = knock(keyA, kNow + 90);
    ASSERT_EQ(verify(k), Knock::keyID(keyA));
    EXPECT_FALSE(verify(k));
    verifier.setKeys({keyA, keyB});
    EXPECT_FALSE(verify(k));

    // Still fresh 179 s later (issued 90 s ahead), still remembered.
    clock.advance(179s);
    EXPECT_FALSE(verify(k));
    {
        std::lock_guard guard(verifier.lock());
        EXPECT_EQ(verifier.seenCount(), 1u);
    }
    // Past its memory the nonce is forgotten at the next check, even one that is refused.
    clock.advance(1s);
    // Its issue time equals the clock, 179 + 1 s on, so only the unknown key makes it fail.
    EXPECT_FALSE(verify(knock(Bytes(32, 0), kNow + 180)));
    std::lock_guard guard(verifier.lock());
    EXPECT_EQ(verifier.seenCount(), 0u);
}

TEST_F(KnockVerifierTest, WrongMacDoesNotUseUpTheNonce) {
    const auto genuine = knock(keyA, kNow);
    auto forged = genuine;
    forged.mac[0] ^= 1;
    // The MAC has to be checked before the nonce is recorded; otherwise this failed attempt would
    // block the genuine knock at the end.
    EXPECT_FALSE(verify(forged));

    // Same key ID and nonce, MAC made with another key.
    auto otherKey = genuine;
    // keyB is current too, but the body still carries the ID of keyA, and the MAC must belong to
    // the key that is named.
    otherKey.mac = crypto::hmacSha256(keyB, genuine.body);
    EXPECT_FALSE(verify(otherKey));

    EXPECT_EQ(verify(genuine), Knock::keyID(keyA));
}

TEST_F(KnockVerifierTest, OnlyCurrentKeysOpenTheDoor) {
    EXPECT_FALSE(verify(knock(Bytes(32, 0x33), kNow)));

    verifier.setKeys({keyA});
    EXPECT_FALSE(verify(knock(keyB, kNow)));
    EXPECT_TRUE(verify(knock(keyA, kNow)));

    verifier.setKeys({});
    EXPECT_FALSE(verify(knock(keyA, kNow)));

    // A repeated key does no harm, and an empty one counts as a key like the others.
    verifier.setKeys({keyB, keyB, Bytes{}});
    EXPECT_TRUE(verify(knock(keyB, kNow)));
    EXPECT_TRUE(verify(knock(Bytes{}, kNow)));
}

TEST_F(KnockVerifierTest, OneKnockPresentedOnManyQueuesAtOncePassesOnce) {
    const auto k = knock(keyA, kNow);
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 50; ++j) {
                if (verify(k)) ++accepted;
                // Replacing the keys while other threads verify must not clear the nonces already
                // seen, or a later try would pass.
                if (j % 10 == 0) verifier.setKeys({keyA, keyB});
            }
        });
    for (auto& t : threads) t.join();
    // 8 threads with 50 tries each present the knock 400 times.
    EXPECT_EQ(accepted.load(), 1);
}

}  // namespace
}  // namespace kv
