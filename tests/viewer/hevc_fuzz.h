#pragma once

// What a peer's video records reach first: parameter sets made into a stream description, then
// access units through libavcodec. Input: parameter sets, each after a 2-byte big-endian length,
// up to a zero length; the rest is one access unit. Anything may come of it but a crash.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/codec/annexb.h"
#include "viewer/video_decoder.h"

namespace kv::test {

inline void fuzzHevcRecords(const std::uint8_t* data, std::size_t size) {
    VideoFormat format;
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::size_t n = (std::size_t(data[at]) << 8) | data[at + 1];
        at += 2;
        if (n == 0 || at + n > size) break;
        format.parameterSets.emplace_back(data + at, data + at + n);
        at += n;
    }
    for (const Bytes& set : format.parameterSets) {
        if (codec::nalType(set) == static_cast<int>(codec::NalType::sps)) {
            (void)codec::parseHevcSps(set);
        }
    }
    auto store = std::make_shared<viewer::FrameStore>();
    viewer::VideoDecoder decoder(store, [] {});
    decoder.configure(format);
    VideoFrame frame;
    frame.isKeyframe = true;
    frame.data.assign(data + std::min(at, size), data + size);
    decoder.decode(frame);
}

}  // namespace kv::test
