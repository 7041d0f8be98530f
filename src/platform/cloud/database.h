#pragma once

// The signed-in user's private cloud database: record zones, records with plain and encrypted
// fields, per-zone change feeds read with change tokens, and subscriptions whose notifications
// reach every watcher of the account, in this process or another one.
//
// The storage behind it is a backend: memory (tests, and several databases sharing one store to
// play several processes), an SQLite file that several processes of the user share, or a
// PostgreSQL server that the user's devices share. Every
// operation runs on the database's own serial queue ("korvaline.cloud") and hands its result to
// a completion on the queue the caller names; that queue must outlive the call. No operation
// throws; each completion runs exactly once.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cloud/storage.h"
#include "platform/cloud/types.h"
#include "platform/runtime/queue.h"

namespace kv::cloud {

// The key of the signed-in account: who holds it reads the encrypted fields. Called on the
// database's queue (it may block, e.g. on the keychain); a key once given is kept by the database.
class AccountKeyProvider {
  public:
    enum class Failure {
        noAccount,    // no account key exists: the user is not signed in
        unavailable,  // it exists but cannot be read now (keychain locked or not answering)
    };
    virtual ~AccountKeyProvider() = default;
    virtual Result<Bytes, Failure> accountKey() = 0;
};

// A key given directly (tests, tools).
class StaticAccountKey final : public AccountKeyProvider {
  public:
    explicit StaticAccountKey(Bytes key) : key_(std::move(key)) {}
    Result<Bytes, Failure> accountKey() override { return key_; }

  private:
    Bytes key_;
};

struct DatabaseOptions {
    // How often a database with watchers looks for changes committed by other processes. The
    // check is one cheap counter read; changes of this database are delivered at once.
    Duration pollInterval = std::chrono::milliseconds(250);
    // Changes per page of a zone read when the caller gives no limit.
    std::size_t defaultPageSize = 200;
    // Largest stored form of one record (names and encoded fields).
    std::size_t maxRecordSize = 1024 * 1024;
    // How long deletions stay in a zone's feed; a change token older than the oldest dropped
    // deletion expires.
    Duration tombstoneRetention = std::chrono::hours(24 * 30);
    // Change-log entries kept for notifications of other processes.
    std::int64_t eventLogSize = 10000;
};

// Stops its notifications when destroyed. Destroy it on the watcher's queue to be sure that no
// callback runs afterwards.
class Watch {
  public:
    virtual ~Watch() = default;
};

class CloudDatabase {
  public:
    // The scheduler gives the database's queue and the clock that dates records; it must outlive
    // the database and every pending operation.
    CloudDatabase(Scheduler& scheduler, std::shared_ptr<Storage> storage,
                  std::shared_ptr<AccountKeyProvider> keys, DatabaseOptions options = {});
    // Waits for the operations already on the database's queue; their completions are still
    // posted to their queues.
    ~CloudDatabase();
    CloudDatabase(const CloudDatabase&) = delete;
    CloudDatabase& operator=(const CloudDatabase&) = delete;

    void accountStatus(Queue& queue, Completion<AccountStatus> done);

    // Saving a zone that exists changes nothing; deleting a zone removes its records and expires
    // its change tokens; deleting a missing zone succeeds.
    void modifyRecordZones(std::vector<ZoneID> saving, std::vector<ZoneID> deleting, Queue& queue,
                           Completion<ModifyZonesResult> done);

    // unknownItem when there is no such record, zoneNotFound when there is no such zone.
    void fetchRecord(RecordID id, Queue& queue, Completion<Record> done);

    // One transaction. Per item: zoneNotFound, serverRecordChanged (with the stored record),
    // unknownItem (a change tag for a record that is gone), invalidArguments (a changedKeys save
    // that changes the record type), limitExceeded (record too large). Atomic: when any item
    // fails nothing is written and the other items report batchRequestFailed. Deleting a record
    // that does not exist succeeds. The whole call fails for a bad argument (empty or oversized
    // names, text that is not UTF-8, the same record twice), a missing account or a store error.
    void modifyRecords(std::vector<Record> saving, std::vector<RecordID> deleting,
                       SavePolicy policy, bool atomically, Queue& queue,
                       Completion<ModifyRecordsResult> done);

    // One page of the zone's changes since the token (none: from the beginning). Each changed
    // record comes once, with its current content. Fails with zoneNotFound, or with
    // changeTokenExpired for a token of an earlier incarnation of the zone, of another
    // database, older than the retained deletions, or not readable: read again without a token.
    void recordZoneChanges(ZoneID zone, std::optional<ChangeToken> since,
                           ZoneChangesOptions options, Queue& queue, Completion<ZoneChanges> done);

    // Saving replaces a subscription with the same identifier; deleting a missing one succeeds.
    // A subscription may name a zone that does not exist yet.
    void modifySubscriptions(std::vector<Subscription> saving, std::vector<std::string> deleting,
                             Queue& queue, Completion<ModifySubscriptionsResult> done);
    void fetchAllSubscriptions(Queue& queue, Completion<std::vector<Subscription>> done);

    // The account key of a passphrase (account_passphrase.h): the first device makes the
    // account's key record and key-check record; the others derive the key the key record
    // describes and are refused with notAuthenticated ("wrong passphrase") before anything is
    // written when it does not open the key-check record. The key, to keep in the keychain, is
    // used by this database from then on.
    void unlockWithPassphrase(std::string passphrase, Queue& queue, Completion<Bytes> done);

    // The computer's network changed: the store's connections (the listening one too) are
    // closed and the next call connects again at once, without waiting out a back-off. Runs on
    // the database's queue after the operations already there.
    void resetConnections();

    // Notifications for the account's subscriptions, for changes committed by this process or
    // any other sharing the store, delivered on `queue`. The watch takes effect in order with
    // this database's operations: every change committed after the completion of an operation
    // called after watch() is reported.
    std::unique_ptr<Watch> watch(Queue& queue, std::function<void(const Notification&)> onNotify);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// ---- backends ----

// The memory backend is in memory_storage.h.

// An SQLite file, opened on first use (its folders made 0700, the file 0600). Several processes
// may open the same file. quotaBytes, when given, caps the file size (quotaExceeded beyond).
std::shared_ptr<Storage> makeSqliteStorage(std::string path,
                                           std::optional<std::size_t> quotaBytes = std::nullopt);

struct PostgresOptions {
    // The account role's password (from the keychain); never part of the conninfo text.
    std::string password;
    // Caps the account's stored records (quotaExceeded beyond).
    std::optional<std::size_t> quotaBytes;
    // Dates the reconnect back-off; without it every call tries to connect.
    const Clock* clock = nullptr;
    // A NOTIFY wakes the watchers at once, from a thread that waits on the connection. Without
    // it (virtual time) notifications are read at the database's polls only.
    bool wakeOnNotify = true;
    // The database the watcher's connection LISTENs on, when not the one it works on: behind a
    // pooler in transaction mode, the pooler's session-mode alias of the database (a LISTEN in a
    // pooled transaction would be lost with its server connection).
    std::string listenDatabase;
};

// A PostgreSQL server that all of the user's devices share, reached with a libpq conninfo or
// URI. The account is the role it logs in as: its records live in the schema named after the
// role and owned by it (made on first use when the role may create schemas). A host that is not
// loopback is reached only with sslmode=verify-full. Connects on first use.
std::shared_ptr<Storage> makePostgresStorage(std::string conninfo, PostgresOptions options = {});

// The conninfo as it will be used: a host that is not loopback gets sslmode=verify-full (with the
// system's CAs unless sslrootcert names a file); a weaker sslmode asked for such a host, or text
// libpq cannot read, is invalidArguments.
Result<std::string, Error> checkPostgresTransport(const std::string& conninfo);

// $XDG_DATA_HOME/Korvaline/cloud/<container>.sqlite, with ~/.local/share when XDG_DATA_HOME is
// unset. invalidArguments for a container name that is not a plain file name.
Result<std::string, Error> defaultDatabasePath(std::string_view container = kDefaultContainer);

}  // namespace kv::cloud
