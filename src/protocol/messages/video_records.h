#pragma once

// The binary video records, beside the JSON control messages. All integers are big-endian.
//
// VideoFormat: width u32 | height u32 | count u8 | count x (length u16 | parameter set)
// VideoFrame:  flags u8 (bit 0: keyframe) | timestamp u64 (microseconds) | data (rest)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/runtime/byte_reader.h"
#include "platform/runtime/bytes.h"

namespace kv {

struct VideoFormat {
    static constexpr std::size_t kMaxParameterSets = 255;
    static constexpr std::size_t kMaxParameterSetSize = 65535;

    std::int64_t width = 0;
    std::int64_t height = 0;
    // HEVC parameter sets in the encoder's order, each a bare NAL unit (no start code or length).
    std::vector<Bytes> parameterSets;

    // Nothing when a value does not fit its field (width or height outside 0...UINT32_MAX, more
    // than 255 sets, a set over 65535 bytes): such a format would be misread, never truncate it.
    std::optional<Bytes> serialized() const;
    // The same, appended to out; false, with out untouched, when a value does not fit.
    bool appendTo(Bytes& out) const;
    // Nothing when the bytes end before the last announced set; bytes after it are ignored.
    static std::optional<VideoFormat> parse(ByteView bytes);

    bool operator==(const VideoFormat&) const = default;
};

struct VideoFrame {
    static constexpr std::size_t kHeaderSize = 9;

    bool isKeyframe = false;
    std::uint64_t timestamp = 0;  // presentation time in microseconds, echoed by frameAck
    Bytes data;                   // HEVC NAL units, each with a 4-byte big-endian length

    Bytes serialized() const;
    // Appends the record to out, so a sender can put its own prefix first without copying the
    // frame again.
    void appendTo(Bytes& out) const;
    // The same for data that is not in a VideoFrame (for example the encoder's output buffer);
    // data must not point into out, which may move as it grows.
    static void append(Bytes& out, bool isKeyframe, std::uint64_t timestamp, ByteView data);
    // Nothing when fewer than 9 bytes are given.
    static std::optional<VideoFrame> parse(ByteView bytes);

    bool operator==(const VideoFrame&) const = default;
};

}  // namespace kv
