#pragma once

// Local notifications of the desktop session, and the application's badge count.
// Main thread only; callbacks run later on the main thread, never inside the call.

#include <cstdint>
#include <functional>
#include <string>

namespace kv {

enum class NotificationUrgency : std::uint8_t { low = 0, normal = 1, critical = 2 };

enum class NotificationSound { none, standard, alarm };

struct LocalNotification {
    // A later notification with the same identifier replaces this one while it is shown.
    std::string identifier;
    std::string title;
    std::string body;
    NotificationUrgency urgency = NotificationUrgency::normal;
    NotificationSound sound = NotificationSound::standard;
};

enum class NotificationAuthorization { notDetermined, denied, authorized };

class NotificationCenter {
  public:
    virtual ~NotificationCenter() = default;

    // Delivered at once; failures (no notification service, say) are not reported.
    virtual void post(const LocalNotification& notification) = 0;
    // Closes the notification with this identifier if it is still shown.
    virtual void withdraw(const std::string& identifier) = 0;

    virtual void authorizationStatus(std::function<void(NotificationAuthorization)> done) = 0;
    // Asks the user where the desktop has such a prompt; the answer is whether notifications
    // are allowed now.
    virtual void requestAuthorization(std::function<void(bool granted)> done) = 0;

    virtual void setBadgeCount(std::int64_t count) = 0;
    virtual std::int64_t badgeCount() const = 0;
};

}  // namespace kv
