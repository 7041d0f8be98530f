/*
 * Runs the window around the remote canvas: a toolbar whose menus act on the session, and overlays
 * that tell its state. A change of the session runs refresh, which compares mode, application and
 * link with those last seen, starts a new wait when another picture is due, and ends in showState.
 * The renderer's first picture runs reveal, which fades the cover away. Both paths share
 * hasFrame_, link_ and generation_; timers and posted work run on the scheduler's main queue.
 */
#include "viewer/remote_screen_window.h"

#include <QActionGroup>
#include <QApplication>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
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

constexpr const char* kNoCommands = "Nessuna scorciatoia nota per questo computer";
constexpr const char* kAutomaticQualityTitle = "Automatica";
constexpr const char* kWarningColour = "#ff9f0a";
constexpr const char* kSecondaryColour = "#aeaeb2";
// The widest a reconnection's explanation runs before it wraps.
constexpr int kDetailWidth = 460;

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
    // The host has no layout: its resizes place the canvas and the overlays by hand, and the
    // canvas's own resizes tell the session which size is wanted.
    canvas_->view()->installEventFilter(this);
    host_->installEventFilter(this);

    cover_ = new QWidget(host_);
    cover_->setObjectName("cover");
    cover_->setAutoFillBackground(true);
    cover_->setPalette(black);
    // Mouse events pass through the cover and the pill to the canvas; the dimmer and the waiting
    // card do not have this attribute and take them.
    cover_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // reveal and setHasFrame cast the cover's effect to this very type without a check, so it must
    // stay an opacity effect.
    cover_->setGraphicsEffect(new QGraphicsOpacityEffect(cover_));

    // Over the last picture of a lost session: it is dimmed, and the pointer says it takes
    // nothing.
    dimmer_ = new QWidget(host_);
    dimmer_->setObjectName("dimmer");
    dimmer_->setAttribute(Qt::WA_StyledBackground);
    dimmer_->setStyleSheet("#dimmer { background: rgba(0, 0, 0, 150); }");
    dimmer_->setCursor(Qt::ForbiddenCursor);

    // A dark card, readable on black and on any picture under it.
    waiting_ = new QWidget(host_);
    waiting_->setObjectName("waiting");
    waiting_->setAttribute(Qt::WA_StyledBackground);
    waiting_->setStyleSheet("#waiting { background: rgba(28, 28, 30, 225); border-radius: 14px; }");
    auto* waitingLayout = new QVBoxLayout(waiting_);
    waitingLayout->setContentsMargins(24, 18, 24, 18);
    waitingLayout->setSpacing(12);
    auto* spinner = new QProgressBar(waiting_);
    spinner->setRange(0, 0);  // indeterminate
    spinner->setTextVisible(false);
    spinner->setFixedWidth(120);
    spinner_ = spinner;
    waitingLayout->addWidget(spinner, 0, Qt::AlignHCenter);
    waitingLabel_ = new QLabel(waiting_);
    waitingLabel_->setObjectName("waitingText");
    waitingLabel_->setAlignment(Qt::AlignCenter);
    waitingLayout->addWidget(waitingLabel_, 0, Qt::AlignHCenter);
    detailLabel_ = new QLabel(waiting_);
    detailLabel_->setObjectName("detailText");
    detailLabel_->setAlignment(Qt::AlignCenter);
    detailLabel_->setWordWrap(true);
    detailLabel_->setStyleSheet("color: #e5e5ea;");
    waitingLayout->addWidget(detailLabel_, 0, Qt::AlignHCenter);
    reconnect_ = new QPushButton("Riconnetti", waiting_);
    reconnect_->setObjectName("reconnect");
    connect(reconnect_, &QPushButton::clicked, this, [this] { session_.reconnect(); });
    waitingLayout->addWidget(reconnect_, 0, Qt::AlignHCenter);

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
    // Orange glass on a dark base: white text stays readable over a white picture too.
    banner_->setStyleSheet(
        "#noticeBanner { background: rgba(98, 66, 21, 235); color: white;"
        " border: 1px solid rgba(255, 159, 10, 200); border-radius: 18px; padding: 10px 16px; }");
    connect(banner_, &QToolButton::clicked, this, [this] {
        if (session_.notice()) session_.setNotice(std::nullopt);
    });

    // Back to front over the canvas.
    for (QWidget* overlay : {cover_, dimmer_, waiting_, pill_, static_cast<QWidget*>(banner_)})
        overlay->raise();

    buildToolbar();
    // Mode, application and link are read before the first refresh, so that it finds nothing new:
    // it raises no generation and posts no request for a stream.
    seenMode_ = session_.activeMode();
    seenApp_ = session_.activeApp();
    link_ = followLink();
    connect(&session_, &RemoteSession::changed, this, &RemoteScreenWindow::refresh);
    canvas_->update(seenMode_, generation_, [this] { reveal(); });
    setHasFrame(false);
    refresh();
}

RemoteScreenWindow::~RemoteScreenWindow() = default;

// A profile "Studio" with a stream titled "Mail" gives "Studio — Mail"; without a profile name,
// "Computer" stands in its place.
QString RemoteScreenWindow::titleFor(const std::optional<std::string>& profileName,
                                     const std::optional<StreamInfo>& stream) {
    if (stream) {
        const QString name = profileName ? qs(*profileName) : QStringLiteral("Computer");
        // A stream of the whole screen may be titled with the computer's name itself.
        if (qs(stream->title) == name || stream->title.empty()) return name;
        return name + QStringLiteral(" — ") + qs(stream->title);
    }
    return profileName ? qs(*profileName) : QStringLiteral("Schermo remoto");
}

// Rounds to whole milliseconds, so 12.6 shows as 13. A latency that is missing, infinite or not a
// number leaves the bare text, as rounding it would give no meaningful value.
QString RemoteScreenWindow::pillTextFor(std::optional<double> latencyMs) {
    QString text = QStringLiteral("Connessione stabile");
    if (latencyMs && std::isfinite(*latencyMs)) {
        text += QStringLiteral(" • ") + QString::number(std::llround(*latencyMs)) +
                QStringLiteral(" ms");
    }
    return text;
}

std::vector<RemoteScreenWindow::Command> RemoteScreenWindow::commandsFor(System system) {
    using M = KeyModifier;
    switch (system) {
        case System::linuxDesktop:
            // What the computer does itself, through the window manager's standard properties.
            // Its shortcuts (Alt+Tab) are not offered: injected in one burst, the modifier is
            // let go before the window manager holds the keyboard, and its switcher stays open.
            return {
                {"Area di lavoro precedente", SystemGesture::previousSpace},
                {"Area di lavoro successiva", SystemGesture::nextSpace},
            };
        case System::macOS:
            return {
                {"App successiva  ⌘⇥", input::Key{SpecialKey::tab, {M::command}}},
                {"Spotlight  ⌘Spazio", input::Key{SpecialKey::space, {M::command}}},
                {"Mission Control  ⌃↑", input::Key{SpecialKey::up, {M::control}}},
                {"Uscita forzata  ⌘⌥Esc", input::Key{SpecialKey::escape, {M::command, M::option}}},
                {"Blocca computer remoto  ⌃⌘Q", input::Text{"q", {M::control, M::command}}, true},
            };
        // The empty list makes fillCommandsMenu show a single disabled line.
        case System::unknown:
            break;
    }
    return {};
}

QString RemoteScreenWindow::waitingText() const { return waitingLabel_->text(); }
// isHidden() asks about the label itself, so the text is returned even while the card or the
// window around it is not on screen.
QString RemoteScreenWindow::detailText() const {
    return detailLabel_->isHidden() ? QString() : detailLabel_->text();
}
bool RemoteScreenWindow::inputBlocked() const { return !canvas_->view()->isEnabled(); }
bool RemoteScreenWindow::pillShown() const { return hasFrame_ && showPill_ && link_ == Link::live; }
QString RemoteScreenWindow::pillText() const { return pillLabel_->text(); }
bool RemoteScreenWindow::bannerShown() const {
    return hasFrame_ && link_ == Link::live && session_.notice().has_value();
}

void RemoteScreenWindow::buildToolbar() {
    auto* bar = addToolBar("Controlli");
    bar->setObjectName("toolbar");
    bar->setMovable(false);
    bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);

    fitAction_ = bar->addAction(symbolIcon("arrow.up.left.and.arrow.down.right"), "Adatta");
    fitAction_->setObjectName("fitOrCrop");
    fitAction_->setToolTip("Adatta tutto lo schermo alla finestra oppure ritaglia all'altezza");
    // Only the whole screen turns into the crop; from any other mode, a single application
    // included, the button goes back to the whole screen.
    connect(fitAction_, &QAction::triggered, this, [this] {
        session_.startStream(session_.activeMode() == StreamMode::fullScreen
                                 ? StreamMode::fullScreenCrop
                                 : StreamMode::fullScreen,
                             std::nullopt);
    });

    // Captures the local `bar` by reference, so it must not be kept beyond this method. The
    // buttons it returns are stored because showState enables and disables them.
    const auto addMenu = [&](QMenu* menu, const QIcon& menuIcon) {
        auto* button = new QToolButton(bar);
        button->setMenu(menu);
        button->setPopupMode(QToolButton::InstantPopup);
        button->setText(menu->title());
        button->setIcon(menuIcon);
        button->setToolTip(menu->toolTip());
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        bar->addWidget(button);
        return button;
    };
    // Copied into the menu handlers, which outlive this call: it captures only `this`, and reads
    // the mode and application when the user picks, not now.
    const auto restart = [this] {
        session_.startStream(session_.activeMode(), session_.activeApp());
    };

    resolutionMenu_ = new QMenu("Risoluzione", this);
    resolutionMenu_->setObjectName("resolutionMenu");
    resolutionMenu_->addSection("Risoluzione");
    auto* resolutions = new QActionGroup(resolutionMenu_);
    for (const auto& option : resolutionOptions) {
        // refresh finds the entry again by this title to set its check mark, so the text must stay
        // exactly the option's.
        QAction* a = resolutionMenu_->addAction(option.title);
        a->setCheckable(true);
        resolutions->addAction(a);
        connect(a, &QAction::triggered, this, [this, restart, native = option.value] {
            // Picking the value already in force must not restart the stream.
            if (session_.nativeResolution() == native) return;
            session_.setNativeResolution(native);
            restart();
        });
    }
    resolutionButton_ = addMenu(resolutionMenu_, QIcon());
    resolutionButton_->setObjectName("resolutionButton");

    qualityMenu_ = new QMenu("Qualità", this);
    qualityMenu_->setObjectName("qualityMenu");
    qualityMenu_->addSection("Qualità");
    auto* qualities = new QActionGroup(qualityMenu_);
    // Until the user picks a preset the session's route chooses the quality: the menu says so
    // rather than check a preset no stream uses.
    automaticQuality_ = qualityMenu_->addAction(kAutomaticQualityTitle);
    automaticQuality_->setObjectName("automaticQuality");
    automaticQuality_->setCheckable(true);
    qualities->addAction(automaticQuality_);
    connect(automaticQuality_, &QAction::triggered, this, [this, restart] {
        if (session_.autoQuality()) return;
        session_.setAutoQuality(true);
        restart();
    });
    for (const auto& preset : bitratePresetOptions) {
        QAction* a = qualityMenu_->addAction(preset.title);
        a->setCheckable(true);
        qualities->addAction(a);
        connect(a, &QAction::triggered, this, [this, restart, mbps = preset.value] {
            // Under automatic quality a preset goes through even when its bitrate equals the
            // current one, because leaving the automatic choice is itself a change.
            if (!session_.autoQuality() && session_.bitrateMbps() == mbps) return;
            session_.setBitrateMbps(mbps);
            restart();
        });
    }
    qualityButton_ = addMenu(qualityMenu_, QIcon());
    qualityButton_->setObjectName("qualityButton");

    // An empty widget that expands pushes the buttons added after it to the far end of the bar.
    auto* spring = new QWidget(bar);
    spring->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    bar->addWidget(spring);

    commandsMenu_ = new QMenu("Comandi", this);
    commandsMenu_->setObjectName("commandsMenu");
    commandsMenu_->setToolTip("Scorciatoie di sistema del computer remoto");
    commandsButton_ = addMenu(commandsMenu_, symbolIcon("keyboard"));
    commandsButton_->setObjectName("commandsButton");

    otherMenu_ = new QMenu("Altro", this);
    otherMenu_->setObjectName("otherMenu");
    // The application list is asked for each time the menu opens; fillOtherMenu rebuilds the items
    // when a later refresh finds the lists changed.
    connect(otherMenu_, &QMenu::aboutToShow, this, [this] { session_.requestApps(); });
    otherButton_ = addMenu(otherMenu_, symbolIcon("ellipsis"));
    otherButton_->setObjectName("otherButton");
    // One submenu for the closed applications, kept for the window's life: only its items are
    // made again when the list changes.
    closedAppsMenu_ = new QMenu("Apri un'app del computer", otherMenu_);
    closedAppsMenu_->setObjectName("closedAppsMenu");

    QAction* full =
        bar->addAction(symbolIcon("arrow.up.backward.and.arrow.down.forward"), "Schermo intero");
    full->setObjectName("fullScreen");
    connect(full, &QAction::triggered, this, [] {
        if (QWidget* w = QApplication::activeWindow()) {
            // Flips the full-screen bit alone, so a maximized window is still maximized when it
            // comes back.
            w->setWindowState(w->windowState() ^ Qt::WindowFullScreen);
        }
    });
}

void RemoteScreenWindow::fillCommandsMenu() {
    const System system = session_.system();
    // Called at every refresh, but a menu the user may have open is rebuilt only when the system
    // changes.
    if (shownSystem_ == system) return;
    shownSystem_ = system;
    commandsMenu_->clear();
    const auto commands = commandsFor(system);
    if (commands.empty()) commandsMenu_->addAction(kNoCommands)->setEnabled(false);
    for (const Command& c : commands) {
        if (c.separatorBefore) commandsMenu_->addSeparator();
        // The action is copied into the handler, since `commands` ends with this call. It holds
        // either an input event or a gesture, and each has its own way through the session.
        connect(commandsMenu_->addAction(QString::fromUtf8(c.title)), &QAction::triggered, this,
                [this, action = c.action] {
                    if (const auto* event = std::get_if<InputEvent>(&action))
                        session_.send(*event);
                    else
                        session_.sendGesture(std::get<SystemGesture>(action));
                });
    }
}

void RemoteScreenWindow::fillOtherMenu() {
    const bool vnc = session_.isVNCSession();
    // A VNC session counts as having no applications, so its menu holds just the two screen modes
    // and changes in those lists do not rebuild it.
    auto running = vnc ? std::vector<RemoteApp>() : session_.runningApps();
    auto closed = vnc ? std::vector<RemoteApp>() : session_.closedApps();
    if (shownVNC_ == vnc && running == shownRunning_ && closed == shownClosed_) return;
    shownVNC_ = vnc;
    shownRunning_ = std::move(running);
    shownClosed_ = std::move(closed);

    // The closed applications' submenu is the child that clear() leaves alone.
    otherMenu_->clear();
    closedAppsMenu_->clear();
    otherMenu_->addSection("Modalità");
    connect(otherMenu_->addAction("Tutto lo schermo"), &QAction::triggered, this,
            [this] { session_.startStream(StreamMode::fullScreen, std::nullopt); });
    connect(otherMenu_->addAction("Tutto lo schermo, ritagliato"), &QAction::triggered, this,
            [this] { session_.startStream(StreamMode::fullScreenCrop, std::nullopt); });
    if (vnc) return;
    otherMenu_->addSection("App aperte");
    for (const RemoteApp& app : shownRunning_) {
        // Both values may be unknown, and only a known false adds the note; chooseApp reads them
        // the same way, so the title agrees with what the click does.
        const bool opensWindow = app.isRunning == false || app.hasWindows == false;
        const QString title = qs(app.name) + (opensWindow ? " (apri finestra)" : "");
        connect(otherMenu_->addAction(title), &QAction::triggered, this,
                [this, app] { chooseApp(app); });
    }
    if (shownClosed_.empty()) return;
    otherMenu_->addMenu(closedAppsMenu_);
    // The handlers hold their own copy of the application, because the next rebuild replaces the
    // list walked here.
    for (const RemoteApp& app : shownClosed_) {
        connect(closedAppsMenu_->addAction(qs(app.name)), &QAction::triggered, this,
                [this, app] { chooseApp(app); });
    }
}

// Streams an application that has a window, and launches one known to lack a process or a window.
// Unknown counts as present: with isRunning unset and hasWindows false it launches, with both
// unset it streams.
void RemoteScreenWindow::chooseApp(const RemoteApp& app) {
    if (app.isRunning.value_or(true) && app.hasWindows.value_or(true)) {
        session_.startStream(StreamMode::appContext, app);
    } else {
        session_.launchApp(app);
    }
}

// Brings the whole window in line with the session, and may run any number of times. The
// comparisons with the last seen state come first, because they can raise the generation that the
// canvas is given further down.
void RemoteScreenWindow::refresh() {
    const StreamMode mode = session_.activeMode();
    const auto app = session_.activeApp();
    if (mode != seenMode_ || app != seenApp_) {
        seenMode_ = mode;
        seenApp_ = app;
        startWaiting();
    }
    const Link was = link_;
    link_ = followLink();
    if (link_ != was) {
        // An ended session's store was cleared: its black is covered and the reason shows. A
        // session that came back streams anew, and its first picture is revealed.
        if (link_ != Link::interrupted) startWaiting();
        // True only when the link goes straight from interrupted to live; showState then words the
        // wait as a reconnection. Any other change of link clears it, and so does the next reveal.
        resumed_ = was == Link::interrupted && link_ == Link::live;
        if (link_ == Link::live) {
            // Not from inside the model's change: it may still be setting the session up.
            scheduler_.mainQueue().post([window = QPointer<RemoteScreenWindow>(this)] {
                if (window) window->askForStream();
            });
        }
    }
    // Comes after startWaiting has had its chance, so that a raised generation resets the
    // renderer's reveal in this same pass.
    canvas_->update(mode, generation_, [this] { reveal(); });

    setWindowTitle(titleFor(session_.profileName(), session_.streamInfo()));
    fitAction_->setText(mode == StreamMode::fullScreenCrop ? "Ritaglia" : "Adatta");
    const bool native = session_.nativeResolution();
    for (QAction* a : resolutionMenu_->actions()) {
        for (const auto& option : resolutionOptions) {
            if (a->text() == option.title) a->setChecked(option.value == native);
        }
    }
    // Under automatic quality no preset is checked, not even one whose bitrate equals the
    // session's.
    const bool automatic = session_.autoQuality();
    automaticQuality_->setChecked(automatic);
    for (QAction* a : qualityMenu_->actions()) {
        for (const auto& preset : bitratePresetOptions) {
            if (a->text() == preset.title)
                a->setChecked(!automatic && session_.bitrateMbps() == preset.value);
        }
    }
    fillCommandsMenu();
    fillOtherMenu();
    // Without a notice the old text stays in place, as showState hides the banner then.
    if (auto notice = session_.notice()) banner_->setText(qs(*notice));
    pillLabel_->setText(pillTextFor(session_.latencyMs()));
    // Follows the texts, because it sizes the overlays to them, and precedes the focus below,
    // because a disabled widget cannot take the keyboard.
    showState();
    // A disabled canvas lost the keyboard; the session back, it takes it again.
    if (link_ != was && link_ == Link::live && isActiveWindow()) canvas_->view()->setFocus();
}

// An interruption counts only while the phase is connected. Every other phase, connecting
// included, is an ended link, under which the canvas takes no input.
RemoteScreenWindow::Link RemoteScreenWindow::followLink() {
    if (session_.phase() != RemoteSession::Phase::connected) return Link::ended;
    return session_.interruption() ? Link::interrupted : Link::live;
}

// Chooses the card's message and then sets what is enabled and shown. The first case that holds
// wins: a lost session, a failure with a text, a notice, a connected session without a picture, no
// connection. Runs at the end of refresh and, while a reconnection goes on, once a second from
// countdown_.
void RemoteScreenWindow::showState() {
    using Phase = RemoteSession::Phase;
    const auto lost = session_.interruption();
    const Phase phase = session_.phase();
    QString text;
    QString detail;
    bool warning = true;
    bool working = true;
    bool retry = false;
    if (lost) {
        text = qs(lost->title);
        detail = qs(lost->detail);
        // The detail tells the reconnection's progress; an animation over the canvas would
        // repaint the whole window for as long as it lasts.
        working = false;
        // The button is offered only once the reconnection has ended; until then the detail alone
        // tells how it goes.
        retry = lost->ended;
    } else if (phase == Phase::failed && !session_.failureText().empty()) {
        text = qs(session_.failureText());
        working = false;
        retry = true;
    } else if (auto notice = session_.notice()) {
        // A notice keeps the defaults: the warning colour and a running spinner, with no button.
        text = qs(*notice);
    } else if (phase == Phase::connected) {
        text = resumed_ ? "Riconnesso: in attesa del computer…" : "In attesa del computer…";
        warning = false;
    } else {
        // A failed phase without a text also ends here: it has no spinner and offers the button.
        text = "Non connesso";
        warning = false;
        working = phase == Phase::connecting;
        retry = !working;
    }
    waitingLabel_->setText(text);
    const QString colour =
        QStringLiteral("color: %1;").arg(warning ? kWarningColour : kSecondaryColour);
    // A style sheet set again re-polishes and repaints, even when it is the same.
    if (waitingLabel_->styleSheet() != colour) waitingLabel_->setStyleSheet(colour);
    detailLabel_->setText(detail);
    detailLabel_->setVisible(!detail.isEmpty());
    // Sized to its wrapped text: the card around it takes its size from its labels' hints.
    const QRect wrapped = detailLabel_->fontMetrics().boundingRect(
        QRect(0, 0, kDetailWidth, 10'000), Qt::AlignCenter | Qt::TextWordWrap, detail);
    // The box is the measured size of the text wrapped at kDetailWidth, so a short detail gives a
    // narrow card and a long one grows downwards.
    detailLabel_->setFixedSize(wrapped.size() + QSize(4, 2));
    spinner_->setVisible(working);
    reconnect_->setVisible(retry);

    // Only a running session takes input: what is typed into a lost one would go nowhere.
    const bool live = link_ == Link::live;
    // Disabling the canvas also takes the keyboard from it, which is why refresh sets the focus
    // again when the link is live.
    canvas_->view()->setEnabled(live);
    fitAction_->setEnabled(live);
    resolutionButton_->setEnabled(live);
    qualityButton_->setEnabled(live);
    commandsButton_->setEnabled(live);
    otherButton_->setEnabled(live);
    if (lost && !lost->ended) {
        // Each turn reads the interruption afresh, so its detail stays current. A timer already
        // running is left alone: restarting it at every refresh could put off its next turn again
        // and again.
        if (!countdown_.isRunning()) {
            countdown_.start(scheduler_.mainQueue(), std::chrono::seconds(1),
                             [this] { showState(); });
        }
    } else {
        countdown_.stop();
    }

    // Over a picture that is still shown, a loss brings both the dimmer and the card; with no
    // picture the cover is already opaque, and the card appears alone.
    dimmer_->setVisible(lost.has_value() && hasFrame_);
    waiting_->setVisible(!hasFrame_ || lost);
    pill_->setVisible(pillShown());
    banner_->setVisible(bannerShown());
    // The texts and the visible rows may have changed the card's size, so it is centred again.
    layoutOverlays();
}

// Asks for a stream after the link has become live. It runs a turn later than the refresh that
// posted it, so link, visibility and any request made meanwhile are checked now. A hidden window
// asks for nothing.
void RemoteScreenWindow::askForStream() {
    if (link_ != Link::live || !isVisible() || session_.isStreamRequested()) return;
    // The application of an earlier session may be another process now: its whole screen.
    const StreamMode mode = session_.activeMode() == StreamMode::appContext ? StreamMode::fullScreen
                                                                            : session_.activeMode();
    session_.startStream(mode, std::nullopt);
}

// Goes back to waiting for a picture: covers the canvas at once and drops the pan and pointer
// position that belonged to the old one.
void RemoteScreenWindow::startWaiting() {
    setHasFrame(false);
    // The canvas only tests whether the number differs, so two raises within one refresh still
    // make one new reveal.
    ++generation_;
    viewport_->offset = {};
    viewport_->target = {};
    viewport_->cursor.reset();
}

void RemoteScreenWindow::reveal() {
    // Only the first picture of a wait counts; another call while one is shown would start the
    // fade again.
    if (hasFrame_) return;
    resumed_ = false;
    setHasFrame(true);
    // The cover fades out over the spring's half second, in frames of the main queue.
    fadeStart_ = scheduler_.clock().monotonicNow();
    fade_.start(scheduler_.mainQueue(), std::chrono::milliseconds(16), [this] {
        // The share of the fade that has passed, taken from the clock rather than from a count of
        // turns, so late turns do not lengthen it.
        const double t =
            std::chrono::duration_cast<Seconds>(scheduler_.clock().monotonicNow() - fadeStart_)
                .count() /
            kRevealSeconds;
        // Fast at first, then slower: at t = 0.5 eased is 1 - 0.125 = 0.875, which leaves the
        // cover at an opacity of 0.125. The cap at 1 keeps a late turn from giving a negative
        // opacity.
        const double eased = 1 - std::pow(1 - std::min(t, 1.0), 3);
        static_cast<QGraphicsOpacityEffect*>(cover_->graphicsEffect())->setOpacity(1 - eased);
        if (t >= 1 || !hasFrame_) fade_.stop();
    });
    // hasFrame_ is set by now, so this hides the waiting card and lets the pill and a pending
    // notice appear.
    refresh();
}

void RemoteScreenWindow::setHasFrame(bool hasFrame) {
    const bool changed = hasFrame != hasFrame_;
    hasFrame_ = hasFrame;
    if (!hasFrame) {
        // A fade still running would go on thinning the cover, so it is stopped before the cover
        // is made opaque.
        fade_.stop();
        static_cast<QGraphicsOpacityEffect*>(cover_->graphicsEffect())->setOpacity(1.0);
    }
    // Only the step from no picture to a picture brings up the pill. The window is held weakly, as
    // it may be gone when the delay ends.
    if (changed && hasFrame) {
        showPill_ = true;
        scheduler_.mainQueue().postAfterContinuous(
            std::chrono::seconds(kPillSeconds), [window = QPointer<RemoteScreenWindow>(this)] {
                if (!window) return;
                window->showPill_ = false;
                // Asks pillShown() again rather than hiding outright, so the pill's visibility
                // keeps following one rule.
                window->pill_->setVisible(window->pillShown());
            });
    }
}

// Places everything over the host by hand. The card, the pill and the banner first take the size
// of their content, because their positions are worked out from it.
void RemoteScreenWindow::layoutOverlays() {
    const QRect area = host_->rect();
    canvas_->view()->setGeometry(area);
    // Stacked once, in the constructor: restacking over the OpenGL canvas repaints it all.
    cover_->setGeometry(area);
    dimmer_->setGeometry(area);
    waiting_->adjustSize();
    waiting_->move(area.center() - waiting_->rect().center());
    pill_->adjustSize();
    // In a host 800 pixels high bottom() is 799, so a pill 32 high has its top at 799 - 20 - 32 =
    // 747.
    pill_->move(area.center().x() - pill_->width() / 2, area.bottom() - 20 - pill_->height());
    banner_->adjustSize();
    banner_->move(area.center().x() - banner_->width() / 2, area.top() + 14);
}

// A resize of the host sets the canvas's geometry through layoutOverlays; the resize event this
// gives the canvas comes back here and passes the new size to the session. Both events still go on
// to their widgets.
bool RemoteScreenWindow::eventFilter(QObject* watched, QEvent* e) {
    if (watched == host_ && e->type() == QEvent::Resize) layoutOverlays();
    if (watched == canvas_->view() && e->type() == QEvent::Resize) {
        session_.setPreferredViewport(static_cast<QResizeEvent*>(e)->size());
    }
    return QMainWindow::eventFilter(watched, e);
}

// Reports the canvas's size even when showing the window did not change it and so brought no
// resize event.
void RemoteScreenWindow::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    layoutOverlays();
    session_.setPreferredViewport(canvas_->view()->size());
}

void RemoteScreenWindow::hideEvent(QHideEvent* e) {
    QMainWindow::hideEvent(e);
    // A spontaneous hide comes from the window system, as when the window is minimized, and the
    // stream goes on; a hide made by the program stops it.
    if (!e->spontaneous()) session_.stopStream();
}

}  // namespace kv::viewer
