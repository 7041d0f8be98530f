// The server on virtual time: admission limits, control arbitration with the approval panel, and
// local invites. Devices are real client-role connections over in-memory transports.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "platform/discovery/service_advertiser.h"
#include "protocol/memory_transport.h"
#include "protocol/peer_test_support.h"
#include "remote_access/manager_fakes.h"
#include "server/client_session.h"
#include "server/korvaline_server.h"
#include "server/local_invite_service.h"
#include "server/log_lines.h"
#include "session_fakes.h"
#include "support/virtual_scheduler.h"
#include "test_devices.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::Device;
using test::Identities;
using test::kLocalAddress;
using test::MemoryTransport;
using test::PeerRecorder;
using test::RecordingAdvertiser;
using Decision = ApprovalPanel::Decision;

// Runs a KorvalineServer inside the test process, with a fake desktop, a scheduler whose time
// moves only when told, and preferences in a temporary folder. Devices connect through the fixture
// and send messages; a test then lets the due work run or moves time on, and looks at what the
// device received, the server's state, its advertised record and its log. The user's answer on the
// approval panel is given by finishing the fake panel. Nearly all tests share that fixture, and
// delays are checked by stopping just before and just after their end.
const Identities& ids() { return Identities::shared(); }

// Each test gets a new server, folder and clock. connect() leaves a session pending, hello() goes
// on to ask for control, and both return once the server has dealt with what was due.
class ServerTest : public testing::Test {
  protected:
    ServerTest()
        : desktop(sched),
          defaults(tmp.path() / "defaults.json"),
          launch(tmp.path() / "autostart.desktop"),
          prefs(sched.clock(), defaults, launch, tmp.path() / "data") {
        // A fixed wall clock makes each run see the same times.
        sched.setWallStart(Date::fromSince1970(1'750'000'000));
        makeServer(std::nullopt);
    }
    void makeServer(std::optional<KorvalineServer::Environment::Remote> remote) {
        // The old server goes first. Assignment alone would build the new one while the old still
        // used the same preferences, folder and advertiser.
        server.reset();
        // Without a remote part the server has no remote access manager; the one test that needs
        // it calls this again with fakes.
        server = std::make_unique<KorvalineServer>(KorvalineServer::Environment{
            sched,
            prefs,
            desktop.host,
            log,
            SecurityMonitor::Services{sched, log, nullptr, nullptr, tmp.path() / "data"},
            &advertiser,
            {},
            std::move(remote),
            tmp.path() / "data",
            KorvalineServer::kPort,
            "Mac di Marco",
            "Linux PC"});
    }
    // Devices go before the server they are connected to. The last second then runs what both left
    // scheduled, while the clock and the fakes still exist.
    ~ServerTest() override {
        devices.clear();
        server.reset();
        sched.advance(1s);
    }

    // Does the work that is due without moving time on, so a delay that began in it still has its
    // full length ahead.
    void run() { sched.runUntilIdle(); }

    // Connects a device (trusted unless told otherwise) and admits it.
    Device& connect(const std::shared_ptr<const DeviceIdentity>& identity, const std::string& name,
                    bool handshake = true) {
        // The vector holds pointers, so references returned earlier stay valid when it grows.
        devices.push_back(test::connectDevice(*server, sched, prefs, identity, name, handshake));
        run();
        return *devices.back();
    }

    // With a code, the device asks to take over from a controller; without one it is just told
    // that the computer is busy. The answer is already there when this returns.
    Device& hello(const std::shared_ptr<const DeviceIdentity>& identity, const std::string& name,
                  std::optional<std::string> code = std::nullopt) {
        Device& d = connect(identity, name);
        d.send(msg::Hello{{name, 2, code}});
        run();
        return d;
    }

    // Moves time on while the controller keeps talking, so that it is neither silent nor idle.
    void pass(Device& controller, Duration total) {
        const Duration step = 5s;
        for (Duration done{}; done < total; done += step) {
            controller.send(msg::Ping{1});
            // The ping keeps the connection from counting as silent, the input from counting as
            // idle; one alone would not do for both.
            controller.send(msg::Input{input::ResetClickCount{}});
            // The last step is cut to what remains: 12 seconds pass as 5, 5 and 2, so the total is
            // exact.
            sched.advance(std::min(step, total - done));
        }
    }

    // Members are destroyed from the last to the first. The clock comes first because the desktop,
    // the preferences and the server all work on it, and the folder stands before what keeps files
    // in it.
    test::VirtualScheduler sched;
    test::TempDir tmp;
    test::RecordingLog log;
    test::FakeDesktop desktop;
    UserDefaults defaults;
    LaunchAtLogin launch;
    Preferences prefs;
    RecordingAdvertiser advertiser;
    std::unique_ptr<KorvalineServer> server;
    std::vector<std::unique_ptr<Device>> devices;
};

TEST_F(ServerTest, SixteenPendingSessionsAtMostTheNextIsRefused) {
    // Without a handshake the sessions stay pending, and that is the state the limit counts. One
    // identity for all of them shows that the limit is not per device.
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(connect(ids().client, "x", false).admitted) << i;
    }
    EXPECT_EQ(server->pendingCount(), 16u);
    EXPECT_EQ(devices[0]->session()->address(), kLocalAddress);  // normalised

    Device& seventeenth = connect(ids().client, "x", false);
    // The refused connection leaves the count at 16; it takes no place even for a moment that the
    // test could see.
    EXPECT_FALSE(seventeenth.admitted);
    EXPECT_EQ(server->pendingCount(), 16u);
    // Security events are held back for a while before they are listed, so time has to pass first.
    sched.advance(SecurityMonitor::kHoldBack + 100ms);
    const auto& events = server->security().recent();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, SecurityEvent::Kind::blocked);
    EXPECT_EQ(events.back().title, "Troppe connessioni in sospeso");
    EXPECT_EQ(events.back().body, std::string("Connessione da ") + kLocalAddress + " respinta.");

    // One leaving makes room again.
    devices[0]->session()->close();
    // The place is free as soon as the session closes, without any scheduled work having to run.
    EXPECT_EQ(server->pendingCount(), 15u);
    EXPECT_TRUE(connect(ids().client, "x", false).admitted);
}

TEST_F(ServerTest, RemoteAccessIsMadeWithTheServersFunctionsAndFollowsTheController) {
    auto router = std::make_shared<test::FakeRouter>(sched);
    router->natPMPAddress = router->stunHost = "203.0.113.7";
    router->natPMPGrants = 45000;
    auto cloud = std::make_shared<test::FakeCloud>(sched);
    // The setting and the trusted device are in place before the server is made anew with its
    // remote part.
    ASSERT_TRUE(defaults.setBool("remoteAccess", true));
    prefs.addTrustedDevice("iPad di Anna", ids().client->publicKey().fingerprint());
    makeServer(KorvalineServer::Environment::Remote{defaults, router, cloud, nullptr});
    auto* remote = server->remoteAccess();
    ASSERT_TRUE(remote);
    // Compares addresses: it has to be the very same object, not an equal one.
    EXPECT_EQ(&server->remote(), remote) << "sessions reach the manager";

    remote->refresh(false);
    // The refresh does its work through the scheduler, so the card is there only after this.
    run();
    ASSERT_EQ(cloud->published.size(), 1u);
    // This refers into the vector, which may move its elements when the next card is published, so
    // all checks on it come before Anna connects.
    const auto& card = cloud->published[0];
    EXPECT_EQ(card.macName, "Mac di Marco");
    EXPECT_EQ(card.model, "Linux PC");
    EXPECT_EQ(card.fingerprint, prefs.identity()->publicKey().fingerprint());
    // The card carries ids derived from the access keys. The expected list is built in the order
    // of the preferences, and the comparison is by order too.
    std::vector<Bytes> keyIDs;
    for (const Bytes& k : prefs.trustedAccessKeys()) keyIDs.push_back(Knock::keyID(k));
    EXPECT_EQ(card.authorizedKeyIDs, keyIDs);
    EXPECT_FALSE(card.controller);
    EXPECT_EQ(router->natPMPMaps.at(0).first, remote->externalPort());
    EXPECT_EQ(remote->stepState(remote_access::RemoteAccessManager::Step::punch).text,
              "Il canale QUIC del computer non è attivo (porta UDP 51920 occupata?).")
        << "no QUIC listener in this test";

    // Taking control refreshes the advertisement, and with it the card.
    Device& anna = hello(ids().client, "iPad di Anna");
    ASSERT_TRUE(anna.got("welcome"));
    // At least two, since taking control may refresh more than once; the checks look at the
    // latest.
    ASSERT_GE(cloud->published.size(), 2u);
    EXPECT_EQ(cloud->published.back().controller, "iPad di Anna");
    EXPECT_EQ(cloud->published.back().controllerTag, server->controllerTag());
    EXPECT_EQ(cloud->published.back().controllerPaused, false);
}

TEST_F(ServerTest, RefusedTakeOversBackOffTwoFiveTenThirtySixtyMinutes) {
    prefs.addTrustedDevice("iPad di Anna", ids().client->publicKey().fingerprint());
    prefs.addTrustedDevice("iPhone di Luca", ids().stranger->publicKey().fingerprint());
    Device& anna = hello(ids().client, "iPad di Anna");
    ASSERT_TRUE(anna.got("welcome"));
    EXPECT_EQ(server->clientName(), "iPad di Anna");
    EXPECT_EQ(server->txtRecord().count("busy"), 1u);
    EXPECT_EQ(server->txtRecord().at("busyid").size(), 12u);

    // Without a code the newcomer is simply turned away.
    Device& plain = hello(ids().stranger, "iPhone di Luca");
    EXPECT_TRUE(plain.got("macBusy"));
    EXPECT_TRUE(desktop.panel.shown.empty());

    // The sixth entry repeats the fifth: after an hour the wait grows no further.
    const int minutes[] = {2, 5, 10, 30, 60, 60};
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        // Remembers how long the log is, so that a line from an earlier round cannot satisfy this
        // one.
        const std::size_t mark = test::logMessages(KorvalineServer::kLogFile).size();
        Device& luca = hello(ids().stranger, "iPhone di Luca", "123456");
        ASSERT_TRUE(luca.got("accessPending")) << testing::PrintToString(luca.received());
        ASSERT_TRUE(desktop.panel.pending);
        EXPECT_EQ(server->accessRequester(), "iPhone di Luca");
        EXPECT_EQ(server->txtRecord().at("request"), "iPhone di Luca");
        // Stands for the user pressing refuse; the answer reaches the device when the scheduler
        // runs.
        desktop.panel.finish(Decision::rejected);
        run();
        EXPECT_TRUE(luca.got("accessDenied"));
        EXPECT_FALSE(server->accessRequester());
        EXPECT_EQ(server->txtRecord().count("request"), 0u);
        const auto lines = test::logMessagesSince(KorvalineServer::kLogFile, mark);
        // For round 2 this reads "rifiuto n. 3, nuove richieste tra 10 minuti".
        const std::string expected = "rifiuto n. " + std::to_string(round + 1) +
                                     ", nuove richieste tra " + std::to_string(minutes[round]) +
                                     " minuti";
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(expected) != std::string::npos;
        })) << expected;

        // Just before the back-off ends: busy at once, no panel.
        pass(anna, std::chrono::minutes(minutes[round]) - 5s);
        // The early attempt must leave this number as it is. It does not count as a refusal
        // either: the next round expects the number to rise by just one.
        const std::size_t shown = desktop.panel.shown.size();
        Device& early = hello(ids().stranger, "iPhone di Luca", "123456");
        EXPECT_TRUE(early.got("macBusy"));
        EXPECT_EQ(desktop.panel.shown.size(), shown);
        // The remaining five seconds end the back-off, so the next round's request opens the panel
        // again. Anna is kept active through all 167 minutes; were she to drop out, the computer
        // would be free and nobody would need to ask.
        pass(anna, 5s);
    }
    // The controller kept the Mac throughout.
    EXPECT_TRUE(anna.session()->controlling());
}

TEST_F(ServerTest, ApprovedTakeOverHandsTheMacOverAndResetsTheCount) {
    prefs.addTrustedDevice("iPad di Anna", ids().client->publicKey().fingerprint());
    prefs.addTrustedDevice("iPhone di Luca", ids().stranger->publicKey().fingerprint());
    Device& anna = hello(ids().client, "iPad di Anna");
    Device& luca = hello(ids().stranger, "iPhone di Luca", "123456");
    ASSERT_TRUE(desktop.panel.pending);
    // std::get throws if the panel was opened for anything but a take-over. The panel has to name
    // the controller who would lose the computer.
    EXPECT_EQ(std::get<ApprovalPanel::TakeOver>(desktop.panel.pending->kind).current,
              "iPad di Anna");
    desktop.panel.finish(Decision::approved);
    sched.advance(1s);
    EXPECT_TRUE(anna.got("controlTaken"));
    EXPECT_TRUE(luca.got("welcome"));
    EXPECT_EQ(server->controllingSession(), luca.session().get());
    EXPECT_EQ(server->clientName(), "iPhone di Luca");
}

// "14:05:09", "2.05.09 PM" and the like: hours, minutes and seconds, at most a day-half marker.
bool isTimeOfDayWithSeconds(const std::string& text) {
    const auto space = text.find(' ');
    if (space != std::string::npos) {
        // A second word may only be one of these four, so a time zone as in "14:05:09 CET" is
        // refused.
        const std::string marker = text.substr(space + 1);
        if (marker != "AM" && marker != "PM" && marker != "am" && marker != "pm") return false;
    }
    // Without a space, the position is npos and substr takes the whole text.
    const std::string time = text.substr(0, space);
    // Fields are counted by their separators, so the count starts at one for the field before the
    // first.
    int fields = 1, digits = 0;
    for (const char c : time) {
        if (c == ':' || c == '.') {
            // A field that ends at a separator has one or two digits, which allows "2" for the
            // hour and refuses "::".
            if (digits == 0 || digits > 2) return false;
            ++fields;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            ++digits;
        } else {
            return false;
        }
    }
    // The last field has no separator after it and is checked here: seconds always have two
    // digits. "2.05.09 PM" ends with three fields and two digits.
    return fields == 3 && digits == 2;
}

// Holds shift and the left button down, as a controller in the middle of a drag would.
void holdShiftAndButton(Device& d) {
    // Both are sent as pressed with no release. The caller has to run the scheduler before the
    // desktop shows them.
    d.send(msg::Input{input::RawKey{56, true}});
    d.send(msg::Input{input::Button{MouseButton::left, true}});
}

TEST_F(ServerTest, TakenOverControllerReleasesWhatItHeldAndIsForgotten) {
    prefs.addTrustedDevice("iPad di Anna", ids().client->publicKey().fingerprint());
    prefs.addTrustedDevice("iPhone di Luca", ids().stranger->publicKey().fingerprint());
    Device& anna = hello(ids().client, "iPad di Anna");
    holdShiftAndButton(anna);
    run();
    // Makes sure something is held; otherwise the empty sets at the end would prove nothing. The
    // left button arrives as number 1.
    ASSERT_EQ(desktop.input.buttonsDown, std::set<unsigned>{1});
    ASSERT_FALSE(desktop.input.keysDown.empty());

    Device& luca = hello(ids().stranger, "iPhone di Luca", "123456");
    desktop.panel.finish(Decision::approved);
    // Control changes hands in this run, with no time passing; only the old session's close waits.
    run();
    EXPECT_TRUE(anna.got("controlTaken"));
    EXPECT_TRUE(luca.got("welcome"));
    // The old controller's last words still reach its device before the close.
    sched.advance(ClientSession::kHandOverDelay - 100ms);
    // Stops 100 ms before the delay ends. The 200 ms below then lead to 100 ms past it.
    EXPECT_EQ(anna.events.closeCount(), 0);
    sched.advance(200ms);
    EXPECT_TRUE(desktop.input.buttonsDown.empty());
    EXPECT_TRUE(desktop.input.keysDown.empty());
    EXPECT_EQ(anna.events.closeCount(), 1);
    // The device's link to its session is empty: the server let go of it, and did not merely close
    // it.
    EXPECT_FALSE(anna.session());
    EXPECT_EQ(server->controllingSession(), luca.session().get());
    EXPECT_EQ(server->clientName(), "iPhone di Luca");
}

TEST_F(ServerTest, RefusedRequesterClosesAfterItsAnswerAndIsForgotten) {
    // A refusal and a timeout look the same to the one who asked. A cancelled panel was no
    // decision, so the device hears that the computer is busy.
    const struct {
        Decision decision;
        const char* lastMessage;
    } cases[] = {{Decision::rejected, "accessDenied"},
                 {Decision::timedOut, "accessDenied"},
                 {Decision::cancelled, "macBusy"}};
    prefs.addTrustedDevice("iPad di Anna", ids().client->publicKey().fingerprint());
    Device& anna = hello(ids().client, "iPad di Anna");
    holdShiftAndButton(anna);
    run();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lastMessage);
        // A device never seen before: no back-off keeps it from asking.
        auto stranger = DeviceIdentity::generate();
        ASSERT_TRUE(stranger);
        prefs.addTrustedDevice("iPhone di Luca", stranger->first->publicKey().fingerprint());
        Device& luca = hello(stranger->first, "iPhone di Luca", "123456");
        // Reached in each round only because the identity is new: after the first refusal a known
        // one would get "macBusy" at once.
        ASSERT_TRUE(luca.got("accessPending"));
        desktop.panel.finish(c.decision);
        run();
        EXPECT_TRUE(luca.got(c.lastMessage));
        // The session stays open for this delay so that its last message can still arrive, then
        // closes within the next 200 ms.
        sched.advance(ClientSession::kRefusalDelay - 100ms);
        EXPECT_EQ(luca.events.closeCount(), 0);
        sched.advance(200ms);
        EXPECT_EQ(luca.events.closeCount(), 1);
        EXPECT_FALSE(luca.session());
        EXPECT_FALSE(server->waitingSession());
        // The controller keeps the computer and what it holds.
        EXPECT_EQ(server->controllingSession(), anna.session().get());
        // The refused device's close must release nothing that belongs to the controller.
        EXPECT_EQ(desktop.input.buttonsDown, std::set<unsigned>{1});
    }
    // A controller leaving by itself releases its keys and button at once, without the delay of a
    // hand-over.
    anna.send(msg::Goodbye{});
    run();
    EXPECT_TRUE(desktop.input.buttonsDown.empty());
    EXPECT_TRUE(desktop.input.keysDown.empty());
}

TEST_F(ServerTest, WaitingRequesterGetsTheMacWhenTheControllerLeaves) {
    prefs.addTrustedDevice("iPad di Anna", ids().client->publicKey().fingerprint());
    prefs.addTrustedDevice("iPhone di Luca", ids().stranger->publicKey().fingerprint());
    Device& anna = hello(ids().client, "iPad di Anna");
    Device& luca = hello(ids().stranger, "iPhone di Luca", "123456");
    ASSERT_TRUE(desktop.panel.pending);
    // Nobody answers the panel here. With the controller gone the question has no point: the panel
    // closes and the waiting device is let in on the request it already made.
    anna.send(msg::Goodbye{});
    run();
    EXPECT_FALSE(desktop.panel.pending);
    EXPECT_TRUE(luca.got("welcome"));
    EXPECT_EQ(server->controllingSession(), luca.session().get());
}

TEST_F(ServerTest, PauseBlinksAndAHeldPlaceWaitsForItsDevice) {
    prefs.addTrustedDevice("iPad di Anna", ids().client->publicKey().fingerprint());
    prefs.addTrustedDevice("iPhone di Luca", ids().stranger->publicKey().fingerprint());
    Device& anna = hello(ids().client, "iPad di Anna");
    // The number is the length of the pause in seconds. The device is still connected at this
    // point, so it is paused but no place is held yet.
    anna.send(msg::Suspend{60});
    run();
    EXPECT_TRUE(server->isSuspended());
    EXPECT_EQ(server->txtRecord().at("paused"), "1");
    int flips = 0;
    QObject::connect(server.get(), &KorvalineServer::blinkOnChanged, [&] { ++flips; });
    // Three intervals give exactly three changes, so the blinking neither skips nor doubles.
    sched.advance(KorvalineServer::kBlinkInterval * 3);
    EXPECT_EQ(flips, 3);

    // Announces that the connection is about to go. The drop that follows then leaves a held
    // place, not a free computer.
    anna.send(msg::Suspending{});
    run();
    const std::size_t mark = test::logMessages(KorvalineServer::kLogFile).size();
    anna.clientEnd->cancel();
    sched.advance(1s);
    ASSERT_TRUE(server->hold());
    // A time of day with seconds, in the locale's style, and no time zone.
    const auto lines = test::logMessagesSince(KorvalineServer::kLogFile, mark);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        // The line must begin with the device's name, and all that stands after the lead has to be
        // a time. The position is checked before substr uses it, which would throw on npos.
        const std::string lead = "posto tenuto fino alle ";
        const auto at = l.find(lead);
        return l.starts_with("«iPad di Anna» in pausa: ") && at != std::string::npos &&
               isTimeOfDayWithSeconds(l.substr(at + lead.size()));
    })) << testing::PrintToString(lines);
    // Other devices still see the computer as taken, and by whom, although no session controls it.
    EXPECT_EQ(server->txtRecord().at("busy"), "iPad di Anna");
    EXPECT_EQ(server->txtRecord().at("paused"), "1");
    EXPECT_EQ(server->txtRecord().count("busyid"), 1u);
    EXPECT_TRUE(hello(ids().stranger, "iPhone di Luca").got("macBusy"));

    // The same identity comes back within the pause and needs no code; its return ends the hold.
    Device& back = hello(ids().client, "iPad di Anna");
    EXPECT_TRUE(back.got("welcome"));
    EXPECT_FALSE(server->hold());
}

TEST_F(ServerTest, HeldPlaceRunsOutAndTheMacIsFree) {
    prefs.addTrustedDevice("iPad di Anna", ids().client->publicKey().fingerprint());
    Device& anna = hello(ids().client, "iPad di Anna");
    anna.send(msg::Suspend{30});
    anna.send(msg::Suspending{});
    run();
    anna.clientEnd->cancel();
    // One second into the pause the place is still held; thirty more make 31, past the 30 that
    // were asked for.
    sched.advance(1s);
    ASSERT_TRUE(server->hold());
    sched.advance(30s);
    EXPECT_FALSE(server->hold());
    EXPECT_FALSE(server->clientName());
    // Without a pause blinkOn rests at true, so it must not stay at the off phase it may have been
    // in.
    EXPECT_TRUE(server->blinkOn());
    EXPECT_EQ(server->txtRecord().count("busy"), 0u);
}

TEST_F(ServerTest, RevokingTheControllerClosesItsSessionsAndFreesTheMac) {
    prefs.addTrustedDevice("iPad di Anna", ids().client->publicKey().fingerprint());
    prefs.addTrustedDevice("iPhone di Luca", ids().stranger->publicKey().fingerprint());
    Device& anna = hello(ids().client, "iPad di Anna");
    Device& again = connect(ids().client, "iPad di Anna");  // a second connection, still pending
    Device& luca = connect(ids().stranger, "iPhone di Luca");
    // Anna's second connection and Luca's; a session in control is not counted as pending.
    ASSERT_EQ(server->pendingCount(), 2u);
    // The list keeps the order of adding, so the front is Anna.
    server->revokeTrustedDevice(prefs.trustedDevices().front());
    run();
    // Closed and forgotten.
    EXPECT_FALSE(anna.session());
    EXPECT_FALSE(again.session());
    ASSERT_TRUE(luca.session());
    // Luca checks the other side: only the sessions with the revoked fingerprint are closed.
    EXPECT_FALSE(luca.session()->isClosed());
    EXPECT_FALSE(server->controllingSession());
    EXPECT_FALSE(server->clientName());
    EXPECT_EQ(server->pendingCount(), 1u);
    EXPECT_FALSE(prefs.isTrusted(ids().client->publicKey().fingerprint()));
}

TEST_F(ServerTest, RevokingAPausedDeviceDropsTheHeldPlaceAndSessionsOnTheirWayOut) {
    prefs.addTrustedDevice("iPad di Anna", ids().client->publicKey().fingerprint());
    prefs.addTrustedDevice("iPhone di Luca", ids().stranger->publicKey().fingerprint());
    // Anna hands the computer over to Luca; her session closes a moment later, or at once when
    // she is revoked meanwhile.
    Device& anna = hello(ids().client, "iPad di Anna");
    Device& luca = hello(ids().stranger, "iPhone di Luca", "123456");
    desktop.panel.finish(Decision::approved);
    run();
    ASSERT_TRUE(anna.got("controlTaken"));
    // No time has passed since the hand-over, so her session is still within its delay. Without
    // this the test would miss the state it is about.
    ASSERT_TRUE(anna.session() && !anna.session()->isClosed());
    server->revokeTrustedDevice(prefs.trustedDevices().front());
    // Both outcomes will do: already forgotten, or closed and about to be.
    EXPECT_TRUE(!anna.session() || anna.session()->isClosed())
        << "the revoked device's session on its way out stayed";
    EXPECT_FALSE(luca.session()->isClosed());

    // Luca pauses, his app drops the connection: the place is held for him, until revoked.
    luca.send(msg::Suspend{120});
    // As in the other pause tests, this comes before the drop, so that the place is held.
    luca.send(msg::Suspending{});
    run();
    luca.clientEnd->cancel();
    sched.advance(1s);
    ASSERT_TRUE(server->hold());
    // With Anna gone from the list, Luca is now at the front.
    server->revokeTrustedDevice(prefs.trustedDevices().front());
    // The place is free at once, not after the 120 seconds of the pause.
    EXPECT_FALSE(server->hold());
    EXPECT_FALSE(server->clientName());
    EXPECT_EQ(server->txtRecord().count("busy"), 0u);
}

TEST_F(ServerTest, StatisticsCountOnlyForTheController) {
    prefs.addTrustedDevice("iPad di Anna", ids().client->publicKey().fingerprint());
    Device& anna = hello(ids().client, "iPad di Anna");
    // Connected but never admitted to control, so its numbers must not appear as the server's.
    Device& other = connect(ids().stranger, "x", false);
    server->updateStats(*other.session(), 30, 8);
    EXPECT_EQ(server->fps(), 0);
    server->updateStats(*anna.session(), 30, 8);
    server->updateStreamInfo(*anna.session(),
                             StreamInfo{StreamMode::fullScreen, 1920, 1080, "Schermo"});
    EXPECT_EQ(server->fps(), 30);
    EXPECT_EQ(server->streamTitle(), "Schermo");
    // No stream clears the rate, the bandwidth and the title together, although no new statistics
    // came.
    server->updateStreamInfo(*anna.session(), std::nullopt);
    EXPECT_EQ(server->fps(), 0);
    EXPECT_EQ(server->mbps(), 0);
    EXPECT_FALSE(server->streamTitle());
}

TEST_F(ServerTest, LocalInviteFileIsPrivateTwoLinesAndGoesAfterTenMinutes) {
    const auto file = tmp.path() / "data" / KorvalineServer::kInviteFile;
    ASSERT_TRUE(server->createLocalInvite());
    std::ifstream in(file);
    std::string code, expiry, extra;
    ASSERT_TRUE(std::getline(in, code));
    ASSERT_TRUE(std::getline(in, expiry));
    // A third read has to fail: the file has exactly two lines.
    EXPECT_FALSE(std::getline(in, extra));
    EXPECT_EQ(code.size(), 11u);
    EXPECT_FALSE(expiry.empty());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask leaves out the file type bits. Only the owner may read or write, since the code
    // lets a device in.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    ASSERT_EQ(server->invites().active().size(), 1u);
    EXPECT_EQ(server->invites().active().begin()->second.createdBy,
              KorvalineServer::kLocalRequester);

    // Sleep counts: 5 minutes awake and 5 asleep make the 10.
    sched.advance(300s);
    EXPECT_TRUE(std::filesystem::exists(file));
    // Passes as sleep and not as waking time; an expiry that counted only waking time would still
    // have half its wait ahead.
    sched.sleep(300s);
    // 300 + 300 + 31 = 631 seconds after the writing, a little past the 600.
    sched.advance(31s);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(ServerTest, AnEarlierRequestDoesNotDeleteALaterCode) {
    const auto file = tmp.path() / "data" / KorvalineServer::kInviteFile;
    ASSERT_TRUE(server->createLocalInvite());
    sched.advance(300s);
    ASSERT_TRUE(server->createLocalInvite());
    // At 601 seconds the first code's time is over, while the second, made at 300, lasts until
    // 900.
    sched.advance(301s);
    EXPECT_TRUE(std::filesystem::exists(file));  // the second code lives its own 600 s
    // Now 901 seconds have passed and the second code's own expiry removes the file.
    sched.advance(300s);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(ServerTest, AnInviteFileThatCannotBeWrittenWithdrawsTheInviteAndSaysSo) {
    // A folder with something in it at the file's place: the rename fails, even for root.
    const auto file = tmp.path() / "data" / KorvalineServer::kInviteFile;
    // Creates the invite's own path as a folder too, and a folder that is not empty cannot be
    // replaced by a file.
    std::filesystem::create_directories(file / "in-the-way");
    EXPECT_FALSE(server->createLocalInvite());
    // The invite must not stay valid in memory when its code could not be handed over.
    EXPECT_TRUE(server->invites().active().empty()) << "nobody can read the code";
    // The log's lines are guarded by its mutex and are read here directly, not through a helper.
    std::lock_guard lock(log.mutex);
    EXPECT_TRUE(std::ranges::any_of(log.lines, [](const std::string& line) {
        return line.starts_with("storage: invito non scritto: cannot write ");
    }));
}

// The form docs/PROTOCOL.md promises peers: os-release's ID and VERSION_ID, at most major.minor.
TEST_F(ServerTest, OsVersionNamesTheDistributionAsDocumented) {
    std::ifstream in("/etc/os-release");
    std::string line, id, version;
    // Values may stand in quotes or not: "24.04" in quotes loses them, while a bare name stays as
    // it is.
    auto value = [](std::string v) {
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return v;
    };
    while (std::getline(in, line)) {
        if (line.starts_with("ID=")) id = value(line.substr(3));
        if (line.starts_with("VERSION_ID=")) version = value(line.substr(11));
    }
    ASSERT_FALSE(id.empty());
    // Cuts at the second dot, so 12.5.1 becomes 12.5. Without any dot the inner find gives npos,
    // which plus one wraps to 0; the search then runs from the start, finds nothing, and the
    // version stays whole.
    if (auto second = version.find('.', version.find('.') + 1); second != std::string::npos)
        version.resize(second);
    EXPECT_EQ(server->networkSummary().osVersion, id + " " + version);
}

TEST(LocalInviteService, OnlyTheSameUserMayAsk) {
    // Only equal ids pass. Root is no exception, and a caller whose id is unknown is refused.
    EXPECT_TRUE(LocalInviteService::mayRequest(1000u, 1000u));
    EXPECT_FALSE(LocalInviteService::mayRequest(0u, 1000u));
    EXPECT_FALSE(LocalInviteService::mayRequest(1001u, 1000u));
    EXPECT_FALSE(LocalInviteService::mayRequest(std::nullopt, 1000u));
}

TEST_F(ServerTest, TxtRecordOfAFreeMacAndLongNames) {
    auto txt = server->txtRecord();
    // Three entries in all, so a free computer carries no "busy", "paused" or "request".
    EXPECT_EQ(txt.size(), 3u);
    EXPECT_EQ(txt.at("port"), "51920");
    EXPECT_EQ(txt.at("model"), "Linux PC");
    prefs.addTrustedDevice("d", ids().client->publicKey().fingerprint());
    // 50 + 20 letters and a combining accent of two bytes make 72 bytes, more than the record
    // takes for a name.
    const std::string longName = std::string(50, 'a') + std::string(20, 'e') + "\xCC\x81";
    hello(ids().client, longName);
    const std::string busy = server->txtRecord().at("busy");
    // The name is cut to 60 bytes, 50 + 10. It is the one the device gave in its hello, not the
    // "d" stored with its trust.
    EXPECT_EQ(busy, std::string(50, 'a') + std::string(10, 'e'));
}

}  // namespace
}  // namespace kv
