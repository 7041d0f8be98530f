// The account's store seen from a computer in a network namespace of its own
// (in_cloud_home.sh under scripts/with-postgres.sh --netns), whose link the tests cut, restore
// and move to another address while calls are made.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "cloud_fixture.h"
#include "postgres_fixture.h"

namespace kv::cloud::test {
namespace {

using namespace std::chrono_literals;

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// What the administrator's query answers, one value (its own connection each time: statistics
// views keep one picture per transaction).
std::string adminValue(const std::string& sql) {
    PGconn* c = PQconnectdb(PgServer::env("KV_PG_ADMIN").c_str());
    PGresult* r = PQexec(c, sql.c_str());
    std::string out = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1
                          ? PQgetvalue(r, 0, 0)
                          : std::string();
    PQclear(r);
    PQfinish(c);
    return out;
}

enum class Cut { linkDown, dropped };

class CloudHome : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(PgServer::env("KV_NS_LINK").empty()) << "run under in_cloud_home.sh";
        ASSERT_TRUE(PgServer::available());
        acct = PgServer::createAccount();
        acct.conninfo = PgServer::conninfoFor(acct.role, PgServer::env("KV_PG_NET_HOST"));
        options.clock = &sched.clock();
        options.wakeOnNotify = false;
    }
    void TearDown() override {
        restore(Cut::dropped);
        restore(Cut::linkDown);
        moveTo(PgServer::env("KV_NS_ADDR"));
    }

    // Dropped packets: all of them, or only those from and to `address` (a network that vanished
    // under that address).
    static void cut(Cut how, const std::string& address = {}) {
        const std::string link = PgServer::env("KV_NS_LINK");
        if (how == Cut::linkDown) {
            ASSERT_TRUE(shell("ip link set dev " + link + " down"));
        } else {
            const std::string in =
                address.empty() ? "policy drop;" : "ip daddr " + address + " drop;";
            const std::string out =
                address.empty() ? "policy drop;" : "ip saddr " + address + " drop;";
            ASSERT_TRUE(
                shell("nft -f - <<'NFT'\ntable ip kvcut {\n"
                      "  chain in { type filter hook input priority 0; " +
                      in + " }\n  chain out { type filter hook output priority 0; " + out +
                      " }\n}\nNFT"));
        }
    }
    // Until one of the account's statements waits for a lock held elsewhere.
    void awaitLockWait() const {
        const std::string waiting = "SELECT count(*) FROM pg_stat_activity WHERE usename = '" +
                                    acct.role + "' AND wait_event_type = 'Lock'";
        for (int i = 0; i < 3000 && adminValue(waiting) != "1"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    static void restore(Cut how) {
        if (how == Cut::linkDown) {
            shell("ip link set dev " + PgServer::env("KV_NS_LINK") + " up");
            shell("ip route replace default via " + PgServer::env("KV_NS_GATEWAY"));
        } else {
            shell("nft delete table ip kvcut 2>/dev/null");
        }
    }
    // The computer's only address becomes `address`: the old one is gone.
    static void moveTo(const std::string& address) {
        const std::string link = PgServer::env("KV_NS_LINK");
        ASSERT_TRUE(shell("ip -4 addr flush dev " + link + " && ip addr add " + address +
                          "/24 dev " + link + " && ip route replace default via " +
                          PgServer::env("KV_NS_GATEWAY")));
    }

    std::shared_ptr<Storage> storage() { return PgServer::storage(acct, options); }

    // Calls again, after each failure's retry hint, until the save goes through: only the
    // network (or, for a moment, the server still holding the lost connection's transaction)
    // may stand in the way.
    void saveOnceBack(Db& db, const Record& r) {
        for (int attempt = 0; attempt < 40; ++attempt) {
            auto saved = db.modify({r});
            if (saved) return;
            EXPECT_TRUE(saved.error().code == ErrorCode::networkUnavailable ||
                        saved.error().code == ErrorCode::serviceUnavailable)
                << saved.error().detail;
            sched.advance(std::chrono::duration_cast<Duration>(
                Seconds(saved.error().retryAfterSeconds.value_or(1.0))));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        ADD_FAILURE() << "the store never came back";
    }

    kv::test::VirtualScheduler sched;
    PgAccount acct;
    PostgresOptions options;
};

// A link that goes, under a save waiting for its answer or before a call on an idle connection:
// the call ends with networkUnavailable instead of waiting for the link, writes nothing, and the
// first call after the link is back and the back-off has passed connects again.
TEST_F(CloudHome, ACutLinkEndsTheCallAsUnavailableAndTheStoreComesBack) {
    struct Case {
        const char* name;
        Cut how;
        bool inFlight;
    };
    const Case cases[] = {
        {"link down under a save in flight", Cut::linkDown, true},
        {"packets dropped under a save in flight", Cut::dropped, true},
        {"link down before a call", Cut::linkDown, false},
        {"packets dropped before a call", Cut::dropped, false},
    };
    const ZoneID zone("Signal");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        Db db(sched, storage(), keyOf(3));
        ASSERT_TRUE(db.zones({zone}));  // connected, now idle
        const Record lost = makeRecord("Signal", "PresencePing", "lost-" + std::to_string(n));

        std::thread cutter;
        PGconn* holder = nullptr;
        if (c.inFlight) {
            // The account's write lock, held elsewhere, keeps the save waiting on the server; the
            // link goes then, so its answer is what is lost.
            holder = PQconnectdb(PgServer::env("KV_PG_ADMIN").c_str());
            PQclear(PQexec(holder, ("BEGIN; SELECT 1 FROM " + PgServer::quoteIdent(acct.role) +
                                    ".counter FOR UPDATE")
                                       .c_str()));
            cutter = std::thread([&] {
                awaitLockWait();
                cut(c.how);
                PQclear(PQexec(holder, "COMMIT"));
            });
        } else {
            cut(c.how);
        }
        auto cutOff = db.modify({lost});
        if (cutter.joinable()) cutter.join();
        PQfinish(holder);
        ASSERT_FALSE(cutOff);
        EXPECT_EQ(cutOff.error().code, ErrorCode::networkUnavailable) << cutOff.error().detail;
        ASSERT_TRUE(cutOff.error().retryAfterSeconds.has_value());
        EXPECT_GT(*cutOff.error().retryAfterSeconds, 0);

        restore(c.how);
        saveOnceBack(db, makeRecord("Signal", "PresencePing", "back-" + std::to_string(n)));
        EXPECT_EQ(codeOf(db.fetch(lost.recordID)), ErrorCode::unknownItem);
    }
}

// A link that goes just as a save commits: the save ends within its call's bound of 8 s, the
// check of whether the COMMIT was applied (over new connections that cannot get through)
// included, fails as unavailable and says its outcome is unknown.
TEST_F(CloudHome, ASaveCutAtItsCommitEndsWithinTheCallsBound) {
    class CutAtCommit final : public ForwardingStorage {
      public:
        CutAtCommit(std::shared_ptr<Storage> s, std::function<void()> cutter)
            : ForwardingStorage(std::move(s)), cutter_(std::move(cutter)) {}
        bool armed = false;
        Status commit() override {
            if (std::exchange(armed, false)) cutter_();
            return s_->commit();
        }

      private:
        std::function<void()> cutter_;
    };
    int n = 0;
    for (Cut how : {Cut::dropped, Cut::linkDown}) {
        SCOPED_TRACE(how == Cut::dropped ? "packets dropped" : "link down");
        ++n;
        auto store = std::make_shared<CutAtCommit>(storage(), [how] { cut(how); });
        Db db(sched, store, keyOf(3));
        ASSERT_TRUE(db.zones({ZoneID("Signal")}));
        store->armed = true;
        const auto start = std::chrono::steady_clock::now();
        auto saved = db.modify({makeRecord("Signal", "PresencePing", "cut-" + std::to_string(n))});
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().code, ErrorCode::networkUnavailable) << saved.error().detail;
        EXPECT_NE(saved.error().detail.find("whether it was committed is unknown"),
                  std::string::npos)
            << saved.error().detail;
        // 8 s and the scheduling of a busy machine; it took 18 s while the check's connection
        // had libpq's connect_timeout of its own.
        EXPECT_LT(took, 12s) << std::chrono::duration<double>(took).count() << " s";
        restore(how);
        saveOnceBack(db, makeRecord("Signal", "PresencePing", "back-" + std::to_string(n)));
    }
}

// A computer that moved to another network (its old address gone) and was told so: the next
// call goes out from the new address at once, and the notifications of the other computers
// reach it again.
TEST_F(CloudHome, AfterAMoveTheResetStoreWorksFromTheNewAddress) {
    const ZoneID zone("Signal");
    Db here(sched, storage(), keyOf(4));
    ASSERT_TRUE(here.zones({zone}));
    ASSERT_TRUE(here.subscribe({Subscription::zone("signals", zone)}));
    int heard = 0;
    auto watch = here.raw().watch(sched.mainQueue(), [&](const Notification&) { ++heard; });
    sched.runUntilIdle();
    ASSERT_TRUE(here.modify({makeRecord("Signal", "PresencePing", "before")}));

    moveTo("198.18.30.9");
    here.raw().resetConnections();
    auto saved = here.modify({makeRecord("Signal", "PresencePing", "after")});
    ASSERT_TRUE(saved) << saved.error().detail;

    // Another computer saves; this one's watcher hears of it from the server, over a
    // listening connection of the new address.
    Db there(sched, storage(), keyOf(4));
    ASSERT_TRUE(there.modify({makeRecord("Signal", "PresencePing", "from-there")}));
    const int before = heard;
    for (int i = 0; i < 100 && heard == before; ++i) {
        sched.advance(DatabaseOptions{}.pollInterval);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(heard, before);
}

// The move comes while a read waits for its answer on a connection of the old address: told of
// it, the store gives that wait up instead of waiting out its deadline, and reads again over the
// new address.
TEST_F(CloudHome, AMoveUnderACallInFlightIsCarriedOverToTheNewAddress) {
    Db here(sched, storage(), keyOf(5));
    ASSERT_TRUE(here.zones({ZoneID("Signal")}));
    const Record kept = makeRecord("Signal", "PresencePing", "kept");
    ASSERT_TRUE(here.modify({kept}));
    // The records, locked elsewhere, keep the read waiting on the server.
    PGconn* holder = PQconnectdb(PgServer::env("KV_PG_ADMIN").c_str());
    PQclear(PQexec(holder, ("BEGIN; LOCK TABLE " + PgServer::quoteIdent(acct.role) +
                            ".records IN ACCESS EXCLUSIVE MODE")
                               .c_str()));
    std::thread mover([&] {
        awaitLockWait();
        moveTo("198.18.30.9");
        here.raw().resetConnections();
        PQclear(PQexec(holder, "COMMIT"));
    });
    auto read = here.fetch(kept.recordID);
    mover.join();
    PQfinish(holder);
    EXPECT_TRUE(read) << read.error().detail;
}

// The old network vanishes (nothing from or to the old address gets through) after a save's
// first round trip reached the server and before its answer came back. The server, or the pooler
// in front of it, must notice the device gone within seconds: until then the save's transaction
// holds the account's write lock and every other computer of the account waits on it.
TEST_F(CloudHome, ASaveCutByAMoveHoldsTheAccountsLockForSecondsOnly) {
    Db here(sched, storage(), keyOf(6));
    ASSERT_TRUE(here.zones({ZoneID("Signal")}));
    const std::string old = PgServer::env("KV_NS_ADDR");
    PGconn* holder = PQconnectdb(PgServer::env("KV_PG_ADMIN").c_str());
    PQclear(PQexec(
        holder, ("BEGIN; SELECT 1 FROM " + PgServer::quoteIdent(acct.role) + ".counter FOR UPDATE")
                    .c_str()));
    std::chrono::steady_clock::time_point gone;
    std::thread mover([&] {
        awaitLockWait();
        cut(Cut::dropped, old);
        moveTo("198.18.30.9");
        here.raw().resetConnections();
        gone = std::chrono::steady_clock::now();
        PQclear(PQexec(holder, "COMMIT"));
    });
    auto cutOff = here.modify({makeRecord("Signal", "PresencePing", "cut")});
    mover.join();
    PQfinish(holder);
    EXPECT_FALSE(cutOff);

    // The server's own limit for a transaction left idle is 60 s; the link's keepalives and
    // unacknowledged-data limit end it far sooner.
    const std::string open = "SELECT count(*) FROM pg_stat_activity WHERE usename = '" + acct.role +
                             "' AND state LIKE 'idle in transaction%'";
    while (adminValue(open) != "0" && std::chrono::steady_clock::now() - gone < 70s)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto held =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - gone);
    EXPECT_LT(held.count(), 40) << "the cut save's transaction stayed open " << held.count()
                                << " s";
}

}  // namespace
}  // namespace kv::cloud::test
