// Capture on a desktop whose screen changes size (Xvnc, through RandR): an area capture ends as a
// change of layout, so its owner can choose the display again; a window capture goes on.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "platform/capture/screen_capture.h"
#include "platform/runtime/qt_scheduler.h"
#include "x_fixture.h"

namespace kv::capture {
namespace {

using namespace std::chrono_literals;

// Asks the X server for a new screen size through the xrandr tool and waits for the tool to end.
// Only an exit status of 0 counts as success, so a missing tool or a size it refuses gives false.
bool resize(const std::string& size) {
    return std::system(("xrandr -s " + size + " >/dev/null 2>&1").c_str()) == 0;
}

// What a running capture reported: samples, and how it ended.
struct Watch {
    // Guards samples and stopped: the capture's callbacks write them while the test's thread
    // waits.
    std::mutex m;
    std::condition_variable cv;
    int samples = 0;
    std::optional<CaptureError> stopped;

    bool start(ScreenCapture& capture) {
        return static_cast<bool>(capture.start(
            [this](const CaptureSample&) {
                std::lock_guard lock(m);
                ++samples;
                cv.notify_all();
            },
            [this](CaptureError e) {
                std::lock_guard lock(m);
                stopped = e;
                cv.notify_all();
            }));
    }
    // done runs with m held, so it may read the fields directly but must not lock m itself. False
    // means that the limit passed first.
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, limit, done);
    }
};

TEST(CaptureLayout, AScreenSizeChangeEndsAnAreaCaptureButNotAWindowCapture) {
    test::XDraw x;
    ASSERT_TRUE(x.ok()) << "needs an X display (KV_XSERVER=xvnc scripts/with-desktop.sh)";
    QtScheduler scheduler;
    auto queue = scheduler.makeSerialQueue("korvaline.capture");
    // Lies within 1024 × 768, the smallest size used, so that no resize pushes it off the screen,
    // and serves both rounds.
    const xcb_window_t window = x.window({100, 100, 320, 240}, 0xff0000);

    struct Case {
        const char* size;  // the screen's new size; the area is the whole 1920 × 1080 screen
        const char* what;
    };
    for (const Case& c : {Case{"1024x768", "smaller: the area leaves the screen"},
                          Case{"1920x1200", "larger: the area still fits"}}) {
        SCOPED_TRACE(c.what);
        // The round before left another size, and the change has to start from a screen the area
        // covers exactly.
        ASSERT_TRUE(resize("1920x1080"));
        auto make = [&](CaptureSource source) {
            CaptureConfig config;
            config.source = source;
            config.width = 640;
            config.height = 480;
            config.fps = 30;
            auto made = makeX11ScreenCapture(queue, SystemClock::shared(), config);
            EXPECT_TRUE(made);
            return made ? std::move(*made) : nullptr;
        };
        auto area = make(CaptureSource::display({0, 0, 1920, 1080}));
        auto ofWindow = make(CaptureSource::ofWindow(window));
        ASSERT_TRUE(area && ofWindow);
        Watch areaWatch, windowWatch;
        ASSERT_TRUE(areaWatch.start(*area));
        ASSERT_TRUE(windowWatch.start(*ofWindow));
        // A first sample shows that the capture is running before the size changes.
        ASSERT_TRUE(areaWatch.waitFor([&] { return areaWatch.samples > 0; }));

        ASSERT_TRUE(resize(c.size));
        ASSERT_TRUE(areaWatch.waitFor([&] { return areaWatch.stopped.has_value(); }))
            << "the area capture went on";
        EXPECT_EQ(*areaWatch.stopped, CaptureError::layoutChanged);

        // The window capture still delivers.
        const int before = [&] {
            // Samples of any status count, so the number is taken first and must grow afterwards.
            std::lock_guard lock(windowWatch.m);
            return windowWatch.samples;
        }();
        x.fill(window, {0, 0, 320, 240}, 0x0000ff);
        ASSERT_TRUE(windowWatch.waitFor([&] { return windowWatch.samples > before; }));
        // This capture is still running, so its fields are read under the lock.
        std::lock_guard lock(windowWatch.m);
        EXPECT_FALSE(windowWatch.stopped);
    }
    // Leaves the screen at the size the loop starts from.
    ASSERT_TRUE(resize("1920x1080"));
    x.destroy(window);
}

}  // namespace
}  // namespace kv::capture
