#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/clock.h"

namespace kv {

using Task = std::function<void()>;

// A scheduled task that can be cancelled from any thread. Cancelling after the task ran, or
// twice, does nothing. A default-constructed handle refers to no task.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled)
        : cancelled_(std::move(cancelled)) {}
    void cancel() {
        if (cancelled_) cancelled_->store(true);
    }
    bool isSet() const { return cancelled_ != nullptr; }

private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// A serial executor: tasks run one at a time, in the order posted, on the queue's thread
// (the main thread for the main queue). postAfter measures its delay on the monotonic clock;
// postAfterContinuous on the continuous one, so a deadline passes while the machine sleeps and
// the task runs on wake-up.
class Queue {
public:
    virtual ~Queue() = default;
    virtual const std::string& label() const = 0;
    virtual void post(Task task) = 0;
    virtual TimerHandle postAfter(Duration delay, Task task) = 0;
    virtual TimerHandle postAfterContinuous(Duration delay, Task task) = 0;
    virtual bool isCurrent() const = 0;

    // Runs the task on this queue and waits for it; runs it inline when already on this queue.
    // Never call it from the main thread on a queue that may itself wait on the main thread.
    virtual void runSync(const Task& task) = 0;
};

// Source of the clock, the main queue and new serial queues. Production binds it to Qt's event
// loops and the system clocks; tests bind it to virtual time.
class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual const Clock& clock() const = 0;
    virtual Queue& mainQueue() = 0;
    virtual std::shared_ptr<Queue> makeSerialQueue(std::string label) = 0;
};

// Runs a task every interval on a queue until stopped or destroyed. Not thread-safe: start and
// stop it on the queue it runs on.
class RepeatingTimer {
public:
    RepeatingTimer() = default;
    ~RepeatingTimer() { stop(); }
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void start(Queue& queue, Duration interval, Task task);
    void stop();
    bool isRunning() const { return state_ != nullptr; }

private:
    struct State;
    static void arm(const std::shared_ptr<State>& s);
    std::shared_ptr<State> state_;
};

}  // namespace kv
