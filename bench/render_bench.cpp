// The client's drawing of a stream, in CPU time of all of a process's threads (from /proc, as top
// counts it: a software rasterizer spreads its work over threads of its own) beside wall time.
// Run under scripts/with-desktop.sh:  render_bench [frames, 120 unless given] [seconds a turn, 4]
// 1. Per frame: the canvas's two paths, raster (the processor's, taken on a software rasterizer)
//    and OpenGL, on the same decoded 1080p pictures of two streams, a desktop (a still picture
//    with a moving animated window, as decode_bench decodes) and full motion; each frame put,
//    painted and read back.
// 2. Live: a 1280×720 stream of 30 frames/s decoded and shown in real time in a canvas of its
//    size, on each path, beside the TigerVNC viewer (xtigervncviewer) watching the same moving
//    picture (ffplay on an Xvfb of its own) through x11vnc; each process's CPU over turns of the
//    same length, in turns in one run. Goal: ours at most 3 × the viewer's.

#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "figures.h"
#include "platform/runtime/qt_scheduler.h"
#include "viewer/hevc_records.h"
#include "viewer/mac_canvas_view.h"
#include "viewer/stream_renderer.h"
#include "viewer/video_decoder.h"
#include "viewer/x_servers.h"

namespace kv {
namespace {

using bench::seconds;

// User and system time of all threads of a process, in seconds; -1 when it cannot be read.
double cpuSeconds(pid_t pid) {
    QFile f(QString("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    const QByteArray stat = f.readAll();
    // Fields after the command name, which may hold spaces, in its parentheses.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) return -1;
    // utime and stime are the 14th and 15th fields: the 12th and 13th after the name.
    return (fields[11].toDouble() + fields[12].toDouble()) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Pictures decoded by the viewer's own decoder from the stream ffmpeg's `encode` writes to `hevc`,
// held so that every path draws the same ones.
std::vector<viewer::PicturePtr> decoded(const std::string& encode, const std::string& hevc) {
    std::vector<viewer::PicturePtr> pictures;
    if (std::system(encode.c_str()) != 0) return pictures;
    auto store = std::make_shared<viewer::FrameStore>();
    viewer::VideoDecoder decoder(store, [] {});
    for (const auto& u : test::recordsFromAnnexB(test::readWhole(hevc))) {
        if (!u.parameterSets.empty()) decoder.configure({0, 0, u.parameterSets});
        const auto before = store->generation();
        decoder.decode(u.frame);
        if (store->generation() != before) pictures.push_back(store->picture());
    }
    return pictures;
}

std::string testsrcCommand(int width, int height, int frames, const std::string& hevc) {
    return "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
           std::to_string(height) + ":rate=30 -frames:v " + std::to_string(frames) +
           " -pix_fmt yuv420p -c:v libx265 -preset ultrafast -x265-params"
           " log-level=error:bframes=0:keyint=" +
           std::to_string(frames) + " -f hevc '" + hevc + "'";
}

// One canvas of each path, top level, with what drives it.
struct Canvas {
    std::shared_ptr<viewer::FrameStore> store = std::make_shared<viewer::FrameStore>();
    viewer::Viewport viewport;
    viewer::StreamRenderer renderer;
    viewer::MacCanvasView view;

    Canvas(QtScheduler& scheduler, viewer::CanvasDrawing drawing, QSize size)
        : viewport(scheduler.clock()),
          renderer(store, viewport, scheduler.clock()),
          view(scheduler.mainQueue(), nullptr, drawing) {
        view.setRenderer(&renderer);
        view.resize(size);
    }
};

int perFrame(QtScheduler& scheduler, int count) {
    test::TempDir dir;
    const std::string hevc = (dir / "s.hevc").string();
    const std::pair<const char*, std::vector<viewer::PicturePtr>> streams[] = {
        {"desktop", decoded(bench::desktopLikeHevcCommand(count, hevc), hevc)},
        {"full motion", decoded(testsrcCommand(1920, 1080, count, hevc), hevc)},
    };
    for (const auto& [name, pictures] : streams) {
        if (pictures.size() < 2) return 1;
    }
    Canvas raster(scheduler, viewer::CanvasDrawing::raster, {1920, 1080});
    Canvas opengl(scheduler, viewer::CanvasDrawing::opengl, {1920, 1080});
    for (Canvas* c : {&raster, &opengl}) {
        c->view.show();
        if (!QTest::qWaitForWindowExposed(&c->view)) return 1;
    }

    constexpr int kRounds = 5;
    std::printf("1. Per frame: 1920x1080, %d rounds, %ld cores, load average %s\n", kRounds,
                sysconf(_SC_NPROCESSORS_ONLN), bench::loadAverage().c_str());
    for (const auto& [name, pictures] : streams) {
        struct Figures {
            std::vector<double> wall, cpu;
        } figures[2];
        // Drawn straight through the canvas's paint and read back, the same for both paths: a
        // repaint() of the window may be put off by Qt's update throttling.
        // A structured binding is named into the lambda: clang cannot capture one.
        const auto drawAll = [&, &pictures = pictures](Canvas& c, Figures& f) {
            const double t0 = seconds();
            const double c0 = cpuSeconds(getpid());
            for (const auto& p : pictures) {
                c.store->put(p);
                if (c.view.grabFrame().isNull()) std::abort();
            }
            f.wall.push_back(seconds() - t0);
            f.cpu.push_back(cpuSeconds(getpid()) - c0);
        };
        bench::alternate(
            kRounds, [&](int) { drawAll(raster, figures[0]); },
            [&](int) { drawAll(opengl, figures[1]); });
        const double frames = static_cast<double>(pictures.size());
        std::printf("%s: %zu pictures\n", name, pictures.size());
        const char* paths[] = {"raster", "OpenGL"};
        for (int i = 0; i < 2; ++i) {
            const auto wall = bench::spread(figures[i].wall);
            const auto cpu = bench::spread(figures[i].cpu);
            std::printf(
                "  %-7s %7.2f ms a frame (min %.2f, max %.2f), CPU of all threads %7.2f ms "
                "a frame (min %.2f, max %.2f)\n",
                paths[i], wall.median / frames * 1e3, wall.min / frames * 1e3,
                wall.max / frames * 1e3, cpu.median / frames * 1e3, cpu.min / frames * 1e3,
                cpu.max / frames * 1e3);
        }
        bench::printRatio("time raster / OpenGL", figures[0].wall, figures[1].wall);
        bench::printRatio("CPU raster / OpenGL", figures[0].cpu, figures[1].cpu);
    }
    return 0;
}

int live(QtScheduler& scheduler, double turn) {
    constexpr int kWidth = 1280;
    constexpr int kHeight = 720;
    constexpr int kFrames = 150;
    test::TempDir dir;
    const std::string hevc = (dir / "live.hevc").string();
    if (std::system(testsrcCommand(kWidth, kHeight, kFrames, hevc).c_str()) != 0) return 1;
    const auto units = test::recordsFromAnnexB(test::readWhole(hevc));
    if (units.empty() || units.front().parameterSets.empty()) return 1;

    // The reference: the moving picture on an X server of its own, served by x11vnc, watched by
    // the TigerVNC viewer on this desktop.
    test::Processes processes;
    QTemporaryDir xdir;
    const QString server = test::startX(
        processes, xdir,
        QString("Xvfb -screen 0 %1x%2x24 -nolisten tcp -nolisten unix").arg(kWidth).arg(kHeight));
    if (server.isEmpty()) return 1;
    processes.start(QString("env SDL_RENDER_DRIVER=software ffplay -loglevel quiet -f lavfi -i "
                            "testsrc2=size=%1x%2:rate=30 -noborder -left 0 -top 0")
                        .arg(kWidth)
                        .arg(kHeight),
                    server);
    const std::uint16_t port = test::freePort();
    processes.start(
        QString("x11vnc -quiet -localhost -nopw -forever -shared -rfbport %1").arg(port), server);
    if (!test::pumpUntil([&] { return test::listening(port); }, std::chrono::seconds(20))) {
        return 1;
    }
    QProcess& vncViewer = processes.start(
        QString("xtigervncviewer -SecurityTypes None -geometry %1x%2+0+0 127.0.0.1::%3")
            .arg(kWidth)
            .arg(kHeight)
            .arg(port));
    const auto viewerPid = static_cast<pid_t>(vncViewer.processId());
    if (viewerPid <= 0 || cpuSeconds(viewerPid) < 0) {
        std::printf("xtigervncviewer did not start (Debian package tigervnc-viewer)\n");
        return 1;
    }

    // Ours: the stream decoded at 30 frames/s and shown by a canvas of its size, one per path.
    Canvas raster(scheduler, viewer::CanvasDrawing::raster, {kWidth, kHeight});
    Canvas opengl(scheduler, viewer::CanvasDrawing::opengl, {kWidth, kHeight});
    Canvas* shown = nullptr;
    std::size_t next = 0;
    std::unique_ptr<viewer::VideoDecoder> current;
    RepeatingTimer frames;
    const auto show = [&](Canvas& c) {
        if (shown != nullptr) {
            shown->view.pause();
            shown->view.hide();
            shown->store->clear();
        }
        shown = &c;
        current = std::make_unique<viewer::VideoDecoder>(c.store, [] {});
        next = 0;
        c.view.show();
        c.view.resume();
    };
    frames.start(scheduler.mainQueue(), std::chrono::microseconds(33'333), [&] {
        if (!current) return;
        if (next == units.size()) next = 0;  // the first unit is the stream's one keyframe
        if (!units[next].parameterSets.empty())
            current->configure({0, 0, units[next].parameterSets});
        current->decode(units[next].frame);
        ++next;
    });

    // Everything up and drawing before the first turn.
    show(raster);
    QTest::qWait(3000);
    struct Turns {
        std::vector<double> cpu;
    } ours[2], reference;
    const auto measure = [&](pid_t pid, std::vector<double>& into) {
        const double c0 = cpuSeconds(pid);
        const double t0 = seconds();
        QTest::qWait(static_cast<int>(turn * 1000));
        into.push_back((cpuSeconds(pid) - c0) / (seconds() - t0));
    };
    constexpr int kRounds = 5;
    std::printf(
        "2. Live: %dx%d at 30 frames/s, %d rounds of %.0f s turns, %ld cores, load average "
        "%s\n",
        kWidth, kHeight, kRounds, turn, sysconf(_SC_NPROCESSORS_ONLN),
        bench::loadAverage().c_str());
    for (int r = 0; r < kRounds; ++r) {
        for (int path = 0; path < 2; ++path) {
            show(path == 0 ? raster : opengl);
            QTest::qWait(500);  // the new canvas up and drawing
            measure(getpid(), ours[path].cpu);
            // The viewer's turn, while ours keeps drawing as it did.
            measure(viewerPid, reference.cpu);
        }
    }
    const auto print = [](const char* name, const std::vector<double>& cpu) {
        const auto s = bench::spread(cpu);
        std::printf("  %-28s %6.1f %% of a core (min %.1f, max %.1f)\n", name, s.median * 100,
                    s.min * 100, s.max * 100);
    };
    print("ours, raster", ours[0].cpu);
    print("ours, OpenGL (llvmpipe here)", ours[1].cpu);
    print("xtigervncviewer via x11vnc", reference.cpu);
    std::vector<double> viewerRaster, viewerOpengl;
    for (std::size_t i = 0; i < reference.cpu.size(); ++i) {
        (i % 2 == 0 ? viewerRaster : viewerOpengl).push_back(reference.cpu[i]);
    }
    bench::printRatio("CPU ours raster / viewer", ours[0].cpu, viewerRaster, " (goal <= 3)");
    bench::printRatio("CPU ours OpenGL / viewer", ours[1].cpu, viewerOpengl);
    frames.stop();
    return 0;
}

}  // namespace
}  // namespace kv

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(2, std::atoi(argv[1])) : 120;
    const double turn = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 4.0;
    kv::QtScheduler scheduler;
    if (const int rc = kv::perFrame(scheduler, frames); rc != 0) return rc;
    return kv::live(scheduler, turn);
}
