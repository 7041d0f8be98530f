// Drawing a new picture: the canvas's GPU path (three R8 planes uploaded, converted in the shader;
// of a picture like the last one only the changed areas) beside the CPU path on the same frames
// (libswscale to BGRA, one BGRA texture uploaded and drawn whole), both through the same OpenGL
// canvas, each frame drawn and read back. Two 1080p streams: a desktop (a still picture with a
// moving animated window, as decode_bench decodes) and full motion (every pixel changes).
// Run under scripts/with-desktop.sh:  render_bench [frames, 120 unless given]
// Prints, for each stream, the share of the picture that changes, the mean time per frame of each
// path and their ratio, round by round (the two paths take turns).

#include <QApplication>
#include <QImage>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "figures.h"
#include "platform/runtime/qt_scheduler.h"
#include "viewer/hevc_records.h"
#include "viewer/mac_canvas_view.h"
#include "viewer/stream_renderer.h"
#include "viewer/video_decoder.h"

namespace kv {
namespace {

using bench::seconds;

// 1080p pictures decoded by the viewer's own decoder from the stream ffmpeg's `encode` writes to
// `hevc`, held so that both paths draw the same ones.
std::vector<viewer::PicturePtr> decoded(const std::string& encode, const std::string& hevc) {
    std::vector<viewer::PicturePtr> pictures;
    if (std::system(encode.c_str()) != 0) return pictures;
    auto store = std::make_shared<viewer::FrameStore>();
    viewer::VideoDecoder decoder(store, [] {});
    for (const auto& u : test::recordsFromAnnexB(test::readWhole(hevc))) {
        if (!u.parameterSets.empty()) decoder.configure({1920, 1080, u.parameterSets});
        const auto before = store->generation();
        decoder.decode(u.frame);
        if (store->generation() != before) pictures.push_back(store->picture());
    }
    return pictures;
}

int run(int count) {
    test::TempDir dir;
    const std::string hevc = (dir / "s.hevc").string();
    const std::string fullMotion =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " +
        std::to_string(count) +
        " -pix_fmt yuv420p -c:v libx265 -preset ultrafast -x265-params log-level=error:bframes=0"
        " -f hevc '" +
        hevc + "'";
    const std::pair<const char*, std::vector<viewer::PicturePtr>> streams[] = {
        {"desktop", decoded(bench::desktopLikeHevcCommand(count, hevc), hevc)},
        {"full motion", decoded(fullMotion, hevc)},
    };
    for (const auto& [name, pictures] : streams) {
        if (pictures.size() < 2) return 1;
    }

    QtScheduler scheduler;
    auto store = std::make_shared<viewer::FrameStore>();
    viewer::Viewport viewport(scheduler.clock());
    viewer::StreamRenderer renderer(store, viewport, scheduler.clock());
    viewer::MacCanvasView view(scheduler.mainQueue());
    view.setRenderer(&renderer);
    view.resize(1920, 1080);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view)) return 1;

    SwsContext* sws = sws_getContext(1920, 1080, AV_PIX_FMT_YUV420P, 1920, 1080, AV_PIX_FMT_BGRA,
                                     SWS_POINT, nullptr, nullptr, nullptr);
    // Drawn straight through the canvas's paint and read back (the same for both paths): a
    // repaint() of the window may be put off by Qt's update throttling, and then nothing is drawn.
    const auto drawOne = [&](viewer::PicturePtr p) {
        store->put(std::move(p));
        const QImage drawn = view.grabFramebuffer();
        if (drawn.isNull()) std::abort();
    };
    // The reference converts, uploads and draws every picture whole: the alpha of each row's first
    // and last pixels, which nothing shows, alternates so that all of it differs from the last
    // picture.
    std::uint8_t alpha = 0;
    const auto toBgra = [&](const viewer::Picture& p) {
        std::vector<std::uint8_t> out(static_cast<std::size_t>(p.width()) * p.height() * 4);
        const std::uint8_t* src[3] = {p.plane(0), p.plane(1), p.plane(2)};
        const int srcStride[3] = {p.stride(0), p.stride(1), p.stride(2)};
        std::uint8_t* dst[1] = {out.data()};
        const int dstStride[1] = {p.width() * 4};
        sws_scale(sws, src, srcStride, 0, p.height(), dst, dstStride);
        alpha ^= 1;
        for (std::size_t row = 0; row < static_cast<std::size_t>(p.height()); ++row) {
            out[row * static_cast<std::size_t>(dstStride[0]) + 3] = alpha;
            out[(row + 1) * static_cast<std::size_t>(dstStride[0]) - 1] = alpha;
        }
        return viewer::Picture::bgra(p.width(), p.height(), std::move(out));
    };

    constexpr int kRounds = 5;
    std::printf("1920x1080, %d rounds, load average %s\n", kRounds, bench::loadAverage().c_str());
    for (const auto& stream : streams) {
        const auto& name = stream.first;
        const auto& pictures = stream.second;
        double changed = 0;
        for (std::size_t i = 1; i < pictures.size(); ++i) {
            for (const auto& a : viewer::changedAreas(*pictures[i - 1], *pictures[i])) {
                changed += static_cast<double>(a.right - a.left) * (a.bottom - a.top);
            }
        }
        std::vector<double> gpuRounds, cpuRounds;
        const int uploads = view.uploads();
        const int rounds = bench::alternate(
            kRounds,
            [&](int) {
                const double t0 = seconds();
                for (const auto& p : pictures) drawOne(p);
                gpuRounds.push_back(seconds() - t0);
            },
            [&](int) {
                const double t0 = seconds();
                for (const auto& p : pictures) drawOne(toBgra(*p));
                cpuRounds.push_back(seconds() - t0);
            });
        const double frames = rounds * static_cast<double>(pictures.size());
        double gpu = 0, cpu = 0;
        for (int r = 0; r < rounds; ++r) {
            gpu += gpuRounds[r];
            cpu += cpuRounds[r];
        }
        std::printf("%s: %zu pictures, %.1f %% of pixels changed between pictures, %d uploads\n",
                    name, pictures.size(),
                    100.0 * changed / (1920.0 * 1080 * static_cast<double>(pictures.size() - 1)),
                    view.uploads() - uploads);
        std::printf("  GPU path (YUV planes, shader):          %7.2f ms per frame\n",
                    gpu / frames * 1e3);
        std::printf("  CPU path (sws_scale to BGRA, upload):   %7.2f ms per frame\n",
                    cpu / frames * 1e3);
        bench::printRatio("GPU / CPU", gpuRounds, cpuRounds);
    }
    sws_freeContext(sws);
    return 0;
}

}  // namespace
}  // namespace kv

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(2, std::atoi(argv[1])) : 120;
    return kv::run(frames);
}
