/*
 * Helpers for byte strings: joining, big-endian integers, hex and Base64 text, and comparison.
 * They keep no state apart from constant tables, and the two text decoders return nothing on
 * malformed input rather than a partial result.
 */
#include "platform/runtime/bytes.h"

#include <array>

namespace kv {

Bytes concat(std::initializer_list<ByteView> parts) {
    // The sizes are summed first so that the output is allocated once.
    std::size_t n = 0;
    for (auto p : parts) n += p.size();
    Bytes out;
    out.reserve(n);
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

void append(Bytes& out, ByteView more) { out.insert(out.end(), more.begin(), more.end()); }

void appendBE16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void appendBE32(Bytes& out, std::uint32_t v) {
    // The shift count is signed because the loop ends when it drops to -8; an unsigned one would
    // wrap and never end.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void appendBE64(Bytes& out, std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
// The caller guarantees four readable bytes. Each is widened before its shift, since a byte
// promoted to int could overflow at 24 bits. Building the value bytewise works for unaligned
// pointers and either host byte order.
std::uint32_t readBE32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
std::uint64_t readBE64(const std::uint8_t* p) {
    return (std::uint64_t{readBE32(p)} << 32) | readBE32(p + 4);
}

std::string toHex(ByteView b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (auto c : b) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<Bytes> fromHex(std::string_view hex) {
    // An odd length can't be whole bytes. Empty text gives an empty result, not a failure.
    if (hex.size() % 2) return std::nullopt;
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Both directions write into storage sized once: handshake messages carry kilobytes of keys and
// signatures as Base64, and appending a character at a time showed in their cost.
std::string base64Encode(ByteView b) {
    // Each started group of three bytes takes four characters. Filling with '=' up front leaves
    // the padding in place where the tail below writes nothing.
    std::string out((b.size() + 2) / 3 * 4, '=');
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 3 <= b.size(); i += 3, o += 4) {
        // Three bytes form 24 bits, cut into four 6-bit indexes: 4D 61 6E gives 19, 22, 5, 46,
        // which is "TWFu".
        const std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        o[0] = kB64[v >> 18];
        o[1] = kB64[(v >> 12) & 63];
        o[2] = kB64[(v >> 6) & 63];
        o[3] = kB64[v & 63];
    }
    if (std::size_t rest = b.size() - i; rest) {
        // One or two bytes remain, with the missing ones taken as zero: a lone 4D gives "TQ" and
        // keeps both '='.
        const std::uint32_t v = b[i] << 16 | (rest == 2 ? b[i + 1] << 8 : 0);
        o[0] = kB64[v >> 18];
        o[1] = kB64[(v >> 12) & 63];
        if (rest == 2) o[2] = kB64[(v >> 6) & 63];
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    // 0x80 marks a byte outside the alphabet, '=' included.
    static const std::array<std::uint8_t, 256> table = [] {
        std::array<std::uint8_t, 256> t{};
        t.fill(0x80);
        // Built once, from the encoder's alphabet, so both directions agree.
        for (int i = 0; i < 64; ++i)
            t[static_cast<unsigned char>(kB64[i])] = static_cast<std::uint8_t>(i);
        return t;
    }();
    if (text.size() % 4) return std::nullopt;
    if (text.empty()) return Bytes{};
    Bytes out(text.size() / 4 * 3);
    std::uint8_t* o = out.data();
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    // Can't wrap below zero: the length is a nonzero multiple of four by now.
    const std::size_t lastQuad = text.size() - 4;
    // Every quad but the last: four alphabet characters, three bytes.
    for (std::size_t i = 0; i < lastQuad; i += 4, o += 3) {
        const std::uint8_t a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]],
                           d = table[in[i + 3]];
        // Alphabet values stay below 64, so a single test of the combined bits finds a bad
        // character in any of the four places.
        if ((a | b | c | d) & 0x80) return std::nullopt;
        const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
    }
    // The last quad may end in one or two '=', and the bits they leave over must be zero.
    int pad = 0;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
        const unsigned char c = in[lastQuad + j];
        // In the first two places '=' falls through to the table and is rejected. Shifting by 6
        // here keeps the earlier characters at their usual bit positions.
        if (c == '=' && j >= 2) {
            ++pad;
            v <<= 6;
            continue;
        }
        const std::uint8_t d = table[c];
        // A character after padding is refused too, as in "TQ=A".
        if ((d & 0x80) || pad) return std::nullopt;
        v = v << 6 | d;
    }
    // This gives each byte string a single accepted spelling: "TQ==" leaves 0x4D0000 and passes,
    // while "TR==" leaves 0x4D1000 and fails.
    if (pad == 1 && (v & 0xff)) return std::nullopt;
    if (pad == 2 && (v & 0xffff)) return std::nullopt;
    // Three bytes are written whatever the padding, as the buffer has room for them; the resize
    // then cuts off the surplus.
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
    out.resize(out.size() - static_cast<std::size_t>(pad));
    return out;
}

bool constantTimeEqual(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences are gathered without an early exit, so the time does not depend on where the
    // contents differ. Unequal lengths return at once.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
    return diff == 0;
}

}  // namespace kv
