/*
 * Turns received bytes into frames and builds the headers of outgoing ones. FrameDecoder::feed
 * switches between gathering a header and gathering a payload, and keeps the unfinished part in
 * members so the next call can resume at any byte. startFrame stands between the two states and
 * checks the header against the current limits. Both FrameEncoder calls go through
 * writeFrameHeader, which alone sets the byte order.
 */
#include "protocol/frame.h"

#include <algorithm>
#include <cstring>

namespace kv {

// The values are contiguous, so a range test covers them; a new kind has to widen the bounds as
// well as the enum.
std::optional<FrameKind> frameKindFrom(std::uint8_t kind) {
    if (kind >= 10 && kind <= 12) return static_cast<FrameKind>(kind);
    return std::nullopt;
}

std::optional<RecordType> recordTypeFrom(std::uint8_t type) {
    if (type >= 1 && type <= 4) return static_cast<RecordType>(type);
    return std::nullopt;
}

std::optional<AccessResult> accessResultFrom(std::uint8_t result) {
    if (result >= 1 && result <= 3) return static_cast<AccessResult>(result);
    return std::nullopt;
}

bool FrameDecoder::startFrame(const std::uint8_t* header) {
    // Stored before the checks, so that frameKind() and frameLength() also describe a header that
    // was refused.
    kind_ = header[0];
    length_ = readBE32(header + 1);
    const auto limit = limits_(kind_);
    if (!limit) {
        error_ = frameKindRefusedError();
        return false;
    }
    if (length_ > *limit) {
        error_ = frameTooLongError();
        return false;
    }
    return true;
}

Result<void, std::error_code> FrameDecoder::feed(ByteView data, Sink onFrame) {
    if (error_) return fail(error_);
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    while (n > 0) {
        if (!inPayload_) {
            const std::uint8_t* header;
            // A whole header is read where it lies; a split one is gathered in header_. With 3
            // bytes already held, take is at most 2.
            if (headerHave_ == 0 && n >= kFrameHeaderSize) {
                header = p;
                p += kFrameHeaderSize;
                n -= kFrameHeaderSize;
            } else {
                std::size_t take = std::min(kFrameHeaderSize - headerHave_, n);
                std::memcpy(header_.data() + headerHave_, p, take);
                headerHave_ += take;
                p += take;
                n -= take;
                if (headerHave_ < kFrameHeaderSize) break;
                header = header_.data();
            }
            headerHave_ = 0;
            if (!startFrame(header)) return fail(error_);
            // An empty payload passes here even when n is 0, so its frame is delivered without
            // waiting for another chunk.
            if (n >= length_) {
                // The whole payload is in this chunk: hand it over in place.
                onFrame(kind_, ByteView(p, length_));
                p += length_;
                n -= length_;
                continue;
            }
            inPayload_ = true;
            payload_.clear();
        }
        std::size_t want = length_ - payload_.size();
        std::size_t take = std::min(want, n);
        // For a 1,000,000-byte frame arriving in small chunks, the first bytes reserve 262,144,
        // the next step doubles that to 524,288, and the last is cut from 1,048,576 to 1,000,000.
        if (payload_.size() + take > payload_.capacity()) {
            // Grow with the bytes that arrive, never past the announced length.
            std::size_t next = std::max({payload_.size() + take, payload_.capacity() * 2,
                                         std::min<std::size_t>(kFirstReserve, length_)});
            payload_.reserve(std::min<std::size_t>(next, length_));
        }
        payload_.insert(payload_.end(), p, p + take);
        p += take;
        n -= take;
        if (payload_.size() == length_) {
            // Cleared before the callback, which then sees a decoder waiting for a header.
            inPayload_ = false;
            onFrame(kind_, payload_);
            if (payload_.capacity() > kRetainedCapacity)
                Bytes().swap(payload_);
            else
                payload_.clear();
        }
    }
    return {};
}

std::size_t FrameDecoder::bytesNeeded() const {
    if (inPayload_) return length_ - payload_.size();
    return kFrameHeaderSize - headerHave_;
}

Result<void, std::error_code> writeFrameHeader(std::span<std::uint8_t, kFrameHeaderSize> out,
                                               std::uint64_t payloadLength,
                                               std::optional<std::uint8_t> kind) {
    // Has to come before the narrowing below, which would turn a length of 2^32 + 1 into 1.
    if (payloadLength > UINT32_MAX) return fail(frameTooLongError());
    out[0] = kind.value_or(kDefaultFrameKind);
    auto length = static_cast<std::uint32_t>(payloadLength);
    // Most significant byte first: 258 is written as 0, 0, 1, 2.
    out[1] = static_cast<std::uint8_t>(length >> 24);
    out[2] = static_cast<std::uint8_t>(length >> 16);
    out[3] = static_cast<std::uint8_t>(length >> 8);
    out[4] = static_cast<std::uint8_t>(length);
    return {};
}

Result<FrameEncoder::Header, std::error_code> FrameEncoder::header(
    std::uint64_t payloadLength, std::optional<std::uint8_t> kind) {
    Header h;
    if (auto r = writeFrameHeader(h, payloadLength, kind); !r) return fail(r.error());
    return h;
}

Result<Bytes, std::error_code> FrameEncoder::encode(ByteView payload,
                                                    std::optional<std::uint8_t> kind) {
    // Checked before allocating. It is the one failure writeFrameHeader has, so the result can be
    // dropped below.
    if (payload.size() > UINT32_MAX) return fail(frameTooLongError());
    Bytes out(kFrameHeaderSize + payload.size());
    (void)writeFrameHeader(std::span<std::uint8_t, kFrameHeaderSize>(out.data(), kFrameHeaderSize),
                           payload.size(), kind);
    // memcpy must not be given a null pointer even for 0 bytes, and an empty view may hold one.
    if (!payload.empty())
        std::memcpy(out.data() + kFrameHeaderSize, payload.data(), payload.size());
    return out;
}

}  // namespace kv
