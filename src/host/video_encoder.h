#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/encoder_pool.h"
#include "host/stream_error.h"
#include "platform/codec/hevc_encoder.h"
#include "platform/codec/picture.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/result.h"
#include "protocol/messages/video_records.h"

namespace kv {

struct VideoEncoderOptions {
    codec::EncoderBackend backend = codec::EncoderBackend::automatic;
    // Where the buffers of encoded frames come from and go back to; null: none kept.
    std::shared_ptr<codec::PacketPool> packets;
    // Where the codec comes from and goes back to when the encoder is done; null: opened for
    // this encoder and closed with it.
    std::shared_ptr<EncoderPool> encoders;
};

// How long the next ordinary picture will take to encode, for pacing the capture. Keyframes (the
// first also pays for the encoder's start-up) say little about it and are left out; a stall
// counts as at most twice the estimate, so one slow frame cannot hold the capture back for the
// dozens of frames a moving average needs to forget it.
class EncodeTimeEstimate {
  public:
    void add(Duration took, bool keyframe) {
        if (keyframe) return;
        if (value_ == Duration::zero()) {
            value_ = took;
            return;
        }
        value_ = (value_ * 7 + std::min(took, value_ * 2)) / 8;
    }
    Duration value() const { return value_; }

  private:
    Duration value_{};
};

// Turns the pictures of one stream into HEVC video records. Encoding runs on the encoder's own
// queue ("korvaline.encoder"); the output handler runs there too, once per encoded frame, with a
// VideoFormat before every keyframe. The frame is lent to the handler: its buffer goes back to
// the packet pool when the handler returns.
//
// Real time: a picture that arrives while the previous one is still being encoded waits in a
// single slot, and a newer picture replaces it (a keyframe request it carried moves to the newer
// one), so a slow encoder drops frames instead of falling behind.
class VideoEncoder {
  public:
    using OutputHandler =
        std::function<void(const std::optional<VideoFormat>& format, const VideoFrame& frame)>;

    using Options = VideoEncoderOptions;

    // fps is the expected frame rate; keyframe interval in seconds (0: only on request).
    static Result<std::unique_ptr<VideoEncoder>, StreamError> create(
        Scheduler& scheduler, std::int64_t width, std::int64_t height, std::int64_t fps,
        std::int64_t keyframeIntervalSeconds, OutputHandler onOutput, double bitrateMbps,
        Options options = {});

    // Without invalidate() first, frames still waiting are dropped without output.
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }
    std::string backendName() const { return backendName_; }

    // The next encoded frame is a keyframe. Any thread.
    void forceKeyframe();
    // Megabits per second; from the next frame on. A value that is not a positive number is
    // ignored.
    void setBitrate(double mbps);
    // Queues a picture of the encoder's size; its frame carries the presentation time in whole
    // microseconds (0 for a time before the clock's epoch).
    void encode(codec::PicturePtr picture, MonoTime presentationTime);
    // When the encoder will be free for a new picture, from how long its pictures take: a picture
    // taken just before then is encoded at once and is the newest there is. MonoTime::min() when
    // it is free now; MonoTime::max() when it cannot tell (a picture already waits, or nothing has
    // been timed yet): the ready handler then says when to ask again. Any thread.
    MonoTime readyAt() const;
    // Called on the encoder's queue whenever it takes a picture or runs out of them, so a capture
    // waiting for it asks readyAt() again. Any thread; none after invalidate().
    void setReadyHandler(std::function<void()> handler);
    // How long an ordinary picture takes to encode; zero until one has been timed. Any thread.
    Duration frameTime() const;
    // Encodes what is waiting, delivers it, and releases the encoder (to its pool, or closed
    // after a flush); afterwards every call does nothing. Not from the output handler.
    void invalidate();
    bool isValid() const;

  private:
    struct State;
    VideoEncoder(std::shared_ptr<Queue> queue, std::shared_ptr<State> state, std::int64_t width,
                 std::int64_t height, std::string backendName);

    std::shared_ptr<Queue> queue_;
    std::shared_ptr<State> state_;
    std::int64_t width_;
    std::int64_t height_;
    std::string backendName_;
};

}  // namespace kv
