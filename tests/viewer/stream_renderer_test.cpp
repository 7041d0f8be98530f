/*
 * Drives a StreamRenderer through simulated display refreshes on a virtual clock and counts its
 * draws, black clears and reveals. A Canvas joins the clock, a frame store, a viewport and the
 * renderer; a test puts pictures in the store or changes the bounds, and the next refresh asks
 * needsDraw before it calls draw. Delays such as the 0.45 s settling time pass in virtual time and
 * are checked to within 0.035 s. The last two tests skip the refresh loop and check the quad that
 * draw returns.
 */
#include "viewer/stream_renderer.h"

#include <gtest/gtest.h>

#include "support/virtual_scheduler.h"

namespace kv::viewer {
namespace {

using namespace std::chrono_literals;

// All bytes are zero, as the tests look at a picture's size and arrival, not its content. The cast
// comes first so that the whole product is computed as size_t rather than int.
PicturePtr picture(int w, int h) {
    return Picture::bgra(w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4));
}

// The canvas's refresh loop at 60 Hz on virtual time, counting what reaches the GPU.
struct Canvas {
    // The viewport and the renderer are constructed from the clock, so it must stay declared above
    // them.
    test::VirtualScheduler clock;
    std::shared_ptr<FrameStore> frames = std::make_shared<FrameStore>();
    Viewport viewport{clock};
    StreamRenderer renderer{frames, viewport, clock};
    QSizeF bounds{800, 600};
    int draws = 0;   // refreshes that drew the picture
    int clears = 0;  // refreshes that only cleared to black
    int reveals = 0;
    bool texturesWork = true;

    // The callback holds this, so a Canvas must stay where it was built: a copy would go on
    // counting in the original.
    Canvas() {
        renderer.onFirstFrame = [this] { ++reveals; };
    }
    QSize drawable() const { return (bounds * 2).toSize(); }
    // Time moves before the renderer is asked, so a change made by a test is seen one refresh
    // later. A refresh that needsDraw turns down counts as neither a draw nor a clear.
    void refresh() {
        clock.advance(std::chrono::microseconds(16667));
        if (!renderer.needsDraw(bounds, drawable())) return;
        // The lambda takes the place of the texture upload; returning false plays a picture that
        // cannot become a texture. An empty result from draw means the view was only cleared.
        auto quad = renderer.draw(bounds, drawable(), [&](const Picture&) { return texturesWork; });
        quad ? ++draws : ++clears;
    }
    // Runs whole refreshes and so may overshoot: 100 ms takes six, ending at 100.002 ms.
    void refreshFor(Duration d) {
        const auto end = clock.elapsed() + d;
        while (clock.elapsed() < end) refresh();
    }
};

TEST(StreamRenderer, DrawsOnlyWhatChanged) {
    Canvas c;
    c.refreshFor(100ms);
    EXPECT_EQ(c.draws, 0);
    EXPECT_EQ(c.clears, 1) << "without a picture the view is cleared to black once";
    c.bounds = {790, 600};
    c.refreshFor(100ms);
    EXPECT_EQ(c.clears, 2) << "and again at a new size";
    // No refresh runs between this change and the put below, so the new size and the new picture
    // share one draw.
    c.bounds = {800, 600};

    c.frames->put(picture(1600, 1000));
    c.refresh();
    c.refreshFor(100ms);
    EXPECT_EQ(c.draws, 1) << "the same picture at the same size is drawn once";

    c.frames->put(picture(1600, 1000));
    c.refresh();
    EXPECT_EQ(c.draws, 2) << "a new picture with an unchanged layout is drawn";

    c.bounds = {700, 600};
    c.refresh();
    // The two widths bring draws 3 and 4; the second refresh at 650 finds nothing changed and adds
    // none.
    c.bounds = {650, 600};
    c.refresh();
    c.refresh();
    EXPECT_EQ(c.draws, 4) << "a resize redraws the same picture at every changed refresh";

    c.frames->clear();
    // Clearing the store draws nothing by itself, so this count, taken before the next refresh, is
    // the base for the two checks below.
    const int clears = c.clears;
    c.refreshFor(100ms);
    EXPECT_EQ(c.draws, 4);
    EXPECT_EQ(c.clears, clears + 1) << "after a clear the view is black, drawn once";

    // A picture that cannot be drawn leaves black, tried again only with the next picture.
    c.texturesWork = false;
    c.frames->put(picture(1600, 1000));
    c.refreshFor(100ms);
    EXPECT_EQ(c.clears, clears + 2);
    c.texturesWork = true;
    c.frames->put(picture(1600, 1000));
    c.refreshFor(100ms);
    EXPECT_EQ(c.draws, 5);
}

TEST(StreamRenderer, RevealsOnceTheLayoutHasSettled) {
    struct Case {
        const char* name;
        std::function<void(Canvas&)> script;
        double revealAt;  // seconds after the first picture; < 0 for no reveal
    };
    // Refreshes first and narrows afterwards, so the last change falls at times × 100 ms: five
    // rounds end at 0.5 s, and 0.45 s more gives 0.95. Forty rounds last 4 s, well past the 2.5 s
    // limit, and leave a width of 400.
    const auto resizeEvery100ms = [](Canvas& c, int times) {
        for (int i = 0; i < times; ++i) {
            c.refreshFor(100ms);
            c.bounds.setWidth(c.bounds.width() - 10);
        }
    };
    const std::vector<Case> cases = {
        {"an unchanged layout settles after 0.45 s", [](Canvas&) {}, 0.45},
        {"resizing defers the reveal to 0.45 s after the last change",
         [&](Canvas& c) { resizeEvery100ms(c, 5); }, 0.95},
        {"a layout that never settles reveals 2.5 s after the first draw",
         [&](Canvas& c) { resizeEvery100ms(c, 40); }, 2.5},
        {"a new stream size restarts the settling time",
         [](Canvas& c) {
             // The size changes at 0.3 s, and 0.45 s of settling from there gives 0.75.
             c.refreshFor(300ms);
             c.frames->put(picture(1280, 720));
         },
         0.75},
        {"a picture that cannot become a texture is not drawn and does not reveal", [](Canvas&) {},
         -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Canvas c;
        // This refresh does the initial clear without a picture, so the measured time starts with
        // the picture.
        c.refresh();
        c.frames->put(picture(1600, 1000));
        c.texturesWork = k.revealAt >= 0;
        const auto start = c.clock.elapsed();
        double revealedAt = -1;
        // Replaces the callback set by Canvas, so it has to count the reveal itself as well as
        // note the time.
        c.renderer.onFirstFrame = [&] {
            ++c.reveals;
            revealedAt = std::chrono::duration_cast<Seconds>(c.clock.elapsed() - start).count();
        };
        // Draws the picture at its first layout before the script changes anything.
        c.refresh();
        k.script(c);
        while (c.clock.elapsed() - start < 4s) c.refresh();
        if (k.revealAt < 0) {
            EXPECT_EQ(c.reveals, 0);
            EXPECT_FALSE(c.renderer.hasDrawnFrame());
            EXPECT_EQ(c.draws, 0);
        } else {
            // Holds for the forty resizes too, where the layout goes on changing after the reveal.
            EXPECT_EQ(c.reveals, 1);
            // Within two refreshes: a change is seen at the refresh after it.
            EXPECT_NEAR(revealedAt, k.revealAt, 0.035);
        }
    }
}

TEST(StreamRenderer, AResetDrawsAgainAndRevealsAgain) {
    Canvas c;
    c.frames->put(picture(1600, 1000));
    c.refreshFor(1s);
    ASSERT_EQ(c.reveals, 1);
    ASSERT_EQ(c.draws, 1);

    // The 300 ms below are too short for the settling time that starts over here; the second 300
    // ms carry it past 0.45 s.
    c.renderer.resetReveal();
    c.refresh();
    EXPECT_EQ(c.draws, 2) << "an unchanged picture is drawn after a reset";
    c.refreshFor(300ms);
    EXPECT_EQ(c.reveals, 1);
    c.refreshFor(300ms);
    EXPECT_EQ(c.reveals, 2);
}

TEST(StreamRenderer, RedrawsDuringACropPanUntilItComesToRest) {
    Canvas c;
    c.viewport.mode = StreamMode::fullScreenCrop;
    c.viewport.followsCursor = true;
    c.viewport.cursor = QPointF(1, 0.5);
    // Much wider in proportion than the 800 × 600 canvas, so cropping leaves width to pan across.
    c.frames->put(picture(3200, 1000));
    // These are 30 refreshes, of which more than 20 must draw.
    c.refreshFor(500ms);
    const int panning = c.draws;
    EXPECT_GT(panning, 20) << "each refresh of the glide draws";
    c.refreshFor(5s);
    const int rested = c.draws;
    c.refreshFor(1s);
    EXPECT_EQ(c.draws, rested) << "a pan at rest draws nothing";
    // The offset has to arrive at its target; a glide that stopped short would also draw nothing
    // but fail here.
    EXPECT_EQ(c.viewport.offset, c.viewport.target);
}

TEST(StreamRenderer, MapsTheContentRectangleToClipSpace) {
    Canvas c;
    c.frames->put(picture(1600, 1000));  // fit: (0, 50) 800 × 500 in 800 × 600
    auto quad = c.renderer.draw(c.bounds, c.drawable(), [](const Picture&) { return true; });
    ASSERT_TRUE(quad);
    // Left, top, right and bottom in clip space, then the texture corners. Clip y runs upwards, so
    // y becomes 1 - 2y/600: the top at 50 gives about 0.833 and the bottom at 550 about -0.833.
    const std::array<float, 8> want = {-1, 1 - 100.0f / 600, 1, 1 - 1100.0f / 600, 0, 0, 1, 1};
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(quad->vertices[i], want[i], 1e-6);
}

TEST(StreamRenderer, TellsWhenThePictureLandsPixelForPixel) {
    // The canvas at twice the density: 800 × 600 points are 1600 × 1200 pixels.
    struct Case {
        QSizeF bounds;
        QSize picture;
        bool exact;
    };
    // With bounds of 800 × 601 the drawable is 1600 × 1202: a picture 1000 high leaves 202 rows,
    // 101 of them above it, which is 50.5 points yet a whole number of pixels.
    const Case cases[] = {
        {{800, 600}, {1600, 1200}, true},   // fills the drawable
        {{800, 600}, {1600, 1000}, true},   // letterboxed, on whole pixels
        {{800, 601}, {1600, 1000}, true},   // half a point down is a whole pixel
        {{800, 600}, {1200, 900}, false},   // scaled up
        {{800, 600}, {3200, 2400}, false},  // scaled down
        {{800, 600}, {1601, 1000}, false},  // a pixel too wide: scaled by a hair
    };
    for (const auto& k : cases) {
        Canvas c;
        c.bounds = k.bounds;
        c.frames->put(picture(k.picture.width(), k.picture.height()));
        auto quad = c.renderer.draw(c.bounds, c.drawable(), [](const Picture&) { return true; });
        // A scaled picture still yields a quad; only its exact flag differs.
        ASSERT_TRUE(quad);
        EXPECT_EQ(quad->exact, k.exact) << k.picture.width() << "x" << k.picture.height() << " in "
                                        << k.bounds.width() << "x" << k.bounds.height();
    }
}

}  // namespace
}  // namespace kv::viewer
