#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/codec/packet_pool.h"
#include "platform/codec/picture.h"
#include "platform/runtime/bytes.h"
#include "platform/runtime/result.h"

namespace kv::codec {

enum class EncoderBackend { automatic, software, nvenc, vaapi };

enum class EncoderError {
    unavailable,  // no encoder of the asked kind could be opened
    badSettings,  // size, frame rate or bit rate out of range
    failed,       // the encoder refused a picture
};

struct EncoderSettings {
    static constexpr int kMinSide = 64;
    static constexpr int kMaxSide = 8192;
    static constexpr int kMaxFps = 240;
    static constexpr std::int64_t kMinBitsPerSecond = 100'000;
    static constexpr std::int64_t kMaxBitsPerSecond = 1'000'000'000;

    int width = 0;   // even, kMinSide...kMaxSide
    int height = 0;  // even, kMinSide...kMaxSide
    int fps = 60;    // expected frame rate, 1...kMaxFps
    // Frames between periodic keyframes; 0 for keyframes only at the start and on request.
    std::int64_t keyframeInterval = 0;
    std::int64_t bitsPerSecond = 10'000'000;  // average; clamped into the range above
    // Cap over any one second, as a multiple of the average.
    double peakFactor = 1.5;
    EncoderBackend backend = EncoderBackend::automatic;
    // Where the buffers of encoded frames come from; null: allocated for each frame.
    std::shared_ptr<PacketPool> packets;
};

struct EncodedFrame {
    bool keyframe = false;
    std::int64_t pts = 0;  // as given to encode()
    Bytes data;            // NAL units, each preceded by its length as 4 bytes big-endian
};

// A real-time HEVC encoder: no frame reordering, one frame out per frame in, keyframes (IDR) on
// request, Main profile, the colour description of picture.h. A hardware encoder (NVENC, VA-API
// through libavcodec) is used when one is present and opens; libx265 driven directly otherwise.
// Not thread-safe: one thread drives it.
class HevcEncoder {
  public:
    static Result<std::unique_ptr<HevcEncoder>, EncoderError> open(const EncoderSettings& settings);
    ~HevcEncoder();
    HevcEncoder(const HevcEncoder&) = delete;
    HevcEncoder& operator=(const HevcEncoder&) = delete;

    const std::string& backendName() const;
    int width() const;
    int height() const;
    std::int64_t bitsPerSecond() const;

    // VPS, SPS and PPS of the stream being produced, each a bare NAL unit. They can change when
    // a bit rate change reopens a hardware encoder; the next frame is then a keyframe.
    const std::vector<Bytes>& parameterSets() const;

    // Encodes a picture of the encoder's size; finished frames are appended to out.
    Result<void, EncoderError> encode(const PicturePtr& picture, std::int64_t pts,
                                      bool forceKeyframe, std::vector<EncodedFrame>& out);
    // Returns the frames still inside the encoder.
    Result<void, EncoderError> flush(std::vector<EncodedFrame>& out);

    // Takes effect from the next picture. libx265 and NVENC change it in the running stream;
    // VA-API is reopened, which restarts the stream with a keyframe.
    void setBitrate(std::int64_t bitsPerSecond);
    // Whether setBitrate keeps the stream going without a new keyframe.
    bool changesBitrateLive() const;

    // libx265 loses memory with every encoder it opens and never gives it back, so an encoder
    // is worth keeping for the next stream of its size (host/encoder_pool.h).
    //
    // Whether restart() can begin another stream on this encoder: libx265, never flushed (which
    // ends it for good) nor failed, and every picture it took has come out. Hardware encoders
    // never can.
    bool restartable() const;
    // Ends the stream without a flush: lets go of its packet pool, and the next picture is an
    // IDR. Whether the encoder can begin another stream.
    bool endStream();
    // Begins a new stream for another user, at its bit rate, peak, keyframe interval and packet
    // pool: the next picture is an IDR, which no later picture looks past, and the rate control
    // starts afresh. The size, frame rate and asked backend must be the encoder's; false, and
    // nothing changed, when they differ or the encoder cannot.
    bool restart(const EncoderSettings& settings);
    // Whether restart() would take these settings: same size, frame rate and asked backend.
    bool fits(const EncoderSettings& settings) const;

    // Encoders that exist now, and backends opened since the process started (tests,
    // diagnostics).
    static std::size_t liveCount();
    static std::uint64_t openCount();

  private:
    struct Impl;
    explicit HevcEncoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv::codec
