// The injector, the focus guard, the window resizer and the desktop gestures on a real X desktop
// under openbox.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>

#include "host/input_injector.h"
#include "host/window_focus_guard.h"
#include "host/window_resizer.h"
#include "platform/input/x11_input_device.h"
#include "platform/input/x_recorder.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/windows/x11_window_system.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;
using test::XRecorder;
using ::testing::ElementsAre;

// Each test opens its own connections to the running X server, while the window manager and its
// current desktop carry over from one test to the next. The tests create real windows, feed events
// to the injector and then poll, because the server and openbox act some time after a request has
// been sent.
class HostX11Test : public ::testing::Test {
  protected:
    void SetUp() override {
        auto ws = X11WindowSystem::open();
        ASSERT_TRUE(ws.ok());
        windows = std::move(*ws);
        auto dev = X11InputDevice::open(scheduler.mainQueue());
        ASSERT_TRUE(dev.ok());
        device = std::move(*dev);
        injector = std::make_unique<InputInjector>(*device, *windows, scheduler.clock());
    }
    // The desktop gesture test ends on desktop 1 and needs to start on desktop 0, so the switch
    // back is waited for. windows is null here if SetUp failed at its first step.
    void TearDown() override {
        if (windows && windows->currentDesktop() != 0u) {
            windows->setCurrentDesktop(0);
            waitUntil([&] { return windows->currentDesktop() == 0u; });
        }
    }
    void handle(const InputEvent& e) { ASSERT_TRUE(injector->handle(e).ok()); }
    // Waits with the main queue's timers running.
    bool waitWithEvents(const std::function<bool()>& done, std::chrono::milliseconds t = 5s) {
        // The third argument lets Qt process its events while waiting. A plain waitUntil would
        // leave work on the main queue undone, and the focus guard below is given that queue.
        return waitUntil(done, t, [] { QCoreApplication::processEvents(); });
    }
    void waitManaged(const XRecorder& w) {
        ASSERT_TRUE(waitUntil([&] {
            return windows->frameExtents(w.window()).has_value() && windows->isOnScreen(w.window());
        }));
    }
    // Points the injector's frame at the recorder window's inside.
    void frameOn(XRecorder& rec) {
        const auto origin = rec.origin();
        // The origin is read once and captured by value, so the frame does not follow a window
        // that moves afterwards. The size is fixed, so callers must create their recorder window
        // as 400 by 300.
        const Rect frame{double(origin.first), double(origin.second), 400, 300};
        injector->setFrameProvider([frame] { return frame; });
    }

    // Members are destroyed from the bottom up, so the injector goes before the device and the
    // window system it was built on, and the scheduler that supplies their queue and clock goes
    // last.
    QtScheduler scheduler;
    std::unique_ptr<X11WindowSystem> windows;
    std::unique_ptr<X11InputDevice> device;
    std::unique_ptr<InputInjector> injector;
};

TEST_F(HostX11Test, MoveToLandsOnTheFractionOfTheFrame) {
    injector->setFrameProvider([] { return Rect{100, 50, 800, 600}; });
    handle(input::MoveTo{0.5, 0.5});
    char line[128] = {};
    FILE* p = popen("xdotool getmouselocation", "r");
    ASSERT_NE(p, nullptr);
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    // x is 100 + 0.5 * 800 = 500 and y is 50 + 0.5 * 600 = 350. rfind from position 0 tests for a
    // prefix, and the space at its end keeps y:3500 from passing.
    EXPECT_EQ(std::string(line).rfind("x:500 y:350 ", 0), 0u) << line;
}

TEST_F(HostX11Test, ThreeQuickClicksArriveAsAMultiClick) {
    XRecorder rec(200, 200, 400, 300, "clic");
    waitManaged(rec);
    frameOn(rec);
    handle(input::MoveTo{0.5, 0.5});
    std::vector<std::int64_t> counts;
    for (int i = 0; i < 3; ++i) {
        handle(input::Click{MouseButton::left});
        counts.push_back(injector->clickCount());
    }
    EXPECT_THAT(counts, ElementsAre(1, 2, 3));
    ASSERT_TRUE(waitUntil([&] {
        rec.pump();
        return rec.ofType(XCB_BUTTON_RELEASE).size() >= 3;
    }));
    // What an X client counts clicks from: presses of one button at one place, each within the
    // double-click time of the one before.
    const auto presses = rec.ofType(XCB_BUTTON_PRESS);
    ASSERT_EQ(presses.size(), 3u);
    for (std::size_t i = 0; i < presses.size(); ++i) {
        EXPECT_EQ(presses[i].detail, 1);
        EXPECT_EQ(presses[i].rootX, presses[0].rootX);
        EXPECT_EQ(presses[i].rootY, presses[0].rootY);
        if (i > 0) {
            EXPECT_LT(presses[i].time - presses[i - 1].time,
                      std::uint32_t(InputInjector::kDefaultDoubleClickInterval / 1ms));
        }
    }
    EXPECT_EQ(rec.ofType(XCB_BUTTON_RELEASE).size(), 3u);
}

TEST_F(HostX11Test, TextForAProcessArrivesInItsWindow) {
    // This window claims another process id, so keyboard input for getpid() can only be meant for
    // rec. It is also made active first, so the text reaches rec only if the injector moves the
    // focus.
    XRecorder other(700, 100, 300, 200, "altra", std::uint32_t(getpid()) + 1);
    XRecorder rec(100, 100, 400, 300, "testo");
    waitManaged(other);
    waitManaged(rec);
    windows->activate(other.window());
    ASSERT_TRUE(waitUntil([&] { return windows->activeWindow() == other.window(); }));

    injector->setKeyboardPid(getpid());
    handle(input::Text{"Ciao \xc3\xa8 \xe6\x97\xa5\xe6\x9c\xac", {}});
    handle(input::Key{SpecialKey::returnKey, {}});
    handle(input::Text{"A", {KeyModifier::command}});
    ASSERT_TRUE(waitUntil([&] {
        rec.pump();
        other.pump();
        // Ten characters, then the shortcut: thirteen key releases in all.
        return rec.ofType(XCB_KEY_RELEASE).size() >= 13;
    }));
    EXPECT_TRUE(rec.text == U"Ciao \u00e8 \u65e5\u672c\n");
    EXPECT_TRUE(other.text.empty());
    // The shortcut arrives as the letter with the Super modifier (Mod4) down.
    const auto presses = rec.ofType(XCB_KEY_PRESS);
    // An X key event carries the modifiers as they were just before it, so the press of Super
    // itself lacks the Mod4 bit. A match has to come from a key pressed while Super was already
    // down.
    EXPECT_TRUE(std::any_of(presses.begin(), presses.end(), [](const XRecorder::Event& e) {
        return (e.state & XCB_MOD_MASK_4) != 0;
    }));
}

TEST_F(HostX11Test, AClickForAMinimisedWindowWaitsUntilItIsShown) {
    XRecorder rec(300, 200, 400, 300, "ridotta a icona");
    waitManaged(rec);
    frameOn(rec);
    handle(input::MoveTo{0.25, 0.25});
    windows->setMinimized(rec.window(), true);
    ASSERT_TRUE(waitUntil([&] { return !windows->isOnScreen(rec.window()); }));

    WindowFocusGuard guard(*windows, scheduler.mainQueue());
    std::vector<std::string> notices;
    guard.setOnNotice([&](const std::string& t) { notices.push_back(t); });
    guard.setTarget(WindowFocusGuard::Target{getpid(), rec.window(), {}});
    guard.deliver(input::Click{MouseButton::left}, *injector);
    EXPECT_TRUE(guard.isSwitching());
    // deliver has returned, but the click must still be held back: a press sent now would go to
    // whatever lies under the pointer while the window is hidden.
    rec.pump();
    EXPECT_TRUE(rec.ofType(XCB_BUTTON_PRESS).empty());

    ASSERT_TRUE(waitWithEvents([&] {
        rec.pump();
        return rec.ofType(XCB_BUTTON_RELEASE).size() == 1;
    }));
    EXPECT_TRUE(windows->isOnScreen(rec.window()));
    EXPECT_FALSE(guard.isSwitching());
    EXPECT_TRUE(notices.empty());
    guard.setTarget(std::nullopt);
}

TEST_F(HostX11Test, ResizedWindowsClientAreaHasTheAspectTheStreamAskedFor) {
    XRecorder rec(300, 200, 400, 300, "da adattare");
    waitManaged(rec);
    // Without a title bar the framed and the client aspect could be equal, and the loop could not
    // tell which of the two had been set.
    ASSERT_GT(windows->frameExtents(rec.window())->top, 0) << "openbox gives it a title bar";
    for (double aspect : {16.0 / 9, 4.0 / 3, 1.0}) {
        ASSERT_TRUE(WindowResizer::prepare(*windows, getpid(), aspect).ok());
        // The capture takes the client area: that is what must keep the aspect.
        double clientAspect = 0;
        EXPECT_TRUE(waitUntil([&] {
            rec.pump();
            // xcb allocates the reply, so each poll frees its own, and free accepts null. A failed
            // query keeps the previous aspect and polling goes on.
            xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(
                rec.connection(), xcb_get_geometry(rec.connection(), rec.window()), nullptr);
            if (g) clientAspect = double(g->width) / g->height;
            std::free(g);
            // Whole pixels seldom give the exact ratio: 400 by 224 is 1.786 against 1.778 for
            // 16:9, which the tolerance accepts.
            return std::abs(clientAspect - aspect) < 0.01;
        })) << aspect
            << " came out as " << clientAspect;
    }
}

TEST_F(HostX11Test, DesktopGesturesSwitchDesktops) {
    ASSERT_EQ(windows->currentDesktop(), 0u);
    // Nothing comes before desktop 0, so this gesture has no effect. Each later switch is waited
    // for, so that the next gesture starts from a settled desktop. The session needs at least
    // three desktops.
    EXPECT_EQ(injector->perform(SystemGesture::previousSpace), GestureOutcome::nothingToDo);
    EXPECT_EQ(injector->perform(SystemGesture::nextSpace), GestureOutcome::performed);
    EXPECT_TRUE(waitUntil([&] { return windows->currentDesktop() == 1u; }));
    EXPECT_EQ(injector->perform(SystemGesture::nextSpace), GestureOutcome::performed);
    EXPECT_TRUE(waitUntil([&] { return windows->currentDesktop() == 2u; }));
    EXPECT_EQ(injector->perform(SystemGesture::previousSpace), GestureOutcome::performed);
    EXPECT_TRUE(waitUntil([&] { return windows->currentDesktop() == 1u; }));
    EXPECT_EQ(injector->perform(SystemGesture::missionControl), GestureOutcome::unsupported);
}

}  // namespace
}  // namespace kv
