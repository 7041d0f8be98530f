#include "viewer/frame_store.h"

#include <utility>

namespace kv::viewer {

void FrameStore::put(PicturePtr picture) { replace(std::move(picture)); }

void FrameStore::clear() { replace(nullptr); }

void FrameStore::replace(PicturePtr picture) {
    {
        std::lock_guard guard(lock_);
        picture_.swap(picture);
        ++generation_;
    }
    // The previous picture is let go here, outside the lock: releasing a decoder's frame can
    // take longer than a swap.
}

std::int64_t FrameStore::generation() const {
    std::lock_guard guard(lock_);
    return static_cast<std::int64_t>(generation_);
}

PicturePtr FrameStore::picture() const {
    std::lock_guard guard(lock_);
    return picture_;
}

}  // namespace kv::viewer
