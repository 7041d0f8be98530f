#pragma once

// The server role's settings and trust store: three switches in the user defaults, launch at
// login, this Mac's signing identity ("identity") and the trusted devices
// ("trusted-devices.json"), both in the storage directory. One per process, main thread only.

#include <QObject>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/defaults/launch_at_login.h"
#include "platform/defaults/user_defaults.h"
#include "platform/runtime/bytes.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/result.h"
#include "platform/storage/storage.h"
#include "platform/syslog/system_log.h"
#include "protocol/identity.h"
#include "server/trusted_device.h"

namespace kv {

class Preferences : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool allowVPN READ allowVPN WRITE setAllowVPN NOTIFY allowVPNChanged)
    Q_PROPERTY(bool cloudNotifications READ cloudNotifications WRITE setCloudNotifications NOTIFY
                   cloudNotificationsChanged)
    Q_PROPERTY(bool showStatusInMenubar READ showStatusInMenubar WRITE setShowStatusInMenubar NOTIFY
                   showStatusInMenubarChanged)
    Q_PROPERTY(
        bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)

  public:
    static constexpr std::string_view kAllowVPNKey = "allowVPN";
    static constexpr std::string_view kCloudNotificationsKey = "cloudNotifications";
    static constexpr std::string_view kShowStatusInMenubarKey = "showStatusInMenubar";
    static constexpr std::size_t kAccessKeySize = 32;

    // Loads or creates the identity (a process without one cannot run: it stops with a fatal
    // message) and loads the trusted devices. `directory` is the storage directory; failed
    // writes go to `log`.
    Preferences(const Clock& clock, UserDefaults& defaults, LaunchAtLogin& launchAtLogin,
                std::filesystem::path directory = storageDirectory(),
                SystemLog& log = SyslogSystemLog::shared(), QObject* parent = nullptr);

    // The identity in `file`, or a new one saved there when there is none. An identity that is
    // there but cannot be read is never replaced: that fails and leaves the file as it is. One
    // that reads but does not decode is set aside first. A new identity that cannot be saved is
    // still returned (it serves this run) and the failure goes to `log`.
    static Result<std::shared_ptr<const DeviceIdentity>, StorageError> loadOrCreateIdentity(
        const std::filesystem::path& file, const Clock& clock, SystemLog& log);

    bool allowVPN() const { return allowVPN_; }
    bool cloudNotifications() const { return cloudNotifications_; }
    bool showStatusInMenubar() const { return showStatusInMenubar_; }
    bool launchAtLogin() const { return launchAtLogin_; }
    // The setters write the user defaults on every call and signal only a real change.
    void setAllowVPN(bool value);
    void setCloudNotifications(bool value);
    void setShowStatusInMenubar(bool value);
    // Registers or removes the login entry; when that fails the value falls back to the entry's
    // actual state.
    void setLaunchAtLogin(bool value);

    // Fixed for the life of the process.
    const std::shared_ptr<const DeviceIdentity>& identity() const { return identity_; }

    // In the order the devices were (last) paired; at most one record per fingerprint.
    const std::vector<TrustedDevice>& trustedDevices() const { return trustedDevices_; }
    // Does not save the file: only the operations that change trust do.
    void setTrustedDevices(std::vector<TrustedDevice> devices);

    bool isTrusted(ByteView fingerprint) const;
    // Replaces any record of this fingerprint with a new one at the end: new date, new access key.
    void addTrustedDevice(const std::string& name, ByteView fingerprint);
    // The device's access key, made (and saved) on first request; absent for an unknown device.
    std::optional<Bytes> accessKey(ByteView fingerprint);
    std::vector<Bytes> trustedAccessKeys() const;
    // Removes every record with the device's fingerprint, then saves.
    void revokeTrustedDevice(const TrustedDevice& device);
    // Writes "trusted-devices.json" whole; false (and a line in the system log) when it could not
    // be written.
    [[nodiscard]] bool saveTrustedDevices();

    std::filesystem::path identityFile() const { return directory_ / "identity"; }
    std::filesystem::path trustedDevicesFile() const { return directory_ / "trusted-devices.json"; }

  signals:
    void allowVPNChanged(bool value);
    void cloudNotificationsChanged(bool value);
    void showStatusInMenubarChanged(bool value);
    void launchAtLoginChanged(bool value);
    void trustedDevicesChanged();

  private:
    void setSwitch(bool& field, bool value, std::string_view key,
                   void (Preferences::*changed)(bool));
    void applyLaunchAtLogin();
    void loadTrustedDevices();

    const Clock& clock_;
    UserDefaults& defaults_;
    LaunchAtLogin& launch_;
    std::filesystem::path directory_;
    Logger log_;

    bool allowVPN_ = true;
    bool cloudNotifications_ = true;
    bool showStatusInMenubar_ = true;
    bool launchAtLogin_ = false;
    std::shared_ptr<const DeviceIdentity> identity_;
    std::vector<TrustedDevice> trustedDevices_;
};

}  // namespace kv
