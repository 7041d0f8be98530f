#pragma once

#include <memory>

#include "platform/runtime/queue.h"

namespace kv::traversal {

// Lets a per-call queue go from its own thread: releasing it elsewhere would wait for whatever
// it still runs (a name lookup, say).
inline void releaseOnItself(std::shared_ptr<Queue> queue) {
    if (!queue) return;
    Queue* raw = queue.get();
    raw->post([queue = std::move(queue)] {});
}

// The same, and `then` goes to `caller` only once the queue is let go: a caller that ends its
// scheduler on `then` still finds the queue's thread there to join. Whatever else holds the
// queue must have let go in a task posted before this.
inline void releaseOnItself(std::shared_ptr<Queue> queue, Queue& caller, Task then) {
    if (!queue) {
        caller.post(std::move(then));
        return;
    }
    Queue* raw = queue.get();
    raw->post([queue = std::move(queue), &caller, then = std::move(then)]() mutable {
        queue.reset();
        caller.post(std::move(then));
    });
}

}  // namespace kv::traversal
