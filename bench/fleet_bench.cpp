// A fleet of computers with remote access on, sharing one PostgreSQL, run under
// scripts/with-postgres.sh (with --pooler for PgBouncer in front):
//   fleet_bench [computers=1000[,3000,...]] [seconds=60] [threads=96]
// Every computer writes its heartbeat every 5 s and reads the signalling zone every 1.5 s (the
// directory's zone every fourth pass), answering the presence pings it finds with a pong; one
// client per ten accounts keeps probing a computer of its account (ping, a read of the pong
// every 0.7 s, clean-up, 1 s pause). Four computers share an account: a role and a schema of
// its own. Everything goes through CloudDatabase over PostgresStorage, driven from a bounded
// pool of threads. Latencies run from the time an operation was due, so waiting for a busy
// thread or a pooled server connection counts. For each fleet size it prints heartbeat and fetch
// latency (p50, p95), presence round trips, failures and the server connections seen; the knee
// is the first size whose heartbeat or fetch p95 passes 1 s.
//
// Each device holds three descriptors (its connection, the eventfd that interrupts it, the timer
// of its round trips; two more while it watches), so 10,000 computers do not fit in one process's
// open-file limit: the threads are shared out among worker processes forked once the accounts
// are made, at most 5,000 computers each (KV_FLEET_PER_PROCESS changes that) and fewer when the
// limit holds fewer. Pings go through the database, so a client and the computer it probes may
// be in different processes. The parent starts them all at one time and gathers their figures
// through pipes.
//
// KV_FLEET_WATCHERS=1 also makes every computer watch its database, as the security alerts do.

#include <libpq-fe.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "figures.h"
#include "platform/cloud/database.h"
#include "platform/crypto/crypto.h"
#include "platform/storage/storage.h"
#include "support/virtual_scheduler.h"

using namespace kv;
using namespace kv::cloud;

namespace {

constexpr double kHeartbeat = 5.0, kSignalPause = 1.5, kPongPause = 0.7, kPongLimit = 6.0,
                 kProbePause = 1.0;
constexpr int kPerAccount = 4, kAccountsPerClient = 10;
constexpr double kGrace = 10.0;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

struct Account {
    std::string role, password;
};

std::string conninfoOf(const Account& a) {
    return "host=" + env("KV_PG_HOST") + " port=" + env("KV_PG_PORT") +
           " dbname=" + env("KV_PG_DB") + " user=" + a.role +
           " sslmode=verify-full sslrootcert=" + env("KV_PG_CA");
}

PGconn* adminConnection() {
    PGconn* c = PQconnectdb(env("KV_PG_ADMIN").c_str());
    if (PQstatus(c) != CONNECTION_OK) {
        std::fprintf(stderr, "fleet_bench: run me under scripts/with-postgres.sh (%s)\n",
                     PQerrorMessage(c));
        std::exit(1);
    }
    return c;
}

// The accounts, made in batches by the administrator: one role and one schema each.
std::vector<Account> makeAccounts(int count) {
    std::vector<Account> out;
    PGconn* c = adminConnection();
    // Each password is hashed by the server (SCRAM): made in parallel batches it takes seconds.
    PQclear(PQexec(c, "SET password_encryption = 'scram-sha-256'"));
    const std::string tag = toHex(crypto::randomBytes(3));
    std::string sql;
    for (int i = 0; i < count; ++i) {
        Account a{"fleet_" + tag + "_" + std::to_string(i), toHex(crypto::randomBytes(12))};
        sql += "CREATE ROLE " + a.role + " LOGIN PASSWORD '" + a.password +
               "'; GRANT CONNECT ON DATABASE korvaline TO " + a.role +
               "; CREATE SCHEMA AUTHORIZATION " + a.role + ";";
        out.push_back(std::move(a));
        if (i % 200 == 199 || i == count - 1) {
            PGresult* r = PQexec(c, sql.c_str());
            if (PQresultStatus(r) != PGRES_COMMAND_OK) {
                std::fprintf(stderr, "fleet_bench: accounts: %s", PQerrorMessage(c));
                std::exit(1);
            }
            PQclear(r);
            sql.clear();
        }
    }
    PQfinish(c);
    return out;
}

// The server's client backends other than the administrator's, sampled while the fleet runs.
int serverConnections(PGconn* admin) {
    PGresult* r = PQexec(admin,
                         "SELECT count(*) FROM pg_stat_activity WHERE backend_type = "
                         "'client backend' AND usename <> current_user");
    const int n = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atoi(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
    return n;
}

double now() { return bench::seconds(); }

// One simulated device: a database of its own on the thread that drives it.
struct Device {
    std::shared_ptr<CloudDatabase> db;
    std::unique_ptr<Watch> watch;
    std::string name;  // fingerprint-like record name
    int account = 0;
    // A computer's signalling loop.
    std::optional<ChangeToken> signalToken, legacyToken;
    int pass = 0;
    // A client's probe.
    int target = -1;  // index of the probed computer in the fleet
    std::string pingID;
    double pingSaved = 0, pongDeadline = 0;
};

enum class Action { heartbeat, signal, probe, awaitPong };

struct Due {
    double at;
    int device;
    Action action;
    bool operator>(const Due& o) const { return at > o.at; }
};

struct Figures {
    std::vector<double> heartbeat, fetch, presence;
    long failures = 0, pongsMissed = 0, unfinished = 0;
    std::map<std::string, int> errors;

    void fail(const Error& e) {
        ++failures;
        if (errors.size() < 8) ++errors[std::to_string(static_cast<int>(e.code)) + " " + e.detail];
    }
    void merge(Figures&& o) {
        heartbeat.insert(heartbeat.end(), o.heartbeat.begin(), o.heartbeat.end());
        fetch.insert(fetch.end(), o.fetch.begin(), o.fetch.end());
        presence.insert(presence.end(), o.presence.begin(), o.presence.end());
        failures += o.failures;
        pongsMissed += o.pongsMissed;
        unfinished += o.unfinished;
        for (auto& [k, v] : o.errors) errors[k] += v;
    }

    // As a worker process sends them to the parent.
    std::string encode() const {
        std::string out;
        auto put = [&](const void* p, std::size_t n) {
            out.append(static_cast<const char*>(p), n);
        };
        auto number = [&](std::uint64_t n) { put(&n, sizeof n); };
        for (const auto* v : {&heartbeat, &fetch, &presence}) {
            number(v->size());
            put(v->data(), v->size() * sizeof(double));
        }
        for (long n : {failures, pongsMissed, unfinished}) number(static_cast<std::uint64_t>(n));
        number(errors.size());
        for (const auto& [what, n] : errors) {
            number(what.size());
            put(what.data(), what.size());
            number(static_cast<std::uint64_t>(n));
        }
        return out;
    }

    // Empty when `in` is not what encode() wrote (a worker that ended half-way).
    static std::optional<Figures> decode(std::string_view in) {
        bool ok = true;
        auto take = [&](void* p, std::size_t n) {
            ok = ok && n <= in.size();
            if (!ok) return;
            std::copy_n(in.data(), n, static_cast<char*>(p));
            in.remove_prefix(n);
        };
        auto number = [&] {
            std::uint64_t n = 0;
            take(&n, sizeof n);
            return n;
        };
        Figures f;
        for (auto* v : {&f.heartbeat, &f.fetch, &f.presence}) {
            const std::uint64_t n = number();
            if (!ok || n > in.size() / sizeof(double)) return std::nullopt;
            v->resize(n);
            take(v->data(), n * sizeof(double));
        }
        for (long* n : {&f.failures, &f.pongsMissed, &f.unfinished}) {
            *n = static_cast<long>(number());
        }
        for (std::uint64_t e = number(); ok && e > 0; --e) {
            const std::uint64_t n = number();
            if (!ok || n > in.size()) return std::nullopt;
            std::string what(n, '\0');
            take(what.data(), what.size());
            f.errors[what] += static_cast<int>(number());
        }
        if (!ok || !in.empty()) return std::nullopt;
        return f;
    }
};

std::string uuid() {
    std::string h = toHex(crypto::randomBytes(16));
    for (auto& ch : h) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
}

// The devices one thread drives, one operation at a time each, in the order they fall due.
class Worker {
  public:
    Worker(const std::vector<Account>& accounts, std::vector<int> computers,
           std::vector<std::pair<int, int>> clients, bool watching)
        : accounts_(accounts), watching_(watching) {
        for (int index : computers) add(index, index / kPerAccount, -1);
        for (auto [account, target] : clients) add(-1, account, target);
    }

    // Connects every device and makes its zones; false when one could not.
    bool prepare() {
        for (auto& d : devices_) {
            auto zones = call<ModifyZonesResult>([&](auto done) {
                d.db->modifyRecordZones({ZoneID("Heartbeat"), ZoneID("Signal"), ZoneID("Remote")},
                                        {}, sched_.mainQueue(), std::move(done));
            });
            if (!zones) {
                std::fprintf(stderr, "fleet_bench: preparing: %s\n", zones.error().detail.c_str());
                return false;
            }
            if (watching_ && d.target < 0) {
                d.watch = d.db->watch(sched_.mainQueue(), [](const Notification&) {});
            }
        }
        sched_.runUntilIdle();
        return true;
    }

    void run(double start, double end) {
        std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
        for (int i = 0; i < static_cast<int>(devices_.size()); ++i) {
            const double spread = static_cast<double>(rand_()) / rand_.max();
            if (devices_[i].target >= 0) {
                due.push({start + spread * kProbePause, i, Action::probe});
            } else {
                due.push({start + spread * kHeartbeat, i, Action::heartbeat});
                due.push({start + spread * kSignalPause, i, Action::signal});
            }
        }
        while (!due.empty()) {
            Due next = due.top();
            due.pop();
            if (next.at >= end) continue;
            // What a fleet past its knee still owes when the run is over is not worked off
            // (that could take longer than the run): it counts as late by at least this much.
            if (now() > end + kGrace) {
                (next.action == Action::heartbeat ? figures_.heartbeat : figures_.fetch)
                    .push_back(now() - next.at);
                ++figures_.unfinished;
                continue;
            }
            const double wait = next.at - now();
            if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
            if (auto again = perform(next)) due.push(*again);
            if (watching_) sched_.runUntilIdle();
        }
    }

    Figures take() { return std::move(figures_); }

    // Pings are addressed by the computer's index; the worker that drives it answers them.
    static std::string pingName(int target, const std::string& id) {
        return "ping-" + std::to_string(target) + "-" + id;
    }

  private:
    void add(int computer, int account, int target) {
        PostgresOptions o;
        o.password = accounts_[static_cast<std::size_t>(account)].password;
        o.wakeOnNotify = false;
        if (const char* listen = std::getenv("KV_PG_LISTEN_DB")) o.listenDatabase = listen;
        Device d;
        d.db = std::make_shared<CloudDatabase>(
            sched_, makePostgresStorage(conninfoOf(accounts_[std::size_t(account)]), o),
            std::make_shared<StaticAccountKey>(Bytes(32, static_cast<std::uint8_t>(account))));
        d.name = computer >= 0 ? std::to_string(computer) : "client";
        d.account = account;
        d.target = target;
        devices_.push_back(std::move(d));
    }

    template <class T, class Start>
    Result<T, Error> call(Start start) {
        std::optional<Result<T, Error>> out;
        start([&](Result<T, Error> r) { out.emplace(std::move(r)); });
        sched_.runUntilIdle();
        return out ? std::move(*out) : Result<T, Error>(fail(makeError(ErrorCode::internalError)));
    }

    Result<ModifyRecordsResult, Error> modify(Device& d, std::vector<Record> saving,
                                              std::vector<RecordID> deleting, SavePolicy policy) {
        auto r = call<ModifyRecordsResult>([&](auto done) {
            d.db->modifyRecords(std::move(saving), std::move(deleting), policy, true,
                                sched_.mainQueue(), std::move(done));
        });
        if (!r) return r;
        for (const auto& [_, item] : r->saveResults) {
            if (!item) return fail(item.error());
        }
        return r;
    }

    std::optional<Due> perform(const Due& due) {
        Device& d = devices_[static_cast<std::size_t>(due.device)];
        switch (due.action) {
            case Action::heartbeat: {
                Record beat("MacHeartbeat", RecordID("beat-" + d.name, ZoneID("Heartbeat")));
                beat.encryptedValues["at"] = sched_.clock().wallNow();
                auto r = modify(d, {beat}, {}, SavePolicy::allKeys);
                if (r) {
                    figures_.heartbeat.push_back(now() - due.at);
                } else {
                    figures_.fail(r.error());
                }
                return Due{due.at + kHeartbeat, due.device, Action::heartbeat};
            }
            case Action::signal: {
                readSignals(d, due, "Signal", d.signalToken);
                if (d.pass++ % 4 == 0) readSignals(d, due, "Remote", d.legacyToken);
                return Due{now() + kSignalPause, due.device, Action::signal};
            }
            case Action::probe: {
                d.pingID = uuid();
                Record ping("PresencePing",
                            RecordID(pingName(d.target, d.pingID), ZoneID("Signal")));
                ping.encryptedValues["payload"] = Bytes(300, 0x2a);
                d.pingSaved = now();
                auto r = modify(d, {ping}, {}, SavePolicy::allKeys);
                if (!r) {
                    figures_.fail(r.error());
                    return Due{now() + 2.0, due.device, Action::probe};
                }
                d.pongDeadline = d.pingSaved + kPongLimit;
                return Due{now(), due.device, Action::awaitPong};
            }
            case Action::awaitPong: {
                const RecordID pong("pong-" + d.pingID, ZoneID("Signal"));
                auto r = call<Record>([&](auto done) {
                    d.db->fetchRecord(pong, sched_.mainQueue(), std::move(done));
                });
                if (r) {
                    figures_.fetch.push_back(now() - due.at);
                    figures_.presence.push_back(now() - d.pingSaved);
                } else if (r.error().code != ErrorCode::unknownItem) {
                    figures_.fail(r.error());
                } else {
                    figures_.fetch.push_back(now() - due.at);
                    if (now() < d.pongDeadline) {
                        return Due{now() + kPongPause, due.device, Action::awaitPong};
                    }
                    ++figures_.pongsMissed;
                }
                auto cleaned =
                    modify(d, {}, {RecordID(pingName(d.target, d.pingID), ZoneID("Signal")), pong},
                           SavePolicy::ifServerRecordUnchanged);
                if (!cleaned) figures_.fail(cleaned.error());
                return Due{now() + kProbePause, due.device, Action::probe};
            }
        }
        return std::nullopt;
    }

    // One read of a signalling zone; the pings addressed to this computer get their pong and go.
    void readSignals(Device& d, const Due& due, const char* zone,
                     std::optional<ChangeToken>& token) {
        const double started = now();
        auto r = call<ZoneChanges>([&](auto done) {
            d.db->recordZoneChanges(ZoneID(zone), token, {}, sched_.mainQueue(), std::move(done));
        });
        // The first read of a pass counts from when the pass was due.
        figures_.fetch.push_back(now() - (std::string_view(zone) == "Signal" ? due.at : started));
        if (!r) {
            if (r.error().code == ErrorCode::changeTokenExpired) token.reset();
            figures_.fail(r.error());
            return;
        }
        token = r->changeToken;
        const std::string mine = "ping-" + d.name + "-";
        for (const auto& [id, record] : r->modifications) {
            if (!record || record->recordType != "PresencePing" ||
                !id.recordName.starts_with(mine)) {
                continue;
            }
            Record pong("PresencePong",
                        RecordID("pong-" + id.recordName.substr(mine.size()), ZoneID(zone)));
            pong.encryptedValues["payload"] = Bytes(200, 0x2b);
            auto saved = modify(d, {pong}, {}, SavePolicy::allKeys);
            if (!saved) figures_.fail(saved.error());
            auto gone = modify(d, {}, {id}, SavePolicy::ifServerRecordUnchanged);
            if (!gone) figures_.fail(gone.error());
        }
    }

    test::VirtualScheduler sched_;
    const std::vector<Account>& accounts_;
    const bool watching_;
    std::vector<Device> devices_;
    Figures figures_;
    std::minstd_rand rand_{std::random_device{}()};
};

double percentileOf(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Outcome {
    double heartbeatP95 = 0, fetchP95 = 0;
};

constexpr int kComputersPerProcess = 5000;
// A device's descriptors, those a watch adds, and what the rest of a process may hold.
constexpr long kDescriptorsPerDevice = 3, kDescriptorsPerWatch = 2, kDescriptorsSpare = 200;

// Up to `limit` bytes; fewer when the writer closed its end first.
std::string readUpTo(int fd, std::size_t limit = std::string::npos) {
    std::string out;
    std::vector<char> buf(1 << 16);
    while (out.size() < limit) {
        const ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), limit - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
}

// What one thread drives.
struct Share {
    std::vector<int> computers;
    std::vector<std::pair<int, int>> clients;  // (account, probed computer)
};

// A worker process: prepares its threads' devices, tells the parent over `report` how many
// threads could not, waits on `go` for the run's start and end, runs and sends its figures.
int driveShares(const std::vector<Account>& accounts, const std::vector<Share>& shares,
                bool watching, int report, int go) {
    std::vector<std::unique_ptr<Worker>> workers;
    for (const auto& share : shares) {
        workers.push_back(
            std::make_unique<Worker>(accounts, share.computers, share.clients, watching));
    }
    std::vector<std::thread> threads;
    std::mutex m;
    std::condition_variable cv;
    std::int32_t prepared = 0, failedPrep = 0;
    double times[2] = {0, 0};  // start, end
    bool started = false;
    for (auto& w : workers) {
        threads.emplace_back([&, worker = w.get()] {
            const bool ready = worker->prepare();
            std::unique_lock lock(m);
            ++prepared;
            if (!ready) ++failedPrep;
            cv.notify_all();
            cv.wait(lock, [&] { return started; });
            lock.unlock();
            worker->run(times[0], times[1]);
        });
    }
    std::int32_t failed = 0;
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return prepared == static_cast<std::int32_t>(workers.size()); });
        failed = failedPrep;
    }
    bool ok = writeAll(report, asBytes({reinterpret_cast<const char*>(&failed), sizeof failed}));
    const std::string when = ok ? readUpTo(go, sizeof times) : std::string();
    // Without its times (the parent is gone) every thread returns at once.
    ok = when.size() == sizeof times;
    if (ok) std::memcpy(times, when.data(), sizeof times);
    {
        std::lock_guard lock(m);
        started = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
    Figures all;
    for (auto& w : workers) all.merge(w->take());
    ok = ok && writeAll(report, asBytes(all.encode()));
    workers.clear();
    return ok ? 0 : 1;
}

// How many worker processes drive `devices` (`computers` of them): no more computers each than
// KV_FLEET_PER_PROCESS allows, no more descriptors than the open-file limit, one thread each at
// the least.
int processesFor(int computers, int devices, int threadCount, bool watching) {
    const std::string cap = env("KV_FLEET_PER_PROCESS");
    const long perProcess =
        cap.empty() ? kComputersPerProcess : std::max(1, std::atoi(cap.c_str()));
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const long files = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 30));
    const long fit =
        std::max(1L, (files - kDescriptorsSpare) /
                         (kDescriptorsPerDevice + (watching ? kDescriptorsPerWatch : 0)));
    const long wanted =
        std::max((computers + perProcess - 1) / perProcess, (devices + fit - 1) / fit);
    return static_cast<int>(std::clamp(wanted, 1L, static_cast<long>(threadCount)));
}

Outcome runFleet(const std::vector<Account>& accounts, int computers, double seconds,
                 int threadCount, bool watching) {
    const int accountCount = (computers + kPerAccount - 1) / kPerAccount;
    const int clientCount = std::max(1, accountCount / kAccountsPerClient);
    std::vector<Share> shares(static_cast<std::size_t>(threadCount));
    for (int i = 0; i < computers; ++i) shares[std::size_t(i % threadCount)].computers.push_back(i);
    for (int i = 0; i < clientCount; ++i) {
        // Each client probes the first computer of an account spread over the fleet.
        const int account = i * kAccountsPerClient % accountCount;
        shares[std::size_t(i % threadCount)].clients.emplace_back(account, account * kPerAccount);
    }

    struct Child {
        pid_t pid;
        int report, go;
    };
    const int processCount =
        processesFor(computers, computers + clientCount, threadCount, watching);
    std::vector<Child> children;
    std::size_t mostComputers = 0, mostThreads = 0;
    const double t0 = now();
    std::fflush(stdout);
    for (int p = 0; p < processCount; ++p) {
        std::vector<Share> mine;
        std::size_t mineComputers = 0;
        for (int t = p; t < threadCount; t += processCount) {
            mine.push_back(shares[std::size_t(t)]);
            mineComputers += mine.back().computers.size();
        }
        mostComputers = std::max(mostComputers, mineComputers);
        mostThreads = std::max(mostThreads, mine.size());
        int report[2], go[2];
        if (::pipe(report) != 0 || ::pipe(go) != 0) {
            std::perror("fleet_bench: pipe");
            std::exit(1);
        }
        const pid_t pid = ::fork();
        if (pid < 0) {
            std::perror("fleet_bench: fork");
            std::exit(1);
        }
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (const auto& c : children) {
                ::close(c.report);
                ::close(c.go);
            }
            ::close(report[0]);
            ::close(go[1]);
            std::_Exit(driveShares(accounts, mine, watching, report[1], go[0]));
        }
        ::close(report[1]);
        ::close(go[0]);
        children.push_back({pid, report[0], go[1]});
    }
    // The others die with this process.
    auto lost = [&](std::size_t p) {
        std::fprintf(stderr, "fleet_bench: worker process %zu of %d ended before its figures\n",
                     p + 1, processCount);
        std::exit(1);
    };
    int failedPrep = 0;
    for (std::size_t p = 0; p < children.size(); ++p) {
        std::int32_t failed = 0;
        const std::string ready = readUpTo(children[p].report, sizeof failed);
        if (ready.size() != sizeof failed) lost(p);
        std::memcpy(&failed, ready.data(), sizeof failed);
        failedPrep += failed;
    }
    const double start = now() + 0.5, end = start + seconds;
    const double times[2] = {start, end};
    for (std::size_t p = 0; p < children.size(); ++p) {
        if (!writeAll(children[p].go,
                      asBytes({reinterpret_cast<const char*>(times), sizeof times}))) {
            lost(p);
        }
    }
    const double connected = now() - t0;

    PGconn* admin = adminConnection();
    std::vector<double> connections;
    while (now() < end) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        connections.push_back(serverConnections(admin));
    }
    PQfinish(admin);
    Figures all;
    for (std::size_t p = 0; p < children.size(); ++p) {
        auto figures = Figures::decode(readUpTo(children[p].report));
        ::close(children[p].report);
        ::close(children[p].go);
        int status = 0;
        if (::waitpid(children[p].pid, &status, 0) < 0 || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0 || !figures) {
            lost(p);
        }
        all.merge(std::move(*figures));
    }

    const auto maxConnections =
        connections.empty() ? 0 : *std::max_element(connections.begin(), connections.end());
    const double ms = 1000;
    std::printf(
        "%6d computers, %5d accounts, %4d probing clients, %.0f s (%d threads; ready after "
        "%.1f s; load %s)\n",
        computers, accountCount, clientCount, seconds, threadCount, connected,
        bench::loadAverage().c_str());
    std::printf("  %d worker process%s, each at most %zu computers on %zu threads\n", processCount,
                processCount == 1 ? "" : "es", mostComputers, mostThreads);
    std::printf("  heartbeat  p50 %8.1f ms  p95 %8.1f ms  (%zu, %.0f/s)\n",
                percentileOf(all.heartbeat, 0.5) * ms, percentileOf(all.heartbeat, 0.95) * ms,
                all.heartbeat.size(), static_cast<double>(all.heartbeat.size()) / seconds);
    std::printf("  fetch      p50 %8.1f ms  p95 %8.1f ms  (%zu, %.0f/s)\n",
                percentileOf(all.fetch, 0.5) * ms, percentileOf(all.fetch, 0.95) * ms,
                all.fetch.size(), static_cast<double>(all.fetch.size()) / seconds);
    std::printf("  presence   p50 %8.1f ms  p95 %8.1f ms  (%zu pongs, %ld missed)\n",
                percentileOf(all.presence, 0.5) * ms, percentileOf(all.presence, 0.95) * ms,
                all.presence.size(), all.pongsMissed);
    std::printf(
        "  failures %ld; %ld operations still waiting 10 s after the end; server "
        "connections max %.0f, median %.0f\n",
        all.failures + failedPrep, all.unfinished, maxConnections,
        connections.empty() ? 0.0 : bench::median(connections));
    for (const auto& [what, n] : all.errors) std::printf("    %dx %s\n", n, what.c_str());
    std::fflush(stdout);
    return {percentileOf(all.heartbeat, 0.95), percentileOf(all.fetch, 0.95)};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    {
        std::string list = argc > 1 ? argv[1] : "1000";
        for (std::size_t at = 0; at < list.size();) {
            const auto comma = list.find(',', at);
            sizes.push_back(std::atoi(list.substr(at, comma - at).c_str()));
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 60;
    const int threads = argc > 3 ? std::atoi(argv[3]) : 96;
    const bool watching = env("KV_FLEET_WATCHERS") == "1";
    // A worker process that finds its parent gone learns it from a failed write, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    const int largest = *std::max_element(sizes.begin(), sizes.end());
    std::printf("fleet: %s, %s\n",
                env("KV_PG_LISTEN_DB").empty() ? "straight to the server" : "through PgBouncer",
                watching ? "every computer watches" : "no watchers");
    const auto accounts = makeAccounts((largest + kPerAccount - 1) / kPerAccount);
    std::optional<int> knee;
    for (int n : sizes) {
        const Outcome o = runFleet(accounts, n, seconds, std::min(threads, n), watching);
        if (!knee && (o.heartbeatP95 > 1.0 || o.fetchP95 > 1.0)) knee = n;
    }
    if (knee) {
        std::printf("knee: p95 passes 1 s at %d computers\n", *knee);
    } else {
        std::printf("knee: not reached up to %d computers\n", largest);
    }
    return 0;
}
