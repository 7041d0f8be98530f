#pragma once

// A path monitor the test drives: report() delivers a path on the main queue, as the real one
// does after a kernel change.

#include <memory>
#include <optional>

#include "platform/net/network_path.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/queue.h"

namespace kv::test {

class FakePathMonitor final : public PathMonitor {
  public:
    explicit FakePathMonitor(Queue& main) : main_(main) {}

    void start(Handler onSnapshot) override {
        handler_ = std::move(onSnapshot);
        ++starts;
    }

    // Posts the snapshot of `path`; nothing arrives before start() or after destruction.
    void report(const NetworkPath& path) {
        const NetworkSnapshot snapshot = networkSnapshot(path);
        std::weak_ptr<FakePathMonitor*> weak = self_;
        main_.post([weak, snapshot] {
            if (auto self = weak.lock(); self && *self && (*self)->handler_)
                (*self)->handler_(snapshot);
        });
    }

    bool started() const { return static_cast<bool>(handler_); }
    int starts = 0;

  private:
    Queue& main_;
    Handler handler_;
    Lifetime<FakePathMonitor> self_{this};
};

// Paths the tests use often.
inline NetworkPath pathOf(std::initializer_list<NetworkInterface> interfaces) {
    return NetworkPath{std::vector<NetworkInterface>(interfaces)};
}

}  // namespace kv::test
