// The cloud database on PostgreSQL, run under scripts/with-postgres.sh:
//   cloud_bench [devices=100] [seconds=60]
// 1. saves and zone-change reads through the layer against the same statements through bare
//    libpq, in turns over five rounds (ratio);
// 2. notification latency from a save on one connection to the watcher of another (median, p95),
//    against the 250 ms poll of the file store;
// 3. `devices` databases saving and watching at once for `seconds`: every save must reach every
//    watcher.

#include <libpq-fe.h>

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "figures.h"
#include "platform/cloud/database.h"
#include "platform/crypto/crypto.h"
#include "platform/runtime/qt_scheduler.h"
#include "support/virtual_scheduler.h"

using namespace kv;
using namespace kv::cloud;
using Steady = std::chrono::steady_clock;

namespace {

// An unset variable reads the same as an empty one, which spares std::string a null pointer and
// lets main test for the wrapper script with empty().
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// The password stays out of the connection string: storageOf hands it over in the options, while
// Bare appends it for libpq.
struct Account {
    std::string conninfo, password;
};

// Each part of the benchmark calls this for a role and schema of its own, so the rows and events
// of one part don't weigh on the figures of the next. The random names are hex digits, which need
// no escaping in the SQL below.
Account makeAccount() {
    const std::string role = "bench_" + toHex(crypto::randomBytes(5));
    const std::string password = toHex(crypto::randomBytes(12));
    PGconn* c = PQconnectdb(env("KV_PG_ADMIN").c_str());
    // PQexec runs the three statements as one transaction, so a failure leaves no half-made
    // account. CREATE SCHEMA AUTHORIZATION names the schema after the role, which is where a
    // search path of "$user" looks.
    const std::string sql = "CREATE ROLE " + role + " LOGIN PASSWORD '" + password +
                            "'; GRANT CONNECT ON DATABASE korvaline TO " + role +
                            "; CREATE SCHEMA AUTHORIZATION " + role;
    PGresult* r = PQexec(c, sql.c_str());
    // A failed connection ends here too: PQexec then returns null, whose status libpq reports as a
    // fatal error, and PQerrorMessage still holds the reason.
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
        std::fprintf(stderr, "account: %s", PQerrorMessage(c));
        std::exit(1);
    }
    PQclear(r);
    PQfinish(c);
    return {"host=" + env("KV_PG_HOST") + " port=" + env("KV_PG_PORT") +
                " dbname=" + env("KV_PG_DB") + " user=" + role +
                " sslmode=verify-full sslrootcert=" + env("KV_PG_CA"),
            password};
}

// The parts that wait for notifications pass true for `wake`; throughput, which has no watcher,
// passes false.
std::shared_ptr<Storage> storageOf(const Account& a, bool wake) {
    PostgresOptions o;
    o.password = a.password;
    o.wakeOnNotify = wake;
    return makePostgresStorage(a.conninfo, o);
}

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes its own copy to sort, then picks the value at index p * n without interpolating: of 100
// values, 0.95 gives index 95, the 96th smallest. The min keeps p = 1 inside the vector, and the
// empty test comes first because size() - 1 would wrap.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// Waits on virtual time: the storage calls are synchronous inside runUntilIdle.
template <class T, class Start>
Result<T, Error> run(test::VirtualScheduler& s, Start start) {
    // Filled through a reference by the callback, so the callback has to run before this function
    // returns; runUntilIdle sees to that.
    std::optional<Result<T, Error>> out;
    start([&](Result<T, Error> r) { out.emplace(std::move(r)); });
    s.runUntilIdle();
    // If the scheduler goes idle with no answer, the caller gets an internalError instead of an
    // empty optional.
    return out ? std::move(*out) : Result<T, Error>(fail(makeError(ErrorCode::internalError)));
}

// A step whose failure would leave nothing to measure.
template <class T, class Start>
void mustRun(test::VirtualScheduler& s, Start start) {
    if (!run<T>(s, std::move(start))) {
        std::fprintf(stderr, "cloud_bench: a step of the benchmark failed\n");
        std::exit(1);
    }
}

// The statements one save of a new record makes, through bare libpq with bound parameters.
struct Bare {
    PGconn* c;
    // Creates no tables: it works on those the layer has made in the same account, so the layer
    // must have set up its schema first.
    explicit Bare(const Account& a) {
        const std::string info = a.conninfo + " password=" + a.password;
        c = PQconnectdb(info.c_str());
        // Unqualified table names now resolve to the schema named after the role.
        PQclear(PQexec(c, "SET search_path TO \"$user\""));
    }
    ~Bare() { PQfinish(c); }
    void exec(const char* sql, std::vector<std::string> values = {}) {
        std::vector<const char*> p;
        for (auto& v : values) p.push_back(v.c_str());
        // Null types let the server infer each parameter's type, and null lengths go with text
        // parameters that end in a zero byte. The final 1 asks for results in binary. The pointers
        // in `p` refer to `values`, which lives until the call is over.
        PGresult* r = PQexecParams(c, sql, static_cast<int>(p.size()), nullptr, p.data(), nullptr,
                                   nullptr, 1);
        PQclear(r);
    }
    void save(const std::string& name, const std::string& channel, const Bytes& fields) {
        exec("BEGIN");
        // The row lock is held until COMMIT, so concurrent savers take their sequence numbers one
        // after another and commit in that order.
        exec("SELECT txid_current() FROM counter WHERE id = 1 FOR UPDATE");
        exec("SELECT incarnation, created, purged_seq FROM zones WHERE name = $1", {"Bench"});
        exec(
            "SELECT type, created, modified, seq, fields FROM records WHERE zone = $1 AND "
            "name = $2",
            {"Bench", name});
        // Raising the counter and writing the event are one statement: the CTE returns the new
        // last_seq, and the event takes it as its seq.
        exec(
            "WITH next AS (UPDATE counter SET last_seq = last_seq + 1 WHERE id = 1 RETURNING "
            "last_seq) INSERT INTO events(seq, zone, name, type, kind) SELECT last_seq, $1, $2, "
            "$3, 1 FROM next RETURNING seq",
            {"Bench", name, "SecurityEvent"});
        // The text form of a bytea: the prefix and two digits a byte, so the 260 bytes used here
        // become 522 characters.
        const std::string hex = "\\x" + toHex(fields);
        // The subquery sees the counter as this transaction has just raised it, so the record gets
        // the same seq as its event.
        exec(
            "INSERT INTO records(zone, name, type, created, modified, seq, fields) "
            "VALUES($1,$2,$3,1,1,(SELECT last_seq FROM counter),$4) ON CONFLICT (zone, name) DO "
            "UPDATE SET fields = EXCLUDED.fields, seq = EXCLUDED.seq",
            {"Bench", name, "SecurityEvent", hex});
        exec("DELETE FROM tombstones WHERE zone = $1 AND name = $2", {"Bench", name});
        // Keeps the newest 10000 events: with last_seq at 10300, those up to 300 go.
        exec("DELETE FROM events WHERE seq <= (SELECT last_seq FROM counter WHERE id = 1) - $1",
             {"10000"});
        // PostgreSQL delivers this only at COMMIT, so a listener that wakes up can already read
        // the record.
        exec("SELECT pg_notify($1, '')", {channel});
        exec("COMMIT");
    }
    void read() {
        // Repeatable read gives all the selects one snapshot, so the counter and the rows belong
        // to the same moment.
        exec("BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY");
        exec("SELECT incarnation, created, purged_seq FROM zones WHERE name = $1", {"Bench"});
        exec("SELECT value FROM meta WHERE key = 'database_id'");
        exec("SELECT last_seq FROM counter WHERE id = 1");
        // Deleted records are merged with live ones in seq order, column 6, with zeros and NULL
        // filling the columns they lack. Starting after 0 reads from the beginning, as the layer
        // does when given no token; 201 is one row more than the 200 of the printed page.
        exec(
            "SELECT false, name, type, created, modified, seq, fields FROM records WHERE zone = "
            "$1 AND seq > $2 UNION ALL SELECT true, name, type, 0, 0, seq, NULL FROM tombstones "
            "WHERE zone = $1 AND seq > $2 ORDER BY 6 LIMIT $3",
            {"Bench", "0", "201"});
        exec("COMMIT");
    }
};

// Both sides write into the same zone of the same account, so they work on tables of equal size.
// Each round times 60 saves and then 20 reads a side, and the ratios are taken round by round.
void throughput() {
    constexpr int kSaves = 300, kReads = 100;
    const Account a = makeAccount();
    test::VirtualScheduler sched;
    CloudDatabase db(sched, storageOf(a, false), std::make_shared<StaticAccountKey>(Bytes(32, 1)));
    Queue& q = sched.mainQueue();
    const ZoneID zone("Bench");
    // Has to come before Bare connects: it gives the records their zone, and the query for the
    // channel below needs the layer's tables.
    mustRun<ModifyZonesResult>(sched,
                               [&](auto done) { db.modifyRecordZones({zone}, {}, q, done); });
    Record r("SecurityEvent", RecordID("warm", zone));
    r.values["title"] = std::string("Accesso negato");
    r.encryptedValues["payload"] = Bytes(200, 7);
    Bare bare(a);
    // The channel name is built from the database's id, once and outside the timed loops, so that
    // the bare saves only pay for the notify itself.
    PGresult* channel = PQexec(bare.c,
                               "SELECT 'kv_' || encode(value, 'hex') FROM meta WHERE "
                               "key = 'database_id'");
    const std::string ch = PQgetvalue(channel, 0, 0);
    PQclear(channel);
    const Bytes fields(260, 7);

    // Alternated, so that load hits both alike.
    constexpr int kRounds = 5;
    std::vector<double> layerSave, bareSave, layerRead, bareRead;  // each round's total
    for (int round = 0; round < kRounds; ++round) {
        auto t0 = Steady::now();
        for (int i = 0; i < kSaves / kRounds; ++i) {
            // A fresh name makes every save an insert. The "l" and "b" prefixes keep the two sides
            // from overwriting each other's records.
            r.recordID = RecordID("l" + std::to_string(round) + "-" + std::to_string(i), zone);
            mustRun<ModifyRecordsResult>(sched, [&](auto done) {
                db.modifyRecords({r}, {}, SavePolicy::allKeys, true, q, done);
            });
        }
        layerSave.push_back(ms(Steady::now() - t0));
        t0 = Steady::now();
        for (int i = 0; i < kSaves / kRounds; ++i) {
            bare.save("b" + std::to_string(round) + "-" + std::to_string(i), ch, fields);
        }
        bareSave.push_back(ms(Steady::now() - t0));
        // The reads follow both sides' saves, so they find the same rows: 120 in the zone after
        // the first round, 240 after the second.
        t0 = Steady::now();
        for (int i = 0; i < kReads / kRounds; ++i) {
            mustRun<ZoneChanges>(
                sched, [&](auto done) { db.recordZoneChanges(zone, std::nullopt, {}, q, done); });
        }
        layerRead.push_back(ms(Steady::now() - t0));
        t0 = Steady::now();
        for (int i = 0; i < kReads / kRounds; ++i) bare.read();
        bareRead.push_back(ms(Steady::now() - t0));
    }
    // Divides by the operations really run, since the loops round down: 302 saves over 5 rounds
    // would run 60 each and count as 300.
    const auto perOp = [](const std::vector<double>& v, int ops) {
        double sum = 0;
        for (double x : v) sum += x;
        const int counted = ops / kRounds * kRounds;
        return sum / counted;
    };
    std::printf("save (one record, one transaction): layer %.3f ms, bare libpq %.3f ms\n",
                perOp(layerSave, kSaves), perOp(bareSave, kSaves));
    bench::printRatio("save, layer / bare libpq", layerSave, bareSave);
    std::printf("zone changes (200 records a page): layer %.3f ms, bare libpq %.3f ms\n",
                perOp(layerRead, kReads), perOp(bareRead, kReads));
    bench::printRatio("zone changes, layer / bare libpq", layerRead, bareRead);
}

// Two databases on one account, each with its own storage: one saves, the other watches. Only one
// save is outstanding at a time, so a single time stamp is enough to measure each notification.
void latency() {
    constexpr int kSaves = 100;
    const Account a = makeAccount();
    QtScheduler sched;
    DatabaseOptions slow;
    // An hour between polls is far beyond the 10 s wait, so a notification that arrives in time
    // was not found by polling.
    slow.pollInterval = std::chrono::hours(1);
    CloudDatabase watcher(sched, storageOf(a, true),
                          std::make_shared<StaticAccountKey>(Bytes(32, 1)), slow);
    CloudDatabase saver(sched, storageOf(a, true),
                        std::make_shared<StaticAccountKey>(Bytes(32, 1)));
    Queue& q = sched.mainQueue();
    const ZoneID zone("Bench");
    // Drives the Qt event loop, on which the callbacks of the main queue run, until the condition
    // holds or 10 s pass. The 50 microsecond sleep bounds the delay it adds to a measured latency.
    auto wait = [](const std::function<bool()>& done) {
        const auto until = Steady::now() + std::chrono::seconds(10);
        while (!done() && Steady::now() < until) {
            QCoreApplication::processEvents();
            QThread::usleep(50);
        }
        return done();
    };
    bool ready = false;
    // Nested because the subscription refers to the zone, which must exist first.
    watcher.modifyRecordZones({zone}, {}, q, [&](auto) {
        watcher.modifySubscriptions({Subscription::zone("z", zone)}, {}, q,
                                    [&](auto) { ready = true; });
    });
    wait([&] { return ready; });
    std::atomic<int> heard{0};
    Steady::time_point savedAt;
    std::vector<double> lat;
    auto watch = watcher.watch(q, [&](const Notification&) {
        lat.push_back(ms(Steady::now() - savedAt));
        ++heard;
    });
    bool synced = false;
    // Its success shows that the watch above is in place; a save made earlier could go unheard.
    watcher.fetchAllSubscriptions(q, [&](auto) { synced = true; });
    wait([&] { return synced; });
    for (int i = 0; i < kSaves; ++i) {
        Record r("SecurityEvent", RecordID("n" + std::to_string(i), zone));
        // Taken before the call, so the latency includes the save's own transaction as well as the
        // notification's way back.
        savedAt = Steady::now();
        saver.modifyRecords({r}, {}, SavePolicy::allKeys, true, q, [](auto) {});
        // Holds back the next save until this one is heard, or savedAt would be overwritten while
        // its notification is under way. One missing notification ends the part without figures.
        if (!wait([&] { return heard.load() == i + 1; })) {
            std::printf("notification %d did not arrive\n", i);
            return;
        }
    }
    std::printf(
        "notification latency, save to watcher of another connection: median %.2f ms, "
        "p95 %.2f ms (the file store polls every 250 ms)\n",
        percentile(lat, 0.5), percentile(lat, 0.95));
}

// Needs at least one device, since the first database sets up the zone and the subscription for
// all. Every device has its own storage but shares the account, the scheduler and the main queue,
// so the callbacks run on this thread and the counters need no lock.
void crowd(int devices, int seconds) {
    const Account a = makeAccount();
    QtScheduler sched;
    Queue& q = sched.mainQueue();
    const ZoneID zone("Crowd");
    std::vector<std::unique_ptr<CloudDatabase>> dbs;
    for (int i = 0; i < devices; ++i) {
        dbs.push_back(std::make_unique<CloudDatabase>(
            sched, storageOf(a, true), std::make_shared<StaticAccountKey>(Bytes(32, 1))));
    }
    auto wait = [](const std::function<bool()>& done, int limitSeconds) {
        const auto until = Steady::now() + std::chrono::seconds(limitSeconds);
        while (!done() && Steady::now() < until) {
            QCoreApplication::processEvents();
            QThread::usleep(200);
        }
        return done();
    };
    int ready = 0;
    dbs[0]->modifyRecordZones({zone}, {}, q, [&](auto) {
        dbs[0]->modifySubscriptions({Subscription::query("all", "Beat", zone, 1, {})}, {}, q,
                                    [&](auto) { ready = 1; });
    });
    wait([&] { return ready == 1; }, 30);
    // Sets of names, so a notification delivered twice counts once. Sized before the watches
    // start, because their callbacks keep a reference to the vector and an index into it.
    std::vector<std::set<std::string>> heard(devices);
    std::vector<std::unique_ptr<Watch>> watches;
    for (int i = 0; i < devices; ++i) {
        watches.push_back(dbs[i]->watch(q, [&heard, i](const Notification& n) {
            if (n.recordID) heard[i].insert(n.recordID->recordName);
        }));
    }
    // Each watch is in place once an operation called after it succeeds; a device that could not
    // reach the server yet tries again, as a real one would before relying on its watch.
    int synced = 0, syncFailures = 0;
    std::string firstFailure;
    // Calls itself from its own callback until the device succeeds, so it must stay alive while
    // the event loop runs. The number of tries has no limit; the wait of 120 s below bounds the
    // time.
    std::function<void(int)> sync = [&](int i) {
        dbs[i]->fetchAllSubscriptions(q, [&, i](Result<std::vector<Subscription>, Error> r) {
            if (r) {
                ++synced;
                return;
            }
            if (syncFailures++ == 0) firstFailure = r.error().detail;
            // Replaces the device's earlier watch but goes on filling the same set, so names
            // already heard still count.
            watches[i] = dbs[i]->watch(q, [&heard, i](const Notification& n) {
                if (n.recordID) heard[i].insert(n.recordID->recordName);
            });
            sync(i);
        });
    };
    for (int i = 0; i < devices; ++i) sync(i);
    wait([&] { return synced == devices; }, 120);
    if (syncFailures > 0) {
        std::printf("%d watches had to be set up again (first: %s)\n", syncFailures,
                    firstFailure.c_str());
    }

    // Only names whose save succeeded go in here, so failed saves are not expected at the
    // watchers.
    std::set<std::string> saved;
    int failed = 0, pending = 0;
    const auto end = Steady::now() + std::chrono::seconds(seconds);
    int round = 0;
    while (Steady::now() < end) {
        // Every device starts one save before any answer is awaited, so the whole crowd contends
        // at once. Names such as d3-7, device 3 in round 7, are unique over the run.
        for (int i = 0; i < devices; ++i) {
            const std::string name = "d" + std::to_string(i) + "-" + std::to_string(round);
            ++pending;
            dbs[i]->modifyRecords({Record("Beat", RecordID(name, zone))}, {}, SavePolicy::allKeys,
                                  true, q, [&, name](Result<ModifyRecordsResult, Error> r) {
                                      --pending;
                                      if (r)
                                          saved.insert(name);
                                      else
                                          ++failed;
                                  });
        }
        wait([&] { return pending == 0; }, 60);
        ++round;
        // A pause of half a second between rounds, spent in the event loop so that notifications
        // are still taken in. The limit of 1 s is longer than the pause and doesn't cut it short.
        const auto next = Steady::now() + std::chrono::milliseconds(500);
        wait([&] { return Steady::now() >= next; }, 1);
    }
    // The last saves may be committed before their notifications arrive, so the watchers get up to
    // 60 s more to catch up.
    const bool all = wait(
        [&] {
            for (const auto& h : heard)
                if (h.size() < saved.size()) return false;
            return true;
        },
        60);
    // With 1000 saves and one watcher that heard 990, missing is 10, short_ is 1 and fewest is
    // 990. The min keeps the unsigned subtraction from wrapping when a set is larger than `saved`.
    std::size_t missing = 0, short_ = 0, fewest = saved.size();
    for (const auto& h : heard) {
        missing += saved.size() - std::min(saved.size(), h.size());
        if (h.size() < saved.size()) ++short_;
        fewest = std::min(fewest, h.size());
    }
    if (short_ > 0) std::printf("%zu watchers short, the fewest heard %zu\n", short_, fewest);
    std::printf(
        "%d devices for %d s: %zu saves committed, %d failed; every watcher heard every "
        "save: %s (%zu notifications missing)\n",
        devices, seconds, saved.size(), failed, all ? "yes" : "NO", missing);
    // The watches go before the databases they came from, and both while the sets and counters
    // their callbacks write to still exist.
    watches.clear();
    dbs.clear();
}

}  // namespace

int main(int argc, char** argv) {
    // Qt needs the application object before the event loop that latency and crowd drive.
    QCoreApplication app(argc, argv);
    if (env("KV_PG_ADMIN").empty()) {
        std::fprintf(stderr, "run under scripts/with-postgres.sh\n");
        return 2;
    }
    const int devices = argc > 1 ? std::atoi(argv[1]) : 100;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    // An exception from any part ends the run with 1, apart from the 2 for a missing environment;
    // the parts already finished have printed their figures.
    try {
        throughput();
        latency();
        crowd(devices, seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cloud_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
