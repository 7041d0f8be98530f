#pragma once

// The client role's settings, in five tabs: appearance, start at login, the tray icon, security
// alerts and updates; the computers' sync, VNC and access from outside; the stream's quality;
// the security summary with the access log one step in; the role. Every control stores its
// value at once; there is no apply step, and every view shows what another one changed. Shown as
// the settings window and as the main window's preferences page. Main thread only; the models
// outlive the view.

#include <QTabWidget>
#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QStackedWidget;

namespace kv {
class ClientGeneralSettings;
class Scheduler;
class SecurityCenter;
class SecurityLogList;
namespace client {
class ConnectionManager;
}

class ClientPreferencesView final : public QTabWidget {
    Q_OBJECT

  public:
    static constexpr int kWidth = 540;
    static constexpr int kHeight = 400;

    struct Services {
        client::ConnectionManager& manager;
        SecurityCenter& security;
        // "Avvia all'accesso", "Mostra nel pannello" and "Tema", shared by every view.
        ClientGeneralSettings& general;
        Scheduler& scheduler;
        // Run after "clientShowsMenubar" was stored: the tray icon follows it.
        std::function<void(bool)> showsMenubarChanged = {};
        // Run after "appearance" was stored: the application takes it on.
        std::function<void()> applyAppearance = {};
        // Stores the server role and starts the program again in it.
        std::function<void()> useAsServer = {};
        // The updater's section, made for this form; none leaves it out.
        std::function<QWidget*(QWidget* parent)> updateSection = {};
    };

    explicit ClientPreferencesView(Services services, QWidget* parent = nullptr);

    // The view for a host that makes a fresh one for each showing.
    static std::function<QWidget*(QWidget* parent)> factory(Services services);

    // The "Sicurezza" tab's stack: the form, or the access log pushed over it.
    QStackedWidget* securityStack() const { return securityStack_; }
    SecurityLogList* securityLog() const { return securityLog_; }
    void openSecurityLog();
    void closeSecurityLog();

  private:
    QWidget* generalTab();
    QWidget* connectionTab();
    QWidget* screenTab();
    QWidget* securityTab();
    QWidget* advancedTab();

    Services services_;
    QStackedWidget* securityStack_ = nullptr;
    SecurityLogList* securityLog_ = nullptr;
};

}  // namespace kv
