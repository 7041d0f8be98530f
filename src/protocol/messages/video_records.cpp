/*
 * Writes and reads the two binary video records. Writing appends to a caller's buffer, so a record
 * can follow a prefix without another copy, and the serialized methods are the same thing on an
 * empty buffer. Parsing walks the bytes with a ByteReader, gives up at the first field that is cut
 * short, and copies the contents, so the result does not depend on the input buffer.
 */
#include "protocol/messages/video_records.h"

#include <limits>

namespace kv {

bool VideoFormat::appendTo(Bytes& out) const {
    constexpr auto kMaxDimension = std::numeric_limits<std::uint32_t>::max();
    // All limits are checked before the first byte is written, which leaves out untouched on
    // failure and keeps the casts below from truncating.
    if (width < 0 || width > kMaxDimension || height < 0 || height > kMaxDimension) return false;
    if (parameterSets.size() > kMaxParameterSets) return false;
    // Two dimensions of 4 bytes and the count byte. Sets of 24 and 40 bytes add 26 and 42, giving
    // 77.
    std::size_t size = 9;
    for (const auto& set : parameterSets) {
        if (set.size() > kMaxParameterSetSize) return false;
        size += 2 + set.size();
    }
    out.reserve(out.size() + size);
    appendBE32(out, static_cast<std::uint32_t>(width));
    appendBE32(out, static_cast<std::uint32_t>(height));
    out.push_back(static_cast<std::uint8_t>(parameterSets.size()));
    for (const auto& set : parameterSets) {
        appendBE16(out, static_cast<std::uint16_t>(set.size()));
        append(out, set);
    }
    return true;
}

std::optional<Bytes> VideoFormat::serialized() const {
    Bytes out;
    if (!appendTo(out)) return std::nullopt;
    return out;
}

std::optional<VideoFormat> VideoFormat::parse(ByteView bytes) {
    ByteReader r(bytes);
    auto width = r.readUInt32();
    auto height = r.readUInt32();
    auto count = r.readUInt8();
    if (!width || !height || !count) return std::nullopt;
    VideoFormat format{.width = *width, .height = *height, .parameterSets = {}};
    // The count is one byte, so this reserves room for at most 255 sets whatever the input
    // announces.
    format.parameterSets.reserve(*count);
    for (unsigned i = 0; i < *count; ++i) {
        auto length = r.readUInt16();
        if (!length) return std::nullopt;
        auto set = r.readBytes(*length);
        if (!set) return std::nullopt;
        format.parameterSets.emplace_back(set->begin(), set->end());
    }
    return format;
}

void VideoFrame::append(Bytes& out, bool isKeyframe, std::uint64_t timestamp, ByteView data) {
    out.reserve(out.size() + kHeaderSize + data.size());
    out.push_back(isKeyframe ? 1 : 0);
    appendBE64(out, timestamp);
    // The qualifier is needed because the member append hides the free function.
    kv::append(out, data);
}

void VideoFrame::appendTo(Bytes& out) const { append(out, isKeyframe, timestamp, data); }

Bytes VideoFrame::serialized() const {
    Bytes out;
    appendTo(out);
    return out;
}

std::optional<VideoFrame> VideoFrame::parse(ByteView bytes) {
    ByteReader r(bytes);
    auto flags = r.readUInt8();
    auto timestamp = r.readUInt64();
    if (!flags || !timestamp) return std::nullopt;
    auto rest = r.rest();
    // Only bit 0 is read: flags of 3 still mean a keyframe, and are written back as 1. A record of
    // exactly 9 bytes gives a frame with empty data.
    return VideoFrame{.isKeyframe = (*flags & 1) != 0,
                      .timestamp = *timestamp,
                      .data = Bytes(rest.begin(), rest.end())};
}

}  // namespace kv
