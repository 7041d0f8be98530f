// The server's listeners on real sockets and the production scheduler: the fallback when the
// port is taken, QUIC only on its own port, and a trusted device reaching `welcome` over QUIC.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <mutex>

#include "platform/keychain/memory_keychain.h"
#include "platform/net/net_test_support.h"
#include "platform/net/quic_transport.h"
#include "platform/net/tcp_transport.h"
#include "platform/runtime/qt_scheduler.h"
#include "protocol/peer_test_support.h"
#include "server/korvaline_server.h"
#include "session_fakes.h"
#include "taken_port.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

using test::pumpUntil;
using test::RecordingAdvertiser;
using test::RecordingLog;
using test::TakenPort;

// Drops a device's connection as its owner would and waits until it is gone. Its queue can still
// hold it while it reports its close, so the recorder its callbacks write into must outlive that.
[[nodiscard]] bool release(std::shared_ptr<PeerConnection>& peer) {
    // The weak pointer is taken while the caller still holds its reference. After the reset it
    // tells when the last owner, such as a queued task, has let go. The result is false if that
    // takes longer than the pump's time limit. The peer must not be null on entry and is null
    // afterwards.
    std::weak_ptr<PeerConnection> weak = peer;
    peer->cancel();
    peer.reset();
    return pumpUntil([&] { return weak.expired(); });
}

class ServerNetTest : public testing::Test {
  protected:
    ServerNetTest()
        : desktop(scheduler),
          defaults(tmp.path() / "defaults.json"),
          launch(tmp.path() / "autostart.desktop"),
          prefs(scheduler.clock(), defaults, launch, tmp.path() / "data") {}

    std::unique_ptr<KorvalineServer> makeServer(std::uint16_t port, bool withQuic) {
        // Without QUIC this function stays empty, which the server treats as an identity it cannot
        // get: it logs that and serves TCP alone.
        std::function<std::optional<QUICIdentity::Loaded>()> identity;
        // Asked for through the fixture's keychain at the time of the call, so a test can make
        // saving fail first and let it succeed on a later request.
        if (withQuic)
            identity = [this] { return QUICIdentity(keychain, scheduler.clock()).loadOrCreate(); };
        // The server gets references to the fixture's members, so they must outlive it. The two
        // names at the end come back as the advertised service name and the "model" entry of its
        // TXT record.
        return std::make_unique<KorvalineServer>(KorvalineServer::Environment{
            scheduler, prefs, desktop.host, log,
            SecurityMonitor::Services{scheduler, log, nullptr, nullptr, tmp.path() / "data"},
            &advertiser, identity, std::nullopt, tmp.path() / "data", port, "Mac di Marco",
            "Linux PC"});
    }

    ~ServerNetTest() override {
        // The server goes first, while the scheduler, log and advertiser it uses are all still
        // alive.
        server.reset();
        // The condition is never true, so this pumps for the full 200 ms: work the server left
        // queued runs before the members are destroyed.
        pumpUntil([] { return false; }, 200ms);
    }

    // Members are built in the order they are declared, so the scheduler and the temporary
    // directory must stay above the desktop, the defaults, the launch entry and the preferences,
    // whose constructors use them.
    QtScheduler scheduler;
    test::TempDir tmp;
    RecordingLog log;
    test::FakeDesktop desktop;
    UserDefaults defaults;
    LaunchAtLogin launch;
    Preferences prefs;
    test::MemoryKeychain keychain;
    RecordingAdvertiser advertiser;
    std::unique_ptr<KorvalineServer> server;
};

TEST_F(ServerNetTest, TakenPortFallsBackAndQuicStaysOff) {
    // Stays in scope for the whole test, so the port is held during the server's start and
    // afterwards.
    TakenPort taken;
    ASSERT_NE(taken.port, 0);
    server = makeServer(taken.port, true);
    server->start();
    // Both conditions are awaited together, so the test does not depend on whether the TCP
    // fallback or the QUIC refusal is reported first.
    ASSERT_TRUE(pumpUntil([&] {
        return server->state().kind == KorvalineServer::State::Kind::listening &&
               log.has("network: QUIC: porta UDP " + std::to_string(taken.port) + " occupata");
    }));
    EXPECT_FALSE(server->fixedPort());
    EXPECT_NE(server->port(), taken.port);
    EXPECT_NE(server->port(), 0);
    EXPECT_FALSE(server->quicPort());
    EXPECT_FALSE(server->quicCertificateHash());
    // A single advertisement, already with the port the server ended up on: the taken one was
    // never published.
    ASSERT_EQ(advertiser.published.size(), 1u);
    EXPECT_EQ(advertiser.published[0].port, server->port());
    EXPECT_EQ(advertiser.published[0].type, "_korvaline._tcp.");
    EXPECT_EQ(advertiser.published[0].name, "Mac di Marco");
    // A "port" entry of 0 goes with a server that is not on its fixed port. When the fixed port is
    // obtained, the entry holds its number.
    EXPECT_EQ(advertiser.txt.at("port"), "0");
    EXPECT_EQ(advertiser.txt.at("model"), "Linux PC");
}

TEST_F(ServerNetTest, WithoutAnIdentityQuicIsOffAndTcpServes) {
    // Used here to find a port number: it is taken, remembered and released again, so that the
    // server can bind it.
    TakenPort probe;
    const std::uint16_t port = probe.port;
    probe.release();
    server = makeServer(port, false);
    server->start();
    ASSERT_TRUE(
        pumpUntil([&] { return server->state().kind == KorvalineServer::State::Kind::listening; }));
    EXPECT_TRUE(
        log.has("network: QUIC: identità non disponibile, collegamento automatico disattivato"));
    EXPECT_TRUE(server->fixedPort());
    EXPECT_EQ(server->port(), port);
    EXPECT_EQ(advertiser.txt.at("port"), std::to_string(port));
    EXPECT_FALSE(server->quicPort());
}

// Covers both halves of the identity's life: a failed save leaves QUIC off, and a later request
// turns it on without starting the server again.
TEST_F(ServerNetTest, AnIdentityTheKeyringRefusedIsAskedForAgainWhenThePersonAsks) {
    TakenPort probe;
    const std::uint16_t port = probe.port;
    probe.release();
    keychain.failSaves = true;  // the keyring dismissed: the new identity cannot be kept
    server = makeServer(port, true);
    server->start();
    // Waits for the log line because a missing QUIC port alone could also mean that the server has
    // not got that far yet.
    ASSERT_TRUE(pumpUntil([&] {
        return log.has(
            "network: QUIC: identità non disponibile, collegamento automatico disattivato");
    }));
    EXPECT_FALSE(server->quicPort());
    EXPECT_EQ(keychain.saves, 0);

    keychain.failSaves = false;  // the person made a keyring and asks for a new check
    server->retryQuicIdentity();
    ASSERT_TRUE(pumpUntil([&] { return server->quicPort().has_value(); }));
    EXPECT_EQ(server->quicPort(), port);
    EXPECT_TRUE(server->quicCertificateHash());
    // With an identity in hand there is nothing more to ask for.
    server->retryQuicIdentity();
    // One save in total: the refused attempt was not counted, and the second retry made no new
    // identity.
    EXPECT_EQ(keychain.saves, 1);
}

// A device over its own QUIC connection to the server.
struct QuicDevice {
    // Declared before the peer, so it is destroyed after it: the peer's callbacks write into this
    // recorder.
    test::PeerRecorder events;
    std::shared_ptr<PeerConnection> peer;

    QuicDevice(const std::shared_ptr<const DeviceIdentity>& identity, const std::string& name,
               std::optional<Bytes> macFingerprint, std::uint16_t port,
               const Bytes& certificateHash, Scheduler& scheduler) {
        PeerConnection::ClientSecurity security;
        security.identity = identity;
        security.deviceName = name;
        security.pinnedServer = std::move(macFingerprint);  // none: it asks to pair
        // Callbacks are attached twice, and both before start(): those in the security settings
        // must be there when the connection is created from them, those on the peer need the peer
        // to exist.
        events.attach(security);
        peer = PeerConnection::create(std::make_unique<net::QuicClientTransport>(
                                          "127.0.0.1", port, certificateHash, scheduler.clock()),
                                      security, scheduler);
        events.attach(*peer);
        // The callback is stored in the peer itself. A shared pointer captured there would keep
        // the peer alive for ever, and release() would never see it expire.
        std::weak_ptr<PeerConnection> weak = peer;
        peer->onTransportReady = [weak] {
            if (auto p = weak.lock()) p->beginHandshake();
        };
        peer->start();
    }
    // Waits until the connection is really gone before the recorder is destroyed, and fails the
    // test if it lingers.
    ~QuicDevice() { EXPECT_TRUE(release(peer)); }
    // Searches all control messages recorded so far, so it stays true once the message has
    // arrived.
    bool got(const std::string& name) const {
        for (const auto& m : events.controls())
            if (caseName(m) == name) return true;
        return false;
    }
};

TEST_F(ServerNetTest, TrustedDeviceGetsWelcomeOverQuic) {
    const auto& ids = test::Identities::shared();
    // The device is trusted by its key's fingerprint before the server starts, so it reaches
    // `welcome` without the approval panel.
    prefs.addTrustedDevice(test::kDeviceName, ids.client->publicKey().fingerprint());
    TakenPort probe;
    const std::uint16_t port = probe.port;
    probe.release();
    server = makeServer(port, true);
    server->start();
    ASSERT_TRUE(pumpUntil([&] { return server->quicPort().has_value(); }));
    EXPECT_EQ(*server->quicPort(), port);
    ASSERT_TRUE(server->quicCertificateHash());

    // The client checks two separate things: the certificate hash for the QUIC connection and the
    // fingerprint of the server's own identity for the handshake inside it.
    QuicDevice device(ids.client, test::kDeviceName, prefs.identity()->publicKey().fingerprint(),
                      port, *server->quicCertificateHash(), scheduler);
    auto& events = device.events;
    ASSERT_TRUE(pumpUntil([&] { return events.ready() == 1; })) << test::describe(events.closes());
    device.peer->sendControl(msg::Hello{{test::kDeviceName, 2}});
    ASSERT_TRUE(pumpUntil([&] { return device.got("welcome"); }));
    EXPECT_EQ(server->clientName(), test::kDeviceName);
    // The advertisement names the device in control, and the entry disappears altogether, rather
    // than turning empty, once the device says goodbye.
    EXPECT_EQ(advertiser.txt.at("busy"), test::kDeviceName);

    device.peer->sendControl(msg::Goodbye{});
    ASSERT_TRUE(pumpUntil([&] { return !server->clientName(); }));
    EXPECT_EQ(advertiser.txt.count("busy"), 0u);
    ASSERT_TRUE(pumpUntil([&] { return events.closeCount() == 1; }));
}

// The panel waits up to 60 s while the device, told that approval is required, says nothing: QUIC
// must not call that silence idle (20 s) and drop the device.
TEST_F(ServerNetTest, ADeviceWaitingForApprovalOverQuicOutlastsTheIdleTimeout) {
    const auto& ids = test::Identities::shared();
    TakenPort probe;
    const std::uint16_t port = probe.port;
    probe.release();
    server = makeServer(port, true);
    server->start();
    ASSERT_TRUE(pumpUntil([&] { return server->quicPort().has_value(); }));

    // With no pinned server the device asks to pair, which is what brings up the approval panel.
    QuicDevice device(ids.client, test::kDeviceName, std::nullopt, port,
                      *server->quicCertificateHash(), scheduler);
    auto& events = device.events;
    ASSERT_TRUE(pumpUntil([&] { return desktop.panel.pending.has_value(); }))
        << test::describe(events.closes());

    // Five seconds past the limit: with a timeout of 20 s the silence lasts 25 s. The pump returns
    // early if the connection closes, so a failure shows without the full wait.
    const auto idle = KorvalineServer::kQuicIdleTimeout + 5s;
    pumpUntil([&] { return events.closeCount() > 0; },
              std::chrono::duration_cast<std::chrono::milliseconds>(idle));
    ASSERT_EQ(events.closeCount(), 0u) << test::describe(events.closes());
    ASSERT_TRUE(desktop.panel.pending);
    desktop.panel.finish(ApprovalPanel::Decision::approved);
    // The handshake finishes on the same connection that sat silent, which shows it was still
    // usable and not merely unreported as closed.
    ASSERT_TRUE(pumpUntil([&] { return events.ready() == 1; })) << test::describe(events.closes());
}

// True when a UDP socket can have the port: nothing else holds it.
bool udpPortFree(std::uint16_t port) {
    // The zeroed address means every local interface. If no descriptor can be had, the bind fails
    // too and the port counts as taken, so call this only while descriptors are available.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return bound;
}

TEST_F(ServerNetTest, RestartWhoseTcpListenerFailsLeavesNothingServing) {
    TakenPort probe;
    const std::uint16_t port = probe.port;
    probe.release();
    server = makeServer(port, true);
    server->start();
    ASSERT_TRUE(pumpUntil([&] {
        return server->quicPort().has_value() &&
               server->state().kind == KorvalineServer::State::Kind::listening;
    }));
    ASSERT_FALSE(udpPortFree(port));

    // The sanitizer checks an object's type through a pipe the first time it meets the type: a
    // restart that succeeds lets it meet them all while descriptors can still be had.
    server->start();
    ASSERT_TRUE(pumpUntil([&] {
        return server->quicPort().has_value() &&
               server->state().kind == KorvalineServer::State::Kind::listening;
    }));
    // No descriptor can be had while the server starts again: no TCP listener on any port.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    // Only the soft limit drops, so it can be raised again without privileges. Descriptors already
    // open keep working, but with a limit of 0 no new one can be opened.
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    // The limit is restored right after this call, before the checks, since udpPortFree() needs a
    // descriptor of its own. The failure is expected by the time start() returns: nothing is
    // pumped in between.
    server->start();
    ::setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_EQ(server->state().kind, KorvalineServer::State::Kind::failed);
    EXPECT_FALSE(server->state().error.empty());
    EXPECT_FALSE(server->quicPort());
    EXPECT_FALSE(server->quicCertificateHash());
    // The QUIC listener of the previous run must have let go of its socket as well, not just
    // vanished from the server's state.
    EXPECT_TRUE(udpPortFree(port));
    // One stop over all three starts.
    EXPECT_EQ(advertiser.stops, 1);
}

TEST_F(ServerNetTest, RefusalAndHandOverOverQuicCloseTheirConnectionsAndReleaseHeldInput) {
    const auto& ids = test::Identities::shared();
    prefs.addTrustedDevice("iPad di Anna", ids.client->publicKey().fingerprint());
    prefs.addTrustedDevice("iPhone di Luca", ids.stranger->publicKey().fingerprint());
    // The shared test identities serve as three different devices here. The server under test has
    // its own identity, which comes from the preferences.
    prefs.addTrustedDevice("Mac di Bea", ids.server->publicKey().fingerprint());
    TakenPort probe;
    const std::uint16_t port = probe.port;
    probe.release();
    server = makeServer(port, true);
    server->start();
    ASSERT_TRUE(pumpUntil([&] { return server->quicPort().has_value(); }));
    const Bytes mac = prefs.identity()->publicKey().fingerprint();
    const Bytes certificate = *server->quicCertificateHash();
    // Connects a device, completes its handshake, says hello and returns once it is either
    // welcomed or told to wait. Callers check which of the two it was.
    auto dial = [&](const std::shared_ptr<const DeviceIdentity>& identity, const std::string& name,
                    std::optional<std::string> code) {
        auto d = std::make_unique<QuicDevice>(identity, name, mac, port, certificate, scheduler);
        EXPECT_TRUE(pumpUntil([&] { return d->events.ready() == 1; }))
            << test::describe(d->events.closes());
        d->peer->sendControl(msg::Hello{{name, 2, code}});
        EXPECT_TRUE(pumpUntil([&] { return d->got("welcome") || d->got("accessPending"); }));
        return d;
    };

    auto anna = dial(ids.client, "iPad di Anna", std::nullopt);
    ASSERT_TRUE(anna->got("welcome"));
    anna->peer->sendControl(msg::Input{input::RawKey{56, true}});  // shift
    anna->peer->sendControl(msg::Input{input::Button{MouseButton::left, true}});
    // The key was sent before the button, so once the button is down the key must be too, and the
    // next check needs no wait.
    ASSERT_TRUE(pumpUntil([&] { return !desktop.input.buttonsDown.empty(); }));
    ASSERT_FALSE(desktop.input.keysDown.empty());

    // This device is trusted as well, but another one is in control, so it has to wait for the
    // panel's decision.
    auto luca = dial(ids.stranger, "iPhone di Luca", "123456");
    ASSERT_TRUE(luca->got("accessPending"));
    desktop.panel.finish(ApprovalPanel::Decision::rejected);
    ASSERT_TRUE(pumpUntil([&] { return luca->events.closeCount() == 1; }));
    EXPECT_TRUE(luca->got("accessDenied"));
    // From two sessions back to one: the refused connection is dropped while the controller's
    // stays.
    ASSERT_TRUE(pumpUntil([&] { return server->quicSessionCount() == 1; }));
    EXPECT_FALSE(desktop.input.buttonsDown.empty());  // the controller still holds it

    auto bea = dial(ids.server, "Mac di Bea", "654321");
    ASSERT_TRUE(bea->got("accessPending"));
    desktop.panel.finish(ApprovalPanel::Decision::approved);
    // Approval hands control over: the old controller is told, its connection closes, and the
    // shift key and button it still held are released so they do not stay pressed for the next
    // one.
    ASSERT_TRUE(pumpUntil([&] { return anna->events.closeCount() == 1; }));
    EXPECT_TRUE(anna->got("controlTaken"));
    EXPECT_TRUE(bea->got("welcome"));
    EXPECT_TRUE(desktop.input.buttonsDown.empty());
    EXPECT_TRUE(desktop.input.keysDown.empty());
    ASSERT_TRUE(pumpUntil([&] { return server->quicSessionCount() == 1; }));
    EXPECT_EQ(server->clientName(), "Mac di Bea");

    bea->peer->sendControl(msg::Goodbye{});
    // The count reaching 0 shows that neither the refusal, the hand-over nor the goodbye left a
    // session behind.
    ASSERT_TRUE(pumpUntil([&] { return server->quicSessionCount() == 0; }));
}

}  // namespace
}  // namespace kv
