#pragma once

#include <cstdint>
#include <mutex>

#include "viewer/picture.h"

namespace kv::viewer {

// The newest picture of the remote screen, never a queue: a producer faster than the display
// replaces the picture not drawn yet, and the renderer never waits for a producer. The decoder
// (on its connection's queue) and the VNC client put pictures; the connection manager clears on
// the main thread; the renderer reads there. The lock is held for a pointer swap only.
class FrameStore {
  public:
    FrameStore() = default;
    FrameStore(const FrameStore&) = delete;
    FrameStore& operator=(const FrameStore&) = delete;

    void put(PicturePtr picture);
    void clear();

    // Grows by one with every put and clear and wraps around; compare it only for equality.
    std::int64_t generation() const;
    // The newest picture, held by the caller's own reference; null when there is none.
    PicturePtr picture() const;

  private:
    void replace(PicturePtr picture);

    mutable std::mutex lock_;
    PicturePtr picture_;
    std::uint64_t generation_ = 0;
};

}  // namespace kv::viewer
