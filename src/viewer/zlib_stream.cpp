#include "viewer/zlib_stream.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdint>

namespace kv {

struct ZlibStream::Impl {
    inflate_state stream{};  // keeps the 32 KiB window that later blocks refer back to
    bool headerSkipped = false;
    Bytes out;  // grows to the largest block's output and stays: no allocation per block
};

std::unique_ptr<ZlibStream> ZlibStream::make() {
    auto impl = std::make_unique<Impl>();
    isal_inflate_init(&impl->stream);
    // Raw DEFLATE, the header being ours to skip.
    impl->stream.crc_flag = ISAL_DEFLATE;
    return std::unique_ptr<ZlibStream>(new ZlibStream(std::move(impl)));
}

ZlibStream::ZlibStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZlibStream::~ZlibStream() = default;

std::optional<ByteView> ZlibStream::inflate(ByteView data, std::size_t limit) {
    Impl& s = *impl_;
    if (!s.headerSkipped) {
        if (data.size() < 2) return ByteView{};
        data = data.subspan(2);
        s.headerSkipped = true;
    }
    if (data.empty()) return ByteView{};
    // igzip counts in 32 bits; our blocks are far below that, but never trust a caller's size.
    if (data.size() > UINT32_MAX) return std::nullopt;
    s.stream.next_in = const_cast<std::uint8_t*>(data.data());
    s.stream.avail_in = static_cast<std::uint32_t>(data.size());
    // One byte past the limit shows whether the block wanted more than it may have.
    const std::size_t room = limit + 1;
    std::size_t produced = 0;
    for (;;) {
        if (produced == std::min(s.out.size(), room)) {
            if (produced == room) return std::nullopt;
            // Grown as output comes, so a small block never claims its whole bound.
            s.out.resize(std::min(room, std::max(kChunk, 2 * s.out.size())));
        }
        const std::size_t space = std::min(s.out.size(), room) - produced;
        s.stream.next_out = s.out.data() + produced;
        s.stream.avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(space, UINT32_MAX));
        const std::uint32_t before = s.stream.avail_out;
        const int status = isal_inflate(&s.stream);
        produced += before - s.stream.avail_out;
        if (status != ISAL_DECOMP_OK) return std::nullopt;
        // Room left over: the input is used up, or the stream has ended.
        if (s.stream.avail_out != 0) break;
    }
    if (produced > limit) return std::nullopt;
    s.stream.next_in = nullptr;
    s.stream.avail_in = 0;
    return ByteView(s.out.data(), produced);
}

}  // namespace kv
