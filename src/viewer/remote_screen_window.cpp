#include "viewer/remote_screen_window.h"

#include <QActionGroup>
#include <QApplication>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QResizeEvent>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "platform/ui/symbols.h"
#include "viewer/stream_options.h"

namespace kv::viewer {

namespace {

using namespace std::chrono_literals;

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

RemoteScreenWindow::RemoteScreenWindow(RemoteSession& session, Scheduler& scheduler,
                                       QWidget* parent)
    : QMainWindow(parent),
      session_(session),
      scheduler_(scheduler),
      viewport_(std::make_shared<Viewport>(scheduler.clock())) {
    setObjectName("remote");
    setWindowTitle("Schermo remoto");
    resize(1280, 800);
    setMinimumSize(640, 400);

    host_ = new QWidget(this);
    host_->setObjectName("canvasHost");
    host_->setAutoFillBackground(true);
    QPalette black = host_->palette();
    black.setColor(QPalette::Window, Qt::black);
    host_->setPalette(black);
    setCentralWidget(host_);
    canvas_ = std::make_unique<MacRemoteCanvas>(session_, viewport_, scheduler_, host_);
    canvas_->view()->installEventFilter(this);
    host_->installEventFilter(this);

    cover_ = new QWidget(host_);
    cover_->setObjectName("cover");
    cover_->setAutoFillBackground(true);
    cover_->setPalette(black);
    cover_->setAttribute(Qt::WA_TransparentForMouseEvents);
    cover_->setGraphicsEffect(new QGraphicsOpacityEffect(cover_));

    waiting_ = new QWidget(host_);
    waiting_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* waitingLayout = new QVBoxLayout(waiting_);
    waitingLayout->setSpacing(12);
    auto* spinner = new QProgressBar(waiting_);
    spinner->setRange(0, 0);  // indeterminate
    spinner->setTextVisible(false);
    spinner->setFixedWidth(120);
    waitingLayout->addWidget(spinner, 0, Qt::AlignHCenter);
    waitingLabel_ = new QLabel(waiting_);
    waitingLabel_->setObjectName("waitingText");
    waitingLayout->addWidget(waitingLabel_, 0, Qt::AlignHCenter);

    pill_ = new QWidget(host_);
    pill_->setObjectName("statusPill");
    pill_->setAttribute(Qt::WA_TransparentForMouseEvents);
    pill_->setStyleSheet(
        "#statusPill { background: rgba(40, 40, 40, 200); border-radius: 16px; }"
        "QLabel { color: white; }");
    auto* pillLayout = new QHBoxLayout(pill_);
    pillLayout->setContentsMargins(16, 8, 16, 8);
    pillLayout->setSpacing(8);
    auto* dot = new QLabel(pill_);
    dot->setFixedSize(8, 8);
    dot->setStyleSheet("background: #34c759; border-radius: 4px;");
    pillLayout->addWidget(dot, 0, Qt::AlignVCenter);
    pillLabel_ = new QLabel(pill_);
    pillLabel_->setObjectName("pillText");
    pillLayout->addWidget(pillLabel_, 0, Qt::AlignVCenter);

    banner_ = new QToolButton(host_);
    banner_->setObjectName("noticeBanner");
    banner_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    banner_->setIcon(symbolIcon("rectangle.3.group"));
    banner_->setStyleSheet(
        "#noticeBanner { background: rgba(255, 149, 0, 77); color: white; border: none;"
        " border-radius: 18px; padding: 10px 16px; }");
    connect(banner_, &QToolButton::clicked, this, [this] {
        if (session_.notice()) session_.setNotice(std::nullopt);
    });

    buildToolbar();
    seenMode_ = session_.activeMode();
    seenApp_ = session_.activeApp();
    connect(&session_, &RemoteSession::changed, this, &RemoteScreenWindow::refresh);
    canvas_->update(seenMode_, generation_, [this] { reveal(); });
    setHasFrame(false);
    refresh();
}

RemoteScreenWindow::~RemoteScreenWindow() = default;

QString RemoteScreenWindow::titleFor(const std::optional<std::string>& profileName,
                                     const std::optional<StreamInfo>& stream) {
    if (stream) {
        return (profileName ? qs(*profileName) : QStringLiteral("Computer")) +
               QStringLiteral(" — ") + qs(stream->title);
    }
    return profileName ? qs(*profileName) : QStringLiteral("Schermo remoto");
}

QString RemoteScreenWindow::pillTextFor(std::optional<double> latencyMs) {
    QString text = QStringLiteral("Connessione stabile");
    if (latencyMs && std::isfinite(*latencyMs)) {
        text += QStringLiteral(" • ") + QString::number(std::llround(*latencyMs)) +
                QStringLiteral(" ms");
    }
    return text;
}

QString RemoteScreenWindow::waitingText() const { return waitingLabel_->text(); }
bool RemoteScreenWindow::pillShown() const { return hasFrame_ && showPill_; }
QString RemoteScreenWindow::pillText() const { return pillLabel_->text(); }
bool RemoteScreenWindow::bannerShown() const { return hasFrame_ && session_.notice().has_value(); }

void RemoteScreenWindow::buildToolbar() {
    auto* bar = addToolBar("Controlli");
    bar->setObjectName("toolbar");
    bar->setMovable(false);
    bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);

    fitAction_ = bar->addAction(symbolIcon("arrow.up.left.and.arrow.down.right"), "Adatta");
    fitAction_->setObjectName("fitOrCrop");
    fitAction_->setToolTip("Adatta tutto lo schermo alla finestra oppure ritaglia all'altezza");
    connect(fitAction_, &QAction::triggered, this, [this] {
        session_.startStream(session_.activeMode() == StreamMode::fullScreen
                                 ? StreamMode::fullScreenCrop
                                 : StreamMode::fullScreen,
                             std::nullopt);
    });

    const auto addMenu = [&](QMenu* menu, const QIcon& menuIcon) {
        auto* button = new QToolButton(bar);
        button->setMenu(menu);
        button->setPopupMode(QToolButton::InstantPopup);
        button->setText(menu->title());
        button->setIcon(menuIcon);
        button->setToolTip(menu->toolTip());
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        bar->addWidget(button);
    };
    const auto restart = [this] {
        session_.startStream(session_.activeMode(), session_.activeApp());
    };

    resolutionMenu_ = new QMenu("Risoluzione", this);
    resolutionMenu_->setObjectName("resolutionMenu");
    resolutionMenu_->addSection("Risoluzione");
    auto* resolutions = new QActionGroup(resolutionMenu_);
    for (const auto& option : resolutionOptions) {
        QAction* a = resolutionMenu_->addAction(option.title);
        a->setCheckable(true);
        resolutions->addAction(a);
        connect(a, &QAction::triggered, this, [this, restart, native = option.value] {
            if (session_.nativeResolution() == native) return;
            session_.setNativeResolution(native);
            restart();
        });
    }
    addMenu(resolutionMenu_, QIcon());

    qualityMenu_ = new QMenu("Qualità", this);
    qualityMenu_->setObjectName("qualityMenu");
    qualityMenu_->addSection("Qualità");
    auto* qualities = new QActionGroup(qualityMenu_);
    for (const auto& preset : bitratePresetOptions) {
        QAction* a = qualityMenu_->addAction(preset.title);
        a->setCheckable(true);
        qualities->addAction(a);
        connect(a, &QAction::triggered, this, [this, restart, mbps = preset.value] {
            if (session_.bitrateMbps() == mbps) return;
            session_.setBitrateMbps(mbps);
            restart();
        });
    }
    addMenu(qualityMenu_, QIcon());

    auto* spring = new QWidget(bar);
    spring->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    bar->addWidget(spring);

    auto* commands = new QMenu("Comandi", this);
    commands->setObjectName("commandsMenu");
    commands->setToolTip("Scorciatoie di sistema del computer remoto");
    const auto command = [&](const char* title, InputEvent event) {
        connect(commands->addAction(title), &QAction::triggered, this,
                [this, event] { session_.send(event); });
    };
    using M = KeyModifier;
    command("App successiva  ⌘⇥", input::Key{SpecialKey::tab, {M::command}});
    command("Spotlight  ⌘Spazio", input::Key{SpecialKey::space, {M::command}});
    command("Mission Control  ⌃↑", input::Key{SpecialKey::up, {M::control}});
    command("Uscita forzata  ⌘⌥Esc", input::Key{SpecialKey::escape, {M::command, M::option}});
    commands->addSeparator();
    command("Blocca Mac remoto  ⌃⌘Q", input::Text{"q", {M::control, M::command}});
    addMenu(commands, symbolIcon("keyboard"));

    otherMenu_ = new QMenu("Altro", this);
    otherMenu_->setObjectName("otherMenu");
    connect(otherMenu_, &QMenu::aboutToShow, this, [this] { session_.requestApps(); });
    addMenu(otherMenu_, symbolIcon("ellipsis"));

    QAction* full =
        bar->addAction(symbolIcon("arrow.up.backward.and.arrow.down.forward"), "Schermo intero");
    full->setObjectName("fullScreen");
    connect(full, &QAction::triggered, this, [] {
        if (QWidget* w = QApplication::activeWindow()) {
            w->setWindowState(w->windowState() ^ Qt::WindowFullScreen);
        }
    });
}

void RemoteScreenWindow::fillOtherMenu() {
    otherMenu_->clear();
    otherMenu_->addSection("Modalità");
    connect(otherMenu_->addAction("FullScreen"), &QAction::triggered, this,
            [this] { session_.startStream(StreamMode::fullScreen, std::nullopt); });
    connect(otherMenu_->addAction("Fullscreen Crop"), &QAction::triggered, this,
            [this] { session_.startStream(StreamMode::fullScreenCrop, std::nullopt); });
    if (session_.isVNCSession()) return;
    otherMenu_->addSection("App Context — aperte");
    for (const RemoteApp& app : session_.runningApps()) {
        const bool opensWindow = app.isRunning == false || app.hasWindows == false;
        const QString title = qs(app.name) + (opensWindow ? " (apri finestra)" : "");
        connect(otherMenu_->addAction(title), &QAction::triggered, this,
                [this, app] { chooseApp(app); });
    }
    const auto closed = session_.closedApps();
    if (closed.empty()) return;
    QMenu* open = otherMenu_->addMenu("Apri un'app del computer");
    for (const RemoteApp& app : closed) {
        connect(open->addAction(qs(app.name)), &QAction::triggered, this,
                [this, app] { chooseApp(app); });
    }
}

void RemoteScreenWindow::chooseApp(const RemoteApp& app) {
    if (app.isRunning.value_or(true) && app.hasWindows.value_or(true)) {
        session_.startStream(StreamMode::appContext, app);
    } else {
        session_.launchApp(app);
    }
}

void RemoteScreenWindow::refresh() {
    const StreamMode mode = session_.activeMode();
    const auto app = session_.activeApp();
    if (mode != seenMode_ || app != seenApp_) {
        seenMode_ = mode;
        seenApp_ = app;
        startWaiting();
    }
    canvas_->update(mode, generation_, [this] { reveal(); });

    setWindowTitle(titleFor(session_.profileName(), session_.streamInfo()));
    fitAction_->setText(mode == StreamMode::fullScreenCrop ? "Ritaglia" : "Adatta");
    const bool native = session_.nativeResolution();
    for (QAction* a : resolutionMenu_->actions()) {
        for (const auto& option : resolutionOptions) {
            if (a->text() == option.title) a->setChecked(option.value == native);
        }
    }
    for (QAction* a : qualityMenu_->actions()) {
        for (const auto& preset : bitratePresetOptions) {
            if (a->text() == preset.title) a->setChecked(session_.bitrateMbps() == preset.value);
        }
    }
    fillOtherMenu();

    if (auto notice = session_.notice()) {
        waitingLabel_->setText(qs(*notice));
        waitingLabel_->setStyleSheet("color: orange;");
        banner_->setText(qs(*notice));
    } else {
        waitingLabel_->setText(session_.phase() == RemoteSession::Phase::connected
                                   ? "In attesa del computer…"
                                   : "Non connesso");
        waitingLabel_->setStyleSheet("color: gray;");
    }
    pillLabel_->setText(pillTextFor(session_.latencyMs()));
    waiting_->setVisible(!hasFrame_);
    pill_->setVisible(pillShown());
    banner_->setVisible(bannerShown());
    layoutOverlays();
}

void RemoteScreenWindow::startWaiting() {
    setHasFrame(false);
    ++generation_;
    viewport_->offset = {};
    viewport_->target = {};
    viewport_->cursor.reset();
}

void RemoteScreenWindow::reveal() {
    if (hasFrame_) return;
    setHasFrame(true);
    // The cover fades out over the spring's half second, in frames of the main queue.
    fadeStart_ = scheduler_.clock().monotonicNow();
    fade_.start(scheduler_.mainQueue(), std::chrono::milliseconds(16), [this] {
        const double t =
            std::chrono::duration_cast<Seconds>(scheduler_.clock().monotonicNow() - fadeStart_)
                .count() /
            kRevealSeconds;
        const double eased = 1 - std::pow(1 - std::min(t, 1.0), 3);
        static_cast<QGraphicsOpacityEffect*>(cover_->graphicsEffect())->setOpacity(1 - eased);
        if (t >= 1 || !hasFrame_) fade_.stop();
    });
    refresh();
}

void RemoteScreenWindow::setHasFrame(bool hasFrame) {
    const bool changed = hasFrame != hasFrame_;
    hasFrame_ = hasFrame;
    if (!hasFrame) {
        fade_.stop();
        static_cast<QGraphicsOpacityEffect*>(cover_->graphicsEffect())->setOpacity(1.0);
    }
    if (changed && hasFrame) {
        showPill_ = true;
        scheduler_.mainQueue().postAfterContinuous(
            std::chrono::seconds(kPillSeconds), [window = QPointer<RemoteScreenWindow>(this)] {
                if (!window) return;
                window->showPill_ = false;
                window->pill_->setVisible(window->pillShown());
            });
    }
    waiting_->setVisible(!hasFrame_);
}

void RemoteScreenWindow::layoutOverlays() {
    const QRect area = host_->rect();
    canvas_->view()->setGeometry(area);
    cover_->setGeometry(area);
    cover_->raise();
    waiting_->adjustSize();
    waiting_->move(area.center() - waiting_->rect().center());
    waiting_->raise();
    pill_->adjustSize();
    pill_->move(area.center().x() - pill_->width() / 2, area.bottom() - 20 - pill_->height());
    pill_->raise();
    banner_->adjustSize();
    banner_->move(area.center().x() - banner_->width() / 2, area.top() + 14);
    banner_->raise();
}

bool RemoteScreenWindow::eventFilter(QObject* watched, QEvent* e) {
    if (watched == host_ && e->type() == QEvent::Resize) layoutOverlays();
    if (watched == canvas_->view() && e->type() == QEvent::Resize) {
        session_.setPreferredViewport(static_cast<QResizeEvent*>(e)->size());
    }
    return QMainWindow::eventFilter(watched, e);
}

void RemoteScreenWindow::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    layoutOverlays();
    session_.setPreferredViewport(canvas_->view()->size());
}

void RemoteScreenWindow::hideEvent(QHideEvent* e) {
    QMainWindow::hideEvent(e);
    if (!e->spontaneous()) session_.stopStream();
}

}  // namespace kv::viewer
