/*
 * Builds the client's preferences view, which serves both as the separate settings window and as a
 * page of the main window. Each call makes a new view, but all of them share one
 * ClientGeneralSettings object owned by the app, so the two places work on the same state.
 */
#include <cstdio>

#include "app/app_delegate.h"
#include "app/korvaline_app.h"
#include "app/scenes.h"
#include "app/update_scene.h"
#include "client/connection_manager.h"
#include "client_ui/client_preferences_view.h"
#include "client_ui/general_settings.h"
#include "platform/ui/appearance.h"

namespace kv {

namespace {

// The one state the settings window and the main window's preferences page both show.
ClientGeneralSettings& generalSettings(KorvalineMacApp& app) {
    // An empty name matches a child of this type whatever it is called. The first call finds none
    // and creates it with the app as parent, which is how the next call finds it.
    if (auto* made = app.findChild<ClientGeneralSettings*>({}, Qt::FindDirectChildrenOnly))
        return *made;
    AppDelegate& delegate = app.delegate();
    return *new ClientGeneralSettings(delegate.defaults(), delegate.launchAtLogin(), &app);
}

}  // namespace

QWidget* makeClientPreferences(KorvalineMacApp& app, QWidget* parent) {
    AppDelegate& delegate = app.delegate();
    return new ClientPreferencesView(
        ClientPreferencesView::Services{
            delegate.client(), delegate.security(), generalSettings(app), delegate.scheduler(),
            [&app](bool shows) { app.setClientShowsMenubar(shows); },
            [&app] { app.appearance().apply(); },
            [&delegate] {
                // A failed save is reported on stderr only; the callback passes no result back to
                // the view.
                if (!delegate.saveRole(MacRole::server))
                    std::fprintf(stderr,
                                 "korvaline: the role could not be stored; still a client\n");
            },
            [&app](QWidget* section) { return makeUpdateSettingsSection(app, section); }},
        parent);
}

void declareClientSettingsScene(KorvalineMacApp& app) {
    app.registerWindow(KorvalineMacApp::kSettings, [&app]() -> QWidget* {
        // Without a parent the view is a top-level window, which openWindow() then keeps and owns
        // under this id.
        QWidget* view = makeClientPreferences(app, nullptr);
        view->setObjectName(QString::fromLatin1(KorvalineMacApp::kSettings));
        return view;
    });
}

}  // namespace kv
