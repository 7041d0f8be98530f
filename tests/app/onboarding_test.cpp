/*
 * Drives the onboarding window through its controller and checks what it shows for each set of
 * permissions. A fake probe answers from a plain struct that the test can alter while the window
 * is open; a refresh of the permissions then carries the change to the view. Button actions only
 * bump counters, and a virtual scheduler lets the delayed guidance be stepped to the millisecond.
 * The last test uses the real X11 probe instead, so its result depends on the desktop it runs on.
 */
#include "app/onboarding.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <string>

#include "app/brand.h"
#include "app/screenshots.h"
#include "server/permissions.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Input injection defaults to granted, so `{false, false}` means only that the screen and the
// accessibility bus are missing.
struct Grants {
    bool screen = false;
    bool bus = false;
    bool input = true;  // XTEST
};

class FakeProbe final : public PermissionProbe {
  public:
    // Keeps a reference, not a copy: a later change to the struct shows in the next answer. The
    // struct must therefore outlive the probe.
    explicit FakeProbe(Grants& g) : g_(g) {}
    bool displayReachable() override { return g_.screen; }
    Outcome readScreen() override {
        // The text gives the reason for a failure and stays empty on success.
        return {g_.screen, g_.screen ? "" : "display X non raggiungibile"};
    }
    bool inputInjection() override { return g_.input; }
    bool accessibilityBus() override { return g_.bus; }

  private:
    Grants& g_;
};

struct Clicks {
    int configure = 0;
    int reveal = 0;
    int relaunch = 0;
};

// The actions capture the caller's counters by reference, so those must live as long as a view
// that may still call them.
OnboardingView::Actions counting(Clicks& c) {
    return {.configureRemoteAccess = [&c] { ++c.configure; },
            .revealApp = [&c] { ++c.reveal; },
            .relaunch = [&c] { ++c.relaunch; }};
}

// Member order matters, since destruction runs in reverse: the controller goes first, while the
// permissions, counters and scheduler it was given still exist, and the permissions go before the
// grants their probe reads.
struct OnboardingFixture {
    test::VirtualScheduler scheduler;
    Grants grants;
    std::unique_ptr<Permissions> permissions;
    Clicks clicks;
    OnboardingWindowController controller;

    explicit OnboardingFixture(Grants g) : grants(g) {
        // The probe is bound to the member `grants`, not to the parameter `g`, which ends with the
        // constructor. That is why tests can assign to `f.grants` later.
        permissions = std::make_unique<Permissions>(std::make_unique<FakeProbe>(grants), scheduler);
    }
    // The returned reference belongs to the current window and must not be used once the closing
    // button has ended it.
    OnboardingView& show() {
        controller.show(*permissions, counting(clicks));
        return *controller.view();
    }
};

// What the cards, the XTEST note and the bottom row offer for each state, and that they follow a
// change at once.
TEST(Onboarding, CardsAndButtonsFollowThePermissions) {
    // The pattern behind the rows: relaunch is offered exactly while the screen is missing, reveal
    // while anything at all is missing, and the button reads "Fatto" only with all three granted.
    const struct {
        Grants grants;
        bool reveal, relaunch;
        const char* close;
    } cases[] = {
        {{false, false}, true, true, "Più tardi"},
        {{true, false}, true, false, "Più tardi"},
        {{false, true}, true, true, "Più tardi"},
        {{true, true}, false, false, "Fatto"},
        {{true, true, false}, true, false, "Più tardi"},
        {{false, false, false}, true, true, "Più tardi"},
    };
    for (const auto& c : cases) {
        // Names the failing row by its flags in the order screen, bus, input: `{true, true,
        // false}` shows as "110".
        SCOPED_TRACE(std::to_string(c.grants.screen) + std::to_string(c.grants.bus) +
                     std::to_string(c.grants.input));
        // The accessibility card needs both the bus and input injection. With the bus granted but
        // no XTEST, it still asks.
        const bool control = c.grants.bus && c.grants.input;
        // Shown with nothing granted, then the session changes and the server refreshes.
        OnboardingFixture f({false, false});
        OnboardingView& view = f.show();
        f.grants = c.grants;
        // Altering the struct notifies nobody; the refresh makes the permissions ask the probe
        // again.
        f.permissions->refresh();
        // isVisible() is true only if every ancestor is shown as well, so these checks rely on the
        // window being open.
        EXPECT_EQ(view.screenCard()->grantButton()->isVisible(), !c.grants.screen);
        EXPECT_EQ(view.screenCard()->checkMark()->isVisible(), c.grants.screen);
        EXPECT_EQ(view.accessibilityCard()->grantButton()->isVisible(), !control);
        EXPECT_EQ(view.accessibilityCard()->checkMark()->isVisible(), control);
        EXPECT_EQ(view.inputNote()->isVisible(), !c.grants.input);
        // The guidance may be in any label inside the note. It is looked for even when the note is
        // hidden, so the text must be there in every state.
        bool saysWhy = false;
        for (const QLabel* label : view.inputNote()->findChildren<QLabel*>())
            saysWhy = saysWhy || label->text() == Permissions::kInputGuidance;
        EXPECT_TRUE(saysWhy);
        EXPECT_EQ(view.revealButton()->isVisible(), c.reveal);
        EXPECT_EQ(view.relaunchButton()->isVisible(), c.relaunch);
        EXPECT_EQ(view.closeButton()->text(), QString::fromUtf8(c.close));
        EXPECT_TRUE(view.closeButton()->isDefault());
    }
}

TEST(Onboarding, OneWindowThatTheClosingButtonEnds) {
    OnboardingFixture f({true, false});
    f.show();
    QWidget* first = f.controller.window();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->windowTitle(), QStringLiteral("Korvaline"));
    EXPECT_EQ(first->width(), 520);
    f.show();
    EXPECT_EQ(f.controller.window(), first) << "a second show brings the same window forward";

    // Closing from the title bar only hides the window: the controller keeps it, and the next show
    // brings the same one back.
    first->close();  // the title bar's close box
    EXPECT_FALSE(first->isVisible());
    f.show();
    EXPECT_EQ(f.controller.window(), first);
    EXPECT_TRUE(first->isVisible());

    // The closing button, unlike the title bar, ends the window. The controller forgets it at
    // once, but the widget may be deleted later from the event loop, so the QPointer is polled
    // until it turns null.
    QPointer<QWidget> watch(first);
    QTest::keyClick(first, Qt::Key_Return);  // "Più tardi", the default
    EXPECT_EQ(f.controller.window(), nullptr);
    QTRY_VERIFY(watch.isNull());
    f.show();
    ASSERT_NE(f.controller.window(), nullptr);
    EXPECT_TRUE(f.controller.window()->isVisible());
}

TEST(Onboarding, ButtonsCallTheirActionsAndConcediShowsWhatToDo) {
    OnboardingFixture f({false, false});
    OnboardingView& view = f.show();
    view.configureButton()->click();
    view.revealButton()->click();
    view.relaunchButton()->click();
    EXPECT_EQ(f.clicks.configure, 1);
    EXPECT_EQ(f.clicks.reveal, 1);
    EXPECT_EQ(f.clicks.relaunch, 1);
    EXPECT_NE(f.controller.window(), nullptr) << "the onboarding stays open";
    EXPECT_EQ(view.revealButton()->text(), QStringLiteral("Mostra app nel file manager"));

    view.screenCard()->grantButton()->click();
    // Stops one millisecond short of the delay to prove that the box is not early; the next single
    // millisecond must bring it up.
    f.scheduler.advance(Permissions::kGuidanceDelay - 1ms);
    EXPECT_EQ(view.guidanceBox(), nullptr);
    f.scheduler.advance(1ms);
    auto* box = qobject_cast<QMessageBox*>(view.guidanceBox());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), Permissions::kScreenGuidance);
    EXPECT_TRUE(box->isVisible());

    // No time is advanced here: the accessibility guidance is expected straight from the click,
    // and guidanceBox() must now return this box instead of the screen one.
    view.accessibilityCard()->grantButton()->click();
    box = qobject_cast<QMessageBox*>(view.guidanceBox());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), Permissions::kAccessibilityGuidance);
    EXPECT_EQ(view.accessibilityCard()->grantButton()->isVisible(), true)
        << "a refused request leaves the card asking";
}

TEST(Onboarding, BothMissingScreenshot) {
    OnboardingFixture f({false, false});
    f.show();
    const QImage shot = saveScreenshot(*f.controller.window(), "onboarding-both-missing");
    // The remote-access offer's globe is in brand blue.
    bool blue = false;
    for (int y = 0; y < shot.height() && !blue; ++y) {
        // Searches the left third of the picture and stops at the first match. With brand blue at
        // red 20 and green 97, a pixel counts when red is 9 to 31, green 86 to 108 and blue above
        // 240, which allows for slight blending.
        for (int x = 0; x < shot.width() / 3 && !blue; ++x) {
            const QColor c = shot.pixelColor(x, y);
            blue = std::abs(c.red() - brandBlue().red()) < 12 &&
                   std::abs(c.green() - brandBlue().green()) < 12 && c.blue() > 240;
        }
    }
    EXPECT_TRUE(blue);
}

// The session's real answers: the screen is readable on this X display; accessibility only when
// the test's desktop runs the accessibility bus (KV_ATSPI=1).
TEST(OnboardingOnThisDesktop, ShowsWhatTheSessionGrants) {
    test::VirtualScheduler scheduler;
    Permissions permissions(makeX11PermissionProbe(), scheduler);
    // The expected answer comes from the environment, not from the probe, so a probe that misreads
    // the bus is caught.
    const bool bus = qgetenv("KV_ATSPI") == "1";
    Clicks clicks;
    OnboardingWindowController controller;
    controller.show(permissions, counting(clicks));
    OnboardingView& view = *controller.view();
    EXPECT_TRUE(view.screenCard()->granted());
    EXPECT_EQ(view.accessibilityCard()->granted(), bus);
    EXPECT_EQ(view.closeButton()->text(),
              bus ? QStringLiteral("Fatto") : QStringLiteral("Più tardi"));
    // Reveal hides only when nothing is missing, so with the bus running this also requires input
    // injection to work on the display.
    EXPECT_EQ(view.revealButton()->isVisible(), !bus);
    EXPECT_FALSE(view.relaunchButton()->isVisible());
    // Separate names keep a run with the bus and one without it from overwriting each other's
    // picture.
    saveScreenshot(*controller.window(),
                   bus ? "onboarding-granted" : "onboarding-no-accessibility");
}

}  // namespace
}  // namespace kv
