#pragma once

// What a backend stores: zones, records with their fields already encoded (encrypted fields
// sealed), deletion tombstones, the change log and the subscriptions. The database layer
// (database.cpp) holds every rule of the model on top of these few primitives, so the backends
// cannot drift apart. A Storage is used from one queue at a time; the memory backend may be
// shared by several databases and locks itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cloud/types.h"

namespace kv::cloud {

using Status = Result<void, Error>;

struct ZoneRow {
    std::string name;
    Bytes incarnation;  // new for each creation of the zone; old change tokens stop matching
    Date created;
    std::int64_t purgedSeq = 0;  // tombstones up to here were dropped
};

struct RecordRow {
    std::string name;
    std::string type;
    Date created;
    Date modified;
    std::int64_t seq = 0;  // change-log position of the last save
    Bytes fields;          // field_codec.h
};

enum class ChangeKind : std::uint8_t { created = 1, updated = 2, deleted = 3 };

struct FeedRow {
    ChangeKind kind = ChangeKind::updated;  // deleted for tombstones
    RecordRow row;                          // a tombstone has name, type and seq only
};

struct EventRow {
    std::int64_t seq = 0;
    std::string zone;
    std::string name;
    std::string type;
    ChangeKind kind = ChangeKind::created;
};

// Operations that a test can make fail on the memory backend.
enum class Operation {
    accountStatus,
    modifyZones,
    fetchRecord,
    modifyRecords,
    zoneChanges,
    modifySubscriptions,
    fetchSubscriptions,
};

class Storage {
  public:
    virtual ~Storage() = default;

    // Every other call happens between begin and commit/rollback, except changeCounter.
    virtual Status begin(bool write) = 0;
    virtual Status commit() = 0;
    virtual void rollback() = 0;

    // The store's own clock, read inside a transaction: records are dated with it and ages are
    // measured against it, so devices whose clocks are off still agree on how old a record is.
    // Empty when the store has none: the clock of the process that writes or reads stands in.
    virtual Result<std::optional<Date>, Error> now() { return std::optional<Date>(); }

    // Random, made when the store is first created; change tokens carry it.
    virtual Result<Bytes, Error> databaseID() = 0;

    virtual Result<std::optional<ZoneRow>, Error> zone(const std::string& name) = 0;
    virtual Status insertZone(const ZoneRow& zone) = 0;
    // Its records and tombstones go with it.
    virtual Status deleteZone(const std::string& name) = 0;

    virtual Result<std::optional<RecordRow>, Error> record(const std::string& zone,
                                                           const std::string& name) = 0;
    // Inserts or replaces; drops a tombstone of the same name.
    virtual Status putRecord(const std::string& zone, const RecordRow& row) = 0;
    // Removes the record and leaves a tombstone at seq, dated `when`.
    virtual Status deleteRecord(const std::string& zone, const std::string& name,
                                const std::string& type, std::int64_t seq, Date when) = 0;
    // Drops the zone's tombstones dated before `cutoff` and raises its purgedSeq past them.
    virtual Status pruneTombstones(const std::string& zone, Date cutoff) = 0;

    // Appends one change and returns its position, which is greater than every earlier one.
    virtual Result<std::int64_t, Error> appendEvent(const std::string& zone,
                                                    const std::string& name,
                                                    const std::string& type, ChangeKind kind) = 0;
    virtual Result<std::int64_t, Error> lastSeq() = 0;
    // Keeps the newest `keep` log entries (record content and tombstones are not touched).
    virtual Status pruneEvents(std::int64_t keep) = 0;
    virtual Result<std::vector<EventRow>, Error> events(std::int64_t afterSeq,
                                                        std::size_t limit) = 0;

    // Records and tombstones of the zone with seq > afterSeq, in seq order, at most limit.
    virtual Result<std::vector<FeedRow>, Error> feed(const std::string& zone, std::int64_t afterSeq,
                                                     std::size_t limit) = 0;

    // What a save or a read of one zone asks first. A store across a network asks both in one
    // round trip; the record or the changes of a zone that is not there are left empty.
    using ZoneAndRecord = std::pair<std::optional<ZoneRow>, std::optional<RecordRow>>;
    virtual Result<ZoneAndRecord, Error> zoneAndRecord(const std::string& zone,
                                                       const std::string& name) {
        auto z = this->zone(zone);
        if (!z) return fail(z.error());
        if (!*z) return ZoneAndRecord();
        auto r = record(zone, name);
        if (!r) return fail(r.error());
        return ZoneAndRecord(std::move(*z), std::move(*r));
    }
    using ZoneAndFeed = std::pair<std::optional<ZoneRow>, std::vector<FeedRow>>;
    virtual Result<ZoneAndFeed, Error> zoneAndFeed(const std::string& zone, std::int64_t afterSeq,
                                                   std::size_t limit) {
        auto z = this->zone(zone);
        if (!z) return fail(z.error());
        if (!*z) return ZoneAndFeed();
        auto f = feed(zone, afterSeq, limit);
        if (!f) return fail(f.error());
        return ZoneAndFeed(std::move(*z), std::move(*f));
    }

    virtual Result<std::vector<Subscription>, Error> subscriptions() = 0;
    virtual Status putSubscription(const Subscription& s) = 0;
    virtual Status deleteSubscription(const std::string& id) = 0;

    // A cheap number that changes when another connection commits; read outside transactions.
    virtual Result<std::uint64_t, Error> changeCounter() = 0;

    // Backends that are told of other connections' commits (PostgreSQL's NOTIFY) call `wake`
    // from a thread of theirs when the counter may have moved; the others are only polled. Set on
    // the database's queue; an empty function stops the calls, and no call runs after it returns.
    virtual void setChangeWaker(std::function<void()> wake) { (void)wake; }

    // The network changed (another address, another way out): connections made over the old
    // one may lead nowhere now. A backend with connections closes them and tries again at once
    // on the next call, whatever back-off it was waiting out. Called on the database's queue,
    // between calls.
    virtual void resetConnections() {}
    // Called from any thread when the network changed: an exchange under way on a connection
    // made over the old one gives up at once instead of waiting out its deadline, so that
    // resetConnections, queued behind it, comes in time. The call that gave up is answered by
    // takeInterrupted.
    virtual void interruptConnections() {}
    // On the database's queue, after a failed call: true when an interruption cut it, and
    // only once for it.
    virtual bool takeInterrupted() { return false; }

    // Test hook of the memory backend: an error to answer for the next call of `op`.
    virtual std::optional<Error> takeInjectedFailure(Operation) { return std::nullopt; }
};

}  // namespace kv::cloud
