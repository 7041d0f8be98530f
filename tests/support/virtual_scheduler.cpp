/*
 * Runs queued tasks on the calling thread in virtual time. Every queue hands its tasks to the
 * scheduler, which sorts them by due time into two maps, one for each clock, and advance() takes
 * out the due ones and runs them with the clock set to each one's time. Both maps draw on one
 * sequence counter, so equal times fall back to posting order across queues and clocks. While a
 * task runs, current_ points at its queue, which is all isCurrent() looks at.
 */
#include "support/virtual_scheduler.h"

namespace kv::test {

void VirtualQueue::post(Task task) { s_.schedule(this, Duration::zero(), std::move(task)); }
TimerHandle VirtualQueue::postAfter(Duration delay, Task task) {
    return s_.schedule(this, delay, std::move(task));
}
TimerHandle VirtualQueue::postAfterContinuous(Duration delay, Task task) {
    return s_.scheduleContinuous(this, delay, std::move(task));
}
bool VirtualQueue::isCurrent() const { return s_.current_ == this; }
void VirtualQueue::runSync(const Task& task) {
    // Saved rather than cleared afterwards, so a runSync() inside another queue's task leaves that
    // queue current again.
    const auto* previous = s_.current_;
    s_.current_ = this;
    task();
    s_.current_ = previous;
}

VirtualScheduler::VirtualScheduler() : wallStart_(Date::fromSince1970(1'800'000'000)) {}

std::shared_ptr<Queue> VirtualScheduler::makeSerialQueue(std::string label) {
    return std::make_shared<VirtualQueue>(*this, std::move(label));
}

TimerHandle VirtualScheduler::schedule(const VirtualQueue* q, Duration delay, Task task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    if (delay < Duration::zero()) delay = Duration::zero();
    // The sequence number also makes the key unique: without it, emplace would drop a second task
    // due at the same time.
    tasks_.emplace(std::make_tuple(now_ + delay, seq_++), Entry{q, cancelled, std::move(task)});
    return TimerHandle(cancelled);
}

TimerHandle VirtualScheduler::scheduleContinuous(const VirtualQueue* q, Duration delay, Task task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    if (delay < Duration::zero()) delay = Duration::zero();
    // Keyed on monotonic time plus sleep, so a later sleep shortens the wait: posted at 0 for 10
    // s, then 4 s of sleep, it is due at monotonic 6 s.
    continuous_.emplace(std::make_tuple(now_ + slept_ + delay, seq_++),
                        Entry{q, cancelled, std::move(task)});
    return TimerHandle(cancelled);
}

void VirtualScheduler::advance(Duration d) {
    const Duration end = now_ + d;
    // Both maps are looked up afresh each turn because a task may post more; a zero-delay post
    // made by a task still runs in this same call.
    for (;;) {
        // The earlier of the next monotonic task and the next continuous one, on the monotonic
        // time line (the sleep so far is the offset between the two).
        auto mono = tasks_.begin();
        auto cont = continuous_.begin();
        bool useCont = false;
        Duration at{};
        if (mono != tasks_.end()) at = std::get<0>(mono->first);
        if (cont != continuous_.end()) {
            // A task that fell due during a sleep would land in the past; it counts as due now, so
            // the clock never steps back for it.
            Duration contAt = std::max(std::get<0>(cont->first) - slept_, now_);
            if (mono == tasks_.end() || contAt < at ||
                (contAt == at && std::get<1>(cont->first) < std::get<1>(mono->first))) {
                at = contAt;
                useCont = true;
            }
        } else if (mono == tasks_.end()) {
            break;
        }
        if (at > end) break;
        auto& from = useCont ? continuous_ : tasks_;
        auto it = useCont ? cont : mono;
        // Taken out before it runs, since the task may itself add to the maps.
        Entry e = std::move(it->second);
        from.erase(it);
        now_ = std::max(now_, at);
        // A cancelled entry stays in its map, and in pendingCount(), until its time comes.
        if (e.cancelled->load()) continue;
        auto* previous = current_;
        current_ = e.queue;
        e.task();
        current_ = previous;
    }
    now_ = end;
}

}  // namespace kv::test
