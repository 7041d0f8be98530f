#pragma once

// A deliberately plain whole-buffer frame parser and a chunked driver of FrameDecoder, used as the
// oracle of the random-input tests: any chunking must give what the plain parser gives.

#include <cstdint>
#include <vector>

#include "protocol/frame.h"

namespace kv::test {

struct ParsedFrames {
    std::vector<std::pair<std::uint8_t, Bytes>> frames;
    bool tooLong = false;  // stopped at a header over its kind's limit
    bool operator==(const ParsedFrames&) const = default;
};

// Frames that are complete in `stream`, up to the first header over its limit.
inline ParsedFrames referenceParse(ByteView stream) {
    ParsedFrames out;
    std::size_t at = 0;
    while (stream.size() - at >= kFrameHeaderSize) {
        std::uint8_t kind = stream[at];
        std::uint64_t length = readBE32(stream.data() + at + 1);
        std::uint64_t limit = kind == 10 ? 65536 : kind == 12 ? 128 : 64ull * 1024 * 1024;
        if (length > limit) {
            out.tooLong = true;
            break;
        }
        if (stream.size() - at - kFrameHeaderSize < length) break;
        auto p = stream.subspan(at + kFrameHeaderSize, length);
        out.frames.emplace_back(kind, Bytes(p.begin(), p.end()));
        at += kFrameHeaderSize + length;
    }
    return out;
}

// Feeds `stream` to a fresh decoder in chunks of the given sizes (cycled; 0 counts as 1).
inline ParsedFrames decodeInChunks(ByteView stream, const std::vector<std::size_t>& sizes) {
    ParsedFrames out;
    FrameDecoder d;
    std::size_t at = 0, i = 0;
    while (at < stream.size()) {
        std::size_t n =
            sizes.empty() ? stream.size() : std::max<std::size_t>(1, sizes[i++ % sizes.size()]);
        n = std::min(n, stream.size() - at);
        auto r = d.feed(stream.subspan(at, n), [&](std::uint8_t kind, ByteView p) {
            out.frames.emplace_back(kind, Bytes(p.begin(), p.end()));
        });
        at += n;
        if (!r) {
            out.tooLong = r.error() == std::errc::message_size && d.failed() &&
                          !d.feed(stream.subspan(at), [](std::uint8_t, ByteView) {});
            break;
        }
    }
    return out;
}

}  // namespace kv::test
