#pragma once

// A "server" and a "client" database of one account sharing a store in memory, on virtual time;
// the store's queue can be slowed down to make calls late or hang past their deadlines.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "platform/cloud/database.h"
#include "platform/cloud/memory_storage.h"
#include "support/slow_cloud.h"
#include "support/virtual_scheduler.h"

namespace kv::test {

struct SharedCloud {
    VirtualScheduler scheduler;
    SlowScheduler slow{scheduler};
    std::shared_ptr<cloud::MemoryStorage> store = cloud::makeMemoryStorage();
    std::shared_ptr<cloud::CloudDatabase> server = open();
    std::shared_ptr<cloud::CloudDatabase> client = open();

    std::shared_ptr<cloud::CloudDatabase> open(cloud::DatabaseOptions options = {}) {
        return std::make_shared<cloud::CloudDatabase>(
            slow, store, std::make_shared<cloud::StaticAccountKey>(Bytes(32, 0x42)), options);
    }
    Queue& main() { return scheduler.mainQueue(); }

    // Starts an operation and runs virtual time until its completion ran (or `limit` passed);
    // how long it took is in `took`.
    template <class R>
    std::optional<R> run(const std::function<void(std::function<void(R)>)>& start,
                         Duration limit = std::chrono::seconds(120)) {
        std::optional<R> out;
        const Duration begin = scheduler.elapsed();
        start([&](R r) {
            EXPECT_TRUE(main().isCurrent());
            EXPECT_FALSE(out.has_value()) << "completed twice";
            out.emplace(std::move(r));
        });
        scheduler.runUntilIdle();
        while (!out && scheduler.elapsed() - begin < limit)
            scheduler.advance(std::chrono::milliseconds(100));
        took = scheduler.elapsed() - begin;
        return out;
    }
    Duration took{};

    void failNext(cloud::Operation op, cloud::ErrorCode code) {
        store->injectFailure(op, cloud::makeError(code, "injected"));
    }
    bool zoneExists(const std::string& name) {
        auto changes = run<Result<cloud::ZoneChanges, cloud::Error>>([&](auto done) {
            server->recordZoneChanges(cloud::ZoneID(name), std::nullopt, {}, main(), done);
        });
        return changes && changes->ok();
    }
    Result<cloud::Record, cloud::Error> fetch(const cloud::RecordID& id) {
        auto r = run<Result<cloud::Record, cloud::Error>>(
            [&](auto done) { server->fetchRecord(id, main(), done); });
        if (!r) return fail(cloud::makeError(cloud::ErrorCode::internalError, "no completion"));
        return std::move(*r);
    }
    void save(cloud::Record record) {
        auto zone = run<Result<cloud::ModifyZonesResult, cloud::Error>>([&](auto done) {
            server->modifyRecordZones({record.recordID.zoneID}, {}, main(), done);
        });
        auto saved = run<Result<cloud::ModifyRecordsResult, cloud::Error>>([&](auto done) {
            server->modifyRecords({record}, {}, cloud::SavePolicy::allKeys, true, main(), done);
        });
        ASSERT_TRUE(zone && *zone && saved && *saved);
    }
};

}  // namespace kv::test
