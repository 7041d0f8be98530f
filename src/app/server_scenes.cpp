/*
 * Connects the server role's tray menu and its status, help and settings windows to the services
 * held by the application delegate. The tray is built at once, while the windows are registered as
 * factories that fetch their services when run. Tray and settings need the delegate's permissions
 * to be a Permissions object: otherwise no tray is set and the settings factory returns null.
 */
#include <QIcon>
#include <QMenu>
#include <cstdio>

#include "app/app_delegate.h"
#include "app/korvaline_app.h"
#include "app/menu_bar_extra.h"
#include "app/preferences_window.h"
#include "app/scenes.h"
#include "app/status_window.h"
#include "app/update_scene.h"
#include "server/korvaline_server.h"
#include "server/permissions.h"
#include "updater/bundle.h"

namespace kv {

namespace {

// The server's permissions as the windows observe them; the delegate hands out the state only.
Permissions* observablePermissions(AppDelegate& delegate) {
    // A pointer cast gives null on a mismatch instead of throwing; both callers test for it.
    return dynamic_cast<Permissions*>(&delegate.permissions());
}

void declareTray(KorvalineMacApp& app) {
    AppDelegate& delegate = app.delegate();
    Permissions* permissions = observablePermissions(delegate);
    if (!permissions) return;
    // The closures keep references to the application and its delegate, so both must outlive the
    // menu.
    app::MenuBarExtra::Actions actions;
    actions.openSettings = [&app] { app.openSettings(); };
    actions.openWindow = [&app](const QString& id) { app.openWindow(id.toStdString()); };
    actions.completeSetup = [&app] { showOnboarding(app); };
    actions.quit = [&delegate] { delegate.terminate(); };
    actions.setIcon = [&app](const QIcon& icon) { app.setTrayIcon(icon); };
    actions.addUpdateItem = [&app](QMenu* menu) { addUpdateMenuItem(app, menu); };
    app::MenuBarExtra* extra =
        app::MenuBarExtra::make(delegate.server(), delegate.prefs(), *permissions, actions);
    app.setTrayMenu(extra->menu());
}

}  // namespace

void declareServerScenes(KorvalineMacApp& app) {
    // Only the tray depends on the role; the three windows below are registered in any case.
    if (app.role() == MacRole::server) declareTray(app);
    app.registerWindow(KorvalineMacApp::kStatus,
                       [&app] { return new app::StatusView(app.delegate().server()); });
    app.registerWindow(KorvalineMacApp::kHelp,
                       [&app] { return new app::HelpView(app.delegate().server()); });
    // The return type is spelled out because the two returns, nullptr and a PreferencesView, have
    // different types.
    app.registerWindow(KorvalineMacApp::kSettings, [&app]() -> QWidget* {
        AppDelegate& delegate = app.delegate();
        Permissions* permissions = observablePermissions(delegate);
        if (!permissions) return nullptr;
        return new app::PreferencesView(app::PreferencesView::Services{
            delegate.server(), delegate.prefs(), *permissions, delegate.defaults(),
            [&delegate] {
                if (!delegate.saveRole(MacRole::client))
                    std::fprintf(stderr,
                                 "korvaline: the role could not be stored; still a server\n");
            },
            updater::Bundle::main().shortVersion(),
            [&app](QWidget* parent) { return makeUpdateSettingsSection(app, parent); }});
    });
}

}  // namespace kv
