#pragma once

// The one form of the client model's main-thread tasks: a QCoro coroutine that sleeps on the
// main queue, awaits operations that complete there, holds the manager weakly and stops at the
// first wait after it was cancelled or its manager went away.
//
//   startTask(main, manager.lifetime(), [](TaskContext t) -> QCoro::Task<> {
//       co_await t.sleep(5s);
//       auto* m = t.manager();
//       if (!m) co_return;
//       ...
//   });
//
// The body awaits only this file's awaitables, and a wait as a named local
// (`auto w = t.wait<R>(...); auto r = co_await w;`): GCC 12 destroys the captures of a
// temporary inside a co_await expression twice. A wait whose completion is dropped unrun (its
// queue ends) destroys the coroutine, so nothing leaks and nothing runs late. The body's
// captures live as long as the coroutine.

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/runtime/queue.h"

namespace kv::client {

class ConnectionManager;
class TaskContext;

namespace detail {
// Resumes the waiting coroutine once; destroys it when the completion is dropped unrun.
class Resumer {
  public:
    explicit Resumer(std::coroutine_handle<> h) : handle_(h) {}
    ~Resumer() {
        if (handle_) handle_.destroy();
    }
    Resumer(const Resumer&) = delete;
    Resumer& operator=(const Resumer&) = delete;
    void resume() {
        auto h = std::exchange(handle_, nullptr);
        if (h) h.resume();
    }

  private:
    std::coroutine_handle<> handle_;
};

struct TaskState {
    std::weak_ptr<ConnectionManager*> manager;
    Queue* main = nullptr;
    bool cancelled = false;
    std::function<QCoro::Task<>(TaskContext)> body;
};
}  // namespace detail

// Cancels its task: the task ends at its next wait. Main thread only.
class TaskHandle {
  public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}
    void cancel() {
        if (state_) state_->cancelled = true;
        state_.reset();
    }
    bool isSet() const { return state_ != nullptr; }

  private:
    std::shared_ptr<detail::TaskState> state_;
};

template <class R>
class Wait {
  public:
    using Start = std::function<void(std::function<void(R)>)>;
    explicit Wait(Start start) : start_(std::move(start)) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        // The completion may run inside start and end the coroutine (and this awaiter with it).
        auto resumer = std::make_shared<detail::Resumer>(h);
        auto slot = slot_;
        Start start = std::move(start_);
        start([resumer, slot](R value) {
            slot->emplace(std::move(value));
            resumer->resume();
        });
    }
    R await_resume() { return std::move(**slot_); }

  private:
    Start start_;
    std::shared_ptr<std::optional<R>> slot_ = std::make_shared<std::optional<R>>();
};

class TaskContext {
  public:
    explicit TaskContext(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}

    // The manager, unless it is gone or the task was cancelled: then the body returns.
    ConnectionManager* manager() const {
        if (state_->cancelled) return nullptr;
        auto cell = state_->manager.lock();
        return cell ? *cell : nullptr;
    }

    bool cancelled() const { return state_->cancelled; }
    // The manager while it exists, cancelled or not: for a task that finishes the step it is in
    // after a cancel, and only then stops.
    ConnectionManager* owner() const {
        auto cell = state_->manager.lock();
        return cell ? *cell : nullptr;
    }

    // Sleeps on the main queue's monotonic clock.
    Wait<bool> sleep(Duration d) const {
        Queue* main = state_->main;
        return Wait<bool>([main, d](std::function<void(bool)> done) {
            main->postAfter(d, [done] { done(true); });
        });
    }

    // An operation that completes on the main queue, as a named local: `auto w = t.wait<R>(
    // [...](auto done) {...}); R r = co_await w;`.
    template <class R, class F>
    Wait<R> wait(F&& start) const {
        return Wait<R>(typename Wait<R>::Start(std::forward<F>(start)));
    }

  private:
    std::shared_ptr<detail::TaskState> state_;
};

// Starts the body at once on the calling (main) thread; it runs until its first wait.
inline TaskHandle startTask(Queue& main, std::weak_ptr<ConnectionManager*> manager,
                            std::function<QCoro::Task<>(TaskContext)> body) {
    auto state = std::make_shared<detail::TaskState>();
    state->manager = std::move(manager);
    state->main = &main;
    state->body = std::move(body);
    // Detached: the coroutine frame holds the state (and with it the body's captures) until
    // it ends.
    (void)state->body(TaskContext(state));
    return TaskHandle(state);
}

}  // namespace kv::client
