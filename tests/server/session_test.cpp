// Client sessions on virtual time: a real client-role connection drives each session over an
// in-memory transport pair, against a scripted server and desktop.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "protocol/knock.h"
#include "protocol/memory_transport.h"
#include "protocol/peer_test_support.h"
#include "server/client_session.h"
#include "server/log_lines.h"
#include "session_fakes.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::Identities;
using test::kDeviceName;
using test::MemoryEnd;
using test::MemoryTransport;
using test::PeerRecorder;
using Decision = ApprovalPanel::Decision;
using ControlDecision = SessionServer::ControlDecision;
using EventKind = SecurityEvent::Kind;

// The address a session is created with decides its rules: the private one counts as local network
// unless the desktop reports a tunnel, while the one from the block reserved for documentation
// counts as Internet and needs a knock.
constexpr const char* kLocal = "192.168.1.20";
constexpr const char* kRemote = "203.0.113.5";
constexpr const char* kLog = "remote-access.log";

const Identities& ids() { return Identities::shared(); }

// Returns a copy of the first match, not the latest. When a kind occurs several times, as Pong
// does under a heartbeat, tests that want the newest look at the back of the list instead.
template <class M>
std::optional<M> find(const std::vector<ControlMessage>& messages) {
    for (const auto& m : messages)
        if (auto* hit = std::get_if<M>(&m)) return *hit;
    return std::nullopt;
}

// Matches a fragment anywhere in a line, so a test can name just the part of a log message it is
// about.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// One device: a client-role connection and the session that serves it.
struct Device {
    // Both raw ends stay reachable so that a test can act below the protocol: cancel the device's
    // end to simulate a lost device, or read the sealed frames the session put on the wire.
    std::shared_ptr<MemoryEnd> clientEnd, serverEnd;
    std::shared_ptr<PeerConnection> peer;
    PeerRecorder events;
    // The server owns the session; it lets go of it when the session ends.
    std::weak_ptr<ClientSession> weak;

    // Null once the session has ended and nothing else holds it. A test that inspects a session
    // after its close must take this pointer beforehand and keep it.
    std::shared_ptr<ClientSession> session() const { return weak.lock(); }
    std::vector<std::string> received() const { return test::messageNames(events.controls()); }
    // This is the device's view. A session can already report isClosed() while the device hears of
    // it only after the next run().
    bool closed() const { return events.closeCount() > 0; }
    void send(const ControlMessage& m) { peer->sendControl(m); }
};

// The defaults describe a device that already knows the server and offers no knock, which is
// enough for the local network once trust() was called. Tests override single fields with
// designated initializers, which must follow the order of declaration.
struct ClientOptions {
    bool pinned = true;  // pins the Mac's fingerprint, so no pairing is asked for
    std::shared_ptr<const DeviceIdentity> identity = ids().client;
    std::string name = kDeviceName;
    // When absent, no knock callback is installed at all, and a session from the Internet then
    // fails its handshake.
    std::optional<Bytes> knockKey;
};

// One virtual scheduler drives both the server and the device, so a test moves time itself and can
// check a deadline to the millisecond. The usual order is trust() if wanted, connect(), a hello,
// then run() to deliver what was sent; replies and events are read afterwards.
class SessionTest : public testing::Test {
  protected:
    // The tests dereference these identities without checking them, so their absence has to show
    // up here first.
    static void SetUpTestSuite() { ASSERT_TRUE(ids().client && ids().stranger); }
    // A fixed wall clock makes the values taken from wallNow(), such as knocks and the expiry of
    // invites, the same on every run.
    void SetUp() override { sched.setWallStart(Date::fromSince1970(1'750'000'000)); }

    // Reads the current server's identity, so it has to be called again after a test has replaced
    // the server.
    Bytes macFingerprint() { return server->preferences.identity()->publicKey().fingerprint(); }
    // Writes only to the preferences. The verifier does not learn the device's access key from
    // this, so Internet tests pass the key to setKeys() themselves. The trust is gone when the
    // server is replaced.
    void trust(const std::shared_ptr<const DeviceIdentity>& identity) {
        server->preferences.addTrustedDevice(kDeviceName, identity->publicKey().fingerprint());
    }

    // Builds the two ends, hands one to a new session and the other to a client connection, starts
    // both and runs whatever is due. On return the handshake has finished, failed or stopped at a
    // panel waiting for a decision, but a close that comes after a delay has not happened yet.
    std::unique_ptr<Device> connect(const std::string& address, ClientOptions options = {}) {
        auto d = std::make_unique<Device>();
        auto [a, b] = MemoryEnd::makePair();
        d->clientEnd = a;
        d->serverEnd = b;
        auto session =
            ClientSession::create(std::make_unique<MemoryTransport>(b), *server, address);
        // The list holds the only lasting strong pointer; the local one goes at return and Device
        // keeps a weak one. That is how tests can tell that the server has let go of an ended
        // session.
        server->sessions.push_back(session);
        d->weak = session;

        PeerConnection::ClientSecurity c;
        c.identity = options.identity;
        c.deviceName = options.name;
        // An unpinned device has no fingerprint to compare with, so it asks for pairing even if
        // the server already trusts it.
        if (options.pinned) c.pinnedServer = macFingerprint();
        if (options.knockKey) {
            // The knock is made when the connection asks for it, with the wall time of that
            // moment. The key is captured by value because options ends with this function, while
            // the callback lives on.
            c.knock = [this, key = *options.knockKey] {
                return std::optional<Bytes>(Knock::make(key, sched.wallNow()));
            };
        }
        // The recorder is attached twice: to the security settings before the connection is built
        // from them, so that it sees the pairing code, and then to the connection for its later
        // events.
        d->events.attach(c);
        d->peer = PeerConnection::create(std::make_unique<MemoryTransport>(a), c, sched);
        d->events.attach(*d->peer);
        // The callback belongs to the connection, so it holds a weak pointer; a strong one would
        // keep the connection alive forever.
        std::weak_ptr<PeerConnection> peer = d->peer;
        d->peer->onTransportReady = [peer] {
            if (auto p = peer.lock()) p->beginHandshake();
        };
        session->start();
        d->peer->start();
        run();
        return d;
    }

    // A trusted device from the local network that said hello and got control.
    std::unique_ptr<Device> controlling(const std::string& address = kLocal,
                                        std::int64_t version = 2) {
        // Trust must come before connect(), because the handshake already decides whether the
        // device gets in.
        trust(ids().client);
        auto d = connect(address);
        d->send(msg::Hello{{kDeviceName, version}});
        run();
        // EXPECT is needed here: the ASSERT macros return without a value, which does not compile
        // in a function that returns one.
        EXPECT_TRUE(d->session() && d->session()->controlling());
        return d;
    }

    // Events the monitor recorded, once its hold-back has passed.
    std::vector<SecurityEvent> securityEvents() {
        // Reading the events moves the clock. Checks that depend on elapsed time, and messages
        // that must go out before a deadline, belong before this call.
        sched.advance(SecurityMonitor::kHoldBack + 100ms);
        return server->monitor.recent();
    }
    // Returns the first event of that kind, or nothing. Each call goes through securityEvents()
    // and so advances the clock again; two calls in one expression advance it twice.
    std::optional<SecurityEvent> event(EventKind kind) {
        for (const auto& e : securityEvents())
            if (e.kind == kind) return e;
        return std::nullopt;
    }

    // Tests take a mark just before the action they study and later read only the lines after it,
    // so lines from the setup or an earlier case don't count.
    std::size_t logMark() const { return test::logMessages(kLog).size(); }
    std::vector<std::string> logSince(std::size_t mark) const {
        return test::logMessagesSince(kLog, mark);
    }

    // Runs the work that is due without reaching timers set for later. A session with a 15 s
    // deadline survives this call, and a span measured around it stays exact.
    void run() { sched.runUntilIdle(); }

    test::VirtualScheduler sched;
    test::TempDir tmp;
    // Held by pointer so that table tests can give each case a new server with its own directory,
    // starting with no trust, failures or cool-downs. The scheduler and directory are declared
    // earlier and therefore outlive it.
    std::unique_ptr<test::FakeServer> server =
        std::make_unique<test::FakeServer>(sched, tmp.path());
    // Bound once, to the first server. A test that replaces the server must go through
    // server->desktop from then on.
    test::FakeDesktop& desktop = server->desktop;
};

// ---- pairing and authentication ----

TEST_F(SessionTest, LocalPairingApprovedThroughThePanelGrantsAccessAndHandsOverTheKey) {
    // Without a pin the device asks to pair, and on the local network that request goes to the
    // panel. connect() returns with the handshake suspended there, so the session is still alive
    // and not yet ready.
    auto d = connect(kLocal, {.pinned = false});
    auto session = d->session();

    ASSERT_EQ(desktop.panel.shown.size(), 1u);
    const auto& request = desktop.panel.shown[0];
    EXPECT_TRUE(std::holds_alternative<ApprovalPanel::Pairing>(request.kind));
    EXPECT_EQ(request.deviceName, kDeviceName);
    // Device and panel must show the same code, since comparing the two is how the person at the
    // computer recognizes the device.
    EXPECT_EQ(d->events.pairingCodes(), std::vector{request.code});
    const Bytes fp = ids().client->publicKey().fingerprint();
    std::string shortForm;
    // The panel shows just the first eight bytes of the fingerprint, as two hexadecimal digits
    // each with colons between them. The buffer of four holds a colon, two digits and the
    // terminating zero.
    for (int i = 0; i < 8; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, i ? ":%02X" : "%02X", fp[i]);
        shortForm += byte;
    }
    EXPECT_EQ(request.fingerprint, shortForm);
    // The owner ties the request to its session, so that closing another session does not withdraw
    // it.
    EXPECT_EQ(request.owner, session.get());

    // The panel holds the session past the 15 s deadline.
    sched.advance(40s);
    EXPECT_FALSE(d->closed());
    EXPECT_EQ(d->events.ready(), 0);

    desktop.panel.finish(Decision::approved);
    run();
    EXPECT_EQ(d->events.ready(), 1);
    EXPECT_TRUE(server->preferences.isTrusted(fp));
    auto key = find<msg::AccessKey>(d->events.controls());
    ASSERT_TRUE(key);
    // The device receives exactly the key stored for its fingerprint, the one its later knocks
    // from the Internet are checked against.
    EXPECT_EQ(key->key, server->preferences.accessKey(fp));
    EXPECT_EQ(key->key.size(), 32u);
    EXPECT_EQ(d->received().front(), "accessKey");

    // On the wire: access result 3, then 1, then the key (a one-byte result seals to 18 bytes).
    auto frames = test::framesIn(d->serverEnd->sent());
    // At least four frames must exist before the indexes below are used.
    ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(frames[0].kind, 10);
    EXPECT_EQ(frames[1].payload.size(), 18u);
    EXPECT_EQ(frames[2].payload.size(), 18u);
    // The key message carries 32 bytes of key, so its sealed form has to be longer than that of a
    // one-byte result.
    EXPECT_GT(frames[3].payload.size(), 18u);
    EXPECT_TRUE(d->peer->sawApprovalRequired());

    // The next knock with that key opens the door, and the published keys were refreshed.
    EXPECT_TRUE(
        server->verifier.verifyLocked(*Knock::parse(Knock::make(key->key, sched.wallNow()))));
    EXPECT_EQ(server->remoteAccess.updates, 1);
    EXPECT_EQ(session->connectionRoute(), "rete locale");

    // Events are read last because doing so moves the clock.
    auto paired = event(EventKind::devicePaired);
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->title, "Nuovo dispositivo autorizzato");
    EXPECT_EQ(paired->body,
              "«iPad di Anna» è stato abbinato a Mac di Marco da 192.168.1.20 "
              "(rete locale).");
}

TEST_F(SessionTest, LocalPairingDecisionsOtherThanApproval) {
    // All three outcomes refuse the device, but they differ in their traces. An explicit rejection
    // starts the cool-down and counts as one failure; a timeout leaves an event only; a cancelled
    // request leaves nothing at all.
    struct Case {
        Decision decision;
        const char* title;  // of the pairingRejected event; null: none
        bool coolsDown;
        std::size_t failures;
    } cases[] = {
        {Decision::rejected, "Abbinamento rifiutato", true, 1},
        {Decision::timedOut, "Abbinamento scaduto", false, 0},
        {Decision::cancelled, nullptr, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.decision));
        // A new server per case is essential: the rejection in the first row starts a cool-down
        // for this same address, which would keep the panel from opening in the next row.
        server =
            std::make_unique<test::FakeServer>(sched, tmp.path() / std::to_string(int(c.decision)));
        auto d = connect(kLocal, {.pinned = false});
        server->desktop.panel.finish(c.decision);
        sched.advance(1s);

        ASSERT_EQ(d->events.closeCount(), 1u);
        EXPECT_TRUE(test::closedWith(d->events.closes()[0], SecureChannelError::rejected));
        EXPECT_EQ(d->events.ready(), 0);
        EXPECT_FALSE(server->preferences.isTrusted(ids().client->publicKey().fingerprint()));
        // These two are read before event() is called, while only one second has passed since the
        // decision.
        EXPECT_EQ(server->monitor.canRequestPairing(kLocal), !c.coolsDown);
        EXPECT_EQ(server->monitor.failureCount(kLocal), c.failures);
        auto rejected = event(EventKind::pairingRejected);
        // A null title stands for no event, so the presence of the event is compared with the
        // presence of a title.
        EXPECT_EQ(rejected.has_value(), c.title != nullptr);
        if (rejected) {
            EXPECT_EQ(rejected->title, c.title);
            EXPECT_TRUE(rejected->body.starts_with(
                "«iPad di Anna» da 192.168.1.20 ha chiesto di controllare Mac di Marco: "));
        }
        // The refusal was recorded where it was decided: no failed attempt on top.
        EXPECT_FALSE(event(EventKind::authFailed) || event(EventKind::unauthenticated));
        EXPECT_TRUE(server->sessions.empty());
    }
}

// The refusal happens at 0 s. The attempt at 20 s is refused without a panel, and the one at 31 s
// gets a panel again. This also shows that a silently refused attempt does not renew the
// cool-down: counted from 20 s, it would have lasted until 50 s.
TEST_F(SessionTest, RefusedPairingIsDeniedSilentlyForThirtySeconds) {
    auto first = connect(kLocal, {.pinned = false});
    desktop.panel.finish(Decision::rejected);
    sched.advance(20s);

    auto second = connect(kLocal, {.pinned = false});
    sched.advance(1s);
    EXPECT_EQ(desktop.panel.shown.size(), 1u) << "no panel during the cool-down";
    ASSERT_EQ(second->events.closeCount(), 1u);
    EXPECT_TRUE(test::closedWith(second->events.closes()[0], SecureChannelError::rejected));

    sched.advance(10s);
    auto third = connect(kLocal, {.pinned = false});
    EXPECT_EQ(desktop.panel.shown.size(), 2u);
    // Still open because its request is now waiting on the panel.
    EXPECT_FALSE(third->closed());
}

// The panel takes one request at a time. The second device has its own address and identity, so
// its refusal comes from the busy panel and not from anything recorded about the first.
TEST_F(SessionTest, ClosingWithdrawsOnlyItsOwnPanelRequest) {
    auto first = connect(kLocal, {.pinned = false});
    auto second = connect("192.168.1.21", {.pinned = false, .identity = ids().stranger});
    // The panel was busy: the second request was answered at once.
    EXPECT_EQ(desktop.panel.shown.size(), 1u);
    sched.advance(1s);
    EXPECT_TRUE(second->closed());
    EXPECT_TRUE(desktop.panel.pending) << "another session's close leaves the panel alone";

    // Cutting the transport closes the first session, and that close must finish its own pending
    // request as cancelled. Otherwise the panel would keep asking about a device that has gone.
    first->clientEnd->cancel();  // the device gives up
    run();
    EXPECT_EQ(desktop.panel.finished, std::vector{Decision::cancelled});
    EXPECT_FALSE(desktop.panel.pending);
    EXPECT_TRUE(server->sessions.empty());
}

// The device offers no knock, so the session closes with a protocol violation before the question
// of trust matters. Unlike a refused VPN connection, this counts as a failed attempt.
TEST_F(SessionTest, InternetDemandsAKnock) {
    auto d = connect(kRemote);
    sched.advance(1s);
    EXPECT_EQ(d->events.closeCount(), 1u);
    EXPECT_EQ(d->events.ready(), 0);
    EXPECT_EQ(server->monitor.failureCount(kRemote), 1u);
    auto failed = event(EventKind::authFailed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->title, "Tentativo di accesso bloccato");
    EXPECT_EQ(failed->body,
              "Verifica crittografica fallita da 203.0.113.5 (protocolViolation). Connessione "
              "chiusa.");
    // The event names its source address, which ties it to the failure counted for that address.
    EXPECT_EQ(failed->sources, std::vector<std::string>{kRemote});
}

TEST_F(SessionTest, InternetTrustedDeviceKnocksWithItsKey) {
    trust(ids().client);
    const Bytes key = *server->preferences.accessKey(ids().client->publicKey().fingerprint());
    // trust() changed the preferences only, so the verifier must be given the key before the knock
    // arrives.
    server->verifier.setKeys({key});
    // One failure is recorded in advance, so that the zero at the end proves the successful login
    // cleared it.
    server->monitor.recordFailure(kRemote);

    auto d = connect(kRemote, {.knockKey = key});
    EXPECT_EQ(d->events.ready(), 1);
    auto session = d->session();
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->fromInternet());
    EXPECT_EQ(session->connectionRoute(), "Internet");
    EXPECT_EQ(find<msg::AccessKey>(d->events.controls())->key, key);
    EXPECT_EQ(server->monitor.failureCount(kRemote), 0u) << "a success clears the failures";
}

// The invite's key serves twice: the knock made from it lets the connection through, and it then
// stands in for the approval at the panel. Success uses up the invite, which is shown by trying
// the same key again with another identity.
TEST_F(SessionTest, InternetPairingByInviteIsSingleUse) {
    server->invitations.create("Marco", macFingerprint());
    ASSERT_EQ(server->invitations.active().size(), 1u);
    // Copied, because the invite is removed as soon as it is used and the key is needed again for
    // the second attempt.
    const Bytes inviteKey = server->invitations.active().begin()->second.key;
    server->verifier.setKeys(server->invitations.activeKeys());
    const auto mark = logMark();

    auto d = connect(kRemote, {.pinned = false, .knockKey = inviteKey});
    EXPECT_EQ(d->events.ready(), 1);
    EXPECT_TRUE(desktop.panel.shown.empty()) << "an invite needs no one at the Mac";
    EXPECT_TRUE(server->preferences.isTrusted(ids().client->publicKey().fingerprint()));
    EXPECT_TRUE(find<msg::AccessKey>(d->events.controls()));
    EXPECT_TRUE(server->invitations.active().empty());
    EXPECT_TRUE(contains(logSince(mark),
                         "abbinamento da remoto con invito: «iPad di Anna» (invito di «Marco»)"));
    // Pairing by invite records two events of the same kind, and event() would return just the
    // first. They are collected and sorted so that the check does not depend on the order in which
    // they were recorded.
    std::vector<std::string> bodies;
    for (const auto& e : securityEvents())
        if (e.kind == EventKind::devicePaired) bodies.push_back(e.title + ": " + e.body);
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies, (std::vector<std::string>{
                          "Dispositivo abbinato con un invito: «iPad di Anna» è stato abbinato da "
                          "203.0.113.5 con l'invito creato da «Marco».",
                          "Nuovo dispositivo autorizzato: «iPad di Anna» è stato abbinato a Mac di "
                          "Marco da 203.0.113.5 (Internet).",
                      }));

    // The keys were refreshed without the used invite: its knock no longer opens the door.
    auto other =
        connect(kRemote, {.pinned = false, .identity = ids().stranger, .knockKey = inviteKey});
    // The refusal is given a second to reach the device before its close is counted.
    sched.advance(1s);
    EXPECT_EQ(other->events.ready(), 0);
    EXPECT_EQ(other->events.closeCount(), 1u);
    EXPECT_EQ(server->monitor.failureCount(kRemote), 1u) << "the refused knock";
    EXPECT_TRUE(event(EventKind::authFailed));
}

// A valid knock admits the connection but does not permit pairing. Since the device is unpinned it
// asks to pair, the key belongs to no invite, and the request is refused although the device is
// already trusted.
TEST_F(SessionTest, InternetPairingWithoutAnInviteIsBlocked) {
    // A trusted device whose knock used its own key but that asks to pair again.
    trust(ids().client);
    const Bytes key = *server->preferences.accessKey(ids().client->publicKey().fingerprint());
    server->verifier.setKeys({key});

    auto d = connect(kRemote, {.pinned = false, .knockKey = key});
    sched.advance(1s);
    EXPECT_EQ(d->events.ready(), 0);
    ASSERT_EQ(d->events.closeCount(), 1u);
    EXPECT_TRUE(test::closedWith(d->events.closes()[0], SecureChannelError::rejected));
    // The blocked pairing counts as one failure, like a rejection at the panel.
    EXPECT_EQ(server->monitor.failureCount(kRemote), 1u);
    auto blocked = event(EventKind::pairingRejected);
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->title, "Abbinamento da Internet bloccato");
    EXPECT_EQ(blocked->body,
              "«iPad di Anna» da 203.0.113.5 ha tentato un abbinamento da Internet: "
              "consentito solo in rete locale o VPN.");
}

TEST_F(SessionTest, AttemptsThatNeverAuthenticateAreReported) {
    // A connection can end without logging in in four ways, each from its own address so that the
    // shared monitor keeps them apart. Only the one that sent bytes counts at once; the silent
    // ones may still turn out to be harmless parallel attempts, so they count later.
    struct Case {
        const char* name;
        const char* address;
        bool sendBytes;
        Duration wait;         // after which the session has closed
        std::size_t failures;  // at once; silent ones count after the monitor's delay
    } cases[] = {
        {"bytes, then the end", "192.168.1.30", true, 0s, 1},
        {"silent end", "192.168.1.31", false, 0s, 0},
        {"silent until the local deadline", "192.168.1.32", false, 15s, 0},
        {"silent until the Internet deadline", "203.0.113.33", false, 6s, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [a, b] = MemoryEnd::makePair();
        auto session =
            ClientSession::create(std::make_unique<MemoryTransport>(b), *server, c.address);
        server->sessions.push_back(session);
        std::weak_ptr<ClientSession> weak = session;
        // The device's end is started without a client connection on it, so nothing is sent unless
        // the test injects it.
        a->start(sched.makeSerialQueue("silent device"));
        session->start();
        // Now only the server holds the session, and weak.expired() shows that it has let go.
        session.reset();
        run();
        if (c.sendBytes) {
            // A knock nobody asked for on the local network: harmless, but bytes all the same.
            b->inject(*FrameEncoder::encode(Bytes(Knock::kSize, 0), 12));
            run();
        }
        // A zero wait means the device hangs up. In the other rows nobody does, and the session
        // must close itself: still there 1 ms before the deadline, gone at exactly 15 s for a
        // local address or 6 s for one from the Internet.
        if (c.wait == 0s) {
            b->injectEnd();
            run();
        } else {
            sched.advance(c.wait - 1ms);
            EXPECT_FALSE(weak.expired()) << "closed before its deadline";
            sched.advance(1ms);
        }
        EXPECT_TRUE(weak.expired());
        EXPECT_EQ(server->monitor.failureCount(c.address), c.failures);

        // After the delay the silent rows have gone from 0 to 1, while the row with bytes is still
        // at 1: it must not be counted a second time.
        sched.advance(SecurityMonitor::kSilentDelay + 2s);
        EXPECT_EQ(server->monitor.failureCount(c.address), 1u);
        const auto recent = server->monitor.recent();
        // The server is not replaced between rows, so events of earlier rows are still in the list
        // and the address has to select the right one.
        const auto unauthenticated = std::find_if(recent.begin(), recent.end(), [&](auto& e) {
            return e.kind == EventKind::unauthenticated && e.sources[0] == c.address;
        });
        ASSERT_NE(unauthenticated, recent.end());
        EXPECT_EQ(unauthenticated->title, "Connessione non autenticata");
        EXPECT_EQ(unauthenticated->body,
                  std::string(c.address) + " si è collegato a Mac di Marco senza autenticarsi.");
    }
}

// A device dials every path to the computer at once and drops the losers unheard, some from
// another of its addresses: those are no unauthenticated connections. Silence apart from such a
// connect still is.
TEST_F(SessionTest, TheDroppedParallelAttemptsOfADeviceThatGotInAreNotReported) {
    // Timing decides here, not the address, since the winner comes from kLocal in all rows. A
    // silent connection 0 s or 1.5 s before the login is forgiven; one 5 s before it is too old to
    // belong to the same connect and counts as a failure.
    struct Case {
        const char* name;
        const char* address;
        Duration before;  // the silent connection came this long before the device's
        std::size_t failures;
    } cases[] = {
        {"with the device's own, from its other address", "192.168.1.41", 0s, 0},
        {"a moment before it", "192.168.1.42", 1500ms, 0},
        {"well before it", "192.168.1.43", 5s, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server = std::make_unique<test::FakeServer>(sched, tmp.path() / std::to_string(&c - cases));
        trust(ids().client);
        auto [a, b] = MemoryEnd::makePair();
        auto silent =
            ClientSession::create(std::make_unique<MemoryTransport>(b), *server, c.address);
        server->sessions.push_back(silent);
        a->start(sched.makeSerialQueue("dropped attempt"));
        silent->start();
        // Dropping the local pointer leaves the server as the owner, as for a real incoming
        // connection.
        silent.reset();
        sched.advance(c.before);
        // Dropped as the winner's transport opened, before the winner got in.
        b->injectEnd();
        run();
        // The winning login comes from a different address than the silent attempt, so forgiveness
        // cannot rest on matching addresses.
        auto d = connect(kLocal);
        ASSERT_TRUE(d->session() && d->session()->isAuthenticated());

        // Only after the monitor's delay is it settled whether a silent connection counts; an
        // earlier zero would prove nothing.
        sched.advance(SecurityMonitor::kSilentDelay + 2s);
        EXPECT_EQ(server->monitor.failureCount(c.address), c.failures);
        const auto recent = server->monitor.recent();
        // Counts the events from all addresses, so a report under the winner's address would be
        // noticed too.
        EXPECT_EQ(std::count_if(recent.begin(), recent.end(),
                                [](auto& e) { return e.kind == EventKind::unauthenticated; }),
                  static_cast<std::ptrdiff_t>(c.failures));
    }
}

TEST_F(SessionTest, VPNRule) {
    struct Case {
        const char* address;
        bool tunnel, allowVPN, refused;
        const char* route;
    } cases[] = {
        {kLocal, true, false, true, nullptr},
        {kLocal, true, true, false, "VPN"},
        {"100.64.1.2", false, false, false, "VPN"},
        {kLocal, false, false, false, "rete locale"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + (c.tunnel ? " tunnel" : ""));
        server = std::make_unique<test::FakeServer>(sched, tmp.path() / std::to_string(&c - cases));
        // The tunnel and the preference are set before connect(), because the session judges its
        // route as the connection comes in.
        server->desktop.tunnel = c.tunnel;
        server->preferences.setAllowVPN(c.allowVPN);
        trust(ids().client);
        auto d = connect(c.address);
        auto session = d->session();
        // A refused session also exists at this point: it stays for 300 ms so that the error can
        // reach the device.
        ASSERT_TRUE(session);
        if (!c.refused) {
            EXPECT_EQ(session->connectionRoute(), c.route);
            EXPECT_FALSE(session->isRejected());
            continue;
        }
        // The error is the only message. A refused device gets no access key, although it is
        // trusted and its handshake succeeded.
        EXPECT_EQ(d->received(), std::vector<std::string>{"error"});
        EXPECT_EQ(find<msg::Error>(d->events.controls())->message,
                  "Le connessioni via VPN sono disattivate sul computer.");
        // This hello arrives while the refused session is waiting to close. It must not reach the
        // server, or the device could still be given control.
        d->send(msg::Hello{{kDeviceName, 2}});
        sched.advance(299ms);
        EXPECT_FALSE(d->closed());
        EXPECT_TRUE(server->calls.empty()) << "a refused session handles nothing";
        sched.advance(1ms);
        EXPECT_TRUE(d->closed());
        auto blocked = event(EventKind::blocked);
        ASSERT_TRUE(blocked);
        EXPECT_EQ(blocked->title, "Connessione VPN rifiutata");
        EXPECT_EQ(blocked->body,
                  "«iPad di Anna» da 192.168.1.20: le connessioni via VPN sono "
                  "disattivate su Mac di Marco.");
        // The device proved who it is and was turned away by a setting, so neither a failure nor
        // an unauthenticated connection is recorded.
        EXPECT_EQ(server->monitor.failureCount(c.address), 0u);
        EXPECT_FALSE(event(EventKind::unauthenticated));
    }
}

// ---- control ----

TEST_F(SessionTest, ControlStartsWithLockStateThenWelcomeThenPermissionNotices) {
    // A locked screen and two missing permissions are set up first, so that the start of control
    // has all its notices to send and their order can be checked.
    desktop.display.locked = true;
    desktop.permissions.screen = false;
    desktop.permissions.posting = false;
    trust(ids().client);
    auto d = connect(kLocal);
    d->send(msg::Ping{12345.5});
    d->send(msg::StartStream{});  // dropped before control
    run();
    ASSERT_EQ(d->received(), (std::vector<std::string>{"accessKey", "pong"}));
    EXPECT_EQ(find<msg::Pong>(d->events.controls())->sent, 12345.5);
    // The streamer exists before control is granted, so an empty start list shows that the early
    // request was dropped rather than kept for later.
    EXPECT_TRUE(desktop.streamers[0]->starts.empty());

    // The old protocol version here and version 2 in the next test cover both sides of the choices
    // that depend on it.
    d->send(msg::Hello{{kDeviceName, 1}});
    run();
    EXPECT_EQ(d->received(), (std::vector<std::string>{"accessKey", "pong", "screenLocked",
                                                       "welcome", "error", "error"}));
    // Indexes count from the start of the connection: 0 is the access key, 1 the pong, and the
    // messages caused by the hello begin at 2.
    auto messages = d->events.controls();
    EXPECT_TRUE(std::get<msg::ScreenLocked>(messages[2]).locked);
    EXPECT_EQ(std::get<msg::Welcome>(messages[3]).welcome.macName, "Mac di Marco");
    EXPECT_EQ(std::get<msg::Error>(messages[4]).message,
              "Korvaline non riesce a leggere lo schermo del computer: serve una sessione X11.");
    EXPECT_EQ(std::get<msg::Error>(messages[5]).message,
              "Sul computer il server X non offre l'estensione XTEST: senza, clic e movimenti "
              "non arrivano.");
    EXPECT_TRUE(server->called("makeActive iPad di Anna"));
    EXPECT_EQ(desktop.permissions.refreshes, 1);
    // Version 1: the pointer is drawn into the video and frames are not acknowledged.
    EXPECT_EQ(desktop.streamers[0]->separateCursor, false);
    EXPECT_FALSE(d->session()->peer()->acknowledgesFrames());
    // The cautious start is for Internet sessions; this one is local.
    EXPECT_EQ(desktop.streamers[0]->conservativeStart, false);

    // Later lock states go out only when they change.
    const auto count = d->events.controls().size();
    // In the first second the lock state is unchanged and nothing may be sent. Then it changes,
    // and of the two seconds that follow only one may produce a message, so the result is a single
    // false.
    sched.advance(1s);
    desktop.display.locked = false;
    sched.advance(1s);
    sched.advance(1s);
    std::vector<bool> locks;
    auto all = d->events.controls();
    for (std::size_t i = count; i < all.size(); ++i)
        if (auto* l = std::get_if<msg::ScreenLocked>(&all[i])) locks.push_back(l->locked);
    EXPECT_EQ(locks, std::vector<bool>{false});

    auto granted = event(EventKind::accessGranted);
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->title, "Accesso a Mac di Marco");
    EXPECT_EQ(granted->body, "«iPad di Anna» si è collegato da 192.168.1.20 (rete locale).");
}

// Mirror image of the local version 1 session: with version 2 the pointer travels separately and
// frames are acknowledged, and the Internet route makes the stream start cautiously.
TEST_F(SessionTest, ModernDeviceFromTheInternetGetsAcknowledgementsAndACautiousStart) {
    trust(ids().client);
    const Bytes key = *server->preferences.accessKey(ids().client->publicKey().fingerprint());
    server->verifier.setKeys({key});
    auto d = connect(kRemote, {.knockKey = key});
    d->send(msg::Hello{{kDeviceName, 2}});
    run();
    EXPECT_EQ(desktop.streamers[0]->separateCursor, true);
    EXPECT_TRUE(d->session()->peer()->acknowledgesFrames());
    EXPECT_EQ(desktop.streamers[0]->conservativeStart, true);
}

TEST_F(SessionTest, RefusalsSendTheirMessagesInOrderThenClose) {
    // Each row names the server's answer to the hello, what the server does afterwards, and the
    // messages the device must see in that order. The refusals close after 500 ms, handing control
    // over after 400 ms.
    struct Case {
        const char* name;
        std::optional<ControlDecision> decision;  // for the hello; absent: control granted
        std::function<void(ClientSession&)> act;  // the server's later call, if any
        std::vector<std::string> expected;        // after accessKey
        Duration closeAfter;
    } cases[] = {
        {"access denied",
         ControlDecision::requestPending("Mac di Marco"),
         [](ClientSession& s) { s.denyAccess(2); },
         {"accessPending", "accessDeniedCount", "accessDenied"},
         500ms},
        {"busy at hello", ControlDecision::busy("iPhone di Bea"), {}, {"macBusy"}, 500ms},
        {"busy after waiting",
         ControlDecision::requestPending("iPhone di Bea"),
         [](ClientSession& s) { s.rejectBusy("iPhone di Bea"); },
         {"accessPending", "macBusy"},
         500ms},
        {"handed over",
         std::nullopt,
         [](ClientSession& s) { s.handOver("iPhone di Bea"); },
         {"screenLocked", "welcome", "controlTaken"},
         400ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own server, so the list of calls and the queue of decisions start
        // empty.
        server = std::make_unique<test::FakeServer>(sched, tmp.path() / c.name);
        // Without a queued decision the fake server grants control, which the hand-over row relies
        // on.
        if (c.decision) server->decisions.push_back(*c.decision);
        trust(ids().client);
        auto d = connect(kLocal);
        // Taken after connect(), so that lines about the login don't mix with those about the
        // refusal.
        const auto mark = logMark();
        d->send(msg::Hello{{kDeviceName, 2}});
        run();
        // This strong pointer keeps the session readable after the server drops it; the checks on
        // isClosed() and handingOver() below need it.
        auto session = d->session();
        ASSERT_TRUE(session);
        // Calls the session directly, in place of the server deciding later.
        if (c.act) c.act(*session);
        run();
        d->send(msg::Ping{1});  // ignored once refused
        run();

        std::vector<std::string> expected{"accessKey"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(d->received(), expected);
        // No time has passed since the refusal, because run() leaves the clock alone, so the delay
        // can be checked exactly: open 1 ms before it, closed at it. The pause gives the last
        // messages time to go out.
        sched.advance(c.closeAfter - 1ms);
        EXPECT_FALSE(d->closed());
        EXPECT_FALSE(session->isClosed());
        sched.advance(1ms);
        EXPECT_TRUE(session->isClosed());
        // The session closed in the step above; the device learns of it once the queued work has
        // run.
        run();
        EXPECT_TRUE(d->closed());
        EXPECT_TRUE(server->called("sessionEnded"));

        auto messages = d->events.controls();
        // find() yields nothing in the rows that don't send this message, so each of these blocks
        // checks only the rows it concerns.
        if (auto count = find<msg::AccessDeniedCount>(messages)) {
            EXPECT_EQ(count->count, 2);
        }
        if (auto busy = find<msg::MacBusy>(messages)) {
            EXPECT_EQ(busy->controller, "iPhone di Bea");
        }
        if (auto taken = find<msg::ControlTaken>(messages)) {
            EXPECT_EQ(taken->by, "iPhone di Bea");
            EXPECT_TRUE(session->handingOver());
            EXPECT_FALSE(contains(logSince(mark), "sessione di")) << "no close line";
        }
        if (c.name == std::string("busy at hello")) {
            EXPECT_TRUE(contains(logSince(mark),
                                 "«iPad di Anna» da 192.168.1.20: computer già in uso "
                                 "da «iPhone di Bea», collegamento rifiutato"));
        }
    }
}

// The hello is held while the decision is pending. The second hello must not ask the server again,
// and neither may the third, sent after control was granted; the server's call count stays at 1
// throughout.
TEST_F(SessionTest, HelloIsIgnoredWhileOneIsHeldOrWhileControlling) {
    server->decisions.push_back(ControlDecision::requestPending("iPhone di Bea"));
    trust(ids().client);
    auto d = connect(kLocal);
    d->send(msg::Hello{{kDeviceName, 2}});
    d->send(msg::Hello{{kDeviceName, 2}});
    run();
    EXPECT_EQ(
        std::count(server->calls.begin(), server->calls.end(), "sessionAuthenticated iPad di Anna"),
        1);
    auto session = d->session();
    ASSERT_TRUE(session->pendingHello());
    // Plays the server's part of granting control later. It uses up the held hello, after which
    // pendingHello() is empty.
    session->beginControl(kDeviceName, 2);
    run();
    EXPECT_FALSE(session->pendingHello());
    d->send(msg::Hello{{kDeviceName, 2}});
    run();
    EXPECT_EQ(
        std::count(server->calls.begin(), server->calls.end(), "sessionAuthenticated iPad di Anna"),
        1);
    // One accessPending and one welcome in spite of three hellos.
    EXPECT_EQ(d->received(),
              (std::vector<std::string>{"accessKey", "accessPending", "screenLocked", "welcome"}));
}

// ---- liveness and idleness ----

TEST_F(SessionTest, ControllingDeviceIsClosedAfterFifteenSecondsOfSilence) {
    auto d = controlling();
    const auto mark = logMark();
    // The limit has to be exceeded, not just reached: at 15 s the session is still open, at 16 s
    // it is closed, which is why the log line says 16 s.
    sched.advance(15s);
    EXPECT_FALSE(d->closed());
    sched.advance(1s);
    EXPECT_TRUE(d->closed());
    // Closing for silence also has to take the session off the server's list.
    EXPECT_TRUE(d->weak.expired());
    const auto lines = logSince(mark);
    EXPECT_TRUE(contains(lines, "«iPad di Anna» non risponde da 16 s: sessione chiusa"));
    EXPECT_TRUE(contains(lines, "sessione di «iPad di Anna» chiusa: connessione terminata"));
}

// A ping each second for a minute, four times the silence limit. A session that did not count
// pings as a sign of life would close early in the loop.
TEST_F(SessionTest, HeartbeatKeepsAControllingDeviceAlive) {
    auto d = controlling();
    for (int i = 0; i < 60; ++i) {
        d->send(msg::Ping{double(i)});
        sched.advance(1s);
    }
    EXPECT_FALSE(d->closed());
    // find() returns the first pong, which answers the ping sent with 0.
    EXPECT_EQ(find<msg::Pong>(d->events.controls())->sent, 0);
}

TEST_F(SessionTest, SilenceLimitsBeforeControl) {
    // Waiting for an access decision: 45 s.
    server->decisions.push_back(ControlDecision::requestPending("iPhone di Bea"));
    trust(ids().client);
    auto waiting = connect(kLocal);
    waiting->send(msg::Hello{{kDeviceName, 2}});
    run();
    // Authenticated without a hello: no limit.
    auto quiet = connect("192.168.1.21");
    // The waiting device is still open at 45 s and closed at 46 s. The quiet one, logged in but
    // without a hello, is still open after 146 s.
    sched.advance(45s);
    EXPECT_FALSE(waiting->closed());
    sched.advance(1s);
    EXPECT_TRUE(waiting->closed());
    sched.advance(100s);
    EXPECT_FALSE(quiet->closed());
}

TEST_F(SessionTest, PausedDevice) {
    // A pause replaces the usual silence limit with two others. A device that keeps pinging may
    // stay for the 30 s it asked for and is closed 3 s after that; one that falls silent is closed
    // after 4 s, long before its pause is over.
    struct Case {
        const char* name;
        bool pings;
        Duration closedBy;
        const char* line;
    } cases[] = {
        {"keeps pinging", true, 33s,
         "«iPad di Anna»: 30 s in background senza tornare, sessione "
         "chiusa"},
        {"falls silent", false, 4s,
         "«iPad di Anna» in pausa: nessun tick da 4 s (app chiusa), "
         "sessione chiusa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server = std::make_unique<test::FakeServer>(sched, tmp.path() / c.name);
        auto d = controlling();
        const auto mark = logMark();
        d->send(msg::Suspend{30});
        run();
        EXPECT_TRUE(server->called("suspend"));
        EXPECT_TRUE(d->session()->suspendedUntil());
        Duration elapsed{};
        // The cap of 60 s turns a session that never closes into a failed comparison instead of an
        // endless loop.
        while (!d->closed() && elapsed < 60s) {
            // The ping goes out before the clock moves, so a pinging device is at most about a
            // second silent.
            if (c.pings) d->send(msg::Ping{1});
            sched.advance(1s);
            elapsed += 1s;
        }
        EXPECT_EQ(elapsed, c.closedBy);
        const auto lines = logSince(mark);
        EXPECT_TRUE(contains(lines, "«iPad di Anna» in background: sessione sospesa per 30 s"));
        EXPECT_TRUE(contains(lines, c.line));
        EXPECT_TRUE(contains(lines, "chiusa: connessione terminata"));
    }
}

TEST_F(SessionTest, InternetSessionWithoutInputIsClosedAfterThirtyMinutes) {
    trust(ids().client);
    const Bytes key = *server->preferences.accessKey(ids().client->publicKey().fingerprint());
    server->verifier.setKeys({key});
    auto d = connect(kRemote, {.knockKey = key});
    d->send(msg::Hello{{kDeviceName, 2}});
    run();
    // Pings every 10 s stay below the 15 s silence limit, so if the session closes it is for lack
    // of input. The loop stops early once the device is closed.
    auto heartbeat = [&](Duration span) {
        for (Duration t{}; t < span && !d->closed(); t += 10s) {
            d->send(msg::Ping{0});
            sched.advance(10s);
        }
    };
    d->send(msg::Input{input::Scroll{0, 0.1}});  // activity at 0 s
    // 180 pings take the session to exactly 1800 s after the scroll. It is still open, and must
    // close during the next minute, which shows that pings keep it alive but do not count as
    // activity.
    heartbeat(1800s);
    EXPECT_FALSE(d->closed());
    EXPECT_FALSE(find<msg::Error>(d->events.controls()));
    heartbeat(60s);
    sched.advance(1s);
    EXPECT_TRUE(d->closed());
    // The reason is sent before the close, so the device can tell its user why the session ended.
    auto error = find<msg::Error>(d->events.controls());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "Sessione remota chiusa dopo 30 minuti di inattività.");
}

TEST_F(SessionTest, LocalSessionHasNoIdleLimit) {
    auto d = controlling();
    // 400 rounds of 10 s make 4000 s, more than twice the 1800 s after which an Internet session
    // without input would close.
    for (int i = 0; i < 400; ++i) {
        d->send(msg::Ping{0});
        sched.advance(10s);
    }
    EXPECT_FALSE(d->closed());
}

// ---- control messages ----

TEST_F(SessionTest, MessagesBeforeControlOnlyRefreshTheSilenceClock) {
    server->decisions.push_back(ControlDecision::requestPending("iPhone di Bea"));
    trust(ids().client);
    auto d = connect(kLocal);
    d->send(msg::Hello{{kDeviceName, 2}});
    run();
    // Messages that need control keep a waiting device alive but are never answered.
    for (int i = 0; i < 10; ++i) {
        // Each 40 s step stays under the 45 s limit of a waiting device, but ten of them make 400
        // s. The session survives only if the ignored messages restart the silence clock.
        sched.advance(40s);
        d->send(msg::ListApps{});
        d->send(msg::CreateInvite{});
    }
    run();
    EXPECT_FALSE(d->closed());
    EXPECT_EQ(d->received(), (std::vector<std::string>{"accessKey", "accessPending"}));
    // No reply is not enough: the request must not have reached the server either, where it would
    // create an invite.
    EXPECT_FALSE(server->called("createInvite iPad di Anna"));
}

// The pause marks live in the session, but the server hears of every resume, even one without a
// pause, because it keeps its own state for the device.
TEST_F(SessionTest, PauseLengthIsLimitedAndResumeAlwaysTellsTheServer) {
    auto d = controlling();
    const auto session = d->session();
    const auto mark = logMark();

    d->send(msg::ResumeSession{});  // without a pause: no line, but the server hears of it
    d->send(msg::Suspending{});     // without a pause: nothing
    run();
    EXPECT_TRUE(server->called("resume"));
    EXPECT_FALSE(session->expectsDrop());

    // The requested length is limited to between 1 and 120 seconds: 0 becomes 1 and 500 becomes
    // 120. The second request replaces the pause still running from the first.
    for (auto [asked, got] : {std::pair{0, 1}, std::pair{500, 120}}) {
        // run() does not move the clock, so the end of the pause minus this time is exactly the
        // length granted.
        const MonoTime before = sched.monotonicNow();
        d->send(msg::Suspend{asked});
        run();
        EXPECT_EQ(*session->suspendedUntil() - before, std::chrono::seconds(got));
    }
    // The same message was ignored above without a pause. During one it announces that the
    // connection may drop, and the resume after it clears both marks.
    d->send(msg::Suspending{});
    run();
    EXPECT_TRUE(session->expectsDrop());
    d->send(msg::ResumeSession{});
    run();
    EXPECT_FALSE(session->suspendedUntil());
    EXPECT_FALSE(session->expectsDrop());

    const auto lines = logSince(mark);
    // Two resumes were sent, but only the one that ended a pause writes a line.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](auto& l) { return l.find("di nuovo in primo piano") != l.npos; }),
              1);
    EXPECT_TRUE(contains(lines, "sessione sospesa per 1 s"));
    EXPECT_TRUE(contains(lines, "sessione sospesa per 120 s"));
    EXPECT_TRUE(contains(lines,
                         "«iPad di Anna»: il dispositivo sta per sospendere l'app, il posto "
                         "resta tenuto"));
}

TEST_F(SessionTest, GoodbyeClearsThePauseMarksBeforeClosing) {
    auto d = controlling();
    // Keeps the session alive past its end, since the marks are read after the server has let it
    // go.
    auto session = d->session();
    d->send(msg::Suspend{30});
    d->send(msg::Suspending{});
    // A goodbye is a deliberate end. With the marks still set at the close, the session would look
    // like a paused one whose device may come back.
    d->send(msg::Goodbye{});
    run();
    EXPECT_TRUE(session->isClosed());
    EXPECT_FALSE(session->suspendedUntil());
    EXPECT_FALSE(session->expectsDrop());
}

TEST_F(SessionTest, DiagnosticIsLoggedCutToItsFirst4000CharactersOnOneLine) {
    trust(ids().client);
    // No hello is sent: diagnostics are accepted from a logged-in device that does not have
    // control.
    auto d = connect(kLocal);
    const auto mark = logMark();
    // These 18 characters, with the line feed counted as one, take 18 bytes. The loop then adds
    // 4991 letters of two bytes each, making 5009 characters, well over the limit of 4000.
    std::string note = "riga uno\nriga due ";
    while (note.size() < 10000) note += "è";  // two bytes each: the cut counts characters
    d->send(msg::Diagnostic{note});
    run();
    const auto lines = logSince(mark);
    // The line feed inside the note must not split the entry; it is written as a backslash and an
    // n.
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "diagnostica «iPad di Anna»: riga uno\\nriga due ";
    ASSERT_TRUE(lines[0].starts_with(prefix));
    const std::string rest = lines[0].substr(prefix.size());
    // After the first 18 characters, 3982 of the two-byte letters fit, so 7964 bytes remain. A cut
    // that counted bytes would leave about half as much.
    EXPECT_EQ(rest.size(), (4000 - 18) * 2) << "4000 characters, the line feed among them";
}

TEST_F(SessionTest, InviteIsCreatedForTheDevice) {
    auto d = controlling();
    d->send(msg::CreateInvite{});
    run();
    EXPECT_TRUE(server->called("createInvite iPad di Anna"));
    auto invite = find<msg::Invite>(d->events.controls());
    ASSERT_TRUE(invite);
    EXPECT_FALSE(invite->code.empty());
    // An exact comparison works because the virtual clock has not moved since the request was
    // handled.
    EXPECT_EQ(invite->expires, sched.wallNow() + PairingInvites::kLifetime);
}

TEST_F(SessionTest, InviteForADeviceWithoutAName) {
    trust(ids().client);
    // The name is empty both in the handshake and in the hello, so the session has nothing to fall
    // back on but its generic label.
    auto d = connect(kLocal, {.name = ""});
    d->send(msg::Hello{{"", 2}});
    d->send(msg::CreateInvite{});
    run();
    EXPECT_TRUE(server->called("createInvite Dispositivo"));
}

TEST_F(SessionTest, StreamStartAndStop) {
    auto d = controlling();
    // The session drives this fake, which records each start with its callback; the test answers
    // the callbacks itself to decide when and how a start ends.
    auto* streamer = desktop.streamers[0];
    desktop.display.locked = true;
    // 77 is the window being streamed. Typing later waits for that same number to appear among the
    // windows on screen.
    streamer->target = ScreenStreaming::CaptureTarget{4242, 77};
    const auto mark = logMark();

    // A start overtaken by a newer one reports nothing.
    d->send(msg::StartStream{});
    d->send(msg::StartStream{});
    run();
    ASSERT_EQ(streamer->starts.size(), 2u);
    EXPECT_EQ(streamer->lastPeer, d->session()->peer());
    // Remembers how many messages came before the starts are answered, so that only their
    // consequences are compared below.
    const auto before = d->events.controls().size();
    // The older start fails after a newer one was made. Reporting it would tell the device that
    // its stream had ended while the newer start is still under way.
    streamer->starts[0](fail(std::string("superata")));
    StreamInfo info{StreamMode::appContext, 1280, 800, "Terminale"};
    streamer->starts[1](info);
    run();
    auto all = d->events.controls();
    std::vector<ControlMessage> after(all.begin() + before, all.end());
    // The lock state follows each successful start, so the device knows whether it is looking at a
    // locked screen.
    ASSERT_EQ(test::messageNames(after),
              (std::vector<std::string>{"streamStarted", "screenLocked"}));
    EXPECT_EQ(std::get<msg::StreamStarted>(after[0]).info, info);
    EXPECT_TRUE(std::get<msg::ScreenLocked>(after[1]).locked);
    EXPECT_EQ(server->streamTitle, "Terminale");
    EXPECT_EQ(server->streamMode, StreamMode::appContext);
    EXPECT_TRUE(
        contains(logSince(mark), "streaming avviato (appContext) — schermo bloccato: true"));

    // Keys now go to the streamed application; its window is brought forward first.
    d->send(msg::Input{input::Text{"a", {}}});
    run();
    // The key has caused the window to be brought forward, but it is not typed yet, because the
    // window is not on screen.
    EXPECT_EQ(desktop.windows.activations, 1);
    EXPECT_EQ(streamer->raises, 1);
    // Once the window shows up, the held text goes through. Typed any sooner, it could have landed
    // in another application.
    desktop.windows.onScreen = {77};
    sched.advance(1s);
    EXPECT_EQ(desktop.input.typed, U"a");

    d->send(msg::FrameAck{99});
    d->send(msg::RequestKeyframe{});
    d->send(msg::StopStream{});
    run();
    EXPECT_EQ(streamer->acks, std::vector<std::uint64_t>{99});
    EXPECT_EQ(streamer->keyframes, 1);
    EXPECT_EQ(streamer->stops, 1);
    EXPECT_EQ(test::messageNames(d->events.controls()).back(), "streamEnded");
    // The device asked for this stop itself, so the message carries no reason, unlike a failed
    // start or an interrupted capture.
    EXPECT_FALSE(std::get<msg::StreamEnded>(d->events.controls().back()).reason);
    EXPECT_TRUE(server->called("updateStreamInfo none"));
}

TEST_F(SessionTest, FailedStreamStartIsReported) {
    auto d = controlling();
    const auto mark = logMark();
    d->send(msg::StartStream{});
    run();
    // Answers the pending start with an error. Its text goes unchanged to the device as the reason
    // and into the log, where the number of active displays and the lock state are added.
    desktop.streamers[0]->starts[0](fail(std::string("Nessuno schermo disponibile.")));
    run();
    auto ended = find<msg::StreamEnded>(d->events.controls());
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, "Nessuno schermo disponibile.");
    EXPECT_TRUE(server->called("updateStreamInfo none"));
    EXPECT_TRUE(contains(logSince(mark),
                         "streaming non avviato: Nessuno schermo disponibile. — "
                         "schermi attivi 1, bloccato false"));
}

TEST_F(SessionTest, StreamerReportsReachTheDeviceAndTheServer) {
    auto d = controlling();
    auto* streamer = desktop.streamers[0];
    // These two callbacks are called the way the streamer would call them. A rate of 29.7 appears
    // in the server's record as 29: cut, not rounded.
    streamer->onStats(29.7, 8.5);
    streamer->onStopped(std::string("Cattura interrotta"));
    run();
    EXPECT_TRUE(server->called("updateStats 29"));
    EXPECT_EQ(find<msg::StreamEnded>(d->events.controls())->reason, "Cattura interrotta");
    EXPECT_TRUE(server->called("updateStreamInfo none"));
}

// The displays changed under the stream: the same request starts again and the device hears of the
// new size; once the device stopped the stream, a change starts nothing.
TEST_F(SessionTest, ALayoutChangeStartsTheStreamAgainUntilTheDeviceStopsIt) {
    auto d = controlling();
    auto* streamer = desktop.streamers[0];
    // The two values set here are looked for in the second start, which shows that the session
    // keeps the device's request and repeats it.
    StreamRequest request;
    request.fps = 24;
    request.maxLongEdge = 1600;
    d->send(msg::StartStream{request});
    run();
    ASSERT_EQ(streamer->starts.size(), 1u);
    StreamInfo info{StreamMode::fullScreen, 1920, 1080, "Schermo"};
    streamer->starts[0](info);
    run();

    // No message from the device is involved: the session itself makes the second start.
    streamer->onLayoutChanged();
    run();
    ASSERT_EQ(streamer->starts.size(), 2u);
    EXPECT_EQ(streamer->requests[1].fps, 24);
    EXPECT_EQ(streamer->requests[1].maxLongEdge, 1600);
    // The second start is answered with a different size, so the last StreamStarted can only match
    // if it carries the new information and not the first one again.
    info.width = 1024;
    info.height = 768;
    streamer->starts[1](info);
    run();
    std::vector<StreamInfo> started;
    for (const auto& m : d->events.controls())
        if (auto* s = std::get_if<msg::StreamStarted>(&m)) started.push_back(s->info);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started.back(), info);
    EXPECT_FALSE(find<msg::StreamEnded>(d->events.controls())) << "the device saw an end";

    // Stopping makes the session forget the request. If it did not, the next change of layout
    // would bring back a stream nobody wants, and the count would go from 2 to 3.
    d->send(msg::StopStream{});
    run();
    streamer->onLayoutChanged();
    run();
    EXPECT_EQ(streamer->starts.size(), 2u);
}

TEST_F(SessionTest, ClicksAreLoggedAndHeldInputIsReleasedOnClose) {
    // Four inputs are sent. The click presses and releases its button, while the right button and
    // the shift key go down and stay down, so exactly those two are still held when the session
    // closes.
    auto d = controlling();
    const auto mark = logMark();
    d->send(msg::Input{input::MoveTo{0.5, 0.5}});
    d->send(msg::Input{input::Click{MouseButton::left}});
    d->send(msg::Input{input::Button{MouseButton::right, true}});
    d->send(msg::Input{input::RawKey{56, true}});  // shift, held
    run();
    // X11 numbers the right button 3. The left one is missing because its click is complete.
    EXPECT_EQ(desktop.input.buttonsDown, std::set<unsigned>{3});
    EXPECT_FALSE(desktop.input.keysDown.empty());
    ASSERT_EQ(desktop.streamers[0]->moves.size(), 1u);
    // Positions arrive as fractions of the screen: half of 1920 by 1080 gives 960, 540. The
    // streamer gets them in pixels.
    EXPECT_EQ(desktop.streamers[0]->moves[0], (Point{960, 540}));
    const auto lines = logSince(mark);
    // Only the click and the button write a line; the movement and the key don't.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "clic click(button: left): freccia di sistema 960,540 (schermo 0×0), "
              "modificatori di sistema 0");
    EXPECT_TRUE(lines[1].starts_with("clic button(button: right, down: true): "));

    // The desktop's own modifiers, as the click found them.
    desktop.modifiers = ModifierKeys{.shift = true, .alt = true, .super = true};
    d->send(msg::Input{input::Click{MouseButton::left}});
    run();
    // The modifiers are logged as one hexadecimal mask. Three are held, so three bits are set:
    // 100000 + 80000 + 20000 = 1a0000.
    EXPECT_TRUE(logSince(mark).back().ends_with("modificatori di sistema 1a0000"));

    // The checks follow without a run(), so the release has to happen within close() itself.
    // Otherwise the desktop would be left with a button and shift stuck down.
    d->session()->close();
    EXPECT_TRUE(desktop.input.buttonsDown.empty());
    EXPECT_TRUE(desktop.input.keysDown.empty());
}

TEST_F(SessionTest, RemoteUnlockTypesOnlyIntoALockedScreen) {
    // The lock is checked twice, when the message arrives and again before typing. In the third
    // row the screen is locked at first, so it is woken, but someone unlocks it meanwhile and the
    // password must not end up in whatever window has the focus.
    struct Case {
        const char* name;
        bool lockedAtMessage;
        bool unlockedMeanwhile;
        bool typed;
    } cases[] = {
        {"locked", true, false, true},
        {"not locked", false, false, false},
        {"unlocked while waking", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server = std::make_unique<test::FakeServer>(sched, tmp.path() / c.name);
        auto& desk = server->desktop;
        auto d = controlling();
        const auto mark = logMark();
        desk.display.locked = c.lockedAtMessage;
        // Changes the state in the middle of the wake, between the session's two checks.
        if (c.unlockedMeanwhile) desk.display.duringWake = [&desk] { desk.display.locked = false; };
        d->send(msg::UnlockScreen{"s3greto!"});
        run();
        // Typing starts only after this delay, so the result is settled once it has passed.
        sched.advance(ClientSession::kUnlockTypingDelay);
        EXPECT_EQ(desk.display.wakes, c.lockedAtMessage ? 1 : 0);
        EXPECT_EQ(desk.input.typed, c.typed ? U"s3greto!" : U"");
        EXPECT_EQ(!desk.input.keysPressed.empty(), c.typed) << "Return after the password";
        // The password must not appear in the log in any of the cases, including those where it
        // was not typed.
        for (const auto& line : logSince(mark)) EXPECT_EQ(line.find("s3greto"), line.npos);
        auto granted = securityEvents();
        const bool recorded = std::any_of(granted.begin(), granted.end(), [](auto& e) {
            return e.title == "Sblocco del computer da remoto";
        });
        EXPECT_EQ(recorded, c.typed);
        if (c.typed) {
            // After a typed password the unlocking is reported like any other change of the lock
            // state, so the device learns that it worked.
            desk.display.locked = false;
            sched.advance(2s);
            EXPECT_EQ(test::messageNames(d->events.controls()).back(), "screenLocked");
        }
    }
}

// Clicks go through XTEST, not the accessibility bus: a missing bus must not say they fail.
TEST_F(SessionTest, InputNoticeSaysWhatIsMissingOnThisDesktop) {
    const std::string noXTest =
        "Sul computer il server X non offre l'estensione XTEST: senza, clic e movimenti non "
        "arrivano.";
    const std::string noBus =
        "Sul computer il bus di accessibilità (AT-SPI) non risponde: clic e tasti arrivano, ma "
        "non si vede quando un campo di testo è attivo.";
    // At most one notice is sent. If both are missing, the one about XTEST wins: without it no
    // clicks arrive, while a missing bus only hides whether a text field is active.
    const struct {
        const char* name;
        bool bus, xtest;
        std::optional<std::string> notice;
    } cases[] = {
        {"bus missing", false, true, noBus},
        {"xtest missing", true, false, noXTest},
        {"both missing", false, false, noXTest},
        {"nothing missing", true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server = std::make_unique<test::FakeServer>(sched, tmp.path() / c.name);
        // In the fake, access stands for the accessibility bus and posting for the XTEST
        // extension.
        server->desktop.permissions.access = c.bus;
        server->desktop.permissions.posting = c.xtest;
        auto d = controlling();
        std::vector<std::string> errors;
        for (const auto& m : d->events.controls())
            if (auto* e = std::get_if<msg::Error>(&m)) errors.push_back(e->message);
        // Compares the whole list, so a second notice or an unexpected one fails as well.
        EXPECT_EQ(errors, c.notice ? std::vector{*c.notice} : std::vector<std::string>{});
    }
}

TEST_F(SessionTest, ApplicationThatCannotBeOpenedIsReported) {
    auto d = controlling();
    RemoteApp app;
    app.name = "Calcolatrice";
    app.bundleID = "org.example.calculator";
    d->send(msg::LaunchApp{app});
    // Opening an application takes its time, so the clock has to move before the result can be
    // expected.
    sched.advance(1s);
    auto error = find<msg::Error>(d->events.controls());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "Impossibile aprire «Calcolatrice» sul computer.");
    // A failed launch sends just the error. The application list comes when the device asks for
    // it, as the next request shows.
    EXPECT_FALSE(find<msg::Apps>(d->events.controls()));

    d->send(msg::ListApps{});
    sched.advance(1s);
    EXPECT_TRUE(find<msg::Apps>(d->events.controls()));
}

TEST_F(SessionTest, WindowOnAnotherDesktopIsReported) {
    auto d = controlling();
    // The stream has to have a target window, since the session compares window 77 with the
    // windows that are on screen.
    desktop.streamers[0]->target = ScreenStreaming::CaptureTarget{4242, 77};
    d->send(msg::StartStream{});
    run();
    desktop.streamers[0]->starts[0](StreamInfo{StreamMode::appContext, 800, 600, "Editor"});
    run();
    // With no window on screen this call sends the notice. After 77 has been added, the second
    // call must stay silent, so the total is one error.
    d->session()->activeDesktopChanged();
    desktop.windows.onScreen = {77};
    d->session()->activeDesktopChanged();
    run();
    auto all = d->events.controls();
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](auto& m) { return std::holds_alternative<msg::Error>(m); }),
              1);
    EXPECT_EQ(find<msg::Error>(all)->message,
              "La finestra è su un'altra scrivania del computer: al prossimo tocco la riporto in "
              "primo piano.");
}

TEST_F(SessionTest, ClosingTwiceEndsOnceAndTheConnectionsCloseIsHarmless) {
    auto d = controlling();
    auto session = d->session();
    // The first close carries an error and the second none. The second must do nothing, and so
    // must the connection's own close, which arrives when the queue runs. Ending twice would
    // report sessionEnded to the server again and stop the streamer a second time.
    session->close(PeerError::security(SecureChannelError::decryptFailed));
    session->close();
    run();
    EXPECT_EQ(std::count(server->calls.begin(), server->calls.end(), "sessionEnded"), 1);
    EXPECT_TRUE(d->closed());
    EXPECT_EQ(desktop.streamers[0]->stops, 1);
}

}  // namespace
}  // namespace kv
