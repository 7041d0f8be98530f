/*
 * Recycles byte buffers so that their memory outlives one use: acquire() hands out a kept buffer
 * or an empty one, and release() takes it back. One mutex guards the free list and the count of
 * buffers handed out.
 */
#include "platform/codec/packet_pool.h"

#include <mutex>
#include <vector>

namespace kv::codec {

struct PacketPool::State {
    mutable std::mutex mutex;
    std::size_t keepFree;
    std::size_t handedOut = 0;
    std::vector<Bytes> free;
};

PacketPool::PacketPool(std::size_t keepFree) : state_(std::make_unique<State>()) {
    state_->keepFree = keepFree;
}

PacketPool::~PacketPool() = default;

Bytes PacketPool::acquire() {
    Bytes buffer;
    std::lock_guard lock(state_->mutex);
    ++state_->handedOut;
    if (!state_->free.empty()) {
        buffer = std::move(state_->free.back());
        state_->free.pop_back();
    }
    return buffer;
}

void PacketPool::release(Bytes buffer) {
    // Clearing a vector keeps its capacity, which is what makes reuse worthwhile.
    buffer.clear();
    std::lock_guard lock(state_->mutex);
    // The check keeps the unsigned count from wrapping below zero.
    if (state_->handedOut > 0) --state_->handedOut;
    // A buffer that never held anything is not worth keeping.
    if (buffer.capacity() > 0 && state_->free.size() < state_->keepFree)
        state_->free.push_back(std::move(buffer));
}

std::size_t PacketPool::live() const {
    std::lock_guard lock(state_->mutex);
    return state_->handedOut + state_->free.size();
}

void PacketPool::clear() {
    // Declared before the lock, so the buffers are freed after the mutex is released.
    std::vector<Bytes> dropped;
    std::lock_guard lock(state_->mutex);
    dropped.swap(state_->free);
}

}  // namespace kv::codec
