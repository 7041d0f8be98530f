/*
 * Drives X11WindowSystem against a live X server and window manager, using XRecorder windows of
 * this process as subjects. The window manager acts on requests in its own time, so a test first
 * waits until its windows are managed, then sends a request and polls with waitUntil for the state
 * it expects. The fixture opens a new X11WindowSystem for each test, but the current desktop
 * belongs to the screen and outlasts it, so tear-down goes back to desktop 0.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "platform/input/x_recorder.h"
#include "platform/windows/x11_window_system.h"

namespace kv {
namespace {

using test::waitUntil;
using test::XRecorder;
using ::testing::Contains;
using ::testing::Not;

// Runs under openbox on a 1920 x 1080 screen with its default four desktops.
class X11WindowsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = X11WindowSystem::open();
        ASSERT_TRUE(opened.ok());
        ws = std::move(*opened);
        ASSERT_TRUE(ws->managerRunning());
    }
    // Runs even when an assertion in SetUp failed, so ws may still be null. Waiting for the switch
    // keeps the next test from starting on the wrong desktop.
    void TearDown() override {
        if (ws && ws->currentDesktop() != 0u) {
            ws->setCurrentDesktop(0);
            waitUntil([&] { return ws->currentDesktop() == 0u; });
        }
    }
    // The window manager has taken the window on.
    void waitManaged(const XRecorder& w) {
        // Frame extents are waited for as well as the list entry, because the frame checks need
        // them. The assertion returns from this helper only: after a timeout the test is marked
        // failed but its body runs on.
        ASSERT_TRUE(waitUntil([&] {
            auto list = ws->windows(WindowOrder::creation);
            return std::find(list.begin(), list.end(), w.window()) != list.end() &&
                   ws->frameExtents(w.window()).has_value();
        }));
    }
    std::unique_ptr<X11WindowSystem> ws;
};

TEST_F(X11WindowsTest, ListsWindowsWithTitleAndProcess) {
    XRecorder a(100, 100, 300, 200, "Finestra \u00e8 \u2713");
    XRecorder b(500, 100, 300, 200, "seconda");
    waitManaged(a);
    waitManaged(b);
    EXPECT_THAT(ws->windows(WindowOrder::creation), Contains(a.window()));
    EXPECT_THAT(ws->windows(WindowOrder::stacking), Contains(b.window()));
    EXPECT_EQ(ws->title(a.window()), "Finestra \u00e8 \u2713");
    EXPECT_EQ(ws->processId(a.window()), getpid());
    // Both windows belong to this process and must be its only ones, so one left over from an
    // earlier test would break the count.
    EXPECT_EQ(windowsOfProcess(*ws, getpid()).size(), 2u);
    EXPECT_EQ(ws->title(0x7fffffff), std::nullopt);  // no such window
    EXPECT_EQ(ws->processId(0x7fffffff), std::nullopt);
    EXPECT_FALSE(ws->activate(0x7fffffff));
}

TEST_F(X11WindowsTest, ActivatesAndRaises) {
    XRecorder a(100, 100, 300, 200, "a");
    XRecorder b(150, 150, 300, 200, "b");
    waitManaged(a);
    waitManaged(b);
    // Whichever window is active at the start, this order changes the active window at least
    // twice.
    for (const XRecorder* w : {&a, &b, &a}) {
        ASSERT_TRUE(ws->activate(w->window()));
        EXPECT_TRUE(waitUntil([&] { return ws->activeWindow() == w->window(); }));
        // Stacking order runs from bottom to top, so the last entry is the topmost window. The
        // list can't be empty here, since both windows are managed.
        EXPECT_TRUE(
            waitUntil([&] { return ws->windows(WindowOrder::stacking).back() == w->window(); }));
    }
    // The loop left a on top, so raising b has a visible effect. Only the stacking is checked, not
    // which window is active.
    ASSERT_TRUE(ws->raise(b.window()));
    EXPECT_TRUE(waitUntil([&] { return ws->windows(WindowOrder::stacking).back() == b.window(); }));
}

TEST_F(X11WindowsTest, MinimisesAndRestores) {
    XRecorder a(100, 100, 300, 200, "a");
    waitManaged(a);
    EXPECT_TRUE(ws->isOnScreen(a.window()));
    ASSERT_TRUE(ws->setMinimized(a.window(), true));
    EXPECT_TRUE(waitUntil([&] { return ws->isMinimized(a.window()); }));
    EXPECT_FALSE(ws->isOnScreen(a.window()));
    ASSERT_TRUE(ws->setMinimized(a.window(), false));
    EXPECT_TRUE(waitUntil([&] { return ws->isOnScreen(a.window()); }));
    EXPECT_FALSE(ws->isMinimized(a.window()));

    // Activation brings a minimised window back as well.
    ws->setMinimized(a.window(), true);
    // Without this wait the last check could pass on the state from before the window was
    // minimised.
    ASSERT_TRUE(waitUntil([&] { return !ws->isOnScreen(a.window()); }));
    ws->activate(a.window());
    EXPECT_TRUE(waitUntil([&] { return ws->isOnScreen(a.window()); }));
}

TEST_F(X11WindowsTest, FullScreenAndFrames) {
    XRecorder a(100, 100, 300, 200, "a");
    waitManaged(a);
    const FrameExtents e = ws->frameExtents(a.window()).value();
    EXPECT_GT(e.top, 0);  // openbox draws a title bar
    // Differs from the window's first frame in both position and size. frame() must give back the
    // rectangle setFrame() took, so the two have to treat the title bar alike.
    const Rect target{200, 150, 640, 480};
    ASSERT_TRUE(ws->setFrame(a.window(), target));
    EXPECT_TRUE(waitUntil([&] { return ws->frame(a.window()) == target; }))
        << ws->frame(a.window())->x << "," << ws->frame(a.window())->y << " "
        << ws->frame(a.window())->width << "x" << ws->frame(a.window())->height;
    EXPECT_FALSE(ws->setFrame(a.window(), {0, 0, std::nan(""), 10}));

    ASSERT_TRUE(ws->setFullScreen(a.window(), true));
    EXPECT_TRUE(waitUntil([&] { return ws->isFullScreen(a.window()); }));
    EXPECT_TRUE(waitUntil([&] { return ws->frame(a.window()) == Rect{0, 0, 1920, 1080}; }));
    ASSERT_TRUE(ws->setFullScreen(a.window(), false));
    // Leaving full screen must restore the earlier frame, not just clear the state. This also
    // relies on the refused NaN call having left the window alone.
    EXPECT_TRUE(waitUntil([&] { return ws->frame(a.window()) == target; }));
    EXPECT_FALSE(ws->isFullScreen(a.window()));
}

TEST_F(X11WindowsTest, ScreenAndDesktops) {
    const auto monitors = ws->monitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].bounds, (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(primaryMonitorBounds(*ws), (Rect{0, 0, 1920, 1080}));
    // Nothing reserves a screen edge here, so the work area is the whole monitor.
    EXPECT_EQ(ws->workArea(), (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(ws->desktopCount(), 4u);
    EXPECT_EQ(ws->currentDesktop(), 0u);

    XRecorder a(100, 100, 300, 200, "a");
    waitManaged(a);
    EXPECT_EQ(ws->desktopOf(a.window()), 0u);
    ASSERT_TRUE(ws->setCurrentDesktop(2));
    EXPECT_TRUE(waitUntil([&] { return ws->currentDesktop() == 2u; }));
    EXPECT_TRUE(waitUntil([&] { return !ws->isOnScreen(a.window()); }));
    // Desktops count from 0, so 3 is the last of four and 4 is refused.
    EXPECT_FALSE(ws->setCurrentDesktop(4));

    // Activating a window on another desktop takes the user there.
    ws->activate(a.window());
    EXPECT_TRUE(waitUntil([&] { return ws->isOnScreen(a.window()); }));
    // Needs no polling: the window is on desktop 0, so seeing it on screen means the switch has
    // happened.
    EXPECT_EQ(ws->currentDesktop(), 0u);
}

}  // namespace
}  // namespace kv
