/*
 * Exercises the panel on which a person answers a pairing or take-over request, with real widgets
 * and a virtual clock. Presenting a request shows the panel, starts its time limit and notes its
 * owner; a button, a key, closing, the time limit or finish then ends it, which removes the panel,
 * clears the owner and passes one decision to the callback. Answers given by the person are also
 * written to permissions.log, while timeouts and withdrawals are not. The last test needs a
 * running window manager and xprop.
 */
#include "server/pairing_approval.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QWindow>
#include <string>
#include <vector>

#include "app/contrast.h"
#include "server/log_lines.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using Decision = PairingApproval::Decision;

class PairingApprovalTest : public testing::Test {
  protected:
    // The log keeps the lines of earlier tests, so each test notes how many were there and looks
    // only at what follows.
    void SetUp() override { logBefore_ = test::logMessages("permissions.log").size(); }

    // Collects the decisions in order, so a test can see a callback that ran twice as well as one
    // that never ran.
    PairingApproval::Decide recorder() {
        return [this](Decision d) { decisions.push_back(d); };
    }
    void presentPairing(const std::string& name = "iPhone di Anna") {
        approval.present(ApprovalPanel::Pairing{}, name, "123456", "AB:CD:EF:01:23:45:67:89",
                         &ownerA, recorder());
    }
    std::vector<std::string> newLogLines() const {
        return test::logMessagesSince("permissions.log", logBefore_);
    }
    // A label that is not found gives a readable mismatch instead of a null access. The panel
    // itself must be showing, because panel() is null when no request is pending.
    QString labelText(const char* name) const {
        auto* label = approval.panel()->findChild<QLabel*>(QString::fromLatin1(name));
        return label ? label->text() : QStringLiteral("<missing>");
    }

    test::VirtualScheduler sched;
    // Declared after the scheduler that runs its time limit, so it is destroyed first.
    PairingApproval approval{sched};
    std::vector<Decision> decisions;
    // The two owners serve only as distinct addresses; their values play no part.
    int ownerA = 0;
    int ownerB = 0;
    std::size_t logBefore_ = 0;
};

TEST_F(PairingApprovalTest, ShowsTheRequestsTextsAndButtons) {
    struct Case {
        PairingApproval::Kind kind;
        std::string device;
        QString title;
        QString headline;
        QString detail;
    };
    const Case cases[] = {
        {ApprovalPanel::Pairing{}, "iPhone di Anna", "Nuovo dispositivo",
         "«iPhone di Anna» vuole controllare questo computer",
         "Consenti solo se sul dispositivo compare lo stesso codice."},
        {ApprovalPanel::TakeOver{"Portatile di Bruno"}, "iPad di Carla", "Richiesta d'accesso",
         "«iPad di Carla» chiede di controllare questo computer",
         "Ora lo sta usando «Portatile di Bruno»: se consenti, la sua sessione si chiude. "
         "Consenti solo se sul dispositivo compare lo stesso codice."},
        // A peer's name cannot add lines of its own to the question, nor markup.
        {ApprovalPanel::Pairing{}, "Evil\nPremi Consenti <b>ora</b>", "Nuovo dispositivo",
         "«Evil Premi Consenti <b>ora</b>» vuole controllare questo computer",
         "Consenti solo se sul dispositivo compare lo stesso codice."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString() + " / " + c.device);
        approval.present(c.kind, c.device, "042 917", "AB:CD:EF:01:23:45:67:89", &ownerA,
                         recorder());
        QWidget* panel = approval.panel();
        ASSERT_NE(panel, nullptr);
        EXPECT_TRUE(panel->isVisible());
        EXPECT_TRUE(panel->isWindow());
        EXPECT_EQ(panel->windowTitle(), c.title);
        EXPECT_EQ(panel->width(), 440);
        const Qt::WindowFlags flags = panel->windowFlags();
        EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
        // The mask covers three hints, so a single one of them is enough to fail this check.
        EXPECT_FALSE(flags & (Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                              Qt::WindowMaximizeButtonHint));

        EXPECT_EQ(labelText("headline"), c.headline);
        EXPECT_EQ(labelText("detail"), c.detail);
        EXPECT_EQ(labelText("code"), "042 917");
        EXPECT_EQ(labelText("fingerprint"), "Impronta del dispositivo: AB:CD:EF:01:23:45:67:89");
        EXPECT_EQ(test::illegibleInBothThemes(*panel, "pairing-approval"),
                  std::vector<std::string>{});

        // Top to bottom: symbol, headline, detail, code, fingerprint, then the buttons.
        std::vector<int> tops;
        for (const char* name : {"symbol", "headline", "detail", "code", "fingerprint"}) {
            auto* w = panel->findChild<QWidget*>(QString::fromLatin1(name));
            ASSERT_NE(w, nullptr) << name;
            // Positions are mapped to the panel because y() alone is relative to the parent
            // widget, which need not be the same for all of them.
            tops.push_back(w->mapTo(panel, QPoint(0, 0)).y());
        }
        PairingApprovalView* view = approval.view();
        ASSERT_NE(view, nullptr);
        QPushButton* refuse = view->refuseButton();
        QPushButton* approve = view->approveButton();
        tops.push_back(refuse->mapTo(panel, QPoint(0, 0)).y());
        // Equal heights would pass as well, so this proves the order but not a gap between the
        // rows.
        EXPECT_TRUE(std::is_sorted(tops.begin(), tops.end()));
        EXPECT_EQ(refuse->text(), "Rifiuta");
        EXPECT_EQ(approve->text(), "Consenti");
        EXPECT_LT(refuse->x(), approve->x());
        // Only "Rifiuta" may ever hold the keyboard focus.
        EXPECT_EQ(approve->focusPolicy(), Qt::NoFocus);

        // Ends the request before the next case. Were it still pending, the next present would be
        // answered with cancelled and show nothing new.
        approval.finish(Decision::cancelled);
        EXPECT_EQ(approval.panel(), nullptr);
    }
    // One decision for each of the three cases, so finish calls the callback exactly once per
    // request.
    EXPECT_EQ(decisions, std::vector<Decision>(3, Decision::cancelled));
}

TEST_F(PairingApprovalTest, TimeLimitEndsTheRequest) {
    struct Case {
        PairingApproval::Kind kind;
        Duration limit;
    };
    // A pairing may wait one minute, a take-over half an hour.
    for (const Case& c :
         {Case{ApprovalPanel::Pairing{}, 60s}, Case{ApprovalPanel::TakeOver{"Portatile"}, 1800s}}) {
        // index() is the position in the variant: 1 is TakeOver.
        SCOPED_TRACE(c.kind.index() == 1 ? "take-over" : "pairing");
        decisions.clear();
        approval.present(c.kind, "iPhone", "123456", "AB", &ownerA, recorder());
        // Stops a millisecond short of the limit, at 59.999 s for a pairing, where the panel must
        // still be up. The next millisecond ends the request.
        sched.advance(c.limit - 1ms);
        EXPECT_TRUE(decisions.empty());
        ASSERT_NE(approval.panel(), nullptr);
        EXPECT_TRUE(approval.panel()->isVisible());
        sched.advance(1ms);
        EXPECT_EQ(decisions, std::vector<Decision>{Decision::timedOut});
        EXPECT_EQ(approval.panel(), nullptr);
        EXPECT_FALSE(approval.isPending());
        EXPECT_EQ(approval.owner(), nullptr);
    }
    // A timeout is not a decision of the person: nothing is logged.
    EXPECT_TRUE(newLogLines().empty());
}

TEST_F(PairingApprovalTest, SecondRequestIsRefusedWhileTheFirstKeepsItsPanelAndTimer) {
    presentPairing();
    QWidget* first = approval.panel();
    sched.advance(30s);
    std::vector<Decision> second;
    // Refused within the call itself and through its own callback, so the second session learns at
    // once that it has to give up.
    approval.present(ApprovalPanel::TakeOver{"Portatile"}, "iPad", "999999", "CD", &ownerB,
                     [&](Decision d) { second.push_back(d); });
    EXPECT_EQ(second, std::vector<Decision>{Decision::cancelled});
    EXPECT_TRUE(decisions.empty());
    // The same widget, not a new one with the old texts: a person about to press a button must not
    // have the question changed underneath.
    EXPECT_EQ(approval.panel(), first);
    EXPECT_EQ(approval.panel()->windowTitle(), "Nuovo dispositivo");
    EXPECT_EQ(approval.owner(), &ownerA);
    // 30 + 30 s reach the first request's limit of 60 s. Had the second request restarted the
    // timer, nothing would have been decided yet.
    sched.advance(30s);
    EXPECT_EQ(decisions, std::vector<Decision>{Decision::timedOut});
    EXPECT_EQ(second.size(), 1u);
}

TEST_F(PairingApprovalTest, ButtonDecisionsAreLoggedAndEndTheRequest) {
    struct Case {
        PairingApproval::Kind kind;
        bool approve;
        Decision decision;
        std::string line;
    };
    // Between them the two cases cover both kinds of request and both answers in the log, though
    // not every combination.
    const Case cases[] = {
        {ApprovalPanel::TakeOver{"Portatile"}, true, Decision::approved,
         "richiesta d'accesso «iPad di Carla»: CONSENTITO — evento nessuno"},
        {ApprovalPanel::Pairing{}, false, Decision::rejected,
         "abbinamento «iPad di Carla»: rifiutato — evento nessuno"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        decisions.clear();
        const std::size_t before = test::logMessages("permissions.log").size();
        approval.present(c.kind, "iPad di Carla", "123456", "AB", &ownerA, recorder());
        // Presses the button without any Qt input event, which is why the log line ends with
        // "evento nessuno".
        ASSERT_TRUE(approval.pressForTest(c.approve));
        EXPECT_EQ(decisions, std::vector<Decision>{c.decision});
        EXPECT_EQ(approval.panel(), nullptr);
        EXPECT_EQ(test::logMessagesSince("permissions.log", before),
                  std::vector<std::string>{c.line});
        // The time limit was cancelled with the request.
        sched.advance(2000s);
        // 2000 s exceed both limits, 60 s and 1800 s, so a timer left running would have added a
        // second decision.
        EXPECT_EQ(decisions.size(), 1u);
    }
    // With no request pending there is no button to press, and the call reports that.
    EXPECT_FALSE(approval.pressForTest(true));
}

TEST_F(PairingApprovalTest, KeyboardAndMouseDecisionsNameTheirEvent) {
    presentPairing();
    // Escape goes to the focused "Rifiuta" button, which leaves it to the panel.
    QWidget* focus = approval.view()->refuseButton();
    QTest::keyClick(focus, Qt::Key_Escape);
    // Each answer ends its request, so a new one is needed here. The button must be fetched again
    // from the new view, as the old pointer belongs to the panel that was just closed.
    presentPairing();
    // Space on the focused button answers with that button, never with "Consenti".
    QTest::keyClick(approval.view()->refuseButton(), Qt::Key_Space);
    presentPairing();
    QTest::mouseClick(approval.view()->approveButton(), Qt::LeftButton);
    EXPECT_EQ(decisions,
              (std::vector<Decision>{Decision::rejected, Decision::rejected, Decision::approved}));
    // The log gives the number of the Qt event being handled when the decision fell. Escape acts
    // when the key goes down, whereas a push button reacts when Space or the mouse button is
    // released, so the three lines carry three different types.
    const std::string escape = "abbinamento «iPhone di Anna»: rifiutato — evento tipo " +
                               std::to_string(int(QEvent::KeyPress));
    const std::string space = "abbinamento «iPhone di Anna»: rifiutato — evento tipo " +
                              std::to_string(int(QEvent::KeyRelease));
    const std::string click = "abbinamento «iPhone di Anna»: CONSENTITO — evento tipo " +
                              std::to_string(int(QEvent::MouseButtonRelease));
    EXPECT_EQ(newLogLines(), (std::vector<std::string>{escape, space, click}));
}

TEST_F(PairingApprovalTest, ClosingThePanelRefuses) {
    presentPairing();
    QCloseEvent close;
    // sendEvent delivers before it returns, so the decision can be checked on the next line.
    QApplication::sendEvent(approval.panel(), &close);
    EXPECT_EQ(decisions, std::vector<Decision>{Decision::rejected});
    EXPECT_EQ(approval.panel(), nullptr);
    // Closing counts as an answer by the person and is logged as a refusal, unlike a timeout or a
    // withdrawal.
    EXPECT_EQ(newLogLines(),
              std::vector<std::string>{"abbinamento «iPhone di Anna»: rifiutato — evento nessuno"});
}

TEST_F(PairingApprovalTest, WithdrawalByTheOwnerAndRepeatedFinish) {
    presentPairing();
    EXPECT_EQ(approval.owner(), &ownerA);
    // What a closing session does: withdraw only its own request.
    if (approval.owner() == &ownerB) approval.finish(Decision::cancelled);
    EXPECT_TRUE(approval.isPending());
    // The owner is compared by address before finishing, since finish itself takes no owner and
    // would end whichever request is pending.
    if (approval.owner() == &ownerA) approval.finish(Decision::cancelled);
    EXPECT_EQ(decisions, std::vector<Decision>{Decision::cancelled});
    EXPECT_EQ(approval.panel(), nullptr);
    EXPECT_EQ(approval.owner(), nullptr);
    // With nothing pending, finish has no effect, not even with approved: no callback, and no
    // entry in the log.
    approval.finish(Decision::cancelled);
    approval.finish(Decision::approved);
    // One second past the limit of a pairing, to show that the withdrawal stopped the timer too.
    sched.advance(61s);
    EXPECT_EQ(decisions.size(), 1u);
    EXPECT_TRUE(newLogLines().empty());
}

TEST_F(PairingApprovalTest, DecisionCallbackMayPresentTheNextRequest) {
    std::vector<Decision> next;
    // The callback presents a new request while the old one is still being ended. For that to
    // work, the old request must be cleared before the callback runs, and nothing after the
    // callback may touch the panel or the timer, which by then belong to the new request.
    approval.present(ApprovalPanel::Pairing{}, "iPhone", "111111", "AB", &ownerA, [&](Decision d) {
        decisions.push_back(d);
        approval.present(ApprovalPanel::TakeOver{"iPhone"}, "iPad", "222222", "CD", &ownerB,
                         [&](Decision e) { next.push_back(e); });
    });
    approval.pressForTest(false);
    EXPECT_EQ(decisions, std::vector<Decision>{Decision::rejected});
    // If the old request had still counted as pending, the nested present would have left a
    // cancelled here.
    EXPECT_TRUE(next.empty());
    ASSERT_NE(approval.panel(), nullptr);
    EXPECT_EQ(approval.panel()->windowTitle(), "Richiesta d'accesso");
    EXPECT_EQ(approval.owner(), &ownerB);
    // The take-over gets its full 1800 s from the moment it was presented inside the callback.
    sched.advance(1800s);
    EXPECT_EQ(next, std::vector<Decision>{Decision::timedOut});
}

TEST(SharedPairingApproval, IsOnePanelServingTheSessionsInterface) {
    PairingApproval& shared = PairingApproval::shared();
    EXPECT_EQ(&shared, &PairingApproval::shared());
    // The rest goes through the base interface, where present takes the whole request as one
    // object instead of separate arguments.
    ApprovalPanel& panel = shared;
    std::vector<ApprovalPanel::Decision> decisions;
    int owner = 0;
    panel.present({ApprovalPanel::TakeOver{"Portatile"}, "iPad", "424242", "AB", &owner,
                   [&](ApprovalPanel::Decision d) { decisions.push_back(d); }});
    EXPECT_EQ(panel.owner(), &owner);
    ASSERT_NE(shared.panel(), nullptr);
    EXPECT_EQ(shared.panel()->windowTitle(), "Richiesta d'accesso");
    // The shared instance outlives this test, and the request holds the address of a local owner
    // and a callback that refers to local decisions. It must be ended before they go out of scope.
    panel.finish(ApprovalPanel::Decision::cancelled);
    EXPECT_EQ(decisions, std::vector<ApprovalPanel::Decision>{ApprovalPanel::Decision::cancelled});
    EXPECT_EQ(panel.owner(), nullptr);
}

// The window manager's view of the panel, read back with xprop.
QString xprop(WId window) {
    QProcess p;
    p.start(QStringLiteral("xprop"),
            {QStringLiteral("-id"), QString::number(window), QStringLiteral("_NET_WM_STATE"),
             QStringLiteral("_NET_WM_DESKTOP"), QStringLiteral("WM_NAME")});
    // If xprop is missing or takes longer than five seconds, the text returned is empty or
    // incomplete, and the checks of the caller fail on it.
    p.waitForFinished(5000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

TEST_F(PairingApprovalTest, PanelIsAboveEverythingOnEveryDesktopAndAsksForAttention) {
    presentPairing();
    QWidget* panel = approval.panel();
    // Before the window is mapped there are no window manager states to read.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel, 30000));
    // 4294967295 is 0xFFFFFFFF, the desktop number that stands for all desktops.
    const QString onAllDesktops = QStringLiteral("_NET_WM_DESKTOP(CARDINAL) = 4294967295");
    QString props;
    QElapsedTimer waited;
    waited.start();
    // The window manager rewrites the states a little after mapping.
    do {
        // qWait keeps the event loop running, so the panel can answer the window manager between
        // two readings. After five seconds the loop gives up, and the checks below print the last
        // properties read.
        QTest::qWait(50);
        props = xprop(panel->winId());
    } while (!(props.contains("_NET_WM_STATE_ABOVE") && props.contains(onAllDesktops)) &&
             waited.elapsed() < 5000);
    EXPECT_TRUE(props.contains("_NET_WM_STATE_ABOVE")) << props.toStdString();
    // Sticky: on every desktop. Openbox keeps that in the desktop number alone.
    EXPECT_TRUE(props.contains(onAllDesktops)) << props.toStdString();
    // The window manager drops the attention request once it has focused the panel.
    EXPECT_TRUE(props.contains("_NET_WM_STATE_DEMANDS_ATTENTION") || panel->isActiveWindow())
        << props.toStdString();
    EXPECT_TRUE(props.contains("Nuovo dispositivo")) << props.toStdString();

    // The panel is centred on the screen.
    const QRect screen = panel->screen()->availableGeometry();
    // frameGeometry includes the window frame. Two pixels are allowed for rounding and for borders
    // of unequal width.
    EXPECT_LE(std::abs(panel->frameGeometry().center().x() - screen.center().x()), 2);

    // Only when KV_PANEL_SHOT names a file is the whole screen captured to it with the import
    // tool. The result of the capture is not checked, so it cannot fail the test.
    if (const char* shot = std::getenv("KV_PANEL_SHOT")) {
        QTest::qWait(300);
        QProcess::execute(
            QStringLiteral("import"),
            {QStringLiteral("-window"), QStringLiteral("root"), QString::fromLocal8Bit(shot)});
    }
    // Ends the request with an ordinary answer. The log line this writes does not disturb other
    // tests, since each counts from its own start.
    approval.pressForTest(true);
}

}  // namespace
}  // namespace kv
