#pragma once

// Lets a QCoro coroutine co_await an operation of this folder. The operations complete on the
// caller's queue, so the coroutine resumes there (for the remote-access model: the main thread).
//
// An operation whose owner goes first (the program quits in the middle of a check) drops the
// completion uncalled. The coroutine then resumes with `OperationAbandoned` thrown at its
// co_await: nothing after it runs, and the exception carries the end up through every QCoro task
// awaiting it, so each frame is destroyed instead of staying suspended for ever. The end runs
// where the last copy of the completion goes: on the caller's queue, as a call would, or where
// the scheduler's end drops it, when that queue runs nothing more.

#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kv::traversal {

// Not a std::exception, so that no handler of real failures catches it and goes on.
struct OperationAbandoned {};

template <class R>
class Awaitable {
  public:
    using Start = std::function<void(std::function<void(R)>)>;
    explicit Awaitable(Start start) : start_(std::move(start)) {}

    bool await_ready() const noexcept { return false; }

    // False (resume at once) when the operation ended before `start` returned.
    bool await_suspend(std::coroutine_handle<> handle) {
        state_->handle = handle;
        {
            Start start = std::move(start_);
            start(completion(state_));
        }
        std::lock_guard guard(state_->lock);
        if (state_->ended) return false;
        state_->suspended = true;
        return true;
    }

    R await_resume() {
        if (!state_->value) throw OperationAbandoned{};
        return std::move(*state_->value);
    }

  private:
    struct State {
        std::mutex lock;
        std::coroutine_handle<> handle;
        std::optional<R> value;  // none at the end: abandoned
        bool ended = false;
        bool suspended = false;

        // The first end counts: a second call, or the drop after a call, changes nothing.
        void end(std::optional<R> outcome) {
            {
                std::lock_guard guard(lock);
                if (ended) return;
                ended = true;
                value = std::move(outcome);
                if (!suspended) return;  // await_suspend resumes by returning false
            }
            handle.resume();
        }
    };

    // Shared by every copy of the completion; the last copy to go ends an uncalled operation.
    struct Call {
        std::shared_ptr<State> state;
        explicit Call(std::shared_ptr<State> s) : state(std::move(s)) {}
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        ~Call() { state->end(std::nullopt); }
    };

    static std::function<void(R)> completion(std::shared_ptr<State> state) {
        return [call = std::make_shared<Call>(std::move(state))](R value) {
            call->state->end(std::move(value));
        };
    }

    Start start_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// `co_await awaitable<R>([&](auto done) { operation(..., done); })`.
template <class R, class F>
Awaitable<R> awaitable(F&& start) {
    return Awaitable<R>(typename Awaitable<R>::Start(std::forward<F>(start)));
}

}  // namespace kv::traversal
