/*
 * Exercises the X11 capture layer against a live X server with a 1920 × 1080 screen: the display
 * server's queries, the cursor image and its watch, and captures of displays, areas and windows.
 * Many checks draw with XDraw in known colours, ask for a picture with captureNow() and compare
 * single pixels in YUV. Started captures deliver through callbacks instead, either on a real
 * queue, where a mutex and a condition variable join the threads, or on virtual time, where the
 * test moves the clock. An idle sample means that nothing changed since the last look, so the
 * order of drawing and capturing matters.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QTest>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/capture/cursor_image.h"
#include "platform/capture/display_server.h"
#include "platform/capture/screen_capture.h"
#include "platform/runtime/qt_scheduler.h"
#include "support/virtual_scheduler.h"
#include "x_fixture.h"

namespace kv::capture {
namespace {

constexpr std::uint32_t kRed = 0xff0000, kBlue = 0x0000ff, kGreen = 0x00ff00, kWhite = 0xffffff;

struct Yuv {
    int y, u, v;
};
// The streams' matrix (BT.601), video range.
constexpr Yuv kYuvRed{82, 90, 240}, kYuvBlue{41, 240, 110}, kYuvGreen{145, 54, 34},
    kYuvBlack{16, 128, 128};

::testing::AssertionResult colourAt(const codec::Picture& p, int x, int y, Yuv want) {
    // Chroma has one sample for each 2 × 2 block, so x and y are halved there: pixel (300, 350)
    // reads chroma (150, 175). Rows are stepped by stride, which may be wider than the picture.
    const Yuv got{p.plane(0)[y * p.stride(0) + x], p.plane(1)[(y / 2) * p.stride(1) + x / 2],
                  p.plane(2)[(y / 2) * p.stride(2) + x / 2]};
    // A tolerance of 3 in each channel takes up rounding in the colour conversion; the test
    // colours lie much further apart.
    if (std::abs(got.y - want.y) <= 3 && std::abs(got.u - want.u) <= 3 &&
        std::abs(got.v - want.v) <= 3) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "at (" << x << "," << y << ") YUV " << got.y << "," << got.u << "," << got.v
           << " instead of " << want.y << "," << want.u << "," << want.v;
}

class CaptureTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so the tests can use x and queue
    // without checking them.
    void SetUp() override {
        ASSERT_TRUE(x.ok()) << "needs an X display (scripts/with-desktop.sh)";
        queue = scheduler.makeSerialQueue("korvaline.capture");
    }

    std::unique_ptr<ScreenCapture> capture(CaptureSource source, int width, int height,
                                           bool cursor = false,
                                           std::vector<std::uint32_t> excluded = {}) {
        CaptureConfig config;
        // The callback holds its own copy of the list, since the capture can call it after this
        // function has returned.
        if (!excluded.empty()) config.excludedWindows = [excluded] { return excluded; };
        config.source = source;
        config.width = width;
        config.height = height;
        config.fps = 60;
        config.showsCursor = cursor;
        auto made = makeX11ScreenCapture(queue, SystemClock::shared(), config);
        EXPECT_TRUE(made);
        // A refused configuration is recorded as a failure and gives null, so callers assert on
        // the result before using it.
        return made ? std::move(*made) : nullptr;
    }

    // The display's top left 320 × 240 at fps, looked at on virt's time; a pointer drawn in is
    // looked for at every frame.
    static std::unique_ptr<ScreenCapture> onVirtualTime(test::VirtualScheduler& virt, double fps,
                                                        bool cursor = false) {
        CaptureConfig config;
        config.source = CaptureSource::display({0, 0, 320, 240});
        config.width = 320;
        config.height = 240;
        config.fps = fps;
        config.showsCursor = cursor;
        // virt is both the clock and the source of the queue, so frames fall due as the test
        // advances it.
        auto made = makeX11ScreenCapture(virt.makeSerialQueue("korvaline.capture"), virt, config);
        EXPECT_TRUE(made);
        return made ? std::move(*made) : nullptr;
    }

    // A crosshair pointer over (0, 0, 200, 200), a watch over (300, 0, 200, 200).
    std::pair<xcb_window_t, xcb_window_t> twoPointerAreas() {
        const xcb_window_t a = x.window({0, 0, 200, 200}, kWhite);
        const xcb_window_t b = x.window({300, 0, 200, 200}, kWhite);
        x.setCursor(a, 34);
        x.setCursor(b, 150);
        return {a, b};
    }

    // Members are destroyed in reverse order, so the queue is released before its scheduler, and
    // the X connection goes last.
    test::XDraw x;
    QtScheduler scheduler;
    std::shared_ptr<Queue> queue;
};

TEST_F(CaptureTest, DisplayServerReportsDisplaysWindowsAndPointer) {
    auto opened = openX11DisplayServer();
    ASSERT_TRUE(opened);
    DisplayServer& server = **opened;
    const auto displays = server.displays();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].bounds, (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(server.activeDisplayCount(), 1);
    // A point off every display still gives a display, here the one there is; an empty list gives
    // nothing.
    EXPECT_EQ(displayAt(displays, Point{5000, 5000})->bounds, displays[0].bounds);
    EXPECT_FALSE(displayAt({}, Point{0, 0}));
    const std::vector<DisplayInfo> two{{"left", {0, 0, 100, 100}, false},
                                       {"right", {100, 0, 100, 100}, true}};
    EXPECT_EQ(displayAt(two, Point{150, 50})->name, "right");

    const xcb_window_t back = x.window({50, 60, 300, 200}, kRed);
    const xcb_window_t front = x.window({100, 100, 200, 150}, kBlue);
    x.setTitleAndPid(back, "Indietro", 4242);
    x.setTitleAndPid(front, "Davanti", 4243);
    const auto windows = server.windows();
    auto find = [&](xcb_window_t id) {
        return std::find_if(windows.begin(), windows.end(),
                            [&](const WindowInfo& w) { return w.id == id; });
    };
    ASSERT_NE(find(back), windows.end());
    ASSERT_NE(find(front), windows.end());
    EXPECT_LT(find(front), find(back)) << "frontmost first";
    EXPECT_EQ(find(back)->pid, 4242);
    EXPECT_EQ(find(back)->title, "Indietro");
    EXPECT_EQ(find(back)->frame, (Rect{50, 60, 300, 200}));
    EXPECT_EQ(server.windowFrame(front), (Rect{100, 100, 200, 150}));
    EXPECT_FALSE(server.windowFrame(0x7ffffff0));

    x.warp(123, 456);
    EXPECT_EQ(server.pointerPosition(), (Point{123, 456}));
    // Xvfb has no display power management: waking must simply not fail.
    server.wakeDisplays();
    server.resetIdleTimer();
    x.destroy(front);
    x.destroy(back);
}

TEST_F(CaptureTest, CursorImageFollowsTheShapeUnderThePointer) {
    auto server = *openX11DisplayServer();
    const auto [a, b] = twoPointerAreas();
    x.warp(100, 100);
    const auto crosshair = server->cursorImage();
    x.warp(400, 100);
    const auto watch = server->cursorImage();
    ASSERT_TRUE(crosshair && watch);
    EXPECT_EQ(watch->position, (Point{400, 100}));
    EXPECT_NE(crosshair->serial, watch->serial);
    EXPECT_NE(crosshair->pixels, watch->pixels);
    EXPECT_NE(cursorKey(*crosshair, 1920), cursorKey(*watch, 1920));
    // The second argument is part of the key: the same image at 1920 and at 1280 counts as two.
    EXPECT_NE(cursorKey(*watch, 1920), cursorKey(*watch, 1280));
    // 0.0 and -0.0 are equal but differ in their sign bit, so a key made from the raw bits would
    // tell them apart.
    EXPECT_EQ(cursorKey(*watch, 0.0), cursorKey(*watch, -0.0));
    for (const auto& image : {*crosshair, *watch}) {
        EXPECT_FALSE(image.isEmpty());
        EXPECT_GE(image.hotX, 0);
        EXPECT_LT(image.hotX, image.width);
        EXPECT_LT(image.hotY, image.height);
        // The peer gets it as PNG at twice the size.
        const Bytes png = cursorPng(image);
        QImage decoded;
        ASSERT_TRUE(decoded.loadFromData(png.data(), static_cast<int>(png.size()), "PNG"));
        EXPECT_EQ(decoded.width(), image.width * 2);
        EXPECT_EQ(decoded.height(), image.height * 2);
    }
    EXPECT_TRUE(cursorPng(CursorImage{}).empty());
    // Sixteen pixels of value 0 in a 4 × 4 image: emptiness is judged by the pixels and not by the
    // size alone.
    CursorImage hidden{4, 4, 0, 0, {}, 1, std::vector<std::uint32_t>(16, 0)};
    EXPECT_TRUE(hidden.isEmpty());
    EXPECT_TRUE(cursorPng(hidden).empty());
    x.destroy(a);
    x.destroy(b);
}

TEST_F(CaptureTest, PointerWatchIsWokenByMotionAndShapeChanges) {
    auto server = *openX11DisplayServer();
    const auto [a, b] = twoPointerAreas();
    // Puts the pointer over the crosshair area first, so that the later move to x = 400 crosses
    // into the other shape.
    x.move(100, 100);
    int moved = 0, shapes = 0;
    auto watch = server->watchPointer(scheduler.mainQueue(), [&](PointerChange change) {
        moved += change.moved;
        shapes += change.shapeChanged;
    });
    ASSERT_TRUE(watch) << "the test desktop has XInput 2 and XFixes";

    x.move(150, 150);
    // qWaitFor keeps the main thread's event loop turning, and the callback is delivered on that
    // thread's queue; a plain sleep would hold it up.
    EXPECT_TRUE(QTest::qWaitFor([&] { return moved > 0; }, 5000)) << "motion wakes the watch";
    x.move(400, 100);
    EXPECT_TRUE(QTest::qWaitFor([&] { return shapes > 0; }, 5000)) << "so does a new image";

    // Off its queue's thread nothing could read the server's events.
    kv::test::VirtualScheduler virt;
    auto other = virt.makeSerialQueue("korvaline.cursor");
    EXPECT_FALSE(server->watchPointer(*other, [](PointerChange) {}));
    watch.reset();
    x.destroy(a);
    x.destroy(b);
}

TEST_F(CaptureTest, DisplayCaptureReadsKnownContentAndTellsChangedFromIdle) {
    const xcb_window_t w = x.window({200, 150, 320, 240}, kRed);
    // The window covers y 150 to 390, red down to 270 and blue below, so (300, 200) is red and
    // (300, 350) blue.
    x.fill(w, {0, 120, 320, 120}, kBlue);
    x.warp(1900, 1000);
    auto cap = capture(CaptureSource::display({0, 0, 1920, 1080}), 1920, 1080);
    ASSERT_TRUE(cap);
    auto first = cap->captureNow();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, FrameStatus::complete);
    EXPECT_GT(first->timestampMicros(), 0u);
    EXPECT_EQ(first->sourceFrame, (Rect{0, 0, 1920, 1080}));
    ASSERT_EQ(first->picture->width(), 1920);
    EXPECT_TRUE(colourAt(*first->picture, 300, 200, kYuvRed));
    EXPECT_TRUE(colourAt(*first->picture, 300, 350, kYuvBlue));
    first.reset();  // the pool may now hand the same picture out again

    // Nothing was drawn since the first picture, so this sample carries a status and a time but no
    // picture.
    auto idle = cap->captureNow();
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->status, FrameStatus::idle);
    EXPECT_FALSE(idle->picture);

    // Only the green square changed; the rest must still be right in a recycled picture.
    for (int round = 0; round < 3; ++round) {
        // The squares start at x = 210, 250 and 290 and y = 160 on screen and are 30 wide, so the
        // point at 226 + 40 × round lies inside each new one.
        x.fill(w, {10 + round * 40, 10, 30, 30}, kGreen);
        auto changed = cap->captureNow();
        ASSERT_TRUE(changed);
        ASSERT_EQ(changed->status, FrameStatus::complete) << round;
        EXPECT_TRUE(colourAt(*changed->picture, 226 + round * 40, 176, kYuvGreen)) << round;
        EXPECT_TRUE(colourAt(*changed->picture, 480, 200, kYuvRed)) << round;
        EXPECT_TRUE(colourAt(*changed->picture, 300, 350, kYuvBlue)) << round;
        EXPECT_GT(changed->timestampMicros(), idle->timestampMicros());
    }
    EXPECT_EQ(cap->captureNow()->status, FrameStatus::idle);

    // A new output size scales the next picture.
    ASSERT_TRUE(cap->setOutputSize(960, 540));
    auto scaled = cap->captureNow();
    ASSERT_TRUE(scaled && scaled->status == FrameStatus::complete);
    ASSERT_EQ(scaled->picture->width(), 960);
    EXPECT_TRUE(colourAt(*scaled->picture, 240, 100, kYuvRed));
    EXPECT_TRUE(colourAt(*scaled->picture, 150, 175, kYuvBlue));
    // An odd width can't be split into 2 × 2 chroma blocks, and a size of zero is refused as well.
    EXPECT_FALSE(cap->setOutputSize(961, 540));
    EXPECT_FALSE(cap->setOutputSize(0, 0));
    x.destroy(w);
}

TEST_F(CaptureTest, ExcludedWindowsArePaintedOutWhereverTheyAreShown) {
    const xcb_window_t under = x.window({100, 100, 600, 400}, kRed);
    // Lies on top of under and covers x 200 to 400, y 150 to 250, which includes (300, 200).
    const xcb_window_t own = x.window({200, 150, 200, 100}, kWhite);
    x.warp(1900, 1000);
    auto cap = capture(CaptureSource::display({0, 0, 1920, 1080}), 1920, 1080, false, {own});
    ASSERT_TRUE(cap);
    auto first = cap->captureNow();
    ASSERT_TRUE(first && first->status == FrameStatus::complete);
    EXPECT_TRUE(colourAt(*first->picture, 300, 200, kYuvBlack));
    EXPECT_TRUE(colourAt(*first->picture, 150, 120, kYuvRed));
    first.reset();
    // Drawing inside it changes nothing that is sent.
    x.fill(own, {0, 0, 50, 50}, kGreen);
    auto drawn = cap->captureNow();
    ASSERT_TRUE(drawn);
    // Whether drawing in the excluded window counts as a change is left open: an idle sample
    // passes, and a picture must still show black where the green was drawn.
    if (drawn->status == FrameStatus::complete) {
        EXPECT_TRUE(colourAt(*drawn->picture, 210, 160, kYuvBlack));
    }
    drawn.reset();

    // Drawn beside it, in rows it covers: the change is read, the window stays painted out.
    x.fill(under, {10, 60, 40, 40}, kGreen);
    auto beside = cap->captureNow();
    ASSERT_TRUE(beside && beside->status == FrameStatus::complete);
    EXPECT_TRUE(colourAt(*beside->picture, 130, 180, kYuvGreen));
    EXPECT_TRUE(colourAt(*beside->picture, 300, 200, kYuvBlack));
    EXPECT_TRUE(colourAt(*beside->picture, 210, 160, kYuvBlack));
    beside.reset();

    // Moved: what it covered shows again, where it went is painted out.
    x.move(own, {400, 300, 200, 100});
    auto moved = cap->captureNow();
    ASSERT_TRUE(moved && moved->status == FrameStatus::complete);
    EXPECT_TRUE(colourAt(*moved->picture, 300, 200, kYuvRed));
    EXPECT_TRUE(colourAt(*moved->picture, 500, 350, kYuvBlack));
    moved.reset();

    // Hidden: nothing left to paint out.
    xcb_unmap_window(x.connection(), own);
    x.sync();
    auto hidden = cap->captureNow();
    ASSERT_TRUE(hidden && hidden->status == FrameStatus::complete);
    EXPECT_TRUE(colourAt(*hidden->picture, 500, 350, kYuvRed));
    x.destroy(own);
    x.destroy(under);
}

TEST_F(CaptureTest, AreaOfTheDisplayAndBadConfigurations) {
    const xcb_window_t w = x.window({400, 300, 200, 100}, kGreen);
    auto cap = capture(CaptureSource::display({400, 300, 200, 100}), 200, 100);
    ASSERT_TRUE(cap);
    auto s = cap->captureNow();
    ASSERT_TRUE(s && s->status == FrameStatus::complete);
    // Picture coordinates start at the area's corner: (1, 1) is (401, 301) on screen, and (198,
    // 98) is close to the opposite corner.
    EXPECT_TRUE(colourAt(*s->picture, 1, 1, kYuvGreen));
    EXPECT_TRUE(colourAt(*s->picture, 198, 98, kYuvGreen));

    // One configuration is reused, and each fault is mended before the next is tried, so that
    // every refusal has a single cause.
    CaptureConfig bad;
    bad.source = CaptureSource::display({1800, 1000, 400, 400});  // past the screen's edge
    bad.width = 400;
    bad.height = 400;
    EXPECT_EQ(makeX11ScreenCapture(queue, SystemClock::shared(), bad).error(),
              CaptureError::badSettings);
    bad.source = CaptureSource::display({0, 0, 100, 100});
    for (double fps : {0.0, -1.0, std::nan(""), 1e9}) {
        bad.fps = fps;
        EXPECT_EQ(makeX11ScreenCapture(queue, SystemClock::shared(), bad).error(),
                  CaptureError::badSettings);
    }
    bad.fps = 30;
    bad.width = 101;
    EXPECT_EQ(makeX11ScreenCapture(queue, SystemClock::shared(), bad).error(),
              CaptureError::badSettings);
    bad.width = 100;
    bad.source = CaptureSource::ofWindow(0x7ffffff0);
    EXPECT_EQ(makeX11ScreenCapture(queue, SystemClock::shared(), bad).error(),
              CaptureError::noWindow);
    x.destroy(w);
}

TEST_F(CaptureTest, WindowCaptureSeesItsOwnContentUnderOtherWindows) {
    const xcb_window_t target = x.window({600, 300, 320, 240}, kRed);
    // Covers x 700 to 920, y 350 to 540 of target, so picture point (200, 150), at (800, 450) on
    // screen, lies beneath it.
    const xcb_window_t cover = x.window({700, 350, 300, 300}, kBlue);
    auto cap = capture(CaptureSource::ofWindow(target), 320, 240);
    ASSERT_TRUE(cap);
    auto s = cap->captureNow();
    ASSERT_TRUE(s && s->status == FrameStatus::complete);
    EXPECT_EQ(s->sourceFrame, (Rect{600, 300, 320, 240}));
    EXPECT_TRUE(colourAt(*s->picture, 20, 20, kYuvRed));
    EXPECT_TRUE(colourAt(*s->picture, 200, 150, kYuvRed)) << "covered part";
    EXPECT_EQ(cap->captureNow()->status, FrameStatus::idle);
    // Drawing on the covering window is not a change of the captured one.
    x.fill(cover, {0, 0, 50, 50}, kGreen);
    EXPECT_EQ(cap->captureNow()->status, FrameStatus::idle);

    // The window moves and grows; the frame reported follows it while the picture keeps 320 × 240,
    // so the larger content is scaled down.
    x.move(target, {640, 320, 400, 300});
    x.fill(target, {0, 0, 400, 300}, kGreen);
    s = cap->captureNow();
    ASSERT_TRUE(s && s->status == FrameStatus::complete);
    EXPECT_EQ(s->sourceFrame, (Rect{640, 320, 400, 300}));
    EXPECT_EQ(s->picture->width(), 320) << "the output size stays";
    EXPECT_TRUE(colourAt(*s->picture, 160, 120, kYuvGreen));

    // The window going away ends a running capture.
    std::mutex m;
    std::condition_variable cv;
    std::optional<CaptureError> stopped;
    ASSERT_TRUE(cap->start([](const CaptureSample&) {},
                           [&](CaptureError e) {
                               std::lock_guard lock(m);
                               stopped = e;
                               cv.notify_all();
                           }));
    x.destroy(target);
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return stopped.has_value(); }));
    EXPECT_EQ(*stopped, CaptureError::noWindow);
    // The error callback takes m too, so it is released before calling into the capture again.
    lock.unlock();
    // Once its window is gone the capture is over: neither a single picture nor a new start is
    // granted.
    EXPECT_FALSE(cap->captureNow());
    EXPECT_FALSE(cap->start([](const CaptureSample&) {}, [](CaptureError) {}));
    x.destroy(cover);
}

TEST_F(CaptureTest, PointerIsDrawnIntoThePictureWhenAsked) {
    const Rect area{1000, 600, 200, 200};
    const xcb_window_t w = x.window(area, kWhite);
    x.setCursor(w, 68);  // left_ptr: an arrow with its tip at the hot spot
    x.warp(1100, 700);
    auto plain = capture(CaptureSource::display(area), 200, 200, false);
    auto drawn = capture(CaptureSource::display(area), 200, 200, true);
    ASSERT_TRUE(plain && drawn);
    // Counts pixels with luma under 128 in a box 12 wide and 16 high, right of and below the
    // point, where the arrow's body lies when its tip is there. On plain white the count is 0.
    auto darkNear = [](const codec::Picture& p, int cx, int cy) {
        int dark = 0;
        for (int y = cy; y < cy + 16; ++y) {
            for (int x0 = cx; x0 < cx + 12; ++x0) dark += p.plane(0)[y * p.stride(0) + x0] < 128;
        }
        return dark;
    };
    auto a = plain->captureNow();
    auto b = drawn->captureNow();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(darkNear(*a->picture, 100, 100), 0);
    EXPECT_GT(darkNear(*b->picture, 100, 100), 10);

    // Moving the pointer changes nothing on screen, but the drawn pointer moved.
    x.warp(1050, 650);
    // Shows the two configurations apart: the same motion is idle for the capture without pointer
    // and a new picture for the one that draws it.
    EXPECT_EQ(plain->captureNow()->status, FrameStatus::idle);
    auto moved = drawn->captureNow();
    ASSERT_TRUE(moved);
    ASSERT_EQ(moved->status, FrameStatus::complete);
    EXPECT_GT(darkNear(*moved->picture, 50, 50), 10);
    EXPECT_EQ(darkNear(*moved->picture, 100, 100), 0) << "the old pointer is gone";
    EXPECT_EQ(drawn->captureNow()->status, FrameStatus::idle);
    x.destroy(w);
}

TEST_F(CaptureTest, FrameTimerDeliversSamplesOnTheCaptureQueue) {
    const xcb_window_t w = x.window({0, 0, 64, 64}, kRed);
    // With the pointer drawn in, a still screen is looked at every frame.
    auto cap = capture(CaptureSource::display({0, 0, 640, 480}), 640, 480, true);
    ASSERT_TRUE(cap);
    std::mutex m;
    std::condition_variable cv;
    std::vector<CaptureSample> samples;
    bool onQueue = true;
    ASSERT_TRUE(cap->start(
        [&](const CaptureSample& s) {
            std::lock_guard lock(m);
            onQueue = onQueue && queue->isCurrent();
            samples.push_back(s);
            cv.notify_all();
        },
        [](CaptureError) {}));
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(
            cv.wait_for(lock, std::chrono::seconds(5), [&] { return samples.size() >= 12; }));
    }
    // Called with m free, since a callback under way needs the mutex to finish.
    cap->stop();
    std::lock_guard lock(m);
    EXPECT_TRUE(onQueue);
    EXPECT_EQ(samples[0].status, FrameStatus::complete);
    for (std::size_t i = 1; i < samples.size(); ++i) {
        EXPECT_GT(samples[i].captureTime, samples[i - 1].captureTime);
    }
    // At 60 frames per second, twelve samples take about 0.18 s; allow a slow machine.
    const auto span = samples.back().captureTime - samples.front().captureTime;
    // Twelve samples have eleven gaps of 16.7 ms, about 183 ms; this bound from below catches a
    // timer that runs too fast.
    EXPECT_GT(span, std::chrono::milliseconds(120));
    x.destroy(w);
}

// The capture waits for its consumer: until the moment the pacer names, without taking pictures
// while the consumer cannot say, at once when told it is free, and never faster than its frame
// rate.
TEST_F(CaptureTest, PacedTicksWaitForTheConsumerWithinTheFrameRate) {
    using namespace std::chrono_literals;
    kv::test::VirtualScheduler virt;
    auto made = onVirtualTime(virt, 50, true);  // a look every 20 ms, the screen still or not
    ASSERT_TRUE(made);
    ScreenCapture& cap = *made;
    // The moment the pacer names. min() lies in the past and means free now, max() never comes and
    // means unknown; the test changes it between steps.
    MonoTime ready = MonoTime::min();
    cap.setPacer([&] { return ready; });
    const MonoTime t0 = virt.monotonicNow();
    std::vector<Duration> ticks;
    ASSERT_TRUE(cap.start([&](const CaptureSample& s) { ticks.push_back(s.captureTime - t0); },
                          [](CaptureError) {}));
    virt.advance(100ms);
    EXPECT_EQ(ticks, (std::vector<Duration>{0ms, 20ms, 40ms, 60ms, 80ms, 100ms})) << "free";

    ticks.clear();
    // The next frame would be due at 120 ms. The pacer moves it to 145, and one more frame, at
    // 165, falls after this step's end at 150.
    ready = t0 + 145ms;  // busy: the next picture when the consumer is free again
    virt.advance(50ms);
    EXPECT_EQ(ticks, (std::vector<Duration>{145ms}));

    ticks.clear();
    ready = MonoTime::max();  // cannot say when
    virt.advance(200ms);
    EXPECT_TRUE(ticks.empty());
    ready = MonoTime::min();
    // The clock stands at 150 + 200 = 350 ms, and the picture carries that time, so resume() does
    // not wait for a frame to fall due.
    cap.resume();
    virt.runUntilIdle();
    EXPECT_EQ(ticks, (std::vector<Duration>{350ms})) << "told it is free: at once";
    cap.resume();
    // A frame at 50 per second is 20 ms, less 1 ms makes 19: nothing at 368 ms, a picture at 369.
    virt.advance(18ms);
    EXPECT_EQ(ticks.size(), 1u) << "never two pictures closer than a frame, less 1 ms";
    virt.advance(1ms);
    EXPECT_EQ(ticks, (std::vector<Duration>{350ms, 369ms}));
    cap.stop();
}

TEST_F(CaptureTest, TheFirstChangeOnAStillScreenIsReadWhenTheServerAnnouncesIt) {
    // Virtual time stands still here: only the X server's announcement can bring a picture.
    using namespace std::chrono_literals;
    kv::test::VirtualScheduler virt;
    auto made = onVirtualTime(virt, 10);  // a look every 100 ms
    ASSERT_TRUE(made);
    ScreenCapture& cap = *made;
    const MonoTime t0 = virt.monotonicNow();
    std::vector<Duration> pictures;
    ASSERT_TRUE(cap.start(
        [&](const CaptureSample& s) {
            if (s.status == FrameStatus::complete) pictures.push_back(s.captureTime - t0);
        },
        [](CaptureError) {}));
    // 250 ms lies between two looks, so a picture stamped 250 can't come from the timer.
    virt.advance(250ms);  // the first picture, then still looks
    ASSERT_EQ(pictures, (std::vector<Duration>{0ms}));

    x.window({10, 10, 50, 50}, kGreen);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pictures.size() == 2; }, 5000));
    EXPECT_EQ(pictures[1], 250ms) << "read at once, not at the next look";

    // Within a frame of that picture the rate's ceiling holds: the next look takes the change.
    virt.advance(50ms);
    x.window({100, 10, 50, 50}, kBlue);
    // Gives the announcement real time to arrive. At 300 ms only 50 have passed since the last
    // picture, less than the 100 of a frame, so it must not bring one.
    QTest::qWait(200);
    EXPECT_EQ(pictures.size(), 2u);
    virt.advance(50ms);
    EXPECT_EQ(pictures, (std::vector<Duration>{0ms, 250ms, 350ms}));
    cap.stop();
}

// Nothing is asked of the X server at a frame's moment while the screen stays still: the looks
// that keep the consumer told are a few a second, and the first change still comes at once.
TEST_F(CaptureTest, AStillScreenIsLookedAtAFewTimesASecond) {
    using namespace std::chrono_literals;
    kv::test::VirtualScheduler virt;
    auto made = onVirtualTime(virt, 60);
    ASSERT_TRUE(made);
    ScreenCapture& cap = *made;
    const MonoTime t0 = virt.monotonicNow();
    int looks = 0;
    std::vector<Duration> pictures;
    ASSERT_TRUE(cap.start(
        [&](const CaptureSample& s) {
            ++looks;
            if (s.status == FrameStatus::complete) pictures.push_back(s.captureTime - t0);
        },
        [](CaptureError) {}));
    virt.advance(2s);
    EXPECT_EQ(pictures.size(), 1u);
    EXPECT_GE(looks, 5) << "the consumer still hears that nothing changed";
    // Two seconds at 60 per second would hold about 120 frames, so at most 10 looks leaves most of
    // them out.
    EXPECT_LE(looks, 10) << "not a look every frame";

    x.window({10, 10, 50, 50}, kGreen);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pictures.size() == 2; }, 5000));
    // The clock has not moved since the 2 s step, so the server's announcement brought this
    // picture.
    EXPECT_EQ(pictures[1], 2s);
    cap.stop();
}

}  // namespace
}  // namespace kv::capture
