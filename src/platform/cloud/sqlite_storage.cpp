/*
 * Keeps zones, records, tombstones, a change log and subscriptions in one SQLite file behind the
 * Storage interface. The first begin or changeCounter opens the file, switches it to WAL, applies
 * the quota and creates or checks the schema. The calls that follow run as prepared statements,
 * cached by their SQL text and lent out through Query. One number ties the tables together:
 * appendEvent draws a seq from the log, records and tombstones each carry one, and feed merges the
 * two tables by it. Several methods change more than one table and rely on the caller's
 * transaction to keep those changes together. SQLite and system failures come back as Error
 * values.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "platform/cloud/database.h"
#include "platform/cloud/storage.h"
#include "platform/crypto/crypto.h"

namespace kv::cloud {
namespace {

// Stored in the file's user_version, which is 0 in a new file. Raising it needs an upgrade step in
// createOrCheckSchema as well: an existing file with a lower number would otherwise get kSchema
// again and fail because its tables are already there.
constexpr int kSchemaVersion = 1;
// How long SQLite itself keeps retrying a lock held by another connection before the call fails
// with SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;

// Written once, by whichever process creates the file first; the rest is data.
constexpr const char* kSchema = R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;
CREATE TABLE zones(
    name TEXT PRIMARY KEY,
    incarnation BLOB NOT NULL,
    created REAL NOT NULL,
    purged_seq INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;
CREATE TABLE records(
    zone TEXT NOT NULL,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    created REAL NOT NULL,
    modified REAL NOT NULL,
    seq INTEGER NOT NULL,
    fields BLOB NOT NULL,
    PRIMARY KEY(zone, name));
CREATE INDEX records_by_seq ON records(zone, seq);
CREATE TABLE tombstones(
    zone TEXT NOT NULL,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    seq INTEGER NOT NULL,
    deleted REAL NOT NULL,
    PRIMARY KEY(zone, name)) WITHOUT ROWID;
CREATE INDEX tombstones_by_seq ON tombstones(zone, seq);
CREATE INDEX tombstones_by_date ON tombstones(zone, deleted);
CREATE TABLE events(
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    zone TEXT NOT NULL,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    kind INTEGER NOT NULL);
CREATE TABLE subscriptions(
    id TEXT PRIMARY KEY,
    kind INTEGER NOT NULL,
    zone TEXT NOT NULL,
    record_type TEXT NOT NULL,
    fires_on INTEGER NOT NULL,
    title_field TEXT NOT NULL,
    body_field TEXT NOT NULL,
    sound TEXT NOT NULL,
    badge INTEGER NOT NULL,
    content_available INTEGER NOT NULL) WITHOUT ROWID;
)sql";

// With a connection, the text is that of its latest failure, so call this before anything else
// uses or closes db.
Error sqlError(int rc, sqlite3* db, std::string_view what) {
    std::string detail(what);
    detail += ": ";
    detail += db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xff is 5, SQLITE_BUSY. Without the mask such codes would all land in the default case.
    switch (rc & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED: {
            Error e = makeError(ErrorCode::serviceUnavailable, std::move(detail));
            e.retryAfterSeconds = 1.0;
            return e;
        }
        case SQLITE_FULL:
            return makeError(ErrorCode::quotaExceeded, std::move(detail));
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return makeError(ErrorCode::badDatabase, std::move(detail));
        case SQLITE_PERM:
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_AUTH:
            return makeError(ErrorCode::permissionFailure, std::move(detail));
        default:
            return makeError(ErrorCode::internalError, std::move(detail));
    }
}

Error osError(std::string_view what, const std::string& path) {
    // Saved first, because building the string may allocate and overwrite errno.
    const int err = errno;
    std::string detail = std::string(what) + " " + path + ": " + std::strerror(err);
    return makeError(err == EACCES || err == EPERM || err == EROFS ? ErrorCode::permissionFailure
                                                                   : ErrorCode::internalError,
                     std::move(detail));
}

// Every folder on the way that does not exist yet is made private to the user.
Status makeParentFolders(const std::string& path) {
    // The search starts at 1 to skip the root slash. "/a/b/c.sqlite" makes "/a", then "/a/b"; the
    // last part has no slash after it and is left for open() to create.
    for (std::size_t pos = path.find('/', 1); pos != std::string::npos;
         pos = path.find('/', pos + 1)) {
        const std::string dir = path.substr(0, pos);
        // EEXIST is the usual case, and also covers another process making the folder at the same
        // moment. A folder that was already there keeps its mode.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail(osError("mkdir", dir));
        }
    }
    return {};
}

// A statement from the connection's cache, reset and unbound when it goes out of scope.
class Query {
  public:
    // Borrows the statement; the storage's cache owns it and finalizes it in close(). Two live
    // Query objects for the same SQL would share one cursor and one set of bindings, so let the
    // first go before asking again.
    Query(sqlite3* db, sqlite3_stmt* stmt) : db_(db), s_(stmt) {}
    ~Query() {
        // Ends a SELECT that was left on a row, as the single-row lookups do, so that it does not
        // hold its read open past the call. Reset keeps the bound values, hence the separate
        // clear.
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    Query& bind(int i, std::string_view text) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the argument may be a
        // temporary that is gone before step(), like the random id bound in createOrCheckSchema.
        note(sqlite3_bind_text64(s_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
        return *this;
    }
    // Callers widen enums, bools and small integers to int64 themselves: a plain int converts
    // equally well to this overload and to the double one, and the call would be ambiguous.
    Query& bind(int i, std::int64_t v) {
        note(sqlite3_bind_int64(s_, i, v));
        return *this;
    }
    Query& bind(int i, double v) {
        note(sqlite3_bind_double(s_, i, v));
        return *this;
    }
    Query& bind(int i, ByteView blob) {
        // A null pointer would bind NULL instead of an empty blob.
        static const std::uint8_t empty = 0;
        note(sqlite3_bind_blob64(s_, i, blob.empty() ? &empty : blob.data(), blob.size(),
                                 SQLITE_TRANSIENT));
        return *this;
    }

    // SQLITE_ROW or SQLITE_DONE, or an error.
    Result<bool, Error> step() {
        // Bind calls are chained without checks; a failure among them surfaces here, before the
        // statement can run with a value missing.
        if (bindRc_ != SQLITE_OK) return fail(sqlError(bindRc_, db_, "bind"));
        const int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return fail(sqlError(rc, db_, sqlite3_sql(s_)));
    }
    // For statements whose rows do not matter: true and false from step() both count as success.
    Status run() {
        auto r = step();
        if (!r) return fail(r.error());
        return {};
    }

    // Needed where NULL and 0 differ, since integer() reads NULL as 0. pruneTombstones depends on
    // it.
    bool isNull(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
    std::int64_t integer(int i) const { return sqlite3_column_int64(s_, i); }
    double real(int i) const { return sqlite3_column_double(s_, i); }
    std::string text(int i) const {
        // The text is fetched before its length, so that the byte count is that of the UTF-8 form.
        // Using the count keeps zero bytes inside the text; NULL becomes an empty string.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
        return p == nullptr ? std::string() : std::string(p, sqlite3_column_bytes(s_, i));
    }
    Bytes blob(int i) const {
        // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both come
        // back as empty Bytes.
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, i));
        return p == nullptr ? Bytes() : Bytes(p, p + sqlite3_column_bytes(s_, i));
    }

  private:
    void note(int rc) {
        // Keeps the first failure; later binds in the chain do not replace it.
        if (rc != SQLITE_OK && bindRc_ == SQLITE_OK) bindRc_ = rc;
    }
    sqlite3* db_;
    sqlite3_stmt* s_;
    int bindRc_ = SQLITE_OK;
};

// Owns one connection and its prepared statements. Constructing it touches no file. The connection
// is opened without SQLite's own mutex, so calls from several threads must not overlap.
class SqliteStorage final : public Storage {
  public:
    SqliteStorage(std::string path, std::optional<std::size_t> quota)
        : path_(std::move(path)), quota_(quota) {}
    ~SqliteStorage() override { close(); }

    Status begin(bool write) override {
        if (auto s = open(); !s) return s;
        // IMMEDIATE takes the write lock now, so waiting for another writer happens here. A plain
        // BEGIN that reads first and writes later can fail with SQLITE_BUSY once another
        // connection has committed in between, and waiting does not cure that.
        return exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
    }
    Status commit() override {
        auto s = exec("COMMIT");
        // A COMMIT that fails, for instance as busy, can leave the transaction open, and the next
        // BEGIN would then be refused as nested.
        if (!s) rollback();
        return s;
    }
    void rollback() override {
        // SQLite may already have rolled back by itself (a full disk, a busy timeout).
        if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }

    Result<Bytes, Error> databaseID() override {
        // Kept in memory after the first read: the id is inserted once with the schema and no
        // statement here changes it. close() clears the copy.
        if (!databaseID_.empty()) return databaseID_;
        auto q = query("SELECT value FROM meta WHERE key = 'database_id'");
        if (!q) return fail(q.error());
        auto row = (*q)->step();
        if (!row) return fail(row.error());
        if (!*row) return fail(makeError(ErrorCode::badDatabase, "no database id"));
        databaseID_ = (*q)->blob(0);
        return databaseID_;
    }

    Result<std::optional<ZoneRow>, Error> zone(const std::string& name) override {
        auto q = query("SELECT incarnation, created, purged_seq FROM zones WHERE name = ?1");
        if (!q) return fail(q.error());
        (*q)->bind(1, name);
        auto row = (*q)->step();
        if (!row) return fail(row.error());
        // A zone that does not exist is an empty optional, not an error. The name is the primary
        // key, so one step is enough.
        if (!*row) return std::optional<ZoneRow>();
        return std::optional<ZoneRow>(
            ZoneRow{name, (*q)->blob(0), Date{(*q)->real(1)}, (*q)->integer(2)});
    }

    // A plain INSERT, so a name already present breaks the primary key and comes back as
    // internalError instead of overwriting the zone.
    Status insertZone(const ZoneRow& z) override {
        auto q = query(
            "INSERT INTO zones(name, incarnation, created, purged_seq) VALUES(?1, ?2, ?3, ?4)");
        if (!q) return fail(q.error());
        (*q)->bind(1, z.name).bind(2, ByteView(z.incarnation)).bind(3, z.created.sinceReference);
        (*q)->bind(4, z.purgedSeq);
        return (*q)->run();
    }

    Status deleteZone(const std::string& name) override {
        // The schema has no foreign keys, so the dependent rows are deleted by hand. A failure in
        // the middle leaves the earlier deletes in the open transaction, for the caller to roll
        // back. Log entries of the zone stay, and an unknown name succeeds without deleting
        // anything.
        for (const char* sql :
             {"DELETE FROM records WHERE zone = ?1", "DELETE FROM tombstones WHERE zone = ?1",
              "DELETE FROM zones WHERE name = ?1"}) {
            auto q = query(sql);
            if (!q) return fail(q.error());
            (*q)->bind(1, name);
            if (auto s = (*q)->run(); !s) return s;
        }
        return {};
    }

    Result<std::optional<RecordRow>, Error> record(const std::string& zone,
                                                   const std::string& name) override {
        auto q = query(
            "SELECT type, created, modified, seq, fields FROM records "
            "WHERE zone = ?1 AND name = ?2");
        if (!q) return fail(q.error());
        (*q)->bind(1, zone).bind(2, name);
        auto row = (*q)->step();
        if (!row) return fail(row.error());
        if (!*row) return std::optional<RecordRow>();
        Query& r = **q;
        return std::optional<RecordRow>(
            RecordRow{name, r.text(0), Date{r.real(1)}, Date{r.real(2)}, r.integer(3), r.blob(4)});
    }

    // REPLACE swaps the whole row for the same zone and name, created date included, so the caller
    // must pass the original date when it updates a record.
    Status putRecord(const std::string& zone, const RecordRow& row) override {
        auto q = query(
            "INSERT OR REPLACE INTO records(zone, name, type, created, modified, seq, fields) "
            "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        if (!q) return fail(q.error());
        (*q)->bind(1, zone).bind(2, row.name).bind(3, row.type);
        (*q)->bind(4, row.created.sinceReference).bind(5, row.modified.sinceReference);
        (*q)->bind(6, row.seq).bind(7, ByteView(row.fields));
        if (auto s = (*q)->run(); !s) return s;
        // A name must not be in both tables: feed would report it twice, once as updated and once
        // as deleted.
        auto t = query("DELETE FROM tombstones WHERE zone = ?1 AND name = ?2");
        if (!t) return fail(t.error());
        (*t)->bind(1, zone).bind(2, row.name);
        return (*t)->run();
    }

    Status deleteRecord(const std::string& zone, const std::string& name, const std::string& type,
                        std::int64_t seq, Date when) override {
        // Does not check that a row was there; the tombstone is written either way.
        auto q = query("DELETE FROM records WHERE zone = ?1 AND name = ?2");
        if (!q) return fail(q.error());
        (*q)->bind(1, zone).bind(2, name);
        if (auto s = (*q)->run(); !s) return s;
        // REPLACE moves an existing tombstone of that name to the new seq and date instead of
        // failing on the primary key.
        auto t = query(
            "INSERT OR REPLACE INTO tombstones(zone, name, type, seq, deleted) "
            "VALUES(?1, ?2, ?3, ?4, ?5)");
        if (!t) return fail(t.error());
        (*t)->bind(1, zone).bind(2, name).bind(3, type).bind(4, seq).bind(5, when.sinceReference);
        return (*t)->run();
    }

    Status pruneTombstones(const std::string& zone, Date cutoff) override {
        // The highest seq about to be lost. The DELETE below repeats the same condition, so within
        // one transaction both see the same tombstones.
        auto q = query("SELECT MAX(seq) FROM tombstones WHERE zone = ?1 AND deleted < ?2");
        if (!q) return fail(q.error());
        (*q)->bind(1, zone).bind(2, cutoff.sinceReference);
        auto row = (*q)->step();
        if (!row) return fail(row.error());
        // MAX over no rows still yields one row, holding NULL; that means nothing has expired, and
        // purged_seq stays as it is.
        if (!*row || (*q)->isNull(0)) return {};
        const std::int64_t purged = (*q)->integer(0);
        // The two-argument MAX keeps the mark from going back. With purged_seq 40 and expired
        // tombstones at 12 and 55 it becomes 55; if a later run finds only 50, it stays 55.
        auto u = query("UPDATE zones SET purged_seq = MAX(purged_seq, ?2) WHERE name = ?1");
        if (!u) return fail(u.error());
        (*u)->bind(1, zone).bind(2, purged);
        if (auto s = (*u)->run(); !s) return s;
        auto d = query("DELETE FROM tombstones WHERE zone = ?1 AND deleted < ?2");
        if (!d) return fail(d.error());
        (*d)->bind(1, zone).bind(2, cutoff.sinceReference);
        return (*d)->run();
    }

    Result<std::int64_t, Error> appendEvent(const std::string& zone, const std::string& name,
                                            const std::string& type, ChangeKind kind) override {
        auto q = query("INSERT INTO events(zone, name, type, kind) VALUES(?1, ?2, ?3, ?4)");
        if (!q) return fail(q.error());
        (*q)->bind(1, zone).bind(2, name).bind(3, type).bind(4,
                                                             std::int64_t{static_cast<int>(kind)});
        if (auto s = (*q)->run(); !s) return fail(s.error());
        // seq is the table's rowid, so the last inserted rowid is the new position. Read it before
        // any other insert on this connection. AUTOINCREMENT keeps pruned positions from being
        // handed out again.
        return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
    }

    Result<std::int64_t, Error> lastSeq() override {
        // Read from SQLite's AUTOINCREMENT bookkeeping and not from events, so the answer holds
        // even when pruning has emptied the log. The row appears with the first insert; until then
        // the answer is 0.
        auto q = query("SELECT seq FROM sqlite_sequence WHERE name = 'events'");
        if (!q) return fail(q.error());
        auto row = (*q)->step();
        if (!row) return fail(row.error());
        return *row ? (*q)->integer(0) : std::int64_t{0};
    }

    Status pruneEvents(std::int64_t keep) override {
        // With the last seq at 1000 and keep at 200, this deletes up to 800 and leaves 801 to
        // 1000. Before the first event the subquery is NULL, the comparison is not true, and
        // nothing is deleted.
        auto q = query(
            "DELETE FROM events WHERE seq <= "
            "(SELECT seq FROM sqlite_sequence WHERE name = 'events') - ?1");
        if (!q) return fail(q.error());
        (*q)->bind(1, keep);
        return (*q)->run();
    }

    // Returns log entries after afterSeq, oldest first. To read on, pass the seq of the last entry
    // received. A limit too large for int64 turns negative in the cast, which SQLite takes as no
    // limit.
    Result<std::vector<EventRow>, Error> events(std::int64_t afterSeq, std::size_t limit) override {
        auto q = query(
            "SELECT seq, zone, name, type, kind FROM events WHERE seq > ?1 ORDER BY seq LIMIT ?2");
        if (!q) return fail(q.error());
        (*q)->bind(1, afterSeq).bind(2, static_cast<std::int64_t>(limit));
        std::vector<EventRow> out;
        for (;;) {
            auto row = (*q)->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            Query& r = **q;
            // Checked before the cast to ChangeKind. A skipped row has already counted against
            // LIMIT, so fewer rows than limit does not prove that the log ends there.
            const auto kind = r.integer(4);
            if (kind < 1 || kind > 3) continue;  // a later schema's kind: not ours to report
            out.push_back(EventRow{r.integer(0), r.text(1), r.text(2), r.text(3),
                                   static_cast<ChangeKind>(kind)});
        }
        return out;
    }

    Result<std::vector<FeedRow>, Error> feed(const std::string& zone, std::int64_t afterSeq,
                                             std::size_t limit) override {
        // Column 0 tells which table a row came from, and the constants in the second SELECT line
        // its columns up with the first. ORDER BY 6 is seq, counted from 1, so the limit cuts the
        // merged sequence and not each table separately.
        auto q = query(
            "SELECT 0, name, type, created, modified, seq, fields FROM records "
            "WHERE zone = ?1 AND seq > ?2 "
            "UNION ALL "
            "SELECT 1, name, type, 0, 0, seq, NULL FROM tombstones "
            "WHERE zone = ?1 AND seq > ?2 "
            "ORDER BY 6 LIMIT ?3");
        if (!q) return fail(q.error());
        (*q)->bind(1, zone).bind(2, afterSeq).bind(3, static_cast<std::int64_t>(limit));
        std::vector<FeedRow> out;
        for (;;) {
            auto row = (*q)->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            Query& r = **q;
            FeedRow f;
            // The records table holds the latest state only, so a first save is reported as
            // updated too. A record saved at 5 and again at 9 appears once, at 9, for a reader
            // that starts after 4.
            f.kind = r.integer(0) == 0 ? ChangeKind::updated : ChangeKind::deleted;
            f.row = RecordRow{r.text(1),       r.text(2),    Date{r.real(3)},
                              Date{r.real(4)}, r.integer(5), r.blob(6)};
            out.push_back(std::move(f));
        }
        return out;
    }

    Result<std::vector<Subscription>, Error> subscriptions() override {
        auto q = query(
            "SELECT id, kind, zone, record_type, fires_on, title_field, body_field, sound, badge, "
            "content_available FROM subscriptions ORDER BY id");
        if (!q) return fail(q.error());
        std::vector<Subscription> out;
        for (;;) {
            auto row = (*q)->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            Query& r = **q;
            const auto kind = r.integer(1);
            // Rows with a kind outside the two known values are left out instead of being cast to
            // an enum value that does not exist.
            if (kind != 1 && kind != 2) continue;
            Subscription s;
            s.subscriptionID = r.text(0);
            s.kind = static_cast<SubscriptionKind>(kind);
            s.zoneID = ZoneID(r.text(2));
            s.recordType = r.text(3);
            s.firesOn = static_cast<std::uint8_t>(r.integer(4));
            // Filled by position: columns 5 to 9 of the SELECT must keep the order of the struct's
            // members.
            s.notificationInfo = NotificationInfo{r.text(5), r.text(6), r.text(7),
                                                  r.integer(8) != 0, r.integer(9) != 0};
            out.push_back(std::move(s));
        }
        return out;
    }

    Status putSubscription(const Subscription& s) override {
        // Saving an id that exists rewrites all of its columns. The placeholders follow the column
        // list, and the binds below must keep that order.
        auto q = query(
            "INSERT OR REPLACE INTO subscriptions(id, kind, zone, record_type, fires_on, "
            "title_field, body_field, sound, badge, content_available) "
            "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
        if (!q) return fail(q.error());
        const NotificationInfo& n = s.notificationInfo;
        Query& r = **q;
        r.bind(1, s.subscriptionID).bind(2, std::int64_t{static_cast<int>(s.kind)});
        r.bind(3, s.zoneID.zoneName).bind(4, s.recordType).bind(5, std::int64_t{s.firesOn});
        r.bind(6, n.titleField).bind(7, n.alertBodyField).bind(8, n.soundName);
        r.bind(9, std::int64_t{n.shouldBadge}).bind(10, std::int64_t{n.shouldSendContentAvailable});
        return r.run();
    }

    // Succeeds as well when no subscription has this id.
    Status deleteSubscription(const std::string& id) override {
        auto q = query("DELETE FROM subscriptions WHERE id = ?1");
        if (!q) return fail(q.error());
        (*q)->bind(1, id);
        return (*q)->run();
    }

    // Changes when another connection commits, without touching the file: SQLite keeps it in
    // the shared WAL index.
    Result<std::uint64_t, Error> changeCounter() override {
        // This call may come before any begin, so it opens the database itself.
        if (auto s = open(); !s) return fail(s.error());
        // The value has no meaning of its own: compare it with an earlier one from the same
        // connection. This connection's own commits do not move it.
        auto q = query("PRAGMA data_version");
        if (!q) return fail(q.error());
        auto row = (*q)->step();
        if (!row) return fail(row.error());
        return static_cast<std::uint64_t>(*row ? (*q)->integer(0) : 0);
    }

  private:
    // For SQL without parameters or results. It runs every statement in the string, which kSchema
    // needs. SQLite's message copy is freed unread because sqlError takes the text from the
    // connection.
    Status exec(const char* sql) {
        char* message = nullptr;
        const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
        sqlite3_free(message);
        if (rc != SQLITE_OK) return fail(sqlError(rc, db_, sql));
        return {};
    }

    Result<std::unique_ptr<Query>, Error> query(const char* sql) {
        // The key is compared by content but only points at the caller's characters, so sql must
        // outlive the cache: pass string literals. SQL built at run time goes through exec
        // instead.
        auto it = statements_.find(sql);
        if (it == statements_.end()) {
            sqlite3_stmt* stmt = nullptr;
            const int rc =
                sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
            if (rc != SQLITE_OK) return fail(sqlError(rc, db_, sql));
            it = statements_.emplace(sql, stmt).first;
        }
        // On the heap because Query can be neither copied nor moved, and its destructor must reset
        // the statement exactly once.
        return std::make_unique<Query>(db_, it->second);
    }

    Status open() {
        // A non-null handle means that configure has already succeeded, since a failure below
        // closes it again.
        if (db_ != nullptr) return {};
        if (auto s = makeParentFolders(path_); !s) return s;
        // Created here and not by SQLite so that a new file is private from the start. SQLite
        // accepts the empty file as a new database.
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return fail(osError("open", path_));
        struct stat st {};
        // Tightens a file that was already there: mode 0644 & 077 gives 044, so it is set to 0600.
        if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
        ::close(fd);

        // The WAL and shared-memory files take the database file's permissions.
        const int rc = sqlite3_open_v2(path_.c_str(), &db_,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            // SQLite usually hands back a handle even when opening fails. The message is read from
            // it first, and then close() releases it.
            Error e = sqlError(rc, db_, "open " + path_);
            close();
            return fail(std::move(e));
        }
        sqlite3_extended_result_codes(db_, 1);
        // Set before configure, whose journal switch and BEGIN IMMEDIATE may already meet another
        // process's lock.
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        auto s = configure();
        // Returns to the unopened state, so the next begin runs the whole sequence again instead
        // of using a half-configured connection.
        if (!s) close();
        return s;
    }

    Status configure() {
        auto mode = pragmaText("PRAGMA journal_mode = WAL");
        if (!mode) return fail(mode.error());
        // SQLite does not have to report a refused switch as an error; it answers with the mode in
        // force, so the answer must be compared.
        if (*mode != "wal") {
            return fail(makeError(ErrorCode::internalError, "journal mode stays " + *mode));
        }
        // In WAL mode this syncs at checkpoints and not at each commit: a power cut may lose the
        // latest commits but does not corrupt the file.
        if (auto s = exec("PRAGMA synchronous = NORMAL"); !s) return s;
        // The page cap belongs to the connection and is not stored in the file, so it is set at
        // every open. A write that would pass it fails with SQLITE_FULL, which sqlError reports as
        // quotaExceeded.
        if (quota_) {
            auto pageSize = pragmaText("PRAGMA page_size");
            if (!pageSize) return fail(pageSize.error());
            const long long page = std::atoll(pageSize->c_str());
            if (page <= 0) return fail(makeError(ErrorCode::internalError, "page size"));
            // Rounds down to whole pages: 10,000,000 bytes with 4096-byte pages gives 2441.
            const long long pages = static_cast<long long>(*quota_) / page;
            // A number made by us, not text from anyone: PRAGMA takes no bound parameters.
            const std::string sql = "PRAGMA max_page_count = " + std::to_string(pages);
            if (auto s = exec(sql.c_str()); !s) return s;
        }
        // Last, so that creating the tables already counts against the cap.
        return migrate();
    }

    Status migrate() {
        // The lock comes before the version check. When two processes open a new file together,
        // the second waits here, then reads the version the first one wrote and creates nothing.
        if (auto s = exec("BEGIN IMMEDIATE"); !s) return s;
        auto s = createOrCheckSchema();
        if (!s) {
            rollback();
            return s;
        }
        return commit();
    }

    Status createOrCheckSchema() {
        auto version = pragmaText("PRAGMA user_version");
        if (!version) return fail(version.error());
        const int v = std::atoi(version->c_str());
        // A new file reads 0 and goes on to the creation below; the current version needs no work.
        if (v == kSchemaVersion) return {};
        if (v > kSchemaVersion) {
            return fail(makeError(ErrorCode::incompatibleVersion,
                                  "schema " + *version + " is newer than this program"));
        }
        if (auto s = exec(kSchema); !s) return s;
        auto q = query("INSERT INTO meta(key, value) VALUES('database_id', ?1)");
        if (!q) return fail(q.error());
        (*q)->bind(1, ByteView(crypto::randomBytes(16)));
        if (auto s = (*q)->run(); !s) return s;
        // user_version is part of the transaction, so tables, id and version appear together or,
        // after a rollback, not at all.
        const std::string sql = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
        return exec(sql.c_str());
    }

    Result<std::string, Error> pragmaText(const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
        if (rc != SQLITE_OK) return fail(sqlError(rc, db_, sql));
        std::string out;
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            if (p != nullptr) out = p;
            rc = sqlite3_step(stmt);
        }
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) return fail(sqlError(rc, db_, sql));
        return out;
    }

    // Works in any state, including never opened and half opened. Statements are finalized first,
    // because sqlite3_close_v2 keeps a connection alive while any remain.
    void close() {
        for (auto& [_, stmt] : statements_) sqlite3_finalize(stmt);
        statements_.clear();
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = nullptr;
        databaseID_.clear();
    }

    const std::string path_;
    const std::optional<std::size_t> quota_;
    sqlite3* db_ = nullptr;
    std::map<std::string_view, sqlite3_stmt*> statements_;
    Bytes databaseID_;
};

}  // namespace

// Nothing is opened yet, so a bad path shows up as an error of the first begin or changeCounter.
std::shared_ptr<Storage> makeSqliteStorage(std::string path,
                                           std::optional<std::size_t> quotaBytes) {
    return std::make_shared<SqliteStorage>(std::move(path), quotaBytes);
}

Result<std::string, Error> defaultDatabasePath(std::string_view container) {
    // The name becomes a single file name, so a slash must not add folders and a zero byte must
    // not cut the path short. The 200-byte limit leaves room for ".sqlite" and SQLite's "-wal" and
    // "-shm" endings within the usual 255.
    if (container.empty() || container.size() > 200 || container == "." || container == ".." ||
        container.find('/') != std::string_view::npos ||
        container.find('\0') != std::string_view::npos) {
        return fail(makeError(ErrorCode::invalidArguments, "container name"));
    }
    std::string base;
    // A relative or empty value is ignored, as it would make the location depend on the working
    // directory.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') {
            // The account database stands in when HOME is missing or relative. Its answer lies in
            // storage that a later call may overwrite, so it is copied into base below.
            const passwd* pw = ::getpwuid(::getuid());
            home = pw != nullptr ? pw->pw_dir : nullptr;
        }
        if (home == nullptr || home[0] != '/') {
            return fail(makeError(ErrorCode::internalError, "no home folder"));
        }
        base = std::string(home) + "/.local/share";
    }
    // Only builds the path: the folders are made when the database is first opened.
    return base + "/Korvaline/cloud/" + std::string(container) + ".sqlite";
}

}  // namespace kv::cloud
