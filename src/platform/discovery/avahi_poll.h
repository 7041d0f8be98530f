#pragma once

// Avahi's event-loop interface over the main thread's Qt loop: watches become socket notifiers,
// timeouts main-queue timers dated by the project's clock. Shared by the advertiser and the
// browser; hand get() to avahi_client_new and keep this object until the client is freed.

#include <avahi-common/watch.h>

#include "platform/runtime/queue.h"

namespace kv {

class AvahiQtPoll {
  public:
    AvahiQtPoll(Queue& main, const Clock& clock);
    AvahiQtPoll(const AvahiQtPoll&) = delete;
    AvahiQtPoll& operator=(const AvahiQtPoll&) = delete;

    const AvahiPoll* get() const { return &poll_; }

    Queue& main;
    const Clock& clock;

  private:
    AvahiPoll poll_{};
};

}  // namespace kv
