#pragma once

#include <cstddef>
#include <memory>

#include "platform/runtime/bytes.h"

namespace kv::codec {

// Recycles the buffers encoded frames are written into: a stream reuses a few of them instead of
// asking the allocator for every frame, whose freed blocks glibc keeps per thread. A buffer is
// handed out empty and given back once its frame has been sent. Thread-safe.
class PacketPool {
  public:
    explicit PacketPool(std::size_t keepFree = 4);
    ~PacketPool();
    PacketPool(const PacketPool&) = delete;
    PacketPool& operator=(const PacketPool&) = delete;

    // An empty buffer; a recycled one keeps its capacity.
    Bytes acquire();
    // Takes back a buffer acquire() handed out, kept for reuse or freed.
    void release(Bytes buffer);
    // Buffers of this pool that exist: handed out and not given back, or kept for reuse.
    std::size_t live() const;
    // Frees the buffers kept for reuse.
    void clear();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kv::codec
