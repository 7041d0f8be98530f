#include <QApplication>
#include <QKeyEvent>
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

// Ctrl+, opens the settings from any of the program's windows, as desktop applications do,
// unless the widget with the keys claims it as Qt's shortcuts let it: the remote screen's canvas
// sends shortcuts to the other computer.
class SettingsShortcut final : public QObject {
  public:
    explicit SettingsShortcut(KorvalineMacApp& app) : QObject(&app), app_(app) {
        qApp->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Comma || key->modifiers() != Qt::ControlModifier) return false;
        QKeyEvent probe(QEvent::ShortcutOverride, key->key(), key->modifiers(), key->text());
        probe.ignore();
        QCoreApplication::sendEvent(watched, &probe);
        if (probe.isAccepted()) return false;
        app_.openSettings();
        return true;
    }

  private:
    KorvalineMacApp& app_;
};

// The one state the settings window and the main window's preferences page both show.
ClientGeneralSettings& generalSettings(KorvalineMacApp& app) {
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
                if (!delegate.saveRole(MacRole::server))
                    std::fprintf(stderr,
                                 "korvaline: the role could not be stored; still a client\n");
            },
            [&app](QWidget* section) { return makeUpdateSettingsSection(app, section); }},
        parent);
}

void declareClientSettingsScene(KorvalineMacApp& app) {
    app.registerWindow(KorvalineMacApp::kSettings, [&app]() -> QWidget* {
        QWidget* view = makeClientPreferences(app, nullptr);
        view->setObjectName(QString::fromLatin1(KorvalineMacApp::kSettings));
        return view;
    });
    new SettingsShortcut(app);
}

}  // namespace kv
