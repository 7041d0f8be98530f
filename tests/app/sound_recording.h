#pragma once

// What the private PulseAudio server of scripts/with-pulse.sh plays, recorded from its null
// sink's monitor as 22.05 kHz mono 16-bit samples. Zeros played all along keep the sink running,
// so the recording counts every moment, quiet ones too.

#include <QByteArray>
#include <QProcess>
#include <QTemporaryDir>

namespace kv::test {

class SoundRecording {
  public:
    static constexpr qint64 kBytesPerSecond = 22050 * 2;

    // Starts recording and waits until the sink runs; check started().
    SoundRecording();
    ~SoundRecording();
    bool started() const { return started_; }
    qint64 recordedBytes() const;
    // Waits (at most 30 s) until `seconds` more have been recorded.
    bool recordFor(double seconds);
    // Ends the recording and returns it.
    QByteArray stop();

    // How many separate sounds: runs of 100 ms windows louder than a whisper.
    static int sounds(const QByteArray& samples);

  private:
    QTemporaryDir dir_;
    QString file_;
    QProcess keeper_;
    QProcess recorder_;
    bool started_ = false;
};

}  // namespace kv::test
