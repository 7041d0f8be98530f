// The splash's frame at 900x600 beside one 900x600 image blit, side by side in one run: frames at
// times spread over the first 3 s (the symbol's blur, the wordmark's wipe, the sheen, the bar),
// each drawn whole into an image as the window's paint does.
// Run under scripts/with-desktop.sh:  splash_bench [rounds, 20 unless given]
// Prints the mean and slowest time per frame of each and their ratio, round by round.

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/splash.h"
#include "figures.h"

namespace kv {
namespace {

using bench::seconds;

int run(int rounds) {
    const QSize size(900, 600);
    QImage target(size, QImage::Format_ARGB32_Premultiplied);
    QImage source(size, QImage::Format_ARGB32_Premultiplied);
    source.fill(QColor(20, 97, 255));
    SplashFrameCache cache;
    {
        // The first frame at a size renders the backdrop once; frames after it reuse it.
        QPainter p(&target);
        SplashView::paintFrame(p, QSizeF(size), 0, 0.1, cache);
    }
    constexpr int kFrames = 180;  // 3 s at 60 Hz
    std::vector<double> splash;
    std::vector<double> blit;
    std::vector<double> splashRound, blitRound;  // each round's total
    for (int round = 0; round < rounds; ++round) {
        splashRound.push_back(0);
        blitRound.push_back(0);
        for (int i = 0; i < kFrames; ++i) {
            const double t = i / 60.0;
            double t0 = seconds();
            {
                QPainter p(&target);
                SplashView::paintFrame(p, QSizeF(size), t, std::min(0.1 + t / 3, 0.9), cache);
            }
            splash.push_back(seconds() - t0);
            splashRound.back() += splash.back();
            t0 = seconds();
            {
                QPainter p(&target);
                p.drawImage(QPoint(0, 0), source);
            }
            blit.push_back(seconds() - t0);
            blitRound.back() += blit.back();
        }
    }
    auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (const double x : v) sum += x;
        return sum / static_cast<double>(v.size());
    };
    const double splashMean = mean(splash);
    const double blitMean = mean(blit);
    std::printf("%d rounds of %d frames at 900x600, load average %s\n", rounds, kFrames,
                bench::loadAverage().c_str());
    std::printf("splash frame:  mean %6.2f ms, median %6.2f ms, slowest %6.2f ms\n",
                splashMean * 1e3, bench::median(splash) * 1e3,
                *std::max_element(splash.begin(), splash.end()) * 1e3);
    std::printf("image blit:    mean %6.2f ms, median %6.2f ms, slowest %6.2f ms\n", blitMean * 1e3,
                bench::median(blit) * 1e3, *std::max_element(blit.begin(), blit.end()) * 1e3);
    bench::printRatio("splash / blit", splashRound, blitRound);
    // Which part of the timeline costs most: means over each half second.
    for (int band = 0; band < 6; ++band) {
        double sum = 0;
        int n = 0;
        for (std::size_t i = 0; i < splash.size(); ++i) {
            if (static_cast<int>(i % kFrames) / 30 != band) continue;
            sum += splash[i];
            ++n;
        }
        std::printf("  %.1f-%.1f s: %6.2f ms\n", band * 0.5, band * 0.5 + 0.5, sum / n * 1e3);
    }
    return 0;
}

}  // namespace
}  // namespace kv

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int rounds = std::max(kv::bench::kMinRounds, argc > 1 ? std::atoi(argv[1]) : 20);
    return kv::run(rounds);
}
