/*
 * Builds a repeating timer out of one-shot postAfter calls, each firing scheduling the next; a
 * restart stops the old cycle and begins with fresh state.
 */
#include "platform/runtime/queue.h"

namespace kv {

struct RepeatingTimer::State {
    Queue* queue;
    Duration interval;
    Task task;
    TimerHandle pending;
    bool stopped = false;
};

void RepeatingTimer::start(Queue& queue, Duration interval, Task task) {
    stop();
    state_ = std::make_shared<State>(State{&queue, interval, std::move(task), {}});
    arm(state_);
}

void RepeatingTimer::stop() {
    if (!state_) return;
    state_->stopped = true;
    state_->pending.cancel();
    state_.reset();
}

void RepeatingTimer::arm(const std::shared_ptr<State>& s) {
    std::weak_ptr<State> weak = s;
    s->pending = s->queue->postAfter(s->interval, [weak] {
        // This local owner keeps the task alive while it runs, even if it calls stop().
        auto state = weak.lock();
        if (!state || state->stopped) return;
        arm(state);  // re-armed first so the task may stop the timer
        state->task();
    });
}

}  // namespace kv
