// The directory of computers end to end: the real program in the server role, with remote access
// on, runs in a network namespace of its own whose one address is a carrier-grade one (the
// address a VPN such as Tailscale gives), so its check pass finds a path and publishes its card
// in the account's cloud file. A client model in this process, on the same file and the same
// keyring (scripts/with-desktop.sh with KV_KEYRING=1), finds the card and keeps it in its cache.
// Needs root for the namespace.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "client/connection_manager.h"
#include "client/server_process.h"
#include "platform/cloud/database.h"
#include "platform/cloud/keychain_account_key.h"
#include "platform/defaults/user_defaults.h"
#include "platform/keychain/memory_keychain.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/storage/storage.h"
#include "security/fakes.h"
#include "support/pump.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::ConnectionManager;
using remote_access::RemoteEndpoint;
using test::ServerProcess;

constexpr const char* kAddress = "100.64.7.2";

bool sh(const std::string& command) { return std::system((command + " 2>&1").c_str()) == 0; }

// A namespace whose only link holds a carrier-grade address and the default route, and leads
// to its own other end: the router, the STUN servers and the Internet are all out of reach.
class VpnOnlyNamespace {
  public:
    bool create() {
        name_ = "kvdir" + std::to_string(::getpid());
        return sh("ip netns add " + name_) && sh("ip -n " + name_ + " link set lo up") &&
               sh("ip -n " + name_ + " link add kvd0 type veth peer name kvd1") &&
               sh("ip -n " + name_ + " addr add " + kAddress + "/10 dev kvd0") &&
               sh("ip -n " + name_ + " link set kvd0 up") &&
               sh("ip -n " + name_ + " link set kvd1 up") &&
               sh("ip -n " + name_ + " route add default via 100.64.0.1");
    }
    ~VpnOnlyNamespace() {
        if (!name_.empty()) sh("ip netns del " + name_);
    }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
};

// The account's SQLite file as the program finds it under a data folder.
std::string cloudFileUnder(const fs::path& dataHome) {
    const char* own = std::getenv("XDG_DATA_HOME");
    const std::string kept = own ? own : "";
    ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    auto path = cloud::defaultDatabasePath();
    if (own)
        ::setenv("XDG_DATA_HOME", kept.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    return path ? *path : std::string();
}

TEST(DirectoryEndToEnd, TheServersCardReachesTheModelAndItsCache) {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under scripts/with-desktop.sh";
    QtScheduler scheduler;
    ServerProcess server(scheduler.clock());
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(UserDefaults(server.defaultsFile()).setBool("remoteAccess", true));
    VpnOnlyNamespace ns;
    ASSERT_TRUE(ns.create()) << "cannot make a network namespace (root needed)";
    ASSERT_TRUE(server.start(ns.name())) << "the server never listened";
    ASSERT_TRUE(test::pumpUntil(
        [&] { return server.log().find("scheda pubblicata nel tuo cloud") != std::string::npos; },
        120s))
        << server.log();

    // The user's device: the server's cloud file, the account key the server made in the keyring.
    const std::string file = cloudFileUnder(server.storage().parent_path());
    ASSERT_FALSE(file.empty());
    ASSERT_TRUE(fs::exists(file)) << file;
    SecretServiceKeychain keyring;
    auto database = std::make_shared<cloud::CloudDatabase>(
        scheduler, cloud::makeSqliteStorage(file),
        std::make_shared<cloud::KeychainAccountKey>(keyring, false));
    // with-desktop.sh's HOME is the run's own.
    const fs::path home = fs::path(std::getenv("HOME")) / "device";
    fs::create_directories(home);
    UserDefaults defaults(home / "defaults.json");
    test::MemoryKeychain keychain;
    test::FakeNotifications notes(scheduler.mainQueue());
    test::RecordingLog log;
    ConnectionManager::Services services{scheduler, defaults, keychain, notes, log, database};
    services.directoryCacheFolder = home / "share";
    ConnectionManager manager(std::move(services));

    ASSERT_TRUE(test::pumpUntil(
        [&] { return manager.remoteEndpoints().contains(server.fingerprint()); }, 30s));
    const RemoteEndpoint& card = manager.remoteEndpoints().at(server.fingerprint());
    EXPECT_EQ(card.vpnHosts, std::vector<std::string>{kAddress});
    EXPECT_EQ(card.online, true);
    EXPECT_FALSE(card.publicHost);
    EXPECT_NE(manager.remoteCheckedAt(), client::kDistantPast);

    const fs::path cache = home / "share" / ConnectionManager::kDirectoryCacheFile;
    auto bytes = readWholeFile(cache);
    ASSERT_TRUE(bytes) << cache;
    auto cached = json::decode<std::vector<RemoteEndpoint>>(*bytes);
    ASSERT_TRUE(cached);
    ASSERT_EQ(cached->size(), 1u);
    EXPECT_EQ(cached->front().fingerprint, server.fingerprint());
    struct stat st {};
    ASSERT_EQ(::stat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    server.stop();
}

}  // namespace
}  // namespace kv
