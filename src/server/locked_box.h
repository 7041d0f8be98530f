#pragma once

#include <mutex>
#include <utility>

namespace kv {

// One value shared between threads; every read and write happens under the box's own lock.
template <class T>
class LockedBox {
  public:
    LockedBox() = default;
    explicit LockedBox(T initial) : stored_(std::move(initial)) {}
    LockedBox(const LockedBox&) = delete;
    LockedBox& operator=(const LockedBox&) = delete;

    T get() const {
        std::lock_guard guard(lock_);
        return stored_;
    }
    void set(T value) {
        std::lock_guard guard(lock_);
        stored_ = std::move(value);
    }
    // Runs f(T&) under the lock and returns its result.
    template <class F>
    decltype(auto) withLock(F&& f) {
        std::lock_guard guard(lock_);
        return std::forward<F>(f)(stored_);
    }

  private:
    mutable std::mutex lock_;
    T stored_{};
};

}  // namespace kv
