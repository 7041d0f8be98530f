// Glass to glass: the program in the server role streams its 1920×1080 X display over loopback to
// a client made of a peer connection and the viewer's decoder, wired as the client wires them. A
// square on that display flips between black and white; the time from the flip to the first
// picture in the client's FrameStore that shows it is one sample. After each sample, with the
// stream idle, the same screen goes through the bare stages a plain program would run (a
// whole-screen read, swscale, libx265 with our settings, libavcodec's decoder), each timed, so
// both figures come from the same frames on the same machine at the same moment.
// Prints the median and p95 of glass to glass, the bare stages' medians, and the median of glass
// to glass over the median of the bare stages' sum in each of five runs of consecutive flips.
//
// Run under scripts/with-desktop.sh with KV_KEYRING=1:  glass_bench [flips, 120 unless given]
// The server listens on the fixed ports.

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bare_pipeline.h"
#include "client/bare_device.h"
#include "client/server_process.h"
#include "figures.h"
#include "platform/net/tcp_transport.h"
#include "platform/runtime/cpus.h"
#include "platform/runtime/qt_scheduler.h"
#include "protocol/identity.h"
#include "viewer/video_decoder.h"
#include "xcb_window.h"

using namespace kv;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
// The marker, away from the middle where the program's own window opens.
constexpr int kMarker = 96;
constexpr int kMarkerX = 1600, kMarkerY = 800;
constexpr double kMbps = 20;
constexpr int kFps = 60;
constexpr int kWarmUp = 5;
constexpr auto kLimit = std::chrono::seconds(10);
constexpr const char* kDevice = "Banco di prova";

double msSince(MonoTime t) {
    return std::chrono::duration<double, std::milli>(SystemClock::shared().monotonicNow() - t)
        .count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The server's screen: a plain desktop colour with a few windows, and the marker in the middle.
class Screen {
  public:
    Screen() {
        c_ = xcb_connect(nullptr, nullptr);
        s_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window(0, 0, kWidth, kHeight, 0x2e5e7e);
        window(120, 60, 800, 600, 0xf4f4f4);
        window(1100, 300, 640, 480, 0xe0e0f0);
        marker_ = window(kMarkerX, kMarkerY, kMarker, kMarker, 0);
        sync();
    }
    ~Screen() { xcb_disconnect(c_); }
    bool ok() const { return xcb_connection_has_error(c_) == 0; }

    // Drawn as an application draws, which the X server reports as damage; kept above the windows
    // that open meanwhile, the program's own among them, which it leaves out of what it streams.
    void setMarker(bool white) {
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c_, marker_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        const xcb_gcontext_t gc = xcb_generate_id(c_);
        const std::uint32_t colour = white ? 0xffffff : 0;
        xcb_create_gc(c_, gc, marker_, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t all{0, 0, kMarker, kMarker};
        xcb_poly_fill_rectangle(c_, marker_, gc, 1, &all);
        xcb_free_gc(c_, gc);
        sync();
    }
    xcb_connection_t* connection() const { return c_; }
    xcb_window_t root() const { return s_->root; }

  private:
    xcb_window_t window(int x, int y, int w, int h, std::uint32_t rgb) {
        return bench::mapWindow(c_, s_, x, y, w, h, rgb);
    }
    void sync() {
        xcb_flush(c_);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }

    xcb_connection_t* c_;
    xcb_screen_t* s_;
    xcb_window_t marker_ = 0;
};

// The main thread's event loop, run as the program runs it until a wake-up from another thread or
// a timer: polling with sleeps would take CPU from the server and the client on two cores.
class MainLoop {
  public:
    MainLoop(Queue& main, const Clock& clock) : main_(main), clock_(clock) {}
    bool runUntil(const std::function<bool()>& done, Duration limit) {
        const MonoTime end = clock_.monotonicNow() + limit;
        TimerHandle timer = main_.postAfter(limit, [this] { loop_.quit(); });
        while (!done() && clock_.monotonicNow() < end) loop_.exec();
        timer.cancel();
        return done();
    }
    void pause(Duration d) {
        runUntil([] { return false; }, d);
    }
    // From any thread.
    void wake() {
        main_.post([this] { loop_.quit(); });
    }

  private:
    Queue& main_;
    const Clock& clock_;
    QEventLoop loop_;
};

// Watches the pictures the decoder puts for the marker's colour; runs on the connection's queue.
struct Watch {
    std::atomic<int> expected{-1};  // 0 black, 1 white, -1 nothing awaited
    std::atomic<std::int64_t> seenAt{0};
    std::atomic<int> pictures{0};
    std::atomic<int> lastLuma{-1};
    std::atomic<int> frames{0};
    std::function<void()> wake;  // at the first picture and when the marker is seen

    static std::int64_t now() {
        return SystemClock::shared().monotonicNow().time_since_epoch().count();
    }
    void look(const viewer::FrameStore& store) {
        const auto picture = store.picture();
        if (!picture || picture->format() != viewer::Picture::Format::yuv420) return;
        if (++pictures == 1 && wake) wake();
        const int x = (kMarkerX + kMarker / 2) * picture->width() / kWidth;
        const int y = (kMarkerY + kMarker / 2) * picture->height() / kHeight;
        const int luma = picture->plane(0)[y * picture->stride(0) + x];
        lastLuma = luma;
        const int white = luma > 128 ? 1 : 0;
        if (white == expected.load() && seenAt.load() == 0) {
            seenAt = now();
            if (wake) wake();
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int flips = argc > 1 ? std::max(10, std::atoi(argv[1])) : 120;
    QtScheduler scheduler;
    const Clock& clock = scheduler.clock();
    Screen screen;
    if (!screen.ok()) {
        std::fprintf(stderr, "glass_bench: no X display (run under scripts/with-desktop.sh)\n");
        return 1;
    }

    auto identity = DeviceIdentity::generate();
    if (!identity) {
        std::fprintf(stderr, "glass_bench: no device identity\n");
        return 1;
    }
    test::ServerProcess server(clock);
    if (!server.ready() || !server.trust(kDevice, identity->first->publicKey().fingerprint()) ||
        !server.start()) {
        std::fprintf(stderr, "glass_bench: the server role did not start\n");
        return 1;
    }

    // The client: a connection and the viewer's decoder, wired as the client wires them.
    auto store = std::make_shared<viewer::FrameStore>();
    auto watch = std::make_shared<Watch>();
    PeerConnection::ClientSecurity security;
    security.identity = identity->first;
    security.deviceName = kDevice;
    security.pinnedServer = server.fingerprint();
    auto peer = PeerConnection::create(net::TcpTransport::connect("127.0.0.1", server.port(), true),
                                       security, scheduler);
    std::weak_ptr<PeerConnection> weak = peer;
    auto decoder = std::make_shared<viewer::VideoDecoder>(store, [weak] {
        if (auto p = weak.lock()) p->sendControl(msg::RequestKeyframe{});
    });
    test::actAsDevice(peer, msg::Hello{{kDevice, kProtocolVersion, {}}});
    peer->onVideoFormat = [decoder](VideoFormat f) { decoder->configure(f); };
    peer->onVideoFrame = [decoder, store, watch, weak](VideoFrame f) {
        if (auto p = weak.lock()) p->sendControl(msg::FrameAck{f.timestamp});
        ++watch->frames;
        const auto before = store->generation();
        decoder->decode(f);
        if (store->generation() != before) watch->look(*store);
    };
    MainLoop loop(scheduler.mainQueue(), clock);
    watch->wake = [&loop] { loop.wake(); };
    auto welcomed = std::make_shared<std::atomic<bool>>(false);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    peer->onControl = [welcomed, &loop](ControlMessage m) {
        if (std::holds_alternative<msg::Welcome>(m)) {
            *welcomed = true;
            loop.wake();
        }
    };
    peer->onClose = [closed, &loop](std::optional<PeerError>) {
        *closed = true;
        loop.wake();
    };
    peer->start();
    if (!loop.runUntil([&] { return welcomed->load() || closed->load(); }, kLimit) || !*welcomed) {
        std::fprintf(stderr, "glass_bench: no welcome; the server's log:\n%s",
                     server.log().c_str());
        return 1;
    }
    StreamRequest request;
    request.mode = StreamMode::fullScreen;
    request.fps = kFps;
    request.maxLongEdge = kWidth;
    request.bitrateMbps = kMbps;
    request.targetAspect = static_cast<double>(kWidth) / kHeight;
    peer->sendControl(msg::StartStream{request});
    if (!loop.runUntil([&] { return watch->pictures.load() > 0; }, kLimit)) {
        std::fprintf(stderr, "glass_bench: no picture came\n");
        return 1;
    }

    bench::BareEncoder bareEncoder(kWidth, kHeight, kMbps);
    bench::BareDecoder bareDecoder(bareEncoder.context(), std::clamp(usableCpus(), 1, 16));
    bench::ScreenCopy copy(screen.connection(), screen.root(), kWidth, kHeight);
    std::vector<std::vector<std::uint8_t>> packets;
    bareEncoder.onPacket = [&](const AVPacket& p) {
        packets.emplace_back(p.data, p.data + p.size);
    };

    std::vector<double> glass, capture, conversion, encode, decode, bare;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> phase(0, 2000 / kFps);  // up to two frame intervals
    bool white = false;
    for (int i = 0; i < kWarmUp + flips; ++i) {
        // A random pause, so that the flips fall at every point of the server's frame interval.
        loop.pause(std::chrono::milliseconds(phase(rng)));
        white = !white;
        watch->seenAt = 0;
        const MonoTime flipped = clock.monotonicNow();
        watch->expected = white ? 1 : 0;
        screen.setMarker(white);
        if (!loop.runUntil([&] { return watch->seenAt.load() != 0; }, kLimit)) {
            std::fprintf(
                stderr,
                "glass_bench: flip %d never reached the client (%d frames, %d pictures, the last "
                "with luma %d where the marker is)\n",
                i, watch->frames.load(), watch->pictures.load(), watch->lastLuma.load());
            std::fprintf(stderr, "the server's log:\n%s", server.log().c_str());
            return 1;
        }
        const double g = std::chrono::duration<double, std::milli>(
                             MonoTime(Duration(watch->seenAt.load())) - flipped)
                             .count();
        watch->expected = -1;

        // The bare stages on the same screen, while the stream is idle.
        packets.clear();
        const MonoTime t0 = clock.monotonicNow();
        const std::uint8_t* pixels = copy.grab();
        const double c = msSince(t0);
        const auto [v, e] = bareEncoder.encode(pixels);
        const MonoTime t1 = clock.monotonicNow();
        int shown = 0;
        for (const auto& p : packets) shown += bareDecoder.decode(p.data(), p.size());
        const double d = msSince(t1);
        if (shown == 0) {
            std::fprintf(stderr, "glass_bench: the bare decoder showed nothing at flip %d\n", i);
            return 1;
        }
        if (i < kWarmUp) continue;
        glass.push_back(g);
        capture.push_back(c);
        conversion.push_back(v);
        encode.push_back(e);
        decode.push_back(d);
        bare.push_back(c + v + e + d);
    }
    peer->sendControl(msg::StopStream{});
    peer->cancel();
    server.stop();

    const double glassMedian = bench::median(glass);
    const double bareMedian = bench::median(bare);
    std::printf(
        "glass_bench: %dx%d at %d fps, %.0f Mbps, %d flips, %d CPUs usable, load average %s\n",
        kWidth, kHeight, kFps, kMbps, flips, usableCpus(), bench::loadAverage().c_str());
    std::printf("  glass to glass (flip to FrameStore)  median %7.2f ms   p95 %7.2f ms\n",
                glassMedian, percentile(glass, 0.95));
    const auto slow = std::count_if(glass.begin(), glass.end(), [](double g) { return g > 1000; });
    std::printf("  flips that took over a second       %zu of %zu, the longest %.0f ms\n",
                static_cast<std::size_t>(slow), glass.size(),
                *std::max_element(glass.begin(), glass.end()));
    std::printf("  bare: capture (whole screen)         median %7.2f ms\n", bench::median(capture));
    std::printf("  bare: conversion (swscale)           median %7.2f ms\n",
                bench::median(conversion));
    std::printf("  bare: encode (libx265)               median %7.2f ms\n", bench::median(encode));
    std::printf("  bare: decode (libavcodec)            median %7.2f ms\n", bench::median(decode));
    std::printf("  bare: sum of the stages              median %7.2f ms\n", bareMedian);
    // Each flip is measured beside the bare stages on the same screen right after it; a round is
    // a run of consecutive flips, its ratio that of their medians.
    constexpr int kRounds = 5;
    std::vector<double> glassRounds, bareRounds;
    for (int r = 0; r < kRounds; ++r) {
        const std::size_t from = glass.size() * r / kRounds, to = glass.size() * (r + 1) / kRounds;
        if (from == to) continue;
        glassRounds.push_back(
            bench::median(std::vector<double>(glass.begin() + from, glass.begin() + to)));
        bareRounds.push_back(
            bench::median(std::vector<double>(bare.begin() + from, bare.begin() + to)));
    }
    bench::printRatio("glass to glass / bare stages", glassRounds, bareRounds, " (goal <= 1.25)");
    return 0;
}
