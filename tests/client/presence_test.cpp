// Presence probing on virtual time: the client's pings and the computer's pongs through the
// cloud's signalling records, played by the computer's end of the mailbox.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "client/fixture.h"
#include "client/signal_peer.h"
#include "platform/cloud/memory_storage.h"
#include "security/security_event.h"

namespace kv::client::test {
namespace {

using namespace std::chrono_literals;
using Probe = ConnectionManager::PresenceProbe;

// The computer the profile is pinned to. Tests that need a different one use 32 bytes of 8.
const Bytes kFingerprint(32, 7);

// The caller picks the fingerprint and the date because the model's treatment of a card depends on
// them: whose card it is, and when it was last known to be good.
remote_access::RemoteEndpoint cardOf(const Bytes& fingerprint, Date updatedAt) {
    remote_access::RemoteEndpoint c;
    c.macName = "Ufficio";
    c.fingerprint = fingerprint;
    c.updatedAt = updatedAt;
    c.vpnHosts = {"100.64.0.9"};
    return c;
}

// Public: the cases' tables arrange the fixture.
class PresenceTest : public testing::Test {
  public:
    // Leaves a manager with one more profile that meets the conditions for probing: pinned,
    // selected, and with an access key in the keychain. The table of cases calls it again after
    // resetting `m`, to undo what the case before took away.
    void SetUp() override {
        m = computer.start();
        sched.runUntilIdle();
        m->addProfile("Ufficio", "192.168.1.20");
        // Profiles are edited on a copy and saved back. The last one is the one just added.
        MacProfile p = m->profiles().back();
        p.pinnedFingerprint = kFingerprint;
        m->saveProfile(p);
        id = p.id;
        m->setSelectedID(id);
        // The account name is built from the pinned fingerprint and the key is stored as Base64,
        // so changing either makes the key unusable for the probe.
        computer.keychain.items["access-" + base64Encode(kFingerprint)] = {
            base64Encode(kAccessKey)};
    }
    // Advances in small steps until `done` holds; false when `limit` passed first.
    bool runUntil(const std::function<bool()>& done, Duration limit = 30s) {
        // Checks before each step, the one at the limit included, and once more after the last. A
        // limit of 300 ms checks at 0, 100, 200, 300 and 400 ms, so up to one step more than the
        // limit passes.
        for (Duration waited{}; waited <= limit; waited += 100ms) {
            if (done()) return true;
            sched.advance(100ms);
        }
        return done();
    }
    bool answering() const { return m->probe().kind == Probe::Kind::answering; }
    // An answer to a ping sent from now on.
    std::function<bool()> answeredFromNow() {
        // The time is taken when the condition is made, not when it is polled. An answer the probe
        // still holds from before is not newer, so it doesn't count.
        const Date since = sched.wallNow();
        return [this, since] { return answering() && m->probe().at > since; };
    }
    std::size_t pings() const { return peer.pings().size(); }

    // The order of the members matters: the scheduler and the storage outlive the computer and the
    // peer built on them, and the manager, declared after them, is destroyed first.
    VirtualScheduler sched;
    // The computer and the peer are given the same storage, and that is what joins the two ends of
    // the mailbox.
    std::shared_ptr<cloud::MemoryStorage> storage = cloud::makeMemoryStorage();
    Computer computer{sched, storage};
    SignalPeer peer{sched, storage};
    std::unique_ptr<ConnectionManager> m;
    QUuid id;
};

TEST_F(PresenceTest, AnsweringAMissToleratedTwoSilentThenAnsweringAgain) {
    peer.shapePong() = [](HP::Pong& pong) { pong.screenLocked = true; };
    m->watchPresence(true);
    ASSERT_TRUE(runUntil([&] { return answering(); }));
    EXPECT_EQ(m->probeFingerprint(), kFingerprint);
    EXPECT_TRUE(m->probe().locked);
    EXPECT_GT(m->probe().rtt, 0.0);
    EXPECT_LT(m->probe().rtt, 6.0);
    // runUntil looks every 100 ms, so an answer is at most about one step old when it is seen.
    EXPECT_LT(sched.wallNow() - m->probe().at, Seconds(0.2));
    ASSERT_FALSE(peer.pings().empty());
    // The ping carries proof of the access key that SetUp stored, checked here as the computer
    // would.
    EXPECT_TRUE(peer.pings().front().verify(kAccessKey, sched.wallNow()));
    EXPECT_EQ(m->presenceAnswer(m->profiles().back()), true);

    peer.answersPings() = false;
    // Counted after the peer has gone silent, so the two pings awaited are ones it ignores.
    const std::size_t before = pings();
    // The second of them goes out once the first has been given up, so at this moment exactly one
    // miss is known and the state must still be answering.
    ASSERT_TRUE(runUntil([&] { return pings() == before + 2; }));
    EXPECT_TRUE(answering()) << "one lost pong changes nothing";
    ASSERT_TRUE(runUntil([&] { return m->probe().kind == Probe::Kind::silent; }, 10s));
    EXPECT_EQ(m->presenceAnswer(m->profiles().back()), false);

    peer.answersPings() = true;
    ASSERT_TRUE(runUntil([&] { return answering(); }));

    // Every exchange is cleaned up off the main thread, answered or not.
    sched.advance(10s);
    // Watching stops first, so no new exchange starts, and the 20 s let the last one end and be
    // cleaned up.
    m->watchPresence(false);
    sched.advance(20s);
    // The count is filled in by the scheduler, so it can be read only after the scheduler has run.
    auto left = peer.countRecords();
    sched.runUntilIdle();
    EXPECT_EQ(*left, 0u);
}

TEST_F(PresenceTest, APongsCardCountsOnlyForTheProbedComputerAndItsControllerClearsCooldowns) {
    const Date old = sched.wallNow() - Seconds(3600);
    // Written straight to the defaults, ten minutes ahead, so it can't run out during the test: if
    // it goes, the pong cleared it.
    computer.defaults.setDouble(ConnectionManager::kCooldownPrefix + uuidText(id),
                                (sched.wallNow() + Seconds(600)).since1970());
    const Bytes other(32, 8);
    peer.shapePong() = [&](HP::Pong& pong) {
        pong.endpoint = json::Codec<remote_access::RemoteEndpoint>::encode(cardOf(other, old));
        pong.controller = "iPad di Anna";
        pong.controllerTag = "A1";
    };
    m->watchPresence(true);
    ASSERT_TRUE(runUntil([&] { return answering(); }));
    // The card names another computer and is dropped, yet the rest of the same pong is used, as
    // the controller below shows.
    EXPECT_FALSE(m->remoteEndpoints().contains(other));
    EXPECT_EQ(m->probeController(), (ConnectionManager::Controller{"iPad di Anna", "A1"}));
    EXPECT_TRUE(m->storedCooldownEnd(id)) << "another device controls it";

    // Taken before the change, so the later check for one more shows that clearing the cooldown is
    // signalled once.
    const auto signal = m->cooldownSignal();
    peer.shapePong() = [&](HP::Pong& pong) {
        pong.endpoint =
            json::Codec<remote_access::RemoteEndpoint>::encode(cardOf(kFingerprint, old));
    };
    // Waits for the controller to go, because answering() is still true from the pong before and
    // would end the wait at once.
    ASSERT_TRUE(runUntil([&] { return !m->probeController(); }));
    ASSERT_TRUE(m->remoteEndpoints().contains(kFingerprint));
    // The card is an hour old, but a computer that has just sent it confirms it: it takes the time
    // of the answer.
    EXPECT_EQ(m->remoteEndpoints().at(kFingerprint).updatedAt, m->probe().at);
    EXPECT_FALSE(m->storedCooldownEnd(id)) << "free, and answering";
    EXPECT_EQ(m->cooldownSignal(), signal + 1);

    // An unreadable card is the computer's bad input: the answer still counts.
    peer.shapePong() = [](HP::Pong& pong) { pong.endpoint = json::Json::array({1, 2}); };
    const std::size_t before = pings();
    // Waits for the second new ping, so that the pong with the bad card has been received by then.
    ASSERT_TRUE(runUntil([&] { return pings() > before + 1; }));
    EXPECT_TRUE(answering());
}

TEST_F(PresenceTest, NothingIsProbedWithoutAComputerToAskOrWhileConnecting) {
    struct Case {
        const char* name;
        // Takes away one condition for probing, or adds one reason against it, on a fixture that
        // is otherwise ready.
        std::function<void(PresenceTest&)> apply;
    };
    const std::vector<Case> cases = {
        {"no pinned fingerprint",
         [](PresenceTest& t) {
             MacProfile p = t.m->profiles().back();
             p.pinnedFingerprint.reset();
             t.m->saveProfile(p);
         }},
        {"no access key", [](PresenceTest& t) { t.computer.keychain.items.clear(); }},
        {"a key that is not Base64",
         [](PresenceTest& t) {
             // The item is there but can't be decoded, as % is not a Base64 character. This has to
             // count as no key.
             t.computer.keychain.items["access-" + base64Encode(kFingerprint)] = {"%%%"};
         }},
        {"connecting",
         [](PresenceTest& t) { t.m->setPhase(ConnectionManager::Phase::connecting()); }},
        {"on the local network",
         [](PresenceTest& t) {
             // The profile's service name and the advert's have to match for the computer to be
             // found on the local network.
             MacProfile p = t.m->profiles().back();
             p.serviceName = "Ufficio";
             t.m->saveProfile(p);
             t.computer.discovery.latest(ConnectionManager::kServiceType)
                 ->deliver({advert("Ufficio")});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old manager ends before SetUp starts another on the same computer.
        m.reset();
        SetUp();
        c.apply(*this);
        sched.runUntilIdle();
        // The peer keeps its list from case to case, so only growth from here on counts.
        const std::size_t before = pings();
        m->watchPresence(true);
        sched.advance(20s);
        // Unknown and not silent: a computer that was never asked has not failed to answer.
        EXPECT_EQ(m->probe(), Probe::unknown());
        EXPECT_EQ(pings(), before);
        m->watchPresence(false);
        m.reset();
        sched.runUntilIdle();
    }
}

TEST_F(PresenceTest, ABusyCloudIsWaitedOutOtherSaveErrorsAreNoCloud) {
    struct Case {
        const char* name;
        cloud::ErrorCode code;
        // The seconds the cloud asks to wait. Without them the probe is expected to wait 5 s, as
        // the second case shows.
        std::optional<double> hint;
        Duration wait;
    };
    const std::vector<Case> cases = {
        {"rate limited, with a hint", cloud::ErrorCode::requestRateLimited, 30.0, 30s},
        {"unavailable, no hint", cloud::ErrorCode::serviceUnavailable, std::nullopt, 5s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto error = cloud::makeError(c.code);
        error.retryAfterSeconds = c.hint;
        storage->injectFailure(cloud::Operation::modifyRecords, error);
        // Counts pings the peer can see, so a save that failed adds nothing.
        const std::size_t before = pings();
        const auto probe = m->probe();
        m->watchPresence(true);
        // Checks both sides of the wait: with a hint of 30 s there is no ping at 29 s, and one
        // must follow within the next second and a half.
        sched.advance(c.wait - 1s);
        EXPECT_EQ(pings(), before);
        EXPECT_EQ(m->probe(), probe) << "a busy cloud says nothing about the computer";
        ASSERT_TRUE(runUntil([&] { return pings() == before + 1; }, 1500ms));
        ASSERT_TRUE(runUntil(answeredFromNow()));
        m->watchPresence(false);
        sched.advance(10s);
    }

    // Any other failure: no cloud, and the next try 2 s later.
    auto answered = answeredFromNow();
    m->watchPresence(true);
    ASSERT_TRUE(runUntil(answered));
    // Done before the failure is injected, or the clean-up could use it up in place of the next
    // ping's save.
    sched.advance(200ms);  // the exchange's clean-up
    storage->injectFailure(cloud::Operation::modifyRecords,
                           cloud::makeError(cloud::ErrorCode::networkFailure));
    ASSERT_TRUE(runUntil([&] { return m->probe() == Probe::noICloud(); }, 3s));
    const std::size_t before = pings();
    // The failure is seen up to 100 ms late, so at most 1.9 s have gone by here, just short of the
    // 2 s.
    sched.advance(1800ms);
    EXPECT_EQ(pings(), before);
    ASSERT_TRUE(runUntil(answeredFromNow(), 10s));
}

// The program quits while a ping is being saved: the probe ends without its manager and still
// removes what it left in the cloud.
TEST_F(PresenceTest, AManagerEndedDuringThePingsSaveIsNotTouched) {
    peer.answersPings() = false;
    m->watchPresence(true);
    // The scheduler has not moved since watching began, so the probe's work is still pending when
    // its manager goes.
    m.reset();
    sched.advance(20s);
    auto left = peer.countRecords();
    sched.runUntilIdle();
    EXPECT_EQ(*left, 0u);
}

TEST_F(PresenceTest, WithoutAnAccountKeyThereIsNoCloud) {
    class NoAccount final : public cloud::AccountKeyProvider {
      public:
        Result<Bytes, Failure> accountKey() override { return fail(Failure::noAccount); }
    };
    m.reset();
    // Set while no manager is running, so the new one starts with an account that gives no key.
    computer.accountKey = std::make_shared<NoAccount>();
    m = computer.start();
    m->setSelectedID(id);
    m->watchPresence(true);
    ASSERT_TRUE(runUntil([&] { return m->probe() == Probe::noICloud(); }, 10s));
    EXPECT_TRUE(peer.pings().empty());
}

TEST_F(PresenceTest, WatchersAreCountedAndTheFirstRestartsDiscovery) {
    // The count has to stay at 0. At -1 the next watcher would only bring it back to 0 and nothing
    // would be probed.
    m->watchPresence(false);
    EXPECT_EQ(m->presenceWatchers(), 0);
    sched.advance(5s);
    EXPECT_TRUE(peer.pings().empty()) << "an unmatched off starts nothing";

    auto& discovery = computer.discovery;
    // Kept to compare with the browser the first watcher makes.
    auto* first = discovery.latest(ConnectionManager::kServiceType);
    const int made = discovery.made;
    const int refreshes = m->directoryRefreshes();
    m->watchPresence(true);
    m->watchPresence(true);
    EXPECT_EQ(m->presenceWatchers(), 2);
    EXPECT_EQ(discovery.made, made + 1) << "only the first watcher restarts discovery";
    auto* fresh = discovery.latest(ConnectionManager::kServiceType);
    ASSERT_NE(fresh, first);
    EXPECT_TRUE(fresh->started);
    sched.runUntilIdle();
    EXPECT_EQ(m->directoryRefreshes(), refreshes + 1);
    EXPECT_FALSE(first->cancelled) << "kept until the fresh one has delivered";
    // The old browser gives way on this delivery, so discovery has no gap in between.
    fresh->deliver({advert("Salotto")});
    sched.runUntilIdle();
    const auto& live = discovery.live();
    // Only the pointer is compared and nothing is read through it, as the retired browser may be
    // gone.
    EXPECT_EQ(std::find(live.begin(), live.end(), first), live.end()) << "retired";
    EXPECT_TRUE(m->discoveredNames().contains("Salotto"));

    // Two watchers were added and one leaves, so probing goes on.
    m->watchPresence(false);
    ASSERT_TRUE(runUntil([&] { return answering(); })) << "one watcher is left";
    m->watchPresence(false);
    // One more off than on: the count stops at 0 here too.
    m->watchPresence(false);
    EXPECT_EQ(m->presenceWatchers(), 0);
    // Lets an exchange already under way finish before the pings are counted.
    sched.advance(10s);
    const std::size_t stopped = pings();
    sched.advance(20s);
    EXPECT_EQ(pings(), stopped);

    // Without a browser the first watcher starts browsing as at launch, and refreshes nothing.
    VirtualScheduler s;
    // A scheduler and a computer of its own, so the fixture's manager can't add to these counts.
    Computer bare{s};
    auto manager = bare.start(false);
    s.runUntilIdle();
    const int atStart = manager->directoryRefreshes();
    manager->watchPresence(true);
    s.runUntilIdle();
    EXPECT_EQ(manager->directoryRefreshes(), atStart);
    manager->watchPresence(false);
}

}  // namespace
}  // namespace kv::client::test
