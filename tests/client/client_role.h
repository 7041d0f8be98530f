#pragma once

// The client role's model with the program's own services (keyring, defaults, path monitor,
// Avahi, notifications), for end-to-end tests against the real program in the server role.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/connection_manager.h"
#include "platform/defaults/user_defaults.h"
#include "platform/discovery/avahi_service_discovery.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/net/netlink_path_monitor.h"
#include "platform/notifications/dbus_notification_center.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/syslog/system_log.h"
#include "support/pump.h"

namespace kv::test {

class ClientRole {
  public:
    using ConnectionManager = client::ConnectionManager;

    explicit ClientRole(QtScheduler& scheduler, client::AttemptFactory* factory = nullptr)
        : scheduler_(scheduler) {
        manager_ = std::make_unique<ConnectionManager>(ConnectionManager::Services{
            scheduler_, defaults_, keychain_, notifications_, SyslogSystemLog::shared(), nullptr,
            &pathMonitor_, &discovery_, factory});
    }
    ConnectionManager& manager() { return *manager_; }
    Keychain& keychain() { return keychain_; }
    Scheduler& scheduler() { return scheduler_; }

    // A profile of the server at `host`, pinned to `pinned`, selected.
    QUuid pointAt(const std::string& host, std::uint16_t port, std::optional<Bytes> pinned) {
        if (!profile_) {
            manager_->addProfile("Banco di prova", host);
            profile_ = manager_->selectedID();
        }
        auto profile = *manager_->selectedProfile();
        profile.hosts = {host};
        profile.port = port;
        profile.pinnedFingerprint = std::move(pinned);
        manager_->saveProfile(profile);
        return profile.id;
    }
    std::optional<client::MacProfile> profile() const {
        for (const auto& p : manager_->profiles())
            if (p.id == profile_) return p;
        return std::nullopt;
    }
    // Connects and waits for the phase to leave `connecting`; a whole program answering takes
    // longer than the usual limit.
    ConnectionManager::Phase connectAndWait(const std::function<void()>& meanwhile = {}) {
        using Kind = ConnectionManager::Phase::Kind;
        manager_->connect();
        if (meanwhile) meanwhile();
        pumpUntil(
            [&] {
                const auto k = manager_->phase().kind;
                return k == Kind::connected || k == Kind::failed;
            },
            std::chrono::seconds(30));
        return manager_->phase();
    }

  private:
    QtScheduler& scheduler_;
    UserDefaults defaults_;
    SecretServiceKeychain keychain_;
    DBusNotificationCenter notifications_;
    NetlinkPathMonitor pathMonitor_{scheduler_};
    AvahiServiceDiscovery discovery_{scheduler_.mainQueue(), scheduler_.clock(),
                                     SyslogSystemLog::shared()};
    std::unique_ptr<ConnectionManager> manager_;
    std::optional<QUuid> profile_;
};

}  // namespace kv::test
