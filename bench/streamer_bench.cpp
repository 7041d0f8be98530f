// The whole host pipeline on a drawn desktop: X capture, YUV conversion, HEVC encoding, sealing
// and delivery to a client connection over memory, with the client's acknowledgements pacing it.
// Run under scripts/with-desktop.sh:
//   streamer_bench [seconds] [fps] [long edge] [Mbps] [sessions] [rounds] [busy rounds]
// First runs that many short sessions (50 unless given) and sets the idle resident memory after
// them, once the encoder pool's keep time is over, beside the memory at start. Then, round after
// round (3 unless given), streams the moving bands for the given seconds and prints delivered
// frames per second, megabits per second and the capture-to-receipt latency, and right after runs a
// bare program (whole-screen read, swscale, libavcodec's libx265) on the same drawn bands for as
// long: the references of the ratios, taken under the same load. Last, round after round (3 unless
// given; 0 leaves it out), the stream and the bare program each once on the quiet machine and once
// with every usable CPU running a busy loop at nice 0, started here. Every figure comes with the
// machine's load.

#include <malloc.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bare_pipeline.h"
#include "busy_load.h"
#include "figures.h"
#include "host/encoder_pool.h"
#include "host/screen_streamer.h"
#include "platform/capture/display_server.h"
#include "platform/runtime/cpus.h"
#include "platform/runtime/qt_scheduler.h"
#include "protocol/identity.h"
#include "protocol/memory_transport.h"
#include "protocol/peer_connection.h"
#include "xcb_window.h"

namespace kv {
namespace {

std::uint64_t nowMicros() {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                             SystemClock::shared().monotonicNow().time_since_epoch())
                             .count());
}

// Sleeps in the event loop: the harness must not take the CPU from what it measures.
void pump(std::chrono::milliseconds d) {
    QEventLoop loop;
    QTimer::singleShot(d, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

void pumpUntil(std::chrono::steady_clock::time_point at) {
    const auto left = at - std::chrono::steady_clock::now();
    if (left > std::chrono::milliseconds(0))
        pump(std::chrono::ceil<std::chrono::milliseconds>(left));
}

// A line of /proc/self/status in KiB: VmRSS (all resident), RssAnon (the heap and stacks) or
// RssFile (mapped files, the libraries' code among them).
long residentKiB(const char* field = "VmRSS") {
    long kib = 0;
    const std::string format = std::string(field) + ": %ld";
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, format.c_str(), &kib) == 1) break;
        std::fclose(f);
    }
    return kib;
}

int run(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int fps = argc > 2 ? std::atoi(argv[2]) : 60;
    const int longEdge = argc > 3 ? std::atoi(argv[3]) : 1920;
    const double mbps = argc > 4 ? std::atof(argv[4]) : 20;
    const int sessions = argc > 5 ? std::atoi(argv[5]) : 50;
    const int rounds = argc > 6 ? std::atoi(argv[6]) : bench::kMinRounds;
    const int busyRounds = argc > 7 ? std::atoi(argv[7]) : bench::kMinRounds;

    auto display = capture::openX11DisplayServer();
    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    if (!display || xcb_connection_has_error(x)) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;

    QtScheduler sched;
    auto identityA = DeviceIdentity::generate();
    auto identityB = DeviceIdentity::generate();
    if (!identityA || !identityB) return 1;
    auto [a, b] = test::MemoryEnd::makePair();
    PeerConnection::ClientSecurity cs;
    cs.identity = identityA->first;
    cs.deviceName = "bench";
    cs.pinnedServer = identityB->first->publicKey().fingerprint();
    PeerConnection::ServerSecurity ss;
    ss.identity = identityB->first;
    ss.macName = "bench";
    ss.isTrusted = [](const IdentityPublic&) { return true; };
    auto client = PeerConnection::create(std::make_unique<test::MemoryTransport>(a), cs, sched);
    auto server = PeerConnection::create(std::make_unique<test::MemoryTransport>(b), ss, sched);

    std::mutex mutex;
    std::vector<std::uint64_t> latencies;
    std::uint64_t bytes = 0;
    std::uint64_t firstArrival = 0;
    std::atomic<int> ready{0};
    client->onVideoFrame = [&](VideoFrame f) {
        const std::uint64_t now = nowMicros();
        std::lock_guard g(mutex);
        if (latencies.empty()) firstArrival = now;
        latencies.push_back(now > f.timestamp ? now - f.timestamp : 0);
        bytes += f.data.size();
    };
    client->onReady = [&] { ++ready; };
    server->onReady = [&] { ++ready; };
    client->onTransportReady = [&] { client->beginHandshake(); };

    ScreenStreamerHost host{sched};
    host.display = *display;
    host.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    // The program's own pool, held here too so its counts can be read.
    host.encoders = EncoderPool::make(sched);
    auto streamer = std::make_shared<ScreenStreamer>(host);
    std::weak_ptr<ScreenStreamer> weakStreamer = streamer;
    std::weak_ptr<PeerConnection> weakServer = server;
    server->onControl = [weakStreamer, weakServer](ControlMessage m) {
        if (auto ack = std::get_if<msg::FrameAck>(&m)) {
            if (auto s = weakServer.lock()) s->frameAcknowledged(ack->timestamp);
            if (auto s = weakStreamer.lock()) s->frameAcknowledged(ack->timestamp);
        }
    };
    server->start();
    client->start();
    while (ready < 2) pump(std::chrono::milliseconds(10));
    server->setAcknowledgesFrames(true);
    streamer->setSeparateCursor(true);
    pump(std::chrono::milliseconds(300));
    const long startKiB = residentKiB();
    const long startAnonKiB = residentKiB("RssAnon");

    StreamRequest request;
    request.fps = fps;
    request.bitrateMbps = mbps;
    request.maxLongEdge = longEdge;

    // A full-screen window whose colour bands move every frame interval.
    const xcb_window_t w = bench::mapWindow(x, screen, 0, 0, screen->width_in_pixels,
                                            screen->height_in_pixels, 0x000000, false);
    const xcb_gcontext_t gc = xcb_generate_id(x);
    xcb_create_gc(x, gc, w, 0, nullptr);
    auto drawBands = [&](int i) {
        for (int band = 0; band < 16; ++band) {
            const std::uint32_t colour =
                std::uint32_t((i * 2654435761u + band * 40503u) & 0xffffff);
            xcb_change_gc(x, gc, XCB_GC_FOREGROUND, &colour);
            const xcb_rectangle_t r{std::int16_t((i * 7 + band * 120) % screen->width_in_pixels),
                                    std::int16_t(band * (screen->height_in_pixels / 16)), 240,
                                    std::uint16_t(screen->height_in_pixels / 16)};
            xcb_poly_fill_rectangle(x, w, gc, 1, &r);
        }
        xcb_flush(x);
    };

    // Many sessions, each streaming the moving desktop for a moment, as clients come and go.
    // First: the reference program's encoder would otherwise inflate the idle memory.
    for (int n = 0; n < sessions; ++n) {
        std::optional<Result<StreamInfo, std::string>> again;
        streamer->start(request, server, [&](Result<StreamInfo, std::string> r) { again = r; });
        while (!again) pump(std::chrono::milliseconds(10));
        if (!*again) {
            std::fprintf(stderr, "start failed: %s\n", again->error().c_str());
            return 1;
        }
        for (int i = 0; i < 10; ++i) {
            const std::uint32_t colour = std::uint32_t(n * 7919 + i * 104729) & 0xffffff;
            xcb_change_gc(x, gc, XCB_GC_FOREGROUND, &colour);
            const xcb_rectangle_t r{std::int16_t(i * 97 % screen->width_in_pixels), 0, 400,
                                    screen->height_in_pixels};
            xcb_poly_fill_rectangle(x, w, gc, 1, &r);
            xcb_flush(x);
            pump(std::chrono::milliseconds(30));
        }
        streamer->stop({});
        pump(std::chrono::milliseconds(20));
    }
    pump(std::chrono::milliseconds(1000));
    const long keptKiB = residentKiB();
    const EncoderPool::Counts kept = host.encoders->counts();
    std::printf(
        "resident memory: %ld KiB at start, %ld KiB a second after %d sessions, while the pool "
        "keeps %zu encoders for the next stream (%zu opened in all)\n",
        startKiB, keptKiB, sessions, kept.kept, static_cast<std::size_t>(kept.opened));
    std::fflush(stdout);
    // Idle is once the pool has let its encoders go: what stays is what the sessions lost.
    pump(std::chrono::duration_cast<std::chrono::milliseconds>(EncoderPool::kKeepTime) +
         std::chrono::seconds(2));
    const long idleKiB = residentKiB();
    std::printf(
        "resident memory idle after %d sessions: %ld KiB, ratio %.2f to the start (goal <= 2), "
        "%zu encoders, %zu pictures and %zu frame buffers kept (load %s)\n",
        sessions, idleKiB, double(idleKiB) / double(std::max(1L, startKiB)),
        host.encoders->counts().kept, streamer->picturesInMemory(), streamer->packetsInMemory(),
        bench::loadAverage().c_str());
    std::printf("  of which anonymous (heap, stacks): %ld KiB at start, %ld KiB idle\n",
                startAnonKiB, residentKiB("RssAnon"));
    std::fflush(stdout);

    const int width = screen->width_in_pixels, height = screen->height_in_pixels;
    // The bands move at twice the asked rate, on fixed deadlines, so that every frame the pipeline
    // can take finds new content.
    const auto half = std::chrono::microseconds(500'000 / std::max(1, fps));
    bool failed = false;

    // One round of ours: delivered frames per second, latency p50 and p95.
    struct StreamFigures {
        double delivered = 0, latencyP50 = 0, latencyP95 = 0;
    };
    auto streamRound = [&](const char* under) -> StreamFigures {
        if (failed) return {};
        std::optional<Result<StreamInfo, std::string>> started;
        streamer->start(request, server, [&](Result<StreamInfo, std::string> r) { started = r; });
        while (!started) pump(std::chrono::milliseconds(10));
        if (!*started) {
            std::fprintf(stderr, "start failed: %s\n", started->error().c_str());
            failed = true;
            return {};
        }
        {
            std::lock_guard g(mutex);
            latencies.clear();
            bytes = 0;
        }
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        // At most one drawing ahead of the X server: a starved server would otherwise queue
        // seconds of drawings before the capture's next read.
        std::optional<xcb_get_input_focus_cookie_t> drawn;
        for (int i = 0; std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds);
             ++i) {
            void* reply = nullptr;
            if (!drawn || xcb_poll_for_reply(x, drawn->sequence, &reply, nullptr) != 0) {
                std::free(reply);
                drawBands(i);
                drawn = xcb_get_input_focus(x);
                xcb_flush(x);
            }
            next += half;
            pumpUntil(next);
        }
        if (drawn) std::free(xcb_get_input_focus_reply(x, *drawn, nullptr));
        const std::uint64_t end = nowMicros();
        std::size_t deliveredByEnd = 0;
        {
            std::lock_guard g(mutex);
            deliveredByEnd = latencies.size();
        }
        streamer->stop({});
        pump(std::chrono::milliseconds(200));

        std::unique_lock g(mutex);
        std::sort(latencies.begin(), latencies.end());
        auto pct = [&](double p) {
            return latencies.empty()
                       ? 0.0
                       : double(latencies[std::min(latencies.size() - 1,
                                                   std::size_t(p * latencies.size()))]) /
                             1000;
        };
        // Counted from the first frame on: the rate the stream keeps, which the bare encoder's
        // time per frame bounds; the first frame's start-up is the latency's, not the rate's.
        const double elapsed = deliveredByEnd > 1 ? double(end - firstArrival) / 1e6 : 1.0;
        StreamFigures f;
        f.delivered = deliveredByEnd > 1 ? double(deliveredByEnd - 1) / elapsed : 0.0;
        f.latencyP50 = pct(0.5);
        f.latencyP95 = pct(0.95);
        std::printf(
            "%dx%d at %d fps requested, %.0f Mbps%s: %.1f frames/s delivered, %.2f Mbps, "
            "latency capture→client p50 %.1f ms, p95 %.1f ms (load %s)\n",
            int((*started)->width), int((*started)->height), fps, mbps, under, f.delivered,
            double(bytes) * 8 / elapsed / 1e6, f.latencyP50, f.latencyP95,
            bench::loadAverage().c_str());
        std::fflush(stdout);
        latencies.clear();
        return f;
    };

    // One round of the reference, on the same display and bands: a plain program reading the
    // whole screen, converting with swscale and encoding with libavcodec's libx265, one step after
    // the other. Its encode time bounds the frame rate any pipeline of this encoder can give; its
    // read, conversion and encode together are the least latency a frame can have.
    struct BareFigures {
        double fps = 0, encodeP50 = 0, frameP50 = 0, frameP95 = 0;
    };
    auto bareRound = [&](const char* under) -> BareFigures {
        if (failed) return {};
        bench::BareEncoder bare(width, height, mbps);
        bench::ScreenCopy copy(x, screen->root, width, height);
        std::vector<double> encodeMs, frameMs;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds);
             ++i) {
            drawBands(i);
            const auto f0 = std::chrono::steady_clock::now();
            const std::uint8_t* pixels = copy.grab();
            const double grabMs = bench::ms(std::chrono::steady_clock::now() - f0);
            const auto [convertMs, encodeOnlyMs] = bare.encode(pixels);
            encodeMs.push_back(encodeOnlyMs);
            frameMs.push_back(grabMs + convertMs + encodeOnlyMs);
        }
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        auto pctOf = [](std::vector<double> v, double p) {
            std::sort(v.begin(), v.end());
            return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
        };
        BareFigures f;
        f.encodeP50 = pctOf(encodeMs, 0.5);
        f.frameP50 = pctOf(frameMs, 0.5);
        f.frameP95 = pctOf(frameMs, 0.95);
        f.fps = double(frameMs.size()) / took;
        std::printf(
            "bare program%s: %.1f frames/s; encode p50 %.1f ms (at most %.1f frames/s); read + "
            "convert + encode p50 %.1f ms, p95 %.1f ms (load %s)\n",
            under, f.fps, f.encodeP50, 1000 / f.encodeP50, f.frameP50, f.frameP95,
            bench::loadAverage().c_str());
        std::fflush(stdout);
        return f;
    };

    // Per round, ours: delivered frames per second, latency p50 and p95; the reference's rate,
    // encode p50 and frame p50 and p95.
    std::vector<double> delivered, latencyP50, latencyP95, bareFps, bareEncodeP50, bareFrameP50,
        bareFrameP95;
    bench::alternate(
        rounds,
        [&](int) {
            const StreamFigures f = streamRound("");
            if (failed) return;
            delivered.push_back(f.delivered);
            latencyP50.push_back(f.latencyP50);
            latencyP95.push_back(f.latencyP95);
        },
        [&](int) {
            const BareFigures f = bareRound("");
            if (failed) return;
            bareFps.push_back(f.fps);
            bareEncodeP50.push_back(f.encodeP50);
            bareFrameP50.push_back(f.frameP50);
            bareFrameP95.push_back(f.frameP95);
        });
    if (failed) return 1;

    std::vector<double> possible, bareBound;
    for (std::size_t r = 0; r < bareFps.size(); ++r) {
        possible.push_back(std::min(double(fps), 1000 / bareEncodeP50[r]));
        bareBound.push_back(std::min(double(fps), bareFps[r]));
    }
    bench::printRatio("delivered / min(asked, 1 / bare encode)", delivered, possible,
                      " (goal >= 0.95)");
    bench::printRatio("delivered / bare program", delivered, bareBound);
    bench::printRatio("latency p50 / bare read+convert+encode p50", latencyP50, bareFrameP50,
                      " (goal <= 1.10)");
    bench::printRatio("latency p95 / bare p95", latencyP95, bareFrameP95);

    // A busy computer: every CPU the process may use runs ordinary work at the default priority.
    // Each round streams once on the quiet machine and once under that load, then the bare
    // program the same two ways.
    if (busyRounds > 0) {
        std::printf("busy computer: %d busy-loop processes at nice 0 beside the stream\n",
                    usableCpus());
        std::vector<double> quiet, busy, bareQuiet, bareBusy;
        // Once on the quiet machine, then once under the load.
        auto quietThenBusy = [&](auto&& measure, std::vector<double>& quietOut,
                                 std::vector<double>& busyOut) {
            const double q = measure("");
            double b = 0;
            {
                const bench::BusyLoad load;
                b = measure(", every CPU busy");
            }
            if (failed) return;
            quietOut.push_back(q);
            busyOut.push_back(b);
        };
        bench::alternate(
            busyRounds,
            [&](int) {
                quietThenBusy([&](const char* under) { return streamRound(under).delivered; },
                              quiet, busy);
            },
            [&](int) {
                quietThenBusy([&](const char* under) { return bareRound(under).fps; }, bareQuiet,
                              bareBusy);
            });
        if (failed) return 1;
        bench::printRatio("delivered busy / quiet", busy, quiet, " (goal >= 0.5)");
        bench::printRatio("bare program busy / quiet", bareBusy, bareQuiet);
        bench::printRatio("delivered busy / bare program busy", busy, bareBusy);
    }
    std::printf("load average at the end: %s\n", bench::loadAverage().c_str());
    client->cancel();
    server->cancel();
    pump(std::chrono::milliseconds(100));
    xcb_disconnect(x);
    return 0;
}

}  // namespace
}  // namespace kv

int main(int argc, char** argv) {
    mallopt(M_ARENA_MAX, 2);  // as the program does
    QCoreApplication app(argc, argv);
    return kv::run(argc, argv);
}
