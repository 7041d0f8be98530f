// Streams, applications and input of a live session on virtual time.

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <filesystem>
#include <iterator>
#include <set>

#include "client/fixture.h"
#include "client/viewer_session.h"
#include "security/security_event.h"
#include "viewer/frame_store.h"
#include "viewer/hevc_records.h"
#include "viewer/modifier_latch.h"

namespace kv::client {
namespace {

using namespace std::chrono_literals;

// Checks how the longest side of the asked picture is worked out. An application gets its canvas's
// longest side times the scale, with a floor of 1920. Both full-screen modes get a flat 3840, and
// native resolution raises the size to 7680. A preset can then lower the result but not raise it.
TEST(StreamSize, TheLongestSideFollowsTheModeTheScreenAndThePreset) {
    struct Case {
        const char* what;
        StreamMode mode;
        QSizeF viewport;
        double scale;
        bool native;
        std::optional<std::int64_t> preset;
        std::int64_t expected;
    };
    const QSizeF standard(1440, 900);
    // Worked through: 2560 x 2 = 5120 and 1440 x 2 = 2880, while 1440 x 1 = 1440 falls under the
    // floor and becomes 1920. With a preset the smaller number wins: 1600 against 7680 or 5120
    // gives 1600, and 5000 against 3840 gives 3840.
    const std::vector<Case> cases{
        {"an application on a large canvas passes 3840", StreamMode::appContext, QSizeF(2560, 1400),
         2, false, std::nullopt, 5120},
        {"an application on the standard canvas", StreamMode::appContext, standard, 2, false,
         std::nullopt, 2880},
        {"an application on a small screen still gets 1920", StreamMode::appContext, standard, 1,
         false, std::nullopt, 1920},
        {"the full screen is capped, not sized", StreamMode::fullScreen, standard, 1, false,
         std::nullopt, 3840},
        {"cropped likewise", StreamMode::fullScreenCrop, QSizeF(2560, 1400), 2, false, std::nullopt,
         3840},
        {"native resolution in any mode", StreamMode::fullScreen, standard, 1, true, std::nullopt,
         7680},
        {"native resolution under a preset", StreamMode::appContext, standard, 2, true, 1600, 1600},
        {"an Internet preset under the application's size", StreamMode::appContext,
         QSizeF(2560, 1400), 2, false, 1600, 1600},
        {"a preset above the cap", StreamMode::fullScreen, standard, 2, false, 5000, 3840},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            ConnectionManager::streamMaxLongEdge(c.mode, c.viewport, c.scale, c.native, c.preset),
            c.expected)
            << c.what;
}

// Follows state both ways between the manager and the session that wraps it: phase, notice,
// latency and profile name are set on the manager and read from the session, then the notice and
// two settings are set on the session and read from the manager.
TEST(ViewerSession, TheWindowSeesTheManagersSessionAndHearsOfItsChanges) {
    using Phase = ConnectionManager::Phase;
    using Shown = viewer::RemoteSession::Phase;
    test::VirtualScheduler s;
    test::Computer c(s);
    auto m = c.start();
    ViewerSession session(*m);
    QSignalSpy changes(&session, &viewer::RemoteSession::changed);
    // Clears the spy, makes the change and tells whether a signal came. Neither the scheduler nor
    // an event loop runs in between, so a signal that was posted for later would count as not
    // heard.
    const auto heard = [&](const std::function<void()>& change) {
        changes.clear();
        change();
        return !changes.empty();
    };
    EXPECT_EQ(session.frames(), m->frames());
    // With no profile selected the name is absent, which the window can tell apart from an empty
    // name.
    EXPECT_EQ(session.profileName(), std::nullopt);

    EXPECT_TRUE(heard([&] { m->addProfile("Studio", "studio.local"); }));
    m->setSelectedID(m->profiles()[0].id);
    EXPECT_EQ(session.profileName(), "Studio");
    // Each phase differs from the one before it, so a setter that stays silent when nothing
    // changes still has to signal on every row.
    const std::vector<std::pair<Phase, Shown>> phases{{Phase::connecting(), Shown::connecting},
                                                      {Phase::connected(), Shown::connected},
                                                      {Phase::failed("No"), Shown::failed},
                                                      {Phase::idle(), Shown::idle}};
    for (const auto& row : phases) {
        EXPECT_TRUE(heard([&] { m->setPhase(row.first); }));
        EXPECT_EQ(session.phase(), row.second);
    }
    EXPECT_TRUE(heard([&] { m->setNotice("Lo schermo è bloccato"); }));
    EXPECT_EQ(session.notice(), "Lo schermo è bloccato");
    // From here the change starts at the session: it has to reach the manager's own state and
    // still come back as a signal.
    EXPECT_TRUE(heard([&] { session.setNotice(std::nullopt); }));
    EXPECT_EQ(m->notice(), std::nullopt);
    EXPECT_TRUE(heard([&] { session.setNativeResolution(true); }));
    EXPECT_TRUE(heard([&] { session.setBitrateMbps(12); }));
    EXPECT_TRUE(m->settings().nativeResolution());
    EXPECT_EQ(m->settings().bitrateMbps(), 12);
    EXPECT_TRUE(heard([&] { m->setLatencyMs(20); }));
    EXPECT_EQ(session.latencyMs(), 20);
    // The counterpart of the checks above: a change in the manager that has no place in the window
    // must not make the session signal, or the window would refresh for nothing.
    EXPECT_FALSE(heard([&] { m->setBusyReplies({}); })) << "nothing the window shows";
}

using test::kHome;

// Gives the text by which the tests compare input events. Expected and received events pass
// through the same codec, so a field left at its default equals the same value written out, and a
// failed comparison prints something readable.
std::string asJson(const InputEvent& e) { return json::Codec<InputEvent>::encode(e).dump(); }

// A session with the scripted computer, welcomed; what the computer received is read from a
// mark on.
class LiveSession : public testing::Test {
  protected:
    // The latch is one object for the whole process, so it is emptied before the manager starts;
    // modifiers left by another test would otherwise wrap this one's clicks in key events.
    void SetUp() override {
        viewer::ModifierLatch::shared().setActive({});
        m = computer.start(false);
        sched.runUntilIdle();  // the directory read at start
        m->addProfile("Ufficio", kHome);
        // This is a copy: the fingerprint reaches the manager only through saveProfile. It has to
        // be the scripted computer's own, since that is the identity the profile expects at the
        // other end.
        MacProfile p = m->profiles().back();
        p.pinnedFingerprint = mac.fingerprint();
        m->saveProfile(p);
        m->setSelectedID(p.id);
        id = p.id;
        // Ties the profile's host and port 51920 to the scripted computer. A connect that dialled
        // another address or port would not reach it.
        computer.network.route(std::string(kHome) + ":51920", mac);
        mac.trusts = true;
    }
    void TearDown() override { viewer::ModifierLatch::shared().setActive({}); }

    // Connects and plays the computer's part of the handshake. Version 2 turns on the separately
    // drawn cursor and version 1 leaves it off. The mark at the end hides the handshake from
    // received(). A failed ASSERT in here leaves this helper but not the test that called it.
    void connect(std::int64_t protocolVersion = 2) {
        m->connect();
        run();
        ASSERT_EQ(mac.count<msg::Hello>(), 1);
        mac.welcome({kHome}, protocolVersion);
        run();
        ASSERT_EQ(m->phase().kind, ConnectionManager::Phase::Kind::connected);
        mark();
    }
    void run() { sched.runUntilIdle(); }
    // The mark is an index and not an iterator, because the list grows as messages arrive and
    // growth would invalidate an iterator.
    void mark() { seen = mac.received.size(); }
    // The messages the computer received since the mark, and a new mark.
    std::vector<ControlMessage> received() {
        // Messages still under way are delivered first; without this a test would read the list
        // before its own last send had arrived.
        run();
        std::vector<ControlMessage> out(mac.received.begin() + static_cast<std::ptrdiff_t>(seen),
                                        mac.received.end());
        mark();
        return out;
    }
    // The input events among them, as their JSON.
    std::vector<std::string> inputs() {
        // This reads through received() and so moves the mark past messages of other kinds too. A
        // test that needs both has to call received() once and sort the result itself.
        std::vector<std::string> out;
        for (const auto& message : received())
            if (const auto* in = std::get_if<msg::Input>(&message))
                out.push_back(asJson(in->event));
        return out;
    }

    // Members are destroyed in reverse order: the manager goes first, then the scripted computer
    // and the fixture, and last the scheduler they were built on. Moving the scheduler down would
    // leave them with a dead reference.
    test::VirtualScheduler sched;
    test::Computer computer{sched};
    test::ScriptedMac mac{sched};
    std::unique_ptr<ConnectionManager> m;
    QUuid id;
    std::size_t seen = 0;
};

std::string rawKey(std::uint16_t code, bool down) { return asJson(input::RawKey{code, down}); }

TEST_F(LiveSession, AnEndedSessionLetsItsDecoderGo) {
    // A 1080p picture is decoded on two threads: they live as long as the decoder does.
    const auto threads = [] {
        // On Linux this folder has one entry for each thread of the process, so the distance is
        // the number of threads alive now.
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator());
    };
    const auto records = test::makeHevcRecords(1920, 1080, 1, 1);
    ASSERT_TRUE(records.ok()) << "ffmpeg with libx265 is needed (scripts/install-deps.sh)";
    // Counted after the records are made, so threads that the encoding may leave behind belong to
    // the baseline and are not taken for the decoder's.
    const auto before = threads();
    connect();
    ASSERT_TRUE(mac.connection);
    mac.connection->sendVideo(records.format(0), records.units[0].frame);
    run();
    // The picture proves that decoding took place; without it the thread counts below would say
    // nothing about a decoder.
    ASSERT_NE(m->frames()->picture(), nullptr);
    EXPECT_GT(threads(), before);

    m->disconnect();
    run();
    EXPECT_EQ(m->frames()->picture(), nullptr);
    // Exact equality asks that the decoder's threads have ended by the time run() returns, not
    // merely that they have been told to stop.
    EXPECT_EQ(threads(), before) << "the decoder outlived its session";
}

TEST_F(LiveSession, AStreamRequestCarriesTheCanvasShapeTheCapAndThePreset) {
    // No session: nothing to ask.
    m->startStream(StreamMode::fullScreen, std::nullopt);
    EXPECT_FALSE(m->isStreamRequested());
    connect();

    RemoteApp app;
    app.pid = 4242;
    app.name = "Editor";
    app.bundleID = "org.example.editor";
    m->setPreferredViewport(QSizeF(2560, 1400));
    // Taken before the request, so that the comparison below shows that startStream itself moved
    // the frame store on to a new generation.
    const auto generation = m->frames()->generation();
    m->startStream(StreamMode::appContext, app);
    const auto sent = received();
    // Without a list of applications yet, it is asked for first.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<msg::ListApps>(sent[0]));
    ASSERT_TRUE(std::holds_alternative<msg::StartStream>(sent[1]));
    const StreamRequest& r = std::get<msg::StartStream>(sent[1]).request;
    const StreamProfile preset = m->streamProfile();
    EXPECT_EQ(r.mode, StreamMode::appContext);
    EXPECT_EQ(r.appPID, 4242);
    EXPECT_DOUBLE_EQ(r.targetAspect, 2560.0 / 1400.0);
    // No screen here: the scale of 2 is assumed.
    EXPECT_EQ(r.maxLongEdge,
              preset.maxLongEdge ? std::min<std::int64_t>(*preset.maxLongEdge, 5120) : 5120);
    EXPECT_EQ(r.fps, preset.fps);
    EXPECT_EQ(r.bitrateMbps, preset.bitrateMbps);
    EXPECT_EQ(r.minFPS, preset.minFPS);
    EXPECT_TRUE(m->isStreamRequested());
    EXPECT_EQ(m->activeMode(), StreamMode::appContext);
    EXPECT_EQ(m->activeApp(), app);
    EXPECT_EQ(m->settings().lastMode(), StreamMode::appContext);
    EXPECT_NE(m->frames()->generation(), generation) << "the old picture is dropped";

    // A canvas with no area yet asks with the standard one's shape, not an endless aspect.
    m->setPreferredViewport(QSizeF(800, 0));
    m->startStream(StreamMode::fullScreenCrop, std::nullopt);
    auto again = received();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_DOUBLE_EQ(std::get<msg::StartStream>(again[0]).request.targetAspect, 1440.0 / 900.0);
    EXPECT_EQ(std::get<msg::StartStream>(again[0]).request.appPID, std::nullopt);
    EXPECT_EQ(m->activeApp(), std::nullopt);

    // The computer confirms the stream first, so that streamInfo has a value and its absence after
    // stopStream means that it was cleared.
    mac.send(msg::StreamStarted{{StreamMode::fullScreenCrop, 1920, 1080, "Schermo"}});
    run();
    ASSERT_TRUE(m->streamInfo());
    m->stopStream();
    again = received();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<msg::StopStream>(again[0]));
    EXPECT_FALSE(m->isStreamRequested());
    EXPECT_FALSE(m->streamInfo());
}

// Covers three kinds of entry: marked as running, marked as closed, and unmarked. An unmarked one
// is listed among the running, so an explicit false is what makes an application closed. Both
// lists keep the computer's order.
TEST_F(LiveSession, ApplicationsAreListedSplitAndLaunchedOneAtATime) {
    RemoteApp running, unknown, closed;
    running.name = "Terminale";
    running.isRunning = true;
    running.pid = 10;
    unknown.name = "Editor";
    unknown.pid = 11;
    closed.name = "Calcolatrice";
    closed.isRunning = false;
    closed.path = "/usr/share/applications/calc.desktop";

    // A launch without a session is dropped and leaves no launch pending. If the identifier were
    // set here, it would block the real launch further down.
    m->launchApp(closed);  // not connected
    EXPECT_EQ(m->launchingAppID(), std::nullopt);
    connect();
    EXPECT_TRUE(received().empty());

    m->requestApps();
    EXPECT_TRUE(m->loadingApps());
    auto sent = received();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<msg::ListApps>(sent[0]));
    mac.send(msg::Apps{{running, closed, unknown}});
    run();
    EXPECT_FALSE(m->loadingApps());
    EXPECT_EQ(m->runningApps(), (std::vector<RemoteApp>{running, unknown}));
    EXPECT_EQ(m->closedApps(), (std::vector<RemoteApp>{closed}));

    m->launchApp(closed);
    // The second launch is refused while the first is pending: the identifier stays that of the
    // first, and a single message goes out. It is not queued for later either, as the list of sent
    // messages shows.
    m->launchApp(unknown);  // one launch at a time
    EXPECT_EQ(m->launchingAppID(), closed.id());
    sent = received();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<msg::LaunchApp>(sent[0]));
    EXPECT_EQ(std::get<msg::LaunchApp>(sent[0]).app, closed);
}

// A computer that says far too much: what the model keeps, saves and shows stays small, and the
// same long list of applications again is no change to announce.
TEST_F(LiveSession, WhatTheComputerSaysIsKeptAndShownWithinBounds) {
    MacProfile p = m->profiles().back();
    p.serviceName = p.name;  // named after its advert: the welcome renames it
    m->saveProfile(p);
    // The steps of connect() are written out here because the test needs a welcome of its own,
    // with oversized fields.
    m->connect();
    run();
    ASSERT_EQ(mac.count<msg::Hello>(), 1);
    const std::string huge(1 << 20, 'x');
    ServerWelcome w;
    w.macName = huge;
    w.addresses = {kHome};
    w.port = 51920;
    w.model = huge;
    w.osVersion = huge;
    mac.send(msg::Welcome{w});
    run();
    ASSERT_EQ(m->phase().kind, ConnectionManager::Phase::Kind::connected);
    EXPECT_EQ(m->profiles().back().name, std::string(ConnectionManager::kNameLength, 'x'));
    EXPECT_EQ(m->profiles().back().model->size(), 64u);
    EXPECT_EQ(m->macModel()->size(), 64u);
    EXPECT_EQ(m->macOSVersion()->size(), 64u);
    // The name and model come from strings of 1 MiB, so a single one saved uncut would break this
    // limit of 16 KiB many times over.
    EXPECT_LT(std::filesystem::file_size(computer.defaults.file()), 16u * 1024);

    mac.send(msg::Error{huge});
    run();
    EXPECT_EQ(m->notice()->size(), 300u);
    mac.send(msg::StreamEnded{huge});
    run();
    EXPECT_EQ(m->notice()->size(), 300u);

    std::vector<RemoteApp> apps;
    for (int i = 0; i < 2000; ++i) {
        RemoteApp closed;
        closed.name = "App " + std::to_string(i);
        closed.isRunning = false;
        closed.path = "/usr/share/applications/app" + std::to_string(i) + ".desktop";
        apps.push_back(closed);
    }
    // The running application comes after 2000 closed ones on purpose: a plain cut at the first
    // 500 entries would lose it.
    RemoteApp running;
    running.pid = 7;
    running.name = huge;
    running.icon = Bytes(1 << 20, 1);
    apps.push_back(running);
    RemoteApp odd;
    odd.pid = 8;
    odd.name = "Strana";
    odd.path = huge;  // no application's path
    apps.push_back(odd);
    QSignalSpy changes(m.get(), &ConnectionManager::changed);
    // Counts the signals that name the list of applications. The manager signals other properties
    // through the same signal, so the bare number of signals would not do.
    const auto appsAnnounced = [&] {
        return std::count_if(changes.begin(), changes.end(), [](const QList<QVariant>& args) {
            return args.at(0).value<ConnectionManager::Property>() ==
                   ConnectionManager::Property::apps;
        });
    };
    mac.send(msg::Apps{apps});
    run();
    // Of 2002 entries sent, 500 are kept. The running one is among them despite its place near the
    // end, and the one with the endless path is gone, though it would otherwise count as running.
    // The name is cut to 100 characters, while the icon is dropped whole, since part of an image
    // is of no use.
    ASSERT_EQ(m->apps().size(), 500u);
    ASSERT_EQ(m->runningApps().size(), 1u);
    EXPECT_EQ(m->runningApps()[0].name, std::string(100, 'x'));
    EXPECT_FALSE(m->runningApps()[0].icon);
    EXPECT_EQ(m->closedApps().front().name, "App 0");
    EXPECT_EQ(appsAnnounced(), 1);
    // The same message again must lead to the same kept list. Comparing the raw message with what
    // is kept would find 2002 entries against 500 each time and announce a change that is none.
    mac.send(msg::Apps{apps});
    run();
    EXPECT_EQ(appsAnnounced(), 1);

    // The name also ends up inside the text of the failure, so it has to be cut before the
    // sentence is built.
    mac.send(msg::MacBusy{huge});
    run();
    EXPECT_EQ(m->phase(), ConnectionManager::Phase::failed(
                              "Computer già in uso da «" +
                              std::string(ConnectionManager::kNameLength, 'x') + "»."));
}

// What goes out for a click or a drag, in order, with the modifiers latched in the viewer.
TEST_F(LiveSession, LatchedModifiersAreHeldAroundTheClickOrDragInTheirOrder) {
    connect(1);  // a computer without cursor prediction
    // The cases send Click{} without naming a button; it matches this text because the left button
    // is the default.
    const std::string click = asJson(input::Click{MouseButton::left});
    const std::string down = asJson(input::Button{MouseButton::left, true});
    const std::string up = asJson(input::Button{MouseButton::left, false});
    const std::string move = asJson(input::MoveBy{0.01, 0});
    struct Case {
        const char* what;
        std::set<KeyModifier> latched;
        std::vector<InputEvent> events;
        std::vector<std::string> expected;
    };
    // The latch is a set and does not remember the order in which modifiers were chosen. The keys
    // therefore go down in a fixed order, 55, 58, 59, 56, and come up in reverse. In a drag they
    // go down before the button and come up after its release, so the moves between are modified
    // too.
    const std::vector<Case> cases{
        {"a plain click", {}, {input::Click{}}, {click}},
        {"a click with Shift",
         {KeyModifier::shift},
         {input::Click{}},
         {rawKey(56, true), click, rawKey(56, false)}},
        {"a drag with Command",
         {KeyModifier::command},
         {input::Button{MouseButton::left, true}, input::MoveBy{0.01, 0},
          input::Button{MouseButton::left, false}},
         {rawKey(55, true), down, move, up, rawKey(55, false)}},
        {"all four, pressed and released in opposite orders",
         {KeyModifier::shift, KeyModifier::control, KeyModifier::option, KeyModifier::command},
         {input::Click{}},
         {rawKey(55, true), rawKey(58, true), rawKey(59, true), rawKey(56, true), click,
          rawKey(56, false), rawKey(59, false), rawKey(58, false), rawKey(55, false)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        viewer::ModifierLatch::shared().setActive(c.latched);
        for (const InputEvent& e : c.events) m->send(e);
        EXPECT_EQ(inputs(), c.expected);
        EXPECT_TRUE(viewer::ModifierLatch::shared().active().empty()) << "the latch is used up";
        // No modifier may remain held once the click or drag is over: the computer would go on
        // treating it as pressed.
        EXPECT_TRUE(m->heldClickModifiers().empty());
    }
    // The click's time is kept for the text focus that may follow it.
    sched.advance(1s);
    m->send(input::Button{MouseButton::right, true});
    EXPECT_EQ(m->lastClickAt(), sched.clock().wallNow());
}

TEST_F(LiveSession, TheLocalCursorLeadsAndTheComputersReportCatchesUp) {
    connect();
    ASSERT_TRUE(m->separateCursor());
    std::vector<QPointF> drawn;
    m->setOnCursor([&](QPointF p) { drawn.push_back(p); });

    // Nothing known yet: the move only goes out.
    m->send(input::MoveBy{0.1, 0.1});
    EXPECT_TRUE(drawn.empty());
    EXPECT_EQ(inputs(), (std::vector<std::string>{asJson(input::MoveBy{0.1, 0.1})}));
    EXPECT_EQ(m->movesSent(), 1);

    // The first report gives the prediction its starting point and is taken at once, although a
    // move has just gone out. What it draws is cleared, so the loop sees the draws of local moves.
    mac.send(msg::Cursor{0.5, 0.5, std::nullopt});
    run();
    drawn.clear();
    struct Case {
        InputEvent move;
        QPointF expected;
    };
    // Each move starts where the last one ended, and each axis is held between 0 and 0.9999. First
    // 0.5 + 0.6 = 1.1 is held at 0.9999. In the last row 0.9999 - 0.1 = 0.8999: the step is taken
    // from the held position, not from the 1.5 that was asked for.
    const std::vector<Case> cases{
        {input::MoveBy{0.6, 0.1}, {0.9999, 0.6}},  // held inside the right edge
        {input::MoveTo{-0.2, 0.3}, {0, 0.3}},
        {input::MoveTo{0.25, 1.5}, {0.25, 0.9999}},
        {input::MoveBy{0.05, -0.1}, {0.3, 0.8999}},
    };
    for (const Case& c : cases) {
        m->send(c.move);
        ASSERT_TRUE(m->localCursor());
        EXPECT_NEAR(m->localCursor()->x(), c.expected.x(), 1e-9);
        EXPECT_NEAR(m->localCursor()->y(), c.expected.y(), 1e-9);
        ASSERT_FALSE(drawn.empty());
        EXPECT_EQ(drawn.back(), *m->localCursor()) << "drawn at once";
        // What goes out is the user's own move, never the prediction.
        EXPECT_EQ(inputs(), std::vector<std::string>{asJson(c.move)});
    }
    // One move before the first report and four in the loop. The extra move sent ahead of the
    // click below is counted too, which makes six.
    EXPECT_EQ(m->movesSent(), 5);

    // A click goes where the user sees the cursor: a move there first.
    m->send(input::Click{});
    EXPECT_EQ(inputs(), (std::vector<std::string>{asJson(input::MoveTo{0.3, 0.8999}),
                                                  asJson(input::Click{})}));
    EXPECT_EQ(m->movesSent(), 6);

    // The computer does not count moves: once the user stops, its own report wins.
    mac.send(msg::Cursor{0.7, 0.2, std::nullopt});
    sched.advance(200ms);  // a report within 0.3 s of a local move is not applied
    // This move restarts the wait. The report came 200 ms earlier and is kept, not lost: 340 ms
    // after this move the cursor is still at 0.4, and at 350 ms the kept report takes over.
    // Measured from the report's arrival, it would have been applied already.
    m->send(input::MoveTo{0.4, 0.4});
    sched.advance(340ms);
    EXPECT_NEAR(m->localCursor()->x(), 0.4, 1e-9);
    sched.advance(10ms);
    EXPECT_NEAR(m->localCursor()->x(), 0.7, 1e-9);
    EXPECT_EQ(drawn.back(), QPointF(0.7, 0.2));
}

TEST_F(LiveSession, WithoutPredictionEveryMoveOnlyGoesOut) {
    connect(1);
    EXPECT_FALSE(m->separateCursor());
    std::vector<QPointF> drawn;
    m->setOnCursor([&](QPointF p) { drawn.push_back(p); });
    mac.send(msg::Cursor{0.5, 0.5, std::nullopt});
    run();
    // The report itself may be drawn; what must stay empty is the list of draws caused by the
    // user's own moves and clicks.
    drawn.clear();
    m->send(input::MoveBy{0.1, 0});
    m->send(input::Click{});
    EXPECT_TRUE(drawn.empty());
    // The click goes out alone, without the move to the predicted position that a session with
    // prediction puts before it.
    EXPECT_EQ(inputs(),
              (std::vector<std::string>{asJson(input::MoveBy{0.1, 0}), asJson(input::Click{})}));
}

TEST_F(LiveSession, AHeldRequestKeepsPingingAndARefusalStartsTheCooldownOfItsCount) {
    // Seen busy a moment ago: the connect asks, and the hello carries the code.
    m->setBusyReplies({{id, {"iPad di Anna", sched.clock().wallNow()}}});
    m->connect();
    run();
    ASSERT_TRUE(m->accessRequest());
    // Copied now, because the request is gone from the manager once it has been answered.
    const std::string code = m->accessRequest()->code;
    ASSERT_EQ(mac.count<msg::Hello>(), 1);
    EXPECT_EQ(mac.last<msg::Hello>()->hello.accessRequestCode, code);

    mac.send(msg::AccessPending{"iPad di Anna"});
    run();
    ASSERT_TRUE(m->accessRequest());
    EXPECT_TRUE(m->accessRequest()->waiting);
    mark();
    // Held past the 12 s limit of an attempt: the computer's user takes their time.
    sched.advance(13s);
    EXPECT_EQ(m->phase(), ConnectionManager::Phase::connecting());
    // Counts the pings since the mark and moves the mark, so each call covers just the time since
    // the one before.
    const auto pings = [&] {
        int n = 0;
        for (const auto& message : received()) n += std::holds_alternative<msg::Ping>(message);
        return n;
    };
    // Six pings in 13 s fit a pace of one every 2 s, at 2, 4, 6, 8, 10 and 12 s.
    EXPECT_EQ(pings(), 6);
    EXPECT_TRUE(m->latencyMs()) << "the pongs give a latency";

    // The count travels ahead of the refusal and sets its length: 3 gives ten minutes here, while
    // 0 gives two minutes in the test below.
    mac.send(msg::AccessDeniedCount{3});
    mac.send(msg::AccessDenied{});
    run();
    EXPECT_EQ(m->phase(), ConnectionManager::Phase::failed("Richiesta d'accesso rifiutata sul "
                                                           "computer: potrai riprovare tra 10 "
                                                           "minuti."));
    EXPECT_FALSE(m->accessRequest());
    ASSERT_TRUE(m->storedCooldownEnd(id));
    // Exact equality works because virtual time has stood still since the refusal arrived.
    EXPECT_EQ(*m->storedCooldownEnd(id) - sched.clock().wallNow(), Seconds(600));
    EXPECT_EQ(m->pendingNotifications().pendingIdentifiers(),
              std::vector<std::string>{"cooldown-end-" + uuidText(id)});
    // Long enough for two more pings at the earlier pace, so a timer left running would show.
    sched.advance(4s);
    EXPECT_EQ(pings(), 0) << "the pings end with the request";

    // While the cooldown runs, a connect asks for nothing.
    m->setBusyReplies({{id, {"iPad di Anna", sched.clock().wallNow()}}});
    m->connect();
    run();
    EXPECT_FALSE(m->accessRequest());
    EXPECT_EQ(mac.last<msg::Hello>()->hello.accessRequestCode, std::nullopt);
    m->disconnect();
    run();

    // Once it has run out, a request let in clears it and its reminder.
    sched.advance(600s);
    m->setBusyReplies({{id, {"iPad di Anna", sched.clock().wallNow()}}});
    m->connect();
    run();
    ASSERT_TRUE(m->accessRequest());
    mac.welcome();
    run();
    EXPECT_FALSE(m->accessRequest());
    EXPECT_FALSE(m->storedCooldownEnd(id));
    EXPECT_TRUE(m->pendingNotifications().pendingIdentifiers().empty());
    // Being let in also removes the busy entry; the next connect would otherwise ask for access
    // again.
    EXPECT_FALSE(m->busyReplies().contains(id));
}

// No busy reply is set here, so the hello carries no request. The refusal still ends the attempt
// with the same kind of message, but stores no cooldown and plans no reminder: those belong to a
// request that was really made.
TEST_F(LiveSession, ARefusalWithoutARequestOnlyEndsTheAttempt) {
    m->connect();
    run();
    ASSERT_FALSE(m->accessRequest());
    mac.send(msg::AccessDeniedCount{0});
    mac.send(msg::AccessDenied{});
    run();
    EXPECT_EQ(m->phase(), ConnectionManager::Phase::failed("Richiesta d'accesso rifiutata sul "
                                                           "computer: potrai riprovare tra 2 "
                                                           "minuti."));
    EXPECT_FALSE(m->storedCooldownEnd(id));
    EXPECT_TRUE(m->pendingNotifications().pendingIdentifiers().empty());
}

}  // namespace
}  // namespace kv::client
