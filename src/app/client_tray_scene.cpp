#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>

#include "app/app_delegate.h"
#include "app/korvaline_app.h"
#include "app/scenes.h"
#include "app/status_image.h"
#include "app/update_scene.h"
#include "client_ui/client_menu.h"

namespace kv {

void declareClientTray(KorvalineMacApp& app) {
    AppDelegate& delegate = app.delegate();
    ClientMenuContent::Actions actions;
    actions.openWindow = [&app](const QString& id) { app.openWindow(id.toStdString()); };
    actions.openSettings = [&app] { app.openSettings(); };
    actions.quit = [&delegate] { delegate.terminate(); };
    actions.setActive = [&app](bool active) {
        const QColor ink = QApplication::palette().color(QPalette::WindowText);
        app.setTrayIcon(QIcon(
            QPixmap::fromImage(active ? app::menuBarIconActive(ink) : app::menuBarIcon(ink))));
    };
    actions.addUpdateItem = [&app](QMenu* menu) { addUpdateMenuItem(app, menu); };
    // Made with the application whether or not the tray shows now: the setting brings the icon
    // back at any time, with this menu.
    app.setTrayMenu(ClientMenuContent::make(delegate.client(), actions)->menu());
}

}  // namespace kv
