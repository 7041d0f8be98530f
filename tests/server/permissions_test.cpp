/*
 * Exercises Permissions against a fake probe whose answers the tests flip, then checks the real
 * X11 probe on the session's own desktop. The fake reads a FakeState shared with the fixture, so a
 * test sets the state, builds the object with make() and later changes the state to imitate a
 * permission being granted or lost. Delayed work sits in a virtual scheduler and runs only when a
 * test drives it. Expected log lines are those written to permissions.log after SetUp counted the
 * existing ones.
 */
#include "server/permissions.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/log_lines.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Everything is granted by default, so a test switches off just what it is about. The text in
// screenWhy is used only while screen is false.
struct FakeState {
    bool screen = true;
    std::string screenWhy = "display X non raggiungibile";
    bool display = true;
    bool input = true;
    bool bus = true;
};

// Holds a reference, not a copy: a change to the fixture's state after make() is seen by the next
// check. The state must therefore outlive the probe.
class FakeProbe final : public PermissionProbe {
  public:
    explicit FakeProbe(FakeState& s) : s_(s) {}
    bool displayReachable() override { return s_.display; }
    // Success carries an empty description, so the "consentito" expected in the log is not
    // supplied by the probe.
    Outcome readScreen() override { return {s_.screen, s_.screen ? "" : s_.screenWhy}; }
    bool inputInjection() override { return s_.input; }
    bool accessibilityBus() override { return s_.bus; }

  private:
    FakeState& s_;
};

class PermissionsTest : public testing::Test {
  protected:
    void SetUp() override { logBefore_ = test::logMessages("permissions.log").size(); }
    std::unique_ptr<Permissions> make() {
        return std::make_unique<Permissions>(std::make_unique<FakeProbe>(state), sched);
    }
    std::vector<std::string> newLogLines() const {
        return test::logMessagesSince("permissions.log", logBefore_);
    }

    // Tests keep their Permissions in a local variable, which is destroyed before these members,
    // so the scheduler and the state outlive it.
    test::VirtualScheduler sched;
    FakeState state;
    std::size_t logBefore_ = 0;
};

TEST_F(PermissionsTest, RefreshTellsObserversOnlyOfChanges) {
    // Set before make(), because the getters must already reflect the probe without a refresh.
    state.bus = false;
    auto p = make();
    EXPECT_TRUE(p->screenRecording());
    EXPECT_FALSE(p->accessibility());
    EXPECT_TRUE(p->canPostEvents());
    QSignalSpy screen(p.get(), &Permissions::screenRecordingChanged);
    QSignalSpy a11y(p.get(), &Permissions::accessibilityChanged);
    QSignalSpy input(p.get(), &Permissions::canPostEventsChanged);

    p->refresh();
    EXPECT_EQ(screen.count() + a11y.count() + input.count(), 0);

    state.screen = false;
    state.bus = true;
    p->refresh();
    // The second refresh sees the same state as the first, so each spy must stay at one signal,
    // not two.
    p->refresh();
    ASSERT_EQ(screen.count(), 1);
    EXPECT_EQ(screen.at(0).at(0).toBool(), false);
    ASSERT_EQ(a11y.count(), 1);
    EXPECT_EQ(a11y.at(0).at(0).toBool(), true);
    EXPECT_EQ(input.count(), 0);
    EXPECT_FALSE(p->screenRecording());
    EXPECT_TRUE(p->accessibility());
    // The properties are what the settings windows bind to.
    EXPECT_EQ(p->property("accessibility").toBool(), true);
    // Refreshing leaves no log lines; the tests below get theirs from the request calls.
    EXPECT_TRUE(newLogLines().empty());
}

TEST_F(PermissionsTest, ScreenCaptureRequestWhenCaptureWorks) {
    auto p = make();
    QSignalSpy guidance(p.get(), &Permissions::guidance);
    p->requestScreenCapture();
    // The check of the image runs after the call has returned.
    EXPECT_EQ(newLogLines(), std::vector<std::string>{"xcb_connect → true"});
    sched.advance(10s);
    EXPECT_EQ(newLogLines(),
              (std::vector<std::string>{"xcb_connect → true", "GetImage → consentito"}));
    EXPECT_EQ(guidance.count(), 0);
}

TEST_F(PermissionsTest, ScreenCaptureRequestExplainsWhatIsMissingLater) {
    state.screen = false;
    state.display = false;
    auto p = make();
    QSignalSpy guidance(p.get(), &Permissions::guidance);
    QSignalSpy screen(p.get(), &Permissions::screenRecordingChanged);
    p->requestScreenCapture();
    // Runs the image check that is already due, without reaching the delayed guidance.
    sched.runUntilIdle();
    EXPECT_EQ(newLogLines(), (std::vector<std::string>{"xcb_connect → false",
                                                       "GetImage → display X non raggiungibile"}));
    // Pins the delay exactly: nothing at 1499 ms, the guidance at 1500 ms.
    sched.advance(1499ms);
    EXPECT_EQ(guidance.count(), 0);
    sched.advance(1ms);
    ASSERT_EQ(guidance.count(), 1);
    EXPECT_EQ(guidance.at(0).at(0).toString(), Permissions::kScreenGuidance);
    // Capture was already false at construction and still is, so there is no change to announce.
    EXPECT_EQ(screen.count(), 0);

    // Capture that starts working by the time of the follow-up needs no explanation.
    p->requestScreenCapture();
    // Changed after the request but before any time passes, so the follow-up finds capture
    // working: it updates the property and signals once, and guidance stays at 1.
    state.screen = true;
    sched.advance(5s);
    EXPECT_EQ(guidance.count(), 1);
    EXPECT_EQ(screen.count(), 1);
    EXPECT_TRUE(p->screenRecording());

    // A request outlived by its object does nothing.
    state.screen = false;
    p->requestScreenCapture();
    // Destroys the object with its work still queued. No expectation follows: the advance itself
    // must get past that work without using the destroyed object.
    p.reset();
    sched.advance(5s);
}

TEST_F(PermissionsTest, AccessibilityRequestLogsRefreshesAndExplains) {
    state.bus = false;
    state.input = false;
    auto p = make();
    QSignalSpy guidance(p.get(), &Permissions::guidance);
    QSignalSpy a11y(p.get(), &Permissions::accessibilityChanged);

    p->requestAccessibility();
    // No time is advanced here: unlike the screen request, this one logs and explains before it
    // returns.
    EXPECT_EQ(newLogLines(), (std::vector<std::string>{"org.a11y.Bus → false", "XTEST → false"}));
    ASSERT_EQ(guidance.count(), 2);
    // Guidance comes input first, although the log has the bus first.
    EXPECT_EQ(guidance.at(0).at(0).toString(), Permissions::kInputGuidance);
    EXPECT_EQ(guidance.at(1).at(0).toString(), Permissions::kAccessibilityGuidance);

    state.bus = true;
    state.input = true;
    p->requestAccessibility();
    EXPECT_EQ(a11y.count(), 1);
    EXPECT_TRUE(p->accessibility());
    EXPECT_TRUE(p->canPostEvents());
    EXPECT_EQ(guidance.count(), 2);
    const auto lines = newLogLines();
    // Skips the two lines of the first request, since newLogLines() counts from SetUp.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
              (std::vector<std::string>{"org.a11y.Bus → true", "XTEST → true"}));
}

// The real checks against this test's private desktop. KV_ATSPI=1 runs the accessibility bus.
TEST(X11PermissionProbe, SeesTheDesktopOfThisSession) {
    const char* atspi = std::getenv("KV_ATSPI");
    // Only the exact value "1" expects a bus; an unset variable is tested first because a
    // std::string cannot be built from null.
    const bool busExpected = atspi && std::string(atspi) == "1";
    auto probe = makeX11PermissionProbe();
    EXPECT_TRUE(probe->displayReachable());
    const auto read = probe->readScreen();
    EXPECT_TRUE(read.ok) << read.description;
    EXPECT_TRUE(probe->inputInjection());
    EXPECT_EQ(probe->accessibilityBus(), busExpected);

    test::VirtualScheduler sched;
    Permissions permissions(makeX11PermissionProbe(), sched);
    EXPECT_TRUE(permissions.screenRecording());
    EXPECT_TRUE(permissions.canPostEvents());
    EXPECT_EQ(permissions.accessibility(), busExpected);
}

TEST(X11PermissionProbe, UnreachableDisplayGrantsNothing) {
    // Relies on no X server answering at display number 65000.
    auto probe = makeX11PermissionProbe(":65000");
    EXPECT_FALSE(probe->displayReachable());
    const auto read = probe->readScreen();
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.description, "display X non raggiungibile");
    EXPECT_FALSE(probe->inputInjection());
}

}  // namespace
}  // namespace kv
