#pragma once

// The client side of RFB 3.8 as one resumable state machine: bytes from the server go in as they
// arrive, in chunks of any size, and every step that has its bytes runs at once; nothing waits.
// The machine does no I/O itself: what it sends and what it finds go to its delegate.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/bytes.h"
#include "platform/runtime/clock.h"
#include "viewer/picture.h"
#include "viewer/vnc_error.h"

namespace kv {

class ZlibStream;

struct VNCCredentials {
    std::string username;  // may be empty: then only VNC authentication or none is possible
    std::string password;
};

// Client messages, byte for byte.
namespace rfb {
inline constexpr int kMaxSide = 8192;
Bytes protocolVersion();  // "RFB 003.008\n"
Bytes clientInit();       // shared: other viewers stay connected
// 32 bits per pixel, depth 24, little-endian, true colour, red at 16, green 8, blue 0: each pixel
// is a BGRA word in memory.
Bytes setPixelFormat();
Bytes setEncodings();  // ZRLE, CopyRect, Raw, DesktopSize
Bytes framebufferUpdateRequest(bool incremental, int width, int height);
Bytes pointerEvent(std::uint8_t buttonMask, std::uint16_t x, std::uint16_t y);
Bytes keyEvent(bool down, std::uint32_t keysym);
}  // namespace rfb

// Bytes received and not yet used: those held from earlier chunks, then the chunk being read,
// which is only lent. Most of what a chunk brings is read in place; only what is left of it
// when it ends, and the tail of a field that began in an earlier chunk, are copied. Reading
// advances `head`; the used front is dropped only once it is at least half the buffer, so a large
// message costs one move, not one per chunk.
class ByteStream {
  public:
    // The chunk to read next, after what is held; it must outlive every read until keepRest().
    void lend(ByteView chunk);
    // Holds what is left of the lent chunk, which may then go.
    void keepRest();
    std::size_t available() const { return held() + lent_.size(); }
    bool has(std::size_t n) const { return available() >= n; }
    // Exactly n bytes; only when has(n). The view lasts until the next read.
    ByteView take(std::size_t n);
    std::uint8_t u8() { return take(1)[0]; }
    std::uint16_t u16();
    std::uint32_t u32();
    // Drops up to n bytes; returns how many.
    std::size_t skip(std::size_t n);
    std::size_t capacityInUse() const { return buffer_.size(); }

  private:
    std::size_t held() const { return buffer_.size() - head_; }
    void hold(ByteView bytes);
    // Drops n held bytes.
    void release(std::size_t n);

    Bytes buffer_;
    std::size_t head_ = 0;
    ByteView lent_;
};

class VNCProtocol {
  public:
    class Delegate {
      public:
        virtual ~Delegate() = default;
        // One complete client message.
        virtual void sendBytes(Bytes message) = 0;
        // The framebuffer now has this (clamped) size: at ServerInit and on every change of it.
        virtual void framebufferResized(int width, int height) = 0;
        // The handshake is done and the first update was asked for.
        virtual void ready(const std::string& name, int width, int height) = 0;
        // The server announced a new desktop size (as announced, not clamped); not again for
        // the size it announced last.
        virtual void desktopResized(int width, int height) = 0;
        // One rectangle of an update was applied (0 Raw, 1 CopyRect, 16 ZRLE, -223 DesktopSize).
        virtual void rectangleApplied(std::int32_t /*encoding*/) {}
        // A whole update was painted: `width` x `height` BGRA pixels, rows packed. `changed`
        // is false when the update neither painted nor resized anything since the last one.
        virtual void updateComplete(const std::uint32_t* pixels, int width, int height,
                                    bool changed) = 0;
        // Asked before every step: once true, the machine stops where it is, without an error.
        virtual bool stopRequested() const { return false; }
    };

    // Server texts we keep: a longer reason is not read at all, a longer name is cut.
    static constexpr std::size_t kMaxReasonLength = 1023;
    static constexpr std::size_t kMaxNameLength = 1024;
    static constexpr std::uint32_t kMaxCutText = 8u << 20;
    static constexpr std::uint32_t kMaxZrleBlock = 64u << 20;
    // What one update may paint: this many framebuffers' worth of rectangles (servers send the
    // changed region once), and never less than this many pixels on a small screen.
    static constexpr std::uint64_t kUpdateAreas = 4;
    static constexpr std::uint64_t kMinUpdatePixels = 1u << 16;
    // A new size costs a whole new framebuffer and picture: this many in any second at most.
    static constexpr std::size_t kMaxResizesPerSecond = 3;

    // `clock` measures how often the size changes; it must outlive the machine.
    VNCProtocol(VNCCredentials credentials, Delegate& delegate, const Clock& clock);
    ~VNCProtocol();
    VNCProtocol(const VNCProtocol&) = delete;
    VNCProtocol& operator=(const VNCProtocol&) = delete;

    // Takes the next bytes from the server and runs every step they complete. An error ends the
    // session: it is returned once, and later calls do nothing.
    std::optional<VNCError> receive(ByteView chunk);
    // The server ended the stream: the error to report (none once an error was returned).
    std::optional<VNCError> ended();

    bool isReady() const;
    int width() const { return width_; }
    int height() const { return height_; }
    const std::vector<std::uint32_t>& framebuffer() const { return framebuffer_; }
    // The areas painted since the last update was published, as the rectangles announced them
    // (the whole framebuffer after a resize); inside updateComplete, that update's.
    const std::vector<viewer::PictureArea>& painted() const { return painted_; }
    // Bytes held for steps that have not all their input yet.
    std::size_t buffered() const { return in_.capacityInUse(); }

  private:
    enum class Step {
        version,
        typeCount,
        typesReasonLength,
        typesReason,
        types,
        ardParameters,
        ardKeys,
        vncChallenge,
        securityResult,
        resultReasonLength,
        resultReason,
        serverInit,
        serverName,
        messageType,
        updateHeader,
        rectHeader,
        rawRows,
        copyRect,
        zrleLength,
        zrleData,
        colourMapHeader,
        cutTextHeader,
        skip,
        failed,
    };
    struct Rect {
        int x = 0, y = 0, w = 0, h = 0;
        std::int32_t encoding = 0;
    };
    enum class Progress { more, wait };
    using Outcome = std::optional<VNCError>;

    // Runs one step; `progress` says whether another can follow without new bytes.
    Outcome runStep(Progress& progress);
    Outcome chooseSecurity(ByteView offered);
    Outcome finishInit();
    Outcome nextRect();
    Outcome startRect();
    Outcome desktopSize();
    Outcome copyRect(int sx, int sy);
    void resizeFramebuffer(int w, int h);
    Outcome decodeZrle(ByteView data);

    VNCCredentials credentials_;
    Delegate& delegate_;
    const Clock& clock_;
    std::unique_ptr<ZlibStream> zlib_;
    ByteStream in_;
    Step step_ = Step::version;
    std::size_t needed_ = 0;  // the pending length of a reason, name, key or block
    Bytes generator_;
    std::string name_;
    std::size_t nameSkip_ = 0;
    std::uint64_t skipLeft_ = 0;
    int rectsLeft_ = 0;
    // The update in progress: pixels its rectangles covered and whether it resized.
    std::uint64_t updatePixels_ = 0;
    bool updateResized_ = false;
    std::vector<viewer::PictureArea> painted_;
    Rect rect_;
    int rawRow_ = 0;
    int width_ = 0, height_ = 0;
    // The size as the server last announced it, and when the last few changes of it came.
    int announcedWidth_ = 0, announcedHeight_ = 0;
    std::array<MonoTime, kMaxResizesPerSecond> resizedAt_{};
    std::size_t resizes_ = 0;
    std::vector<std::uint32_t> framebuffer_;
};

}  // namespace kv
