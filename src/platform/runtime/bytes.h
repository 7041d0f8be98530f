#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline Bytes toBytes(std::string_view s) {
    auto v = asBytes(s);
    return {v.begin(), v.end()};
}
inline std::string_view asString(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

Bytes concat(std::initializer_list<ByteView> parts);
void append(Bytes& out, ByteView more);
void appendBE16(Bytes& out, std::uint16_t v);
void appendBE32(Bytes& out, std::uint32_t v);
void appendBE64(Bytes& out, std::uint64_t v);
std::uint32_t readBE32(const std::uint8_t* p);
std::uint64_t readBE64(const std::uint8_t* p);

std::string toHex(ByteView b);
std::optional<Bytes> fromHex(std::string_view hex);

// Standard alphabet with padding. Decoding is strict: no whitespace, no missing padding,
// no non-zero trailing bits, so each byte string has exactly one accepted text.
std::string base64Encode(ByteView b);
std::optional<Bytes> base64Decode(std::string_view text);

// Compares in time independent of where the inputs differ (lengths are not secret).
bool constantTimeEqual(ByteView a, ByteView b);

}  // namespace kv
