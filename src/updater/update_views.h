#pragma once

// The self-updater's widgets, shared by both roles: the update window, the entry of each tray
// menu and the "Aggiornamenti" section of each preferences window. They keep no state of their
// own beyond the window and follow the controller's changed() signal. Main thread only.

#include <QGroupBox>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "updater/update_controller.h"

class QAction;
class QCheckBox;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QTextBrowser;

namespace kv::updater {

class UpdateWindowController;

// The window's content: header, the release's notes, the status of the phase and the buttons.
class UpdateAvailableView final : public QWidget {
    Q_OBJECT

  public:
    UpdateAvailableView(UpdateController& updates, QWidget* parent = nullptr);
    // What the notes block shows; empty when there are no notes.
    QTextBrowser* notes() const { return notes_; }
    QPushButton* installButton() const { return install_; }
    QPushButton* laterButton() const { return later_; }
    QPushButton* skipButton() const { return skip_; }
    QLabel* statusLabel() const { return statusText_; }

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void refresh();

    UpdateController& updates_;
    QLabel* releaseLine_ = nullptr;
    QWidget* notesBlock_ = nullptr;
    QTextBrowser* notes_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    QLabel* statusIcon_ = nullptr;
    QLabel* statusText_ = nullptr;
    QPushButton* skip_ = nullptr;
    QPushButton* later_ = nullptr;
    QPushButton* install_ = nullptr;
};

// Notes as Markdown: inline syntax only (block markers stay as written), line breaks kept,
// no HTML, nothing loaded from anywhere; plain text when that fails.
void setReleaseNotes(QTextBrowser* view, const std::string& notes);

// Owns the one update window: made on first show, destroyed on close.
class UpdateWindowController final : public QObject {
    Q_OBJECT

  public:
    explicit UpdateWindowController(UpdateController& updates, QObject* parent = nullptr);
    ~UpdateWindowController() override;

    void show();
    void close();
    QWidget* window() const { return window_; }
    bool isVisible() const;

  private:
    UpdateController& updates_;
    QPointer<QWidget> window_;
};

// The controller's presenter over these widgets, message boxes and the desktop.
class WidgetUpdatePresenter final : public UpdatePresenter {
  public:
    // `terminate` is the application's quit path.
    WidgetUpdatePresenter(std::function<UpdateWindowController*()> window,
                          std::function<void()> terminate);
    void showWindow() override;
    void closeWindow() override;
    bool isWindowVisible() const override;
    void alert(AlertStyle style, const std::string& message,
               const std::string& informative) override;
    bool confirmInterruption(const std::string& peer) override;
    void openFile(const std::filesystem::path& file) override;
    void terminate() override;

  private:
    std::function<UpdateWindowController*()> window_;
    std::function<void()> terminate_;
};

// The one entry of a tray menu: the offer when there is one the user did not skip, else
// "Controlla aggiornamenti…". Lives as long as the menu.
class UpdateMenuItem final : public QObject {
    Q_OBJECT

  public:
    UpdateMenuItem(UpdateController& updates, UpdateWindowController& window, QMenu* menu);
    QAction* action() const { return action_; }

  private:
    void refresh();
    void trigger();

    UpdateController& updates_;
    UpdateWindowController& window_;
    QAction* action_ = nullptr;
};

// "Aggiornamenti" in a preferences form.
class UpdateSettingsSection final : public QGroupBox {
    Q_OBJECT

  public:
    UpdateSettingsSection(UpdateController& updates, UpdateWindowController& window,
                          QWidget* parent = nullptr);
    QCheckBox* automaticToggle() const { return automatic_; }
    QLabel* lastCheckLabel() const { return lastCheck_; }
    QPushButton* checkButton() const { return checkNow_; }
    // The state part: the install link, the notice, or nothing.
    QPushButton* installLink() const { return installLink_; }
    QLabel* stateLabel() const { return stateText_; }

  private:
    void refresh();

    UpdateController& updates_;
    UpdateWindowController& window_;
    QCheckBox* automatic_ = nullptr;
    QLabel* lastCheck_ = nullptr;
    QPushButton* installLink_ = nullptr;
    QLabel* stateIcon_ = nullptr;
    QLabel* stateText_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    QPushButton* checkNow_ = nullptr;
    // Holds the keyboard focus of "Controlla ora" while it is disabled.
    QWidget* focusKeeper_ = nullptr;
};

// "2.0 (41)": the running copy's version and build.
std::string runningVersionText(const Bundle& bundle);
// "Mai", else the date (abbreviated) and time (short) in the user's locale.
QString lastCheckText(const std::optional<Date>& lastCheck);

}  // namespace kv::updater
