#include "viewer/zlib_stream.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace kv {

struct ZlibStream::Impl {
    z_stream stream{};
    bool headerSkipped = false;
    Bytes buffer = Bytes(kChunk);
    ~Impl() { inflateEnd(&stream); }
};

std::unique_ptr<ZlibStream> ZlibStream::make() {
    auto impl = std::make_unique<Impl>();
    // Negative window bits: raw DEFLATE, the header being ours to skip.
    if (inflateInit2(&impl->stream, -MAX_WBITS) != Z_OK) return nullptr;
    return std::unique_ptr<ZlibStream>(new ZlibStream(std::move(impl)));
}

ZlibStream::ZlibStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZlibStream::~ZlibStream() = default;

std::optional<Bytes> ZlibStream::inflate(ByteView data, std::size_t limit) {
    Impl& s = *impl_;
    if (!s.headerSkipped) {
        if (data.size() < 2) return Bytes{};
        data = data.subspan(2);
        s.headerSkipped = true;
    }
    Bytes out;
    if (data.empty()) return out;
    // zlib counts in uInt; our blocks are far below that, but never trust a caller's size.
    if (data.size() > UINT_MAX) return std::nullopt;
    s.stream.next_in = const_cast<Bytef*>(data.data());
    s.stream.avail_in = static_cast<uInt>(data.size());
    for (;;) {
        // One byte past the limit shows whether the block wanted more than it may have.
        std::size_t room = std::min(kChunk, limit + 1 - out.size());
        s.stream.next_out = s.buffer.data();
        s.stream.avail_out = static_cast<uInt>(room);
        int status = ::inflate(&s.stream, Z_SYNC_FLUSH);
        std::size_t produced = room - s.stream.avail_out;
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return std::nullopt;
        out.insert(out.end(), s.buffer.begin(), s.buffer.begin() + produced);
        if (out.size() > limit) return std::nullopt;
        if (status == Z_STREAM_END) break;
        if (s.stream.avail_in == 0 && s.stream.avail_out != 0) break;
        // No progress with input left and room to write: the data cannot go on.
        if (status == Z_BUF_ERROR && produced == 0) {
            if (s.stream.avail_in == 0) break;
            return std::nullopt;
        }
    }
    s.stream.next_in = nullptr;
    s.stream.avail_in = 0;
    return out;
}

}  // namespace kv
