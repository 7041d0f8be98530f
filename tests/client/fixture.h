#pragma once

// A client model on virtual time with its platform services faked: defaults in a scratch file,
// a keychain in memory, a cloud database (in memory unless given), and the path monitor and
// service discovery the test drives.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/connection_manager.h"
#include "client/scripted_mac.h"
#include "platform/cloud/database.h"
#include "platform/cloud/memory_storage.h"
#include "platform/defaults/user_defaults.h"
#include "platform/keychain/memory_keychain.h"
#include "platform/storage/temp_dir.h"
#include "remote_access/remote_directory.h"
#include "security/fakes.h"
#include "support/fake_path_monitor.h"
#include "support/fake_service_discovery.h"
#include "support/virtual_scheduler.h"

namespace kv::client::test {

using namespace kv::test;

// The scripted computer's address at home.
inline constexpr const char* kHome = "192.168.1.20";

inline BrowseResult advert(const std::string& name,
                           std::optional<ServiceAdvertiser::TxtRecord> txt = std::nullopt) {
    return foundService(name, std::move(txt));
}

// One computer of the user: its own settings, keychain and notifications.
struct Computer {
    explicit Computer(Scheduler& s, std::shared_ptr<cloud::Storage> storage = nullptr)
        : s(s), storage(storage ? std::move(storage) : cloud::makeMemoryStorage()) {}

    // Without the platform: no path monitor and no discovery. `path` replaces the fake monitor.
    std::unique_ptr<ConnectionManager> start(bool withPlatform = true,
                                             PathMonitor* realPath = nullptr) {
        return std::make_unique<ConnectionManager>(ConnectionManager::Services{
            s, defaults, keychain, notes, log, openCloud(),
            withPlatform ? (realPath ? realPath : &path) : nullptr,
            withPlatform ? &discovery : nullptr, &network,
            [this](const std::string& address) -> std::optional<NetworkInterface> {
                auto it = interfaces.find(address);
                if (it != interfaces.end()) return it->second;
                return NetworkInterface{"eth0", InterfaceType::wiredEthernet};
            },
            dataHome()});
    }
    // The account's database as another process of the user opens it.
    std::shared_ptr<cloud::CloudDatabase> openCloud() const {
        return std::make_shared<cloud::CloudDatabase>(
            s, storage,
            accountKey ? accountKey : std::make_shared<cloud::StaticAccountKey>(Bytes(32, 9)));
    }
    // Publishes a card in the account's directory as the computer it describes does; `run`
    // moves the test's time until it is stored.
    bool publish(const remote_access::RemoteEndpoint& card, const std::function<void()>& run) {
        std::optional<bool> stored;
        remote_access::RemoteDirectory(openCloud()).publish(card, s.mainQueue(), [&](auto result) {
            stored = result.ok();
        });
        for (int i = 0; i < 100 && !stored; ++i) run();
        return stored.value_or(false);
    }
    // Where the directory cache lives: made by the manager on first use.
    std::filesystem::path dataHome() const { return home / "share"; }
    std::filesystem::path directoryCache() const {
        return dataHome() / ConnectionManager::kDirectoryCacheFile;
    }

    Scheduler& s;
    std::shared_ptr<cloud::Storage> storage;
    // The user's account key for the cloud's sealed fields; none: a fixed one every computer of
    // the test shares.
    std::shared_ptr<cloud::AccountKeyProvider> accountKey;
    TempDir home;
    UserDefaults defaults{home / "defaults.json"};
    MemoryKeychain keychain;
    FakeNotifications notes{s.mainQueue()};
    RecordingLog log;
    FakeServiceDiscovery discovery{s.mainQueue()};
    FakePathMonitor path{s.mainQueue()};
    // Where connection attempts lead, and the interface each address is routed through
    // (wired Ethernet when not listed).
    ScriptedNetwork network;
    std::map<std::string, NetworkInterface> interfaces;
};

}  // namespace kv::client::test
