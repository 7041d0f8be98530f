#include "app/korvaline_app.h"

#include <malloc.h>

#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>
#include <cstdio>
#include <cstring>

#include "app/app_delegate.h"
#include "app/brand.h"
#include "app/cloud_setup.h"
#include "app/live_services.h"
#include "app/menu_shortcuts.h"
#include "app/quit_signals.h"
#include "app/relaunch.h"
#include "app/scenes.h"
#include "app/single_instance.h"
#include "platform/defaults/user_defaults.h"
#include "platform/runtime/cpus.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/ui/appearance.h"
#include "platform/ui/scroll_area_accessible.h"
#include "platform/ui/symbols.h"
#include "platform/ui/taskbar.h"
#include "updater/bundle.h"

namespace kv {

QWidget* makePlaceholderWindow(const char* id, const QString& title) {
    auto* window = new QWidget;
    window->setObjectName(QString::fromLatin1(id));
    window->setWindowTitle(title);
    return window;
}

KorvalineMacApp::KorvalineMacApp(AppDelegate& delegate, AppearanceController& appearance,
                                 QObject* parent)
    : QObject(parent),
      delegate_(delegate),
      appearance_(appearance),
      role_(MacRoles::stored(delegate.defaults())) {
    // Every quit goes through the delegate, the last window's included.
    QApplication::setQuitOnLastWindowClosed(false);
    connect(qApp, &QGuiApplication::lastWindowClosed, this, &KorvalineMacApp::lastWindowClosed);
    declareScenes();
    if (role_) new MenuShortcuts([this] { return trayMenu_.get(); }, this);
}

// Windows before the tray and its menu, all before the delegate's models they show.
KorvalineMacApp::~KorvalineMacApp() {
    windows_.clear();
    tray_.reset();
    trayMenu_.reset();
}

void KorvalineMacApp::declareScenes() {
    declareWelcomeScene(*this);
    declareServerScenes(*this);
    declareRemoteAccessScene(*this);
    if (role_ == MacRole::client) declareClientScenes(*this);
}

void KorvalineMacApp::registerWindow(const std::string& id, WindowFactory factory) {
    factories_[id] = std::move(factory);
}

QWidget* KorvalineMacApp::openWindow(const std::string& id, bool activate) {
    QWidget* window = this->window(id);
    if (!window) {
        const auto factory = factories_.find(id);
        if (factory == factories_.end() || !factory->second) return nullptr;
        window = factory->second();
        if (!window) return nullptr;
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        // The server lives in the tray: its windows take no taskbar entry, unless there is no tray
        // to come back from.
        if (role_ == MacRole::server && trayShown()) keepOffTaskbar(window);
        windows_[id].reset(window);
        if (id == mainWindowId()) {
            window->installEventFilter(this);
            updateWindowMenu();
        }
    }
    window->setAttribute(Qt::WA_ShowWithoutActivating, !activate);
    window->show();
    if (!activate) return window;
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
    return window;
}

QWidget* KorvalineMacApp::showMainWindow() { return openWindow(role_ ? mainWindowId() : kWelcome); }

QWidget* KorvalineMacApp::window(const std::string& id) const {
    const auto found = windows_.find(id);
    return found == windows_.end() ? nullptr : found->second.get();
}

QSystemTrayIcon* KorvalineMacApp::trayIcon() const { return tray_.get(); }

bool KorvalineMacApp::trayShown() const {
    return tray_ && QSystemTrayIcon::isSystemTrayAvailable();
}

const char* KorvalineMacApp::mainWindowId() const {
    if (role_ == MacRole::server) return kStatus;
    if (role_ == MacRole::client) return kClient;
    return "";
}

void KorvalineMacApp::updateWindowMenu() {
    QWidget* main = window(mainWindowId());
    if (!main || !trayMenu_ || !main->layout()) return;
    auto* bar =
        main->findChild<QMenuBar*>(QStringLiteral("windowMenuBar"), Qt::FindDirectChildrenOnly);
    if (!bar) {
        bar = new QMenuBar(main);
        bar->setObjectName(QStringLiteral("windowMenuBar"));
        main->layout()->setMenuBar(bar);
    }
    if (!bar->actions().contains(trayMenu_->menuAction())) {
        bar->clear();
        trayMenu_->setTitle(QStringLiteral("Korvaline"));
        bar->addMenu(trayMenu_.get());
    }
    bar->setVisible(!trayShown());
}

bool KorvalineMacApp::eventFilter(QObject* watched, QEvent* event) {
    // The main window's close button, pressed while no tray icon shows: closed, the window would
    // leave the program running with nothing on screen to reach it by. A quit's closing is not
    // spontaneous and goes through.
    if (event->type() == QEvent::Close && event->spontaneous() && !trayShown() &&
        watched == window(mainWindowId())) {
        event->ignore();
        static_cast<QWidget*>(watched)->showMinimized();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void KorvalineMacApp::setTrayMenu(QMenu* menu) {
    trayMenu_.reset(menu);
    if (tray_) tray_->setContextMenu(menu);
    updateWindowMenu();
}

void KorvalineMacApp::setTrayIcon(const QIcon& icon) {
    trayImage_ = std::make_unique<QIcon>(icon);
    if (tray_) tray_->setIcon(icon);
}

bool KorvalineMacApp::clientShowsMenubar() const {
    return delegate_.defaults().boolValue(kClientShowsMenubarKey).value_or(true);
}

void KorvalineMacApp::setClientShowsMenubar(bool shows) {
    if (!delegate_.defaults().setBool(kClientShowsMenubarKey, shows))
        std::fprintf(stderr, "korvaline: the menu bar setting could not be stored\n");
    updateTray();
}

void KorvalineMacApp::updateTray() {
    const bool inserted =
        role_ == MacRole::server || (role_ == MacRole::client && clientShowsMenubar());
    if (inserted == (tray_ != nullptr)) return;
    if (!inserted) {
        tray_.reset();
        updateWindowMenu();
        emit trayIconChanged();
        return;
    }
    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setToolTip(QStringLiteral("Korvaline"));
    tray_->setIcon(trayImage_ ? *trayImage_ : symbolIcon("menubar.dock.rectangle"));
    tray_->setContextMenu(trayMenu_.get());
    pullDownMenuOnClick(*tray_);
    tray_->show();
    updateWindowMenu();
    emit trayIconChanged();
}

void KorvalineMacApp::lastWindowClosed() {
    if (delegate_.quitsAfterLastWindowClosed()) delegate_.terminate();
}

void KorvalineMacApp::launch(bool relaunched) {
    appearance_.apply();
    updateTray();
    if (!role_) {
        openWindow(kWelcome);
    } else if (role_ == MacRole::client) {
        openWindow(kClient);
        // The window's content makes it too; scripts wait for this line.
        delegate_.client();
        std::printf("korvaline: client role started\n");
        std::fflush(stdout);
    } else if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // Nowhere to show the tray icon: the status window stands in for its menu, without
        // taking the keyboard from what the user (or a controlling device) is typing in; after
        // a relaunch the user was typing in our own window, now gone, and looks for this one.
        openWindow(kStatus, relaunched);
    }
    delegate_.launch();
}

int KorvalineMacApp::run(int argc, char** argv) {
    const bool relaunched = takeRelaunchedMark();
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        // The bundle's version, as the preferences and the updater show it.
        std::printf("korvaline %s\n", updater::Bundle::main().shortVersion().c_str());
        return 0;
    }
    UserDefaults defaults;
    if (argc > 1 && std::strcmp(argv[1], "cloud-setup") == 0)
        return runCloudSetup(argc, argv, defaults);
    // A second start shows the running copy's window instead of serving the desktop twice.
    SingleInstance::Start instance = SingleInstance::start(SingleInstance::current());
    if (instance.outcome == SingleInstance::Outcome::raised) {
        std::printf("korvaline: already running; its window was brought forward\n");
        return 0;
    }
    if (instance.outcome == SingleInstance::Outcome::unavailable) {
        std::fprintf(stderr, "korvaline: cannot tell whether another copy runs (%s)\n",
                     instance.error.c_str());
        return 1;
    }
    const std::optional<MacRole> role = MacRoles::stored(defaults);
    // glibc gives every thread that allocates an arena of its own and keeps what is freed there:
    // the capture, encoder and connection threads of every past session would stay resident.
    if (role == MacRole::server) mallopt(M_ARENA_MAX, 2);
    usableCpus();  // the process's CPUs, read before any library widens a thread's mask
    QApplication application(argc, argv);
    QApplication::setApplicationName("Korvaline");
    QApplication::setOrganizationDomain("it.korvaline");
    QApplication::setStyle(makeApplicationStyle());
    // The task bar's and window switcher's picture; the desktop entry names the program.
    QGuiApplication::setDesktopFileName(QStringLiteral("korvaline"));
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(QPixmap::fromImage(brandImage(QStringLiteral("BrandIcon"), {size, size})));
    QApplication::setWindowIcon(icon);
    installScrollAreaAccessible();
    useItalianLocale();
    QtScheduler scheduler;
    LiveServices services(scheduler, defaults);
    if (role == MacRole::server && !services.openDesktop()) return 1;
    AppearanceController appearance(defaults);
    KorvalineMacApp* shell = nullptr;
    AppDelegate::Environment environment = services.delegateEnvironment();
    environment.showOnboarding = [&shell] { showOnboarding(*shell); };
    environment.startUpdater = [&shell](AppDelegate::ActiveSession session) {
        startUpdater(*shell, std::move(session));
    };
    AppDelegate delegate(std::move(environment));
    KorvalineMacApp app(delegate, appearance);
    shell = &app;
    QuitSignals quitSignals([&delegate] { delegate.terminate(); });
    InstanceServer instanceServer(*instance.instance, [&app, &delegate] {
        if (delegate.terminating()) return false;
        app.showMainWindow();
        return true;
    });
    // As an application that has finished launching.
    scheduler.mainQueue().post([&app, relaunched] { app.launch(relaunched); });
    return QApplication::exec();
}

}  // namespace kv
