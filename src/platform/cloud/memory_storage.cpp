/*
 * Keeps zones, records, tombstones, events and subscriptions in a single State value, worked on
 * between begin and commit or rollback. The row methods take no lock themselves and touch state_
 * directly, so they rely on the caller having begun a transaction. Changes such as putRecord set
 * dirty_, which makes commit advance the number changeCounter returns. Injected failures have a
 * mutex of their own and are not part of what a rollback restores.
 */
#include "platform/cloud/memory_storage.h"

#include <algorithm>

#include "platform/crypto/crypto.h"

namespace kv::cloud {

MemoryStorage::MemoryStorage(std::optional<std::size_t> quotaBytes, const Clock* clock)
    : held_(mutex_, std::defer_lock),
      databaseID_(crypto::randomBytes(16)),
      quota_(quotaBytes),
      clock_(clock) {}

std::shared_ptr<MemoryStorage> makeMemoryStorage(std::optional<std::size_t> quotaBytes,
                                                 const Clock* clock) {
    return std::make_shared<MemoryStorage>(quotaBytes, clock);
}

void MemoryStorage::injectFailure(Operation op, Error error) {
    std::lock_guard lock(injectMutex_);
    // A second failure injected for the same operation before the first was taken replaces it.
    injected_.insert_or_assign(op, std::move(error));
}

std::optional<Error> MemoryStorage::takeInjectedFailure(Operation op) {
    std::lock_guard lock(injectMutex_);
    auto it = injected_.find(op);
    if (it == injected_.end()) return std::nullopt;
    Error e = std::move(it->second);
    // Erased as it is handed out, so one injection fails one call.
    injected_.erase(it);
    return e;
}

Status MemoryStorage::begin(bool write) {
    held_.lock();
    // Only a write pays for the copy; after a read, rollback finds undo_ empty and leaves state_
    // as it is.
    if (write) undo_ = state_;
    dirty_ = false;
    return {};
}

Status MemoryStorage::commit() {
    undo_.reset();
    // A transaction that changed nothing leaves the counter alone, so comparing it shows no false
    // change.
    if (dirty_) counter_.fetch_add(1);
    held_.unlock();
    return {};
}

void MemoryStorage::rollback() {
    // The copy includes lastSeq and recordBytes, so event numbers are taken back too: if lastSeq
    // was 7 and an event got 8, the next one after the rollback gets 8 again.
    if (undo_) state_ = std::move(*undo_);
    undo_.reset();
    if (held_.owns_lock()) held_.unlock();
}

Result<std::optional<Date>, Error> MemoryStorage::now() {
    if (clock_ == nullptr) return std::optional<Date>();
    return std::optional<Date>(clock_->wallNow());
}

Result<Bytes, Error> MemoryStorage::databaseID() { return databaseID_; }

Result<std::optional<ZoneRow>, Error> MemoryStorage::zone(const std::string& name) {
    auto it = state_.zones.find(name);
    if (it == state_.zones.end()) return std::optional<ZoneRow>();
    return std::optional<ZoneRow>(it->second.row);
}

Status MemoryStorage::insertZone(const ZoneRow& zone) {
    state_.zones[zone.name] = Zone{zone, {}, {}};
    dirty_ = true;
    return {};
}

Status MemoryStorage::deleteZone(const std::string& name) {
    auto it = state_.zones.find(name);
    if (it == state_.zones.end()) return {};
    // Has to run before the erase, or the quota would go on counting records that are gone. The
    // zone's tombstones go with it.
    for (const auto& [_, row] : it->second.records) state_.recordBytes -= sizeOf(row);
    state_.zones.erase(it);
    dirty_ = true;
    return {};
}

Result<std::optional<RecordRow>, Error> MemoryStorage::record(const std::string& zone,
                                                              const std::string& name) {
    auto z = state_.zones.find(zone);
    if (z == state_.zones.end()) return std::optional<RecordRow>();
    auto it = z->second.records.find(name);
    if (it == z->second.records.end()) return std::optional<RecordRow>();
    return std::optional<RecordRow>(it->second);
}

Status MemoryStorage::putRecord(const std::string& zone, const RecordRow& row) {
    auto z = state_.zones.find(zone);
    if (z == state_.zones.end()) return fail(makeError(ErrorCode::zoneNotFound, zone));
    auto& records = z->second.records;
    auto old = records.find(row.name);
    // The old version's size is taken off before the quota is checked: with a quota of 100 and 90
    // in use, replacing 30 bytes by 35 gives 95 and fits. The check comes before any change, so a
    // refused put leaves the state as it was.
    std::size_t total = state_.recordBytes + sizeOf(row);
    if (old != records.end()) total -= sizeOf(old->second);
    if (quota_ && total > *quota_) return fail(makeError(ErrorCode::quotaExceeded));
    state_.recordBytes = total;
    records.insert_or_assign(row.name, row);
    // A name is either a record or a tombstone; leaving the old tombstone would make feed report
    // both.
    z->second.tombstones.erase(row.name);
    dirty_ = true;
    return {};
}

Status MemoryStorage::deleteRecord(const std::string& zone, const std::string& name,
                                   const std::string& type, std::int64_t seq, Date when) {
    auto z = state_.zones.find(zone);
    if (z == state_.zones.end()) return fail(makeError(ErrorCode::zoneNotFound, zone));
    auto it = z->second.records.find(name);
    if (it != z->second.records.end()) {
        state_.recordBytes -= sizeOf(it->second);
        z->second.records.erase(it);
    }
    // Written even when no such record was found, and replaces an older tombstone of that name.
    z->second.tombstones.insert_or_assign(name, Tombstone{type, seq, when});
    dirty_ = true;
    return {};
}

Status MemoryStorage::pruneTombstones(const std::string& zone, Date cutoff) {
    auto z = state_.zones.find(zone);
    if (z == state_.zones.end()) return {};
    auto& t = z->second.tombstones;
    for (auto it = t.begin(); it != t.end();) {
        if (it->second.when < cutoff) {
            // Tombstones are ordered by name, not by seq, so the maximum is needed: from 5,
            // dropping seq 9 and then 7 leaves 9. It marks how far deletions may be missing from
            // the feed.
            z->second.row.purgedSeq = std::max(z->second.row.purgedSeq, it->second.seq);
            // erase returns the next element; incrementing the erased iterator would be invalid.
            it = t.erase(it);
            dirty_ = true;
        } else {
            ++it;
        }
    }
    return {};
}

Result<std::int64_t, Error> MemoryStorage::appendEvent(const std::string& zone,
                                                       const std::string& name,
                                                       const std::string& type, ChangeKind kind) {
    // Numbers start at 1 and grow by one, and rows are added at the back, so the queue stays in
    // seq order, which events relies on.
    const std::int64_t seq = ++state_.lastSeq;
    state_.events.push_back(EventRow{seq, zone, name, type, kind});
    dirty_ = true;
    return seq;
}

Result<std::int64_t, Error> MemoryStorage::lastSeq() { return state_.lastSeq; }

// Drops the oldest first: keeping 2 of events 3 to 6 leaves 5 and 6. lastSeq stays, so numbering
// goes on from there.
Status MemoryStorage::pruneEvents(std::int64_t keep) {
    while (static_cast<std::int64_t>(state_.events.size()) > keep) state_.events.pop_front();
    return {};
}

Result<std::vector<EventRow>, Error> MemoryStorage::events(std::int64_t afterSeq,
                                                           std::size_t limit) {
    std::vector<EventRow> out;
    for (const auto& e : state_.events) {
        if (e.seq <= afterSeq) continue;
        if (out.size() == limit) break;
        out.push_back(e);
    }
    return out;
}

Result<std::vector<FeedRow>, Error> MemoryStorage::feed(const std::string& zone,
                                                        std::int64_t afterSeq, std::size_t limit) {
    std::vector<FeedRow> out;
    auto z = state_.zones.find(zone);
    if (z == state_.zones.end()) return out;
    for (const auto& [_, row] : z->second.records) {
        if (row.seq > afterSeq) out.push_back(FeedRow{ChangeKind::updated, row});
    }
    for (const auto& [name, t] : z->second.tombstones) {
        if (t.seq > afterSeq) {
            // A deletion carries just name, type and seq; the other row members keep their
            // defaults.
            FeedRow f{ChangeKind::deleted, {}};
            f.row.name = name;
            f.row.type = t.type;
            f.row.seq = t.seq;
            out.push_back(std::move(f));
        }
    }
    // Both maps are in name order, so sorting must come before the cut: with a record at seq 9, a
    // tombstone at 4 and limit 1, the result is seq 4. Cutting first could drop the lower one, and
    // a reader going on from 9 would never see it.
    std::sort(out.begin(), out.end(),
              [](const FeedRow& a, const FeedRow& b) { return a.row.seq < b.row.seq; });
    if (out.size() > limit) out.resize(limit);
    return out;
}

Result<std::vector<Subscription>, Error> MemoryStorage::subscriptions() {
    std::vector<Subscription> out;
    for (const auto& [_, s] : state_.subscriptions) out.push_back(s);
    return out;
}

Status MemoryStorage::putSubscription(const Subscription& s) {
    state_.subscriptions.insert_or_assign(s.subscriptionID, s);
    dirty_ = true;
    return {};
}

Status MemoryStorage::deleteSubscription(const std::string& id) {
    // An unknown id succeeds without counting as a change.
    if (state_.subscriptions.erase(id) > 0) dirty_ = true;
    return {};
}

Result<std::uint64_t, Error> MemoryStorage::changeCounter() { return counter_.load(); }

}  // namespace kv::cloud
