// A lost session on virtual time: how the interruption names its cause and route, when the
// reconnection gives up, and what a new network does to it.

#include <gtest/gtest.h>

#include "client/fixture.h"
#include "client/viewer_session.h"
#include "viewer/frame_store.h"

namespace kv::client {
namespace {

using namespace std::chrono_literals;
using test::advert;
using test::Computer;
using Interruption = SessionInterruption;
using Cause = Interruption::Cause;
using Route = Interruption::Route;
using Phase = ConnectionManager::Phase;

// Drives a connection manager on a virtual clock, so delays are checked to the millisecond without
// real waiting. Client selects one profile and feeds the manager network paths and service
// adverts; Session adds a scripted computer that accepts connections and answers hellos. Tests cut
// the session, change the network or remove the route, advance the clock, and then compare the
// whole interruption: cause, stage, attempts and last error. Work is queued on the scheduler, so
// an event takes effect only after the scheduler has run, which the helpers do.
const NetworkInterface eth0{"eth0", InterfaceType::wiredEthernet};
const NetworkInterface wlan0{"wlan0", InterfaceType::wifi};
// Has the same type as wlan0, yet the cases below expect another route for it, so the type alone
// does not decide.
const NetworkInterface awdl0{"awdl0", InterfaceType::wifi};
const NetworkInterface wwan0{"wwan0", InterfaceType::cellular};
const NetworkInterface tun0{"tun0", InterfaceType::other};

const std::string kAwayText =
    "Sei fuori casa e il computer non ha l'accesso remoto attivo. Sul computer: menu dell'icona "
    "di Korvaline › «Accesso da fuori casa…» › Attiva (in alternativa usa una VPN).";

// A computer of the user, "Studio", selected; pinned unless asked otherwise.
struct Client {
    explicit Client(bool pinned = true) {
        m->addProfile("Studio", "studio.local");
        // Profiles are edited as a copy and take effect when saved.
        MacProfile p = m->profiles().at(0);
        p.serviceName = "Studio";
        if (pinned) p.pinnedFingerprint = Bytes(32, 7);
        m->saveProfile(p);
        s.runUntilIdle();  // the directory read at start
    }
    // The path monitor's news is handled on the scheduler, so the queue is run before a test looks
    // at the route.
    void report(std::initializer_list<NetworkInterface> interfaces) {
        c.path.report(test::pathOf(interfaces));
        s.runUntilIdle();
    }
    // The advert carries the profile's service name, which ties it to the selected computer.
    void advertise() {
        c.discovery.latest("_korvaline._tcp")->deliver({advert("Studio", {{{"hosts", "a"}}})});
        s.runUntilIdle();
    }

    // Declaration order matters: the computer needs the scheduler and the manager is started from
    // the computer. Members are destroyed in reverse, so the manager goes first.
    test::VirtualScheduler s;
    Computer c{s};
    std::unique_ptr<ConnectionManager> m = c.start();
};

TEST(ReconnectRoute, TheRouteAndWhyTheComputerCannotBeReachedFollowTheNetwork) {
    struct Case {
        const char* name;
        std::initializer_list<NetworkInterface> path;
        bool advertised;
        bool pinned;
        Route route;
        std::optional<std::string> reason;
    };
    // An unseen computer on eth0 still gets the local route, but awdl0 counts as peer-to-peer only
    // when the computer is advertised, and otherwise falls back to internet. With tun0 present the
    // route is VPN and no reason is given, even beside cellular; cellular alone gives the reason,
    // paired or not.
    const Case cases[] = {
        {"seen on the local network", {eth0}, true, true, Route::localNetwork, std::nullopt},
        {"seen over peer-to-peer Wi-Fi only", {awdl0}, true, true, Route::peerToPeer, std::nullopt},
        {"home network, not seen", {eth0}, false, true, Route::localNetwork, std::nullopt},
        {"peer-to-peer interfaces, not seen", {awdl0}, false, true, Route::internet, std::nullopt},
        {"VPN away without a card", {tun0, wwan0}, false, true, Route::vpn, std::nullopt},
        {"cellular only", {wwan0}, false, true, Route::cellular, kAwayText},
        {"cellular only, never paired", {wwan0}, false, false, Route::cellular, kAwayText},
        {"no network", {}, false, true, Route::internet, kAwayText},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Client client(k.pinned);
        client.report(k.path);
        if (k.advertised) client.advertise();
        EXPECT_EQ(client.m->currentRoute(), k.route);
        EXPECT_EQ(client.m->unreachableReason(), k.reason);
    }

    Client none;
    const QUuid id = none.m->profiles().at(0).id;
    none.m->removeProfile(id);
    ASSERT_FALSE(none.m->selectedID());
    // With nothing selected the reason speaks of the selection, before any question of network.
    EXPECT_EQ(none.m->unreachableReason(), "Nessun computer selezionato.");
}

TEST(ReconnectNetwork, AwayWithoutRemoteAccessNothingIsTriedUntilTheNetworkChanges) {
    Client client;
    auto& m = *client.m;
    client.report({wwan0});
    // Sets the phase by hand, since this test needs a session to lose but no computer behind it.
    m.setPhase(Phase::connected());
    m.beginInterruption(Cause::closed);
    // Over cellular the stage is Unreachable from the start, with no attempt counted.
    const Interruption unreachable{Cause::closed, Interruption::Unreachable{kAwayText}, 0,
                                   std::nullopt};
    EXPECT_EQ(m.interruption(), unreachable);
    EXPECT_EQ(m.phase(), Phase::connected());
    // A second report of the same loss changes nothing.
    m.beginInterruption(Cause::macSilent);
    // The close that follows a loss already reported: the cause must remain the first one, closed.
    m.connectionClosed(std::nullopt);
    // A minute covers the whole retry schedule, so a timer left running would show up as an
    // attempt.
    client.s.advance(60s);
    EXPECT_EQ(m.interruption(), unreachable);
    EXPECT_FALSE(m.resuming());

    // Losing every network waits for one; the next one is tried a second after it comes.
    client.report({});
    EXPECT_EQ(m.interruption()->stage, Interruption::Stage{Interruption::WaitingForNetwork{}});
    client.s.advance(60s);
    EXPECT_EQ(m.interruption()->attempts, 0);
    client.report({eth0});
    client.advertise();
    EXPECT_EQ(m.interruption()->stage,
              Interruption::Stage{Interruption::Reconnecting{Route::localNetwork}});
    // The stage already says Reconnecting while the attempt is still to come: the count is 0 at
    // 999 ms and 1 at 1000 ms.
    client.s.advance(999ms);
    EXPECT_EQ(m.interruption()->attempts, 0);
    EXPECT_FALSE(m.resuming());
    client.s.advance(1ms);
    EXPECT_EQ(m.interruption()->attempts, 1);
    EXPECT_EQ(m.interruption()->cause, Cause::closed);
    client.s.advance(2s);  // nobody answers there: the attempts end before the test does
}

// A live session with the scripted computer at 192.168.1.20, which trusts this device and
// welcomes every hello (unless told not to).
struct Session : Client {
    // The profile's host joined to its default port, which is the key under which the test network
    // finds the scripted computer.
    static constexpr const char* kTarget = "192.168.1.20:51920";

    // The optional interface is the one a connection to this address is said to use. It has to be
    // known before connecting, because the tests on path changes compare it with the new path.
    explicit Session(std::optional<NetworkInterface> via = std::nullopt) {
        if (via) c.interfaces["192.168.1.20"] = *via;
        MacProfile p = m->profiles().at(0);
        p.hosts = {"192.168.1.20"};
        // Replaces the made-up pin from Client with the scripted computer's own, as a pinned
        // connection to it would otherwise be refused.
        p.pinnedFingerprint = mac.fingerprint();
        m->saveProfile(p);
        mac.trusts = true;
        c.network.route(kTarget, mac);
    }
    // Runs what is due and welcomes a hello that arrived meanwhile.
    void settle() {
        s.runUntilIdle();
        // The count of hellos grows over the whole test, so the number already answered is
        // remembered and one hello is not welcomed twice.
        if (welcomes && mac.count<msg::Hello>() > hellos) {
            hellos = mac.count<msg::Hello>();
            mac.welcome();
            s.runUntilIdle();
        }
    }
    // Time moves first and the welcome goes out at the end of the step, so a hello sent midway
    // waits until the full step has passed.
    void advance(Duration d) {
        s.advance(d);
        settle();
    }
    // A failed ASSERT leaves this function only; the calling test still goes on.
    void start() {
        m->connect();
        settle();
        ASSERT_EQ(m->phase(), Phase::connected()) << m->phase().message;
    }
    // Counts dials that found no route as well, unlike the computer's own count of connections
    // that reached it.
    int dials() const { return static_cast<int>(c.network.dialled.size()); }
    // Reads the optional unchecked, so a test has to assert first that there is an interruption.
    const Interruption& interruption() const { return *m->interruption(); }
    // Compares line ends, so whatever a trace line carries in front does not matter.
    bool traced(const std::string& line) const {
        for (const auto& l : m->trace())
            if (l.ends_with(line)) return true;
        return false;
    }

    test::ScriptedMac mac{s};
    // When false a hello stays unanswered, which holds an attempt open for as long as a test needs
    // it.
    bool welcomes = true;
    int hellos = 0;
};

TEST(ReconnectResume, AClosedSessionIsResumedInTheModeItWasStreaming) {
    struct Case {
        const char* name;
        std::optional<StreamMode> streaming;
        std::optional<RemoteApp> app;
    };
    RemoteApp notes;
    notes.pid = 412;
    notes.name = "Note";
    const Case cases[] = {
        {"an application", StreamMode::appContext, notes},
        {"the cropped screen", StreamMode::fullScreenCrop, std::nullopt},
        {"no stream", std::nullopt, std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Session session;
        session.start();
        auto& m = *session.m;
        if (k.streaming) m.startStream(*k.streaming, k.app);
        session.settle();
        // The computer's counts run from the start of the session, so the request made on resuming
        // is measured against this one.
        const int streamsAsked = session.mac.count<msg::StartStream>();
        const auto picture = m.frames()->generation();

        session.mac.drop();
        session.settle();
        ASSERT_TRUE(m.interruption());
        EXPECT_EQ(session.interruption(),
                  (Interruption{Cause::closed, Interruption::Reconnecting{Route::localNetwork}, 0,
                                std::nullopt}));
        // Losing the connection does not leave the connected phase; the interruption alone tells
        // that the session is away.
        EXPECT_EQ(m.phase(), Phase::connected());
        EXPECT_EQ(m.latencyMs(), std::nullopt);
        EXPECT_EQ(m.frames()->generation(), picture) << "the last picture stays while away";

        // The first attempt follows 0.3 s after the loss.
        session.advance(299ms);
        // The one connection is the original session's, so nothing was dialled before the delay
        // ended.
        EXPECT_EQ(session.mac.connections, 1);
        // The last millisecond starts the attempt, and the helper then welcomes its hello, so the
        // session is back within this one step.
        session.advance(1ms);
        EXPECT_EQ(session.mac.connections, 2);
        EXPECT_FALSE(m.interruption()) << "not resumed";
        EXPECT_FALSE(m.resuming());
        EXPECT_EQ(m.resumeTarget(), std::nullopt);
        EXPECT_EQ(m.phase(), Phase::connected());
        EXPECT_TRUE(session.traced("riconnesso dopo chiusa"));
        if (k.streaming) {
            ASSERT_EQ(session.mac.count<msg::StartStream>(), streamsAsked + 1);
            const StreamRequest again = session.mac.last<msg::StartStream>()->request;
            EXPECT_EQ(again.mode, *k.streaming);
            // An application stream has to ask again for the same process, 412 here, while the
            // cropped screen must name none.
            EXPECT_EQ(again.appPID, k.app ? std::optional(k.app->pid) : std::nullopt);
            EXPECT_EQ(m.activeMode(), *k.streaming);
        } else {
            // A session that showed nothing must not begin a stream just because it was resumed.
            EXPECT_EQ(session.mac.count<msg::StartStream>(), streamsAsked);
            EXPECT_FALSE(m.isStreamRequested());
        }
    }
}

TEST(ReconnectResume, FailuresWaitLongerEachTimeAndTheFifthStopsWithItsText) {
    // With the computer unreachable, attempts start 0.3 s after the loss and then 1.5, 3, 5 and
    // 8 s after each failure; answering only the fifth still resumes.
    for (const bool answersTheFifth : {false, true}) {
        SCOPED_TRACE(answersTheFifth ? "answers the fifth" : "never answers");
        Session session;
        session.start();
        auto& m = *session.m;
        // Without a route each dial fails at once, so the delays below are pure waiting time.
        session.c.network.routes.clear();
        const int dialsBefore = session.dials();
        // Read from the virtual clock, so the deadline of each wait can be compared exactly.
        const Date lost = session.s.clock().wallNow();
        session.mac.drop();
        session.settle();

        const struct {
            Duration after;  // since the previous step
            int attempts;
        } steps[] = {{300ms, 1}, {1500ms, 2}, {3s, 3}, {5s, 4}};
        // Adds up the time since the loss, so attempts fall at 0.3, 1.8, 4.8 and 9.8 s.
        Duration at{};
        for (const auto& step : steps) {
            // Stopping a millisecond short shows that the attempt does not come early; the next
            // one shows that it is not late.
            session.advance(step.after - 1ms);
            EXPECT_EQ(session.dials() - dialsBefore, step.attempts - 1);
            session.advance(1ms);
            at += step.after;
            EXPECT_EQ(session.dials() - dialsBefore, step.attempts);
            ASSERT_TRUE(m.interruption());
            EXPECT_EQ(session.interruption().attempts, step.attempts);
            EXPECT_EQ(session.interruption().lastError, m.failureText(std::nullopt));
            EXPECT_FALSE(m.resuming());
            // The wait after attempt n is the entry at index n: after the first it is 1.5 s, so
            // the deadline is 1.8 s after the loss. The fourth has no next entry, so the index is
            // held at 3 and the result goes unused; its 8 s are checked after the loop.
            const Duration wait = steps[std::min<std::size_t>(step.attempts, 3)].after;
            if (step.attempts < 4) {
                EXPECT_EQ(session.interruption().stage,
                          Interruption::Stage(
                              Interruption::Waiting{Route::localNetwork, lost + at + wait}));
            }
        }
        // The route returns only after four failures, so it is the fifth attempt that finds the
        // computer.
        if (answersTheFifth) session.c.network.route(Session::kTarget, session.mac);
        session.advance(8s - 1ms);
        EXPECT_EQ(session.dials() - dialsBefore, 4);
        session.advance(1ms);
        EXPECT_EQ(session.dials() - dialsBefore, 5);
        if (answersTheFifth) {
            EXPECT_FALSE(m.interruption());
            EXPECT_EQ(m.phase(), Phase::connected());
            continue;
        }
        const std::string text = m.failureText(std::nullopt);
        EXPECT_FALSE(text.empty());
        // The text appears twice, as the reason for stopping and as the last error, because the
        // last failure is what ended the series.
        EXPECT_EQ(session.interruption(),
                  (Interruption{Cause::closed, Interruption::Stopped{text}, 5, text}));
        session.advance(60s);
        EXPECT_EQ(session.dials() - dialsBefore, 5) << "a sixth attempt";
        // Giving up does not leave the connected phase either, so the phase cannot tell a live
        // session from one that has ended.
        EXPECT_EQ(m.phase(), Phase::connected());
    }
}

// A computer that no longer knows this device (revoked there) asks its user to approve it. A
// reconnection is nobody's request: it leaves at once, before anyone can answer the panel, and
// says why; a reconnection whose pairing was dropped here dials nothing at all.
TEST(ReconnectResume, AComputerThatNoLongerKnowsTheDeviceStopsItWithoutAPairing) {
    const std::string text = ConnectionManager::kNewPairingNeededText;
    for (const bool pinDropped : {false, true}) {
        SCOPED_TRACE(pinDropped ? "the pairing dropped here" : "the computer asks for approval");
        Session session;
        session.start();
        auto& m = *session.m;
        // Changes the computer's mind while the session is still up, so it is the reconnection
        // that meets the request for approval.
        session.mac.trusts = false;
        if (pinDropped) {
            MacProfile p = m.profiles().at(0);
            p.pinnedFingerprint.reset();
            m.saveProfile(p);
        }
        // Includes the first session's connection, so the difference below counts the
        // reconnection's own.
        const int connections = session.mac.connections;
        session.mac.drop();
        session.advance(300ms);
        ASSERT_TRUE(m.interruption());
        EXPECT_EQ(session.interruption().stage, Interruption::Stage(Interruption::Stopped{text}));
        // An attempt is counted in both cases, even when the missing pin ends it before anything
        // is dialled.
        EXPECT_EQ(session.interruption().attempts, 1);
        EXPECT_FALSE(m.resuming());
        EXPECT_EQ(m.pairingCode(), std::nullopt) << "no code to compare while reconnecting";
        EXPECT_EQ(session.mac.connections - connections, pinDropped ? 0 : 1);
        if (!pinDropped) {
            // Its panel is withdrawn by the close: an approval now reaches nobody.
            ASSERT_TRUE(session.mac.awaitingDecision());
            // Approves after the client has left, and the stage must stay Stopped as if nothing
            // had been said.
            session.mac.decide(true);
            session.settle();
            EXPECT_EQ(session.interruption().stage,
                      Interruption::Stage(Interruption::Stopped{text}));
        }
        const int dials = session.dials();
        session.advance(60s);
        EXPECT_EQ(session.dials(), dials);
        // The one hello belongs to the first session: neither case gets far enough to send
        // another.
        EXPECT_EQ(session.mac.count<msg::Hello>(), 1);
    }
}

TEST(ReconnectResume, AnotherIdentityAtTheAddressIsNotRetried) {
    Session session;
    session.start();
    auto& m = *session.m;
    test::ScriptedMac impostor(session.s, kv::test::Identities::shared().stranger);
    // The other computer would accept this device, so what stops the connection is that its
    // identity is not the pinned one.
    impostor.trusts = true;
    session.c.network.route(Session::kTarget, impostor);
    session.mac.drop();
    session.advance(300ms);
    ASSERT_TRUE(m.interruption());
    const std::string text = m.failureText(SecureChannelError::untrustedServer);
    EXPECT_EQ(session.interruption(),
              (Interruption{Cause::closed, Interruption::Stopped{text}, 1, text}));
    session.advance(60s);
    // Unlike an unreachable computer, which gets five attempts, a wrong identity ends the series
    // at the first.
    EXPECT_EQ(impostor.connections, 1);
}

TEST(ReconnectNetwork, APathChangeUnderALiveSessionInterruptsItOnlyWhenItsInterfaceWent) {
    // A case without a cause expects the session to go on untouched, and its stage is then empty
    // too.
    struct Case {
        const char* name;
        NetworkInterface via;
        std::initializer_list<NetworkInterface> before, after;
        std::optional<Cause> cause;
        std::optional<Interruption::Stage> stage;
    };
    // What decides is whether the interface carrying the session is still in the new path. With
    // the session on wlan0, losing eth0 or gaining tun0 changes nothing. When the carrier goes,
    // its type names the cause for Wi-Fi and cellular, a wired one replaced by Wi-Fi gives
    // networkChanged, and an empty path gives networkOff even if Wi-Fi carried the session.
    const Case cases[] = {
        {"Wi-Fi lost, wired left",
         wlan0,
         {wlan0, eth0},
         {eth0},
         Cause::wifiOff,
         Interruption::Reconnecting{Route::localNetwork}},
        {"every network lost",
         wlan0,
         {wlan0, eth0},
         {},
         Cause::networkOff,
         Interruption::WaitingForNetwork{}},
        {"wired lost, Wi-Fi left", wlan0, {wlan0, eth0}, {wlan0}, std::nullopt, std::nullopt},
        {"a VPN comes up", wlan0, {wlan0}, {tun0, wlan0}, std::nullopt, std::nullopt},
        {"the VPN's session, local interfaces change",
         tun0,
         {tun0, eth0},
         {tun0, wlan0},
         std::nullopt,
         std::nullopt},
        {"cellular lost, Wi-Fi left",
         wwan0,
         {wwan0, wlan0},
         {wlan0},
         Cause::cellularOff,
         Interruption::Reconnecting{Route::localNetwork}},
        {"wired lost for Wi-Fi",
         eth0,
         {eth0},
         {wlan0},
         Cause::networkChanged,
         Interruption::Reconnecting{Route::localNetwork}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Session session(k.via);
        // The first path is reported before connecting, so the later report is a change under a
        // live session.
        session.report(k.before);
        session.start();
        auto& m = *session.m;
        session.report(k.after);
        if (!k.cause) {
            EXPECT_FALSE(m.interruption());
            continue;
        }
        ASSERT_TRUE(m.interruption());
        EXPECT_EQ(session.interruption().cause, *k.cause);
        EXPECT_EQ(session.interruption().stage, *k.stage);
        EXPECT_TRUE(session.traced("rete cambiata: " + Interruption::description(*k.cause)));
    }
}

TEST(ReconnectNetwork, ANewNetworkDuringTheReconnectionStartsTheCountAgain) {
    Session session(wlan0);
    session.report({wlan0, eth0});
    session.start();
    auto& m = *session.m;
    session.c.network.routes.clear();
    session.mac.drop();
    // One step covers both attempts, at 0.3 s and 1.8 s after the loss, and both fail for want of
    // a route.
    session.advance(300ms + 1500ms);
    ASSERT_EQ(session.interruption().attempts, 2);

    // No network: nothing is tried while there is none.
    session.report({});
    // The count returns to 0, but the cause stays closed although the network has now gone too,
    // and the last error is kept.
    EXPECT_EQ(session.interruption(),
              (Interruption{Cause::closed, Interruption::WaitingForNetwork{}, 0,
                            m.failureText(std::nullopt)}));
    const int dials = session.dials();
    session.advance(60s);
    EXPECT_EQ(session.dials(), dials);

    // One returns: the first attempt a second later, counted from one again.
    session.c.network.route(Session::kTarget, session.mac);
    session.report({eth0});
    EXPECT_EQ(session.interruption().stage,
              Interruption::Stage(Interruption::Reconnecting{Route::localNetwork}));
    // The computer accepts the connection but does not welcome it, so the attempt is still running
    // when the path changes next.
    session.welcomes = false;
    session.advance(999ms);
    EXPECT_EQ(session.dials(), dials);
    session.advance(1ms);
    EXPECT_EQ(session.dials(), dials + 1);
    EXPECT_EQ(session.interruption().attempts, 1);
    EXPECT_TRUE(m.resuming());

    // A change while that attempt runs abandons it.
    session.report({eth0, wlan0});
    EXPECT_FALSE(m.resuming());
    EXPECT_TRUE(m.attempts().empty());
    // The abandoned attempt does not count as a failure; the series starts from nothing on the new
    // path.
    EXPECT_EQ(session.interruption().attempts, 0);
    session.welcomes = true;
    // The new path brings its own delay of one second, after which the attempt is welcomed and
    // ends the interruption.
    session.advance(1s);
    EXPECT_FALSE(m.interruption());
    EXPECT_EQ(m.phase(), Phase::connected());
}

TEST(ReconnectSilence, ASilentComputerInterruptsTheSessionWithTheRouteOfThePath) {
    struct Case {
        const char* name;
        NetworkInterface via;
        std::initializer_list<NetworkInterface> path;
        Interruption::Stage stage;
    };
    const Case cases[] = {
        {"wired home network", eth0, {eth0}, Interruption::Reconnecting{Route::localNetwork}},
        {"a VPN away", tun0, {tun0, wwan0}, Interruption::Reconnecting{Route::vpn}},
        {"cellular, no remote access", wwan0, {wwan0}, Interruption::Unreachable{kAwayText}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Session session(k.via);
        session.report(k.path);
        session.start();
        auto& m = *session.m;
        // The connection stays open and merely stops answering, so the loss has to be found by the
        // manager's own watch over pings.
        session.mac.answersPings = false;
        session.welcomes = false;
        // Steps of 100 ms, for 10 s at most, stop soon after the silence is noticed. That is well
        // before the 0.3 s delay of a first attempt has passed, so the count below is still 0.
        for (int i = 0; i < 100 && !m.interruption(); ++i) session.advance(100ms);
        ASSERT_TRUE(m.interruption());
        EXPECT_EQ(session.interruption(),
                  (Interruption{Cause::macSilent, k.stage, 0, std::nullopt}));
        // The silent connection's close, coming late, is not a second loss.
        session.mac.drop();
        // Lets the late close be handled; a second loss would have changed the cause to closed.
        session.settle();
        EXPECT_EQ(session.interruption(),
                  (Interruption{Cause::macSilent, k.stage, 0, std::nullopt}));
    }
}

TEST(ReconnectShown, TheWindowIsToldOfTheLossEachAttemptAndWhyTheReconnectionEnded) {
    using Shown = viewer::RemoteSession::Interruption;
    // What the window shows: a title, a detail text and whether the reconnection has ended, all
    // derived from the manager's interruption.
    Session session;
    session.start();
    auto& m = *session.m;
    ViewerSession window(m);
    EXPECT_EQ(window.system(), viewer::RemoteSession::System::linuxDesktop)
        << "the computer said it runs Debian";
    session.c.network.routes.clear();
    session.mac.drop();
    session.settle();
    EXPECT_EQ(window.interruption(),
              (Shown{"Sessione interrotta (chiusa)", "Riconnessione in corso (rete locale)"}));
    // Nothing reaches a lost session, not even the computer's own gestures.
    window.sendGesture(SystemGesture::nextSpace);

    // The first attempt failed: its error, and the wait counting down to the next one.
    session.advance(300ms);
    const std::string error = m.failureText(std::nullopt);
    // The remaining 1.5 s are shown as 2: the countdown rounds up, so it does not reach zero while
    // there is still time to wait.
    EXPECT_EQ(window.interruption()->detail, error + "\nNuovo tentativo tra 2 s (rete locale)");
    // Leaves 0.9 s of the wait, shown as 1.
    session.advance(600ms);
    EXPECT_EQ(window.interruption()->detail, error + "\nNuovo tentativo tra 1 s (rete locale)");
    EXPECT_FALSE(window.interruption()->ended);
    // The first wait has 900 ms left after the 600 ms above; with 3, 5 and 8 s this runs attempts
    // two to five and ends the series.
    for (const Duration wait : {Duration(900ms), Duration(3s), Duration(5s), Duration(8s)})
        session.advance(wait);
    EXPECT_EQ(window.interruption(), (Shown{"Riconnessione terminata", error, true}));

    // "Riconnetti": the computer answers again, and its gestures go through once more.
    session.c.network.route(Session::kTarget, session.mac);
    // Starts at once instead of after a delay: running what is due, without moving the clock, is
    // enough to be connected again.
    window.reconnect();
    session.settle();
    EXPECT_EQ(m.phase(), Phase::connected());
    EXPECT_EQ(window.interruption(), std::nullopt);
    window.sendGesture(SystemGesture::nextSpace);
    session.settle();
    // Two gestures were sent but one arrived, so the one sent during the loss was dropped and not
    // kept for later.
    ASSERT_EQ(session.mac.count<msg::SystemGesture>(), 1);
    EXPECT_EQ(session.mac.last<msg::SystemGesture>()->gesture, SystemGesture::nextSpace);

    // The stages a reconnection can also stop at, and what a VNC server or a Mac says it runs.
    Interruption away{Cause::wifiOff, Interruption::Unreachable{kAwayText}, 0, std::nullopt};
    EXPECT_EQ(away.title(), "Computer non raggiungibile da qui");
    // The text holds no countdown, so the date passed in does not matter.
    EXPECT_EQ(away.detail(Date{}), kAwayText);
    EXPECT_TRUE(away.ended());
    Interruption offline{Cause::networkOff, Interruption::WaitingForNetwork{}, 2, std::nullopt};
    EXPECT_EQ(offline.title(), "Sessione interrotta (nessuna rete)");
    // The two attempts already made are left out of the text, since none is running while there is
    // no network.
    EXPECT_EQ(offline.detail(Date{}), "In attesa di una rete per riconnettersi");
    EXPECT_FALSE(offline.ended());
    Interruption trying{Cause::macSilent, Interruption::Reconnecting{Route::vpn}, 3, "x"};
    // An attempt number appears once one has been counted; with a count of 0, as right after the
    // loss above, the text ends at the route. The last error "x" is not shown while an attempt
    // runs.
    EXPECT_EQ(trying.detail(Date{}), "Riconnessione in corso (VPN), tentativo 3 di 5");
    using System = viewer::RemoteSession::System;
    EXPECT_EQ(viewer::RemoteSession::systemOf("macOS 14.2"), System::macOS);
    EXPECT_EQ(viewer::RemoteSession::systemOf("ubuntu 24.04"), System::linuxDesktop);
    // A computer that names no system gets its own answer instead of being taken for either kind.
    EXPECT_EQ(viewer::RemoteSession::systemOf(std::nullopt), System::unknown);
}

TEST(ReconnectDisconnect, DisconnectingEndsTheReconnectionWhereverItIs) {
    for (const bool duringAnAttempt : {true, false}) {
        SCOPED_TRACE(duringAnAttempt ? "during an attempt" : "while waiting");
        Session session;
        session.start();
        auto& m = *session.m;
        // With manualReady the connection opens but is not ready until the test says so, which
        // keeps the attempt running. Without routes it fails at once and the manager is left
        // waiting for the next.
        if (duringAnAttempt)
            session.c.network.route(Session::kTarget, session.mac, /*manualReady=*/true);
        else
            session.c.network.routes.clear();
        session.mac.drop();
        session.advance(300ms);
        ASSERT_TRUE(m.interruption());
        EXPECT_EQ(m.resuming(), duringAnAttempt);
        const int dials = session.dials();

        m.disconnect();
        EXPECT_FALSE(m.interruption());
        EXPECT_FALSE(m.resuming());
        EXPECT_EQ(m.resumeTarget(), std::nullopt);
        EXPECT_TRUE(m.attempts().empty());
        EXPECT_EQ(m.phase(), Phase::idle());
        // The abandoned connection becomes ready after the user has disconnected; it must neither
        // send a hello nor bring the session back.
        if (duringAnAttempt) session.mac.lastClientEnd->report(net::TransportState::ready);
        // Covers the remaining delays of the schedule, so a retry timer that outlived the
        // disconnection would dial within it.
        session.advance(60s);
        EXPECT_EQ(session.dials(), dials);
        EXPECT_EQ(m.phase(), Phase::idle());
        EXPECT_EQ(session.mac.count<msg::Hello>(), 1);
    }
}

}  // namespace
}  // namespace kv::client
