#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <vector>

#include "app/intro_sound.h"
#include "app/splash.h"
#include "platform/runtime/qt_scheduler.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

constexpr int kRate = 22050;
constexpr qint64 kBytesPerSecond = kRate * 2;

// Runs of 100 ms windows louder than a whisper, each as (first window, windows).
std::vector<std::pair<int, int>> bursts(const QByteArray& raw) {
    const auto* samples = reinterpret_cast<const qint16*>(raw.constData());
    const int count = static_cast<int>(raw.size() / 2);
    const int window = kRate / 10;
    std::vector<std::pair<int, int>> runs;
    bool loud = false;
    for (int start = 0; start + window <= count; start += window) {
        double sum = 0;
        for (int i = start; i < start + window; ++i) sum += double(samples[i]) * samples[i];
        const bool now = std::sqrt(sum / window) > 300;
        if (now && !loud) runs.emplace_back(start / window, 0);
        if (now) ++runs.back().second;
        loud = now;
    }
    return runs;
}

// The sound as the desktop's sound server plays it: recorded from the null sink's monitor, it
// sounds once for the process, however many splashes appear.
TEST(IntroSoundPulse, SoundsOnceAProcessThroughTheSoundServer) {
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("PULSE_SERVER")) << "run under scripts/with-pulse.sh";
    QTemporaryDir dir;
    const QString file = QDir(dir.path()).filePath(QStringLiteral("monitor.raw"));
    // Zeros keep the sink running, so the recording counts every moment, quiet ones too.
    QProcess keeper;
    keeper.start(
        QStringLiteral("pacat"),
        {QStringLiteral("--raw"), QStringLiteral("--format=s16le"), QStringLiteral("--rate=22050"),
         QStringLiteral("--channels=1"), QStringLiteral("/dev/zero")});
    ASSERT_TRUE(keeper.waitForStarted());
    QProcess recorder;
    recorder.setStandardOutputFile(file);
    recorder.start(QStringLiteral("parec"),
                   {QStringLiteral("--device=korvaline_null.monitor"), QStringLiteral("--raw"),
                    QStringLiteral("--format=s16le"), QStringLiteral("--rate=22050"),
                    QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=20")});
    ASSERT_TRUE(recorder.waitForStarted());
    auto recorded = [&] { return QFileInfo(file).size(); };
    QTRY_VERIFY_WITH_TIMEOUT(recorded() > kBytesPerSecond / 4, 20000);

    QtScheduler real;
    test::VirtualScheduler scheduler;
    IntroSound sound(scheduler, real.makeSerialQueue("korvaline.sound"));
    SplashGate first(new QLabel, scheduler, sound, true, 2.9);
    first.show();
    qint64 until = recorded() + 3 * kBytesPerSecond;
    QTRY_VERIFY_WITH_TIMEOUT(recorded() > until, 20000);

    SplashGate second(new QLabel, scheduler, sound, true, 2.9);
    second.show();
    sound.play();
    until = recorded() + 3 * kBytesPerSecond;
    QTRY_VERIFY_WITH_TIMEOUT(recorded() > until, 20000);

    ::kill(static_cast<pid_t>(recorder.processId()), SIGINT);
    ASSERT_TRUE(recorder.waitForFinished(10000));
    keeper.kill();
    keeper.waitForFinished();

    QFile raw(file);
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    const auto runs = bursts(raw.readAll());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_GE(runs[0].second, 8) << "the whole sound, not a click";
}

}  // namespace
}  // namespace kv
