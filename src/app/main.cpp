#include <malloc.h>

#include <QApplication>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "app/own_windows.h"
#include "client/connection_manager.h"
#include "cloud_setup.h"
#include "host/app_catalog.h"
#include "host/app_windows.h"
#include "host/display_wake.h"
#include "host/screen_streamer.h"
#include "platform/accessibility/accessibility.h"
#include "platform/capture/display_server.h"
#include "platform/cloud/cloud_config.h"
#include "platform/cloud/database.h"
#include "platform/cloud/keychain_account_key.h"
#include "platform/defaults/launch_at_login.h"
#include "platform/defaults/user_defaults.h"
#include "platform/discovery/avahi_advertiser.h"
#include "platform/discovery/avahi_service_discovery.h"
#include "platform/input/x11_input_device.h"
#include "platform/input/x11_modifiers.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/net/netlink_path_monitor.h"
#include "platform/notifications/dbus_notification_center.h"
#include "platform/runtime/cpus.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/session/system_sleep.h"
#include "platform/storage/storage.h"
#include "platform/syslog/system_log.h"
#include "platform/windows/x11_window_system.h"
#include "protocol/quic_identity.h"
#include "remote_access/live_services.h"
#include "server/korvaline_server.h"
#include "server/local_invite_service.h"
#include "server/pairing_approval.h"
#include "server/permissions.h"
#include "server/preferences.h"

namespace {

constexpr const char* kRoleKey = "macRole";

// The lock state and display wake-up of this desktop, as sessions see them.
class DesktopDisplay final : public kv::DisplayLockState {
  public:
    DesktopDisplay(kv::Queue& main, std::shared_ptr<kv::capture::DisplayServer> display)
        : wake_(main, std::move(display)) {}
    bool isScreenLocked() override { return wake_.isScreenLocked(); }
    void wake(std::function<void()> done) override { task_ = wake_.wake(std::move(done)); }
    // Main thread, like every use the streamers make of it.
    kv::DisplayWake& displayWake() { return wake_; }

  private:
    kv::DisplayWake wake_;
    std::shared_ptr<kv::DisplayWake::WakeTask> task_;
};

// The user's private database: this computer's SQLite file, or the server "cloudDatabaseURL"
// names. With the file this process signs in (makes the account key) when there is none yet;
// with a server the key comes only from the passphrase (cloud-setup), so that every device has
// the same one. None when it cannot be opened.
std::shared_ptr<kv::cloud::CloudDatabase> openCloud(kv::UserDefaults& defaults,
                                                    kv::Keychain& keychain,
                                                    kv::Scheduler& scheduler,
                                                    kv::SystemLog& systemLog) {
    const auto cloudURL = defaults.string(kv::cloud::kCloudDatabaseURLKey);
    const bool shared = cloudURL && !cloudURL->empty();
    auto store = kv::cloud::openConfiguredStorage(cloudURL, keychain, scheduler.clock());
    if (!store) {
        kv::Logger(systemLog, "cloud").error("il cloud non è disponibile: " + store.error().detail);
        return nullptr;
    }
    return std::make_shared<kv::cloud::CloudDatabase>(
        scheduler, *store, std::make_shared<kv::cloud::KeychainAccountKey>(keychain, !shared));
}

int runServer(int argc, char** argv, kv::UserDefaults& defaults) {
    // glibc gives every thread that allocates an arena of its own and keeps what is freed there:
    // the capture, encoder and connection threads of every past session would stay resident.
    mallopt(M_ARENA_MAX, 2);
    kv::usableCpus();  // the process's CPUs, read before any library widens a thread's mask
    QApplication app(argc, argv);
    QApplication::setApplicationName("Korvaline");
    QApplication::setOrganizationDomain("it.korvaline");
    QApplication::setQuitOnLastWindowClosed(false);
    kv::QtScheduler scheduler;
    kv::Queue& main = scheduler.mainQueue();
    kv::SystemLog& systemLog = kv::SyslogSystemLog::shared();

    // The desktop the sessions drive.
    auto input = kv::X11InputDevice::open(main);
    auto windowSystem = kv::X11WindowSystem::open();
    if (!input || !windowSystem) {
        std::fprintf(stderr, "korvaline: no X display with XTEST to serve\n");
        return 1;
    }
    std::shared_ptr<kv::WindowSystem> windows = std::move(*windowSystem);
    std::shared_ptr<kv::AppWindows> appWindows = kv::makeAppWindows(windows);
    kv::AppCatalog apps(scheduler, appWindows, kv::CatalogEnvironment::fromProcess());
    // One X connection for the whole program: the display server is safe from any thread, so
    // the capture and pointer queues of every session can share it.
    auto displayServerOpened = kv::capture::openX11DisplayServer();
    std::shared_ptr<kv::capture::DisplayServer> displayServer =
        displayServerOpened ? *displayServerOpened : nullptr;
    DesktopDisplay display(main, displayServer);
    kv::OwnWindows ownWindows;
    kv::Permissions permissions(kv::makeX11PermissionProbe(), scheduler);
    // A streamer for each session, all on the one X connection and the one display wake.
    auto makeStreamer = [&]() -> std::unique_ptr<kv::ScreenStreaming> {
        kv::ScreenStreamerHost streamerHost{scheduler};
        streamerHost.display = displayServer;
        streamerHost.windows = windows.get();
        streamerHost.wake = &display.displayWake();
        streamerHost.ownWindows = ownWindows.lister();
        // Asked on the main queue, when an application's window is captured.
        streamerHost.appName = [&apps](std::int32_t pid) -> std::optional<std::string> {
            for (const kv::RemoteApp& app : apps.runningApps())
                if (app.pid == pid && !app.name.empty()) return app.name;
            return std::nullopt;
        };
        return std::make_unique<kv::ScreenStreamer>(std::move(streamerHost));
    };
    // Focused text fields over AT-SPI; it stays away from an accessibility bus that is not there.
    std::shared_ptr<kv::accessibility::Accessibility> accessibility =
        kv::accessibility::makeAtspiAccessibility();
    // Only for the log line of each click.
    std::shared_ptr<kv::X11ModifierReader> modifiers = kv::X11ModifierReader::open();
    auto heldModifiers = [modifiers]() -> std::optional<kv::ModifierKeys> {
        return modifiers ? modifiers->read() : std::nullopt;
    };
    kv::SessionHost host{scheduler,
                         **input,
                         *windows,
                         accessibility,
                         appWindows,
                         apps,
                         display,
                         permissions,
                         kv::PairingApproval::shared(),
                         makeStreamer,
                         {},
                         heldModifiers,
                         kv::KorvalineServer::systemMacName()};

    kv::LaunchAtLogin launch;
    kv::Preferences prefs(scheduler.clock(), defaults, launch);
    kv::DBusNotificationCenter notifications;
    // Where this computer's security events go for the user's other devices.
    kv::SecretServiceKeychain keychain;
    std::shared_ptr<kv::cloud::CloudDatabase> cloud =
        openCloud(defaults, keychain, scheduler, systemLog);
    kv::SecretServiceOptions keychainOptions;
    keychainOptions.service = std::string(kv::QUICIdentity::kLabel);
    kv::SecretServiceKeychain quicKeychain(keychainOptions);
    kv::AvahiAdvertiser advertiser(main, scheduler.clock(), systemLog);

    kv::KorvalineServer::Environment environment{
        scheduler,
        prefs,
        host,
        systemLog,
        kv::SecurityMonitor::Services{scheduler, systemLog, &notifications, cloud},
        &advertiser,
        [&] { return kv::QUICIdentity(quicKeychain, scheduler.clock()).loadOrCreate(); }};
    environment.remote.emplace(kv::KorvalineServer::Environment::Remote{
        defaults, kv::remote_access::makeLiveRouterNetwork(scheduler),
        kv::remote_access::makeLiveRemoteCloud(scheduler, cloud),
        kv::session::openLogindSystemSleep()});
    kv::KorvalineServer server(std::move(environment));
    kv::LocalInviteService localInvites([&server] { return server.createLocalInvite(); });
    if (!localInvites.registerOnSessionBus())
        kv::Logger(systemLog, "network")
            .error("richiesta d'invito locale non disponibile: nessun bus di sessione");
    // Start once the event loop runs, as an application that has finished launching.
    main.post([&server] {
        server.start();
        // Until the application shell does it: remote access picks up where it was left.
        if (auto* remote = server.remoteAccess(); remote && remote->enabled()) {
            remote->updateSleepActivity();
            remote->start();
        }
    });
    return QApplication::exec();
}

// The client role: the model of the computers this one finds and drives. Its windows come
// later; the model already keeps, syncs and discovers computers and reads the cloud directory
// of them.
int runClient(int argc, char** argv, kv::UserDefaults& defaults) {
    kv::usableCpus();
    QApplication app(argc, argv);
    QApplication::setApplicationName("Korvaline");
    QApplication::setOrganizationDomain("it.korvaline");
    QApplication::setQuitOnLastWindowClosed(false);
    kv::QtScheduler scheduler;
    kv::SystemLog& systemLog = kv::SyslogSystemLog::shared();
    kv::DBusNotificationCenter notifications;
    kv::SecretServiceKeychain keychain;
    std::shared_ptr<kv::cloud::CloudDatabase> cloud =
        openCloud(defaults, keychain, scheduler, systemLog);
    kv::NetlinkPathMonitor pathMonitor(scheduler);
    kv::AvahiServiceDiscovery discovery(scheduler.mainQueue(), scheduler.clock(), systemLog);
    std::unique_ptr<kv::client::ConnectionManager> manager;
    scheduler.mainQueue().post([&] {
        kv::client::ConnectionManager::Services services{scheduler,     defaults,  keychain,
                                                         notifications, systemLog, cloud,
                                                         &pathMonitor,  &discovery};
        // The cards of the user's computers, kept between runs.
        services.directoryCacheFolder = kv::applicationSupportDirectory();
        manager = std::make_unique<kv::client::ConnectionManager>(std::move(services));
        std::printf("korvaline: client role started\n");
        std::fflush(stdout);
    });
    const int status = QApplication::exec();
    manager.reset();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("korvaline %s\n", KV_VERSION);
        return 0;
    }
    kv::UserDefaults defaults;
    if (argc > 1 && std::strcmp(argv[1], "cloud-setup") == 0)
        return kv::runCloudSetup(argc, argv, defaults);
    const auto role = defaults.string(kRoleKey);
    if (role == "server") return runServer(argc, argv, defaults);
    if (role == "client") return runClient(argc, argv, defaults);
    std::printf(
        "korvaline: no role chosen (set \"%s\" to \"server\" or \"client\"); "
        "the role choice is not available yet\n",
        kRoleKey);
    return 0;
}
