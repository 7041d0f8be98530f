#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/runtime/bytes.h"

namespace kv {

// Big-endian reads over a view; a read that would pass the end yields nothing and leaves the
// position where it was. Positions count from the view's own first byte.
class ByteReader {
  public:
    explicit ByteReader(ByteView bytes) : bytes_(bytes) {}

    std::optional<std::uint8_t> readUInt8();
    std::optional<std::uint16_t> readUInt16();
    std::optional<std::uint32_t> readUInt32();
    std::optional<std::uint64_t> readUInt64();
    // The next n bytes, as a view into the same storage.
    std::optional<ByteView> readBytes(std::size_t n);

    std::size_t position() const { return position_; }
    std::size_t remaining() const { return bytes_.size() - position_; }
    ByteView rest() const { return bytes_.subspan(position_); }

  private:
    std::optional<std::uint64_t> readBE(std::size_t n);

    ByteView bytes_;
    std::size_t position_ = 0;
};

}  // namespace kv
