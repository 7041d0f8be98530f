/*
 * Tests call the asynchronous database as if it were synchronous: a Db helper starts the operation
 * on the main queue, await() runs the virtual scheduler until nothing is left, and the
 * completion's result comes back as a return value. Databases built on the same scheduler and
 * store act as separate clients of one account when their keys match, and as strangers when they
 * differ. ForwardingStorage sits between a database and its store so that a test can change single
 * calls and leave the others as they are.
 */
#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <functional>
#include <optional>

#include "platform/cloud/database.h"
#include "platform/cloud/memory_storage.h"
#include "platform/cloud/storage.h"
#include "support/virtual_scheduler.h"

namespace kv::cloud::test {

// The same fill gives the same 32-byte key, so two databases opened with keyOf(1) can read each
// other's sealed fields.
inline Bytes keyOf(std::uint8_t fill) { return Bytes(32, fill); }

// Runs an asynchronous call to its end on virtual time and checks that the completion ran
// once, on the queue it was given.
template <class T, class Start>
Result<T, Error> await(kv::test::VirtualScheduler& s, Queue& queue, Start start) {
    // Empty until the completion runs, which is how a call that never completed is told from one
    // that failed.
    std::optional<Result<T, Error>> out;
    int calls = 0;
    // The completion refers to locals of this function, so it must not run after runUntilIdle()
    // has returned.
    start(queue, [&](Result<T, Error> r) {
        EXPECT_TRUE(queue.isCurrent());
        ++calls;
        // A second completion would replace the first result; the count below then reports it.
        out.emplace(std::move(r));
    });
    s.runUntilIdle();
    EXPECT_EQ(calls, 1);
    // The test has already failed at the count here. An error in place of the missing result lets
    // it go on to its own checks instead of reading an empty optional.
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
    // The fixed key is wrapped in a provider, so both constructors lead to the same database
    // set-up.
    Db(kv::test::VirtualScheduler& s, std::shared_ptr<Storage> storage, Bytes key,
       DatabaseOptions options = {})
        : Db(s, std::move(storage), std::make_shared<StaticAccountKey>(std::move(key)), options) {}

    CloudDatabase& raw() { return *db_; }

    Result<ModifyZonesResult, Error> zones(std::vector<ZoneID> save, std::vector<ZoneID> del = {}) {
        // The arguments can be captured by reference because await() drains the scheduler before
        // this call returns. The result type is named since it cannot be deduced from the lambda.
        return await<ModifyZonesResult>(s_, s_.mainQueue(), [&](Queue& q, auto done) {
            db_->modifyRecordZones(save, del, q, done);
        });
    }
    // With the defaults a save replaces the stored record, and one failing item stops the whole
    // batch. Such a failure is reported per item, so a true result does not yet mean that the
    // records were written.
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
        // Two levels can fail, the call as a whole and the one record in it, and both are checked.
        // After a failure the record comes back as it was passed in, without the store's dates or
        // tag, so the test can run on.
        auto result = modify({r});
        EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().detail);
        if (!result) return r;
        auto it = result->saveResults.find(r.recordID);
        EXPECT_TRUE(it != result->saveResults.end() && it->second.ok());
        return it != result->saveResults.end() && it->second.ok() ? it->second.value() : r;
    }

  private:
    // The scheduler is borrowed and must outlive this object; in the tests it is declared first.
    kv::test::VirtualScheduler& s_;
    std::unique_ptr<CloudDatabase> db_;
};

// The zone comes first here, while the Record and RecordID constructors take the type and the name
// first.
inline Record makeRecord(const std::string& zone, const std::string& type,
                         const std::string& name) {
    return Record(type, RecordID(name, ZoneID(zone)));
}

template <class T, class E>
ErrorCode codeOf(const Result<T, E>& r) {
    // A success gives 0 rather than asking a result without an error for one, so a test can
    // compare the code directly even when the call unexpectedly succeeded.
    return r.ok() ? static_cast<ErrorCode>(0) : r.error().code;
}

// A store that passes every call on to another; tests override the calls they step into.
class ForwardingStorage : public Storage {
  public:
    // The inner store is shared, so a test can keep another pointer to it and reach the same data
    // past the overrides.
    explicit ForwardingStorage(std::shared_ptr<Storage> s) : s_(std::move(s)) {}
    Status begin(bool w) override { return s_->begin(w); }
    Status commit() override { return s_->commit(); }
    void rollback() override { s_->rollback(); }
    Result<std::optional<Date>, Error> now() override { return s_->now(); }
    Result<Bytes, Error> databaseID() override { return s_->databaseID(); }
    Result<std::optional<ZoneRow>, Error> zone(const std::string& n) override {
        return s_->zone(n);
    }
    Status insertZone(const ZoneRow& z) override { return s_->insertZone(z); }
    Status deleteZone(const std::string& n) override { return s_->deleteZone(n); }
    Result<std::optional<RecordRow>, Error> record(const std::string& z,
                                                   const std::string& n) override {
        return s_->record(z, n);
    }
    Status putRecord(const std::string& z, const RecordRow& r) override {
        return s_->putRecord(z, r);
    }
    Status deleteRecord(const std::string& z, const std::string& n, const std::string& t,
                        std::int64_t seq, Date when) override {
        return s_->deleteRecord(z, n, t, seq, when);
    }
    Status pruneTombstones(const std::string& z, Date c) override {
        return s_->pruneTombstones(z, c);
    }
    Result<std::int64_t, Error> appendEvent(const std::string& z, const std::string& n,
                                            const std::string& t, ChangeKind k) override {
        return s_->appendEvent(z, n, t, k);
    }
    Result<std::int64_t, Error> lastSeq() override { return s_->lastSeq(); }
    Status pruneEvents(std::int64_t keep) override { return s_->pruneEvents(keep); }
    Result<std::vector<EventRow>, Error> events(std::int64_t after, std::size_t limit) override {
        return s_->events(after, limit);
    }
    Result<std::vector<FeedRow>, Error> feed(const std::string& z, std::int64_t after,
                                             std::size_t limit) override {
        return s_->feed(z, after, limit);
    }
    // The combined reads go to the inner store in one piece. An override of record() or zone()
    // therefore does not affect them; a test that wants to change these reads must override this
    // call too.
    Result<ZoneAndRecord, Error> zoneAndRecord(const std::string& z,
                                               const std::string& n) override {
        return s_->zoneAndRecord(z, n);
    }
    Result<ZoneAndFeed, Error> zoneAndFeed(const std::string& z, std::int64_t after,
                                           std::size_t limit) override {
        return s_->zoneAndFeed(z, after, limit);
    }
    Result<std::vector<Subscription>, Error> subscriptions() override {
        return s_->subscriptions();
    }
    Status putSubscription(const Subscription& x) override { return s_->putSubscription(x); }
    Status deleteSubscription(const std::string& id) override { return s_->deleteSubscription(id); }
    Result<std::uint64_t, Error> changeCounter() override { return s_->changeCounter(); }
    // The waker ends up in the inner store, so commits made there past this wrapper can still
    // reach it.
    void setChangeWaker(std::function<void()> wake) override {
        s_->setChangeWaker(std::move(wake));
    }
    void resetConnections() override { s_->resetConnections(); }
    void interruptConnections() override { s_->interruptConnections(); }
    bool takeInterrupted() override { return s_->takeInterrupted(); }
    // Failures injected into the inner store stay visible through the wrapper, since the database
    // asks the outer one for them.
    std::optional<Error> takeInjectedFailure(Operation op) override {
        return s_->takeInjectedFailure(op);
    }

  protected:
    // Open to subclasses, so that an override can call the real store before, after or instead of
    // its own answer.
    std::shared_ptr<Storage> s_;
};

}  // namespace kv::cloud::test
