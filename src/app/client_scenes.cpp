/*
 * Sets up what the client role can show: its tray, its settings window, the main window and the
 * remote screen window. The two windows are registered as factories that run when openWindow()
 * finds no window under their id, so nothing is built here and the captured app must outlive them.
 * The main window lays its content under a splash gate that shares one intro sound across the
 * process, and its content opens the remote window through the app.
 */
#include <QVBoxLayout>
#include <QWidget>

#include "app/app_delegate.h"
#include "app/intro_sound.h"
#include "app/korvaline_app.h"
#include "app/scenes.h"
#include "app/splash.h"
#include "client/connection_manager.h"
#include "client/viewer_session.h"
#include "client_ui/client_main_view.h"
#include "client_ui/devices_page.h"
#include "client_ui/presence_watcher.h"
#include "viewer/remote_screen_window.h"

namespace kv {

namespace {

constexpr const char* kIntroSoundName = "korvaline.intro-sound";
// The splash stays at least this long over the client window's content.
constexpr double kSplashMinimum = 2.9;

// The process's one intro sound, kept by the application so that it outlives every window.
class IntroSoundHolder final : public QObject {
  public:
    // The object name set here is the key by which introSound() finds the holder again.
    IntroSoundHolder(Scheduler& scheduler, QObject* parent)
        : QObject(parent), sound(scheduler, scheduler.makeSerialQueue("korvaline.sound")) {
        setObjectName(QString::fromLatin1(kIntroSoundName));
    }
    IntroSound sound;
};

// Finds or creates the holder among the app's direct children. Later calls get the same
// IntroSound, whose record of having played is thus shared, so a rebuilt main window does not
// repeat the sound.
IntroSound& introSound(KorvalineMacApp& app) {
    auto* holder = dynamic_cast<IntroSoundHolder*>(
        app.findChild<QObject*>(QString::fromLatin1(kIntroSoundName), Qt::FindDirectChildrenOnly));
    if (holder == nullptr) holder = new IntroSoundHolder(app.delegate().scheduler(), &app);
    return holder->sound;
}

}  // namespace

void declareClientScenes(KorvalineMacApp& app) {
    declareClientTray(app);
    declareClientSettingsScene(app);
    app.registerWindow(KorvalineMacApp::kClient, [&app] {
        auto* window = makePlaceholderWindow(KorvalineMacApp::kClient, QStringLiteral("Korvaline"));
        window->setWindowRole(QString::fromLatin1(KorvalineMacApp::kClient));
        client::ConnectionManager& manager = app.delegate().client();
        // The pages are given as functions that build them under a parent supplied by the view.
        // They capture the manager and app by reference, so both must outlive the window.
        ClientMainView::Pages pages{
            [&manager](QWidget* parent) { return new DevicesPage(manager, parent); },
            [&app](QWidget* parent) { return makeClientPreferences(app, parent); }};
        auto* content = new ClientMainView(
            manager, app.delegate().scheduler(),
            [&app] { app.openWindow(KorvalineMacApp::kRemote); }, std::move(pages));
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new SplashGate(content, app.delegate().scheduler(), introSound(app), true,
                                         kSplashMinimum, window));
        new WatchesMacPresence(manager, window);
        window->resize(900, 600);
        return window;
    });
    app.registerWindow(KorvalineMacApp::kRemote, [&app]() -> QWidget* {
        // The window reads the session it was made with until it goes, so the session is its.
        auto* session = new client::ViewerSession(app.delegate().client());
        auto* window = new viewer::RemoteScreenWindow(*session, app.delegate().scheduler());
        // As a child, the session is deleted only after the window's own destructor has run, so
        // the reference the window holds stays valid to its end. openWindow() keeps the window
        // after it is closed, so opening it again reuses the same session.
        session->setParent(window);
        window->setObjectName(QString::fromLatin1(KorvalineMacApp::kRemote));
        window->resize(1280, 800);
        return window;
    });
}

}  // namespace kv
