/*
 * Turns the watches and timeouts that libavahi-client asks for into Qt socket notifiers and
 * main-queue timers. The constructor fills a table of function pointers; Avahi calls through it,
 * and readiness or expiry goes back through the callback and userdata kept in the watch or
 * timeout. Avahi decides how long each one lives: the "new" functions allocate it and the "free"
 * functions delete it, so no list of them is kept here.
 */
#include "platform/discovery/avahi_poll.h"

#include <sys/time.h>

#include <QSocketNotifier>
#include <algorithm>
#include <chrono>

#include "platform/runtime/clock.h"

// The poll API names its opaque types in the global namespace.
struct AvahiWatch {
    int fd = -1;
    AvahiWatchEvent wanted{};
    AvahiWatchEvent happened{};
    AvahiWatchCallback callback = nullptr;
    void* userdata = nullptr;
    QSocketNotifier* reader = nullptr;
    QSocketNotifier* writer = nullptr;
};

struct AvahiTimeout {
    kv::TimerHandle timer;
    AvahiTimeoutCallback callback = nullptr;
    void* userdata = nullptr;
    kv::AvahiQtPoll* owner = nullptr;  // the adapter that armed it
};

namespace kv {

namespace {

void fire(AvahiWatch* w, AvahiWatchEvent event) {
    // Stored before the callback runs, because the callback may ask watchGetEvents what happened.
    w->happened = event;
    // The callback may free the watch; nothing touches it afterwards.
    w->callback(w, w->fd, event, w->userdata);
}

void watchUpdate(AvahiWatch* w, AvahiWatchEvent event) {
    w->wanted = event;
    w->reader->setEnabled((event & AVAHI_WATCH_IN) != 0);
    w->writer->setEnabled((event & AVAHI_WATCH_OUT) != 0);
}

AvahiWatch* watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent event,
                     AvahiWatchCallback callback, void* userdata) {
    (void)api;
    auto* w = new AvahiWatch{fd, event, AvahiWatchEvent{}, callback, userdata};
    w->reader = new QSocketNotifier(fd, QSocketNotifier::Read);
    w->writer = new QSocketNotifier(fd, QSocketNotifier::Write);
    QObject::connect(w->reader, &QSocketNotifier::activated, w->reader,
                     [w] { fire(w, AVAHI_WATCH_IN); });
    QObject::connect(w->writer, &QSocketNotifier::activated, w->writer,
                     [w] { fire(w, AVAHI_WATCH_OUT); });
    // New notifiers start enabled, so this narrows them to the wanted events before the loop can
    // deliver one.
    watchUpdate(w, event);
    return w;
}

AvahiWatchEvent watchGetEvents(AvahiWatch* w) { return w->happened; }

// Both notifiers are disabled first: their lambdas hold the raw `w`, which is deleted at once
// while they live on until the loop runs.
void watchFree(AvahiWatch* w) {
    // May run inside the notifier's own signal: let the event loop delete it.
    w->reader->setEnabled(false);
    w->writer->setEnabled(false);
    w->reader->deleteLater();
    w->writer->deleteLater();
    delete w;
}

// Avahi's deadline is absolute wall time, the queue wants a delay. A deadline of 100 s + 250000 µs
// at now = 99.75 gives 0.5 s; one already past gives 0. A null `tv` only disarms.
void arm(AvahiTimeout* t, const struct timeval* tv) {
    t->timer.cancel();
    t->timer = TimerHandle{};
    if (!tv) return;
    const double due = double(tv->tv_sec) + double(tv->tv_usec) / 1e6;
    const double now = t->owner->clock.wallNow().since1970();
    const auto delay = std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(std::max(0.0, due - now)));
    t->timer = t->owner->main.postAfter(delay, [t] {
        // The handle is spent; avahi re-arms through timeout_update when it wants more.
        t->timer = TimerHandle{};
        // Comes last, because the callback may free `t` or re-arm it; clearing the handle
        // afterwards would lose the new timer.
        t->callback(t, t->userdata);
    });
}

AvahiTimeout* timeoutNew(const AvahiPoll* api, const struct timeval* tv,
                         AvahiTimeoutCallback callback, void* userdata) {
    auto* t = new AvahiTimeout{TimerHandle{}, callback, userdata,
                               static_cast<AvahiQtPoll*>(api->userdata)};
    arm(t, tv);
    return t;
}

void timeoutUpdate(AvahiTimeout* t, const struct timeval* tv) { arm(t, tv); }

void timeoutFree(AvahiTimeout* t) {
    t->timer.cancel();
    delete t;
}

}  // namespace

AvahiQtPoll::AvahiQtPoll(Queue& main, const Clock& clock) : main(main), clock(clock) {
    // timeoutNew reads this back to reach the queue and the clock, so the object must stay at its
    // address.
    poll_.userdata = this;
    poll_.watch_new = &watchNew;
    poll_.watch_update = &watchUpdate;
    poll_.watch_get_events = &watchGetEvents;
    poll_.watch_free = &watchFree;
    poll_.timeout_new = &timeoutNew;
    poll_.timeout_update = &timeoutUpdate;
    poll_.timeout_free = &timeoutFree;
}

}  // namespace kv
