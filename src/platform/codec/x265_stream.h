#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/codec/hevc_encoder.h"

namespace kv::codec {

// libx265 driven through its own API, so that a running stream takes a new rate without a new
// keyframe. Internal to HevcEncoder.
class X265Stream {
  public:
    static std::unique_ptr<X265Stream> open(const EncoderSettings& settings);
    ~X265Stream();
    X265Stream(const X265Stream&) = delete;
    X265Stream& operator=(const X265Stream&) = delete;

    const std::vector<Bytes>& parameterSets() const { return parameterSets_; }
    bool encode(const Picture& picture, std::int64_t pts, bool forceKeyframe,
                std::vector<EncodedFrame>& out);
    bool flush(std::vector<EncodedFrame>& out);
    // Average and peak from the settings' bit rate and peak factor.
    bool setBitrate(const EncoderSettings& settings);
    // Never flushed, never failed, and every picture it took has come out.
    bool restartable() const;
    // A new stream from the next picture on: an IDR, the rate control started afresh at the
    // settings' rate, their keyframe interval and packet pool.
    void restart(const EncoderSettings& settings);

  private:
    struct Impl;
    explicit X265Stream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::vector<Bytes> parameterSets_;
};

// Rate figures shared by every backend.
std::int64_t peakBitsPerSecond(const EncoderSettings& s);

// The workers of one libx265 encoder of this size when the process may use `cpus` CPUs: no more
// than the CPUs, nor than the rows of coding blocks one picture can have in work at once (each
// row runs two blocks behind the row above it).
int x265Workers(int width, int height, int cpus);

}  // namespace kv::codec
