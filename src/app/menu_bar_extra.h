#pragma once

// The server role's face: a tray icon (StatusNotifierItem, else XEmbed) whose menu says what the
// server is doing and opens its windows. Either click opens the menu. Main thread only; the
// server and the settings outlive it.

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "app/server_status.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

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
    };

    MenuBarExtra(KorvalineServer& server, Preferences& prefs, Permissions& permissions,
                 Actions actions, QObject* parent = nullptr);
    ~MenuBarExtra() override;
    MenuBarExtra(const MenuBarExtra&) = delete;
    MenuBarExtra& operator=(const MenuBarExtra&) = delete;

    void show();
    QMenu* menu() const { return menu_; }
    QSystemTrayIcon* trayIcon() const { return tray_; }
    // The live image's flags while it shows; none while the plain icon does.
    const std::optional<TrayFlags>& shownFlags() const { return shownFlags_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void refreshMenu();
    void refreshIcon(bool force = false);
    void refreshRemoteTitle();
    void watchRemoteAccess();

    KorvalineServer& server_;
    Preferences& prefs_;
    Permissions& permissions_;
    Actions actions_;
    QMenu* menu_;
    QSystemTrayIcon* tray_;
    QAction* status_ = nullptr;
    QAction* streaming_ = nullptr;
    QAction* setup_ = nullptr;
    QAction* remote_ = nullptr;
    std::optional<TrayFlags> shownFlags_;
    bool iconShown_ = false;
    bool watchingRemote_ = false;
};

}  // namespace kv::app
