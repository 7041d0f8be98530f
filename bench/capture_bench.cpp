// The screen pipeline on a 1920×1080 desktop-like picture drawn here on the X display: a static
// desktop with a panel, icons and a browser window, an editor whose text scrolls, and a window
// that moves. Run it under scripts/with-desktop.sh on a Release build.
//
//   capture_bench [frames] [rounds]
//
// The first stage takes the frames one by one and times each step: the capture (reading the
// changed pixels from the X server), the conversion to YUV, and the encode with packaging into
// wire records. Each frame also goes through a bare libavcodec program (swscale + libx265 with
// the same settings, no capture) right after ours, and the per-frame times are compared over
// each round's share of the frames.
// The second stage runs, round after round, the real pipeline for a few seconds at the default
// 60 frames per second (the capture timer on its queue, the encoder on its own thread), counting
// the frames that come out, then the bare program live as fast as it goes for as long, both on
// the same moving desktop. Right after the first stage, round after round, the encode alone, ours
// and the bare program's, on the quiet machine and with every usable CPU running a busy loop at
// nice 0.

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bare_pipeline.h"
#include "busy_load.h"
#include "figures.h"
#include "host/video_encoder.h"
#include "platform/capture/screen_capture.h"
#include "platform/codec/bgra_converter.h"
#include "platform/runtime/cpus.h"
#include "platform/runtime/qt_scheduler.h"
#include "xcb_window.h"

using namespace kv;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr double kMbps = 30;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    double mean() const {
        return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / v.size();
    }
    double sum() const { return std::accumulate(v.begin(), v.end(), 0.0); }
    double pct(double p) const {
        if (v.empty()) return 0;
        auto s = v;
        std::sort(s.begin(), s.end());
        return s[std::min(s.size() - 1,
                          static_cast<std::size_t>(std::lround(p * double(s.size() - 1))))];
    }
    void print(const char* name) const {
        std::printf("  %-34s mean %7.3f ms   p50 %7.3f   p95 %7.3f   max %7.3f\n", name, mean(),
                    pct(0.5), pct(0.95), pct(1.0));
    }
};

// The animated desktop, drawn with a connection of its own as other applications would.
class Desktop {
  public:
    Desktop() {
        c_ = xcb_connect(nullptr, nullptr);
        s_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        font_ = xcb_generate_id(c_);
        xcb_open_font(c_, font_, 5, "fixed");
        desktop_ = window(0, 0, kWidth, kHeight, 0x2e5e7e);
        fill(desktop_, 0, 1040, kWidth, 40, 0x303030);  // panel
        text(desktop_, 1800, 1065, 0xffffff, 0x303030, "12:34");
        text(desktop_, 20, 1065, 0xffffff, 0x303030, "Applicazioni  Risorse  Terminale");
        for (int i = 0; i < 8; ++i) {
            fill(desktop_, 30, 30 + i * 80, 48, 48, 0xd0a040 + i * 0x101010);
        }
        browser_ = window(1060, 40, 820, 500, 0xf4f4f4);
        fill(browser_, 0, 0, 820, 36, 0xdddddd);
        for (int i = 0; i < 12; ++i) {
            fill(browser_, 20, 60 + i * 36, 300 + (i * 37) % 400, 14, 0x8090a0);
            text(browser_, 20, 88 + i * 36, 0x000000, 0xf4f4f4,
                 "Lorem ipsum dolor sit amet, consectetur");
        }
        fill(browser_, 560, 60, 240, 180, 0x4070c0);
        editor_ = window(120, 40, 900, 700, 0xffffff);
        moving_ = window(120, 770, 300, 200, 0xe0e0f0);
        fill(moving_, 0, 0, 300, 24, 0x3050a0);
        text(moving_, 8, 17, 0xffffff, 0x3050a0, "Finestra in movimento");
        for (int i = 0; i < 8; ++i)
            text(moving_, 10, 50 + i * 18, 0x101010, 0xe0e0f0, "riga di testo");
        for (int i = 0; i < 40; ++i) scroll();
        sync();
    }
    ~Desktop() { xcb_disconnect(c_); }

    // One frame of animation: the editor scrolls 4 rows, the window moves 6 pixels.
    void step() {
        scroll();
        x_ += dx_;
        if (x_ < 120 || x_ > 1560) dx_ = -dx_;
        const std::uint32_t pos[] = {static_cast<std::uint32_t>(x_), 770};
        xcb_configure_window(c_, moving_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, pos);
        sync();
    }

    xcb_connection_t* connection() const { return c_; }
    xcb_window_t root() const { return s_->root; }

  private:
    void scroll() {
        const xcb_gcontext_t gc = gc_for(0x000000, 0xffffff);
        xcb_copy_area(c_, editor_, editor_, gc, 0, 4, 0, 0, 900, 696);
        xcb_free_gc(c_, gc);
        fill(editor_, 0, 696, 900, 4, 0xffffff);
        scrolled_ += 4;
        if (scrolled_ % 16 == 0) {
            std::string line;
            std::uniform_int_distribution<int> len(2, 9), ch('a', 'z');
            while (line.size() < 120) {
                for (int i = len(rng_); i > 0; --i) line += static_cast<char>(ch(rng_));
                line += ' ';
            }
            text(editor_, 8, 696, 0x202020, 0xffffff, line);
        }
    }
    xcb_window_t window(int x, int y, int w, int h, std::uint32_t rgb) {
        const xcb_window_t id = bench::mapWindow(c_, s_, x, y, w, h, rgb);
        sync();
        return id;
    }
    xcb_gcontext_t gc_for(std::uint32_t fg, std::uint32_t bg) {
        const xcb_gcontext_t gc = xcb_generate_id(c_);
        const std::uint32_t values[] = {fg, bg, font_, 0};
        xcb_create_gc(
            c_, gc, s_->root,
            XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_FONT | XCB_GC_GRAPHICS_EXPOSURES,
            values);
        return gc;
    }
    void fill(xcb_drawable_t d, int x, int y, int w, int h, std::uint32_t rgb) {
        const xcb_gcontext_t gc = gc_for(rgb, rgb);
        const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
        xcb_poly_fill_rectangle(c_, d, gc, 1, &r);
        xcb_free_gc(c_, gc);
    }
    void text(xcb_drawable_t d, int x, int y, std::uint32_t fg, std::uint32_t bg,
              const std::string& s) {
        const xcb_gcontext_t gc = gc_for(fg, bg);
        xcb_image_text_8(c_, static_cast<std::uint8_t>(std::min<std::size_t>(s.size(), 255)), d, gc,
                         static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), s.data());
        xcb_free_gc(c_, gc);
    }
    void sync() {
        xcb_flush(c_);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        while (auto* e = xcb_poll_for_event(c_)) std::free(e);
    }

    xcb_connection_t* c_;
    xcb_screen_t* s_;
    xcb_font_t font_;
    xcb_window_t desktop_, browser_, editor_, moving_;
    int x_ = 120, dx_ = 6, scrolled_ = 0;
    std::mt19937 rng_{7};
};

// Tasks run only when asked: the encoder's work can then be timed on this thread.
class ManualQueue final : public Queue {
  public:
    const std::string& label() const override { return label_; }
    void post(Task task) override { tasks_.push_back(std::move(task)); }
    TimerHandle postAfter(Duration, Task task) override {
        post(std::move(task));
        return {};
    }
    TimerHandle postAfterContinuous(Duration delay, Task task) override {
        return postAfter(delay, std::move(task));
    }
    bool isCurrent() const override { return running_; }
    void runSync(const Task& task) override { task(); }
    void runAll() {
        running_ = true;
        while (!tasks_.empty()) {
            auto t = std::move(tasks_.front());
            tasks_.pop_front();
            t();
        }
        running_ = false;
    }

  private:
    std::string label_ = "bench";
    std::deque<Task> tasks_;
    bool running_ = false;
};

class ManualScheduler final : public Scheduler {
  public:
    const Clock& clock() const override { return SystemClock::shared(); }
    Queue& mainQueue() override { return *queue; }
    std::shared_ptr<Queue> makeSerialQueue(std::string) override { return queue; }
    std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    const int rounds = std::max(bench::kMinRounds, argc > 2 ? std::atoi(argv[2]) : 3);
    std::printf("capture_bench: %d×%d, %d frames, %d CPUs usable, load average %s\n", kWidth,
                kHeight, frames, usableCpus(), bench::loadAverage().c_str());
    Desktop desktop;
    QtScheduler qt;
    auto captureQueue = qt.makeSerialQueue("korvaline.capture");
    capture::CaptureConfig config;
    config.source = capture::CaptureSource::display({0, 0, kWidth, kHeight});
    config.width = kWidth;
    config.height = kHeight;
    config.fps = 60;
    auto made = capture::makeX11ScreenCapture(captureQueue, SystemClock::shared(), config);
    if (!made) {
        std::fprintf(stderr, "no capture: run under scripts/with-desktop.sh\n");
        return 1;
    }
    auto& capture = **made;

    // First stage: step by step.
    ManualScheduler manual;
    std::size_t bytes = 0, records = 0;
    Bytes wire;
    auto encoder = VideoEncoder::create(
        manual, kWidth, kHeight, 60, 20,
        [&](const std::optional<VideoFormat>& format, const VideoFrame& frame) {
            // Packaging as the connection does: the records' bytes, ready to seal.
            wire.clear();
            if (format) format->appendTo(wire);
            frame.appendTo(wire);
            bytes += frame.data.size();
            ++records;
        },
        kMbps, {codec::EncoderBackend::automatic});
    if (!encoder) {
        std::fprintf(stderr, "no encoder\n");
        return 1;
    }
    std::printf("encoder: %s, converter bands on the capture queue\n",
                (*encoder)->backendName().c_str());
    bench::BareEncoder bare(kWidth, kHeight, kMbps);
    bench::ScreenCopy copy(desktop.connection(), desktop.root(), kWidth, kHeight);
    Stats grab, convert, encode, ours, bareConvert, bareEncode, bareTotal;
    // Each round's sums, ours and the bare program's, over the same frames.
    std::vector<double> oursRound(rounds), bareRound(rounds), encodeRound(rounds),
        bareEncodeRound(rounds);
    capture.captureNow();  // the first, full frame sets the pipeline up
    for (int i = 0; i < frames; ++i) {
        const int round = i * rounds / frames;
        desktop.step();
        auto sample = capture.captureNow();
        if (!sample || sample->status != capture::FrameStatus::complete) {
            std::fprintf(stderr, "frame %d: no new content\n", i);
            continue;
        }
        const auto t0 = Steady::now();
        (*encoder)->encode(sample->picture, sample->captureTime);
        manual.queue->runAll();
        const double e = ms(Steady::now() - t0);
        grab.add(ms(sample->grabTime));
        convert.add(ms(sample->convertTime));
        encode.add(e);
        ours.add(ms(sample->grabTime) + ms(sample->convertTime) + e);
        auto [bc, be] = bare.encode(copy.grab());
        bareConvert.add(bc);
        bareEncode.add(be);
        bareTotal.add(bc + be);
        oursRound[round] += ours.v.back();
        bareRound[round] += bc + be;
        encodeRound[round] += e;
        bareEncodeRound[round] += be;
    }

    // A busy computer: the encode alone, ours and the bare program's, frame by frame on the quiet
    // machine and then with every usable CPU running a busy loop at nice 0; medians per round.
    std::vector<double> quietRound, busyRound, bareQuietRound, bareBusyRound;
    auto encodeMedians = [&](int count) {
        std::vector<double> oursMs, bareMs;
        for (int i = 0; i < count; ++i) {
            desktop.step();
            auto sample = capture.captureNow();
            if (!sample || sample->status != capture::FrameStatus::complete) continue;
            const auto t0 = Steady::now();
            (*encoder)->encode(sample->picture, sample->captureTime);
            manual.queue->runAll();
            oursMs.push_back(ms(Steady::now() - t0));
            bareMs.push_back(bare.encode(copy.grab()).second);
        }
        return std::pair{oursMs.empty() ? 0.0 : bench::median(oursMs),
                         bareMs.empty() ? 0.0 : bench::median(bareMs)};
    };
    const int busyFrames = std::max(10, frames / 10);
    for (int r = 0; r < rounds; ++r) {
        const auto [quiet, bareQuiet] = encodeMedians(busyFrames);
        std::pair<double, double> busy;
        {
            const bench::BusyLoad load;
            busy = encodeMedians(busyFrames);
        }
        quietRound.push_back(quiet);
        busyRound.push_back(busy.first);
        bareQuietRound.push_back(bareQuiet);
        bareBusyRound.push_back(busy.second);
        std::printf(
            "encode p50, quiet / every CPU busy: ours %.1f / %.1f ms, bare %.1f / %.1f ms (load "
            "%s)\n",
            quiet, busy.first, bareQuiet, busy.second, bench::loadAverage().c_str());
    }
    (*encoder)->invalidate();
    std::printf("\nStep by step, per frame (%zu frames encoded, %.0f kB per frame)\n", records,
                records ? bytes / 1000.0 / records : 0.0);
    grab.print("capture (changed pixels from X)");
    convert.print("conversion to YUV 4:2:0");
    encode.print("encode + packaging (latency)");
    ours.print("our pipeline, total");
    bareConvert.print("bare: swscale");
    bareEncode.print("bare: libavcodec encode");
    bareTotal.print("bare: total");
    bench::printRatio("ours / bare, total", oursRound, bareRound, " (goal < 1.15)");
    bench::printRatio("ours / bare, encode only", encodeRound, bareEncodeRound);
    bench::printRatio("ours, encode time every CPU busy / quiet", busyRound, quietRound,
                      " (goal <= 2)");
    bench::printRatio("bare, encode time every CPU busy / quiet", bareBusyRound, bareQuietRound);
    std::printf("  capture under 1 ms:                  p95 %.3f ms\n", grab.pct(0.95));

    // Conversion of a whole frame against one memcpy of the same bytes, side by side.
    {
        std::vector<std::uint8_t> bgra(std::size_t(kWidth) * kHeight * 4, 0x5a);
        std::vector<std::uint8_t> copyTo(bgra.size());
        for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = std::uint8_t(i * 2654435761u >> 24);
        codec::BgraConverter converter;
        codec::Picture yuv(kWidth, kHeight);
        Stats conversion, memcpyTime;
        std::vector<double> conversionRound, memcpyRound;  // each round's p50
        bench::alternate(
            rounds,
            [&](int) {
                Stats round;
                for (int i = 0; i < 12; ++i) {
                    const auto t0 = Steady::now();
                    converter.convert({bgra.data(), kWidth, kHeight, kWidth * 4}, 0, {}, yuv);
                    round.add(ms(Steady::now() - t0));
                    conversion.add(round.v.back());
                }
                conversionRound.push_back(round.pct(0.5));
            },
            [&](int) {
                Stats round;
                for (int i = 0; i < 12; ++i) {
                    const auto t0 = Steady::now();
                    std::memcpy(copyTo.data(), bgra.data(), bgra.size());
                    round.add(ms(Steady::now() - t0));
                    memcpyTime.add(round.v.back());
                }
                memcpyRound.push_back(round.pct(0.5));
            });
        std::printf("\nWhole-frame conversion (%d threads) against memcpy of the same %zu bytes\n",
                    converter.threads(), bgra.size());
        conversion.print("conversion BGRA to YUV 4:2:0");
        memcpyTime.print("memcpy");
        bench::printRatio("conversion / memcpy (p50)", conversionRound, memcpyRound,
                          " (goal <= 3)");
    }

    // Second stage: the real pipeline at the default rate, with the animation running alongside,
    // round after round beside the bare program live on the same moving desktop, so that both
    // share the machine with the same animation and X server.
    std::atomic<int> out{0};
    std::mutex m;
    Stats latency, roundLatency;
    std::optional<MonoTime> firstOut;
    auto live = VideoEncoder::create(
        qt, kWidth, kHeight, 60, 20,
        [&](const std::optional<VideoFormat>&, const VideoFrame& frame) {
            const auto now = SystemClock::shared().monotonicNow();
            const auto at = MonoTime(std::chrono::microseconds(frame.timestamp));
            std::lock_guard lock(m);
            latency.add(ms(now - at));
            roundLatency.add(latency.v.back());
            if (!firstOut) firstOut = now;
            ++out;
        },
        kMbps);
    std::atomic<int> captured{0}, idle{0};
    std::atomic<bool> stop{false};
    // Twice the capture rate, so that every capture tick finds new content.
    std::thread animate([&] {
        auto next = Steady::now();
        while (!stop) {
            desktop.step();
            next += std::chrono::microseconds(8333);
            std::this_thread::sleep_until(next);
        }
    });
    constexpr auto kLiveRound = std::chrono::seconds(5);
    // As the streamer does: capture when the encoder can take the frame.
    capture.setPacer([&] { return (*live)->readyAt(); });
    (*live)->setReadyHandler([&] { capture.resume(); });
    Stats bareLive, bareLiveEncode;
    // Per round: ours delivered, latency p50 and p95; the bare program's rate, encode p50 and
    // frame p50 and p95.
    std::vector<double> delivered, latencyP50, latencyP95, bareFps, bareEncodeP50, bareFrameP50,
        bareFrameP95, possible;
    double seconds = 0;
    bench::alternate(
        rounds,
        [&](int) {
            {
                std::lock_guard lock(m);
                out = 0;
                firstOut.reset();
                roundLatency.v.clear();
            }
            const auto start = Steady::now();
            const auto started = capture.start(
                [&](const capture::CaptureSample& s) {
                    if (s.status != capture::FrameStatus::complete) {
                        ++idle;
                        return;
                    }
                    ++captured;
                    (*live)->encode(s.picture, s.captureTime);
                },
                [](capture::CaptureError) {});
            if (!started) {
                std::fprintf(stderr, "capture_bench: the live capture did not start\n");
                std::exit(1);
            }
            std::this_thread::sleep_for(kLiveRound);
            capture.stop();
            seconds += std::chrono::duration<double>(Steady::now() - start).count();
            // The rate is counted from the first frame out: the stream's start-up (the first
            // keyframe) is not a rate the encoder's time per frame bounds.
            std::lock_guard lock(m);
            const int outputs = out.load();
            const double steadySeconds = firstOut
                                             ? std::chrono::duration<double>(
                                                   SystemClock::shared().monotonicNow() - *firstOut)
                                                   .count()
                                             : 0.0;
            delivered.push_back(outputs > 1 ? (outputs - 1) / steadySeconds : 0.0);
            latencyP50.push_back(roundLatency.pct(0.5));
            latencyP95.push_back(roundLatency.pct(0.95));
        },
        [&](int) {
            // The frames in flight of ours are done before the reference takes the machine.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            Stats frame, encodeOnly;
            const auto t0 = Steady::now();
            while (Steady::now() - t0 < kLiveRound) {
                const auto f0 = Steady::now();
                encodeOnly.add(bare.encode(copy.grab()).second);
                frame.add(ms(Steady::now() - f0));
            }
            const double took = std::chrono::duration<double>(Steady::now() - t0).count();
            for (double v : frame.v) bareLive.add(v);
            for (double v : encodeOnly.v) bareLiveEncode.add(v);
            bareFps.push_back(double(frame.v.size()) / took);
            bareEncodeP50.push_back(encodeOnly.pct(0.5));
            bareFrameP50.push_back(frame.pct(0.5));
            bareFrameP95.push_back(frame.pct(0.95));
            possible.push_back(std::min(60.0, 1000.0 / encodeOnly.pct(0.5)));
        });
    stop = true;
    animate.join();
    (*live)->invalidate();
    std::printf(
        "\nLive at 60 fps, %d rounds of %.0f s, each beside the bare program live as long\n",
        int(delivered.size()), double(kLiveRound.count()));
    std::printf("  captured %d complete and %d idle frames, encoded %zu\n", captured.load(),
                idle.load(), latency.v.size());
    std::printf("  frames per second delivered:         %.1f (median of the rounds) in %.1f s\n",
                bench::median(delivered), seconds);
    // The bare program's encode on the same moving desktop bounds the rate: frames that change by
    // more than one animation step, and the encoder's share of the machine, make live frames
    // dearer than the step-by-step ones.
    bench::printRatio("delivered / min(asked, 1/bare encode)", delivered, possible,
                      " (goal >= 0.95)");
    bareLive.print("bare program live, a frame");
    bareLiveEncode.print("  of which the encode");
    std::vector<double> bareLiveFps;
    for (double f : bareFps) bareLiveFps.push_back(std::min(60.0, f));
    bench::printRatio("delivered / bare program live", delivered, bareLiveFps);
    std::lock_guard lock(m);
    latency.print("capture to encoded record");
    bench::printRatio("latency p50 / bare capture+conversion+encode", latencyP50, bareFrameP50,
                      " (goal <= 1.10)");
    bench::printRatio("latency p95 / bare capture+conversion+encode p95", latencyP95, bareFrameP95);
    std::printf("load average at the end: %s\n", bench::loadAverage().c_str());
    return 0;
}
