#pragma once

// The frame layer under every peer connection, TCP and QUIC alike: a 5-byte header (kind byte,
// big-endian 32-bit payload length) followed by the payload. The codec is transport-neutral:
// the transport feeds received bytes in whatever chunks it gets and writes encoded headers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <type_traits>
#include <utility>

#include "platform/runtime/bytes.h"
#include "platform/runtime/result.h"

namespace kv {

enum class FrameKind : std::uint8_t { handshake = 10, record = 11, knock = 12 };
// The first plaintext byte of a sealed record.
enum class RecordType : std::uint8_t {
    control = 1,
    videoFormat = 2,
    videoFrame = 3,
    accessResult = 4
};
// The one-byte payload of an access-result record.
enum class AccessResult : std::uint8_t { granted = 1, denied = 2, approvalRequired = 3 };

inline constexpr std::size_t kFrameHeaderSize = 5;
inline constexpr std::uint32_t kMaxHandshakeFrameLength = 0x10000;  // 65,536
inline constexpr std::uint32_t kMaxKnockFrameLength = 128;
inline constexpr std::uint32_t kMaxFrameLength = 0x4000000;  // 64 MiB, records and unknown kinds
inline constexpr std::uint8_t kDefaultFrameKind = static_cast<std::uint8_t>(FrameKind::record);

// Absent for any byte that is not a frame kind.
std::optional<FrameKind> frameKindFrom(std::uint8_t kind);
std::optional<RecordType> recordTypeFrom(std::uint8_t type);
std::optional<AccessResult> accessResultFrom(std::uint8_t result);

// The largest payload accepted on input for a kind byte.
constexpr std::uint32_t maxFrameLength(std::uint8_t kind) {
    switch (kind) {
        case static_cast<std::uint8_t>(FrameKind::handshake):
            return kMaxHandshakeFrameLength;
        case static_cast<std::uint8_t>(FrameKind::knock):
            return kMaxKnockFrameLength;
        default:
            return kMaxFrameLength;
    }
}

// maxFrameLength as a decoder's limits: every kind taken.
constexpr std::optional<std::uint32_t> maxEstablishedFrameLength(std::uint8_t kind) {
    return maxFrameLength(kind);
}

// Until the handshake has ended a connection takes only the frames the handshake uses, each no
// larger than it needs, so a peer that has not authenticated cannot make it hold record-sized
// frames. An access result is a 1-byte payload sealed with a 16-byte tag; the rest is slack.
inline constexpr std::uint32_t kMaxAccessResultFrameLength = 64;

// The largest payload a server takes before access is granted: hellos, finishes and knocks.
// Absent: the kind is refused whatever its length.
constexpr std::optional<std::uint32_t> maxServerHandshakeFrameLength(std::uint8_t kind) {
    if (kind == static_cast<std::uint8_t>(FrameKind::handshake)) return kMaxHandshakeFrameLength;
    if (kind == static_cast<std::uint8_t>(FrameKind::knock)) return kMaxKnockFrameLength;
    return std::nullopt;
}
// The same for a client until its access result grants access: the server hello and access
// results.
constexpr std::optional<std::uint32_t> maxClientHandshakeFrameLength(std::uint8_t kind) {
    if (kind == static_cast<std::uint8_t>(FrameKind::handshake)) return kMaxHandshakeFrameLength;
    if (kind == static_cast<std::uint8_t>(FrameKind::record)) return kMaxAccessResultFrameLength;
    return std::nullopt;
}

// The failure of a frame whose length is over its kind's limit (and of an encoder asked for a
// payload the header cannot describe): the POSIX error EMSGSIZE.
inline std::error_code frameTooLongError() { return std::make_error_code(std::errc::message_size); }
// The failure of a frame whose kind the decoder's limits refuse outright: EPROTO.
inline std::error_code frameKindRefusedError() {
    return std::make_error_code(std::errc::protocol_error);
}

// A non-owning callable reference, so the decoder's per-frame call needs no allocation.
template <class Signature>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
  public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef> &&
                                                std::is_invocable_r_v<R, F&, Args...>>>
    FunctionRef(F&& f)  // NOLINT: implicit on purpose, lambdas are passed directly
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, Args... args) -> R {
              return (*static_cast<std::add_pointer_t<F>>(o))(std::forward<Args>(args)...);
          }) {}
    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

  private:
    void* object_;
    R (*call_)(void*, Args...);
};

// Cuts a received byte stream into frames. A frame that arrives whole inside one chunk is handed
// over as a view into that chunk (no copy); one that spans chunks is assembled once in a buffer
// that grows with the bytes actually received, so an announced length alone reserves little.
// The length is checked on the header alone: an oversized frame fails the decoder with EMSGSIZE
// before any of its payload is taken (a refused kind with EPROTO), and the decoder stays failed.
class FrameDecoder {
  public:
    // kind is the header's byte as received (unknown kinds included); the payload view is valid
    // only during the call. The callback must not feed the same decoder.
    using Sink = FunctionRef<void(std::uint8_t kind, ByteView payload)>;
    // The largest payload taken for a kind byte; absent refuses the kind.
    using Limits = std::optional<std::uint32_t> (*)(std::uint8_t kind);

    // Applies from the next header on, so a frame's callback may change the limits for the frames
    // after it. By default every kind is taken up to maxFrameLength().
    void setLimits(Limits limits) { limits_ = limits; }

    // Delivers every frame completed by these bytes, in order.
    Result<void, std::error_code> feed(ByteView data, Sink onFrame);

    // How many more bytes the decoder needs before it can deliver or check anything: 5 at a frame
    // boundary (fewer once part of a header is in), else what is left of the current payload.
    std::size_t bytesNeeded() const;
    bool waitingForHeader() const { return !inPayload_; }
    bool failed() const { return static_cast<bool>(error_); }
    // The header of the frame being assembled, or of the one that failed the decoder.
    std::uint8_t frameKind() const { return kind_; }
    std::uint32_t frameLength() const { return length_; }
    // Bytes held for the frame being assembled (for tests of memory use).
    std::size_t bufferCapacity() const { return payload_.capacity(); }

    // Capacity kept between frames; larger buffers are released once their frame is delivered.
    static constexpr std::size_t kRetainedCapacity = 256 * 1024;
    // The most reserved ahead of the bytes received for a frame that spans chunks.
    static constexpr std::size_t kFirstReserve = 256 * 1024;

  private:
    bool startFrame(const std::uint8_t* header);

    std::array<std::uint8_t, kFrameHeaderSize> header_{};
    std::size_t headerHave_ = 0;
    bool inPayload_ = false;
    std::uint8_t kind_ = 0;
    std::uint32_t length_ = 0;
    Bytes payload_;
    std::error_code error_;
    Limits limits_ = &maxEstablishedFrameLength;
};

// Writes the 5-byte header for a payload of this length; kind defaults to 11 (record). Fails with
// EMSGSIZE for a length the 32-bit field cannot hold. The sender does not apply the input limits.
Result<void, std::error_code> writeFrameHeader(std::span<std::uint8_t, kFrameHeaderSize> out,
                                               std::uint64_t payloadLength,
                                               std::optional<std::uint8_t> kind = std::nullopt);

struct FrameEncoder {
    using Header = std::array<std::uint8_t, kFrameHeaderSize>;
    // The header alone, for transports that write header and payload as two buffers.
    static Result<Header, std::error_code> header(std::uint64_t payloadLength,
                                                  std::optional<std::uint8_t> kind = std::nullopt);
    // Header and payload in one buffer.
    static Result<Bytes, std::error_code> encode(ByteView payload,
                                                 std::optional<std::uint8_t> kind = std::nullopt);
    static Result<Bytes, std::error_code> encode(ByteView payload, FrameKind kind) {
        return encode(payload, static_cast<std::uint8_t>(kind));
    }
};

}  // namespace kv
