// A device that moves to another network, end to end: the real program in the server role, with
// remote access on, runs in home A; the real program in the client role, paired with it and
// joined to the same account on the test's PostgreSQL server, runs in home B with its window up,
// so it keeps the computer's card and asks the computer through the cloud whether it is there.
// Then B's link moves to another subnet behind the router (the old address and route gone, as a
// laptop changing Wi-Fi), and the device must go on hearing from the computer at once: the
// cloud's connections it held from the old address lead nowhere. Run by in_two_homes.sh under
// scripts/with-postgres.sh --netns and scripts/with-desktop.sh (window manager and keyring).

#include <gtest/gtest.h>

#include <QProcess>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "client/connection_manager.h"
#include "client/mac_profile.h"
#include "client/server_process.h"
#include "platform/cloud/postgres_fixture.h"
#include "platform/defaults/launch_at_login.h"
#include "platform/defaults/user_defaults.h"
#include "platform/json/json.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/storage/storage.h"
#include "protocol/identity.h"
#include "remote_access/remote_endpoint.h"
#include "server/preferences.h"
#include "support/pump.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::ConnectionManager;
using cloud::test::PgServer;
using remote_access::RemoteEndpoint;
using test::pumpUntil;

constexpr const char* kPassphrase = "cavallo batteria graffetta";
// Within one refresh: sooner than the device's next directory reading and its wait for it
// (5 s and 4 s), and sooner than its cloud storage gives up on an answer (8 s), which is what a
// connection left on the old network costs.
constexpr Seconds kOneRefresh{8};

bool sh(const std::string& command) { return std::system((command + " 2>&1").c_str()) == 0; }

// `korvaline cloud-setup` with the folders of one program: the account's password and passphrase
// on its input, as a person types them.
bool joinAccount(const fs::path& config, const fs::path& data, const cloud::test::PgAccount& a) {
    const std::string url = "postgresql://" + a.role + "@" + PgServer::env("KV_PG_NET_HOST") + ":" +
                            PgServer::env("KV_PG_PORT") + "/" + PgServer::env("KV_PG_DB") +
                            "?sslrootcert=" + PgServer::env("KV_PG_CA") +
                            (PgServer::env("KV_PG_LISTEN_DB").empty()
                                 ? std::string()
                                 : "&listen_dbname=" + PgServer::env("KV_PG_LISTEN_DB"));
    QProcess setup;
    auto e = QProcessEnvironment::systemEnvironment();
    e.insert("XDG_CONFIG_HOME", QString::fromStdString(config.string()));
    e.insert("XDG_DATA_HOME", QString::fromStdString(data.string()));
    setup.setProcessEnvironment(e);
    setup.setProcessChannelMode(QProcess::ForwardedChannels);
    setup.start(KV_KORVALINE_PATH, {"cloud-setup", "--url", QString::fromStdString(url)});
    if (!setup.waitForStarted()) return false;
    setup.write(QByteArray::fromStdString(a.password + "\n" + kPassphrase + "\n"));
    setup.closeWriteChannel();
    return setup.waitForFinished(120'000) && setup.exitCode() == 0;
}

// The computer's card in the device's cache of the directory, as the program last wrote it.
std::optional<RemoteEndpoint> cachedCard(const fs::path& file, const Bytes& fingerprint) {
    auto bytes = readWholeFile(file);
    if (!bytes) return std::nullopt;
    auto cards = json::decode<std::vector<RemoteEndpoint>>(*bytes);
    if (!cards) return std::nullopt;
    for (const RemoteEndpoint& card : *cards)
        if (card.fingerprint == fingerprint) return card;
    return std::nullopt;
}

TEST(MoveEndToEnd, TheDeviceKeepsTheComputerAcrossAMoveToAnotherNetwork) {
    const std::string homeA = PgServer::env("KV_NS_A"), homeB = PgServer::env("KV_NS_B");
    const std::string router = PgServer::env("KV_NS_R");
    ASSERT_FALSE(router.empty()) << "run by in_two_homes.sh";
    ASSERT_FALSE(PgServer::env("DISPLAY").empty()) << "run under scripts/with-desktop.sh";
    ASSERT_TRUE(PgServer::available());
    QtScheduler scheduler;
    const cloud::test::PgAccount account = PgServer::createAccount();

    // The device's identity, stored where the client role keeps it, and trusted by the computer
    // with an access key of its own, as a pairing leaves them.
    auto device = DeviceIdentity::generate();
    ASSERT_TRUE(device);
    auto identityForm = json::encode(device->second);
    ASSERT_TRUE(identityForm);
    SecretServiceKeychain keyring;
    ASSERT_TRUE(keyring.save(base64Encode(*identityForm), "device-identity", false));

    test::ServerProcess server(scheduler.clock());
    ASSERT_TRUE(server.ready());
    const fs::path serverRoot = server.storage().parent_path().parent_path();
    UserDefaults serverDefaults(server.defaultsFile());
    ASSERT_TRUE(serverDefaults.setBool("remoteAccess", true));
    Bytes accessKey;
    {
        LaunchAtLogin launch;
        Preferences prefs(scheduler.clock(), serverDefaults, launch, server.storage());
        prefs.addTrustedDevice("Portatile", device->first->publicKey().fingerprint());
        auto key = prefs.accessKey(device->first->publicKey().fingerprint());
        ASSERT_TRUE(key);
        accessKey = *key;
        ASSERT_TRUE(prefs.saveTrustedDevices());
    }
    ASSERT_TRUE(keyring.save(base64Encode(accessKey),
                             "access-" + base64Encode(server.fingerprint()), false));
    ASSERT_TRUE(joinAccount(serverRoot / "config", serverRoot / "data", account));
    // A carrier-grade address beside the home's: the path its check pass publishes, with no
    // router or STUN server to find.
    ASSERT_TRUE(sh("ip -n " + homeA + " link add kvvpn0 type veth peer name kvvpn1 && ip -n " +
                   homeA + " addr add 100.64.7.2/32 dev kvvpn0 && ip -n " + homeA +
                   " link set kvvpn0 up && ip -n " + homeA + " link set kvvpn1 up"));
    ASSERT_TRUE(server.start(homeA)) << "the server never listened";
    ASSERT_TRUE(pumpUntil(
        [&] { return server.log().find("scheda pubblicata nel tuo cloud") != std::string::npos; },
        120s))
        << server.log();

    // The device: one profile, the computer's, selected.
    const fs::path deviceRoot = fs::path(PgServer::env("HOME")) / "device";
    const fs::path deviceConfig = deviceRoot / "config", deviceData = deviceRoot / "data";
    fs::create_directories(deviceConfig / "korvaline");
    fs::create_directories(deviceData);
    {
        UserDefaults defaults(deviceConfig / "korvaline" / "defaults.json");
        client::MacProfile profile;
        profile.id = QUuid::createUuid();
        profile.name = "Studio";
        profile.hosts = {"198.18.30.2"};
        profile.pinnedFingerprint = server.fingerprint();
        ASSERT_TRUE(defaults.setString("macRole", "client"));
        ASSERT_TRUE(defaults.setData(ConnectionManager::kProfilesKey,
                                     client::encodeProfileList({profile})));
        ASSERT_TRUE(defaults.setString(ConnectionManager::kSelectedMacKey,
                                       traversal::HolePunch::uuidText(profile.id)));
    }
    ASSERT_TRUE(joinAccount(deviceConfig, deviceData, account));
    // The device's program, ended whatever way the test ends.
    QProcess program;
    struct Ending {
        QProcess& p;
        ~Ending() {
            if (p.state() == QProcess::NotRunning) return;
            p.terminate();
            if (!p.waitForFinished(20'000)) p.kill();
            p.waitForFinished(5'000);
        }
    } ending{program};
    auto e = QProcessEnvironment::systemEnvironment();
    e.insert("XDG_CONFIG_HOME", QString::fromStdString(deviceConfig.string()));
    e.insert("XDG_DATA_HOME", QString::fromStdString(deviceData.string()));
    program.setProcessEnvironment(e);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start("ip", {"netns", "exec", QString::fromStdString(homeB), KV_KORVALINE_PATH});
    ASSERT_TRUE(program.waitForStarted());

    const fs::path cache = deviceData / ConnectionManager::kDirectoryCacheFile;
    // Heard from the computer through the cloud after `since`: a pong's card (stamped when the
    // device read it) or the directory's (stamped with the computer's newest heartbeat).
    auto heardAfter = [&](Date since) {
        auto card = cachedCard(cache, server.fingerprint());
        return card && since < card->updatedAt;
    };
    const Date started = scheduler.clock().wallNow();
    ASSERT_TRUE(pumpUntil([&] { return heardAfter(started); }, 120s))
        << "the device never found the computer";

    // The move.
    const std::string link = homeB + "e", port = homeB + "r";
    ASSERT_TRUE(sh("ip -n " + router + " link add br1 type bridge && ip -n " + router +
                   " addr add 198.18.31.1/24 dev br1 && ip -n " + router + " link set br1 up"));
    // Still hearing, before the move.
    const Date before = scheduler.clock().wallNow();
    ASSERT_TRUE(pumpUntil([&] { return heardAfter(before); }, 60s));
    ASSERT_TRUE(sh("ip -n " + router + " link set " + port + " master br1 && ip -n " + homeB +
                   " addr flush dev " + link + " && ip -n " + homeB +
                   " addr add 198.18.31.2/24 dev " + link + " && ip -n " + homeB +
                   " route add default via 198.18.31.1"));
    const Date moved = scheduler.clock().wallNow();
    ASSERT_TRUE(pumpUntil([&] { return heardAfter(moved); }, 120s))
        << "the device lost the computer after the move";
    const Seconds gap = scheduler.clock().wallNow() - moved;
    std::cout << "heard from the computer again " << gap.count() << " s after the move\n";
    EXPECT_LT(gap, kOneRefresh);
}

}  // namespace
}  // namespace kv
