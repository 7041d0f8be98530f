/*
 * Tests how DisplayWake keeps a screen on, wakes it and reports its lock state. Two fakes stand
 * for the X server and the desktop session and count what they are asked to do, while a virtual
 * scheduler makes timers and polling exact. Either piece may be null, and the last test covers
 * that case, then a real X server. Tests change the fakes' fields between steps to play a display
 * coming on or a session being locked.
 */
#include "host/display_wake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/capture/display_server.h"
#include "platform/session/desktop_session.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Only the wake, idle timer and display count calls matter here; the other methods give empty
// answers.
class FakeDisplay final : public capture::DisplayServer {
  public:
    // What activeDisplayCount() reports. At 0, wake() keeps checking; tests change it in mid-wait.
    int active = 1;
    int wakes = 0;
    int idleResets = 0;
    std::vector<capture::DisplayInfo> displays() override { return {}; }
    std::optional<capture::Point> pointerPosition() override { return std::nullopt; }
    std::optional<capture::CursorImage> cursorImage() override { return std::nullopt; }
    std::vector<capture::WindowInfo> windows() override { return {}; }
    std::optional<capture::Rect> windowFrame(std::uint32_t) override { return std::nullopt; }
    void wakeDisplays() override { ++wakes; }
    void resetIdleTimer() override { ++idleResets; }
    int activeDisplayCount() override { return active; }
};

// Records what DisplayWake asks of the desktop session; the D-Bus side has tests of its own.
class FakeSession final : public session::DesktopSession {
  public:
    bool takes = true;  // whether a service takes the inhibitions
    bool locked = false;
    int activity = 0;
    std::vector<std::string> reasons;
    // The number of inhibitions now held. It is shared with each inhibition, so one that outlives
    // the session can still lower it.
    std::shared_ptr<int> held = std::make_shared<int>(0);

    // Always returns an object, even when the inhibition is not taken; the caller learns which
    // from active().
    std::unique_ptr<session::IdleInhibition> inhibitIdle(const std::string& reason) override {
        reasons.push_back(reason);
        return std::make_unique<Inhibition>(held, takes);
    }
    bool isLocked() override { return locked; }
    void declareUserActivity() override { ++activity; }

  private:
    class Inhibition final : public session::IdleInhibition {
      public:
        Inhibition(std::shared_ptr<int> held, bool taken) : held_(std::move(held)), taken_(taken) {
            // Only a taken inhibition is counted, and the destructor makes the same test, so the
            // count returns to 0 when all are gone.
            if (taken_) ++*held_;
        }
        ~Inhibition() override {
            if (taken_) --*held_;
        }
        bool active() const override { return taken_; }

      private:
        std::shared_ptr<int> held_;
        bool taken_;
    };
};

class DisplayWakeTest : public ::testing::Test {
  protected:
    test::VirtualScheduler scheduler;
    std::shared_ptr<FakeDisplay> display = std::make_shared<FakeDisplay>();
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
};

TEST_F(DisplayWakeTest, KeepOnHoldsTheSessionAndResetsTheXIdleTimerUntilReleased) {
    DisplayWake wake(scheduler.mainQueue(), display, session);
    auto keep = wake.keepOn();
    EXPECT_TRUE(keep->active());
    EXPECT_EQ(session->reasons, std::vector<std::string>{"Korvaline: schermo in uso da remoto"});
    EXPECT_EQ(*session->held, 1);
    // The X server's idle timer is reset now and every 30 s while held.
    EXPECT_EQ(display->idleResets, 1);
    // Resets fall at 0, 30 and 60 s, which makes three by 61 s.
    scheduler.advance(61s);
    EXPECT_EQ(display->idleResets, 3);

    keep.reset();
    EXPECT_EQ(*session->held, 0);
    // Four more periods pass without a reset, so releasing the hold also stopped the timer.
    scheduler.advance(120s);
    EXPECT_EQ(display->idleResets, 3);
}

TEST_F(DisplayWakeTest, KeepOnIsActiveWhenTheSessionOrTheXServerHoldsTheDisplay) {
    struct Case {
        bool sessionTakes, withDisplay, active;
    };
    const Case cases[] = {
        {true, false, true},
        {false, true, true},
        {false, false, false},
    };
    for (const auto& c : cases) {
        session->takes = c.sessionTakes;
        DisplayWake wake(scheduler.mainQueue(), c.withDisplay ? display : nullptr, session);
        // The returned hold lives only to the end of this statement, so nothing is held over into
        // the next case.
        EXPECT_EQ(wake.keepOn()->active(), c.active)
            << "session takes " << c.sessionTakes << ", display " << c.withDisplay;
    }
}

TEST_F(DisplayWakeTest, WakeDeclaresActivityAndWaitsOnlyWhileNoDisplayIsOn) {
    DisplayWake wake(scheduler.mainQueue(), display, session);
    bool done = false;
    auto task = wake.wake([&] { done = true; });
    EXPECT_FALSE(done) << "done runs from the queue, not inside wake()";
    scheduler.runUntilIdle();
    EXPECT_TRUE(done);
    // With a display already on, done is merely queued, so no virtual time passes.
    EXPECT_EQ(scheduler.elapsed(), Duration::zero());
    EXPECT_EQ(display->wakes, 1);
    EXPECT_EQ(session->activity, 1);

    // No display lights up: twelve checks a quarter of a second apart.
    display->active = 0;
    done = false;
    task = wake.wake([&] { done = true; });
    // Twelve checks of 250 ms make 3000 ms, so done is still due at 2900 ms and runs after 100
    // more.
    scheduler.advance(2900ms);
    EXPECT_FALSE(done);
    scheduler.advance(100ms);
    EXPECT_TRUE(done);

    // A display that comes on ends the wait early.
    done = false;
    task = wake.wake([&] { done = true; });
    // The checks at 250 and 500 ms find no display. It comes on at 600 ms and the check at 750 ms
    // sees it, well before the 3 s limit.
    scheduler.advance(600ms);
    display->active = 1;
    scheduler.advance(250ms);
    EXPECT_TRUE(done);

    // Cancelled: the remaining checks run without waiting.
    display->active = 0;
    done = false;
    const Duration start = scheduler.elapsed();
    task = wake.wake([&] { done = true; });
    scheduler.advance(500ms);
    // Cancelling does not drop the callback, it only cuts out the waiting, so done runs with the
    // clock still at 500 ms. A second cancel must change nothing.
    task->cancel();
    task->cancel();
    scheduler.runUntilIdle();
    EXPECT_TRUE(done);
    EXPECT_EQ(scheduler.elapsed() - start, 500ms);
}

TEST_F(DisplayWakeTest, LockStateIsTheSessionsAndWithoutAnyPieceEverythingStillAnswers) {
    DisplayWake wake(scheduler.mainQueue(), display, session);
    EXPECT_FALSE(wake.isScreenLocked());
    session->locked = true;
    EXPECT_TRUE(wake.isScreenLocked());

    DisplayWake bare(scheduler.mainQueue(), nullptr, nullptr);
    EXPECT_FALSE(bare.isScreenLocked());
    EXPECT_FALSE(bare.keepOn()->active());
    bool done = false;
    auto task = bare.wake([&] { done = true; });
    // With no display server there is nothing to find on, so allow the full 3 s of checks.
    scheduler.advance(3s);
    EXPECT_TRUE(done);

    // The real X server (Xvfb has no display power management): one display, on.
    auto x = capture::openX11DisplayServer();
    // This part needs a running X server and stops the test without one.
    ASSERT_TRUE(x);
    DisplayWake withX(scheduler.mainQueue(), *x, nullptr);
    // There is no session here, so the X server's idle timer alone makes the hold active.
    EXPECT_TRUE(withX.keepOn()->active());
    done = false;
    task = withX.wake([&] { done = true; });
    scheduler.runUntilIdle();
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace kv
