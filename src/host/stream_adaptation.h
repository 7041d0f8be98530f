#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/stream_settings.h"
#include "platform/runtime/time.h"

namespace kv {

struct AdaptationSettings {
    double maxBitrate = 30;    // the requested bit rate, Mbps: the ceiling of increases
    double firstBitrate = 30;  // Mbps
    // Present: automatic mode, defending this frame rate; absent: quality mode.
    std::optional<std::int64_t> minFPS;
    std::int64_t targetFPS = 60;
    // Distant client: adaptive in-flight window and resolution tiers (quality mode).
    bool conservativeStart = false;
    PixelSize fullSize;
};

// The bit rate, in-flight window and resolution tier of one stream, driven once a second by the
// frame round-trip time and the frame counts of the last second. Pure: the caller supplies the
// clock readings and carries out what it decides. Not thread-safe (the capture queue owns it).
//
// Whatever the mode, the tier also follows the encoder: when it takes longer per picture than the
// frame rate the stream defends (the minimum frame rate, else the target) allows, the stream
// steps down a tier rather than lose frames, and back up once the larger picture would fit.
class StreamAdaptation {
  public:
    static constexpr double kPeriod = 1.0;          // seconds between adaptations
    static constexpr double kTierHold = 6.0;        // seconds between tier changes
    static constexpr double kSizeSettleTime = 2.0;  // seconds a new capture size may lag
    static constexpr std::int64_t kTierKeyframeInterval = 600;
    // The encoder's time per picture against the defended frame interval: above kSlowMargin for
    // kSlowSeconds in a row steps down; the larger tier's expected time below kRoomMargin for
    // kRoomSeconds in a row steps back up. Seconds with fewer than two encoded frames say nothing.
    static constexpr double kSlowMargin = 1.1;
    static constexpr int kSlowSeconds = 2;
    static constexpr double kRoomMargin = 0.75;
    static constexpr int kRoomSeconds = 10;

    enum class TierOutcome {
        skipped,  // nothing to switch (no running capture): state unchanged
        failed,   // no encoder for the new size: tiers lock
        applied,
    };
    // Switches to the tier's size with a new encoder at mbps.
    using TierSwitch = std::function<TierOutcome(int tier, PixelSize size, double mbps)>;

    struct Outcome {
        std::optional<std::int64_t> window;  // new in-flight window for the connection
        std::optional<double> bitrate;       // new encoder bit rate
        std::vector<std::string> logLines;
    };

    StreamAdaptation(const AdaptationSettings& settings, MonoTime now);

    // Counts of the current window, fed by the frame pipeline.
    void noteCaptured() { ++captured_; }
    void noteSkipped() { ++skipped_; }
    void noteEncoded() {
        ++encoded_;
        ++encodedInPeriod_;
    }

    // For a complete frame while the client acknowledges frames and an encoder exists. Nothing
    // until a period has passed since the last adaptation. frameRTT in seconds; frameTime: how
    // long the current encoder takes per ordinary picture, zero while unknown.
    std::optional<Outcome> adapt(MonoTime now, std::optional<double> frameRTT,
                                 const TierSwitch& switchTier,
                                 Duration frameTime = Duration::zero());

    // Captured frames have another size than the encoder: whether it is time to adopt theirs.
    bool mayAdoptCapturedSize(MonoTime now) const;
    // The encoder follows the capture size from now on.
    void lockTiers(MonoTime now);
    // The capture refused a tier's size: locked, and the next mismatching frame is adopted at
    // once.
    void configurationRefused();

    double bitrate() const { return bitrate_; }
    double maxBitrate() const { return maxBitrate_; }
    std::int64_t targetFPS() const { return targetFPS_; }
    int tier() const { return tier_; }
    // The lowest tier the encoder is expected to keep up with.
    int encoderTier() const { return encoderTier_; }
    bool tierLocked() const { return tierLocked_; }
    std::int64_t calmSeconds() const { return calmSeconds_; }
    std::optional<double> baselineRTT() const { return baselineRTT_; }

    // Windows and tier thresholds as functions, for the tables of the tests.
    static std::int64_t qualityWindow(std::int64_t targetFPS, double base);
    static std::int64_t automaticWindow(std::int64_t targetFPS, double rtt, double base);
    static int nextTier(int tier, double mbps, std::int64_t calmSeconds, PixelSize fullSize);

  private:
    void adaptQuality(MonoTime now, double rtt, double base, const TierSwitch& switchTier,
                      Outcome& out);
    void adaptAutomatic(double rtt, double base, Outcome& out);
    // byBitrate: the bit rate's thresholds choose too (quality mode with a cautious start).
    void adaptResolution(MonoTime now, double mbps, bool byBitrate, const TierSwitch& switchTier,
                         Outcome& out);
    void followEncoder(Duration frameTime);

    double maxBitrate_;
    double bitrate_;
    std::optional<std::int64_t> minFPS_;
    std::int64_t targetFPS_;
    bool conservative_;
    PixelSize fullSize_;

    std::int64_t skipped_ = 0;
    std::int64_t encoded_ = 0;
    std::int64_t captured_ = 0;
    std::int64_t calmSeconds_ = 0;
    double lastAdapt_;
    std::optional<double> baselineRTT_;
    int tier_ = 0;
    double lastTierChange_;
    bool tierLocked_ = false;

    std::int64_t encodedInPeriod_ = 0;
    int encoderTier_ = 0;
    int slowSeconds_ = 0;
    int roomSeconds_ = 0;
    Duration lastFrameTime_{};
};

}  // namespace kv
