// Profiles shared by two computers of one account, each in a network namespace of its own behind
// a router, on the PostgreSQL server of the test (in_two_homes.sh under
// scripts/with-postgres.sh --netns). Each start of a computer is a process of its own in that
// computer's namespace, holding the model as the program does: real event loop, its settings
// file, the store the settings name with the password and account key from its keychain. This
// process plays the account's other writers and reads the record over loopback.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <cstdlib>
#include <iostream>

#include "client/connection_manager.h"
#include "client/sync_record.h"
#include "platform/cloud/cloud_config.h"
#include "platform/cloud/keychain_account_key.h"
#include "platform/cloud/postgres_fixture.h"
#include "platform/defaults/user_defaults.h"
#include "platform/keychain/memory_keychain.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/storage/temp_dir.h"
#include "security/fakes.h"
#include "support/pump.h"

namespace kv::client {
namespace {

using namespace std::chrono_literals;
using test::names;
using Names = std::vector<std::string>;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(by, start), text.size());
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// One start of a computer. KV_SYNC_DEFAULTS is its settings file (with "cloudDatabaseURL"),
// KV_SYNC_PASSWORD and KV_SYNC_KEY (hex) what its keychain holds, KV_SYNC_ACTIONS what the user
// does, ';'-separated: "early:name:host" adds a profile before the pull has ended,
// "add:name:host" after it, "remove:name", "pin:name:byte" saves a profile pinned to a
// fingerprint of that byte. Prints the profile names it ends with.
TEST(ProfileSyncNetnsChild, Start) {
    ASSERT_FALSE(env("KV_SYNC_DEFAULTS").empty()) << "started by ProfileSyncInNamespaces";
    QtScheduler scheduler;
    UserDefaults defaults(env("KV_SYNC_DEFAULTS"));
    kv::test::MemoryKeychain keychain;
    keychain.items[std::string(cloud::kCloudPasswordAccount)] = {env("KV_SYNC_PASSWORD")};
    const auto key = fromHex(env("KV_SYNC_KEY"));
    ASSERT_TRUE(key);
    keychain.items[std::string(cloud::KeychainAccountKey::kAccount)] = {base64Encode(*key)};
    auto store = cloud::openConfiguredStorage(defaults.string(cloud::kCloudDatabaseURLKey),
                                              keychain, scheduler.clock());
    ASSERT_TRUE(store) << store.error().detail;
    auto database = std::make_shared<cloud::CloudDatabase>(
        scheduler, *store, std::make_shared<cloud::KeychainAccountKey>(keychain, false));
    kv::test::FakeNotifications notes{scheduler.mainQueue()};
    kv::test::RecordingLog log;
    auto manager = std::make_unique<ConnectionManager>(ConnectionManager::Services{
        scheduler, defaults, keychain, notes, log, database, nullptr, nullptr});
    auto settle = [&] {
        return kv::test::pumpUntil([&] { return manager->pullEnded() && !manager->pushBusy(); },
                                   60s);
    };
    for (const std::string& action : split(env("KV_SYNC_ACTIONS"), ';')) {
        const auto parts = split(action, ':');
        ASSERT_GE(parts.size(), 2u) << action;
        if (parts[0] == "early") {
            ASSERT_FALSE(manager->pullEnded()) << "the pull ended before the early change";
        } else {
            ASSERT_TRUE(settle());
        }
        if (parts[0] == "early" || parts[0] == "add") {
            ASSERT_EQ(parts.size(), 3u) << action;
            manager->addProfile(parts[1], parts[2]);
        } else if (parts[0] == "remove") {
            std::optional<QUuid> id;
            for (const MacProfile& p : manager->profiles())
                if (p.name == parts[1]) id = p.id;
            ASSERT_TRUE(id) << action;
            manager->removeProfile(*id);
        } else if (parts[0] == "pin") {
            ASSERT_EQ(parts.size(), 3u) << action;
            MacProfile p;
            p.id = QUuid::createUuid();
            p.name = parts[1];
            p.serviceName = parts[1];
            p.pinnedFingerprint = Bytes(32, static_cast<std::uint8_t>(std::stoi(parts[2])));
            manager->saveProfile(p);
        } else {
            FAIL() << "unknown action " << action;
        }
    }
    ASSERT_TRUE(settle()) << "the sync never settled";
    std::string line;
    for (const std::string& name : names(manager->profiles())) line += name + ",";
    std::cout << "PROFILES " << line << "\n";
    for (const auto& l : log.lines) std::cerr << l.category << ": " << l.message << "\n";
}

class ProfileSyncInNamespaces : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(env("KV_NS_A").empty()) << "run by in_two_homes.sh";
        ASSERT_FALSE(env("KV_PG_NET_HOST").empty()) << "run under with-postgres.sh --netns";
        ASSERT_TRUE(cloud::test::PgServer::available());
        account_ = cloud::test::PgServer::createAccount();
        // The URL as `korvaline cloud-setup` stores it; TLS is added for a host off loopback.
        const std::string url = "postgresql://" + account_.role + "@" + env("KV_PG_NET_HOST") +
                                ":" + env("KV_PG_PORT") + "/" + env("KV_PG_DB") +
                                "?sslrootcert=" + env("KV_PG_CA");
        for (const char* who : {"a", "b"})
            ASSERT_TRUE(UserDefaults(settings(who)).setString(cloud::kCloudDatabaseURLKey, url));
    }

    std::filesystem::path settings(const std::string& who) const { return dir_ / (who + ".json"); }

    // Starts computer "a" or "b" in its namespace; the names of the profiles it ends with.
    Names start(const std::string& who, const std::string& actions = {}) {
        QProcess child;
        auto e = QProcessEnvironment::systemEnvironment();
        e.insert("KV_SYNC_DEFAULTS", QString::fromStdString(settings(who).string()));
        e.insert("KV_SYNC_PASSWORD", QString::fromStdString(account_.password));
        e.insert("KV_SYNC_KEY", QString::fromStdString(toHex(key_)));
        e.insert("KV_SYNC_ACTIONS", QString::fromStdString(actions));
        child.setProcessEnvironment(e);
        child.start(
            "ip", {"netns", "exec", QString::fromStdString(env(who == "a" ? "KV_NS_A" : "KV_NS_B")),
                   QCoreApplication::applicationFilePath(),
                   "--gtest_filter=ProfileSyncNetnsChild.Start", "--gtest_brief=1"});
        EXPECT_TRUE(child.waitForFinished(120'000));
        const std::string out = child.readAllStandardOutput().toStdString();
        EXPECT_EQ(child.exitCode(), 0) << out << child.readAllStandardError().toStdString();
        const auto at = out.find("PROFILES ");
        if (at == std::string::npos) return {};
        return split(out.substr(at + 9, out.find('\n', at) - at - 9), ',');
    }

    // The record as read over loopback.
    std::optional<ProfileSync::State> recorded() {
        return test::readSyncRecord(s_, storage(), key_);
    }
    void writeRecord(const std::string& payload) {
        test::writeSyncRecord(s_, storage(), key_, payload);
    }
    std::shared_ptr<cloud::Storage> storage() {
        cloud::PostgresOptions options;
        options.clock = &s_.clock();
        options.wakeOnNotify = false;
        return cloud::test::PgServer::storage(account_, options);
    }

    kv::test::VirtualScheduler s_;
    kv::test::TempDir dir_;
    cloud::test::PgAccount account_;
    const Bytes key_ = crypto::randomBytes(32);
};

TEST_F(ProfileSyncInNamespaces, ANewProfileReachesTheOtherAtItsNextStartAfterItsOwn) {
    EXPECT_EQ(start("b", "add:Casa di B:b.local"), Names{"Casa di B"});
    EXPECT_EQ(start("a", "add:Studio:studio.local;add:Ufficio:10.0.0.4"),
              (Names{"Casa di B", "Studio", "Ufficio"}));
    EXPECT_EQ(start("b"), (Names{"Casa di B", "Studio", "Ufficio"}));
    // A removal there takes the profile away here at the next start.
    EXPECT_EQ(start("a", "remove:Ufficio"), (Names{"Casa di B", "Studio"}));
    EXPECT_EQ(start("b"), (Names{"Casa di B", "Studio"}));
    auto state = recorded();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(names(state->profiles), (Names{"Casa di B", "Studio"}));
    EXPECT_EQ(state->deleted.size(), 1u);
}

TEST_F(ProfileSyncInNamespaces, ADamagedRecordKeepsTheLocalListAndIsReplaced) {
    EXPECT_EQ(start("a", "add:Studio:studio.local"), Names{"Studio"});
    for (const std::string& damaged :
         {std::string("%%% not base64"), base64Encode(asBytes(R"({"profiles":[]})"))}) {
        SCOPED_TRACE(damaged);
        writeRecord(damaged);
        EXPECT_EQ(start("a"), Names{"Studio"});
        auto state = recorded();
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(names(state->profiles), Names{"Studio"});
    }
    // One bad profile among good ones costs that profile only.
    writeRecord(base64Encode(asBytes(R"({"profiles":[{"name":"no id"},)"
                                     R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF",)"
                                     R"("name":"Salvo","hosts":[],"port":51920}],"deleted":[]})")));
    EXPECT_EQ(start("a"), (Names{"Studio", "Salvo"}));
}

TEST_F(ProfileSyncInNamespaces, WithSyncOffNothingIsReadOrWritten) {
    EXPECT_EQ(start("a", "add:Studio:studio.local"), Names{"Studio"});
    const auto before = recorded();
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(UserDefaults(settings("b")).setBool("iCloudSync", false));
    EXPECT_EQ(start("b", "add:Solo qui:x.local"), Names{"Solo qui"});
    EXPECT_EQ(recorded(), before);
}

TEST_F(ProfileSyncInNamespaces, APushAskedBeforeThePullEndedNeverLandsFirst) {
    EXPECT_EQ(start("a", "add:Studio:studio.local"), Names{"Studio"});
    EXPECT_EQ(start("b", "early:Portatile:p.local"), (Names{"Portatile", "Studio"}));
    auto state = recorded();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(names(state->profiles), (Names{"Portatile", "Studio"}));
}

TEST_F(ProfileSyncInNamespaces, DuplicatesPinnedToDifferentComputersStayApart) {
    EXPECT_EQ(start("a", "pin:Studio:1"), Names{"Studio"});
    EXPECT_EQ(start("b", "pin:Studio:2"), (Names{"Studio", "Studio"}));
    EXPECT_EQ(start("a"), (Names{"Studio", "Studio"}));
    auto state = recorded();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->profiles.size(), 2u);
    EXPECT_TRUE(state->deleted.empty());
}

}  // namespace
}  // namespace kv::client
