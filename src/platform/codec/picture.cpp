/*
 * Lays out each 4:2:0 picture as three planes in one aligned block and recycles pictures through a
 * mutex-guarded pool. acquire() hands out a shared_ptr whose deleter puts the picture back on the
 * free list, or destroys it when that list is full or the pool is gone. Deleters reach the pool's
 * State through a weak_ptr, so a picture may outlive its pool.
 */
#include "platform/codec/picture.h"

#include <cstdlib>
#include <mutex>
#include <new>

namespace kv::codec {

namespace {
constexpr std::size_t kAlign = 64;
// The mask works because kAlign is a power of two: 1366 + 63 = 1429, cleared to 1408.
int alignUp(int v) { return (v + static_cast<int>(kAlign) - 1) & ~(static_cast<int>(kAlign) - 1); }
}  // namespace

void Picture::Free::operator()(std::uint8_t* p) const { std::free(p); }

Picture::Picture(int width, int height) : width_(width), height_(height) {
    strides_[0] = alignUp(width);
    strides_[1] = strides_[2] = alignUp((width + 1) / 2);
    const std::size_t lumaSize = static_cast<std::size_t>(strides_[0]) * height;
    const std::size_t chromaSize = static_cast<std::size_t>(strides_[1]) * ((height + 1) / 2);
    // Padding at the end: SIMD readers may look a little past the last row.
    const std::size_t total = lumaSize + 2 * chromaSize + kAlign;
    auto* p = static_cast<std::uint8_t*>(
        std::aligned_alloc(kAlign, (total + kAlign - 1) / kAlign * kAlign));
    if (!p) throw std::bad_alloc();
    storage_.reset(p);
    planes_[0] = p;
    planes_[1] = p + lumaSize;
    planes_[2] = p + lumaSize + chromaSize;
    // Rounded up so a short last band counts: 1080 rows give 68 bands, the last of 8 rows.
    bandVersions.assign((height + kBandRows - 1) / kBandRows, 0);
}

struct PicturePool::State {
    std::mutex mutex;
    std::size_t keepFree;
    std::size_t live = 0;
    std::vector<std::unique_ptr<Picture>> free;
};

PicturePool::PicturePool(std::size_t keepFree) : state_(std::make_shared<State>()) {
    state_->keepFree = keepFree;
}

PicturePool::~PicturePool() = default;

std::shared_ptr<Picture> PicturePool::acquire(int width, int height) {
    std::unique_ptr<Picture> picture;
    {
        std::lock_guard lock(state_->mutex);
        auto& free = state_->free;
        for (auto it = free.begin(); it != free.end();) {
            if ((*it)->width() != width || (*it)->height() != height) {
                it = free.erase(it);  // an old size is never asked for again
                --state_->live;
            } else if (!picture) {
                // Moves from kept to handed out, so live stays as it is.
                picture = std::move(*it);
                it = free.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!picture) {
        // Allocated outside the lock and counted only afterwards, so a bad_alloc leaves live
        // unchanged.
        picture = std::make_unique<Picture>(width, height);
        std::lock_guard lock(state_->mutex);
        ++state_->live;
    }
    std::weak_ptr<State> weak = state_;
    return std::shared_ptr<Picture>(picture.release(), [weak](Picture* p) {
        // Declared before the lock, so a picture that is not kept is freed after the mutex is
        // released.
        std::unique_ptr<Picture> owned(p);
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            if (state->free.size() < state->keepFree) {
                state->free.push_back(std::move(owned));
            } else {
                --state->live;
            }
        }
    });
}

std::size_t PicturePool::live() const {
    std::lock_guard lock(state_->mutex);
    return state_->live;
}

void PicturePool::clear() {
    // Destroyed after the lock, as it is declared first: the buffers are freed without holding up
    // other threads.
    std::vector<std::unique_ptr<Picture>> dropped;
    std::lock_guard lock(state_->mutex);
    state_->live -= state_->free.size();
    dropped.swap(state_->free);
}

}  // namespace kv::codec
