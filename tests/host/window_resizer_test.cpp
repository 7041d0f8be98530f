/*
 * Checks how a process's window is chosen and fitted into the usable part of its monitor at a
 * given aspect. The fake desktop is set up with windows and monitors, prepare() runs, and the
 * resulting frame or the log of desktop calls is compared. The expected numbers follow from a
 * margin of 8 on each side of the area, and the frame is centred on the window's old centre where
 * the margins leave room.
 */
#include "host/window_resizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "host/fake_desktop.h"

namespace kv {
namespace {

using test::FakeDesktop;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ResizerTest : public ::testing::Test {
  protected:
    ResizerTest() {
        desk.monitorList = {Monitor{{0, 0, 1440, 900}, true}};
        // Less a margin of 8 on each side this leaves 1424 × 859, starting at (8, 33).
        desk.area = Rect{0, 25, 1440, 875};
    }
    FakeDesktop desk;
};

TEST_F(ResizerTest, FitsTheWindowIntoTheUsableAreaWithTheAspect) {
    desk.addWindow(5, {.pid = 9, .frame = {300, 200, 600, 400}});
    // Too wide for the height: the width fills the area less the margins.
    auto r = WindowResizer::prepare(desk, 9, 16.0 / 9);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->window(), 5u);
    EXPECT_EQ(r->originalFrame(), (Rect{300, 200, 600, 400}));
    // 1424 / (16/9) = 801, which is under 859, so the width decides.
    EXPECT_EQ(desk.windowMap[5].frame, (Rect{8, 33, 1424, 801}));

    // Narrow enough: full height, centred on the old centre.
    desk.windowMap[5].frame = {300, 200, 600, 400};
    ASSERT_TRUE(WindowResizer::prepare(desk, 9, 1).ok());
    EXPECT_EQ(desk.windowMap[5].frame, (Rect{600 - 429.5, 33, 859, 859}));

    // Centred as far as the side margin allows.
    desk.windowMap[5].frame = {1300, 200, 100, 100};
    ASSERT_TRUE(WindowResizer::prepare(desk, 9, 1).ok());
    // The old centre is 1350, so centring would put the right edge at 1779.5; x is held at 573
    // instead.
    EXPECT_EQ(desk.windowMap[5].frame, (Rect{1440 - 859 - 8, 33, 859, 859}));
}

TEST_F(ResizerTest, TheClientAreaGetsTheAspectNotTheDecoratedFrame) {
    // A title bar of 24 and borders of 1: the client area inside the fitted frame keeps 16:9.
    desk.addWindow(5, {.pid = 9, .frame = {300, 200, 600, 400}, .extents = {1, 1, 24, 1}});
    ASSERT_TRUE(WindowResizer::prepare(desk, 9, 16.0 / 9).ok());
    const Rect outer = desk.windowMap[5].frame;
    // The client is 1424 − 2 = 1422 wide, which asks for 799.875 in height, rounded to 800; the
    // title bar and bottom border add 25.
    EXPECT_EQ(outer, (Rect{8, 33, 1424, 25 + 800}));
    EXPECT_NEAR((outer.width - 2) / (outer.height - 25), 16.0 / 9, 0.002);

    // Limited by the height: the title bar comes out of it, not out of the client's width.
    desk.windowMap[5].frame = {300, 200, 600, 400};
    ASSERT_TRUE(WindowResizer::prepare(desk, 9, 1).ok());
    // 859 − 25 leaves a client of 834 × 834; with the borders the frame is 836 wide, half of it
    // 418.
    EXPECT_EQ(desk.windowMap[5].frame, (Rect{600 - 418, 33, 836, 859}));
}

TEST_F(ResizerTest, BringsTheWindowBackBeforeFittingAndCanRestoreIt) {
    desk.addWindow(5,
                   {.pid = 9, .minimized = true, .fullScreen = true, .frame = {0, 0, 1440, 900}});
    auto r = WindowResizer::prepare(desk, 9, 1);
    ASSERT_TRUE(r.ok());
    // The frame comes last, once the window is out of full screen and shown. Its x is 720 − 429.5.
    EXPECT_THAT(desk.take(), ElementsAre("unfullscreen 5", "unminimize 5", "activate 5",
                                         "frame 5 290.5,33 859x859"));
    r->restore(desk);
    EXPECT_THAT(desk.take(), ElementsAre("frame 5 0,0 1440x900"));
}

TEST_F(ResizerTest, PicksTheProcesssActiveThenShownThenTopmostWindow) {
    desk.addWindow(1, {.pid = 9, .onScreen = true});
    desk.addWindow(2, {.pid = 9, .onScreen = false});
    desk.addWindow(3, {.pid = 8});
    EXPECT_EQ(WindowResizer::targetWindow(desk, 9), 1u);
    desk.windowMap[2].onScreen = true;
    // Both are shown now, and the one added later lies on top.
    EXPECT_EQ(WindowResizer::targetWindow(desk, 9), 2u);
    desk.windowMap[1].onScreen = desk.windowMap[2].onScreen = false;
    EXPECT_EQ(WindowResizer::targetWindow(desk, 9), 2u);
    desk.active = 1;
    EXPECT_EQ(WindowResizer::targetWindow(desk, 9), 1u);
    EXPECT_EQ(WindowResizer::targetWindow(desk, 7), std::nullopt);
}

TEST_F(ResizerTest, RefusesWithoutWindowOrWithANonsenseAspect) {
    desk.addWindow(5, {.pid = 9, .frame = {0, 0, 100, 100}});
    auto none = WindowResizer::prepare(desk, 4, 1.5);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), WindowResizeError::noWindow);
    // NaN compares false with any bound, so a check for values out of range alone would let it
    // through.
    for (double aspect : {std::nan(""), double(INFINITY), 0.0, -1.0, 1.0 / 17, 17.0}) {
        auto r = WindowResizer::prepare(desk, 9, aspect);
        ASSERT_FALSE(r.ok()) << aspect;
        EXPECT_EQ(r.error(), WindowResizeError::invalidAspect);
    }
    // Refusals come before the desktop is touched.
    EXPECT_THAT(desk.log, IsEmpty());
}

TEST_F(ResizerTest, VisibleFrameIsTheWorkAreaOfTheMonitorHoldingTheCentre) {
    desk.monitorList = {Monitor{{0, 0, 1440, 900}, false}, Monitor{{1440, 0, 1920, 1080}, true}};
    desk.area = Rect{0, 25, 3360, 1030};
    // The centre is (1700, 250), on the second monitor; the work area spans both, so it is cut to
    // that monitor's part.
    EXPECT_EQ(WindowResizer::visibleFrame(desk, {1500, 100, 400, 300}),
              (Rect{1440, 25, 1920, 1030}));
    EXPECT_EQ(WindowResizer::visibleFrame(desk, {100, 100, 400, 300}), (Rect{0, 25, 1440, 875}));
    // A centre off every monitor counts as the primary one.
    EXPECT_EQ(WindowResizer::visibleFrame(desk, {-900, 0, 400, 300}), (Rect{1440, 25, 1920, 1030}));
    // Without a work area the monitor's full bounds serve.
    desk.area.reset();
    EXPECT_EQ(WindowResizer::visibleFrame(desk, {100, 100, 400, 300}), (Rect{0, 0, 1440, 900}));
}

}  // namespace
}  // namespace kv
