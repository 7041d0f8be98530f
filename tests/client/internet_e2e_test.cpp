// The client model's Internet path across two homes: the real program in the server role, with
// remote access on, runs in host A behind its gateway; the model runs in host B behind the other
// home's NAT, both on the account's cloud on the test's PostgreSQL server, coturn on the
// simulated Internet. The model probes the computer's presence and connects over QUIC through
// the path it punches; then B's NAT changes ports for every destination, STUN goes missing, and
// the computer stops. Run by tests/traversal/netns_test.sh under scripts/with-postgres.sh --netns
// and scripts/with-desktop.sh.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "client/connection_manager.h"
#include "platform/cloud/keychain_account_key.h"
#include "platform/cloud/postgres_fixture.h"
#include "platform/defaults/user_defaults.h"
#include "platform/keychain/memory_keychain.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/storage/temp_dir.h"
#include "protocol/peer_test_support.h"
#include "remote_access/remote_directory.h"
#include "security/fakes.h"
#include "support/home_computer.h"
#include "support/pump.h"

namespace kv::client {
namespace {

using namespace std::chrono_literals;
using kv::test::awaitResult;
using kv::test::pumpUntil;
using kv::test::readText;
using Kind = ConnectionManager::Phase::Kind;
using Probe = ConnectionManager::PresenceProbe;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

bool has(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// The device in host B: the client model, with the identity and access key it got when it
// paired, on the account it joined with the passphrase. KV_E2E_MODE says what the test made of
// the way between the homes.
TEST(InternetE2EChild, Device) {
    ASSERT_FALSE(env("KV_E2E_CONNINFO").empty()) << "started by InternetPathAcrossHomes";
    const std::string mode = env("KV_E2E_MODE");
    QtScheduler sched;
    Queue& main = sched.mainQueue();
    const Bytes computer = *fromHex(env("KV_E2E_COMPUTER"));

    kv::test::MemoryKeychain keychain;
    keychain.items["device-identity"] = {base64Encode(asBytes(readText(env("KV_E2E_IDENTITY"))))};
    keychain.items["access-" + base64Encode(computer)] = {
        base64Encode(*fromHex(env("KV_E2E_ACCESS_KEY")))};
    cloud::PostgresOptions options;
    options.password = env("KV_E2E_PASSWORD");
    options.clock = &sched.clock();
    kv::test::MemoryKeychain accountKeychain;
    auto database = std::make_shared<cloud::CloudDatabase>(
        sched, cloud::makePostgresStorage(env("KV_E2E_CONNINFO"), options),
        std::make_shared<cloud::KeychainAccountKey>(accountKeychain, false));
    if (mode != "noaccount") {
        auto key = awaitResult<Result<Bytes, cloud::Error>>(
            [&](auto done) {
                database->unlockWithPassphrase(env("KV_E2E_PASSPHRASE"), main, done);
            },
            60s);
        ASSERT_TRUE(key && *key) << "the passphrase did not open the account";
    }
    // The card as the directory has it, less the router's forwarded port and any VPN, so that
    // only the automatic path can reach the computer. The directory's own refresh is not this
    // test's.
    std::optional<remote_access::RemoteEndpoint> card;
    if (mode != "noaccount") {
        remote_access::RemoteDirectory directory(database);
        ASSERT_TRUE(pumpUntil(
            [&] {
                auto cards = awaitResult<std::optional<std::vector<remote_access::RemoteEndpoint>>>(
                    [&](auto done) { directory.fetch(main, done); });
                if (cards && *cards)
                    for (const auto& c : **cards)
                        if (c.fingerprint == computer && c.supportsPunch()) card = c;
                if (card) {
                    card->publicHost.reset();
                    card->publicPort.reset();
                    card->vpnHosts.clear();
                }
                return card.has_value();
            },
            90s))
            << "no card with a punch address";
    }

    kv::test::TempDir home;
    UserDefaults defaults(home / "defaults.json");
    kv::test::FakeNotifications notes(main);
    kv::test::RecordingLog log;
    const std::string stun = mode == "nostun" ? "198.19.0.253" : env("KV_STUN");
    auto factory = makeNetworkAttemptFactory(
        nullptr, sched,
        {stun, traversal::HolePunch::kFirstStunPort, stun, traversal::HolePunch::kSecondStunPort});
    ConnectionManager m(ConnectionManager::Services{
        sched, defaults, keychain, notes, log, database, nullptr, nullptr, factory.get(), {}});
    m.addProfile("Casa", "198.18.20.2");
    MacProfile profile = m.profiles().back();
    profile.pinnedFingerprint = computer;
    m.saveProfile(profile);
    m.setSelectedID(profile.id);
    if (card) m.setRemoteEndpoints({{computer, *card}}, sched.clock().wallNow());

    // Presence first.
    m.watchPresence(true);
    if (mode == "noaccount") {
        EXPECT_TRUE(pumpUntil([&] { return m.probe() == Probe::noICloud(); }, 30s));
        return;
    }
    if (mode == "stopped") {
        EXPECT_TRUE(pumpUntil([&] { return m.probe() == Probe::silent(); }, 60s))
            << static_cast<int>(m.probe().kind);
    } else {
        ASSERT_TRUE(pumpUntil([&] { return m.probe().kind == Probe::Kind::answering; }, 60s));
        std::cout << "presence: rtt " << m.probe().rtt << " s\n";
        EXPECT_GT(m.probe().rtt, 0.0);
        EXPECT_LT(m.probe().rtt, 12.0);
    }

    // Then the connection; probing pauses while it is made. A pong brought the full card back.
    std::vector<std::string> trace;
    m.setRemoteEndpoints({{computer, *card}}, sched.clock().wallNow());
    m.connect();
    EXPECT_TRUE(pumpUntil([&] { return m.probe() == Probe::unknown(); }, 15s))
        << "probing goes on while connecting";
    ASSERT_TRUE(pumpUntil(
        [&] {
            if (!m.trace().empty()) trace = m.trace();
            return m.phase().kind != Kind::connecting;
        },
        120s));
    if (m.phase().kind == Kind::failed) {
        const auto record = defaults.string(ConnectionManager::kLastFailedConnectionKey);
        if (record) trace = {*record};
    }
    std::string shown;
    for (const auto& line : trace) shown += line + "\n";
    std::cout << "phase " << static_cast<int>(m.phase().kind) << ": " << m.phase().message << "\n"
              << shown;

    EXPECT_TRUE(has(trace, "giro 1: collegamento automatico verso " + env("KV_GW_A_WAN")));
    if (mode == "stable") {
        ASSERT_EQ(m.phase().kind, Kind::connected) << m.phase().message;
        EXPECT_TRUE(has(trace, "STUN: "));
        EXPECT_TRUE(has(trace, "→" + env("KV_GW_B_WAN") + ":"));
        EXPECT_TRUE(has(trace, "(NAT stabile)"));
        EXPECT_TRUE(has(trace, "trasporto aperto verso "));
        m.disconnect();
        pumpUntil([] { return false; }, 1s);
        return;
    }
    ASSERT_EQ(m.phase().kind, Kind::failed);
    const std::string failed = "Collegamento automatico non riuscito: ";
    if (mode == "symmetric") {
        EXPECT_TRUE(has(trace, "(NAT simmetrico)"));
        EXPECT_EQ(m.phase().message,
                  failed +
                      "il computer ha risposto, ma la rete mobile cambia porta a ogni "
                      "collegamento (NAT simmetrico) e ha bloccato il collegamento diretto.");
    } else if (mode == "nostun") {
        EXPECT_TRUE(has(trace, "STUN: nessuna risposta"));
        EXPECT_EQ(m.phase().message,
                  failed +
                      "questa rete blocca la scoperta dell'indirizzo pubblico (STUN). Prova "
                      "un'altra rete o Tailscale.");
    } else if (mode == "stopped") {
        EXPECT_TRUE(has(trace, "nessuna risposta dal computer in 16 s"));
        EXPECT_EQ(m.phase().message,
                  failed +
                      "il computer non ha risposto alla richiesta tramite il cloud: è acceso, "
                      "sveglio e con Korvaline aperto come Server?");
    }
    std::size_t passes = 0;
    for (const auto& line : trace) {
        for (auto at = line.find("secondo giro"); at != std::string::npos;
             at = line.find("secondo giro", at + 1))
            ++passes;
    }
    EXPECT_EQ(passes, 1u);
}

class InternetPathAcrossHomes : public testing::Test {
  protected:
    // The device's run in host B; true when it passed.
    bool runDevice(const QProcessEnvironment& base, const std::string& mode) {
        QProcess child;
        auto e = base;
        e.insert("KV_E2E_MODE", QString::fromStdString(mode));
        child.setProcessEnvironment(e);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start("ip", {"netns", "exec", QString::fromStdString(env("KV_NS_B")),
                           QCoreApplication::applicationFilePath(),
                           "--gtest_filter=InternetE2EChild.Device", "--gtest_brief=1"});
        if (!child.waitForStarted()) return false;
        // The computer keeps answering while the device works.
        pumpUntil([&] { return child.state() == QProcess::NotRunning; }, 280s);
        return child.state() == QProcess::NotRunning && child.exitCode() == 0;
    }
};

TEST_F(InternetPathAcrossHomes, TheModelProbesAndPunchesItsWayToTheComputer) {
    QtScheduler sched;
    kv::test::HomeComputer computer(sched.clock());
    ASSERT_NO_FATAL_FAILURE(computer.start());
    const auto e = computer.deviceEnvironment();

    EXPECT_TRUE(runDevice(e, "stable")) << computer.log();
    // The connection's report, in the computer's log.
    EXPECT_TRUE(pumpUntil(
        [&] {
            const std::string text = computer.log();
            return text.find("collegamento riuscito:") != std::string::npos &&
                   text.find("(NAT stabile)") != std::string::npos;
        },
        10s))
        << computer.log();
    EXPECT_TRUE(runDevice(e, "noaccount"));
    EXPECT_TRUE(runDevice(e, "nostun"));

    // B's NAT now maps every destination to a port of its own.
    QProcess nft;
    nft.start("ip", {"netns", "exec", QString::fromStdString(env("KV_NS_GB")), "nft", "-f",
                     QString::fromStdString(env("KV_RANDOM_FULLY"))});
    ASSERT_TRUE(nft.waitForFinished(10'000) && nft.exitCode() == 0);
    EXPECT_TRUE(runDevice(e, "symmetric")) << computer.log();
    nft.start("ip", {"netns", "exec", QString::fromStdString(env("KV_NS_GB")), "nft", "-f",
                     QString::fromStdString(env("KV_STABLE"))});
    ASSERT_TRUE(nft.waitForFinished(10'000) && nft.exitCode() == 0);

    EXPECT_TRUE(computer.stop());
    EXPECT_TRUE(runDevice(e, "stopped"));
}

}  // namespace
}  // namespace kv::client
