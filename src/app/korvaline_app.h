#pragma once

// The application: one window per identifier, made on first open and raised after, the tray
// icon (the menu-bar extra) and which of them the stored role shows at launch. The role is read
// once, at creation: a process never changes role. Main thread only.
//
// Windows are filled by the scene functions of scenes.h, each in its own file, so a window's
// content and the application shell change apart.

#include <QObject>
#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/mac_role.h"

class QIcon;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace kv {
class AppDelegate;
class AppearanceController;

class KorvalineMacApp final : public QObject {
    Q_OBJECT

  public:
    // Window identifiers, the names views open windows by.
    static constexpr const char* kWelcome = "welcome";
    static constexpr const char* kClient = "client";
    static constexpr const char* kRemote = "remote";
    static constexpr const char* kStatus = "status";
    static constexpr const char* kRemoteAccess = "remote-access";
    static constexpr const char* kHelp = "help";
    static constexpr const char* kSettings = "settings";
    static constexpr std::string_view kClientShowsMenubarKey = "clientShowsMenubar";

    // Makes a window's top-level widget; the application owns what it returns. A window is
    // hidden when closed, never destroyed, so it keeps its state until the process ends.
    using WindowFactory = std::function<QWidget*()>;

    KorvalineMacApp(AppDelegate& delegate, AppearanceController& appearance,
                    QObject* parent = nullptr);
    ~KorvalineMacApp() override;
    KorvalineMacApp(const KorvalineMacApp&) = delete;
    KorvalineMacApp& operator=(const KorvalineMacApp&) = delete;

    // The whole program after the install-helper check: the command-line tools, or the
    // application until it quits. Returns the process's exit status.
    static int run(int argc, char** argv);

    std::optional<MacRole> role() const { return role_; }
    AppDelegate& delegate() { return delegate_; }
    AppearanceController& appearance() { return appearance_; }

    // Declares (or replaces) the content of a window.
    void registerWindow(const std::string& id, WindowFactory factory);
    // Brings the application to the front, then shows, raises and activates the window, making
    // it on first open. Null for an identifier with no content. Without `activate` the window
    // comes up behind the one the user is working in (a window nobody asked for).
    QWidget* openWindow(const std::string& id, bool activate = true);
    QWidget* openSettings() { return openWindow(kSettings); }
    // The role's main window, shown and brought forward: what the user means by starting the
    // program again or choosing it from the tray. The server's is the status window.
    QWidget* showMainWindow();
    // The window if it has been made.
    QWidget* window(const std::string& id) const;

    // The menu-bar extra: present in the server role, and in the client role while
    // "clientShowsMenubar" is on. Null while absent.
    QSystemTrayIcon* trayIcon() const;
    // The tray icon is on screen: inserted, and the desktop has a tray to show it in.
    bool trayShown() const;
    // The role's main window ("status" for the server, "client" for the client), none without a
    // role. While no tray icon shows, it carries the tray menu in a menu bar and its close button
    // minimises it, so the program never runs with no way back to it.
    const char* mainWindowId() const;
    // The menu the tray icon opens, on a right and also on a left click; the application owns it.
    void setTrayMenu(QMenu* menu);
    QMenu* trayMenu() const { return trayMenu_.get(); }
    // The label image; "MenuBarIcon" until a role's content sets its own.
    void setTrayIcon(const QIcon& icon);
    bool clientShowsMenubar() const;
    // Stores the setting; the tray follows at once.
    void setClientShowsMenubar(bool shows);

    // The role's windows and tray at launch, then the delegate's start-up. Once, when the event
    // loop runs. `relaunched`: this copy replaces one the user just left (a role chosen), so the
    // role's window takes the focus in its place.
    void launch(bool relaunched = false);

  signals:
    // The tray icon came or went.
    void trayIconChanged();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void declareScenes();
    void updateTray();
    void updateWindowMenu();
    void lastWindowClosed();

    AppDelegate& delegate_;
    AppearanceController& appearance_;
    const std::optional<MacRole> role_;
    std::map<std::string, WindowFactory, std::less<>> factories_;
    std::map<std::string, std::unique_ptr<QWidget>, std::less<>> windows_;
    std::unique_ptr<QMenu> trayMenu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<QIcon> trayImage_;
};

}  // namespace kv
