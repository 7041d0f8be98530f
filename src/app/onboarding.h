#pragma once

// The server role's first-run window: what the two permissions are for, a button to ask for each,
// which ones the session grants (live), a way to find or restart the program, and an offer to
// set up access from outside the home network. X11 has no permission prompt: asking checks again
// and, where something is still missing, shows the steps that fix it (the permissions' guidance).
// Main thread.

#include <QFrame>
#include <QPointer>
#include <QString>
#include <functional>
#include <string_view>

class QLabel;
class QPushButton;

namespace kv {
class Permissions;

// A rounded, faintly filled panel (the cards and the remote-access offer sit on one).
class GlassPanel : public QFrame {
  public:
    explicit GlassPanel(double radius, QWidget* parent = nullptr);
    // A tint over the fill; an invalid colour for none.
    void setTint(const QColor& tint);

  protected:
    void paintEvent(QPaintEvent* e) override;

  private:
    double radius_;
    QColor tint_;
};

// One permission: its symbol on a tinted tile, title and explanation, then a check mark when it
// is granted or the button that asks for it.
class PermissionCard final : public GlassPanel {
  public:
    PermissionCard(std::string_view symbol, const QString& title, const QString& detail,
                   bool granted, std::function<void()> action, QWidget* parent = nullptr);
    void setGranted(bool granted);
    bool granted() const { return granted_; }
    QPushButton* grantButton() const { return grant_; }
    QLabel* checkMark() const { return check_; }
    QLabel* title() const { return title_; }

  private:
    GlassPanel* tile_;
    QLabel* title_;
    QLabel* check_;
    QPushButton* grant_;
    bool granted_ = false;
};

class OnboardingView final : public QWidget {
  public:
    struct Actions {
        // Opens the remote-access window; the onboarding stays open.
        std::function<void()> configureRemoteAccess;
        // Shows the program in the file manager.
        std::function<void()> revealApp;
        // Restarts the program in the same role.
        std::function<void()> relaunch;
    };

    static const QString kTitle;
    static const QString kScreenDetail;
    static const QString kAccessibilityDetail;
    static const QString kReassurance;
    static const QString kRevealText;
    static const QString kRevealHelp;

    OnboardingView(Permissions& permissions, Actions actions, std::function<void()> onClose,
                   QWidget* parent = nullptr);

    PermissionCard* screenCard() const { return screen_; }
    PermissionCard* accessibilityCard() const { return accessibility_; }
    // What to do when the X server cannot take input (no XTEST); shown only then.
    QWidget* inputNote() const { return inputNote_; }
    QPushButton* revealButton() const { return reveal_; }
    QPushButton* relaunchButton() const { return relaunch_; }
    QPushButton* closeButton() const { return close_; }
    QPushButton* configureButton() const { return configure_; }
    // The last guidance shown, while its box is open.
    QWidget* guidanceBox() const { return guidance_; }

  private:
    void follow();
    void showGuidance(const QString& text);

    Permissions& permissions_;
    PermissionCard* screen_;
    PermissionCard* accessibility_;
    GlassPanel* inputNote_;
    QPushButton* configure_;
    QPushButton* reveal_;
    QPushButton* relaunch_;
    QPushButton* close_;
    QPointer<QWidget> guidance_;
};

// The one onboarding window of a process: made on the first show, brought back by the next ones;
// "Più tardi" or "Fatto" ends it, so the show after that makes a new one. The window closed by
// its title bar only hides.
class OnboardingWindowController final : public QObject {
    Q_OBJECT

  public:
    explicit OnboardingWindowController(QObject* parent = nullptr);
    ~OnboardingWindowController() override;

    void show(Permissions& permissions, OnboardingView::Actions actions);
    QWidget* window() const { return window_; }
    OnboardingView* view() const;

  private:
    QPointer<QWidget> window_;
};

}  // namespace kv
