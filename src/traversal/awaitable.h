#pragma once

// Lets a QCoro coroutine co_await an operation of this folder. The operations complete on the
// caller's queue, so the coroutine resumes there (for the remote-access model: the main thread).

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace kv::traversal {

template <class R>
class Awaitable {
  public:
    using Start = std::function<void(std::function<void(R)>)>;
    explicit Awaitable(Start start) : start_(std::move(start)) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        auto slot = slot_;
        start_([slot, handle](R value) {
            slot->emplace(std::move(value));
            handle.resume();
        });
    }
    R await_resume() { return std::move(**slot_); }

  private:
    Start start_;
    std::shared_ptr<std::optional<R>> slot_ = std::make_shared<std::optional<R>>();
};

// `co_await awaitable<R>([&](auto done) { operation(..., done); })`.
template <class R, class F>
Awaitable<R> awaitable(F&& start) {
    return Awaitable<R>(typename Awaitable<R>::Start(std::forward<F>(start)));
}

}  // namespace kv::traversal
