// Remote access end to end across two homes: the real program in the server role runs in host A
// (behind a gateway with NAT-PMP and UPnP, coturn on the simulated Internet), on a private
// desktop and keyring (scripts/with-desktop.sh), with the account's cloud on the test's
// PostgreSQL server; a device in host B, behind the other home's NAT, joins the account with the
// passphrase, reads the card from the directory, pings the computer, signs a punch request and
// speaks the peer protocol over QUIC through the punched path, pinned to the card's certificate.
// Run by tests/traversal/netns_test.sh under scripts/with-postgres.sh --netns.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "platform/cloud/keychain_account_key.h"
#include "platform/cloud/postgres_fixture.h"
#include "platform/keychain/memory_keychain.h"
#include "platform/net/quic_transport.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/storage/temp_dir.h"
#include "protocol/knock.h"
#include "protocol/peer_connection.h"
#include "protocol/peer_test_support.h"
#include "remote_access/remote_directory.h"
#include "support/home_computer.h"
#include "support/pump.h"
#include "traversal/hole_punch.h"
#include "traversal/signal_records.h"

namespace kv::remote_access {
namespace {

using namespace std::chrono_literals;
namespace HP = traversal::HolePunch;
using kv::test::awaitResult;
using kv::test::pumpUntil;
using kv::test::readText;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// The device in host B. Its identity, the access key the computer gave it when they paired and
// the account's passphrase come from the test in host A.
TEST(RemoteAccessE2EChild, Device) {
    ASSERT_FALSE(env("KV_E2E_CONNINFO").empty()) << "started by RemoteAccessAcrossHomes";
    QtScheduler sched;
    Queue& main = sched.mainQueue();
    const auto stored = readText(env("KV_E2E_IDENTITY"));
    auto decoded = json::decode<DeviceIdentity::Stored>(asBytes(stored));
    ASSERT_TRUE(decoded);
    auto identity = DeviceIdentity::fromStored(*decoded);
    ASSERT_TRUE(identity);
    const Bytes accessKey = *fromHex(env("KV_E2E_ACCESS_KEY"));
    const Bytes computer = *fromHex(env("KV_E2E_COMPUTER"));

    // Joining the account: the key comes from the passphrase alone.
    kv::test::MemoryKeychain keychain;
    cloud::PostgresOptions options;
    options.password = env("KV_E2E_PASSWORD");
    options.clock = &sched.clock();
    auto database = std::make_shared<cloud::CloudDatabase>(
        sched, cloud::makePostgresStorage(env("KV_E2E_CONNINFO"), options),
        std::make_shared<cloud::KeychainAccountKey>(keychain, false));
    auto key = awaitResult<Result<Bytes, cloud::Error>>(
        [&](auto done) { database->unlockWithPassphrase(env("KV_E2E_PASSPHRASE"), main, done); },
        60s);
    ASSERT_TRUE(key && *key) << "the passphrase did not open the account";

    // The card, once it carries the punch candidate.
    RemoteDirectory directory(database);
    std::optional<RemoteEndpoint> card;
    ASSERT_TRUE(pumpUntil(
        [&] {
            auto cards = awaitResult<std::optional<std::vector<RemoteEndpoint>>>(
                [&](auto done) { directory.fetch(main, done); });
            if (cards && *cards)
                for (const RemoteEndpoint& c : **cards)
                    if (c.fingerprint == computer && c.punch) card = c;
            return card.has_value();
        },
        90s))
        << "no card with a punch candidate in the directory";
    EXPECT_EQ(card->punch->host, env("KV_GW_A_WAN"));
    EXPECT_TRUE(card->online);
    ASSERT_TRUE(card->quicCertificate);
    ASSERT_EQ(card->quicCertificate->size(), 32u);
    std::cout << "CARD " << asString(*card->toJson()) << "\n";

    // Presence: a ping for another computer stays where it is; this computer's is answered with
    // its lock state.
    HP::Ping other{QUuid::createUuid(), Bytes(32, 0x77), sched.clock().wallNow(), {}};
    other.sign(accessKey);
    HP::Ping ping{QUuid::createUuid(), computer, sched.clock().wallNow(), {}};
    ping.sign(accessKey);
    for (const HP::Ping* p : {&other, &ping}) {
        auto sent = awaitResult<Result<void, cloud::Error>>(
            [&](auto done) { HP::sendPing(database, *p, main, done); });
        ASSERT_TRUE(sent && *sent);
    }
    auto pong = awaitResult<std::optional<HP::Pong>>(
        [&](auto done) { HP::awaitPong(sched, database, ping.id, 20, {}, main, done); }, 40s);
    ASSERT_TRUE(pong && *pong) << "no pong";
    ASSERT_TRUE((*pong)->screenLocked.has_value());
    EXPECT_FALSE(*(*pong)->screenLocked) << "the test's desktop is not locked";
    EXPECT_TRUE((*pong)->endpoint.has_value());
    auto batch = awaitResult<Result<HP::SignalBatch, traversal::CloudTimedError>>([&](auto done) {
        HP::fetchSignals(database, HP::signalZoneID(), std::nullopt, main, done);
    });
    ASSERT_TRUE(batch && *batch);
    bool otherKept = false;
    for (const auto& [id, p] : (*batch)->pings) otherKept |= p.id == other.id;
    EXPECT_TRUE(otherKept) << "a ping for another computer was deleted";

    // The punch: this side's mapping from STUN, a signed request, the computer's answer.
    auto socketQueue = sched.makeSerialQueue("device-quic");
    auto port = net::UdpPort::open(socketQueue, 0);
    ASSERT_TRUE(port);
    auto mapped = awaitResult<std::optional<HP::Mapping>>([&](auto done) {
        HP::mapping(sched, *port,
                    {env("KV_STUN"), HP::kFirstStunPort, env("KV_STUN"), HP::kSecondStunPort}, main,
                    done);
    });
    ASSERT_TRUE(mapped && *mapped);
    EXPECT_EQ((*mapped)->candidate.host, env("KV_GW_B_WAN"));
    HP::Request request{QUuid::createUuid(),     computer, {(*mapped)->candidate},
                        sched.clock().wallNow(), {},       (*mapped)->isStable};
    request.sign(accessKey);
    auto asked = awaitResult<Result<void, cloud::Error>>(
        [&](auto done) { HP::sendPunchRequest(database, request, main, done); });
    ASSERT_TRUE(asked && *asked);
    auto answer = awaitResult<std::optional<HP::Answer>>(
        [&](auto done) { HP::awaitAnswer(sched, database, request.id, 20, {}, main, done); }, 40s);
    ASSERT_TRUE(answer && *answer) << "the computer never answered the punch request";
    EXPECT_EQ((*answer)->candidate, *card->punch);

    // QUIC through the punched path, pinned to the card's certificate, and the peer protocol.
    PeerConnection::ClientSecurity security;
    security.identity = *identity;
    security.deviceName = kv::test::kDeviceName;
    security.pinnedServer = card->fingerprint;
    // From outside the computer's local networks a device knocks with its access key.
    security.knock = [&sched, accessKey] {
        return std::optional<Bytes>(Knock::make(accessKey, sched.clock().wallNow()));
    };
    kv::test::PeerRecorder events;
    events.attach(security);
    auto peer =
        PeerConnection::create(HP::dial(*port, (*answer)->candidate,
                                        HP::quicParameters(*card->quicCertificate), sched.clock()),
                               security, sched);
    events.attach(*peer);
    std::weak_ptr<PeerConnection> weak = peer;
    peer->onTransportReady = [weak] {
        if (auto p = weak.lock()) p->beginHandshake();
    };
    peer->start();
    ASSERT_TRUE(pumpUntil([&] { return events.ready() == 1; }, 30s))
        << kv::test::describe(events.closes());
    peer->sendControl(msg::Hello{{kv::test::kDeviceName, 2}});
    std::optional<ServerWelcome> welcome;
    ASSERT_TRUE(pumpUntil(
        [&] {
            for (const auto& m : events.controls())
                if (auto* w = std::get_if<msg::Welcome>(&m)) welcome = w->welcome;
            return welcome.has_value();
        },
        20s));
    EXPECT_EQ(welcome->macName, card->macName);
    peer->sendControl(msg::Goodbye{});
    pumpUntil([&] { return events.closeCount() == 1; }, 5s);
    peer->cancel();
    pumpUntil([] { return false; }, 300ms);
}

TEST(RemoteAccessAcrossHomes, ADeviceBehindAnotherNatFindsPingsAndReachesTheComputer) {
    QtScheduler sched;
    kv::test::HomeComputer computer(sched.clock());
    ASSERT_NO_FATAL_FAILURE(computer.start());

    QProcess child;
    child.setProcessEnvironment(computer.deviceEnvironment());
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start("ip", {"netns", "exec", QString::fromStdString(env("KV_NS_B")),
                       QCoreApplication::applicationFilePath(),
                       "--gtest_filter=RemoteAccessE2EChild.Device", "--gtest_brief=1"});
    ASSERT_TRUE(child.waitForStarted());
    // The computer keeps answering while the device works.
    pumpUntil([&] { return child.state() == QProcess::NotRunning; }, 240s);
    EXPECT_EQ(child.exitCode(), 0) << "the device's side failed; the computer's log:\n"
                                   << computer.log();

    // The computer's side of the exchange, in its own words.
    const std::string text = computer.log();
    EXPECT_NE(text.find("ping da un dispositivo abbinato: risposto"), std::string::npos) << text;
    EXPECT_NE(text.find("risposta inviata: computer " + env("KV_GW_A_WAN") + ":51920"),
              std::string::npos)
        << text;
    EXPECT_TRUE(computer.stop());
}

}  // namespace
}  // namespace kv::remote_access
