#pragma once

#include <QMainWindow>
#include <QPointer>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/queue.h"
#include "viewer/mac_remote_canvas.h"
#include "viewer/remote_session.h"
#include "viewer/viewport.h"

class QAction;
class QLabel;
class QMenu;
class QToolButton;
class QWidget;

namespace kv::viewer {

// The remote screen window: the canvas on black, a waiting message until the first picture of a
// stream is revealed, a status pill for 4 s after each reveal, a banner for the session's notice,
// and the toolbar (fit or crop, resolution, quality, system shortcuts, modes and applications,
// full screen). Everything it does to the session goes through `RemoteSession`. Main thread.
class RemoteScreenWindow final : public QMainWindow {
    Q_OBJECT
  public:
    static constexpr int kPillSeconds = 4;
    static constexpr double kRevealSeconds = 0.5;

    RemoteScreenWindow(RemoteSession& session, Scheduler& scheduler, QWidget* parent = nullptr);
    ~RemoteScreenWindow() override;

    // What the window shows, for its tests and the end-to-end run.
    bool hasFrame() const { return hasFrame_; }
    QString waitingText() const;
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

  protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    void buildToolbar();
    void refresh();
    void startWaiting();
    void reveal();
    void setHasFrame(bool hasFrame);
    void layoutOverlays();
    void fillOtherMenu();
    void chooseApp(const RemoteApp& app);

    RemoteSession& session_;
    Scheduler& scheduler_;
    std::shared_ptr<Viewport> viewport_;
    QWidget* host_ = nullptr;
    std::unique_ptr<MacRemoteCanvas> canvas_;
    QWidget* cover_ = nullptr;  // black over the canvas until a picture is revealed
    QWidget* waiting_ = nullptr;
    QLabel* waitingLabel_ = nullptr;
    QWidget* pill_ = nullptr;
    QLabel* pillLabel_ = nullptr;
    QToolButton* banner_ = nullptr;
    QAction* fitAction_ = nullptr;
    QMenu* resolutionMenu_ = nullptr;
    QMenu* qualityMenu_ = nullptr;
    QMenu* otherMenu_ = nullptr;

    bool hasFrame_ = false;
    int generation_ = 0;
    bool showPill_ = true;
    StreamMode seenMode_ = StreamMode::fullScreen;
    std::optional<RemoteApp> seenApp_;
    RepeatingTimer fade_;
    MonoTime fadeStart_;
};

}  // namespace kv::viewer
