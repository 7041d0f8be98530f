#include "host/stream_settings.h"

#include <algorithm>
#include <cmath>

namespace kv {

StreamRequest sanitizedRequest(const StreamRequest& request) {
    using L = StreamLimits;
    StreamRequest r = request;
    r.fps = std::clamp(request.fps, L::kMinFps, L::kMaxFps);
    r.bitrateMbps = std::isnan(request.bitrateMbps)
                        ? L::kDefaultMbps
                        : std::clamp(request.bitrateMbps, L::kMinMbps, L::kMaxMbps);
    r.maxLongEdge = std::clamp(request.maxLongEdge, L::kMinSide, L::kMaxSide);
    r.targetAspect = std::isnan(request.targetAspect)
                         ? L::kDefaultAspect
                         : std::clamp(request.targetAspect, L::kMinAspect, L::kMaxAspect);
    if (request.minFPS) r.minFPS = std::clamp(*request.minFPS, L::kMinFps, r.fps);
    if (request.appPID && *request.appPID <= 0) r.appPID.reset();
    return r;
}

std::int64_t evenSide(double pixels) {
    if (!(pixels >= StreamLimits::kMinSide + 1)) return StreamLimits::kMinSide;  // NaN too
    if (pixels >= static_cast<double>(StreamLimits::kMaxSide)) return StreamLimits::kMaxSide;
    auto side = static_cast<std::int64_t>(pixels);
    side -= side % 2;
    return side < StreamLimits::kMinSide + 1 ? StreamLimits::kMinSide : side;
}

PixelSize streamSize(double width, double height, double scale, std::int64_t maxLongEdge) {
    double w = width * scale;
    double h = height * scale;
    const double longEdge = std::max(w, h);
    const auto limit = static_cast<double>(std::max<std::int64_t>(maxLongEdge, 0));
    if (std::isfinite(longEdge) && limit < longEdge) {
        w = w * limit / longEdge;
        h = h * limit / longEdge;
    }
    return {evenSide(w), evenSide(h)};
}

double tierScale(int tier) {
    switch (tier) {
        case 1:
            return 0.8;
        case 2:
            return 0.64;
        default:
            return 1.0;
    }
}

PixelSize tierSize(PixelSize full, int tier) {
    const double s = tierScale(tier);
    return {evenSide(static_cast<double>(full.width) * s),
            evenSide(static_cast<double>(full.height) * s)};
}

std::int64_t captureFps(std::int64_t requestedFps) { return requestedFps < 16 ? 15 : requestedFps; }

std::int64_t keyframeIntervalSeconds(bool conservativeStart) {
    return conservativeStart ? 600 : 20;
}

double firstBitrate(double requestedMbps, bool conservativeStart) {
    if (!conservativeStart) return requestedMbps;
    return std::min(requestedMbps, std::max(3.0, 0.35 * requestedMbps));
}

}  // namespace kv
