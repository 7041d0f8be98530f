#include "app/app_delegate.h"

#include <unistd.h>

#include <qcoro/qcorotask.h>
#include <QCoreApplication>
#include <QPointer>

#include "app/relaunch.h"
#include "client/connection_manager.h"
#include "platform/defaults/user_defaults.h"
#include "platform/syslog/system_log.h"
#include "remote_access/remote_access_manager.h"
#include "security/security_center.h"
#include "server/korvaline_server.h"
#include "server/preferences.h"

namespace kv {
namespace {

// Removes the router mapping, then says offline on the card; `done` runs once both have ended.
// Holds the manager weakly: the program may end (and take the manager) before it finishes.
QCoro::Task<> takeOffline(QPointer<remote_access::RemoteAccessManager> remote,
                          std::function<void()> done) {
    if (remote) co_await remote->removePortMapping();
    if (remote) co_await remote->publishOffline();
    done();
}

}  // namespace

AppDelegate::AppDelegate(Environment environment, QObject* parent)
    : QObject(parent), env_(std::move(environment)) {
    // exit(), not quit(): quit() first asks every window to close, and one that turns its close
    // down (the update window, the approval panel) would cancel the quit for good.
    if (!env_.quit) env_.quit = [] { QCoreApplication::exit(0); };
    if (!env_.spawnRelaunch)
        env_.spawnRelaunch = [] {
            spawnRelaunch(QCoreApplication::applicationFilePath().toStdString(), getpid());
        };
    prefs_ = std::make_unique<Preferences>(env_.scheduler.clock(), env_.defaults,
                                           env_.launchAtLogin, env_.directory, env_.systemLog);
}

// The models go before the preferences the server reads.
AppDelegate::~AppDelegate() {
    permissionTimer_.reset();
    client_.reset();
    security_.reset();
    server_.reset();
}

KorvalineServer& AppDelegate::server() {
    if (!server_) server_ = env_.makeServer(*prefs_);
    return *server_;
}

client::ConnectionManager& AppDelegate::client() {
    if (!client_) client_ = env_.makeClient();
    return *client_;
}

SecurityCenter& AppDelegate::security() {
    if (!security_) security_ = env_.makeSecurity();
    return *security_;
}

PermissionState& AppDelegate::permissions() { return server().host().permissions; }

void AppDelegate::launch() {
    const std::optional<MacRole> role = MacRoles::stored(env_.defaults);
    if (!role) return;
    ActiveSession session;
    QPointer<AppDelegate> self(this);
    if (*role == MacRole::client) {
        // Alerts are prepared without asking for notification permission the user has not
        // given yet.
        env_.scheduler.mainQueue().post([self] {
            if (self) self->security().activate(false);
        });
        session = [self]() -> std::optional<std::string> {
            if (!self) return std::nullopt;
            client::ConnectionManager& manager = self->client();
            if (manager.phase().kind != client::ConnectionManager::Phase::Kind::connected)
                return std::nullopt;
            const auto profile = manager.selectedProfile();
            return profile ? profile->name : std::string(kUnnamedComputer);
        };
    } else {
        startServerRole();
        session = [self]() -> std::optional<std::string> {
            if (!self) return std::nullopt;
            return self->server().clientName();
        };
    }
    if (env_.startUpdater) env_.startUpdater(std::move(session));
}

void AppDelegate::startServerRole() {
    KorvalineServer& s = server();
    s.start();
    if (auto* remote = s.remoteAccess(); remote && remote->enabled()) {
        remote->updateSleepActivity();
        remote->start();
    }
    if (env_.serverStarted) env_.serverStarted(s);
    if (env_.requestNotifications) env_.requestNotifications();
    PermissionState& state = permissions();
    state.refresh();
    if (!state.complete() && env_.showOnboarding) env_.showOnboarding();
    permissionTimer_ = std::make_unique<RepeatingTimer>();
    permissionTimer_->start(env_.scheduler.mainQueue(), kPermissionInterval,
                            [this] { permissions().refresh(); });
}

AppDelegate::Reply AppDelegate::shouldTerminate(std::function<void()> proceed) {
    // Read now: a process that has just stored the client role quits at once.
    if (MacRoles::stored(env_.defaults) != MacRole::server) return Reply::terminateNow;
    // A server never made (the picker just stored this role) holds no mapping and no card.
    if (!server_) return Reply::terminateNow;
    auto* remote = server_->remoteAccess();
    if (!remote || !remote->enabled()) return Reply::terminateNow;

    // Whichever ends first, the removal or the limit, lets the quit go on; once.
    auto pending = std::make_shared<std::function<void()>>(std::move(proceed));
    auto limit = std::make_shared<TimerHandle>();
    auto finish = [pending, limit] {
        if (!*pending) return;
        limit->cancel();
        auto go = std::move(*pending);
        *pending = nullptr;
        go();
    };
    *limit = env_.scheduler.mainQueue().postAfter(kQuitLimit, finish);
    takeOffline(remote, finish);
    return Reply::terminateLater;
}

void AppDelegate::terminate() {
    if (terminating_) return;
    terminating_ = true;
    QPointer<AppDelegate> self(this);
    if (shouldTerminate([self] {
            if (self) self->env_.quit();
        }) == Reply::terminateNow)
        env_.quit();
}

bool AppDelegate::quitsAfterLastWindowClosed() const {
    return !MacRoles::stored(env_.defaults).has_value();
}

void AppDelegate::relaunchApp() {
    env_.spawnRelaunch();
    terminate();
}

bool AppDelegate::saveRole(MacRole role) {
    return MacRoles::save(role, env_.defaults, [this] { relaunchApp(); });
}

}  // namespace kv
