#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/cloud/database.h"
#include "platform/cloud/storage.h"
#include "platform/crypto/crypto.h"

namespace kv::cloud {
namespace {

constexpr int kSchemaVersion = 1;
constexpr double kBusyRetrySeconds = 1.0;
constexpr double kMaxBackoffSeconds = 30.0;
// Longest a call waits on the server, from its transaction's start to its end: its connection
// (every host of the URL included), its round trips and, when the link went while it committed,
// the check of the outcome. A statement may wait the 5 s of lock_timeout for another device's
// lock, so less would cut working calls; a few seconds more cover a slow link's round trips. A
// link that is gone is not waited for any longer than this. Outside a call (the listening
// connection) each statement, and each connection, has the same bound of its own.
constexpr int kRoundTripSeconds = 8;
// Of a call's time, what the check of a commit whose answer was lost keeps for itself.
constexpr std::chrono::nanoseconds kOutcomeReserve = std::chrono::seconds(2);
// Between two attempts of that check to reach a server that is not back yet.
constexpr int kOutcomePauseMs = 100;

// Object ids of the types we bind (pg_type.h); binary format both ways.
constexpr Oid kInt8 = 20, kText = 25, kFloat8 = 701, kBytea = 17;

// Set-up starts by locking the account's own table `meta`, made first if need be. Only the
// account may lock it (no other role may even name its schema), so no other account can hold
// the set-up up, as it could a lock on a database-wide key. Devices of the account that start
// together make the tables once: the first holds the lock until its tables are committed.
constexpr const char* kSetUpLock =
    "CREATE TABLE IF NOT EXISTS meta(key text PRIMARY KEY, value bytea NOT NULL); "
    "LOCK TABLE meta IN SHARE ROW EXCLUSIVE MODE";

// The account's own schema (named after its role, search_path "$user") holds these; no other
// role is granted anything on it. The counter row serialises the account's writers, as SQLite's
// write lock does, and numbers the change log: a sequence would hand out positions that commit
// out of order, and a watcher would step over them.
constexpr const char* kSchema = R"sql(
CREATE TABLE counter(id int PRIMARY KEY CHECK (id = 1), last_seq bigint NOT NULL);
INSERT INTO counter VALUES (1, 0);
CREATE TABLE zones(
    name text PRIMARY KEY,
    incarnation bytea NOT NULL,
    created float8 NOT NULL,
    purged_seq bigint NOT NULL DEFAULT 0);
CREATE TABLE records(
    zone text NOT NULL,
    name text NOT NULL,
    type text NOT NULL,
    created float8 NOT NULL,
    modified float8 NOT NULL,
    seq bigint NOT NULL,
    fields bytea NOT NULL,
    PRIMARY KEY (zone, name));
CREATE INDEX records_by_seq ON records(zone, seq);
CREATE TABLE tombstones(
    zone text NOT NULL,
    name text NOT NULL,
    type text NOT NULL,
    seq bigint NOT NULL,
    deleted float8 NOT NULL,
    PRIMARY KEY (zone, name));
CREATE INDEX tombstones_by_seq ON tombstones(zone, seq);
CREATE INDEX tombstones_by_date ON tombstones(zone, deleted);
CREATE TABLE events(
    seq bigint PRIMARY KEY,
    zone text NOT NULL,
    name text NOT NULL,
    type text NOT NULL,
    kind int NOT NULL);
CREATE TABLE subscriptions(
    id text PRIMARY KEY,
    kind int NOT NULL,
    zone text NOT NULL,
    record_type text NOT NULL,
    fires_on int NOT NULL,
    title_field text NOT NULL,
    body_field text NOT NULL,
    sound text NOT NULL,
    badge boolean NOT NULL,
    content_available boolean NOT NULL);
)sql";

// What every transaction sets for itself first: a pooler in transaction mode hands each one to
// whichever server connection is free, so session settings would not follow it. The account
// works in its own schema only, and waits at most a few seconds for a lock held by another
// device before answering busy.
constexpr const char* kTransactionSettings =
    "SELECT set_config('search_path', '\"$user\"', true), "
    "set_config('lock_timeout', '5s', true), "
    "set_config('idle_in_transaction_session_timeout', '60s', true)";

// A listening connection keeps this mark (seconds since the epoch, as fixed-width digits) a few
// minutes ahead of the server's clock; a commit notifies only while it is ahead, so the accounts
// no one watches do not take the server-wide lock a NOTIFY holds while it commits.
constexpr const char* kNotify =
    "SELECT pg_notify($1, '') FROM meta WHERE key = 'listening_until' AND value > "
    "convert_to(lpad(floor(extract(epoch FROM now()))::bigint::text, 12, '0'), 'UTF8')";
constexpr const char* kListening =
    "INSERT INTO meta(key, value) VALUES('listening_until', convert_to(lpad((floor(extract("
    "epoch FROM now())) + 300)::bigint::text, 12, '0'), 'UTF8')) "
    "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value";
// Polls of the change counter between two refreshes of the mark (30 s at the default 250 ms).
constexpr int kListeningRefreshPolls = 120;

Error withRetry(ErrorCode code, std::string detail, double seconds) {
    Error e = makeError(code, std::move(detail));
    e.retryAfterSeconds = seconds;
    return e;
}

// What an SQLSTATE means to the caller, at login as for a statement. A busy server (out of
// connections, memory, shared memory, disk for temporary files, starting up) is worth trying
// again soon; a server that went away, later; a refused login or object, not at all.
std::optional<ErrorCode> codeOfState(std::string_view s) {
    if (s == "53100") return ErrorCode::quotaExceeded;
    if (s.starts_with("53") || s == "55P03" || s == "57014" || s == "40001" || s == "40P01" ||
        s == "57P03") {
        return ErrorCode::serviceUnavailable;
    }
    if (s.starts_with("08") || s == "57P01" || s == "57P02") return ErrorCode::networkUnavailable;
    if (s == "42501" || s.starts_with("28")) return ErrorCode::permissionFailure;
    return std::nullopt;
}

// The SQLSTATE of the last server error a failed connection reports. libpq keeps the fields of
// an error at login to itself; with verbose errors set before the handshake it writes the code
// after the severity ("FATAL:  53300: too many connections for role ..."). Empty when no server
// answered (refused, unreachable, timed out).
std::string loginState(std::string_view message) {
    std::string state;
    for (std::size_t at = message.find(":  "); at != std::string_view::npos;
         at = message.find(":  ", at + 3)) {
        const std::string_view code = message.substr(at + 3, 6);
        if (code.size() == 6 && code[5] == ':' &&
            std::all_of(code.begin(), code.begin() + 5,
                        [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); })) {
            state = code.substr(0, 5);
        }
    }
    return state;
}

// What a failed statement means to the caller. Lost connections and a server that is going down
// can be retried elsewhere or later; a busy server sooner.
Error resultError(const PGresult* res, PGconn* conn, std::string_view what) {
    std::string detail(what);
    detail += ": ";
    const char* message = res != nullptr ? PQresultErrorMessage(res) : nullptr;
    detail += message != nullptr && message[0] != '\0' ? message : PQerrorMessage(conn);
    while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
        return withRetry(ErrorCode::networkUnavailable, std::move(detail), kBusyRetrySeconds);
    }
    const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    const auto code = codeOfState(state != nullptr ? state : "");
    if (code == ErrorCode::serviceUnavailable || code == ErrorCode::networkUnavailable) {
        return withRetry(*code, std::move(detail), kBusyRetrySeconds);
    }
    return makeError(code.value_or(ErrorCode::internalError), std::move(detail));
}

bool isLoopbackHost(std::string_view h) {
    if (h.empty() || h.front() == '/' || h.front() == '@' || h == "localhost") return true;
    std::string host(h);
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::vector<std::string> splitHosts(const char* list) {
    std::vector<std::string> out;
    std::string_view rest = list != nullptr ? list : "";
    for (;;) {
        const auto comma = rest.find(',');
        out.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

int hostCount(const std::string& conninfo) {
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), nullptr);
    if (options == nullptr) return 1;
    std::string host, hostaddr;
    for (auto* o = options; o->keyword != nullptr; ++o) {
        if (std::string_view(o->keyword) == "host" && o->val != nullptr) host = o->val;
        if (std::string_view(o->keyword) == "hostaddr" && o->val != nullptr) hostaddr = o->val;
    }
    PQconninfoFree(options);
    return static_cast<int>(splitHosts((hostaddr.empty() ? host : hostaddr).c_str()).size());
}

// A parameter list of one statement, sent in binary.
class Params {
  public:
    Params& text(std::string_view v) { return add(kText, Bytes(v.begin(), v.end())); }
    Params& bytes(ByteView v) { return add(kBytea, Bytes(v.begin(), v.end())); }
    Params& int8(std::int64_t v) {
        Bytes b;
        appendBE64(b, static_cast<std::uint64_t>(v));
        return add(kInt8, std::move(b));
    }
    Params& float8(double v) {
        Bytes b;
        appendBE64(b, std::bit_cast<std::uint64_t>(v));
        return add(kFloat8, std::move(b));
    }

    int count() const { return static_cast<int>(types_.size()); }
    const Oid* types() const { return types_.data(); }
    const char* const* values() {
        pointers_.clear();
        // An empty value must still point somewhere: a null pointer is SQL NULL.
        static const char empty = 0;
        for (const auto& v : values_) {
            pointers_.push_back(v.empty() ? &empty : reinterpret_cast<const char*>(v.data()));
        }
        return pointers_.data();
    }
    const int* lengths() const { return lengths_.data(); }
    const int* formats() const { return formats_.data(); }

  private:
    Params& add(Oid type, Bytes value) {
        types_.push_back(type);
        lengths_.push_back(static_cast<int>(value.size()));
        formats_.push_back(1);
        values_.push_back(std::move(value));
        return *this;
    }
    std::vector<Oid> types_;
    std::vector<Bytes> values_;
    std::vector<int> lengths_, formats_;
    std::vector<const char*> pointers_;
};

// One result, in binary.
class Rows {
  public:
    explicit Rows(PGresult* r) : r_(r) {}
    ~Rows() { PQclear(r_); }
    Rows(Rows&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;

    // No answer, or an error: its SQLSTATE.
    bool failed() const {
        return r_ == nullptr ||
               (PQresultStatus(r_) != PGRES_TUPLES_OK && PQresultStatus(r_) != PGRES_COMMAND_OK);
    }
    std::string_view state() const {
        const char* s = r_ != nullptr ? PQresultErrorField(r_, PG_DIAG_SQLSTATE) : nullptr;
        return s != nullptr ? s : "";
    }
    int count() const { return PQntuples(r_); }
    bool isNull(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
    std::string text(int row, int col) const {
        return std::string(PQgetvalue(r_, row, col), PQgetlength(r_, row, col));
    }
    Bytes bytes(int row, int col) const {
        const auto* p = reinterpret_cast<const std::uint8_t*>(PQgetvalue(r_, row, col));
        return Bytes(p, p + PQgetlength(r_, row, col));
    }
    std::int64_t int8(int row, int col) const { return static_cast<std::int64_t>(be(row, col)); }
    std::int32_t int4(int row, int col) const {
        const auto* p = reinterpret_cast<const std::uint8_t*>(PQgetvalue(r_, row, col));
        if (PQgetlength(r_, row, col) != 4) return 0;
        return static_cast<std::int32_t>(std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                         std::uint32_t{p[2]} << 8 | p[3]);
    }
    bool boolean(int row, int col) const {
        return PQgetlength(r_, row, col) == 1 && PQgetvalue(r_, row, col)[0] != 0;
    }
    double float8(int row, int col) const { return std::bit_cast<double>(be(row, col)); }

  private:
    std::uint64_t be(int row, int col) const {
        if (PQgetlength(r_, row, col) != 8) return 0;
        return readBE64(reinterpret_cast<const std::uint8_t*>(PQgetvalue(r_, row, col)));
    }
    PGresult* r_;
};

constexpr const char* kZone = "SELECT incarnation, created, purged_seq FROM zones WHERE name = $1";
constexpr const char* kRecord =
    "SELECT type, created, modified, seq, fields FROM records WHERE zone = $1 AND name = $2";
constexpr const char* kFeed =
    "SELECT false, name, type, created, modified, seq, fields FROM records "
    "WHERE zone = $1 AND seq > $2 "
    "UNION ALL "
    "SELECT true, name, type, 0, 0, seq, NULL FROM tombstones "
    "WHERE zone = $1 AND seq > $2 "
    "ORDER BY 6 LIMIT $3";

std::optional<ZoneRow> zoneOf(const std::string& name, const Rows& r) {
    if (r.count() == 0) return std::nullopt;
    return ZoneRow{name, r.bytes(0, 0), Date{r.float8(0, 1)}, r.int8(0, 2)};
}

std::optional<RecordRow> recordOf(const std::string& name, const Rows& r) {
    if (r.count() == 0) return std::nullopt;
    return RecordRow{name,         r.text(0, 0), Date{r.float8(0, 1)}, Date{r.float8(0, 2)},
                     r.int8(0, 3), r.bytes(0, 4)};
}

std::vector<FeedRow> feedOf(const Rows& r) {
    std::vector<FeedRow> out;
    for (int i = 0; i < r.count(); ++i) {
        FeedRow f;
        f.kind = r.boolean(i, 0) ? ChangeKind::deleted : ChangeKind::updated;
        f.row =
            RecordRow{r.text(i, 1),         r.text(i, 2), Date{r.float8(i, 3)},
                      Date{r.float8(i, 4)}, r.int8(i, 5), r.isNull(i, 6) ? Bytes() : r.bytes(i, 6)};
        out.push_back(std::move(f));
    }
    return out;
}

struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

class PostgresStorage final : public Storage {
  public:
    PostgresStorage(std::string conninfo, PostgresOptions options)
        : conninfo_(std::move(conninfo)),
          options_(std::move(options)),
          interrupt_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    ~PostgresStorage() override {
        stopWaker();
        if (deadline_ >= 0) ::close(deadline_);
        if (interrupt_ >= 0) ::close(interrupt_);
    }

    // A transaction is sent as a pipeline: statements whose results are not needed before the
    // next read go out with it, so a heartbeat takes two round trips and a read one. Nothing in
    // it relies on the session, which a pooler in transaction mode does not keep.
    Status begin(bool write) override {
        startCall();
        auto s = beginCall(write);
        if (!s) endCall();
        return s;
    }

    Status beginCall(bool write) {
        if (auto s = open(); !s) return s;
        if (PQpipelineStatus(conn_.get()) == PQ_PIPELINE_OFF &&
            PQenterPipelineMode(conn_.get()) == 0) {
            return fail(makeError(ErrorCode::internalError, "pipeline mode"));
        }
        xid_ = 0;
        now_.reset();
        notify_ = false;
        write_ = write;
        seqKnown_ = false;
        if (auto s = send(write ? "BEGIN" : "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY", {});
            !s) {
            return s;
        }
        if (auto s = send(kTransactionSettings, {}); !s) return s;
        if (!write) {
            return send(
                "SELECT last_seq, EXTRACT(EPOCH FROM clock_timestamp())::float8 FROM counter "
                "WHERE id = 1",
                {}, [this](Rows& r) {
                    seqKnown_ = r.count() == 1;
                    if (seqKnown_) {
                        seq_ = r.int8(0, 0);
                        now_ = Date::fromSince1970(r.float8(0, 1));
                    }
                    return seqKnown_;
                });
        }
        // Taking the account's write lock first makes each later statement see every commit
        // before it, and numbers the changes this transaction appends; the transaction id lets a
        // commit whose answer was lost be looked up. The server's time dates what it writes.
        return send(
            "SELECT txid_current(), last_seq, EXTRACT(EPOCH FROM clock_timestamp())::float8 "
            "FROM counter WHERE id = 1 FOR UPDATE",
            {}, [this](Rows& r) {
                if (r.count() != 1) return false;
                xid_ = r.int8(0, 0);
                seq_ = r.int8(0, 1);
                now_ = Date::fromSince1970(r.float8(0, 2));
                seqKnown_ = true;
                return true;
            });
    }

    Status commit() override {
        auto s = commitCall();
        endCall();
        return s;
    }

    Status commitCall() {
        if (!write_) {
            // Nothing to wait for: the answer is read with the next round trip.
            if (auto s = send("COMMIT", {}); !s) return s;
            return sync(false);
        }
        if (notify_) {
            // Sent by the server on commit to the account's listening connections, and only
            // while one of them keeps its mark fresh.
            if (auto s = send(kNotify, Params().text(channel_)); !s) return s;
        }
        // What the transaction wrote goes out before its COMMIT is queued: a connection lost on
        // the way loses a transaction that was never committed, and no one needs to ask.
        if (auto s = flushOut(); !s) {
            xid_ = 0;
            return s;
        }
        if (auto s = send("COMMIT", {}); !s) {
            xid_ = 0;
            return s;
        }
        // The commit's round trip leaves the check of its outcome a share of the call's time.
        const auto left = deadlineLeft();
        const auto reserve = std::min(kOutcomeReserve, left / 2);
        armDeadline(left - reserve);
        auto s = sync(true);
        if (s || xid_ == 0 || PQstatus(conn_.get()) == CONNECTION_OK) {
            if (!s && conn_ && PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) rollbackCall();
            xid_ = 0;
            return s;
        }
        armDeadline(deadlineLeft() + reserve);
        return outcome(std::exchange(xid_, 0), s.error());
    }

    // The connection went while the COMMIT was out: the transaction may or may not have made
    // it. New connections ask until the server answers or the call's time is up (a server
    // restarting after a crash answers once its recovery is done), rather than report a commit
    // that happened as failed. A transaction still in progress there (its backend has not yet
    // seen the connection go) is asked about again.
    Status outcome(std::int64_t xid, Error lost) {
        conn_.reset();
        pending_.clear();
        for (;;) {
            if (auto c = connect({}, false); c) {
                Params id;
                id.int8(xid);
                bool late = false;
                Rows st(exchange(c->get(), "SELECT txid_status($1)::text", &id, late));
                const std::string_view state = st.failed() ? st.state() : std::string_view("00000");
                if (!st.failed() && st.count() == 1 && !st.isNull(0, 0)) {
                    const std::string status = st.text(0, 0);
                    if (status == "committed") return {};
                    if (status == "aborted") return fail(std::move(lost));
                }
                // An id past every one the server knows: after a crash it came back without
                // the transaction, which then never committed.
                if (state == "22023") return fail(std::move(lost));
            }
            if (!pause(kOutcomePauseMs)) break;
        }
        lost.detail += "; whether it was committed is unknown";
        return fail(std::move(lost));
    }

    void rollback() override {
        rollbackCall();
        endCall();
    }

    void rollbackCall() {
        xid_ = 0;
        if (!conn_) return;
        if (PQpipelineStatus(conn_.get()) == PQ_PIPELINE_OFF) {
            if (PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) {
                (void)execOn(conn_.get(), "ROLLBACK");
            }
        } else if (send("ROLLBACK", {})) {
            (void)sync(false);
        }
        lostCheck();
    }

    // The server's clock: every device of the account reads the same one.
    Result<std::optional<Date>, Error> now() override {
        if (!now_) {
            auto r = query("SELECT EXTRACT(EPOCH FROM clock_timestamp())::float8", {});
            if (!r) return fail(r.error());
            now_ = Date::fromSince1970(r->float8(0, 0));
        }
        return std::optional<Date>(now_);
    }

    Result<Bytes, Error> databaseID() override {
        if (!databaseID_.empty()) return databaseID_;
        auto r = query("SELECT value FROM meta WHERE key = 'database_id'", {});
        if (!r) return fail(r.error());
        if (r->count() != 1) return fail(makeError(ErrorCode::badDatabase, "no database id"));
        databaseID_ = r->bytes(0, 0);
        return databaseID_;
    }

    Result<std::optional<ZoneRow>, Error> zone(const std::string& name) override {
        auto r = query(kZone, Params().text(name));
        if (!r) return fail(r.error());
        return zoneOf(name, *r);
    }

    Status insertZone(const ZoneRow& z) override {
        return run("INSERT INTO zones(name, incarnation, created, purged_seq) VALUES($1,$2,$3,$4)",
                   Params()
                       .text(z.name)
                       .bytes(z.incarnation)
                       .float8(z.created.sinceReference)
                       .int8(z.purgedSeq));
    }

    Status deleteZone(const std::string& name) override {
        for (const char* sql :
             {"DELETE FROM records WHERE zone = $1", "DELETE FROM tombstones WHERE zone = $1",
              "DELETE FROM zones WHERE name = $1"}) {
            if (auto s = run(sql, Params().text(name)); !s) return s;
        }
        return {};
    }

    Result<std::optional<RecordRow>, Error> record(const std::string& zone,
                                                   const std::string& name) override {
        auto r = query(kRecord, Params().text(zone).text(name));
        if (!r) return fail(r.error());
        return recordOf(name, *r);
    }

    // A save's first questions and a read's go out together: with the transaction's start,
    // they are its first round trip.
    Result<ZoneAndRecord, Error> zoneAndRecord(const std::string& zone,
                                               const std::string& name) override {
        ZoneAndRecord out;
        auto s = both(
            kZone, Params().text(zone), [&](Rows& r) { out.first = zoneOf(zone, r); }, kRecord,
            Params().text(zone).text(name), [&](Rows& r) { out.second = recordOf(name, r); });
        if (!s) return fail(s.error());
        if (!out.first) out.second.reset();
        return out;
    }

    Result<ZoneAndFeed, Error> zoneAndFeed(const std::string& zone, std::int64_t afterSeq,
                                           std::size_t limit) override {
        ZoneAndFeed out;
        auto s = both(
            kZone, Params().text(zone), [&](Rows& r) { out.first = zoneOf(zone, r); }, kFeed,
            Params().text(zone).int8(afterSeq).int8(static_cast<std::int64_t>(limit)),
            [&](Rows& r) { out.second = feedOf(r); });
        if (!s) return fail(s.error());
        if (!out.first) out.second.clear();
        return out;
    }

    Status putRecord(const std::string& zone, const RecordRow& row) override {
        auto s =
            run("INSERT INTO records(zone, name, type, created, modified, seq, fields) "
                "VALUES($1,$2,$3,$4,$5,$6,$7) ON CONFLICT (zone, name) DO UPDATE SET "
                "type = EXCLUDED.type, created = EXCLUDED.created, modified = EXCLUDED.modified, "
                "seq = EXCLUDED.seq, fields = EXCLUDED.fields",
                Params()
                    .text(zone)
                    .text(row.name)
                    .text(row.type)
                    .float8(row.created.sinceReference)
                    .float8(row.modified.sinceReference)
                    .int8(row.seq)
                    .bytes(row.fields));
        if (!s) return s;
        if (auto t = run("DELETE FROM tombstones WHERE zone = $1 AND name = $2",
                         Params().text(zone).text(row.name));
            !t) {
            return t;
        }
        if (!options_.quotaBytes) return {};
        auto total = query(
            "SELECT COALESCE(SUM(octet_length(name) + octet_length(type) + octet_length(fields)), "
            "0)::bigint FROM records",
            {});
        if (!total) return fail(total.error());
        if (total->int8(0, 0) > static_cast<std::int64_t>(*options_.quotaBytes)) {
            return fail(makeError(ErrorCode::quotaExceeded));
        }
        return {};
    }

    Status deleteRecord(const std::string& zone, const std::string& name, const std::string& type,
                        std::int64_t seq, Date when) override {
        if (auto s = run("DELETE FROM records WHERE zone = $1 AND name = $2",
                         Params().text(zone).text(name));
            !s) {
            return s;
        }
        return run(
            "INSERT INTO tombstones(zone, name, type, seq, deleted) VALUES($1,$2,$3,$4,$5) "
            "ON CONFLICT (zone, name) DO UPDATE SET type = EXCLUDED.type, seq = EXCLUDED.seq, "
            "deleted = EXCLUDED.deleted",
            Params().text(zone).text(name).text(type).int8(seq).float8(when.sinceReference));
    }

    Status pruneTombstones(const std::string& zone, Date cutoff) override {
        Params p;
        p.text(zone).float8(cutoff.sinceReference);
        auto s =
            run("UPDATE zones SET purged_seq = GREATEST(purged_seq, "
                "(SELECT MAX(seq) FROM tombstones WHERE zone = $1 AND deleted < $2)) "
                "WHERE name = $1 AND EXISTS (SELECT 1 FROM tombstones WHERE zone = $1 AND deleted "
                "< $2)",
                p);
        if (!s) return s;
        return run("DELETE FROM tombstones WHERE zone = $1 AND deleted < $2", p);
    }

    Result<std::int64_t, Error> appendEvent(const std::string& zone, const std::string& name,
                                            const std::string& type, ChangeKind kind) override {
        // The account's lock is held, so the position is known without asking; the statement
        // checks it on the way.
        auto known = lastSeq();
        if (!known) return fail(known.error());
        const std::int64_t seq = ++seq_;
        auto s = send(
            "WITH next AS (UPDATE counter SET last_seq = last_seq + 1 WHERE id = 1 "
            "RETURNING last_seq) "
            "INSERT INTO events(seq, zone, name, type, kind) "
            "SELECT last_seq, $1, $2, $3, $4 FROM next RETURNING seq",
            Params().text(zone).text(name).text(type).int8(static_cast<int>(kind)),
            [seq](Rows& r) { return r.count() == 1 && r.int8(0, 0) == seq; });
        if (!s) return fail(s.error());
        notify_ = true;
        return seq;
    }

    // The position as the transaction began (the lock or the snapshot read it).
    Result<std::int64_t, Error> lastSeq() override {
        if (!seqKnown_) {
            if (auto s = sync(true); !s) return fail(s.error());
        }
        if (!seqKnown_) return fail(makeError(ErrorCode::badDatabase, "no counter row"));
        return seq_;
    }

    Status pruneEvents(std::int64_t keep) override {
        return run(
            "DELETE FROM events WHERE seq <= (SELECT last_seq FROM counter WHERE id = 1) - $1",
            Params().int8(keep));
    }

    Result<std::vector<EventRow>, Error> events(std::int64_t afterSeq, std::size_t limit) override {
        auto r = query(
            "SELECT seq, zone, name, type, kind::bigint FROM events WHERE seq > $1 "
            "ORDER BY seq LIMIT $2",
            Params().int8(afterSeq).int8(static_cast<std::int64_t>(limit)));
        if (!r) return fail(r.error());
        std::vector<EventRow> out;
        for (int i = 0; i < r->count(); ++i) {
            const auto kind = r->int8(i, 4);
            if (kind < 1 || kind > 3) continue;  // a later schema's kind: not ours to report
            out.push_back(EventRow{r->int8(i, 0), r->text(i, 1), r->text(i, 2), r->text(i, 3),
                                   static_cast<ChangeKind>(kind)});
        }
        return out;
    }

    Result<std::vector<FeedRow>, Error> feed(const std::string& zone, std::int64_t afterSeq,
                                             std::size_t limit) override {
        auto r =
            query(kFeed, Params().text(zone).int8(afterSeq).int8(static_cast<std::int64_t>(limit)));
        if (!r) return fail(r.error());
        return feedOf(*r);
    }

    Result<std::vector<Subscription>, Error> subscriptions() override {
        auto r = query(
            "SELECT id, kind::bigint, zone, record_type, fires_on::bigint, title_field, "
            "body_field, sound, badge, content_available FROM subscriptions "
            "ORDER BY id COLLATE \"C\"",
            {});
        if (!r) return fail(r.error());
        std::vector<Subscription> out;
        for (int i = 0; i < r->count(); ++i) {
            const auto kind = r->int8(i, 1);
            if (kind != 1 && kind != 2) continue;
            Subscription s;
            s.subscriptionID = r->text(i, 0);
            s.kind = static_cast<SubscriptionKind>(kind);
            s.zoneID = ZoneID(r->text(i, 2));
            s.recordType = r->text(i, 3);
            s.firesOn = static_cast<std::uint8_t>(r->int8(i, 4));
            s.notificationInfo = NotificationInfo{r->text(i, 5), r->text(i, 6), r->text(i, 7),
                                                  r->boolean(i, 8), r->boolean(i, 9)};
            out.push_back(std::move(s));
        }
        return out;
    }

    Status putSubscription(const Subscription& s) override {
        const NotificationInfo& n = s.notificationInfo;
        return run(
            "INSERT INTO subscriptions(id, kind, zone, record_type, fires_on, title_field, "
            "body_field, sound, badge, content_available) "
            "VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9 <> 0, $10 <> 0) "
            "ON CONFLICT (id) DO UPDATE SET kind = EXCLUDED.kind, zone = EXCLUDED.zone, "
            "record_type = EXCLUDED.record_type, fires_on = EXCLUDED.fires_on, "
            "title_field = EXCLUDED.title_field, body_field = EXCLUDED.body_field, "
            "sound = EXCLUDED.sound, badge = EXCLUDED.badge, "
            "content_available = EXCLUDED.content_available",
            Params()
                .text(s.subscriptionID)
                .int8(static_cast<int>(s.kind))
                .text(s.zoneID.zoneName)
                .text(s.recordType)
                .int8(s.firesOn)
                .text(n.titleField)
                .text(n.alertBodyField)
                .text(n.soundName)
                .int8(n.shouldBadge ? 1 : 0)
                .int8(n.shouldSendContentAvailable ? 1 : 0));
    }

    Status deleteSubscription(const std::string& id) override {
        return run("DELETE FROM subscriptions WHERE id = $1", Params().text(id));
    }

    // Moves with each NOTIFY on the account's channel, and when the listening connection comes
    // back after a loss, since notifications sent meanwhile are gone: the watcher then reads the
    // change log past its cursor.
    Result<std::uint64_t, Error> changeCounter() override {
        if (auto s = listen(); !s) return fail(s.error());
        std::lock_guard lock(listenMutex_);
        PGconn* c = listenConn_.get();
        if (PQconsumeInput(c) == 0 || PQstatus(c) != CONNECTION_OK) {
            dropListener();
            return fail(withRetry(ErrorCode::networkUnavailable, "lost the notification connection",
                                  kBusyRetrySeconds));
        }
        while (PGnotify* n = PQnotifies(c)) {
            PQfreemem(n);
            ++changes_;
        }
        // The mark that has commits notify; the first poll after LISTEN and each refresh also
        // read the log, for a commit that checked the mark just before it was set.
        if (++polls_ == 1 || polls_ % kListeningRefreshPolls == 0) {
            if (polls_ > 1 && !execOn(c, kListening)) {
                dropListener();
                return fail(withRetry(ErrorCode::networkUnavailable,
                                      "lost the notification connection", kBusyRetrySeconds));
            }
            ++changes_;
        }
        armed_ = true;
        wakeCv_.notify_all();
        return changes_;
    }

    void resetConnections() override {
        drainInterrupt();
        interrupted_ = false;
        conn_.reset();
        xid_ = 0;
        failures_ = 0;
        nextAttempt_ = {};
        std::lock_guard lock(listenMutex_);
        dropListener();
    }

    // Without the event (none could be made) an exchange waits out its deadline, as before.
    void interruptConnections() override {
        if (interrupt_ < 0) return;
        // Cannot fail short of the counter's overflow, which would leave it readable anyway.
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(interrupt_, &one, sizeof one);
    }

    bool takeInterrupted() override { return std::exchange(interrupted_, false); }

    void setChangeWaker(std::function<void()> wake) override {
        if (!options_.wakeOnNotify) return;
        if (!wake) {
            stopWaker();
            return;
        }
        std::lock_guard lock(listenMutex_);
        wake_ = std::move(wake);
        if (!wakeThread_.joinable()) {
            stop_ = false;
            kick_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            wakeThread_ = std::thread([this] { wakeLoop(); });
        }
    }

  private:
    // ---- connections ----

    // `database`, when given, replaces the conninfo's (the listening connection's alias).
    // `backoff` false: the outcome check of a commit, which tries again within its call anyway.
    Result<Conn, Error> connect(const std::string& database = {}, bool backoff = true) {
        if (!transportChecked_) {
            auto parsed = checkPostgresTransport(conninfo_);
            if (!parsed) return fail(parsed.error());
            effective_ = std::move(*parsed);
            hosts_ = hostCount(effective_);
            transportChecked_ = true;
        }
        if (backoff && options_.clock != nullptr && failures_ > 0 &&
            options_.clock->monotonicNow() < nextAttempt_) {
            const double wait = Seconds(nextAttempt_ - options_.clock->monotonicNow()).count();
            return fail(withRetry(ErrorCode::networkUnavailable,
                                  "the cloud database does not answer", std::max(wait, 0.1)));
        }
        // The password travels as a parameter of its own, never inside the text that names the
        // server (which may end up in messages). The handshake is bounded as a round trip is
        // (handshake()), not by libpq's connect_timeout, which would add up over the hosts and
        // past the call's bound. Keepalives and a bound on unacknowledged data notice a vanished
        // link on a connection that waits for nothing (the listening one): given before the URL,
        // which may say otherwise.
        const char* keys[] = {"application_name",
                              "keepalives",
                              "keepalives_idle",
                              "keepalives_interval",
                              "keepalives_count",
                              "tcp_user_timeout",
                              "dbname",
                              "password",
                              "client_encoding",
                              "dbname",
                              nullptr};
        const char* values[] = {"korvaline",
                                "1",
                                "10",
                                "3",
                                "3",
                                "10000",
                                effective_.c_str(),
                                options_.password.empty() ? nullptr : options_.password.c_str(),
                                "UTF8",
                                database.empty() ? nullptr : database.c_str(),
                                nullptr};
        Conn c(PQconnectStartParams(keys, values, 1));
        if (!c) return fail(connectFailed("out of memory"));
        // For the SQLSTATE of a refused login in the message (loginState).
        PQsetErrorVerbosity(c.get(), PQERRORS_VERBOSE);
        if (!handshake(c.get())) {
            std::string detail = PQerrorMessage(c.get());
            while (!detail.empty() && detail.back() == '\n') detail.pop_back();
            if (detail.empty()) {
                detail = "no connection within " + std::to_string(kRoundTripSeconds) + " s";
            }
            return fail(connectFailed(std::move(detail)));
        }
        PQsetErrorVerbosity(c.get(), PQERRORS_DEFAULT);
        // Server notices (a shutdown under way, ...) would go to stderr; the errors that follow
        // them say what matters.
        PQsetNoticeProcessor(
            c.get(), [](void*, const char*) {}, nullptr);
        // Statements wait on the socket with a deadline of ours (exchange), never inside libpq.
        if (PQsetnonblocking(c.get(), 1) != 0) {
            return fail(makeError(ErrorCode::internalError, "non-blocking connection"));
        }
        // The server gives up on a device whose link went as soon, so that a transaction cut
        // off there does not hold the account's write lock until the idle timeout.
        if (auto s = execOn(c.get(),
                            "SET tcp_keepalives_idle = 10; SET tcp_keepalives_interval = 3; "
                            "SET tcp_keepalives_count = 3; SET tcp_user_timeout = 10000");
            !s) {
            return fail(s.error());
        }
        if (auto s = session(c.get()); !s) return fail(s.error());
        failures_ = 0;
        return c;
    }

    Error connectFailed(std::string detail) {
        ++failures_;
        const double backoff =
            std::min(kMaxBackoffSeconds, kBusyRetrySeconds * (1 << std::min(failures_ - 1, 5)));
        if (options_.clock != nullptr) {
            nextAttempt_ = options_.clock->monotonicNow() +
                           std::chrono::duration_cast<Duration>(Seconds(backoff));
        }
        const std::string state = loginState(detail);
        auto code = codeOfState(state).value_or(ErrorCode::networkUnavailable);
        // PgBouncer 1.18 sends every refusal at login as 08P01 (protocol violation), its own and
        // the server's it passes on: only its fixed texts tell them apart.
        if (state == "08P01") {
            auto says = [&detail](const char* text) {
                return detail.find(text) != std::string::npos;
            };
            if (says("SASL authentication failed") || says("password authentication failed") ||
                says("permission denied")) {
                code = ErrorCode::permissionFailure;
            } else if (says("too many connections") || says("no more connections allowed") ||
                       says("remaining connection slots") || says("out of shared memory") ||
                       says("starting up") || says("shutting down")) {
                code = ErrorCode::serviceUnavailable;
            }
        }
        if (code == ErrorCode::permissionFailure) return makeError(code, std::move(detail));
        if (code != ErrorCode::serviceUnavailable) code = ErrorCode::networkUnavailable;
        return withRetry(code, std::move(detail), backoff);
    }

    // libpq's handshake, host after host, on the connection's socket within the bound (the
    // call's, else one of its own). Each host left gets an equal share of the time left: one
    // that has not answered its share is dropped (its socket disconnected, which libpq takes as
    // that host's failure) and libpq goes on to the next. A change of network ends it.
    bool handshake(PGconn* c) {
        Bound bound(*this);
        std::string host;
        int hostsLeft = hosts_ + 1;
        auto hostUntil = std::chrono::nanoseconds::zero();  // deadlineLeft() when its share ends
        PostgresPollingStatusType st =
            PQstatus(c) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
        while (st != PGRES_POLLING_OK) {
            if (st == PGRES_POLLING_FAILED) return false;
            const std::string now = std::string(PQhost(c) != nullptr ? PQhost(c) : "") + ":" +
                                    (PQport(c) != nullptr ? PQport(c) : "");
            if (now != host) {
                host = now;
                hostsLeft = std::max(hostsLeft - 1, 1);
                const auto left = deadlineLeft();
                hostUntil = left - left / hostsLeft;
            }
            int waitMs = -1;
            if (hostsLeft > 1) {
                waitMs = static_cast<int>(std::max<std::int64_t>(
                    std::chrono::ceil<std::chrono::milliseconds>(deadlineLeft() - hostUntil)
                        .count(),
                    0));
            }
            pollfd fds[3] = {
                {PQsocket(c), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT),
                 0},
                {deadline_, POLLIN, 0},
                {interrupt_, POLLIN, 0}};
            const int n = ::poll(fds, 3, waitMs);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if ((fds[2].revents & POLLIN) != 0) {
                drainInterrupt();
                interrupted_ = true;
                return false;
            }
            if ((fds[1].revents & POLLIN) != 0) return false;
            if (n == 0) {
                // This host's share is over.
                sockaddr unspecified{};
                unspecified.sa_family = AF_UNSPEC;
                // Fails only on a socket already gone, which PQconnectPoll then reports.
                [[maybe_unused]] const int gone =
                    ::connect(PQsocket(c), &unspecified, sizeof unspecified);
            }
            st = PQconnectPoll(c);
        }
        return true;
    }

    // Each connection works in its account's own schema only, and waits at most a few seconds
    // for a lock held by another device before answering busy.
    Status session(PGconn* c) {
        for (const char* sql : {"SET search_path TO \"$user\"", "SET lock_timeout = '5s'",
                                "SET idle_in_transaction_session_timeout = '60s'"}) {
            if (auto s = execOn(c, sql); !s) return s;
        }
        for (int attempt = 0;; ++attempt) {
            auto owned = rowsOn(c,
                                "SELECT n.nspowner = r.oid FROM pg_namespace n JOIN pg_roles r "
                                "ON r.rolname = current_user WHERE n.nspname = current_user",
                                {});
            if (!owned) return fail(owned.error());
            if (owned->count() != 0) {
                if (owned->boolean(0, 0)) return {};
                return fail(makeError(ErrorCode::permissionFailure,
                                      "the account's schema belongs to another role"));
            }
            // No schema yet: make it when the role may, else the administrator has to. Another
            // device of the account may have made it meanwhile: look once more.
            auto made = execOn(c, "CREATE SCHEMA AUTHORIZATION CURRENT_USER");
            if (made) return {};
            if (attempt > 0) {
                return fail(
                    makeError(ErrorCode::permissionFailure,
                              "this account has no schema of its own: " + made.error().detail));
            }
        }
    }

    Status open() {
        if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) return {};
        conn_.reset();
        databaseID_.clear();
        auto c = connect();
        if (!c) return fail(c.error());
        conn_ = std::move(*c);
        pending_.clear();
        if (auto s = migrate(); !s) {
            conn_.reset();
            return s;
        }
        return {};
    }

    Status migrate() {
        for (int attempt = 0;; ++attempt) {
            auto s = exec("BEGIN");
            if (s) s = exec(kTransactionSettings);
            bool raced = false;
            if (s) {
                bool late = false;
                PGresult* r = exchange(conn_.get(), kSetUpLock, nullptr, late);
                const bool locked = r != nullptr && PQresultStatus(r) == PGRES_COMMAND_OK;
                const char* state = locked ? nullptr : PQresultErrorField(r, PG_DIAG_SQLSTATE);
                // Two devices that both found no `meta` race to make it; the loser sees the
                // winner's table only once the winner committed its whole set-up, and starts
                // over.
                raced = state != nullptr &&
                        (std::string_view(state) == "23505" || std::string_view(state) == "42P07" ||
                         std::string_view(state) == "42710");
                if (late) {
                    s = fail(withRetry(
                        ErrorCode::networkUnavailable,
                        "set-up: no answer within " + std::to_string(kRoundTripSeconds) + " s",
                        kBusyRetrySeconds));
                } else if (!locked) {
                    s = fail(resultError(r, conn_.get(), "set-up"));
                }
                PQclear(r);
            }
            if (s) s = createOrCheckSchema();
            if (s) {
                auto channel = channelOf(conn_.get());
                if (channel) {
                    channel_ = std::move(*channel);
                    return exec("COMMIT");
                }
                s = fail(channel.error());
            }
            rollbackCall();
            if (!raced || attempt > 0) return s;
        }
    }

    Status createOrCheckSchema() {
        auto v = query("SELECT value FROM meta WHERE key = 'schema_version'", {});
        if (!v) return fail(v.error());
        if (v->count() == 1) {
            const std::string text(asString(v->bytes(0, 0)));
            const int version = std::atoi(text.c_str());
            if (version > kSchemaVersion) {
                return fail(makeError(ErrorCode::incompatibleVersion,
                                      "schema " + text + " is newer than this program"));
            }
            return {};
        }
        if (auto s = exec(kSchema); !s) return s;
        const Bytes id = crypto::randomBytes(16);
        if (auto s = run("INSERT INTO meta(key, value) VALUES('database_id', $1), "
                         "('schema_version', $2)",
                         Params().bytes(id).bytes(toBytes(std::to_string(kSchemaVersion))));
            !s) {
            return s;
        }
        return {};
    }

    // The account's notification channel: named after its database id, which only the account
    // can read, so other accounts on the server cannot listen in on when it changes.
    Result<std::string, Error> channelOf(PGconn* c) {
        auto r = rowsOn(c, "SELECT value FROM meta WHERE key = 'database_id'", {});
        if (!r) return fail(r.error());
        if (r->count() != 1) return fail(makeError(ErrorCode::badDatabase, "no database id"));
        return "kv_" + toHex(r->bytes(0, 0));
    }

    Status listen() {
        {
            std::lock_guard lock(listenMutex_);
            if (listenConn_ && PQstatus(listenConn_.get()) == CONNECTION_OK) return {};
        }
        // The schema (and its database id) is made by the working connection.
        if (auto s = open(); !s) return s;
        auto c = connect(options_.listenDatabase);
        if (!c) return fail(c.error());
        auto channel = channelOf(c->get());
        if (!channel) return fail(channel.error());
        char* quoted = PQescapeIdentifier(c->get(), channel->c_str(), channel->size());
        if (quoted == nullptr) return fail(makeError(ErrorCode::internalError, "channel name"));
        const std::string sql = std::string("LISTEN ") + quoted;
        PQfreemem(quoted);
        if (auto s = execOn(c->get(), sql.c_str()); !s) return s;
        if (auto s = execOn(c->get(), kListening); !s) return s;
        if (PQsetnonblocking(c->get(), 1) != 0) {
            return fail(makeError(ErrorCode::internalError, "non-blocking connection"));
        }
        std::lock_guard lock(listenMutex_);
        listenConn_ = std::move(*c);
        ++changes_;  // whatever was sent while no one listened is read from the log
        polls_ = 0;
        armed_ = true;
        kickWaker();
        return {};
    }

    // listenMutex_ held.
    void dropListener() {
        listenConn_.reset();
        kickWaker();
    }

    void lostCheck() {
        if (conn_ && PQstatus(conn_.get()) != CONNECTION_OK) {
            conn_.reset();
            pending_.clear();
        }
    }

    // ---- the waker: a thread that only waits for the listening socket to become readable;
    // the notifications themselves are read on the database's queue (changeCounter). ----

    void kickWaker() {
        if (kick_ >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(kick_, &one, sizeof one);
        }
        wakeCv_.notify_all();
    }

    void wakeLoop() {
        for (;;) {
            int fd = -1;
            {
                std::unique_lock lock(listenMutex_);
                wakeCv_.wait(lock, [&] { return stop_ || (armed_ && listenConn_); });
                if (stop_) return;
                fd = PQsocket(listenConn_.get());
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {kick_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if ((fds[1].revents & POLLIN) != 0) {
                std::uint64_t drained = 0;
                [[maybe_unused]] auto n = ::read(kick_, &drained, sizeof drained);
                continue;
            }
            if (fds[0].revents == 0) continue;
            std::function<void()> wake;
            {
                std::lock_guard lock(listenMutex_);
                // Not again until the queue has read what is there.
                armed_ = false;
                wake = wake_;
            }
            if (wake) wake();
        }
    }

    void stopWaker() {
        {
            std::lock_guard lock(listenMutex_);
            stop_ = true;
            wake_ = nullptr;
            kickWaker();
        }
        if (wakeThread_.joinable()) wakeThread_.join();
        if (kick_ >= 0) ::close(kick_);
        kick_ = -1;
    }

    // ---- statements ----

    // `sql` may hold several statements.
    Status execOn(PGconn* c, const char* sql) {
        auto r = answer(c, sql, nullptr);
        if (!r) return fail(r.error());
        return {};
    }

    Result<Rows, Error> rowsOn(PGconn* c, const char* sql, Params params) {
        return answer(c, sql, &params);
    }

    // Without parameters the text goes as it is (simple protocol), else bound in binary.
    Result<Rows, Error> answer(PGconn* c, const char* sql, Params* params) {
        bool late = false;
        PGresult* r = exchange(c, sql, params, late);
        if (late) {
            return fail(withRetry(
                ErrorCode::networkUnavailable,
                std::string(sql) + ": no answer within " + std::to_string(kRoundTripSeconds) + " s",
                kBusyRetrySeconds));
        }
        const auto st = PQresultStatus(r);
        if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) return Rows(r);
        Error e = resultError(r, c, sql);
        PQclear(r);
        return fail(std::move(e));
    }

    // One statement and its whole answer (as PQexec: the first error, else the last result),
    // waited for on the socket until kRoundTripSeconds have passed. A connection that took
    // longer (`late`) or failed on the way is cut and reports itself lost from then on, so
    // nothing waits on it again.
    // The bound is a kernel timer polled with the socket: this is the I/O wait of the storage's
    // own queue thread, which no scheduler could advance while the thread is blocked here.
    PGresult* exchange(PGconn* c, const char* sql, Params* params, bool& late) {
        late = false;
        const int sent =
            params == nullptr
                ? PQsendQuery(c, sql)
                : PQsendQueryParams(c, sql, params->count(), params->types(), params->values(),
                                    params->lengths(), params->formats(), 1);
        if (sent == 0) return nullptr;
        Bound bound(*this);
        bool ok = flushed(c, late);
        PGresult* kept = nullptr;
        while (ok) {
            ok = answered(c, late);
            PGresult* r = ok ? PQgetResult(c) : nullptr;
            if (r == nullptr) break;
            if (kept != nullptr && PQresultStatus(kept) == PGRES_FATAL_ERROR) {
                PQclear(r);
            } else {
                PQclear(kept);
                kept = r;
            }
        }
        if (ok) return kept;
        PQclear(kept);
        cut(c);
        return nullptr;
    }

    // Until everything queued is sent, or the deadline.
    bool flushed(PGconn* c, bool& late) {
        bool ok = true;
        for (int left = PQflush(c); left != 0 && ok; left = PQflush(c)) {
            ok = left > 0 && waitOn(c, POLLOUT | POLLIN, late) && PQconsumeInput(c) != 0;
        }
        return ok;
    }

    // Until PQgetResult can answer without waiting, or the deadline.
    bool answered(PGconn* c, bool& late) {
        bool ok = true;
        while (ok && PQisBusy(c) != 0) ok = waitOn(c, POLLIN, late) && PQconsumeInput(c) != 0;
        return ok;
    }

    // Whatever stopped an exchange, the connection is no use any more: reading the closed
    // socket makes libpq take it as lost.
    static void cut(PGconn* c) {
        ::shutdown(PQsocket(c), SHUT_RDWR);
        PQconsumeInput(c);
    }

    // Until the socket is ready for `events`; false when the deadline passed first (`late`),
    // the network changed (interruptConnections) or the wait itself failed.
    bool waitOn(PGconn* c, short events, bool& late) {
        pollfd fds[3] = {{PQsocket(c), events, 0}, {deadline_, POLLIN, 0}, {interrupt_, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 3, -1) >= 0) break;
            if (errno != EINTR) return false;
        }
        if ((fds[2].revents & POLLIN) != 0) {
            // Served: the caller cuts this connection, and the next one is made over the new
            // network (a commit's check of its outcome among them).
            drainInterrupt();
            interrupted_ = true;
            return false;
        }
        late = (fds[1].revents & POLLIN) != 0;
        return !late;
    }

    void drainInterrupt() {
        if (interrupt_ < 0) return;
        std::uint64_t drained = 0;
        [[maybe_unused]] auto n = ::read(interrupt_, &drained, sizeof drained);
    }

    // Zero disarms; a time already past is due at once. Without a timer (none could be made)
    // only the keepalives bound a wait.
    void armDeadline(std::chrono::nanoseconds in) {
        if (deadline_ < 0) deadline_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        if (deadline_ < 0) return;
        itimerspec due{};
        if (in != std::chrono::nanoseconds::zero()) {
            const auto ns = std::max<std::int64_t>(in.count(), 1);
            due.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            due.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        }
        ::timerfd_settime(deadline_, 0, &due, nullptr);
    }

    // What is left before the timer is due: zero once it is, or when it is not armed.
    std::chrono::nanoseconds deadlineLeft() const {
        itimerspec now{};
        if (deadline_ < 0 || ::timerfd_gettime(deadline_, &now) != 0) return {};
        return std::chrono::seconds(now.it_value.tv_sec) +
               std::chrono::nanoseconds(now.it_value.tv_nsec);
    }

    // A call's bound runs from its transaction's start to its end; every wait inside it, the
    // connection and the outcome check included, ends with it.
    void startCall() {
        inCall_ = true;
        armDeadline(std::chrono::seconds(kRoundTripSeconds));
    }
    void endCall() {
        inCall_ = false;
        armDeadline({});
    }

    // The bound of one wait outside a call (the listening connection's, a connection's).
    class Bound {
      public:
        explicit Bound(PostgresStorage& s) : s_(s), own_(!s.inCall_) {
            if (own_) s_.armDeadline(std::chrono::seconds(kRoundTripSeconds));
        }
        ~Bound() {
            if (own_) s_.armDeadline({});
        }
        Bound(const Bound&) = delete;
        Bound& operator=(const Bound&) = delete;

      private:
        PostgresStorage& s_;
        bool own_;
    };

    // Waits `ms` before the next attempt to reach the server; false when the call's time is up
    // first. Like every wait of the storage, the queue's own thread waits on the kernel: no
    // scheduler could advance while it is blocked. A change of network cuts the pause short, and
    // is served as an interrupted exchange is.
    bool pause(int ms) {
        pollfd fds[2] = {{deadline_, POLLIN, 0}, {interrupt_, POLLIN, 0}};
        int n = 0;
        while ((n = ::poll(fds, 2, ms)) < 0 && errno == EINTR) {}
        if (n < 0 || (fds[0].revents & POLLIN) != 0) return false;
        if ((fds[1].revents & POLLIN) != 0) {
            drainInterrupt();
            interrupted_ = true;
        }
        return deadlineLeft() > std::chrono::nanoseconds::zero();
    }

    // Hands whatever is queued to the socket within the bound; a connection that cannot take it
    // is cut.
    Status flushOut() {
        if (!conn_) return fail(withRetry(ErrorCode::networkUnavailable, "not connected", 1.0));
        PGconn* c = conn_.get();
        bool late = false;
        Bound bound(*this);
        if (flushed(c, late)) return {};
        cut(c);
        lostCheck();
        pending_.clear();
        return fail(withRetry(ErrorCode::networkUnavailable,
                              late ? "no answer within " + std::to_string(kRoundTripSeconds) + " s"
                                   : "lost the connection",
                              kBusyRetrySeconds));
    }

    Status exec(const char* sql) {
        if (!conn_) return fail(withRetry(ErrorCode::networkUnavailable, "not connected", 1.0));
        if (pipelined()) {
            if (auto s = send(sql, {}); !s) return s;
            return sync(true);
        }
        auto s = execOn(conn_.get(), sql);
        if (!s) lostCheck();
        return s;
    }

    Result<Rows, Error> query(const char* sql, Params params) {
        if (!conn_) return fail(withRetry(ErrorCode::networkUnavailable, "not connected", 1.0));
        if (pipelined()) {
            std::optional<Rows> out;
            auto sent = send(sql, std::move(params), [&out](Rows& r) {
                out.emplace(std::move(r));
                return true;
            });
            if (!sent) return fail(sent.error());
            if (auto s = sync(true); !s) return fail(s.error());
            if (!out) return fail(makeError(ErrorCode::internalError, "no result"));
            return std::move(*out);
        }
        auto r = rowsOn(conn_.get(), sql, std::move(params));
        if (!r) lostCheck();
        return r;
    }

    // A statement whose result is not needed: inside a transaction it goes out with the next
    // round trip, and its failure is reported there.
    Status run(const char* sql, Params params) {
        if (pipelined()) return send(sql, std::move(params));
        auto r = query(sql, std::move(params));
        if (!r) return fail(r.error());
        return {};
    }

    // Two questions whose answers are both needed now: one round trip inside a transaction.
    Status both(const char* first, Params firstParams, const std::function<void(Rows&)>& onFirst,
                const char* second, Params secondParams,
                const std::function<void(Rows&)>& onSecond) {
        if (!pipelined()) {
            for (auto [sql, params, on] : {std::tuple(first, &firstParams, &onFirst),
                                           std::tuple(second, &secondParams, &onSecond)}) {
                auto r = query(sql, std::move(*params));
                if (!r) return fail(r.error());
                (*on)(*r);
            }
            return {};
        }
        auto taking = [](const std::function<void(Rows&)>& on) {
            return [&on](Rows& r) {
                on(r);
                return true;
            };
        };
        if (auto s = send(first, std::move(firstParams), taking(onFirst)); !s) return s;
        if (auto s = send(second, std::move(secondParams), taking(onSecond)); !s) return s;
        return sync(true);
    }

    // ---- the pipeline of a transaction ----

    bool pipelined() const { return conn_ && PQpipelineStatus(conn_.get()) != PQ_PIPELINE_OFF; }

    // Queues a statement; `check` sees its rows when they come and refuses rows that are not
    // what they must be.
    Status send(const char* sql, Params params, std::function<bool(Rows&)> check = {}) {
        if (!conn_) return fail(withRetry(ErrorCode::networkUnavailable, "not connected", 1.0));
        if (PQsendQueryParams(conn_.get(), sql, params.count(), params.types(), params.values(),
                              params.lengths(), params.formats(), 1) == 0) {
            Error e = resultError(nullptr, conn_.get(), sql);
            lostCheck();
            return fail(std::move(e));
        }
        pending_.push_back(Pending{sql, std::move(check), false, false});
        return {};
    }

    // Ends a round trip. With `wait`, reads every answer up to it and reports the first
    // failure of this round trip; without, the answers are read with the next one, and their
    // failures (a read-only COMMIT, a ROLLBACK) no longer matter to anyone.
    Status sync(bool wait) {
        if (!conn_) return fail(withRetry(ErrorCode::networkUnavailable, "not connected", 1.0));
        if (PQpipelineSync(conn_.get()) == 0) {
            Error e = resultError(nullptr, conn_.get(), "sync");
            lostCheck();
            return fail(std::move(e));
        }
        if (!wait) {
            for (auto& p : pending_) p.owed = true;
            pending_.push_back(Pending{"sync", {}, true, true});
            return {};
        }
        pending_.push_back(Pending{"sync", {}, true, false});
        std::optional<Error> first;
        // The round trip is bounded as a single statement is (exchange).
        PGconn* c = conn_.get();
        bool late = false;
        Bound bound(*this);
        bool ok = flushed(c, late);
        while (ok && !pending_.empty()) {
            Pending p = std::move(pending_.front());
            pending_.pop_front();
            if (!(ok = answered(c, late))) {
                first = first.value_or(withRetry(
                    ErrorCode::networkUnavailable,
                    p.what + (late
                                  ? ": no answer within " + std::to_string(kRoundTripSeconds) + " s"
                                  : ": lost the connection"),
                    kBusyRetrySeconds));
                break;
            }
            PGresult* r = PQgetResult(c);
            if (r == nullptr) {
                first = first.value_or(resultError(nullptr, conn_.get(), p.what));
                if (PQstatus(conn_.get()) != CONNECTION_OK) break;
                continue;
            }
            const auto st = PQresultStatus(r);
            if (p.sync) {
                PQclear(r);
                if (!p.owed) break;
                continue;
            }
            if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
                Rows rows(r);
                if (p.check && !p.check(rows) && !p.owed && !first) {
                    first = makeError(ErrorCode::badDatabase, "unexpected answer: " + p.what);
                }
            } else {
                if (st != PGRES_PIPELINE_ABORTED && !p.owed && !first) {
                    first = resultError(r, conn_.get(), p.what);
                }
                PQclear(r);
            }
            // The end of this statement's results.
            while ((ok = answered(c, late))) {
                PGresult* rest = PQgetResult(c);
                if (rest == nullptr) break;
                PQclear(rest);
            }
        }
        if (!ok) {
            pending_.clear();
            cut(c);
            first = first.value_or(
                withRetry(ErrorCode::networkUnavailable,
                          late ? "no answer within " + std::to_string(kRoundTripSeconds) + " s"
                               : "lost the connection",
                          kBusyRetrySeconds));
        }
        if (PQstatus(conn_.get()) != CONNECTION_OK) {
            first = first.value_or(
                withRetry(ErrorCode::networkUnavailable, "lost the connection", kBusyRetrySeconds));
            lostCheck();
        }
        if (first) return fail(std::move(*first));
        return {};
    }

    const std::string conninfo_;
    const PostgresOptions options_;
    std::string effective_;
    int hosts_ = 1;  // in effective_
    bool transportChecked_ = false;
    Conn conn_;
    Bytes databaseID_;
    std::string channel_;
    std::int64_t xid_ = 0;
    std::optional<Date> now_;  // the server's time in this transaction, once read
    bool notify_ = false;
    bool write_ = false;
    // The change-log position: locked by a write, as of the snapshot for a read.
    std::int64_t seq_ = 0;
    bool seqKnown_ = false;
    struct Pending {
        std::string what;
        std::function<bool(Rows&)> check;
        bool sync = false;
        bool owed = false;  // of an earlier round trip that did not wait
    };
    std::deque<Pending> pending_;
    int failures_ = 0;
    MonoTime nextAttempt_{};

    // Shared with the waker thread.
    std::mutex listenMutex_;
    std::condition_variable wakeCv_;
    Conn listenConn_;
    std::uint64_t changes_ = 0;
    std::uint64_t polls_ = 0;
    bool armed_ = false;
    bool stop_ = false;
    std::function<void()> wake_;
    int kick_ = -1;
    std::thread wakeThread_;
    int deadline_ = -1;    // the timer of exchange(), on the database's queue
    bool inCall_ = false;  // between begin and commit/rollback: deadline_ bounds the whole call
    // Readable from a change of network until resetConnections drains it; written from any
    // thread, polled with every exchange.
    const int interrupt_;
    bool interrupted_ = false;  // an exchange gave up for it; on the database's queue
};

}  // namespace

Result<std::string, Error> checkPostgresTransport(const std::string& conninfo) {
    char* message = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &message);
    if (options == nullptr) {
        std::string detail = message != nullptr ? message : "unreadable";
        PQfreemem(message);
        return fail(makeError(ErrorCode::invalidArguments, "cloud database URL: " + detail));
    }
    std::string host, hostaddr, sslmode, sslrootcert;
    for (auto* o = options; o->keyword != nullptr; ++o) {
        const std::string_view k = o->keyword;
        const std::string v = o->val != nullptr ? o->val : "";
        if (k == "host") host = v;
        if (k == "hostaddr") hostaddr = v;
        if (k == "sslmode") sslmode = v;
        if (k == "sslrootcert") sslrootcert = v;
    }
    PQconninfoFree(options);
    // hostaddr, when given, is where the connection goes; host then only names the certificate.
    bool local = true;
    for (const auto& h : splitHosts((hostaddr.empty() ? host : hostaddr).c_str())) {
        local = local && isLoopbackHost(h);
    }
    if (local || sslmode == "verify-full") {
        return conninfo;
    }
    if (!sslmode.empty()) {
        return fail(makeError(ErrorCode::invalidArguments,
                              "a cloud database on another computer needs TLS with a verified "
                              "server (sslmode=verify-full), not sslmode=" +
                                  sslmode));
    }
    // Not said: verify the server against the system's CAs unless a file is named.
    std::string out = conninfo;
    const bool uri = out.starts_with("postgresql://") || out.starts_with("postgres://");
    auto add = [&](const std::string& key, const std::string& value) {
        if (uri) {
            out += out.find('?') == std::string::npos ? '?' : '&';
            out += key + "=" + value;
        } else {
            out += " " + key + "='" + value + "'";
        }
    };
    add("sslmode", "verify-full");
    if (sslrootcert.empty()) add("sslrootcert", "/etc/ssl/certs/ca-certificates.crt");
    return out;
}

std::shared_ptr<Storage> makePostgresStorage(std::string conninfo, PostgresOptions options) {
    return std::make_shared<PostgresStorage>(std::move(conninfo), std::move(options));
}

}  // namespace kv::cloud
