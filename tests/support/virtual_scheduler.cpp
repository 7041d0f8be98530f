#include "support/virtual_scheduler.h"

namespace kv::test {

void VirtualQueue::post(Task task) { s_.schedule(this, Duration::zero(), std::move(task)); }
TimerHandle VirtualQueue::postAfter(Duration delay, Task task) {
    return s_.schedule(this, delay, std::move(task));
}
bool VirtualQueue::isCurrent() const { return s_.current_ == this; }

VirtualScheduler::VirtualScheduler() : wallStart_(Date::fromSince1970(1'800'000'000)) {}

std::shared_ptr<Queue> VirtualScheduler::makeSerialQueue(std::string label) {
    return std::make_shared<VirtualQueue>(*this, std::move(label));
}

TimerHandle VirtualScheduler::schedule(const VirtualQueue* q, Duration delay, Task task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    if (delay < Duration::zero()) delay = Duration::zero();
    tasks_.emplace(std::make_tuple(now_ + delay, seq_++), Entry{q, cancelled, std::move(task)});
    return TimerHandle(cancelled);
}

void VirtualScheduler::advance(Duration d) {
    const Duration end = now_ + d;
    while (!tasks_.empty()) {
        auto it = tasks_.begin();
        Duration at = std::get<0>(it->first);
        if (at > end) break;
        Entry e = std::move(it->second);
        tasks_.erase(it);
        now_ = std::max(now_, at);
        if (e.cancelled->load()) continue;
        auto* previous = current_;
        current_ = e.queue;
        e.task();
        current_ = previous;
    }
    now_ = end;
}

}  // namespace kv::test
