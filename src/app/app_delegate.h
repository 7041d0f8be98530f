#pragma once

// The long-lived model objects of the running role and the program's start-up and quitting.
// One per process, created with the application object and living until it ends; everything
// here runs on the main thread. The models are made on first use by whichever reader comes
// first (a window, the tray, the start-up, the quit), so each exists once; making the server
// starts nothing, its start-up does.

#include <QObject>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/mac_role.h"
#include "platform/runtime/queue.h"
#include "platform/storage/storage.h"

namespace kv {
class KorvalineServer;
class LaunchAtLogin;
class PermissionState;
class Preferences;
class SecurityCenter;
class SystemLog;
class UserDefaults;
namespace client {
class ConnectionManager;
}

class AppDelegate final : public QObject {
    Q_OBJECT

  public:
    static constexpr Duration kPermissionInterval = std::chrono::seconds(3);
    static constexpr Duration kQuitLimit = std::chrono::seconds(3);
    // The peer of a client session when no profile is selected.
    static constexpr const char* kUnnamedComputer = "computer";

    // The name of the peer of the session in progress, for the updater to ask before it quits.
    using ActiveSession = std::function<std::optional<std::string>()>;

    struct Environment {
        Scheduler& scheduler;
        UserDefaults& defaults;
        LaunchAtLogin& launchAtLogin;
        SystemLog& systemLog;
        // Each made once, on first use. The server is made with the delegate's preferences.
        std::function<std::unique_ptr<KorvalineServer>(Preferences&)> makeServer;
        std::function<std::unique_ptr<client::ConnectionManager>()> makeClient;
        std::function<std::unique_ptr<SecurityCenter>()> makeSecurity;
        // Run after the server has started (the local invite service, for one).
        std::function<void(KorvalineServer&)> serverStarted = {};
        // Asks the desktop to let the server's notifications through; the answer is not needed.
        std::function<void()> requestNotifications = {};
        // Shows the onboarding window once at launch when a permission is missing.
        std::function<void()> showOnboarding = {};
        // Starts the updater with the role's session closure. Empty until the program has one.
        std::function<void(ActiveSession)> startUpdater = {};
        // Ends the event loop; the program's own unless a test replaces it.
        std::function<void()> quit = {};
        // Starts the copy of this program that takes over after it; spawnRelaunch unless a
        // test replaces it.
        std::function<void()> spawnRelaunch = {};
        // Where the preferences keep the identity and trusted devices.
        std::filesystem::path directory = storageDirectory();
    };

    explicit AppDelegate(Environment environment, QObject* parent = nullptr);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    Scheduler& scheduler() { return env_.scheduler; }
    UserDefaults& defaults() { return env_.defaults; }
    LaunchAtLogin& launchAtLogin() { return env_.launchAtLogin; }
    Preferences& prefs() { return *prefs_; }
    KorvalineServer& server();
    client::ConnectionManager& client();
    SecurityCenter& security();
    bool hasServer() const { return server_ != nullptr; }
    bool hasClient() const { return client_ != nullptr; }
    bool hasSecurity() const { return security_ != nullptr; }
    // The server's view of this desktop's permissions.
    PermissionState& permissions();

    // The start-up of the stored role; once, when the event loop runs.
    void launch();
    void startServerRole();

    // Whether the program may end now; otherwise `proceed` is called once it may (after the
    // router mapping is gone and the card says offline, or after kQuitLimit).
    enum class Reply { terminateNow, terminateLater };
    Reply shouldTerminate(std::function<void()> proceed);
    // Every way out (Esci, relaunch, SIGTERM and SIGINT) comes here. While one quit waits, a
    // second one starts nothing.
    void terminate();
    bool terminating() const { return terminating_; }
    // Closing the last window quits only without a role: the picker was the only window.
    bool quitsAfterLastWindowClosed() const;

    // Starts the next copy of the program, then quits through terminate().
    void relaunchApp();
    // Stores the role and relaunches; false (and no relaunch) when it could not be stored.
    bool saveRole(MacRole role);

  private:
    Environment env_;
    std::unique_ptr<Preferences> prefs_;
    std::unique_ptr<KorvalineServer> server_;
    std::unique_ptr<client::ConnectionManager> client_;
    std::unique_ptr<SecurityCenter> security_;
    std::unique_ptr<RepeatingTimer> permissionTimer_;
    bool terminating_ = false;
};

}  // namespace kv
