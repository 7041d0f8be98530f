#pragma once

// A task posted to a queue or a timer can run after the object that posted it is gone. The
// object keeps a Lifetime; its callbacks capture the weak handle and find the object while it
// lives, and nothing once it is destroyed or end() was called. Used on the object's own thread.

#include <memory>

namespace kv {

template <class T>
class Lifetime {
  public:
    explicit Lifetime(T* owner) : cell_(std::make_shared<T*>(owner)) {}
    ~Lifetime() { end(); }
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;

    // What a callback captures: `std::weak_ptr<T*> weak = self_;`, then
    // `if (auto self = weak.lock(); self && *self) (*self)->...`.
    operator std::weak_ptr<T*>() const { return cell_; }

    // For a destructor that calls out (and may be called back) before its members go.
    void end() {
        if (cell_) *cell_ = nullptr;
        cell_.reset();
    }

  private:
    std::shared_ptr<T*> cell_;
};

}  // namespace kv
