/*
 * The fixed-width reads go through readBE(), which checks the remaining length before moving
 * position_, so a failed read can be retried or followed by a shorter one.
 */
#include "platform/runtime/byte_reader.h"

namespace kv {

// Needs n of at most 8, or the first bytes are shifted out. Bytes 12 34 (hex) give 0x12, then
// 0x1234.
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

// Zero bytes succeed even at the end, with an empty view.
std::optional<ByteView> ByteReader::readBytes(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    auto view = bytes_.subspan(position_, n);
    position_ += n;
    return view;
}

}  // namespace kv
