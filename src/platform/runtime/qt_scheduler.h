#pragma once

#include <memory>
#include <mutex>

#include "platform/runtime/queue.h"

class QObject;
class QThread;

namespace kv {

// A queue bound to the event loop of one Qt thread.
class QtQueue final : public Queue {
public:
    // Binds to the calling thread's event loop; the main queue is made this way on the main thread.
    explicit QtQueue(std::string label);
    ~QtQueue() override;

    const std::string& label() const override { return label_; }
    void post(Task task) override;
    TimerHandle postAfter(Duration delay, Task task) override;
    TimerHandle postAfterContinuous(Duration delay, Task task) override;
    bool isCurrent() const override;
    void runSync(const Task& task) override;

    // The object whose thread runs this queue's tasks (for Qt objects living on the queue).
    QObject* context() const { return context_; }

private:
    friend class QtScheduler;
    QtQueue(std::string label, QThread* ownThread);

    // Hands the task to the loop; false (the task dropped) once the queue is closed.
    bool tryPost(Task task);
    // A queue bound to a thread it does not own: drops what is pending (tasks and timers,
    // with what they hold) and every later task. Called on that thread.
    void close();

    std::string label_;
    QThread* thread_ = nullptr;
    bool ownsThread_ = false;
    QObject* context_ = nullptr;
    std::mutex postMutex_;
    bool closed_ = false;
};

// Production scheduler: the system clocks, the main thread's event loop and one thread with its
// own event loop per serial queue. Create it on the main thread after QCoreApplication.
class QtScheduler final : public Scheduler {
public:
    QtScheduler();
    ~QtScheduler() override;
    const Clock& clock() const override { return SystemClock::shared(); }
    Queue& mainQueue() override { return *main_; }
    std::shared_ptr<Queue> makeSerialQueue(std::string label) override;

    struct Threads;

  private:
    std::unique_ptr<QtQueue> main_;
    std::shared_ptr<Threads> threads_;
};

}  // namespace kv
