// The gate in front of a keyring that refuses, on virtual time.

#include "platform/keychain/keyring_gate.h"

#include <gtest/gtest.h>

#include "platform/keychain/memory_keychain.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

struct GateFixture {
    test::VirtualScheduler s;
    std::shared_ptr<KeyringGate> gate = std::make_shared<KeyringGate>(s);
    test::MemoryKeychain inner;
    GatedKeychain keychain{inner, gate};

    // What a caller that creates its secret when there is none does: look, then store.
    bool readOrCreate() {
        auto r = keychain.read("a");
        if (!r) return false;
        if (*r) return true;
        return keychain.save("secret", "a", false);
    }
};

TEST(KeyringGate, ARefusingKeyringIsAskedAgainOnlyAfterAGrowingWait) {
    GateFixture f;
    f.inner.failSaves = true;  // no keyring to store into: every save is a dismissed prompt

    EXPECT_FALSE(f.readOrCreate());
    EXPECT_EQ(f.inner.calls, 2);  // the look and the one prompt
    EXPECT_TRUE(f.gate->refusing());

    // Callers that come back every second, as the cloud's readers do.
    struct Phase {
        Duration span;
        int prompts;  // saves that reached the keyring during it
    };
    const Phase phases[] = {
        {59s, 0},   // the first wait is a minute
        {2s, 1},    // then one attempt, which fails again
        {118s, 0},  // the wait doubled
        {3s, 1},    //
        {230s, 0},  // and doubled again
        {11s, 1},   //
    };
    for (const Phase& p : phases) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(f.s.elapsed()).count());
        const int before = f.inner.calls;
        for (Duration t{}; t < p.span; t += 1s) {
            f.s.advance(1s);
            EXPECT_FALSE(f.readOrCreate());
        }
        // Each attempt is a look that finds nothing and the store that fails.
        EXPECT_EQ(f.inner.calls - before, 2 * p.prompts);
    }

    // The person created the keyring and asked again: the next call goes at once and resets.
    f.inner.failSaves = false;
    f.gate->retryNow();
    EXPECT_TRUE(f.readOrCreate());
    EXPECT_FALSE(f.gate->refusing());
    f.inner.failReads = 1;  // one timeout after a working keyring waits a minute, not eight
    EXPECT_FALSE(f.readOrCreate());
    f.s.advance(61s);
    EXPECT_TRUE(f.readOrCreate());
}

TEST(KeyringGate, TheWaitStopsGrowingAtHalfAnHour) {
    GateFixture f;
    f.inner.failReads = 1000;
    for (int i = 0; i < 8; ++i) {
        f.gate->retryNow();
        EXPECT_FALSE(f.readOrCreate());
    }
    const int before = f.inner.calls;
    f.s.advance(KeyringGate::kLongestWait - 1s);
    EXPECT_FALSE(f.readOrCreate());
    EXPECT_EQ(f.inner.calls, before);
    f.s.advance(1s);
    EXPECT_FALSE(f.readOrCreate());
    EXPECT_EQ(f.inner.calls, before + 1);
}

TEST(KeyringGate, OneProbeAtATimeAndAnswersThatProveNothingKeepTheWait) {
    GateFixture f;
    f.inner.failReads = 1;
    EXPECT_FALSE(f.keychain.read("a"));
    f.s.advance(KeyringGate::kFirstWait);
    // A probe under way (another thread's call) holds the others back.
    ASSERT_TRUE(f.gate->admit());
    EXPECT_FALSE(f.keychain.remove("a"));
    EXPECT_EQ(f.inner.calls, 1);
    f.gate->report(KeyringGate::Outcome::answered);
    // Nothing proved the keyring works, nothing failed either: the next call may go.
    EXPECT_TRUE(f.gate->refusing());
    EXPECT_TRUE(f.keychain.remove("a"));
    EXPECT_TRUE(f.gate->refusing());
    ASSERT_TRUE(f.keychain.save("x", "a", false));
    EXPECT_FALSE(f.gate->refusing());
}

}  // namespace
}  // namespace kv
