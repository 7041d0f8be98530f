#pragma once

// The server role's face in the tray: the menu that says what the server is doing and opens its
// windows, and the label image (plain, or live with the devices' dots). The application's tray
// icon shows both. Main thread only; the models outlive it.

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "app/server_status.h"

class QAction;
class QIcon;
class QMenu;

namespace kv {
class KorvalineServer;
class Permissions;
class Preferences;
}  // namespace kv

namespace kv::app {

class MenuBarExtra final : public QObject {
    Q_OBJECT

  public:
    // What the items do; each brings the program to the front first where it opens a window.
    struct Actions {
        std::function<void()> openSettings;
        // By window identifier: "remote-access", "status", "help".
        std::function<void(const QString&)> openWindow;
        std::function<void()> completeSetup;
        std::function<void()> quit;
        // The label changed.
        std::function<void(const QIcon&)> setIcon;
        // Appends the updater's item to the menu; none leaves it out.
        std::function<void(QMenu*)> addUpdateItem = {};
    };

    // Lives as a child of its menu, which the caller hands to the tray and which owns it.
    static MenuBarExtra* make(KorvalineServer& server, Preferences& prefs, Permissions& permissions,
                              Actions actions);

    QMenu* menu() const { return menu_; }
    // The live image's flags while it shows; none while the plain icon does.
    const std::optional<TrayFlags>& shownFlags() const { return shownFlags_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    MenuBarExtra(KorvalineServer& server, Preferences& prefs, Permissions& permissions,
                 Actions actions, QMenu* menu);
    void refreshMenu();
    void refreshIcon(bool force = false);
    void refreshRemoteTitle();
    void watchRemoteAccess();

    KorvalineServer& server_;
    Preferences& prefs_;
    Permissions& permissions_;
    Actions actions_;
    QMenu* menu_;
    QAction* status_ = nullptr;
    QAction* streaming_ = nullptr;
    QAction* setup_ = nullptr;
    QAction* remote_ = nullptr;
    std::optional<TrayFlags> shownFlags_;
    bool iconShown_ = false;
    bool watchingRemote_ = false;
};

}  // namespace kv::app
