#pragma once

// What an RFB server sends, built byte by byte for the VNC client's tests and fuzz seeds.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/runtime/bytes.h"

namespace kv::test::rfb {

inline Bytes u16(std::uint16_t v) {
    Bytes b;
    appendBE16(b, v);
    return b;
}
inline Bytes u32(std::uint32_t v) {
    Bytes b;
    appendBE32(b, v);
    return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) append(out, p);
    return out;
}

inline Bytes version(std::string_view v = "RFB 003.008\n") { return toBytes(v); }
inline Bytes securityTypes(std::initializer_list<std::uint8_t> types) {
    Bytes out{static_cast<std::uint8_t>(types.size())};
    out.insert(out.end(), types.begin(), types.end());
    return out;
}
inline Bytes securityOk() { return u32(0); }
inline Bytes serverInit(std::uint16_t w, std::uint16_t h, std::string_view name) {
    Bytes out = cat({u16(w), u16(h), Bytes(16, 0), u32(static_cast<std::uint32_t>(name.size()))});
    append(out, asBytes(name));
    return out;
}
// Everything up to the first update request, with security type 1.
inline Bytes handshakeNone(std::uint16_t w, std::uint16_t h, std::string_view name = "desk") {
    return cat({version(), securityTypes({1}), securityOk(), serverInit(w, h, name)});
}

inline Bytes updateHeader(std::uint16_t rects) { return cat({Bytes{0, 0}, u16(rects)}); }
inline Bytes rectHeader(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                        std::int32_t encoding) {
    return cat({u16(x), u16(y), u16(w), u16(h), u32(static_cast<std::uint32_t>(encoding))});
}
// Little-endian 32-bit pixels as the client's pixel format asks.
inline Bytes rawPixels(const std::vector<std::uint32_t>& pixels) {
    Bytes out;
    for (std::uint32_t p : pixels) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(p >> (8 * i)));
    }
    return out;
}
inline Bytes cpixel(std::uint32_t p) {
    return {static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8),
            static_cast<std::uint8_t>(p >> 16)};
}

// The server's side of a connection's one DEFLATE stream: each block ends with a sync flush,
// and only the first carries the zlib header.
class Deflater {
  public:
    Deflater() { deflateInit(&s_, 6); }
    ~Deflater() { deflateEnd(&s_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    Bytes block(ByteView plain) {
        Bytes out(deflateBound(&s_, plain.size()) + 64);
        s_.next_in = const_cast<Bytef*>(plain.data());
        s_.avail_in = static_cast<uInt>(plain.size());
        s_.next_out = out.data();
        s_.avail_out = static_cast<uInt>(out.size());
        deflate(&s_, Z_SYNC_FLUSH);
        // Shrinking by erase: GCC cannot see that resize never grows here and warns.
        out.erase(out.end() - static_cast<std::ptrdiff_t>(s_.avail_out), out.end());
        return out;
    }
    // A ZRLE rectangle's body: the length, then the block.
    Bytes zrle(ByteView plain) {
        Bytes b = block(plain);
        return cat({u32(static_cast<std::uint32_t>(b.size())), b});
    }

  private:
    z_stream s_{};
};

}  // namespace kv::test::rfb
