#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <optional>

#include "platform/cloud/database.h"
#include "platform/cloud/memory_storage.h"
#include "support/virtual_scheduler.h"

namespace kv::cloud::test {

inline Bytes keyOf(std::uint8_t fill) { return Bytes(32, fill); }

// Runs an asynchronous call to its end on virtual time and checks that the completion ran
// once, on the queue it was given.
template <class T, class Start>
Result<T, Error> await(kv::test::VirtualScheduler& s, Queue& queue, Start start) {
    std::optional<Result<T, Error>> out;
    int calls = 0;
    start(queue, [&](Result<T, Error> r) {
        EXPECT_TRUE(queue.isCurrent());
        ++calls;
        out.emplace(std::move(r));
    });
    s.runUntilIdle();
    EXPECT_EQ(calls, 1);
    if (!out) return fail(makeError(ErrorCode::internalError, "no completion"));
    return std::move(*out);
}

// A database on virtual time with synchronous helpers for the tests.
class Db {
  public:
    Db(kv::test::VirtualScheduler& s, std::shared_ptr<Storage> storage,
       std::shared_ptr<AccountKeyProvider> keys, DatabaseOptions options = {})
        : s_(s),
          db_(std::make_unique<CloudDatabase>(s, std::move(storage), std::move(keys), options)) {}
    Db(kv::test::VirtualScheduler& s, std::shared_ptr<Storage> storage, Bytes key,
       DatabaseOptions options = {})
        : Db(s, std::move(storage), std::make_shared<StaticAccountKey>(std::move(key)), options) {}

    CloudDatabase& raw() { return *db_; }

    Result<ModifyZonesResult, Error> zones(std::vector<ZoneID> save, std::vector<ZoneID> del = {}) {
        return await<ModifyZonesResult>(s_, s_.mainQueue(), [&](Queue& q, auto done) {
            db_->modifyRecordZones(save, del, q, done);
        });
    }
    Result<ModifyRecordsResult, Error> modify(std::vector<Record> save,
                                              std::vector<RecordID> del = {},
                                              SavePolicy policy = SavePolicy::allKeys,
                                              bool atomically = true) {
        return await<ModifyRecordsResult>(s_, s_.mainQueue(), [&](Queue& q, auto done) {
            db_->modifyRecords(save, del, policy, atomically, q, done);
        });
    }
    Result<Record, Error> fetch(const RecordID& id) {
        return await<Record>(s_, s_.mainQueue(),
                             [&](Queue& q, auto done) { db_->fetchRecord(id, q, done); });
    }
    Result<ZoneChanges, Error> changes(const ZoneID& zone, std::optional<ChangeToken> since = {},
                                       ZoneChangesOptions options = {}) {
        return await<ZoneChanges>(s_, s_.mainQueue(), [&](Queue& q, auto done) {
            db_->recordZoneChanges(zone, since, options, q, done);
        });
    }
    Result<ModifySubscriptionsResult, Error> subscribe(std::vector<Subscription> save,
                                                       std::vector<std::string> del = {}) {
        return await<ModifySubscriptionsResult>(s_, s_.mainQueue(), [&](Queue& q, auto done) {
            db_->modifySubscriptions(save, del, q, done);
        });
    }
    Result<std::vector<Subscription>, Error> subscriptions() {
        return await<std::vector<Subscription>>(
            s_, s_.mainQueue(), [&](Queue& q, auto done) { db_->fetchAllSubscriptions(q, done); });
    }
    Result<AccountStatus, Error> account() {
        return await<AccountStatus>(s_, s_.mainQueue(),
                                    [&](Queue& q, auto done) { db_->accountStatus(q, done); });
    }

    // Saves one record (allKeys) and returns the stored form.
    Record save(Record r) {
        auto result = modify({r});
        EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().detail);
        if (!result) return r;
        auto it = result->saveResults.find(r.recordID);
        EXPECT_TRUE(it != result->saveResults.end() && it->second.ok());
        return it != result->saveResults.end() && it->second.ok() ? it->second.value() : r;
    }

  private:
    kv::test::VirtualScheduler& s_;
    std::unique_ptr<CloudDatabase> db_;
};

inline Record makeRecord(const std::string& zone, const std::string& type,
                         const std::string& name) {
    return Record(type, RecordID(name, ZoneID(zone)));
}

template <class T, class E>
ErrorCode codeOf(const Result<T, E>& r) {
    return r.ok() ? static_cast<ErrorCode>(0) : r.error().code;
}

}  // namespace kv::cloud::test
