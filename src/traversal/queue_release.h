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

}  // namespace kv::traversal
