#pragma once
// The computer of the end-to-end tests across two homes, in host A: the real program in the
// server role with remote access on, trusting a device made here as if the two had paired,
// joined with `korvaline cloud-setup` to an account on the test's PostgreSQL server. The device's
// side, a child in host B, gets what it needs through deviceEnvironment(). Run by
// tests/traversal/netns_test.sh under scripts/with-postgres.sh --netns and
// scripts/with-desktop.sh; needs KV_KORVALINE_PATH.

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/cloud/postgres_fixture.h"
#include "platform/defaults/launch_at_login.h"
#include "platform/defaults/user_defaults.h"
#include "platform/storage/storage.h"
#include "platform/storage/temp_dir.h"
#include "protocol/identity.h"
#include "protocol/peer_test_support.h"
#include "remote_access/remote_access_manager.h"
#include "server/preferences.h"
#include "support/pump.h"

namespace kv::test {

class HomeComputer {
  public:
    explicit HomeComputer(const Clock& clock) : clock_(clock) {}
    ~HomeComputer() { stop(); }
    HomeComputer(const HomeComputer&) = delete;
    HomeComputer& operator=(const HomeComputer&) = delete;

    // Pairs, joins and starts, returning once the card is in the cloud; call it under
    // ASSERT_NO_FATAL_FAILURE.
    void start() {
        ASSERT_FALSE(env("KV_NS_B").empty()) << "run by tests/traversal/netns_test.sh";
        ASSERT_FALSE(env("KV_PG_NET_HOST").empty()) << "run under with-postgres.sh --netns";
        ASSERT_FALSE(env("DISPLAY").empty()) << "run under scripts/with-desktop.sh";
        ASSERT_NO_FATAL_FAILURE(pair());
        ASSERT_NO_FATAL_FAILURE(joinAccount());
        program_.setProcessChannelMode(QProcess::ForwardedChannels);
        program_.start(KV_KORVALINE_PATH, {});
        ASSERT_TRUE(program_.waitForStarted());
        ASSERT_TRUE(pumpUntil(
            [&] { return log().find("scheda pubblicata nel tuo cloud") != std::string::npos; },
            std::chrono::seconds(90)))
            << log();
    }

    // Ends the program; true when it ended within 20 s.
    bool stop() {
        if (program_.state() == QProcess::NotRunning) return true;
        program_.terminate();
        return program_.waitForFinished(20'000);
    }

    std::string log() const { return readText(storageDirectory() / "remote-access.log"); }

    // The device's identity, the access key the computer gave it (hex), the computer's
    // fingerprint (hex) and the account: how to reach it, its password and passphrase.
    QProcessEnvironment deviceEnvironment() const {
        auto e = QProcessEnvironment::systemEnvironment();
        e.insert("KV_E2E_CONNINFO", QString::fromStdString(cloud::test::PgServer::conninfoFor(
                                        account_.role, env("KV_PG_NET_HOST"))));
        e.insert("KV_E2E_PASSWORD", QString::fromStdString(account_.password));
        e.insert("KV_E2E_PASSPHRASE", QString::fromStdString(kPassphrase));
        e.insert("KV_E2E_IDENTITY", QString::fromStdString(identityFile_.string()));
        e.insert("KV_E2E_ACCESS_KEY", QString::fromStdString(toHex(accessKey_)));
        e.insert("KV_E2E_COMPUTER", QString::fromStdString(toHex(fingerprint_)));
        return e;
    }

  private:
    static std::string env(const char* name) { return cloud::test::PgServer::env(name); }
    static constexpr const char* kPassphrase = "cavallo batteria graffetta";

    // The device as it paired with this computer: trusted, with an access key of its own.
    void pair() {
        auto device = DeviceIdentity::generate();
        ASSERT_TRUE(device);
        auto encoded = json::encode(device->second);
        ASSERT_TRUE(encoded);
        identityFile_ = scratch_ / "device.json";
        std::ofstream out(identityFile_);
        out << asString(*encoded);
        out.close();
        ASSERT_TRUE(out) << "could not write " << identityFile_;

        UserDefaults defaults;
        ASSERT_TRUE(defaults.setString("macRole", "server"));
        ASSERT_TRUE(defaults.setBool(remote_access::RemoteAccessManager::kEnabledKey, true));
        ASSERT_TRUE(
            defaults.setInteger(remote_access::RemoteAccessManager::kExternalPortKey, 45000));
        LaunchAtLogin launch;
        Preferences prefs(clock_, defaults, launch);
        const Bytes fingerprint = device->first->publicKey().fingerprint();
        prefs.addTrustedDevice(kDeviceName, fingerprint);
        auto key = prefs.accessKey(fingerprint);
        ASSERT_TRUE(key);
        accessKey_ = *key;
        ASSERT_TRUE(prefs.saveTrustedDevices());
        fingerprint_ = prefs.identity()->publicKey().fingerprint();
    }

    // The account's cloud, joined over the namespaces' Internet.
    void joinAccount() {
        account_ = cloud::test::PgServer::createAccount();
        const std::string url =
            "postgresql://" + account_.role + "@" + env("KV_PG_NET_HOST") + ":" +
            env("KV_PG_PORT") + "/" + env("KV_PG_DB") + "?sslrootcert=" + env("KV_PG_CA") +
            (env("KV_PG_LISTEN_DB").empty() ? std::string()
                                            : "&listen_dbname=" + env("KV_PG_LISTEN_DB"));
        QProcess setup;
        setup.setProcessChannelMode(QProcess::ForwardedChannels);
        setup.start(KV_KORVALINE_PATH, {"cloud-setup", "--url", QString::fromStdString(url)});
        ASSERT_TRUE(setup.waitForStarted());
        setup.write(QByteArray::fromStdString(account_.password + "\n" + kPassphrase + "\n"));
        setup.closeWriteChannel();
        ASSERT_TRUE(setup.waitForFinished(120'000));
        ASSERT_EQ(setup.exitCode(), 0) << "cloud-setup failed";
    }

    const Clock& clock_;
    TempDir scratch_;
    std::filesystem::path identityFile_;
    Bytes accessKey_, fingerprint_;
    cloud::test::PgAccount account_;
    QProcess program_;
};

}  // namespace kv::test
