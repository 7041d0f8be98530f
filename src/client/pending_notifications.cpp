/*
 * Holds local notifications until their time, then posts them to the notification center, with at
 * most one waiting per identifier. Scheduling replaces an earlier entry with the same identifier.
 * A timer on the main queue leads to deliver, which removes the entry before posting it. Entries
 * still waiting when the object is destroyed are dropped.
 */
#include "client/pending_notifications.h"

#include <algorithm>

namespace kv::client {

PendingNotifications::PendingNotifications(Queue& main, const Clock& clock,
                                           NotificationCenter& center)
    : main_(main), clock_(clock), center_(center) {}

PendingNotifications::~PendingNotifications() {
    *self_ = nullptr;
    for (auto& [id, p] : pending_) p.timer.cancel();
}

void PendingNotifications::schedule(const LocalNotification& notification, Date at) {
    cancel(notification.identifier);
    // A time already past waits zero: 5 seconds ago gives max(0, -5) = 0.
    const Seconds wait = std::max(Seconds(0), at - clock_.wallNow());
    const std::uint64_t generation = ++generation_;
    std::weak_ptr<PendingNotifications*> weak = self_;
    TimerHandle timer = main_.postAfterContinuous(std::chrono::duration_cast<Duration>(wait),
                                                  [weak, id = notification.identifier, generation] {
                                                      if (auto self = weak.lock(); self && *self)
                                                          (*self)->deliver(id, generation);
                                                  });
    pending_[notification.identifier] = Pending{notification, timer, generation};
}

void PendingNotifications::cancel(const std::string& identifier) {
    auto it = pending_.find(identifier);
    if (it == pending_.end()) return;
    it->second.timer.cancel();
    pending_.erase(it);
}

std::vector<std::string> PendingNotifications::pendingIdentifiers() const {
    std::vector<std::string> out;
    for (const auto& [id, p] : pending_) out.push_back(id);
    return out;
}

void PendingNotifications::deliver(const std::string& identifier, std::uint64_t generation) {
    auto it = pending_.find(identifier);
    // A replaced entry's callback may still run: carrying generation 1, it finds 2 and returns, so
    // the new notification is not posted early.
    if (it == pending_.end() || it->second.generation != generation) return;
    LocalNotification n = std::move(it->second.notification);
    pending_.erase(it);
    center_.post(n);
}

}  // namespace kv::client
