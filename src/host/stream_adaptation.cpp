/*
 * Decides once per period how hard a stream may push: its bit rate, how many frames may be in
 * flight, and the resolution tier. The note counters fill between calls; adapt() updates the
 * round-trip baseline, lets followEncoder() judge the encoder's speed, then runs the automatic or
 * the quality rules, which consume the counts. Both modes end in adaptResolution(), where the
 * worse of two tier wishes wins. Bit rate and window go back in the Outcome for the caller to
 * apply, while a tier switch happens inside the call through switchTier, because its result
 * decides whether the new tier is recorded.
 */
#include "host/stream_adaptation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace kv {

namespace {

double seconds(MonoTime t) { return Seconds(t.time_since_epoch()).count(); }

// The arguments pass through C varargs unchecked, so callers cast integers to int to match %d.
// Text beyond 255 bytes is cut.
template <class... Args>
std::string format(const char* pattern, Args... args) {
    char line[256];
    std::snprintf(line, sizeof line, pattern, args...);
    return line;
}

}  // namespace

// Both clocks start at now, so the first adaptation comes a full period after the start and the
// first tier change no sooner than kTierHold.
StreamAdaptation::StreamAdaptation(const AdaptationSettings& s, MonoTime now)
    : maxBitrate_(s.maxBitrate),
      bitrate_(s.firstBitrate),
      minFPS_(s.minFPS),
      targetFPS_(s.targetFPS),
      conservative_(s.conservativeStart),
      fullSize_(s.fullSize),
      lastAdapt_(seconds(now)),
      lastTierChange_(seconds(now)) {}

// Frames that fit in the baseline round trip, plus two. At 60 fps and 0.04 s: ceil(2.4) + 2 = 5.
std::int64_t StreamAdaptation::qualityWindow(std::int64_t targetFPS, double base) {
    const double w = std::ceil(static_cast<double>(targetFPS) * base) + 2;
    return static_cast<std::int64_t>(std::clamp(w, 3.0, 12.0));
}

// Uses the current round trip when it exceeds the baseline. At 60 fps, rtt 0.04 and base 0.03:
// ceil(2.4) + 1 = 4.
std::int64_t StreamAdaptation::automaticWindow(std::int64_t targetFPS, double rtt, double base) {
    // The interval first, then the division: the rounding of the ceiling depends on it.
    const double interval = 1.0 / static_cast<double>(targetFPS);
    const double w = std::ceil(std::max(rtt, base) / interval) + 1;
    return static_cast<std::int64_t>(std::clamp(w, 2.0, 6.0));
}

// Thresholds scale with the full picture's area. 1920×1080 gives d = 1.296: tier 0 is left below
// 3.63 Mbps and regained above 5.70, tier 1 is left for 2 below 2.20 and regained above 3.37. The
// gaps, and the two calm periods asked before going up, keep the tier from flapping.
int StreamAdaptation::nextTier(int tier, double x, std::int64_t calm, PixelSize full) {
    const double d = std::clamp(
        static_cast<double>(full.width) * static_cast<double>(full.height) / 1'600'000, 0.5, 1.5);
    switch (tier) {
        case 0:
            return x < 2.8 * d ? 1 : 0;
        case 1:
            if (x < 1.7 * d) return 2;
            if (x > 4.4 * d && calm >= 2) return 0;
            return 1;
        default:
            return x > 2.6 * d && calm >= 2 ? 1 : tier;
    }
}

std::optional<StreamAdaptation::Outcome> StreamAdaptation::adapt(MonoTime nowTime,
                                                                 std::optional<double> frameRTT,
                                                                 const TierSwitch& switchTier,
                                                                 Duration frameTime) {
    const double now = seconds(nowTime);
    if (now - lastAdapt_ < kPeriod) return std::nullopt;
    lastAdapt_ = now;

    const double rtt = frameRTT.value_or(0);
    // The baseline drops to a faster round trip at once but rises at most 1% per period, so a
    // passing queue hardly shifts it while a lasting change of route is slowly accepted.
    if (rtt > 0) baselineRTT_ = std::min(rtt, baselineRTT_.value_or(rtt) * 1.01);
    const double base = baselineRTT_.value_or(rtt);

    // Must precede the mode's rules: adaptResolution() reads the encoderTier_ set here.
    followEncoder(frameTime);
    Outcome out;
    if (minFPS_)
        adaptAutomatic(rtt, base, out);
    else
        adaptQuality(nowTime, rtt, base, switchTier, out);
    // Only the encoder moves the tier where the bit rate does not.
    if (minFPS_ || !conservative_) adaptResolution(nowTime, bitrate_, false, switchTier, out);
    return out;
}

void StreamAdaptation::followEncoder(Duration frameTime) {
    const std::int64_t frames = std::exchange(encodedInPeriod_, 0);
    // A quiet second leaves both streaks as they were, neither extending nor breaking them.
    if (frameTime <= Duration::zero() || frames < 2) return;
    lastFrameTime_ = frameTime;
    const std::int64_t fps = std::max<std::int64_t>(minFPS_.value_or(targetFPS_), 1);
    const double interval = 1.0 / static_cast<double>(fps);
    const double took = Seconds(frameTime).count();
    // At 60 fps the interval is 16.7 ms, so a picture counts as slow above 18.3 ms.
    if (took > kSlowMargin * interval) {
        roomSeconds_ = 0;
        // One step below the tier it was measured at; a step not yet taken is not deepened.
        if (++slowSeconds_ >= kSlowSeconds && encoderTier_ <= tier_ && tier_ < 2) {
            encoderTier_ = tier_ + 1;
            slowSeconds_ = 0;
        }
        return;
    }
    slowSeconds_ = 0;
    // Skipped once encoderTier_ is already below tier_: the encoder has then agreed to a larger
    // picture, and the hold time or the bit rate is what delays it.
    if (tier_ > 0 && encoderTier_ >= tier_) {
        // The encoder's time grows with the picture's area.
        const PixelSize here = tierSize(fullSize_, tier_);
        const PixelSize above = tierSize(fullSize_, tier_ - 1);
        const double ratio =
            static_cast<double>(above.width * above.height) /
            static_cast<double>(std::max<std::int64_t>(here.width * here.height, 1));
        // If the next larger tier has twice the area, 5 ms here predicts 10 ms there, under the
        // 12.5 ms limit at 60 fps.
        if (took * ratio < kRoomMargin * interval) {
            if (++roomSeconds_ >= kRoomSeconds) {
                encoderTier_ = tier_ - 1;
                roomSeconds_ = 0;
            }
            return;
        }
    }
    roomSeconds_ = 0;
}

void StreamAdaptation::adaptQuality(MonoTime now, double rtt, double base,
                                    const TierSwitch& switchTier, Outcome& out) {
    if (conservative_) out.window = qualityWindow(targetFPS_, base);

    double next = bitrate_;
    // With a 0.03 s baseline the rate is cut above 0.195 s and counts as calm below 0.088 s; in
    // between it holds, but the calm streak starts over.
    if (skipped_ > 2 || rtt > 2.5 * base + 0.12) {
        next = std::max(bitrate_ * 0.7, 1.5);
        calmSeconds_ = 0;
    } else if (skipped_ == 0 && rtt < 1.6 * base + 0.04) {
        ++calmSeconds_;
        if (calmSeconds_ >= 2) next = std::min(bitrate_ * 1.15, maxBitrate_);
    } else {
        calmSeconds_ = 0;
    }
    skipped_ = 0;

    // Runs after calmSeconds_ is updated and takes next, not bitrate_, so a new encoder opens at
    // the rate just decided.
    if (conservative_) adaptResolution(now, next, true, switchTier, out);

    if (std::abs(next - bitrate_) > 0.05) {
        const double old = bitrate_;
        bitrate_ = next;
        out.bitrate = next;
        // Ordinary 15% raises stay out of the log. The exact comparison works because std::min
        // hands back maxBitrate_ itself.
        if (std::abs(next - old) > 0.25 * old || next == maxBitrate_)
            out.logLines.push_back(format("qualità adattiva: %.1f → %.1f Mbps (conferme %.0f ms)",
                                          old, next, rtt * 1000));
    }
}

void StreamAdaptation::adaptAutomatic(double rtt, double base, Outcome& out) {
    const std::int64_t c = captured_, e = encoded_, s = skipped_;
    captured_ = encoded_ = skipped_ = 0;
    const std::int64_t m = *minFPS_;

    const std::int64_t window = automaticWindow(targetFPS_, rtt, base);
    out.window = window;

    // Integer division: of 60 captured frames, 6 skips are tolerated and 7 are too many.
    const bool tooManySkips = c < 20 ? s > 2 : s > c / 10;
    // Skips count as loss only if enough was captured and delivery fell below the minimum. With m
    // = 30, 40 captured, 5 skipped and 28 encoded is a loss; 32 encoded is not.
    const bool frameLoss = c >= m / 2 && tooManySkips && e < m;

    double next = bitrate_;
    if (frameLoss || rtt > 3 * base + 0.08) {
        next = std::max(0.75 * bitrate_, 4.0);
        calmSeconds_ = 0;
    } else if (s > 1) {
        calmSeconds_ = 0;
    } else {
        ++calmSeconds_;
        // Unlike quality mode, the first calm period already raises the rate.
        next = std::min(1.2 * bitrate_, maxBitrate_);
    }

    if (std::abs(next - bitrate_) > 0.05) {
        const double old = bitrate_;
        bitrate_ = next;
        out.bitrate = next;
        if (std::abs(next - old) > 0.2 * old || next == maxBitrate_)
            out.logLines.push_back(format(
                "qualità automatica: %.1f → %.1f Mbps (%d fps consegnati, %d saltati, conferme "
                "%.0f ms, %d in viaggio)",
                old, next, static_cast<int>(e), static_cast<int>(s), rtt * 1000,
                static_cast<int>(window)));
    }
}

void StreamAdaptation::adaptResolution(MonoTime nowTime, double x, bool byBitrate,
                                       const TierSwitch& switchTier, Outcome& out) {
    const double now = seconds(nowTime);
    if (tierLocked_ || fullSize_.width < 1 || now - lastTierChange_ < kTierHold) return;
    const int byRate = byBitrate ? nextTier(tier_, x, calmSeconds_, fullSize_) : 0;
    // The higher tier number, meaning the smaller picture, wins, moved one step at a time: from
    // tier 2 with both wishes at 0 the result is 1.
    const int next = std::clamp(std::max(byRate, encoderTier_), tier_ - 1, tier_ + 1);
    if (next == tier_ || !switchTier) return;

    const PixelSize size = tierSize(fullSize_, next);
    switch (switchTier(next, size, x)) {
        // No state changes, so the hold is not restarted and the next period may try again.
        case TierOutcome::skipped:
            return;
        case TierOutcome::failed:
            tierLocked_ = true;
            return;
        case TierOutcome::applied:
            break;
    }
    const int oldTier = tier_;
    tier_ = next;
    lastTierChange_ = now;
    // Streaks measured at the old size say nothing about the new one.
    slowSeconds_ = roomSeconds_ = 0;
    const int oldPercent = static_cast<int>(std::lround(tierScale(oldTier) * 100));
    const int newPercent = static_cast<int>(std::lround(tierScale(next) * 100));
    // nextTier() moves at most one step, so a result above byRate can come only from the encoder;
    // the log line names that cause.
    if (next > byRate || !byBitrate) {
        out.logLines.push_back(
            format("risoluzione adattiva per l'encoder: %d%% → %d%% (%d×%d, %.1f ms per "
                   "immagine, %d fps)",
                   oldPercent, newPercent, static_cast<int>(size.width),
                   static_cast<int>(size.height), Seconds(lastFrameTime_).count() * 1000,
                   static_cast<int>(minFPS_.value_or(targetFPS_))));
        return;
    }
    out.logLines.push_back(format("risoluzione adattiva: %d%% → %d%% (%d×%d, %.1f Mbps)",
                                  oldPercent, newPercent, static_cast<int>(size.width),
                                  static_cast<int>(size.height), x));
}

// Just after a switch, frames of the previous size may still arrive; adopting them would undo it.
bool StreamAdaptation::mayAdoptCapturedSize(MonoTime now) const {
    return seconds(now) - lastTierChange_ > kSizeSettleTime;
}

void StreamAdaptation::lockTiers(MonoTime now) {
    tierLocked_ = true;
    lastTierChange_ = seconds(now);
}

// With 0 as the last change, mayAdoptCapturedSize() no longer measures from the refused switch.
void StreamAdaptation::configurationRefused() {
    tierLocked_ = true;
    lastTierChange_ = 0;
}

}  // namespace kv
