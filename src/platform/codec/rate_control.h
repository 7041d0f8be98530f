#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace kv::codec {

// Chooses each frame's quantizer for a live stream so that its bits follow an average rate, and
// no second of frames goes past a peak. A new rate applies from the next frame: the window starts
// again, so the second after a change is measured against the new figures alone. Frame counts
// stand for time (fps frames are a second), as the encoder sees no clock.
class RateControl {
  public:
    static constexpr int kMinQp = 12;
    static constexpr int kMaxQp = 51;

    RateControl(double bitsPerSecond, double peakBitsPerSecond, int fps);

    void setRate(double bitsPerSecond, double peakBitsPerSecond);
    int nextQp(bool keyframe) const;
    void frameDone(int qp, bool keyframe, std::int64_t bits);

  private:
    double frameBudget(bool keyframe) const;

    double average_;
    double peak_;
    int fps_;
    std::deque<std::int64_t> window_;  // bits of the frames since the rate was set, at most fps
    // Bits a frame of the recent content would take at quantizer 0 (bits = c · 2^(-qp/6)).
    std::optional<double> interComplexity_;
    std::optional<double> intraComplexity_;
    int lastQp_ = 30;
};

}  // namespace kv::codec
