#pragma once

// Local notifications that wait for their date, by identifier: scheduling one replaces a pending
// one with the same identifier, cancelling drops it before it shows. The wait counts through
// sleep, so a reminder due while the computer slept shows on wake. Main thread only.

#include <map>
#include <string>
#include <vector>

#include "platform/notifications/notification_center.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/time.h"

namespace kv::client {

class PendingNotifications {
  public:
    PendingNotifications(Queue& main, const Clock& clock, NotificationCenter& center);
    ~PendingNotifications();
    PendingNotifications(const PendingNotifications&) = delete;
    PendingNotifications& operator=(const PendingNotifications&) = delete;

    // A date already past shows it at once (on the next turn of the main queue).
    void schedule(const LocalNotification& notification, Date at);
    void cancel(const std::string& identifier);
    std::vector<std::string> pendingIdentifiers() const;

  private:
    void deliver(const std::string& identifier, std::uint64_t generation);

    struct Pending {
        LocalNotification notification;
        TimerHandle timer;
        std::uint64_t generation = 0;
    };
    Queue& main_;
    const Clock& clock_;
    NotificationCenter& center_;
    std::map<std::string, Pending> pending_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<PendingNotifications*> self_ = std::make_shared<PendingNotifications*>(this);
};

}  // namespace kv::client
