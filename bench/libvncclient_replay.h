#pragma once

// libvncclient (libvncserver's client library) as the reference decoder of vnc_bench. Kept in a
// source of its own: its C headers bring macros that have no business near Qt's.

#include <cstdint>
#include <vector>

namespace kv::bench {

struct LibvncclientRun {
    bool connected = false;
    int updates = 0;  // framebuffer updates it finished
    int width = 0, height = 0;
    std::vector<std::uint32_t> framebuffer;  // in our pixel format: 0x00RRGGBB words
};

// Connects libvncclient to 127.0.0.1:port, asking for our pixel format so that the same server
// bytes mean the same pixels to both decoders, and lets it handle server messages until it has
// finished `updates` updates or the stream ends.
LibvncclientRun runLibvncclient(std::uint16_t port, int updates);

}  // namespace kv::bench
