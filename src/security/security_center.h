#pragma once

// The client role's security alerts: a subscription that lets the cloud database alert this
// device whenever any of the user's machines shares a security event, and the list of those
// events read back from the zone "Security".
//
// One per client process, main thread only. Cloud notifications arrive while the process runs
// (the database's watch) and become local notifications; the list is read only by refresh.

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cloud/database.h"
#include "platform/defaults/user_defaults.h"
#include "platform/notifications/notification_center.h"
#include "platform/runtime/queue.h"
#include "security/security_event.h"

namespace kv {

class SecurityCenter : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::vector<kv::SecurityEvent> events READ events NOTIFY eventsChanged)
    Q_PROPERTY(std::string status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)

  public:
    static constexpr std::string_view kSubscriptionID = "security-events-v1";
    static constexpr std::string_view kEnabledKey = "securityAlerts";
    static constexpr std::size_t kMaxEvents = 200;
    // A placeholder record (written only while installing the subscription) names this Mac.
    static constexpr std::string_view kPlaceholderName = "-";

    static constexpr std::string_view kStatusNotConfigured = "Non configurato";
    static constexpr std::string_view kStatusUndecided = "Si attiveranno alla prima connessione.";
    static constexpr std::string_view kStatusSignIn = "Accedi al cloud per ricevere gli avvisi.";
    static constexpr std::string_view kStatusActive = "Attive";
    static constexpr std::string_view kStatusActiveSilent =
        "Attive (notifiche disattivate nelle impostazioni del desktop)";
    static constexpr std::string_view kStatusErrorPrefix = "Errore del cloud: ";
    static constexpr std::string_view kStatusOff = "Disattivate";

    struct Services {
        Scheduler& scheduler;
        UserDefaults& defaults;
        NotificationCenter& notifications;
        // Absent: no account to read from.
        std::shared_ptr<cloud::CloudDatabase> cloud;
    };

    // Reads `enabled` from the user defaults; activates nothing.
    explicit SecurityCenter(Services services, QObject* parent = nullptr);
    ~SecurityCenter() override;

    // Observable.
    const std::vector<SecurityEvent>& events() const { return events_; }
    const std::string& status() const { return status_; }
    bool isLoading() const { return isLoading_; }
    bool enabled() const { return enabled_; }

    // Every assignment, also of the current value, stores it and then (as a task of its own)
    // activates without asking for permission, or deactivates.
    void setEnabled(bool enabled);

    // The `done` callbacks run on the main thread when the operation has ended; not at all when
    // the center is destroyed first. The outcome of each is in `status` and `events`.
    void activate(bool mayAskPermission, std::function<void()> done = {});
    void subscribe(std::function<void(Result<void, cloud::Error>)> done);
    void deactivate(std::function<void()> done = {});
    void refresh(std::function<void()> done = {});
    // Clears the application's badge.
    void markSeen();

    // The query subscription: every "SecurityEvent" record created in the zone alerts, with the
    // record's title and body, the default sound and a badge.
    static cloud::Subscription subscription();

  signals:
    void eventsChanged();
    void statusChanged();
    void isLoadingChanged();
    void enabledChanged();

  private:
    using Done = std::function<void()>;
    using Events = std::shared_ptr<std::vector<SecurityEvent>>;

    void activateWith(bool notificationsAllowed, Done done);
    void saveSubscription(std::function<void(Result<void, cloud::Error>)> done);
    void savePlaceholder(std::function<void(Result<void, cloud::Error>)> done);
    void fetchPage(std::optional<cloud::ChangeToken> token, Events collected, Done done);
    void startWatching();
    void onNotification(const cloud::Notification& notification);
    void fail(const cloud::Error& error);
    void setStatus(std::string_view status);
    void setLoading(bool loading);
    void setEvents(std::vector<SecurityEvent> events);

    Queue& main_;
    const Clock& clock_;
    UserDefaults& defaults_;
    NotificationCenter& notifications_;
    std::shared_ptr<cloud::CloudDatabase> cloud_;
    std::unique_ptr<cloud::Watch> watch_;

    std::vector<SecurityEvent> events_;
    std::string status_{kStatusNotConfigured};
    bool isLoading_ = false;
    bool enabled_ = true;
};

}  // namespace kv
