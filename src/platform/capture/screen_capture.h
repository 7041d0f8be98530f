#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/geometry.h"
#include "platform/codec/picture.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/result.h"

namespace kv::capture {

enum class CaptureError {
    unavailable,  // no X server, or one without the extensions capture needs
    noWindow,     // the window to capture does not exist, is not shown, or went away
    badSettings,  // an output size or frame rate out of range
    failed,       // the server stopped answering
    // An area capture's displays changed size or place (RandR): the area no longer means what
    // it meant, so the capture ends and its owner chooses again.
    layoutChanged,
};

struct CaptureSource {
    enum class Kind { area, window };
    Kind kind = Kind::area;
    Rect area;                 // Kind::area: part of the root window, usually a display's bounds
    std::uint32_t window = 0;  // Kind::window: one window, without what overlaps it

    static CaptureSource display(Rect bounds) { return {Kind::area, bounds, 0}; }
    static CaptureSource ofWindow(std::uint32_t id) { return {Kind::window, {}, id}; }
};

struct CaptureConfig {
    static constexpr int kMaxSide = 8192;
    static constexpr double kMaxFps = 240;

    CaptureSource source;
    // Size of the pictures (even, 2...kMaxSide); the source is scaled to fill it.
    int width = 0;
    int height = 0;
    double fps = 60;           // frames per second at most, 1...kMaxFps
    bool showsCursor = false;  // draw the pointer into the pictures
    // Top-level windows painted out of every picture, decorations included, wherever they are
    // shown: this program's own, whose content is for the local user only. Asked on the capture
    // queue at every frame; empty: none.
    std::function<std::vector<std::uint32_t>()> excludedWindows;
    // Where the pictures come from; the stream's owner keeps it to release them when the stream
    // ends. Null: a pool of the capture's own.
    std::shared_ptr<codec::PicturePool> pool;
};

enum class FrameStatus {
    complete,  // new content: picture holds it
    idle,      // nothing changed since the last complete frame: no picture
};

struct CaptureSample {
    FrameStatus status = FrameStatus::idle;
    codec::PicturePtr picture;
    MonoTime captureTime{};  // when the frame was taken, on the monotonic clock
    Rect sourceFrame;        // where the captured content is on the desktop
    Duration grabTime{};     // reading the changed pixels from the server
    Duration convertTime{};  // drawing the pointer, scaling and converting to YUV

    // The capture time in whole microseconds, the time stamp frames carry on the wire.
    std::uint64_t timestampMicros() const {
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(captureTime.time_since_epoch());
        return us.count() > 0 ? static_cast<std::uint64_t>(us.count()) : 0;
    }
};

// A running capture of a screen area or a window at up to a given frame rate. Every tick of the
// frame timer produces a sample: complete when the content (or the drawn pointer) changed, idle
// otherwise. While nothing changes the ticks are a few a second, unless the pointer is drawn in;
// a change wakes the next one. All X work and both handlers run on the capture queue; the members
// may be called from any thread except from inside a handler, where only setOutputSize and stop may
// be used.
class ScreenCapture {
  public:
    using SampleHandler = std::function<void(const CaptureSample&)>;
    // The capture ended by itself (the window went away, the server closed).
    using StopHandler = std::function<void(CaptureError)>;

    virtual ~ScreenCapture() = default;

    virtual Result<void, CaptureError> start(SampleHandler onSample, StopHandler onStop) = 0;
    virtual void stop() = 0;
    // Later pictures have the new size; the next sample is complete.
    virtual Result<void, CaptureError> setOutputSize(int width, int height) = 0;
    // Takes one sample now, outside the timer (tests, benchmarks); nothing after the capture ended.
    virtual std::optional<CaptureSample> captureNow() = 0;

    // When the consumer can next take a frame. A tick waits until then, less the time a capture
    // takes, so the picture taken is the newest when it is used and no tick's work is thrown
    // away; the frame rate stays a ceiling. MonoTime::max(): not until the consumer calls
    // resume() (asked again every frame interval meanwhile). Called on the capture queue;
    // empty: every tick.
    using Pacer = std::function<MonoTime()>;
    virtual void setPacer(Pacer pacer) { (void)pacer; }
    // The consumer's moment may have come earlier: a tick the pacer holds back asks it again now,
    // within the frame rate. Any thread, handlers included.
    virtual void resume() {}
};

// Capture over X11: MIT-SHM reads (plain GetImage without it), Damage to read only what changed,
// Composite for a window's own contents, XFixes for the pointer.
Result<std::unique_ptr<ScreenCapture>, CaptureError> makeX11ScreenCapture(
    std::shared_ptr<Queue> queue, const Clock& clock, const CaptureConfig& config,
    const std::string& displayName = {});

}  // namespace kv::capture
