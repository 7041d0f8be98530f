#include "app/live_services.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/own_windows.h"
#include "client/connection_manager.h"
#include "host/app_catalog.h"
#include "host/app_windows.h"
#include "host/display_wake.h"
#include "host/encoder_pool.h"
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
#include "platform/keychain/keyring_gate.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/net/netlink_path_monitor.h"
#include "platform/notifications/dbus_notification_center.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/session/system_sleep.h"
#include "platform/storage/storage.h"
#include "platform/syslog/system_log.h"
#include "platform/windows/x11_window_system.h"
#include "protocol/quic_identity.h"
#include "remote_access/live_services.h"
#include "security/security_center.h"
#include "server/korvaline_server.h"
#include "server/local_invite_service.h"
#include "server/pairing_approval.h"
#include "server/permissions.h"
#include "server/preferences.h"

namespace kv {
namespace {

// The lock state and display wake-up of this desktop, as sessions see them.
class DesktopDisplay final : public DisplayLockState {
  public:
    DesktopDisplay(Queue& main, std::shared_ptr<capture::DisplayServer> display)
        : wake_(main, std::move(display)) {}
    bool isScreenLocked() override { return wake_.isScreenLocked(); }
    void wake(std::function<void()> done) override { task_ = wake_.wake(std::move(done)); }
    // Main thread, like every use the streamers make of it.
    DisplayWake& displayWake() { return wake_; }

  private:
    DisplayWake wake_;
    std::shared_ptr<DisplayWake::WakeTask> task_;
};

// The user's private database: this computer's SQLite file, or the server "cloudDatabaseURL"
// names. With the file this process signs in (makes the account key) when there is none yet;
// with a server the key comes only from the passphrase (cloud-setup), so that every device has
// the same one. None when it cannot be opened.
std::shared_ptr<cloud::CloudDatabase> openCloud(UserDefaults& defaults, Keychain& keychain,
                                                Scheduler& scheduler, SystemLog& systemLog) {
    const auto cloudURL = defaults.string(cloud::kCloudDatabaseURLKey);
    const bool shared = cloudURL && !cloudURL->empty();
    auto store = cloud::openConfiguredStorage(cloudURL, keychain, scheduler.clock());
    if (!store) {
        Logger(systemLog, "cloud").error("il cloud non è disponibile: " + store.error().detail);
        return nullptr;
    }
    return std::make_shared<cloud::CloudDatabase>(
        scheduler, *store, std::make_shared<cloud::KeychainAccountKey>(keychain, !shared));
}

// Input for an X server without XTEST: nothing can be posted.
class NoInputDevice final : public InputDevice {
  public:
    std::optional<RootPoint> pointerPosition() override { return std::nullopt; }
    void movePointer(RootPoint /*p*/) override {}
    void button(unsigned /*number*/, bool /*down*/) override {}
    bool key(KeySym /*sym*/, bool /*down*/) override { return false; }
    void type(std::u32string_view /*text*/) override {}
};

// What the server drives: the input device, windows, applications and screen of this X desktop.
struct Desktop {
    Desktop(QtScheduler& scheduler, std::unique_ptr<InputDevice> inputDevice,
            std::shared_ptr<WindowSystem> windowSystem)
        : input(std::move(inputDevice)),
          windows(std::move(windowSystem)),
          appWindows(makeAppWindows(windows)),
          apps(scheduler, appWindows, CatalogEnvironment::fromProcess()),
          displayServer([] {
              // One X connection for the whole program: the display server is safe from any
              // thread, so the capture and pointer queues of every session can share it.
              auto opened = capture::openX11DisplayServer();
              return opened ? *opened : nullptr;
          }()),
          encoders(EncoderPool::make(scheduler)),
          display(scheduler.mainQueue(), displayServer),
          permissions(makeX11PermissionProbe(), scheduler),
          // Focused text fields over AT-SPI; it stays away from a bus that is not there.
          accessibility(accessibility::makeAtspiAccessibility()),
          // Only for the log line of each click.
          modifiers(X11ModifierReader::open()),
          host{scheduler,
               *input,
               *windows,
               accessibility,
               appWindows,
               apps,
               display,
               permissions,
               PairingApproval::shared(),
               [this, &scheduler] { return makeStreamer(scheduler); },
               {},
               [reader = modifiers]() -> std::optional<ModifierKeys> {
                   return reader ? reader->read() : std::nullopt;
               },
               KorvalineServer::systemMacName()} {}

    // A streamer for each session, all on the one X connection, the one display wake and the one
    // pool of encoders (each libx265 encoder opened loses memory for good).
    std::unique_ptr<ScreenStreaming> makeStreamer(Scheduler& scheduler) {
        ScreenStreamerHost streamerHost{scheduler};
        streamerHost.display = displayServer;
        streamerHost.encoders = encoders;
        streamerHost.windows = windows.get();
        streamerHost.wake = &display.displayWake();
        streamerHost.ownWindows = ownWindows.lister();
        // Asked on the main queue, when an application's window is captured.
        streamerHost.appName = [this](std::int32_t pid) -> std::optional<std::string> {
            for (const RemoteApp& app : apps.runningApps())
                if (app.pid == pid && !app.name.empty()) return app.name;
            return std::nullopt;
        };
        return std::make_unique<ScreenStreamer>(std::move(streamerHost));
    }

    std::unique_ptr<InputDevice> input;
    std::shared_ptr<WindowSystem> windows;
    std::shared_ptr<AppWindows> appWindows;
    AppCatalog apps;
    std::shared_ptr<capture::DisplayServer> displayServer;
    std::shared_ptr<EncoderPool> encoders;
    DesktopDisplay display;
    OwnWindows ownWindows;
    Permissions permissions;
    std::shared_ptr<accessibility::Accessibility> accessibility;
    std::shared_ptr<X11ModifierReader> modifiers;
    SessionHost host;
};

}  // namespace

struct LiveServices::Impl {
    Impl(QtScheduler& s, UserDefaults& d) : scheduler(s), defaults(d) {}

    std::shared_ptr<cloud::CloudDatabase> cloudDatabase() {
        if (!cloudOpened) {
            cloudOpened = true;
            cloud = openCloud(defaults, cloudKeychain, scheduler, systemLog);
        }
        return cloud;
    }

    QtScheduler& scheduler;
    UserDefaults& defaults;
    SystemLog& systemLog = SyslogSystemLog::shared();
    LaunchAtLogin launchAtLogin;
    DBusNotificationCenter notifications;
    SecretServiceKeychain keychain;
    // One keyring daemon holds the cloud's account key and the QUIC identity: after it refused
    // either, both wait (the cloud reads in loops, and each read of a locked or missing keyring
    // is a prompt). What the person saves in the client asks at once.
    std::shared_ptr<KeyringGate> keyring = std::make_shared<KeyringGate>(scheduler.clock());
    GatedKeychain cloudKeychain{keychain, keyring};
    bool cloudOpened = false;
    std::shared_ptr<cloud::CloudDatabase> cloud;
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<SecretServiceKeychain> quicKeychain;
    std::unique_ptr<GatedKeychain> quicGated;
    std::unique_ptr<AvahiAdvertiser> advertiser;
    std::unique_ptr<LocalInviteService> localInvites;
    std::unique_ptr<NetlinkPathMonitor> pathMonitor;
    std::unique_ptr<NetlinkPathMonitor> serverPathMonitor;
    std::unique_ptr<AvahiServiceDiscovery> discovery;
};

LiveServices::LiveServices(QtScheduler& scheduler, UserDefaults& defaults)
    : impl_(std::make_unique<Impl>(scheduler, defaults)) {}

// The invite service calls into the server, which goes first (with the delegate); what remains
// has no user left.
LiveServices::~LiveServices() = default;

bool LiveServices::openDesktop() {
    if (impl_->desktop) return true;
    auto input = X11InputDevice::open(impl_->scheduler.mainQueue());
    auto windowSystem = X11WindowSystem::open();
    if (!windowSystem || (!input && input.error() != X11InputDevice::OpenError::noXTest)) {
        std::fprintf(stderr, "korvaline: no X display to serve\n");
        return false;
    }
    // Without XTEST the screen can still be watched; the permissions tell the user (and each
    // device) that clicks and keys do not arrive.
    std::unique_ptr<InputDevice> device;
    if (input)
        device = std::move(*input);
    else
        device = std::make_unique<NoInputDevice>();
    impl_->desktop =
        std::make_unique<Desktop>(impl_->scheduler, std::move(device),
                                  std::shared_ptr<WindowSystem>(std::move(*windowSystem)));
    return true;
}

AppDelegate::Environment LiveServices::delegateEnvironment() {
    Impl& s = *impl_;
    AppDelegate::Environment environment{s.scheduler, s.defaults, s.launchAtLogin, s.systemLog, {},
                                         {},          {}};
    environment.makeServer = [this, &s](Preferences& prefs) {
        // Only the settings window without a role gets here without the desktop open.
        if (!openDesktop()) std::exit(1);
        SecretServiceOptions keychainOptions;
        keychainOptions.service = std::string(QUICIdentity::kLabel);
        s.quicKeychain = std::make_unique<SecretServiceKeychain>(keychainOptions);
        s.quicGated = std::make_unique<GatedKeychain>(*s.quicKeychain, s.keyring);
        s.advertiser = std::make_unique<AvahiAdvertiser>(s.scheduler.mainQueue(),
                                                         s.scheduler.clock(), s.systemLog);
        std::shared_ptr<cloud::CloudDatabase> cloud = s.cloudDatabase();
        if (cloud) {
            // After a change of network the cloud's connections from the old one may lead
            // nowhere; every report after the first is such a change.
            s.serverPathMonitor = std::make_unique<NetlinkPathMonitor>(s.scheduler);
            s.serverPathMonitor->start(
                [weak = std::weak_ptr(cloud), first = true](const NetworkSnapshot&) mutable {
                    if (std::exchange(first, false)) return;
                    if (auto database = weak.lock()) database->resetConnections();
                });
        }
        KorvalineServer::Environment server{
            s.scheduler,
            prefs,
            s.desktop->host,
            s.systemLog,
            SecurityMonitor::Services{s.scheduler, s.systemLog, &s.notifications, cloud},
            s.advertiser.get(),
            [&s] { return QUICIdentity(*s.quicGated, s.scheduler.clock()).loadOrCreate(); }};
        server.remote.emplace(KorvalineServer::Environment::Remote{
            s.defaults, remote_access::makeLiveRouterNetwork(s.scheduler),
            remote_access::makeLiveRemoteCloud(s.scheduler, cloud),
            session::openLogindSystemSleep()});
        server.remote->keyring = s.keyring;
        return std::make_unique<KorvalineServer>(std::move(server));
    };
    environment.serverStarted = [&s](KorvalineServer& server) {
        s.localInvites =
            std::make_unique<LocalInviteService>([&server] { return server.createLocalInvite(); });
        if (!s.localInvites->registerOnSessionBus())
            Logger(s.systemLog, "network")
                .error("richiesta d'invito locale non disponibile: nessun bus di sessione");
    };
    environment.makeClient = [&s] {
        s.pathMonitor = std::make_unique<NetlinkPathMonitor>(s.scheduler);
        s.discovery = std::make_unique<AvahiServiceDiscovery>(s.scheduler.mainQueue(),
                                                              s.scheduler.clock(), s.systemLog);
        client::ConnectionManager::Services services{
            s.scheduler, s.defaults,        s.keychain,          s.notifications,
            s.systemLog, s.cloudDatabase(), s.pathMonitor.get(), s.discovery.get()};
        // The cards of the user's computers, kept between runs.
        services.directoryCacheFolder = applicationSupportDirectory();
        return std::make_unique<client::ConnectionManager>(std::move(services));
    };
    environment.makeSecurity = [&s] {
        return std::make_unique<SecurityCenter>(
            SecurityCenter::Services{s.scheduler, s.defaults, s.notifications, s.cloudDatabase()});
    };
    return environment;
}

}  // namespace kv
