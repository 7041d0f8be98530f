// The server's idle resident memory as streams come and go: sessions as the program runs them (a
// new streamer each, on the program's encoder factory and its one pool of encoders), each starting
// at one of three sizes of a 1920×1080 display and changing its resolution twice while it runs
// (the capture's pictures take another size, so the streamer changes its encoder). Pictures are
// drawn by the benchmark, not read from X, and time is virtual, so 200 sessions take minutes of
// encoding rather than hours.
//   stream_memory_bench [sessions]
// Prints the idle resident memory after the first session and after all of them, and their
// ratio (goal <= 1.2), each taken once the server has nothing left to close (past the pool's
// keep time), and beside them the memory right after the last stream, while the pool still keeps
// encoders. Run it on a release build: a sanitizer's own bookkeeping would drown the figures.

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "figures.h"
#include "host/encoder_pool.h"
#include "host/screen_streamer.h"
#include "platform/capture/display_server.h"
#include "platform/capture/screen_capture.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

constexpr int kDisplayWidth = 1920;
constexpr int kDisplayHeight = 1080;
// The stream sizes of a 1920×1080 display: full, and the two smaller resolution tiers.
constexpr int kSizes[][2] = {{1920, 1080}, {1536, 864}, {1228, 690}};
constexpr int kPicturesPerSize = 4;

// A VmRSS line of /proc/self/status, in KiB.
long residentKiB() {
    long kib = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmRSS: %ld", &kib) == 1) break;
        std::fclose(f);
    }
    return kib;
}

class OneDisplay final : public capture::DisplayServer {
  public:
    std::vector<capture::DisplayInfo> displays() override {
        return {{"bench", {0, 0, kDisplayWidth, kDisplayHeight}, true}};
    }
    std::optional<capture::Point> pointerPosition() override { return capture::Point{10, 10}; }
    std::optional<capture::CursorImage> cursorImage() override { return std::nullopt; }
    std::vector<capture::WindowInfo> windows() override { return {}; }
    std::optional<capture::Rect> windowFrame(std::uint32_t) override { return std::nullopt; }
    void wakeDisplays() override {}
    void resetIdleTimer() override {}
    int activeDisplayCount() override { return 1; }
};

// The capture of one stream: the benchmark hands its pictures to the streamer on the capture
// queue, from the stream's own picture pool, as the X capture does.
struct DrawnCapture {
    std::shared_ptr<Queue> queue;
    std::shared_ptr<codec::PicturePool> pool;
    capture::ScreenCapture::SampleHandler onSample;
};

class DrawnCaptureStream final : public capture::ScreenCapture {
  public:
    explicit DrawnCaptureStream(DrawnCapture& c) : c_(c) {}
    Result<void, capture::CaptureError> start(SampleHandler onSample, StopHandler) override {
        c_.onSample = std::move(onSample);
        return {};
    }
    void stop() override { c_.onSample = nullptr; }
    Result<void, capture::CaptureError> setOutputSize(int, int) override { return {}; }
    std::optional<capture::CaptureSample> captureNow() override { return std::nullopt; }

  private:
    DrawnCapture& c_;
};

// A desktop-like picture: a still background with a band that moves with every frame.
void draw(codec::Picture& p, int frame) {
    for (int y = 0; y < p.height(); ++y)
        std::memset(p.plane(0) + std::ptrdiff_t(y) * p.stride(0), 40 + (y / 40) * 7 % 160,
                    std::size_t(p.width()));
    const int band = (frame * 37) % std::max(1, p.height() - 64);
    for (int y = band; y < band + 64; ++y)
        std::memset(p.plane(0) + std::ptrdiff_t(y) * p.stride(0) + p.width() / 4, 200 - frame % 50,
                    std::size_t(p.width() / 2));
    for (int i = 1; i < 3; ++i)
        for (int y = 0; y < p.height() / 2; ++y)
            std::memset(p.plane(i) + std::ptrdiff_t(y) * p.stride(i), 128 + i * 10,
                        std::size_t(p.width() / 2));
}

class Bench {
  public:
    Bench() : display_(std::make_shared<OneDisplay>()), encoders_(EncoderPool::make(sched_)) {}

    // One session: a new streamer, a start at the size of `n`, two resolution changes, the stop.
    void session(int n) {
        ScreenStreamerHost host{sched_};
        host.display = display_;
        host.encoders = encoders_;
        host.makeCapture = [this](std::shared_ptr<Queue> queue, const capture::CaptureConfig& c)
            -> Result<std::unique_ptr<capture::ScreenCapture>, capture::CaptureError> {
            capture_.queue = std::move(queue);
            capture_.pool = c.pool;
            return std::unique_ptr<capture::ScreenCapture>(
                std::make_unique<DrawnCaptureStream>(capture_));
        };
        host.log = [](const std::string&) {};
        auto streamer = std::make_unique<ScreenStreamer>(host);
        StreamRequest request;
        request.fps = 30;
        request.bitrateMbps = 10;
        request.maxLongEdge = kSizes[n % 3][0];
        bool started = false;
        streamer->start(request, nullptr, [&](Result<StreamInfo, std::string> r) {
            started = static_cast<bool>(r);
            if (!r) std::fprintf(stderr, "start failed: %s\n", r.error().c_str());
        });
        sched_.advance(1s);
        if (!started) std::exit(1);
        for (int change = 0; change < 3; ++change) {
            // The streamer takes a new capture size only once the last change has settled.
            if (change > 0) sched_.advance(2100ms);
            const auto* size = kSizes[(n + change) % 3];
            // The first picture of a new size only tells the streamer of the change.
            for (int i = 0; i < kPicturesPerSize + (change > 0 ? 1 : 0); ++i) {
                picture(size[0], size[1], ++frame_);
                sched_.advance(33ms);
            }
        }
        bool stopped = false;
        streamer->stop([&] { stopped = true; });
        sched_.runUntilIdle();
        streamer.reset();
        sched_.runUntilIdle();
        if (!stopped) std::exit(1);
    }

    struct Idle {
        long keptKiB;  // right after the last stream
        std::size_t kept;
        long closedKiB;  // once the pool has closed what it kept
    };
    Idle idle() {
        sched_.runUntilIdle();
        Idle out{residentKiB(), encoders_->counts().kept, 0};
        sched_.advance(EncoderPool::kKeepTime + 1s);
        out.closedKiB = residentKiB();
        return out;
    }
    std::uint64_t opened() const { return encoders_->counts().opened; }

  private:
    void picture(int width, int height, int frame) {
        auto p = capture_.pool->acquire(width, height);
        draw(*p, frame);
        capture::CaptureSample sample;
        sample.status = capture::FrameStatus::complete;
        sample.picture = std::move(p);
        sample.captureTime = sched_.monotonicNow();
        capture_.queue->post([this, sample] {
            if (capture_.onSample) capture_.onSample(sample);
        });
    }

    test::VirtualScheduler sched_;
    std::shared_ptr<OneDisplay> display_;
    std::shared_ptr<EncoderPool> encoders_;
    DrawnCapture capture_;
    int frame_ = 0;
};

int run(int sessions) {
    Bench bench;
    const long startKiB = residentKiB();
    const double t0 = bench::seconds();
    bench.session(0);
    const auto first = bench.idle();
    for (int n = 1; n < sessions; ++n) bench.session(n);
    const auto last = bench.idle();
    std::printf(
        "idle resident memory: %ld KiB before any stream, %ld KiB after 1 session, %ld KiB after "
        "%d sessions with 2 resolution changes each: ratio %.2f (goal <= 1.2); %llu encoders "
        "opened for %d streams; %.0f s (load %s)\n",
        startKiB, first.closedKiB, last.closedKiB, sessions,
        double(last.closedKiB) / double(std::max(1L, first.closedKiB)),
        static_cast<unsigned long long>(bench.opened()), 3 * sessions, bench::seconds() - t0,
        bench::loadAverage().c_str());
    std::printf(
        "  right after the last stream, while the pool keeps encoders: %ld KiB after 1 session "
        "(%zu kept), %ld KiB after %d (%zu kept): ratio %.2f\n",
        first.keptKiB, first.kept, last.keptKiB, sessions, last.kept,
        double(last.keptKiB) / double(std::max(1L, first.keptKiB)));
    return 0;
}

}  // namespace
}  // namespace kv

int main(int argc, char** argv) {
    mallopt(M_ARENA_MAX, 2);  // as the program does
    const int sessions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    return kv::run(sessions);
}
