// What only the PostgreSQL backend has: accounts side by side on one server, TLS, the server
// going away, other machines.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "cloud_fixture.h"
#include "platform/cloud/cloud_config.h"
#include "platform/runtime/qt_scheduler.h"
#include "postgres_fixture.h"
#include "support/pump.h"

namespace kv::cloud::test {
namespace {

TEST(PostgresTransport, AnotherComputerIsReachedOnlyOverVerifiedTls) {
    struct Case {
        const char* conninfo;
        bool accepted;
        const char* mustContain;
    };
    const Case cases[] = {
        {"host=/run/postgresql dbname=k", true, nullptr},
        {"postgresql://alice@127.0.0.1:5433/k", true, nullptr},
        {"postgresql://alice@[::1]/k?sslmode=disable", true, nullptr},
        {"postgresql://alice@db.example.org/k", true, "sslmode=verify-full"},
        {"host=db.example.org user=alice", true, "sslrootcert="},
        {"postgresql://alice@db.example.org/k?sslmode=verify-full&sslrootcert=/ca.pem", true,
         "sslrootcert=/ca.pem"},
        {"postgresql://alice@db.example.org/k?sslmode=require", false, nullptr},
        {"host=db.example.org sslmode=disable", false, nullptr},
        {"host=localhost,db.example.org sslmode=prefer", false, nullptr},
        {"host=localhost hostaddr=192.0.2.7 sslmode=prefer", false, nullptr},
        {"host='unterminated", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conninfo);
        auto r = checkPostgresTransport(c.conninfo);
        EXPECT_EQ(r.ok(), c.accepted);
        if (r && c.mustContain) {
            EXPECT_NE(r->find(c.mustContain), std::string::npos) << *r;
        }
        if (!r) {
            EXPECT_EQ(r.error().code, ErrorCode::invalidArguments);
        }
    }
    // The refusal reaches the caller of every operation, before any connection is tried.
    kv::test::VirtualScheduler sched;
    Db db(sched, makePostgresStorage("host=203.0.113.1 sslmode=disable connect_timeout=1"),
          keyOf(1));
    auto refused = db.zones({ZoneID("Signal")});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::invalidArguments);
    EXPECT_NE(refused.error().detail.find("verify-full"), std::string::npos);
}

// Accounts on one server: everything one account can reach of the other, by any name it sends.
TEST(PostgresAccounts, TwoAccountsOnOneServerNeverSeeEachOther) {
    if (!PgServer::available()) return;
    kv::test::VirtualScheduler sched;
    const PgAccount alice = PgServer::createAccount(), bob = PgServer::createAccount();
    PostgresOptions o;
    o.clock = &sched.clock();
    o.wakeOnNotify = false;
    Db a(sched, PgServer::storage(alice, o), keyOf(0x11));
    Db b(sched, PgServer::storage(bob, o), keyOf(0x11));  // even the same account key

    const std::vector<std::string> crafted = {"Signal",
                                              "it's",
                                              "100%",
                                              "_%\\",
                                              "\"; DROP SCHEMA public; --",
                                              std::string(253, 'z'),
                                              "kv_" + alice.role};
    for (const auto& zone : crafted) {
        ASSERT_TRUE(a.zones({ZoneID(zone)})) << zone;
        Record r = makeRecord(zone, "SecurityEvent", zone + "'%");
        r.values["title"] = std::string("di alice");
        a.save(r);
    }
    ASSERT_TRUE(a.subscribe({Subscription::zone("alice-sub", ZoneID("Signal"))}));
    auto aliceToken = a.changes(ZoneID("Signal"));
    ASSERT_TRUE(aliceToken);

    std::vector<Notification> bobHeard;
    auto watch =
        b.raw().watch(sched.mainQueue(), [&](const Notification& n) { bobHeard.push_back(n); });
    sched.runUntilIdle();
    for (const auto& zone : crafted) {
        SCOPED_TRACE(zone);
        EXPECT_EQ(codeOf(b.fetch(RecordID(zone + "'%", ZoneID(zone)))), ErrorCode::zoneNotFound);
        EXPECT_EQ(codeOf(b.changes(ZoneID(zone))), ErrorCode::zoneNotFound);
        // Bob's zone of the same name is his own: empty, and his writes stay in it.
        ASSERT_TRUE(b.zones({ZoneID(zone)}));
        auto mine = b.changes(ZoneID(zone));
        ASSERT_TRUE(mine);
        EXPECT_TRUE(mine->modifications.empty());
        EXPECT_EQ(codeOf(b.fetch(RecordID(zone + "'%", ZoneID(zone)))), ErrorCode::unknownItem);
        // Deleting it removes nothing of Alice's.
        ASSERT_TRUE(b.modify({}, {RecordID(zone + "'%", ZoneID(zone))}));
        ASSERT_TRUE(b.zones({}, {ZoneID(zone)}));
    }
    // Alice's change token does not read Bob's zone of the same name.
    ASSERT_TRUE(b.zones({ZoneID("Signal")}));
    EXPECT_EQ(codeOf(b.changes(ZoneID("Signal"), aliceToken->changeToken)),
              ErrorCode::changeTokenExpired);
    auto bobSubs = b.subscriptions();
    ASSERT_TRUE(bobSubs);
    EXPECT_TRUE(bobSubs->empty());
    // Bob's subscription of the same id does not replace Alice's.
    ASSERT_TRUE(b.subscribe({Subscription::zone("alice-sub", ZoneID("Other"))}));
    auto aliceSubs = a.subscriptions();
    ASSERT_TRUE(aliceSubs);
    ASSERT_EQ(aliceSubs->size(), 1u);
    EXPECT_EQ(aliceSubs->at(0).zoneID, ZoneID("Signal"));

    // Alice's saves wake nobody of Bob's, and her data is all still there.
    a.save(makeRecord("Signal", "SecurityEvent", "later"));
    for (int i = 0; i < 20; ++i) {
        sched.advance(DatabaseOptions{}.pollInterval);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(bobHeard.empty());
    for (const auto& zone : crafted) {
        EXPECT_TRUE(a.fetch(RecordID(zone + "'%", ZoneID(zone)))) << zone;
    }

    // Below the layer too: Bob's role cannot read Alice's tables or take over her schema.
    PGconn* raw = PQconnectdb((bob.conninfo + " password=" + bob.password).c_str());
    ASSERT_EQ(PQstatus(raw), CONNECTION_OK) << PQerrorMessage(raw);
    for (const std::string& sql : {"SELECT * FROM " + PgServer::quoteIdent(alice.role) + ".records",
                                   "SELECT * FROM " + PgServer::quoteIdent(alice.role) + ".events",
                                   "CREATE TABLE " + PgServer::quoteIdent(alice.role) + ".x(a int)",
                                   std::string("LISTEN kv_anything_goes")}) {
        PGresult* r = PQexec(raw, sql.c_str());
        const bool refused = PQresultStatus(r) == PGRES_FATAL_ERROR;
        if (sql.starts_with("LISTEN")) {
            // Any role may listen on any channel name; the account's channel carries its
            // database id, which only the account can read, and no payload.
            EXPECT_FALSE(refused);
        } else {
            EXPECT_TRUE(refused) << sql;
            EXPECT_STREQ(PQresultErrorField(r, PG_DIAG_SQLSTATE), "42501") << sql;
        }
        PQclear(r);
    }
    PQfinish(raw);
}

// Everything another account could ask the server about an account while it writes: its
// tables and their sizes and row counts, its read and write counters, its sessions and locks.
// The server as docs/cloud-setup.sql makes it refuses each; what stays is that the account
// exists.
TEST(PostgresAccounts, AnotherAccountSeesNothingOfTheActivity) {
    if (!PgServer::available()) return;
    kv::test::VirtualScheduler sched;
    const PgAccount alice = PgServer::createAccount(), bob = PgServer::createAccount();
    Db a(sched, PgServer::storage(alice), keyOf(1));
    ASSERT_TRUE(a.zones({ZoneID("Signal")}));
    for (int i = 0; i < 10; ++i) a.save(makeRecord("Signal", "PresencePing", std::to_string(i)));
    // While one of Alice's sessions holds her write lock.
    auto writing = PgServer::connect(alice);
    ASSERT_EQ(PQstatus(writing.get()), CONNECTION_OK) << PQerrorMessage(writing.get());
    PQclear(PQexec(writing.get(), "BEGIN; SELECT last_seq FROM counter FOR UPDATE"));

    const std::string table =
        PgServer::adminValue("SELECT '" + alice.role + ".records'::regclass::oid");
    const std::string db =
        PgServer::adminValue("SELECT oid FROM pg_database WHERE datname = current_database()");
    const std::string pid = std::to_string(PQbackendPID(writing.get()));
    const std::string probes[] = {
        "SELECT * FROM pg_stat_all_tables",
        "SELECT * FROM pg_stat_user_tables",
        "SELECT * FROM pg_stat_xact_user_tables",
        "SELECT * FROM pg_statio_all_tables",
        "SELECT * FROM pg_statio_user_indexes",
        "SELECT * FROM pg_stat_activity",
        "SELECT * FROM pg_locks",
        "SELECT * FROM pg_stat_database",
        "SELECT * FROM pg_stat_progress_vacuum",
        "SELECT * FROM pg_prepared_xacts",
        "SELECT relname, reltuples, relpages FROM pg_class",
        "SELECT * FROM pg_tables",
        "SELECT * FROM pg_indexes",
        "SELECT * FROM pg_attribute",
        "SELECT * FROM pg_type",
        "SELECT * FROM information_schema.tables",
        "SELECT pg_stat_get_tuples_inserted(" + table + ")",
        "SELECT pg_stat_get_live_tuples(" + table + ")",
        "SELECT pg_stat_get_xact_tuples_inserted(" + table + ")",
        "SELECT pg_stat_get_blocks_fetched(" + table + ")",
        "SELECT pg_stat_have_stats('relation', " + db + ", " + table + ")",
        "SELECT pg_stat_get_db_xact_commit(" + db + ")",
        "SELECT pg_stat_get_db_tuples_inserted(" + db + ")",
        "SELECT pg_stat_get_activity(NULL)",
        "SELECT pg_stat_get_backend_idset()",
        "SELECT pg_stat_get_progress_info('VACUUM')",
        "SELECT pg_lock_status()",
        "SELECT pg_blocking_pids(" + pid + ")",
        "SELECT pg_cancel_backend(" + pid + ")",
        "SELECT pg_relation_size(" + table + ")",
        "SELECT pg_total_relation_size(" + table + ")",
        "SELECT pg_relation_filepath(" + table + ")",
        "SELECT pg_database_size(" + db + ")",
        "SELECT pg_current_wal_lsn()",
        "SELECT pg_current_snapshot()",
        "SELECT pg_notification_queue_usage()",
    };
    auto looking = PgServer::connect(bob);
    ASSERT_EQ(PQstatus(looking.get()), CONNECTION_OK) << PQerrorMessage(looking.get());
    for (const std::string& sql : probes) {
        PGresult* r = PQexec(looking.get(), sql.c_str());
        const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        EXPECT_STREQ(state, "42501") << sql << " answered " << PQntuples(r) << " rows";
        PQclear(r);
    }
    // The other databases' views show the whole server: accounts cannot go there.
    auto elsewhere = PgServer::Raw(
        PQconnectdb((bob.conninfo + " dbname=postgres password=" + bob.password).c_str()),
        &PQfinish);
    EXPECT_NE(PQstatus(elsewhere.get()), CONNECTION_OK);
    // What stays: that the account exists.
    PGresult* r = PQexec(
        looking.get(), ("SELECT 1 FROM pg_namespace WHERE nspname = '" + alice.role + "'").c_str());
    EXPECT_EQ(PQntuples(r), 1);
    PQclear(r);
    PQclear(PQexec(writing.get(), "ROLLBACK"));
}

TEST(PostgresAccounts, ASchemaOfAnotherRoleOrNoneIsRefused) {
    if (!PgServer::available()) return;
    kv::test::VirtualScheduler sched;
    // Without a schema and without the right to make one.
    const PgAccount bare = PgServer::createAccount({}, false);
    Db none(sched, PgServer::storage(bare), keyOf(1));
    EXPECT_EQ(codeOf(none.zones({ZoneID("Signal")})), ErrorCode::permissionFailure);
    // A role allowed to create schemas makes its own on first use.
    const PgAccount maker = PgServer::createAccount({}, false);
    ASSERT_TRUE(PgServer::admin("GRANT CREATE ON DATABASE korvaline TO " +
                                PgServer::quoteIdent(maker.role)));
    Db made(sched, PgServer::storage(maker), keyOf(1));
    EXPECT_TRUE(made.zones({ZoneID("Signal")}));
    // A schema of the account's name that someone else owns is not used.
    const PgAccount squatted = PgServer::createAccount({}, false);
    ASSERT_TRUE(PgServer::admin("CREATE SCHEMA " + PgServer::quoteIdent(squatted.role) +
                                " AUTHORIZATION " + PgServer::quoteIdent(maker.role)));
    Db victim(sched, PgServer::storage(squatted), keyOf(1));
    auto refused = victim.zones({ZoneID("Signal")});
    EXPECT_EQ(codeOf(refused), ErrorCode::permissionFailure);
    // A wrong password.
    PgAccount wrong = PgServer::createAccount();
    wrong.password = "not-it";
    Db denied(sched, PgServer::storage(wrong), keyOf(1));
    EXPECT_EQ(codeOf(denied.zones({ZoneID("Signal")})), ErrorCode::permissionFailure);
}

// Set-up serialises on the account's own table, which no other account can lock: another
// account holding whatever lock it can take holds up neither the first set-up nor the writes.
TEST(PostgresAccounts, AnotherAccountCannotHoldUpTheSetUp) {
    if (!PgServer::available()) return;
    kv::test::VirtualScheduler sched;
    const PgAccount alice = PgServer::createAccount(), bob = PgServer::createAccount();
    auto connection = PgServer::connect(bob);
    PGconn* raw = connection.get();
    ASSERT_EQ(PQstatus(raw), CONNECTION_OK) << PQerrorMessage(raw);
    const std::string key = "hashtext('korvaline.cloud'), hashtext('" + alice.role + "')";
    // Advisory locks, on the keys a set-up could use or any other, are not for accounts at all.
    const std::vector<std::string> refused = {
        "SELECT pg_advisory_xact_lock(" + key + ")",
        "SELECT pg_advisory_xact_lock(hashtext('" + alice.role + "'))",
        "SELECT pg_advisory_xact_lock(0)", "SELECT pg_advisory_xact_lock(0, 0)"};
    for (const std::string& sql : refused) {
        PGresult* r = PQexec(raw, sql.c_str());
        EXPECT_STREQ(PQresultErrorField(r, PG_DIAG_SQLSTATE), "42501")
            << sql << PQresultErrorMessage(r);
        PQclear(r);
    }
    PQclear(PQexec(raw, "BEGIN"));
    // Alice's first device makes her tables, a second one opens them, both write.
    Db first(sched, PgServer::storage(alice), keyOf(1));
    Db second(sched, PgServer::storage(alice), keyOf(1));
    ASSERT_TRUE(first.zones({ZoneID("Signal")}));
    first.save(makeRecord("Signal", "PresencePing", "p1"));
    second.save(makeRecord("Signal", "PresencePing", "p2"));
    EXPECT_TRUE(second.fetch(RecordID("p1", ZoneID("Signal"))));
    // Her tables' locks are out of Bob's reach.
    const std::string mine = PgServer::quoteIdent(alice.role);
    PQclear(PQexec(raw, "ROLLBACK"));
    for (const std::string& sql :
         {"LOCK TABLE " + mine + ".meta", "LOCK TABLE " + mine + ".counter",
          "SELECT * FROM " + mine + ".counter FOR UPDATE"}) {
        PGresult* r = PQexec(raw, ("BEGIN; " + sql).c_str());
        EXPECT_STREQ(PQresultErrorField(r, PG_DIAG_SQLSTATE), "42501") << sql;
        PQclear(r);
        PQclear(PQexec(raw, "ROLLBACK"));
    }
}

// One account, with nothing but its login, tries every lever it has on what all accounts share
// (the server's one lock table, its connection slots, large objects, temporary files, the control
// file, the definitions of another account's indexes) while another account's computer beats:
// the server as docs/cloud-setup.sql makes it refuses each, and no heartbeat fails, nor a login
// of the other account that comes meanwhile.
TEST(PostgresAccounts, NoAccountCanTakeTheServerFromAnother) {
    if (!PgServer::available()) return;
    const PgAccount alice = PgServer::createAccount(), bob = PgServer::createAccount();
    {
        kv::test::VirtualScheduler sched;
        Db first(sched, PgServer::storage(alice), keyOf(1));
        ASSERT_TRUE(first.zones({ZoneID("Heartbeat")}));
    }
    std::atomic<bool> attacking{true};
    std::atomic<int> beats{0};
    std::mutex failedMutex;
    std::vector<std::string> failed;
    std::thread computer([&] {
        kv::test::VirtualScheduler sched;
        Db db(sched, PgServer::storage(alice), keyOf(1));
        for (int n = 0; attacking || n < 5; ++n) {
            Record beat("MacHeartbeat", RecordID("beat", ZoneID("Heartbeat")));
            beat.encryptedValues["at"] = toBytes(std::to_string(n));
            if (auto saved = db.modify({beat}); saved) {
                ++beats;
            } else {
                std::lock_guard lock(failedMutex);
                failed.push_back(saved.error().detail);
            }
        }
    });
    // One of the account's computers logs in anew (its set-up included) while the attack stands.
    auto aliceLogsIn = [&] {
        kv::test::VirtualScheduler sched;
        Db other(sched, PgServer::storage(alice), keyOf(1));
        auto read = other.changes(ZoneID("Heartbeat"));
        EXPECT_TRUE(read) << read.error().detail;
    };

    const std::string index =
        PgServer::adminValue("SELECT '" + alice.role + ".records_by_seq'::regclass::oid");
    struct Attack {
        std::string sql;
        const char* state;  // what the server answers
    };
    const Attack attacks[] = {
        // The lock table, which every login needs: advisory locks of every kind...
        {"SELECT count(pg_advisory_lock(i)) FROM generate_series(1, 2000000) i", "42501"},
        {"SELECT count(pg_advisory_lock_shared(i, i)) FROM generate_series(1, 2000000) i", "42501"},
        {"SELECT count(pg_try_advisory_lock(i)) FROM generate_series(1, 2000000) i", "42501"},
        {"BEGIN; SELECT count(pg_advisory_xact_lock(i)) FROM generate_series(1, 2000000) i",
         "42501"},
        {"BEGIN; SELECT count(pg_try_advisory_xact_lock_shared(i)) FROM generate_series(1, "
         "2000000) i",
         "42501"},
        // ...and a lock on each of as many tables as it may make, then all dropped at once.
        {"DO $$ BEGIN FOR i IN 1..20000 LOOP "
         "EXECUTE format('CREATE TABLE many%s(a int PRIMARY KEY)', i); END LOOP; END $$",
         "54000"},
        {"CREATE FUNCTION one() RETURNS int LANGUAGE sql AS 'SELECT 1'", "42501"},
        {"CREATE SEQUENCE counting", "42501"},
        {"CREATE TEMPORARY TABLE scratch(a int)", "42501"},
        // Files of any size outside its schema, or temporary ones.
        {"SELECT lo_create(0)", "42501"},
        {"SELECT lo_from_bytea(0, '\\x00')", "42501"},
        {"SET temp_file_limit = -1", "42501"},
        {"SET work_mem = '64kB'; SELECT count(*) FROM (SELECT g FROM generate_series(1, 3000000) g "
         "ORDER BY g DESC) s",
         "53400"},
        // What is not its own.
        {"SELECT pg_control_checkpoint()", "42501"},
        {"SELECT pg_get_indexdef(" + index + ")", "42501"},
    };
    auto held = PgServer::connect(bob);
    ASSERT_EQ(PQstatus(held.get()), CONNECTION_OK) << PQerrorMessage(held.get());
    for (const Attack& a : attacks) {
        SCOPED_TRACE(a.sql);
        PGresult* r = PQexec(held.get(), a.sql.c_str());
        EXPECT_STREQ(PQresultErrorField(r, PG_DIAG_SQLSTATE), a.state) << PQresultErrorMessage(r);
        PQclear(r);
        if (PQtransactionStatus(held.get()) != PQTRANS_IDLE) {
            PQclear(PQexec(held.get(), "ROLLBACK"));
        }
        aliceLogsIn();
    }
    // Its connections: refused past what its computers need, the others' slots stay free.
    std::vector<PgServer::Raw> taken;
    std::string refusal;
    for (int i = 0; i < 60 && refusal.empty(); ++i) {
        taken.push_back(PgServer::connectToServer(bob));
        if (PQstatus(taken.back().get()) != CONNECTION_OK) {
            refusal = PQerrorMessage(taken.back().get());
        }
    }
    EXPECT_NE(refusal.find("too many connections for role"), std::string::npos) << refusal;
    const int limit =
        std::atoi(PgServer::adminValue("SELECT rolconnlimit FROM pg_roles WHERE rolname = " +
                                       PgServer::quoteLiteral(bob.role))
                      .c_str());
    EXPECT_EQ(limit, 2 * PgServer::kComputers + 2);
    EXPECT_LE(taken.size(), static_cast<std::size_t>(limit));
    aliceLogsIn();

    attacking = false;
    computer.join();
    EXPECT_TRUE(failed.empty()) << failed.size() << " heartbeats failed, the first: "
                                << (failed.empty() ? "" : failed.front());
    EXPECT_GT(beats.load(), 0);
}

// A server that cannot take one more login for now (its lock table full, the account at its
// connection limit) is busy, not gone: the call says so, with a hint to try again soon, and the
// next call after it passed gets through.
TEST(PostgresFaults, ABusyServerAtLoginIsServiceUnavailable) {
    if (!PgServer::available()) return;
    const bool pooled = !PgServer::env("KV_PG_LISTEN_DB").empty();
    struct Case {
        const char* name;
        bool throughPooler;  // also meaningful behind PgBouncer
        std::function<std::vector<PgServer::Raw>(const PgAccount&)> fill;
    };
    const Case cases[] = {
        // Behind the pooler its own log-in query fails first ("bouncer config error"), which
        // says nothing of the server.
        {"the server's lock table is full", false,
         [](const PgAccount&) {
             std::vector<PgServer::Raw> held;
             held.emplace_back(PQconnectdb(PgServer::env("KV_PG_ADMIN").c_str()), &PQfinish);
             PQclear(
                 PQexec(held.back().get(),
                        "SELECT count(pg_advisory_lock(i)) FROM generate_series(1, 5000000) i"));
             return held;
         }},
        {"the account uses every connection it may", true,
         [](const PgAccount& a) {
             std::vector<PgServer::Raw> held;
             for (int i = 0; i < 60; ++i) {
                 held.push_back(PgServer::connectToServer(a));
                 if (PQstatus(held.back().get()) != CONNECTION_OK) break;
             }
             return held;
         }},
    };
    for (const Case& c : cases) {
        if (pooled && !c.throughPooler) continue;
        SCOPED_TRACE(c.name);
        const PgAccount acct = PgServer::createAccount();
        kv::test::VirtualScheduler sched;
        PostgresOptions o;
        o.clock = &sched.clock();
        Db db(sched, PgServer::storage(acct, o), keyOf(1));
        auto held = c.fill(acct);
        auto busy = db.zones({ZoneID("Signal")});
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().code, ErrorCode::serviceUnavailable) << busy.error().detail;
        ASSERT_TRUE(busy.error().retryAfterSeconds.has_value());
        held.clear();
        // Until the server has seen the connections go (and the pooler tries to log in again).
        auto back = busy;
        for (int i = 0; i < 100 && !back; ++i) {
            sched.advance(
                std::chrono::duration_cast<Duration>(Seconds(*busy.error().retryAfterSeconds)));
            back = db.zones({ZoneID("Signal")});
            if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(back) << back.error().detail;
    }
}

// Through the pooler the computers of an account share its server connection, and a second one
// only for a transaction that kept the first over a second: a fleet then needs one server process
// per account, and no account's pool grows into the connections the cap keeps for the others
// (past the cap, PgBouncer closes another account's connection and logs in anew per transaction).
TEST(PostgresPool, AnAccountsComputersShareItsServerConnection) {
    if (!PgServer::available()) return;
    // Straight to the server each computer is a server process of its own.
    if (PgServer::env("KV_PG_LISTEN_DB").empty()) return;
    const PgAccount acct = PgServer::createAccount();
    {
        kv::test::VirtualScheduler sched;
        ASSERT_TRUE(Db(sched, PgServer::storage(acct), keyOf(1)).zones({ZoneID("Heartbeat")}));
    }
    constexpr int kComputers = 4, kBeats = 40;
    std::atomic<int> running{kComputers}, saved{0};
    std::vector<std::thread> computers;
    for (int i = 0; i < kComputers; ++i) {
        computers.emplace_back([&, i] {
            kv::test::VirtualScheduler sched;
            Db db(sched, PgServer::storage(acct), keyOf(1));
            for (int n = 0; n < kBeats; ++n) {
                Record beat("MacHeartbeat",
                            RecordID("beat-" + std::to_string(i), ZoneID("Heartbeat")));
                beat.encryptedValues["at"] = toBytes(std::to_string(n));
                if (db.modify({beat})) ++saved;
            }
            --running;
        });
    }
    PGconn* admin = PQconnectdb(PgServer::env("KV_PG_ADMIN").c_str());
    const std::string count = "SELECT count(*) FROM pg_stat_activity WHERE usename = " +
                              PgServer::quoteLiteral(acct.role);
    int most = 0;
    while (running.load() > 0) {
        PGresult* r = PQexec(admin, count.c_str());
        if (PQresultStatus(r) == PGRES_TUPLES_OK)
            most = std::max(most, std::atoi(PQgetvalue(r, 0, 0)));
        PQclear(r);
    }
    PQfinish(admin);
    for (auto& t : computers) t.join();
    EXPECT_EQ(saved.load(), kComputers * kBeats);
    EXPECT_GE(most, 1);
    EXPECT_LE(most, 2);
}

// Devices of a new account that start at once make its tables once between them.
TEST(PostgresAccounts, DevicesStartingTogetherSetUpOnce) {
    if (!PgServer::available()) return;
    const PgAccount acct = PgServer::createAccount();
    constexpr int kDevices = 6;
    std::vector<std::optional<Result<Bytes, Error>>> ids(kDevices);
    std::vector<std::thread> devices;
    for (int i = 0; i < kDevices; ++i) {
        devices.emplace_back([&, i] {
            auto store = PgServer::storage(acct);
            if (auto s = store->begin(false); !s) {
                ids[i] = fail(s.error());
                return;
            }
            ids[i] = store->databaseID();
            store->rollback();
        });
    }
    for (auto& d : devices) d.join();
    for (const auto& id : ids) {
        ASSERT_TRUE(id && *id) << (id && !*id ? id->error().detail : "");
        EXPECT_EQ(**id, **ids[0]);
    }
}

TEST(PostgresSchema, ANewerSchemaIsRefused) {
    if (!PgServer::available()) return;
    kv::test::VirtualScheduler sched;
    const PgAccount acct = PgServer::createAccount();
    ASSERT_TRUE(Db(sched, PgServer::storage(acct), keyOf(1)).zones({ZoneID("Signal")}));
    ASSERT_TRUE(PgServer::admin("UPDATE " + PgServer::quoteIdent(acct.role) +
                                ".meta SET value = '99' WHERE key = 'schema_version'"));
    Db later(sched, PgServer::storage(acct), keyOf(1));
    EXPECT_EQ(codeOf(later.zones({ZoneID("Signal")})), ErrorCode::incompatibleVersion);
}

// The server's clock dates the records and the reads, whatever the devices' clocks say.
TEST(PostgresDates, RecordsAndReadsAreDatedByTheServer) {
    if (!PgServer::available()) return;
    const PgAccount acct = PgServer::createAccount();
    kv::test::VirtualScheduler behind, ahead;
    behind.setWallStart(Date{0});   // 2001
    ahead.setWallStart(Date{2e9});  // 2064
    Db writer(behind, PgServer::storage(acct), keyOf(1));
    Db reader(ahead, PgServer::storage(acct), keyOf(1));
    ASSERT_TRUE(writer.zones({ZoneID("Signal")}));
    writer.save(makeRecord("Signal", "PresencePing", "p"));
    auto read = reader.changes(ZoneID("Signal"));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->modifications.size(), 1u);
    ASSERT_TRUE(read->modifications[0].second);
    const Date created = *read->modifications[0].second->creationDate;
    EXPECT_LT(std::abs((read->readDate - created).count()), 600.0);
    EXPECT_GT(created, Date{7e8});           // the server's now, not the writer's 2001
    EXPECT_LT(read->readDate, Date{1.5e9});  // nor the reader's 2064
}

// On real threads: a NOTIFY wakes the watcher of another connection long before any poll.
// Behind a pooler the device's URL also names the session-mode alias its watcher LISTENs on; the
// parameter is ours, and libpq must not see it.
TEST(PostgresTransport, TheListeningDatabaseComesOffTheURL) {
    struct Case {
        const char* given;
        const char* rest;
        const char* listen;
    };
    const Case cases[] = {
        {"postgresql://anna@pool.example.org:6432/korvaline?listen_dbname=korvaline_listen",
         "postgresql://anna@pool.example.org:6432/korvaline", "korvaline_listen"},
        {"postgresql://anna@h/k?sslrootcert=/ca.pem&listen_dbname=kl&sslmode=verify-full",
         "postgresql://anna@h/k?sslrootcert=/ca.pem&sslmode=verify-full", "kl"},
        {"postgresql://anna@h/k?listen_dbname=kl&sslrootcert=/ca.pem",
         "postgresql://anna@h/k?sslrootcert=/ca.pem", "kl"},
        {"host=h listen_dbname=kl user=anna", "host=h user=anna", "kl"},
        {"listen_dbname=kl host=h", "host=h", "kl"},
        {"postgresql://anna@h/k?sslmode=verify-full", "postgresql://anna@h/k?sslmode=verify-full",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        std::string url = c.given;
        EXPECT_EQ(takeListenDatabase(url), c.listen);
        EXPECT_EQ(url, c.rest);
        auto checked = checkCloudDatabaseURL(c.given);
        ASSERT_TRUE(checked) << checked.error().detail;
        EXPECT_EQ(checked->find("listen_dbname"), std::string::npos);
    }
}

TEST(PostgresNotify, ASaveReachesAWatcherOnAnotherConnectionAtOnce) {
    if (!PgServer::available()) return;
    kv::QtScheduler sched;
    const PgAccount acct = PgServer::createAccount();
    DatabaseOptions slow;
    slow.pollInterval = std::chrono::hours(1);  // only the notification can deliver
    auto watcherStore = PgServer::storage(acct);
    CloudDatabase watcher(sched, watcherStore, std::make_shared<StaticAccountKey>(keyOf(1)), slow);
    CloudDatabase saver(sched, PgServer::storage(acct),
                        std::make_shared<StaticAccountKey>(keyOf(1)));
    Queue& main = sched.mainQueue();
    const ZoneID zone("Security");
    bool ready = false;
    watcher.modifyRecordZones({zone}, {}, main, [&](auto r) {
        EXPECT_TRUE(r);
        watcher.modifySubscriptions(
            {Subscription::query("sec", "SecurityEvent", zone, firesOnRecordCreation,
                                 {"title", "", "", false, false})},
            {}, main, [&](auto s) {
                EXPECT_TRUE(s);
                ready = true;
            });
    });
    ASSERT_TRUE(kv::test::pumpUntil([&] { return ready; }));
    std::vector<Notification> got;
    auto watch = watcher.watch(main, [&](const Notification& n) { got.push_back(n); });
    // The watch is in place once an operation called after it completes.
    bool synced = false;
    watcher.fetchAllSubscriptions(main, [&](auto) { synced = true; });
    ASSERT_TRUE(kv::test::pumpUntil([&] { return synced; }));

    for (int i = 0; i < 3; ++i) {
        Record r("SecurityEvent", RecordID("e" + std::to_string(i), zone));
        r.values["title"] = std::string("Accesso ") + std::to_string(i);
        bool saved = false;
        saver.modifyRecords({r}, {}, SavePolicy::allKeys, true, main, [&](auto res) {
            EXPECT_TRUE(res);
            saved = true;
        });
        ASSERT_TRUE(kv::test::pumpUntil([&] { return saved && got.size() == std::size_t(i + 1); }))
            << "notification " << i;
        EXPECT_EQ(got.back().title, "Accesso " + std::to_string(i));
    }
}

// A NOTIFY takes a lock of the whole server while it commits, so commits send one only while a
// watcher of the account listens: another connection on the channel hears nothing before.
TEST(PostgresNotify, CommitsNotifyOnlyWhileAWatcherListens) {
    if (!PgServer::available()) return;
    kv::test::VirtualScheduler sched;
    const PgAccount acct = PgServer::createAccount();
    PostgresOptions o;
    o.clock = &sched.clock();
    o.wakeOnNotify = false;
    Db saver(sched, PgServer::storage(acct, o), keyOf(3));
    const ZoneID zone("Heartbeat");
    ASSERT_TRUE(saver.zones({zone}));

    // A bare connection of the account on its channel (through the pooler, on its session alias).
    const std::string listenDb = PgServer::env("KV_PG_LISTEN_DB");
    const std::string info = acct.conninfo + (listenDb.empty() ? "" : " dbname=" + listenDb) +
                             " password=" + acct.password;
    PGconn* ear = PQconnectdb(info.c_str());
    ASSERT_EQ(PQstatus(ear), CONNECTION_OK) << PQerrorMessage(ear);
    PGresult* id = PQexec(ear, "SELECT encode(value, 'hex') FROM meta WHERE key = 'database_id'");
    ASSERT_EQ(PQntuples(id), 1) << PQresultErrorMessage(id);
    const std::string channel = std::string("kv_") + PQgetvalue(id, 0, 0);
    PQclear(id);
    PQclear(PQexec(ear, ("LISTEN " + channel).c_str()));

    auto beat = [&](const char* name) {
        Record r("MacHeartbeat", RecordID(name, zone));
        r.encryptedValues["at"] = sched.clock().wallNow();
        saver.save(r);
    };
    beat("beat-before");
    Db watcher(sched, PgServer::storage(acct, o), keyOf(3));
    auto watch = watcher.raw().watch(sched.mainQueue(), [](const Notification&) {});
    sched.runUntilIdle();
    beat("beat-while-watched");

    // Notifications arrive in commit order: one of the bare connection's own, sent last, closes
    // the count.
    PQclear(PQexec(ear, ("NOTIFY " + channel + ", 'end'").c_str()));
    int heard = 0;
    bool end = false;
    for (int i = 0; i < 3000 && !end; ++i) {
        PQconsumeInput(ear);
        while (PGnotify* n = PQnotifies(ear)) {
            if (std::string_view(n->extra) == "end") {
                end = true;
            } else {
                ++heard;
            }
            PQfreemem(n);
        }
        if (!end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(end);
    EXPECT_EQ(heard, 1);
    PQfinish(ear);
}

// The server goes down in the middle of a batch of saves and comes back: every save is either
// stored whole or reported failed, with a hint of when to try again, and the watcher of another
// connection catches up on what it missed from the change log. A save whose connection went with
// its COMMIT out is asked about until the server is back; only one whose outcome could not be
// learnt within its call may be stored and reported failed, and it says so.
TEST(PostgresFaults, AServerRestartMidBatchLosesNothingCommitted) {
    if (!PgServer::available()) return;
    kv::test::VirtualScheduler sched;
    const PgAccount acct = PgServer::createAccount();
    PostgresOptions o;
    o.clock = &sched.clock();
    o.wakeOnNotify = false;
    Db saver(sched, PgServer::storage(acct, o), keyOf(7));
    Db watcher(sched, PgServer::storage(acct, o), keyOf(7));
    const ZoneID zone("Signal");
    ASSERT_TRUE(saver.zones({zone}));
    ASSERT_TRUE(saver.subscribe(
        {Subscription::query("pings", "PresencePing", zone, firesOnRecordCreation, {})}));
    std::set<std::string> heard;
    auto watch = watcher.raw().watch(sched.mainQueue(), [&](const Notification& n) {
        if (n.recordID) heard.insert(n.recordID->recordName);
    });
    sched.runUntilIdle();

    std::atomic<bool> killing{false}, back{false};
    std::thread crash([&] {
        while (!killing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(PgServer::control("kill"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(PgServer::control("start"));
        back = true;
    });
    std::set<std::string> committed, failed, unknown;
    int unavailable = 0, afterRestart = 0;
    // A pooler holds the saves that find no server until it is back: they may all succeed.
    const bool pooled = !PgServer::env("KV_PG_LISTEN_DB").empty();
    for (int i = 0; i < 5000 && afterRestart < 5; ++i) {
        if (i == 10) killing = true;  // while saves are under way
        if (back && (unavailable > 0 || pooled) && !committed.empty()) ++afterRestart;
        Record r = makeRecord("Signal", "PresencePing", "p" + std::to_string(i));
        r.encryptedValues["payload"] = toBytes("payload " + std::to_string(i));
        auto result = saver.modify({r});
        if (result && result->saveResults.at(r.recordID)) {
            committed.insert(r.recordID.recordName);
        } else {
            ASSERT_FALSE(result.ok()) << "an item failed on its own";
            EXPECT_TRUE(result.error().code == ErrorCode::networkUnavailable ||
                        result.error().code == ErrorCode::serviceUnavailable)
                << result.error().detail;
            ASSERT_TRUE(result.error().retryAfterSeconds.has_value());
            EXPECT_GT(*result.error().retryAfterSeconds, 0);
            ++unavailable;
            failed.insert(r.recordID.recordName);
            if (result.error().detail.find("whether it was committed is unknown") !=
                std::string::npos) {
                unknown.insert(r.recordID.recordName);
            }
            sched.advance(
                std::chrono::duration_cast<Duration>(Seconds(*result.error().retryAfterSeconds)));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    crash.join();
    if (!pooled) {
        EXPECT_GT(unavailable, 0);
    }

    // Every reported save is there whole; no failed one is.
    auto all = saver.changes(zone, {}, {.resultsLimit = 1000});
    ASSERT_TRUE(all) << all.error().detail;
    std::set<std::string> stored;
    for (const auto& [id, r] : all->modifications) {
        ASSERT_TRUE(r);
        stored.insert(id.recordName);
        EXPECT_EQ(*fieldAs<Bytes>(r->encryptedValues, "payload"),
                  toBytes("payload " + id.recordName.substr(1)));
    }
    auto without = [](const std::set<std::string>& a, const std::set<std::string>& b) {
        std::string out;
        for (const auto& x : a)
            if (!b.contains(x)) out += " " + x;
        return out;
    };
    std::set<std::string> mayBeStored = committed;
    mayBeStored.insert(unknown.begin(), unknown.end());
    EXPECT_EQ(without(committed, stored), "") << "reported committed and lost";
    EXPECT_EQ(without(stored, mayBeStored), "") << "reported failed and stored";
    EXPECT_LE(unknown.size(), 1u) << "outcomes left unknown:" << without(unknown, {});

    // The watcher reconnects by itself and hears of every stored save.
    for (int i = 0; i < 400 && heard.size() < stored.size(); ++i) {
        sched.advance(DatabaseOptions{}.pollInterval);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(without(stored, heard), "") << "stored and not heard of";
    EXPECT_EQ(without(heard, stored), "") << "heard of and not stored";
}

// Other computers of the account are other processes with their own connections.
TEST(PostgresDevices, ProcessesOfOneAccountShareRecordsAndNotifications) {
    if (!PgServer::available()) return;
    const PgAccount acct = PgServer::createAccount();
    auto peer = [&](const Bytes& key, QStringList args) {
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("KV_PEER_PASSWORD", QString::fromStdString(acct.password));
        p.setProcessEnvironment(e);
        args.prepend(QString::fromStdString(toHex(key)));
        args.prepend(QString::fromStdString(acct.conninfo));
        p.start(KV_CLOUD_PEER, args);
        EXPECT_TRUE(p.waitForFinished(120000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return p.readAllStandardOutput().toStdString();
    };
    kv::test::VirtualScheduler sched;
    PostgresOptions o;
    o.clock = &sched.clock();
    o.wakeOnNotify = false;
    Db here(sched, PgServer::storage(acct, o), keyOf(0x11));
    const ZoneID signal("Signal");
    ASSERT_TRUE(here.zones({signal}));
    ASSERT_TRUE(here.subscribe({Subscription::query(
        "pings", "PresencePing", signal, firesOnRecordCreation, {"title", "", "", false, true})}));
    std::vector<Notification> got;
    auto watch =
        here.raw().watch(sched.mainQueue(), [&](const Notification& n) { got.push_back(n); });
    sched.runUntilIdle();

    // Several computers save at once: nothing is lost, and this one hears of every save.
    constexpr int kPeers = 4, kEach = 15;
    std::vector<std::thread> running;
    for (int i = 0; i < kPeers; ++i) {
        running.emplace_back([&, i] {
            peer(keyOf(0x11), {"save", "Signal", "PresencePing", "w" + QString::number(i),
                               QString::number(kEach), "x"});
        });
    }
    for (auto& t : running) t.join();
    for (int i = 0; i < 500 && got.size() < std::size_t{kPeers} * kEach; ++i) {
        sched.advance(DatabaseOptions{}.pollInterval);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::set<std::string> heard;
    for (const auto& n : got) heard.insert(n.recordID->recordName);
    EXPECT_EQ(heard.size(), std::size_t(kPeers * kEach));
    EXPECT_EQ(heard.count("w3-14"), 1u);
    auto all = here.changes(signal, {}, {.resultsLimit = 1000});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->modifications.size(), std::size_t(kPeers * kEach));

    // What this computer saves, another reads; a process with another key sees only plain fields.
    Record pong("PresencePong", RecordID("pong-1", signal));
    pong.encryptedValues["payload"] = toBytes("pong!");
    here.save(pong);
    EXPECT_EQ(peer(keyOf(0x11), {"fetch", "Signal", "pong-1"}),
              "type=PresencePong\npayload=pong!\n");
    EXPECT_EQ(peer(keyOf(0x99), {"fetch", "Signal", "w0-0"}),
              "type=PresencePing\ntitle=plain:w0-0\npayload:error=1000\n");
}

}  // namespace
}  // namespace kv::cloud::test
