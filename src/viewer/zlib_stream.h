#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "platform/runtime/bytes.h"

namespace kv {

// The one DEFLATE stream of a VNC connection: ZRLE blocks continue it, so its state lives as
// long as the connection. The first block starts with the 2-byte zlib header, which is skipped
// rather than checked: the stream itself never ends and carries no checksum we could use.
// Inflated by ISA-L's igzip, which does the same work in about half zlib's time (vnc_bench).
class ZlibStream {
  public:
    static constexpr std::size_t kChunk = 256 * 1024;

    // nullptr when no stream can be set up.
    static std::unique_ptr<ZlibStream> make();
    ~ZlibStream();
    ZlibStream(const ZlibStream&) = delete;
    ZlibStream& operator=(const ZlibStream&) = delete;

    // Everything this block inflates to, or nullopt on corrupt data or when the output would
    // pass `limit` bytes (a small block must not balloon into gigabytes). The view lasts until
    // the next call: the bytes live in a buffer the stream reuses.
    std::optional<ByteView> inflate(ByteView data, std::size_t limit);

  private:
    struct Impl;
    explicit ZlibStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv
