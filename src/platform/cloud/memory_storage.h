#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "platform/cloud/database.h"
#include "platform/cloud/storage.h"

namespace kv::cloud {

// The whole store in memory behind one lock, held from begin to commit so that databases on
// other threads see each transaction whole. A write transaction keeps a copy of the state to
// roll back to: cheap at test sizes, which is what this backend is for.
class MemoryStorage final : public Storage {
  public:
    // With `clock`, the store dates records itself, as a shared server does (tests of devices
    // whose clocks are off); without it, the clock of the process that writes dates them.
    explicit MemoryStorage(std::optional<std::size_t> quotaBytes = std::nullopt,
                           const Clock* clock = nullptr);

    // The next call of `op`, through any database sharing this store, fails with `error`
    // (network or account failures that a local store never has by itself).
    void injectFailure(Operation op, Error error);
    // How often the databases on this store were told that the network changed.
    int connectionResets() const { return resets_.load(); }

    Status begin(bool write) override;
    Status commit() override;
    void rollback() override;
    Result<std::optional<Date>, Error> now() override;
    Result<Bytes, Error> databaseID() override;
    Result<std::optional<ZoneRow>, Error> zone(const std::string& name) override;
    Status insertZone(const ZoneRow& zone) override;
    Status deleteZone(const std::string& name) override;
    Result<std::optional<RecordRow>, Error> record(const std::string& zone,
                                                   const std::string& name) override;
    Status putRecord(const std::string& zone, const RecordRow& row) override;
    Status deleteRecord(const std::string& zone, const std::string& name, const std::string& type,
                        std::int64_t seq, Date when) override;
    Status pruneTombstones(const std::string& zone, Date cutoff) override;
    Result<std::int64_t, Error> appendEvent(const std::string& zone, const std::string& name,
                                            const std::string& type, ChangeKind kind) override;
    Result<std::int64_t, Error> lastSeq() override;
    Status pruneEvents(std::int64_t keep) override;
    Result<std::vector<EventRow>, Error> events(std::int64_t afterSeq, std::size_t limit) override;
    Result<std::vector<FeedRow>, Error> feed(const std::string& zone, std::int64_t afterSeq,
                                             std::size_t limit) override;
    Result<std::vector<Subscription>, Error> subscriptions() override;
    Status putSubscription(const Subscription& s) override;
    Status deleteSubscription(const std::string& id) override;
    Result<std::uint64_t, Error> changeCounter() override;
    std::optional<Error> takeInjectedFailure(Operation op) override;
    void resetConnections() override { ++resets_; }

  private:
    struct Tombstone {
        std::string type;
        std::int64_t seq;
        Date when;
    };
    struct Zone {
        ZoneRow row;
        std::map<std::string, RecordRow> records;
        std::map<std::string, Tombstone> tombstones;
    };
    struct State {
        std::map<std::string, Zone> zones;
        std::deque<EventRow> events;
        std::int64_t lastSeq = 0;
        std::map<std::string, Subscription> subscriptions;
        std::size_t recordBytes = 0;
    };
    static std::size_t sizeOf(const RecordRow& row) {
        return row.name.size() + row.type.size() + row.fields.size();
    }

    std::mutex mutex_;
    std::unique_lock<std::mutex> held_;
    std::optional<State> undo_;
    bool dirty_ = false;
    State state_;
    const Bytes databaseID_;
    const std::optional<std::size_t> quota_;
    const Clock* const clock_;
    std::atomic<std::uint64_t> counter_{0};
    std::atomic<int> resets_{0};

    std::mutex injectMutex_;
    std::map<Operation, Error> injected_;
};

// A store in memory. Several databases may share it, from any threads.
std::shared_ptr<MemoryStorage> makeMemoryStorage(
    std::optional<std::size_t> quotaBytes = std::nullopt, const Clock* clock = nullptr);

}  // namespace kv::cloud
