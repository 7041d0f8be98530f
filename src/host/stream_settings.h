#pragma once

#include <cstdint>

#include "protocol/messages/payloads.h"

namespace kv {

// The numbers of a stream request come from the peer: they are brought into these ranges when
// the request arrives, so no later division, conversion or allocation can go wrong on them.
struct StreamLimits {
    static constexpr std::int64_t kMinFps = 1;
    static constexpr std::int64_t kMaxFps = 120;
    static constexpr double kMinMbps = 1;
    static constexpr double kMaxMbps = 200;
    static constexpr double kDefaultMbps = 30;  // for a bit rate that is not a number
    static constexpr std::int64_t kMinSide = 64;
    static constexpr std::int64_t kMaxSide = 8192;
    static constexpr double kMinAspect = 1.0 / 16;
    static constexpr double kMaxAspect = 16;
    static constexpr double kDefaultAspect = 16.0 / 9;  // for an aspect that is not a number
};

// The request with every value in range: fps, bit rate, long edge and aspect clamped (NaN takes
// the default), a minimum frame rate kept within 1...fps, and a process identifier that is not
// positive dropped (it would name a process group or every process).
StreamRequest sanitizedRequest(const StreamRequest& request);

struct PixelSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const PixelSize&) const = default;
};

// One side of a stream picture: truncated, rounded down to even, at least 64 and at most
// StreamLimits::kMaxSide.
std::int64_t evenSide(double pixels);

// The stream size for a source of width × height points at the given pixels per point: scaled
// down (never up) so the long edge fits maxLongEdge, each side made even and at least 64.
PixelSize streamSize(double width, double height, double scale, std::int64_t maxLongEdge);

// The size at a resolution tier: 100 %, 80 % or 64 % of the full size (tiers 0, 1, 2).
PixelSize tierSize(PixelSize full, int tier);
double tierScale(int tier);

// Requests below 16 frames per second capture at 15.
std::int64_t captureFps(std::int64_t requestedFps);

// Keyframe interval in seconds: long for a cautious start over a slow path.
std::int64_t keyframeIntervalSeconds(bool conservativeStart);

// The bit rate a stream starts at: a cautious start begins at 35 % (at least 3 Mbps, never above
// the request).
double firstBitrate(double requestedMbps, bool conservativeStart);

}  // namespace kv
