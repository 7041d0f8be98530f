#pragma once

// A virtual-time scheduler whose serial queues start each task `latency` after it was posted, and
// count what they ran: a cloud database made with it answers late (or hangs past a deadline) and
// shows how many calls reached it.

#include <memory>
#include <string>

#include "support/virtual_scheduler.h"

namespace kv::test {

class SlowScheduler final : public Scheduler {
  public:
    explicit SlowScheduler(VirtualScheduler& inner) : inner_(inner) {}

    const Clock& clock() const override { return inner_.clock(); }
    Queue& mainQueue() override { return inner_.mainQueue(); }
    std::shared_ptr<Queue> makeSerialQueue(std::string label) override {
        return std::make_shared<SlowQueue>(*this, inner_.makeSerialQueue(std::move(label)));
    }

    Duration latency{};
    int posted = 0;

  private:
    class SlowQueue final : public Queue {
      public:
        SlowQueue(SlowScheduler& s, std::shared_ptr<Queue> inner)
            : s_(s), inner_(std::move(inner)) {}
        const std::string& label() const override { return inner_->label(); }
        void post(Task task) override {
            ++s_.posted;
            if (s_.latency == Duration::zero())
                inner_->post(std::move(task));
            else
                inner_->postAfter(s_.latency, std::move(task));
        }
        TimerHandle postAfter(Duration delay, Task task) override {
            return inner_->postAfter(delay, std::move(task));
        }
        TimerHandle postAfterContinuous(Duration delay, Task task) override {
            return inner_->postAfterContinuous(delay, std::move(task));
        }
        bool isCurrent() const override { return inner_->isCurrent(); }
        void runSync(const Task& task) override { inner_->runSync(task); }

      private:
        SlowScheduler& s_;
        std::shared_ptr<Queue> inner_;
    };

    VirtualScheduler& inner_;
};

}  // namespace kv::test
