/*
 * Runs a WindowFocusGuard against a fake desktop on virtual time, so that a wait of seconds costs
 * none. Events go in through deliver(), which hands the guard the injector to use; the guard
 * either passes them on or holds them until the target's window is on screen. Activation attempts
 * and injected input end up in the same desktop log, so their relative order can be checked.
 * Reading that log with take() also empties it, which lets a later check see only what happened
 * since.
 */
#include "host/window_focus_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/fake_desktop.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::FakeDesktop;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr WindowId kWindow = 7;

class GuardTest : public ::testing::Test {
  protected:
    GuardTest() {
        // Events carry positions as fractions of this frame, so 0.5 lands on 500 and 0.1 on 100.
        injector.setFrameProvider([] { return Rect{0, 0, 1000, 1000}; });
        desk.addWindow(kWindow, {.pid = 42, .onScreen = false});
        guard->setOnNotice([this](const std::string& text) { notices.push_back(text); });
    }
    WindowFocusGuard::Target target() {
        return {42, kWindow, [this] { desk.log.push_back("own raise"); }};
    }
    void deliver(const InputEvent& e) { guard->deliver(e, injector); }

    test::VirtualScheduler scheduler;
    FakeDesktop desk;
    InputInjector injector{desk, desk, scheduler.clock()};
    // Held by pointer so that a test can destroy the guard while the scheduler lives on.
    std::unique_ptr<WindowFocusGuard> guard =
        std::make_unique<WindowFocusGuard>(desk, scheduler.mainQueue());
    std::vector<std::string> notices;
};

TEST_F(GuardTest, PassesStraightThroughWithoutTargetOrWithTheWindowShown) {
    deliver(input::MoveTo{0.5, 0.5});
    deliver(input::Click{MouseButton::left});
    desk.windowMap[kWindow].onScreen = true;
    guard->setTarget(target());
    deliver(input::MoveTo{0.1, 0.1});
    EXPECT_THAT(desk.take(),
                ElementsAre("move 500,500", "button 1 down", "button 1 up", "move 100,100"));
    EXPECT_FALSE(guard->isSwitching());
}

TEST_F(GuardTest, HoldsInputUntilTheWindowShowsThenReplaysItInOrder) {
    guard->setTarget(target());
    deliver(input::Click{MouseButton::left});
    deliver(input::MoveTo{0.5, 0.5});  // motion is dropped, never replayed
    deliver(input::Key{SpecialKey::escape, {}});
    EXPECT_TRUE(guard->isSwitching());
    EXPECT_EQ(guard->heldCount(), 2u);
    EXPECT_THAT(desk.take(), ElementsAre("activate 7", "own raise"));  // one attempt only

    scheduler.advance(300ms);
    EXPECT_THAT(desk.take(), IsEmpty());
    desk.windowMap[kWindow].onScreen = true;
    scheduler.advance(50ms);   // the next check sees it
    scheduler.advance(110ms);  // and the input waits for the window to settle
    EXPECT_THAT(desk.take(), IsEmpty());
    // Completes 120 ms after the step that showed the window; 110 ms were not enough.
    scheduler.advance(10ms);
    EXPECT_THAT(desk.take(),
                ElementsAre("button 1 down", "button 1 up", "key Escape down", "key Escape up"));
    EXPECT_FALSE(guard->isSwitching());
    EXPECT_THAT(notices, IsEmpty());
}

TEST_F(GuardTest, GivesUpAfterFortyChecksWithTheNotice) {
    guard->setTarget(target());
    deliver(input::Click{MouseButton::left});
    desk.take();
    // Stops one check short of the limit, so that the next interval alone must bring the notice.
    scheduler.advance(WindowFocusGuard::kCheckInterval * (WindowFocusGuard::kChecks - 1));
    EXPECT_THAT(notices, IsEmpty());
    scheduler.advance(WindowFocusGuard::kCheckInterval);
    EXPECT_THAT(notices, ElementsAre(WindowFocusGuard::kNoticeText));
    EXPECT_FALSE(guard->isSwitching());
    EXPECT_EQ(guard->heldCount(), 0u);
    desk.windowMap[kWindow].onScreen = true;
    scheduler.advance(1s);
    EXPECT_THAT(desk.take(), IsEmpty());  // the held click was discarded

    desk.windowMap[kWindow].onScreen = false;
    deliver(input::Click{MouseButton::left});  // a new attempt
    EXPECT_THAT(desk.take(), ElementsAre("activate 7", "own raise"));
}

TEST_F(GuardTest, NewTargetVoidsTheWaitInProgress) {
    guard->setTarget(target());
    deliver(input::Click{MouseButton::left});
    desk.take();
    scheduler.advance(100ms);
    guard->setTarget(std::nullopt);
    EXPECT_FALSE(guard->isSwitching());
    EXPECT_EQ(guard->heldCount(), 0u);
    // A wait still alive would see the window now and replay the click, so silence over 3 s proves
    // it was dropped.
    desk.windowMap[kWindow].onScreen = true;
    scheduler.advance(3s);
    EXPECT_THAT(desk.take(), IsEmpty());
    EXPECT_THAT(notices, IsEmpty());

    // Nor does a guard that is gone act on a wait it started.
    desk.windowMap[kWindow].onScreen = false;
    guard->setTarget(target());
    deliver(input::Click{MouseButton::left});
    desk.take();
    // Destroyed in the middle of the wait, with a click held and the scheduler still to run.
    guard.reset();
    desk.windowMap[kWindow].onScreen = true;
    scheduler.advance(3s);
    EXPECT_THAT(desk.take(), IsEmpty());
}

}  // namespace
}  // namespace kv
