#include "protocol/messages/video_records.h"

#include <limits>

namespace kv {

std::optional<std::uint64_t> ByteReader::readBE(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | bytes_[position_ + i];
    position_ += n;
    return v;
}

std::optional<std::uint8_t> ByteReader::readUInt8() {
    auto v = readBE(1);
    if (!v) return std::nullopt;
    return static_cast<std::uint8_t>(*v);
}
std::optional<std::uint16_t> ByteReader::readUInt16() {
    auto v = readBE(2);
    if (!v) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}
std::optional<std::uint32_t> ByteReader::readUInt32() {
    auto v = readBE(4);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}
std::optional<std::uint64_t> ByteReader::readUInt64() { return readBE(8); }

std::optional<ByteView> ByteReader::readBytes(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    auto view = bytes_.subspan(position_, n);
    position_ += n;
    return view;
}

bool VideoFormat::appendTo(Bytes& out) const {
    constexpr auto kMaxDimension = std::numeric_limits<std::uint32_t>::max();
    if (width < 0 || width > kMaxDimension || height < 0 || height > kMaxDimension) return false;
    if (parameterSets.size() > kMaxParameterSets) return false;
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
    return VideoFrame{.isKeyframe = (*flags & 1) != 0,
                      .timestamp = *timestamp,
                      .data = Bytes(rest.begin(), rest.end())};
}

}  // namespace kv
