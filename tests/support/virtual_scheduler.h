#pragma once

#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "platform/runtime/queue.h"

namespace kv::test {

class VirtualScheduler;

// A queue on virtual time. Tasks run only inside VirtualScheduler::advance / runUntilIdle, on
// the test's thread, in time order (ties in posting order), across all queues of the scheduler.
class VirtualQueue final : public Queue {
  public:
    VirtualQueue(VirtualScheduler& s, std::string label) : s_(s), label_(std::move(label)) {}
    const std::string& label() const override { return label_; }
    void post(Task task) override;
    TimerHandle postAfter(Duration delay, Task task) override;
    TimerHandle postAfterContinuous(Duration delay, Task task) override;
    bool isCurrent() const override;
    // Inline, but on this queue as far as isCurrent can tell.
    void runSync(const Task& task) override;

  private:
    VirtualScheduler& s_;
    std::string label_;
};

class VirtualScheduler final : public Scheduler, public Clock {
  public:
    VirtualScheduler();
    const Clock& clock() const override { return *this; }
    Queue& mainQueue() override { return main_; }
    std::shared_ptr<Queue> makeSerialQueue(std::string label) override;

    MonoTime monotonicNow() const override { return MonoTime(now_); }
    ContinuousTime continuousNow() const override { return ContinuousTime(now_ + slept_); }
    Date wallNow() const override { return wallStart_ + Seconds(now_ + slept_); }

    // Runs every task due up to now + d, advancing the clock to each task's time.
    void advance(Duration d);
    // Runs tasks due now (zero-delay posts included) without moving the clock.
    void runUntilIdle() { advance(Duration::zero()); }
    // The machine sleeps for d: continuous and wall time move, monotonic time does not. On
    // waking, the continuous-clock tasks that fell due run (and what is due now with them).
    void sleep(Duration d) {
        slept_ += d;
        runUntilIdle();
    }
    void setWallStart(Date d) { wallStart_ = d; }
    std::size_t pendingCount() const { return tasks_.size() + continuous_.size(); }
    Duration elapsed() const { return now_; }

  private:
    friend class VirtualQueue;
    TimerHandle schedule(const VirtualQueue* q, Duration delay, Task task);
    TimerHandle scheduleContinuous(const VirtualQueue* q, Duration delay, Task task);

    struct Entry {
        const VirtualQueue* queue;
        std::shared_ptr<std::atomic<bool>> cancelled;
        Task task;
    };
    std::map<std::tuple<Duration, std::uint64_t>, Entry> tasks_;
    // Keyed on continuous time.
    std::map<std::tuple<Duration, std::uint64_t>, Entry> continuous_;
    std::uint64_t seq_ = 0;
    Duration now_{};
    Duration slept_{};
    Date wallStart_{};
    const VirtualQueue* current_ = nullptr;
    VirtualQueue main_{*this, "korvaline.main"};
};

}  // namespace kv::test
