/*
 * Records what a PulseAudio sink plays through two child processes: pacat feeds it zeros while
 * parec writes its monitor to a raw file in a temporary folder. The size of that file serves as
 * the clock, for the start as for each timed wait. stop() ends the recorder and hands the samples
 * back, and sounds() counts the bursts in them.
 */
#include "app/sound_recording.h"

#include <signal.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <cmath>

namespace kv::test {

namespace {
const QStringList kFormat = {QStringLiteral("--raw"), QStringLiteral("--format=s16le"),
                             QStringLiteral("--rate=22050"), QStringLiteral("--channels=1")};
}  // namespace

SoundRecording::SoundRecording()
    : file_(QDir(dir_.path()).filePath(QStringLiteral("monitor.raw"))) {
    keeper_.start(QStringLiteral("pacat"), kFormat + QStringList{QStringLiteral("/dev/zero")});
    if (!keeper_.waitForStarted()) return;
    recorder_.setStandardOutputFile(file_);
    recorder_.start(QStringLiteral("parec"),
                    kFormat + QStringList{QStringLiteral("--device=korvaline_null.monitor"),
                                          QStringLiteral("--latency-msec=20")});
    if (!recorder_.waitForStarted()) return;
    // A running parec may not have received anything yet, so started_ waits for a quarter second
    // of samples, 44100 / 4 = 11025 bytes.
    started_ = QTest::qWaitFor([this] { return recordedBytes() > kBytesPerSecond / 4; }, 20000);
}

SoundRecording::~SoundRecording() {
    stop();
    keeper_.kill();
    keeper_.waitForFinished();
}

qint64 SoundRecording::recordedBytes() const { return QFileInfo(file_).size(); }

bool SoundRecording::recordFor(double seconds) {
    const qint64 until = recordedBytes() + static_cast<qint64>(seconds * kBytesPerSecond);
    return QTest::qWaitFor([&] { return recordedBytes() > until; }, 30000);
}

QByteArray SoundRecording::stop() {
    // A later call, such as the destructor's, finds parec ended and just reads the file again.
    if (recorder_.state() != QProcess::NotRunning) {
        // parec writes out what it holds on SIGINT; SIGTERM would lose it.
        ::kill(static_cast<pid_t>(recorder_.processId()), SIGINT);
        recorder_.waitForFinished(10000);
    }
    QFile raw(file_);
    return raw.open(QIODevice::ReadOnly) ? raw.readAll() : QByteArray();
}

int SoundRecording::sounds(const QByteArray& samples) {
    const auto* s = reinterpret_cast<const qint16*>(samples.constData());
    const int count = static_cast<int>(samples.size() / 2);
    // 2205 samples are 100 ms at 22050 Hz; a shorter rest at the end is not measured.
    const int window = 2205;
    int runs = 0;
    bool loud = false;
    for (int start = 0; start + window <= count; start += window) {
        double sum = 0;
        for (int i = start; i < start + window; ++i) sum += double(s[i]) * s[i];
        const bool now = std::sqrt(sum / window) > 300;
        // Only a change from quiet to loud counts: loud, loud, quiet, loud makes 2.
        if (now && !loud) ++runs;
        loud = now;
    }
    return runs;
}

}  // namespace kv::test
