#pragma once

// Races one asynchronous operation against a deadline on the continuous clock, so that a
// deadline that passes while the machine sleeps counts as passed on wake-up.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>

#include "platform/runtime/queue.h"
#include "platform/runtime/result.h"

namespace kv::traversal {

// The deadline passed before the operation finished. Callers treat it like any other failure.
struct OperationTimedOut {};

// A flag an operation may poll to learn that nobody waits for it any more.
class Cancellation {
  public:
    Cancellation() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    bool isCancelled() const { return flag_->load(); }
    void cancel() const { flag_->store(true); }

  private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

template <class E>
using TimedError = std::variant<OperationTimedOut, E>;

// The operation is started at once, before the deadline is armed (a zero deadline still starts
// it); it gets a Cancellation, set when the deadline wins, and a completion that may be called
// from any thread. The first of the two to finish claims the call; the other's outcome is
// dropped. `completion` runs once, on `queue`. Nothing the caller does shortens the wait: the
// call ends when the operation finishes or the deadline passes.
template <class T, class E>
void withTimeout(Queue& queue, Seconds deadline,
                 std::function<void(Cancellation, std::function<void(Result<T, E>)>)> operation,
                 std::function<void(Result<T, TimedError<E>>)> completion) {
    struct Once {
        std::mutex lock;
        bool done = false;
        bool claim() {
            std::lock_guard guard(lock);
            if (done) return false;
            done = true;
            return true;
        }
    };
    auto once = std::make_shared<Once>();
    auto finish =
        std::make_shared<std::function<void(Result<T, TimedError<E>>)>>(std::move(completion));
    Cancellation cancellation;
    Queue* target = &queue;

    operation(cancellation, [once, finish, target](Result<T, E> outcome) {
        if (!once->claim()) return;
        std::optional<Result<T, TimedError<E>>> mapped;
        if (outcome.ok()) {
            if constexpr (std::is_void_v<T>)
                mapped.emplace();
            else
                mapped.emplace(std::move(outcome).value());
        } else {
            mapped.emplace(fail(TimedError<E>(std::in_place_index<1>, outcome.error())));
        }
        target->post(
            [finish, result = std::move(*mapped)]() mutable { (*finish)(std::move(result)); });
    });

    const auto delay = std::chrono::duration_cast<Duration>(std::max(deadline, Seconds::zero()));
    queue.postAfterContinuous(delay, [once, finish, cancellation] {
        if (!once->claim()) return;
        // Asked to stop before the caller runs again.
        cancellation.cancel();
        (*finish)(fail(TimedError<E>(OperationTimedOut{})));
    });
}

}  // namespace kv::traversal
