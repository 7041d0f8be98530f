/*
 * Checks how a peer's stream request is brought into range, and how picture sizes, tiers, start
 * values and error texts are derived. Most checks are tables that set ordinary values beside zero,
 * negative numbers, the ends of the integer range, infinities and NaN, because a request comes
 * from the other side and can hold any of them. The functions are called directly and no state
 * passes between the tests.
 */
#include "host/stream_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/stream_error.h"

namespace kv {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

TEST(StreamSettings, PeerValuesAreBroughtIntoRange) {
    struct Case {
        std::int64_t fps;
        double mbps;
        std::int64_t longEdge;
        double aspect;
        std::int64_t fpsOut;
        double mbpsOut;
        std::int64_t longEdgeOut;
        double aspectOut;
    };
    // The ranges are 1 to 120 fps, 1 to 200 Mbps, 64 to 8192 pixels and 1/16 to 16 for the aspect.
    // Infinities end at the nearer bound. NaN has no nearer bound, as comparisons with it are
    // false, so it becomes 30 Mbps or 16/9.
    const Case cases[] = {
        {60, 30, 1920, 1.6, 60, 30, 1920, 1.6},
        {0, 0, 0, 0, 1, 1, 64, 1.0 / 16},
        {-7, -2, -100, -1.5, 1, 1, 64, 1.0 / 16},
        {kMin64, -kInf, kMin64, -kInf, 1, 1, 64, 1.0 / 16},
        {kMax64, kInf, kMax64, kInf, 120, 200, 8192, 16},
        {30, kNaN, 3840, kNaN, 30, 30, 3840, 16.0 / 9},
        {1000, 1e308, 100000, 1e-300, 120, 200, 8192, 1.0 / 16},
    };
    for (const auto& c : cases) {
        StreamRequest request;
        request.fps = c.fps;
        request.bitrateMbps = c.mbps;
        request.maxLongEdge = c.longEdge;
        request.targetAspect = c.aspect;
        const auto r = sanitizedRequest(request);
        EXPECT_EQ(r.fps, c.fpsOut) << c.fps;
        EXPECT_EQ(r.bitrateMbps, c.mbpsOut) << c.mbps;
        EXPECT_EQ(r.maxLongEdge, c.longEdgeOut) << c.longEdge;
        EXPECT_DOUBLE_EQ(r.targetAspect, c.aspectOut) << c.aspect;
    }
}

TEST(StreamSettings, MinimumFrameRateAndProcessIdentifier) {
    StreamRequest request;
    request.fps = 30;
    request.bitrateMbps = 10;
    request.mode = StreamMode::appContext;
    for (auto [minFps, out] : {std::pair<std::int64_t, std::int64_t>{20, 20},
                               {0, 1},
                               {-4, 1},
                               {45, 30},
                               {kMax64, 30},
                               {kMin64, 1}}) {
        // The upper bound is the request's own 30 fps, so a minimum of 45 becomes 30.
        request.minFPS = minFps;
        EXPECT_EQ(sanitizedRequest(request).minFPS, out) << minFps;
    }
    request.minFPS.reset();
    EXPECT_FALSE(sanitizedRequest(request).minFPS);
    for (auto [pid, kept] : {std::pair<std::int32_t, bool>{1234, true},
                             {0, false},
                             {-1, false},
                             {std::numeric_limits<std::int32_t>::min(), false}}) {
        // An identifier of zero or less is dropped and not clamped: raising it to 1 would name
        // some other process.
        request.appPID = pid;
        EXPECT_EQ(sanitizedRequest(request).appPID.has_value(), kept) << pid;
    }
    EXPECT_EQ(sanitizedRequest(request).mode, StreamMode::appContext);
}

TEST(StreamSettings, StreamSizeRule) {
    struct Case {
        double w, h, scale;
        std::int64_t longEdge;
        PixelSize out;
    };
    // 1440×900 at scale 2 is 2880×1800. A long edge of 1920 shrinks it by 2/3 to 1920×1200, while
    // 3840 leaves it as it is, since pictures are never enlarged. The sides are then made even and
    // held to 64 to 8192 one by one, so 100×20 becomes 100×64 and loses its shape.
    const Case cases[] = {
        {1440, 900, 2, 1920, {1920, 1200}},
        {1440, 900, 2, 3840, {2880, 1800}},
        {1001, 700, 1, 3840, {1000, 700}},
        {1920, 1080, 1, 10, {64, 64}},
        {1920, 1080, 1, 0, {64, 64}},
        {1920, 1080, 1, -5, {64, 64}},
        {100, 20, 1, 4000, {100, 64}},
        {kNaN, 1080, 1, 1920, {64, 1080}},
        {1920, 1080, kNaN, 1920, {64, 64}},
        {kInf, 1080, 1, 1920, {8192, 1080}},
        {1e12, 1e12, 1e12, kMax64, {8192, 8192}},
        {-1920, 1080, 1, 1920, {64, 1080}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(streamSize(c.w, c.h, c.scale, c.longEdge), c.out)
            << c.w << "x" << c.h << " @" << c.scale;
    }
    EXPECT_EQ(evenSide(65.9), 64);
    EXPECT_EQ(evenSide(66.5), 66);
    EXPECT_EQ(evenSide(-kInf), 64);
}

TEST(StreamSettings, TiersAndStartValues) {
    EXPECT_EQ(tierSize({1920, 1200}, 0), (PixelSize{1920, 1200}));
    EXPECT_EQ(tierSize({1920, 1200}, 1), (PixelSize{1536, 960}));
    // Tier 2 is 0.8 × 0.8 = 0.64: 1920 × 0.64 = 1228.8 goes down to the even 1228. An unknown tier
    // such as 7 gives the full size.
    EXPECT_EQ(tierSize({1920, 1200}, 2), (PixelSize{1228, 768}));
    EXPECT_EQ(tierSize({1920, 1200}, 7), (PixelSize{1920, 1200}));
    EXPECT_EQ(tierSize({80, 80}, 2), (PixelSize{64, 64}));
    EXPECT_EQ(captureFps(10), 15);
    EXPECT_EQ(captureFps(15), 15);
    EXPECT_EQ(captureFps(16), 16);
    EXPECT_EQ(keyframeIntervalSeconds(true), 600);
    EXPECT_EQ(keyframeIntervalSeconds(false), 20);
    // A cautious start takes 35% of the maximum, here 10.5, but at least 3. That floor gives way
    // to a lower maximum, so 2 stays 2.
    EXPECT_DOUBLE_EQ(firstBitrate(30, true), 10.5);
    EXPECT_DOUBLE_EQ(firstBitrate(5, true), 3);
    EXPECT_DOUBLE_EQ(firstBitrate(2, true), 2);
    EXPECT_DOUBLE_EQ(firstBitrate(30, false), 30);
}

TEST(StreamSettings, ErrorTexts) {
    EXPECT_EQ(description(StreamError::noDisplay), "Nessuno schermo disponibile.");
    EXPECT_EQ(description(StreamError::noWindow), "L'app selezionata non ha finestre visibili.");
    EXPECT_EQ(description(StreamError::noApp), "App non trovata.");
    EXPECT_EQ(description(StreamError::accessibility),
              "Sul computer attiva il bus di accessibilità (at-spi2-core) per Korvaline.");
}

}  // namespace
}  // namespace kv
