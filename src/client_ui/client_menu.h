#pragma once

// The client role's face in the tray: the menu that says whether a computer is connected and
// opens the client's windows, and whether the label shows the connected image. Main thread
// only; the connection manager outlives it.

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "client/connection_manager.h"

class QAction;
class QMenu;

namespace kv {

// The menu's second line: "● Connesso — <name>" while connected (escaped for a menu), the
// interruption's headline and the name while the session is interrupted, else "○ Non
// connesso". `name` is the session's computer, none when there is none.
QString clientMenuStatus(const client::ConnectionManager::Phase& phase,
                         const std::optional<std::string>& name,
                         const std::optional<client::SessionInterruption>& interruption = {});

class ClientMenuContent final : public QObject {
    Q_OBJECT

  public:
    // What the items do; each brings the program to the front first where it opens a window.
    struct Actions {
        // By window identifier: "client", "remote".
        std::function<void(const QString&)> openWindow;
        std::function<void()> openSettings;
        std::function<void()> quit;
        // The label: the connected image while `active`, the plain one otherwise.
        std::function<void(bool active)> setActive;
        // Appends the updater's item to the menu; none leaves it out.
        std::function<void(QMenu*)> addUpdateItem = {};
    };

    // Lives as a child of its menu, which the caller hands to the tray and which owns it.
    static ClientMenuContent* make(client::ConnectionManager& manager, Actions actions);

    QMenu* menu() const { return menu_; }
    // Whether the label shows the connected image.
    bool active() const { return active_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    ClientMenuContent(client::ConnectionManager& manager, Actions actions, QMenu* menu);
    void refresh(bool forceIcon = false);

    client::ConnectionManager& manager_;
    Actions actions_;
    QMenu* menu_;
    QAction* status_ = nullptr;
    // How the reconnection goes, while the session is interrupted.
    QAction* interruption_ = nullptr;
    QAction* disconnect_ = nullptr;
    bool active_ = false;
    bool iconShown_ = false;
};

}  // namespace kv
