#pragma once

// Notifications through org.freedesktop.Notifications on the session bus, and the badge through
// the launcher-entry signal that docks and task bars read (com.canonical.Unity.LauncherEntry).
// The desktop has no permission prompt: notifications count as allowed while a notification
// service answers on the bus.

#include <QDBusConnection>
#include <QObject>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/notifications/notification_center.h"

namespace kv {

class DBusNotificationCenter final : public QObject, public NotificationCenter {
    Q_OBJECT

  public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kInterface = "org.freedesktop.Notifications";
    static constexpr const char* kAppName = "Korvaline";
    static constexpr const char* kDesktopEntry = "korvaline";
    // Identifiers remembered for replacement and withdrawal; older ones are forgotten.
    static constexpr std::size_t kRememberedIdentifiers = 256;

    explicit DBusNotificationCenter(QDBusConnection connection = QDBusConnection::sessionBus(),
                                    QObject* parent = nullptr);

    void post(const LocalNotification& notification) override;
    void withdraw(const std::string& identifier) override;
    void authorizationStatus(std::function<void(NotificationAuthorization)> done) override;
    void requestAuthorization(std::function<void(bool granted)> done) override;
    void setBadgeCount(std::int64_t count) override;
    std::int64_t badgeCount() const override { return badge_; }

  private:
    void send(const LocalNotification& notification);
    void answered(const std::string& identifier, std::optional<unsigned> id);
    void remember(const std::string& identifier, unsigned id);

    QDBusConnection bus_;
    // The service's capabilities decide whether the body must be escaped: a server that reads
    // markup would otherwise render (or hide) markup that a peer put into the text.
    enum class Capabilities { unknown, asking, known };
    Capabilities capabilities_ = Capabilities::unknown;
    bool bodyMarkup_ = false;
    std::vector<LocalNotification> waiting_;

    // Notifications whose service id is not known yet: a replacement or withdrawal waits for it,
    // so that it replaces the one on screen instead of adding a second.
    struct InFlight {
        std::optional<LocalNotification> replacement;
        bool withdraw = false;
    };
    std::map<std::string, InFlight> inFlight_;
    std::map<std::string, unsigned> ids_;
    std::deque<std::string> order_;
    std::int64_t badge_ = 0;
};

// Escapes &, < and > for a notification service that reads markup in the body.
std::string escapeNotificationMarkup(std::string_view text);

}  // namespace kv
