#pragma once

// The profile sync record as another writer of the account sees it: read and written through a
// database of its own on virtual time, while the store answers from threads of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "client/profile_sync.h"
#include "platform/cloud/database.h"
#include "support/virtual_scheduler.h"

namespace kv::client::test {

// Runs `s` until `done` holds: virtual time moves in small steps with short real pauses, so a
// real backend's threads can answer.
template <class F>
bool runUntil(kv::test::VirtualScheduler& s, F done) {
    using namespace std::chrono_literals;
    for (int i = 0; i < 400 && !done(); ++i) {
        s.advance(50ms);
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

// The state the record holds; none when it is missing or unreadable.
inline std::optional<ProfileSync::State> readSyncRecord(kv::test::VirtualScheduler& s,
                                                        std::shared_ptr<cloud::Storage> storage,
                                                        const Bytes& accountKey) {
    cloud::CloudDatabase reader(s, std::move(storage),
                                std::make_shared<cloud::StaticAccountKey>(accountKey));
    std::optional<Result<cloud::Record, cloud::Error>> fetched;
    reader.fetchRecord(ProfileSync::recordID(), s.mainQueue(),
                       [&](Result<cloud::Record, cloud::Error> r) { fetched = std::move(r); });
    EXPECT_TRUE(runUntil(s, [&] { return fetched.has_value(); }));
    if (!fetched || !*fetched) return std::nullopt;
    const auto* text = cloud::fieldAs<std::string>((*fetched)->encryptedValues, "payload");
    if (!text) return std::nullopt;
    auto state = ProfileSync::decodePayload(*text);
    if (!state) return std::nullopt;
    return state->state;
}

// Replaces the record's payload, as another computer's push would.
inline void writeSyncRecord(kv::test::VirtualScheduler& s, std::shared_ptr<cloud::Storage> storage,
                            const Bytes& accountKey, const std::string& payload) {
    ProfileSync::Store store(
        std::make_shared<cloud::CloudDatabase>(
            s, std::move(storage), std::make_shared<cloud::StaticAccountKey>(accountKey)),
        s.mainQueue());
    std::optional<bool> ok;
    store.write(payload, [&](Result<void, cloud::Error> r) { ok = r.ok(); });
    ASSERT_TRUE(runUntil(s, [&] { return ok.has_value(); }));
    ASSERT_TRUE(*ok);
}

inline std::vector<std::string> names(const std::vector<MacProfile>& list) {
    std::vector<std::string> out;
    for (const MacProfile& p : list) out.push_back(p.name);
    return out;
}

}  // namespace kv::client::test
