/*
 * Checks how the remote picture is placed in the view, how a cropped picture pans after the
 * pointer, and how view points map back to the remote screen. rect() is more than a query: it lays
 * out the picture, moves the pan by the time elapsed and keeps the layout that normalizedPoint()
 * then uses, so the order of calls matters. A virtual clock sets the elapsed time, which makes
 * each glide step exact.
 */
#include "viewer/viewport.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/virtual_scheduler.h"

namespace kv::viewer {
namespace {

using namespace std::chrono_literals;

void expectRect(const QRectF& got, const QRectF& want) {
    EXPECT_NEAR(got.x(), want.x(), 1e-9);
    EXPECT_NEAR(got.y(), want.y(), 1e-9);
    EXPECT_NEAR(got.width(), want.width(), 1e-9);
    EXPECT_NEAR(got.height(), want.height(), 1e-9);
}

TEST(Viewport, LaysOutFitAndCrop) {
    struct Case {
        const char* name;
        StreamMode mode;
        QSizeF frame, view;
        QRectF want;
    };
    // Fit takes the smaller scale and centres: 1600 × 1000 in 800 × 600 allows 0.5 and 0.6, so 0.5
    // gives 800 × 500 with 50 above. Crop takes the larger, 0.6, giving 960 × 600. An empty view
    // or picture gives an empty rectangle.
    const Case cases[] = {
        {"fit letterboxes 16:10 in 4:3",
         StreamMode::fullScreen,
         {1600, 1000},
         {800, 600},
         {0, 50, 800, 500}},
        {"app context fits too",
         StreamMode::appContext,
         {1000, 1600},
         {800, 600},
         {212.5, 0, 375, 600}},
        {"crop fills the height and overflows the width",
         StreamMode::fullScreenCrop,
         {1600, 1000},
         {800, 600},
         {0, 0, 960, 600}},
        {"crop of the view's own aspect is the fit",
         StreamMode::fullScreenCrop,
         {1600, 1200},
         {800, 600},
         {0, 0, 800, 600}},
        {"crop of a tall picture overflows the height",
         StreamMode::fullScreenCrop,
         {1000, 2000},
         {800, 600},
         {0, 0, 800, 1600}},
        {"no view yet", StreamMode::fullScreen, {1600, 1000}, {0, 600}, {}},
        {"no picture", StreamMode::fullScreenCrop, {0, 0}, {800, 600}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::VirtualScheduler clock;
        Viewport v(clock);
        v.mode = c.mode;
        // Time for a long glide step, yet the crops stay at the origin because no pan target is
        // set.
        clock.advance(1s);
        expectRect(v.rect(c.frame, c.view), c.want);
    }
}

TEST(Viewport, CropPansAfterThePointerWithinTheOverflow) {
    test::VirtualScheduler clock;
    Viewport v(clock);
    v.mode = StreamMode::fullScreenCrop;
    v.followsCursor = true;
    const QSizeF frame(3200, 1000);  // 1920 × 600 in an 800 × 600 view: 1120 points of overflow
    const QSizeF view(800, 600);

    // The pointer is at 0.7 × 1920 = 1344, and 82% of the view is 656, so the target is 688.
    v.cursor = QPointF(0.7, 0.5);
    clock.advance(1s);
    QRectF r = v.rect(frame, view);
    // The target puts the pointer at 82% of the view; the pan glides a 0.1 s step towards it.
    EXPECT_NEAR(0.7 * 1920 - v.target.x(), 0.82 * 800, 1e-9);
    EXPECT_NEAR(v.offset.x(), Viewport::kLongStepFactor * v.target.x(), 1e-9);
    EXPECT_NEAR(r.x(), -v.offset.x(), 1e-9);
    EXPECT_EQ(r.y(), 0);
    EXPECT_EQ(v.target.y(), 0);

    // 1824 - 656 = 1168 would pass the picture's right edge, so the target stops at the overflow
    // of 1120. In 16 ms the pan covers about 20% of the remaining way.
    v.cursor = QPointF(0.95, 0.5);
    clock.advance(16ms);
    const double before = v.offset.x();
    r = v.rect(frame, view);
    EXPECT_EQ(v.target.x(), 1120);
    EXPECT_NEAR(v.offset.x(), before + (1 - std::exp(-14 * 0.016)) * (1120 - before), 1e-9);

    v.cursor = QPointF(0, 0.5);
    clock.advance(16ms);
    (void)v.rect(frame, view);
    EXPECT_EQ(v.target.x(), 0);

    // Without following, the target stays where it is.
    v.followsCursor = false;
    // If it were followed, this pointer would send the target to 1120.
    v.cursor = QPointF(1, 1);
    (void)v.rect(frame, view);
    EXPECT_EQ(v.target.x(), 0);
}

TEST(Viewport, TheGlideStepDependsOnElapsedTimeUpToATenthOfASecond) {
    const struct {
        Duration dt;
        double k;
    } cases[] = {
        {0ms, 0},
        {16ms, 1 - std::exp(-14 * 0.016)},
        {100ms, 1 - std::exp(-1.4)},
        {1s, Viewport::kLongStepFactor},
        {60s, Viewport::kLongStepFactor},
    };
    for (const auto& c : cases) {
        test::VirtualScheduler clock;
        Viewport v(clock);
        v.mode = StreamMode::fullScreenCrop;
        // Set by hand with no pointer to follow, so the offset after one call is 100 times the
        // step's fraction: about 75.3 after 100 ms, and the same after 1 s as after 60 s.
        v.target = QPointF(100, 0);
        clock.advance(c.dt);
        (void)v.rect({3200, 1000}, {800, 600});
        EXPECT_NEAR(v.offset.x(), 100 * c.k, 1e-9) << c.dt.count();
    }
}

TEST(Viewport, MapsViewPointsOntoTheRemoteScreen) {
    test::VirtualScheduler clock;
    Viewport v(clock);
    EXPECT_EQ(v.normalizedPoint({400, 300}), QPointF(0, 0));  // nothing drawn yet

    (void)v.rect({1600, 1000}, {800, 600});  // drawn at (0, 50) 800 × 500
    (void)v.rect({1600, 1000}, {0, 0});      // a window being made keeps the last layout
    // The picture's origin is subtracted before dividing by its size: (200, 175) gives 200 / 800
    // and (175 - 50) / 500, both 0.25. Results are held within 0 to 1.
    const struct {
        QPointF in, out;
    } cases[] = {
        {{400, 300}, {0.5, 0.5}}, {{200, 175}, {0.25, 0.25}},
        {{-10, 10}, {0, 0}},   // in the letterbox above and left of the picture
        {{900, 700}, {1, 1}},  // beyond the bottom right
        {{800, 550}, {1, 1}},
    };
    for (const auto& c : cases) {
        const QPointF p = v.normalizedPoint(c.in);
        EXPECT_NEAR(p.x(), c.out.x(), 1e-9);
        EXPECT_NEAR(p.y(), c.out.y(), 1e-9);
    }
}

}  // namespace
}  // namespace kv::viewer
