// HEVC decoding of a desktop-like stream (a still picture with a moving animated window), 1080p:
// the viewer's decoder into the frame store beside ffmpeg's own decoder on the same stream, with
// its default threads and with one thread, in turns in the same run.
//   decode_bench [seconds of video, 60 unless given] [rounds, 3 unless given]
// Prints each decoder's median wall time and the viewer's over ffmpeg's, round by round.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "figures.h"
#include "platform/storage/temp_dir.h"
#include "viewer/hevc_records.h"
#include "viewer/video_decoder.h"

namespace kv {
namespace {

using bench::median;
using bench::seconds;

int run(int videoSeconds, int rounds) {
    test::TempDir dir;
    const std::string hevc = (dir / "s.hevc").string();
    const int frames = videoSeconds * 30;
    const std::string encode = bench::desktopLikeHevcCommand(frames, hevc);
    std::printf("encoding %d frames of 1080p with libx265...\n", frames);
    if (std::system(encode.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg with libx265 could not make the stream\n");
        return 1;
    }
    const auto units = test::recordsFromAnnexB(test::readWhole(hevc));
    if (units.empty() || units.front().parameterSets.empty()) {
        std::fprintf(stderr, "the stream did not split into records\n");
        return 1;
    }

    std::vector<double> ours, ffmpegDefault, ffmpegOne;
    for (int round = 0; round < rounds; ++round) {
        auto store = std::make_shared<viewer::FrameStore>();
        int requests = 0;
        const double start = seconds();
        {
            viewer::VideoDecoder decoder(store, [&] { ++requests; });
            for (const auto& u : units) {
                if (!u.parameterSets.empty()) decoder.configure({1920, 1080, u.parameterSets});
                decoder.decode(u.frame);
            }
        }
        ours.push_back(seconds() - start);
        if (requests != 0 || store->generation() != static_cast<std::int64_t>(units.size())) {
            std::fprintf(stderr,
                         "the decoder asked for %d keyframes and made %lld pictures of %zu\n",
                         requests, static_cast<long long>(store->generation()), units.size());
            return 1;
        }
        for (auto* times : {&ffmpegDefault, &ffmpegOne}) {
            const std::string threads = times == &ffmpegOne ? " -threads 1" : "";
            const std::string command =
                "ffmpeg -nostdin -v error -c:v hevc" + threads + " -i '" + hevc + "' -f null -";
            const double t0 = seconds();
            if (std::system(command.c_str()) != 0) return 1;
            times->push_back(seconds() - t0);
        }
    }
    const double a = median(ours), b = median(ffmpegDefault), c = median(ffmpegOne);
    const auto load = test::readWhole("/proc/loadavg");
    std::printf("%zu frames, %d rounds, load average %.*s", units.size(), rounds,
                static_cast<int>(load.size()), reinterpret_cast<const char*>(load.data()));
    std::printf("HevcDecoder (VideoDecoder into the store): %7.3f s  %6.1f frames/s\n", a,
                static_cast<double>(units.size()) / a);
    std::printf("ffmpeg -c:v hevc (default threads):       %7.3f s\n", b);
    bench::printRatio("HevcDecoder / ffmpeg (default threads)", ours, ffmpegDefault);
    std::printf("ffmpeg -c:v hevc -threads 1:              %7.3f s\n", c);
    bench::printRatio("HevcDecoder / ffmpeg -threads 1", ours, ffmpegOne);
    return 0;
}

}  // namespace
}  // namespace kv

int main(int argc, char** argv) {
    const int videoSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const int rounds = std::max(kv::bench::kMinRounds, argc > 2 ? std::atoi(argv[2]) : 3);
    return kv::run(videoSeconds, rounds);
}
