#pragma once

// The screen stream of one client session: captures a display or one application's window,
// encodes it as HEVC, paces it by the client's frame acknowledgements, adapts bit rate, in-flight
// window and resolution, and reports the pointer.
//
// Threads: start, stop and the pointer-shape timer run on the main queue; captured samples, the
// adaptation, keyframe requests and acknowledgements on the capture queue ("korvaline.capture");
// pointer positions of a separately drawn pointer on "korvaline.cursor"; encoded frames are sent
// from the encoder's own thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/screen_streaming.h"
#include "host/stream_error.h"
#include "host/stream_settings.h"
#include "platform/capture/screen_capture.h"
#include "platform/codec/packet_pool.h"
#include "platform/codec/picture.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/result.h"
#include "protocol/messages/video_records.h"

namespace kv {

class DisplayWake;
class EncoderPool;
class WindowSystem;
namespace capture {
class DisplayServer;
}

// What the streamer needs of an encoder; VideoEncoder in production.
class StreamEncoder {
  public:
    // The frame is lent: its buffer goes back to the stream's packet pool afterwards.
    using OutputHandler =
        std::function<void(const std::optional<VideoFormat>& format, const VideoFrame& frame)>;
    struct Params {
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::int64_t fps = 60;
        std::int64_t keyframeIntervalSeconds = 20;
        double bitrateMbps = 30;
        // The stream's buffers for encoded frames; null: none kept.
        std::shared_ptr<codec::PacketPool> packets;
    };
    using Factory = std::function<Result<std::unique_ptr<StreamEncoder>, StreamError>(
        const Params& params, OutputHandler onOutput)>;

    virtual ~StreamEncoder() = default;
    virtual std::int64_t width() const = 0;
    virtual std::int64_t height() const = 0;
    virtual void forceKeyframe() = 0;
    virtual void setBitrate(double mbps) = 0;
    virtual void encode(codec::PicturePtr picture, MonoTime presentationTime) = 0;
    // When a new picture would be encoded at once; the capture waits for it (MonoTime::max():
    // until the ready handler speaks). Any thread.
    virtual MonoTime readyAt() const { return MonoTime::min(); }
    // Called on any thread when readyAt() may have moved earlier.
    virtual void setReadyHandler(std::function<void()> handler) { (void)handler; }
    // How long an ordinary picture takes to encode; zero while unknown. Any thread.
    virtual Duration frameTime() const { return Duration::zero(); }
    // Delivers what is waiting and releases the encoder.
    virtual void invalidate() = 0;

    // VideoEncoder on the scheduler's queues, its codec taken from the pool and given back to
    // it; null: a codec opened for each encoder.
    static Factory videoEncoderFactory(Scheduler& scheduler,
                                       std::shared_ptr<EncoderPool> encoders = nullptr);
};

using CaptureFactory =
    std::function<Result<std::unique_ptr<capture::ScreenCapture>, capture::CaptureError>(
        std::shared_ptr<Queue> queue, const capture::CaptureConfig& config)>;

struct ScreenStreamerHost {
    Scheduler& scheduler;
    // Pointer, pointer image, displays and windows. Null: every start fails with noDisplay.
    std::shared_ptr<capture::DisplayServer> display;
    // Main thread; application capture shapes the window through it. Null: no application
    // capture.
    WindowSystem* windows = nullptr;
    // Lights the display before a start and keeps it awake while streaming. Null: neither.
    DisplayWake* wake = nullptr;
    // Empty: X11 capture of $DISPLAY.
    CaptureFactory makeCapture;
    // Empty: VideoEncoder, on codecs from `encoders`.
    StreamEncoder::Factory makeEncoder;
    // The codecs that streams let go of, for the next stream of their size: one for the whole
    // program, so that sessions share them. Null: the streamer keeps its own (for the default
    // makeEncoder only).
    std::shared_ptr<EncoderPool> encoders;
    // An application's name for the stream title; empty or nothing: the window's title.
    std::function<std::optional<std::string>(std::int32_t pid)> appName;
    // Called on the main queue with each log line. Empty: "remote-access.log".
    std::function<void(const std::string& line)> log;
    // This program's top-level windows, painted out of every picture; asked on the capture
    // queue. Empty: none.
    std::function<std::vector<std::uint32_t>()> ownWindows;
};

class ScreenStreamer final : public ScreenStreaming {
  public:
    static constexpr const char* kCaptureQueueLabel = "korvaline.capture";
    static constexpr const char* kCursorQueueLabel = "korvaline.cursor";
    static constexpr Duration kCursorInterval = std::chrono::milliseconds(8);
    static constexpr Duration kConservativeCursorInterval = std::chrono::milliseconds(16);
    static constexpr Duration kShapeInterval = std::chrono::milliseconds(100);
    // Where the server tells pointer motion: a look for the moves it does not tell, the pointer
    // warped by an application.
    static constexpr Duration kWarpLookInterval = std::chrono::milliseconds(250);
    static constexpr Duration kWindowSettleTime = std::chrono::milliseconds(300);
    // An injected pointer move is reported where it put the pointer for this long.
    static constexpr double kInjectedMoveHold = 0.25;
    static constexpr double kCursorThreshold = 0.0005;
    static constexpr std::int64_t kWindowRefreshSamples = 20;
    static constexpr double kMinWindowSide = 60;
    // The failure text of a start overtaken by a newer start or a stop.
    static constexpr const char* kCancelledText = "Avvio dello streaming annullato.";
    static constexpr const char* kCaptureFailedText =
        "Impossibile avviare la cattura dello schermo.";
    static constexpr const char* kDisplayTitle = "Schermo del computer";

    explicit ScreenStreamer(ScreenStreamerHost host);
    // Stops a running stream; main thread.
    ~ScreenStreamer() override;
    ScreenStreamer(const ScreenStreamer&) = delete;
    ScreenStreamer& operator=(const ScreenStreamer&) = delete;

    void setOnStats(std::function<void(double fps, double mbps)> onStats) override;
    void setOnStopped(std::function<void(std::optional<std::string> reason)> onStopped) override;
    void setOnLayoutChanged(std::function<void()> onLayoutChanged) override;
    void setSeparateCursor(bool value) override;
    void setConservativeStart(bool value) override;

    void start(const StreamRequest& request, std::shared_ptr<PeerConnection> peer,
               StartDone done) override;
    void stop(std::function<void()> done) override;

    void requestKeyframe() override;
    void frameAcknowledged(std::uint64_t timestamp) override;
    Rect contentFrame() const override;
    void noteInjectedMove(Point position, double uptime) override;

    std::optional<CaptureTarget> captureTarget() const override;
    void raiseCapturedWindow() override;
    int activeDisplayCount() const override;

    // The current bit rate and tier, read on the capture queue (tests, diagnostics).
    struct Adaptive {
        double bitrate = 0;
        int tier = 0;
        bool tierLocked = false;
        std::int64_t encoderWidth = 0;
        std::int64_t encoderHeight = 0;
    };
    Adaptive adaptiveState();
    // Pictures of this streamer's pool that still exist; none once a stream has ended.
    std::size_t picturesInMemory() const;
    // Encoded-frame buffers of this streamer's pool that still exist; none once a stream has
    // ended.
    std::size_t packetsInMemory() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kv
