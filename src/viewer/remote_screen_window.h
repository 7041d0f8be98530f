#pragma once

#include <QMainWindow>
#include <QPointer>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/runtime/queue.h"
#include "viewer/mac_remote_canvas.h"
#include "viewer/remote_session.h"
#include "viewer/viewport.h"

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QToolButton;
class QWidget;

namespace kv::viewer {

// The remote screen window: the canvas on black, a waiting message until the first picture of a
// stream is revealed, a status pill for 4 s after each reveal, a banner for the session's notice,
// and the toolbar (fit or crop, resolution, quality, system shortcuts, modes and applications,
// full screen). A lost session dims the last picture under what the reconnection is doing and
// takes no input; an ended one says why and offers to connect again, and the picture comes back
// with the session. Everything it does to the session goes through `RemoteSession`. Main thread.
class RemoteScreenWindow final : public QMainWindow {
    Q_OBJECT
  public:
    static constexpr int kPillSeconds = 4;
    static constexpr double kRevealSeconds = 0.5;

    using System = RemoteSession::System;

    // One entry of "Comandi": keys the computer's desktop acts on, or a gesture the computer
    // performs itself.
    struct Command {
        const char* title;
        std::variant<InputEvent, SystemGesture> action;
        bool separatorBefore = false;
    };

    RemoteScreenWindow(RemoteSession& session, Scheduler& scheduler, QWidget* parent = nullptr);
    ~RemoteScreenWindow() override;

    // What the window shows, for its tests and the end-to-end run.
    bool hasFrame() const { return hasFrame_; }
    QString waitingText() const;
    // Under the waiting text: what the reconnection of a lost session is doing.
    QString detailText() const;
    // The canvas takes no input and its picture is dimmed or covered: the session is lost or over.
    bool inputBlocked() const;
    bool pillShown() const;
    QString pillText() const;
    bool bannerShown() const;
    MacRemoteCanvas& canvas() { return *canvas_; }
    Viewport& viewport() { return *viewport_; }

    // The title rule: the profile's name and the stream's title.
    static QString titleFor(const std::optional<std::string>& profileName,
                            const std::optional<StreamInfo>& stream);
    // "Connessione stabile", with the latency rounded to whole milliseconds when known.
    static QString pillTextFor(std::optional<double> latencyMs);
    // The shortcuts that a computer running `system` understands: none for an unknown one.
    static std::vector<Command> commandsFor(System system);

  protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    // Whether the session runs, is lost and being reconnected, or is over.
    enum class Link { live, interrupted, ended };

    void buildToolbar();
    void refresh();
    Link followLink();
    void showState();
    void startWaiting();
    void askForStream();
    void reveal();
    void setHasFrame(bool hasFrame);
    void layoutOverlays();
    void fillCommandsMenu();
    void fillOtherMenu();
    void chooseApp(const RemoteApp& app);

    RemoteSession& session_;
    Scheduler& scheduler_;
    std::shared_ptr<Viewport> viewport_;
    QWidget* host_ = nullptr;
    std::unique_ptr<MacRemoteCanvas> canvas_;
    QWidget* cover_ = nullptr;   // black over the canvas until a picture is revealed
    QWidget* dimmer_ = nullptr;  // over the frozen picture of a lost session
    QWidget* waiting_ = nullptr;
    QWidget* spinner_ = nullptr;
    QLabel* waitingLabel_ = nullptr;
    QLabel* detailLabel_ = nullptr;
    QPushButton* reconnect_ = nullptr;
    QWidget* pill_ = nullptr;
    QLabel* pillLabel_ = nullptr;
    QToolButton* banner_ = nullptr;
    QAction* fitAction_ = nullptr;
    QMenu* resolutionMenu_ = nullptr;
    QMenu* qualityMenu_ = nullptr;
    QToolButton* resolutionButton_ = nullptr;
    QToolButton* qualityButton_ = nullptr;
    QAction* automaticQuality_ = nullptr;
    QMenu* commandsMenu_ = nullptr;
    QToolButton* commandsButton_ = nullptr;
    QMenu* otherMenu_ = nullptr;
    QToolButton* otherButton_ = nullptr;
    QMenu* closedAppsMenu_ = nullptr;

    bool hasFrame_ = false;
    int generation_ = 0;
    bool showPill_ = true;
    StreamMode seenMode_ = StreamMode::fullScreen;
    std::optional<RemoteApp> seenApp_;
    Link link_ = Link::live;
    // The lost session came back: the next reveal ends the wait for its picture.
    bool resumed_ = false;
    // What the menus were built from; they are rebuilt only when it changes, so an open menu
    // keeps its highlight and nothing of an old build is left behind.
    std::optional<System> shownSystem_;
    std::optional<bool> shownVNC_;
    std::vector<RemoteApp> shownRunning_;
    std::vector<RemoteApp> shownClosed_;
    RepeatingTimer fade_;
    // Counts a reconnection's wait down while it shows.
    RepeatingTimer countdown_;
    MonoTime fadeStart_;
};

}  // namespace kv::viewer
