#include "platform/codec/rate_control.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kv::codec {

namespace {
// Keyframes cost this many average frames; their budget is set accordingly.
constexpr double kKeyframeShare = 6;
// The quantizer falls at most this much per frame: content that just went quiet says little
// about the next change.
constexpr int kMaxQpDrop = 2;

int qpFor(double complexity, double bits) {
    return static_cast<int>(std::ceil(6 * std::log2(complexity / std::max(bits, 1.0))));
}
}  // namespace

RateControl::RateControl(double bitsPerSecond, double peakBitsPerSecond, int fps)
    : average_(bitsPerSecond), peak_(peakBitsPerSecond), fps_(std::max(1, fps)) {}

void RateControl::setRate(double bitsPerSecond, double peakBitsPerSecond) {
    average_ = bitsPerSecond;
    peak_ = peakBitsPerSecond;
    window_.clear();
}

double RateControl::frameBudget(bool keyframe) const {
    const double perFrame = average_ / fps_;
    const double n = static_cast<double>(window_.size());
    const double spent = std::accumulate(window_.begin(), window_.end(), 0.0);
    // What the window has saved or overspent is made good over half a second.
    const double correction = (perFrame * n - spent) / std::max(1.0, fps_ / 2.0);
    double budget = std::max(perFrame + correction, perFrame / 4);
    if (keyframe) budget = std::max(budget, perFrame * kKeyframeShare);
    // The hard cap: this frame and the ones before it within a second stay under the peak.
    std::int64_t recent = 0;
    const std::size_t keep = static_cast<std::size_t>(fps_ - 1);
    for (std::size_t i = window_.size() > keep ? window_.size() - keep : 0; i < window_.size(); ++i)
        recent += window_[i];
    const double room = peak_ * std::min(n + 1, double(fps_)) / fps_ - double(recent);
    return std::max(1.0, std::min(budget, room));
}

int RateControl::nextQp(bool keyframe) const {
    const auto& complexity = keyframe ? intraComplexity_ : interComplexity_;
    int qp;
    if (complexity) {
        qp = qpFor(*complexity, frameBudget(keyframe));
        if (!keyframe) qp = std::max(qp, lastQp_ - kMaxQpDrop);
    } else if (keyframe) {
        // Nothing known yet: a keyframe of typical screen content costs about this.
        qp = interComplexity_ ? lastQp_ - 3 : 30;
    } else {
        qp = lastQp_;
    }
    return std::clamp(qp, kMinQp, kMaxQp);
}

void RateControl::frameDone(int qp, bool keyframe, std::int64_t bits) {
    window_.push_back(bits);
    while (window_.size() > static_cast<std::size_t>(fps_)) window_.pop_front();
    const double complexity = static_cast<double>(bits) * std::exp2(qp / 6.0);
    auto& model = keyframe ? intraComplexity_ : interComplexity_;
    model = model ? 0.5 * *model + 0.5 * complexity : complexity;
    if (!keyframe) lastQp_ = qp;
    if (keyframe && !interComplexity_) lastQp_ = qp;
}

}  // namespace kv::codec
