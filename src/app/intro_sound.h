#pragma once

// The short sound that greets the first splash of a process. It plays on a queue of its own: the
// sound server can be slow to answer, or absent, and the main thread never waits for it.

#include <QString>
#include <atomic>
#include <functional>
#include <memory>

#include "platform/runtime/queue.h"

namespace kv {

class IntroSound {
  public:
    // What makes the noise. Made, used and destroyed on the sound queue.
    class Output {
      public:
        virtual ~Output() = default;
        // file: a Qt resource or local path; volume 0 to 1.
        virtual void play(const QString& file, double volume) = 0;
    };
    using OutputFactory = std::function<std::unique_ptr<Output>()>;

    static constexpr double kVolume = 0.8;
    // The player is kept this long, which outlasts the sound.
    static constexpr Duration kRelease = std::chrono::seconds(11);
    static const QString kResource;

    // The program's output: QSoundEffect over the desktop's sound server (PulseAudio).
    static std::unique_ptr<Output> makeSoundEffect();

    // soundQueue: where the output lives; the scheduler's main queue times its release.
    IntroSound(Scheduler& scheduler, std::shared_ptr<Queue> soundQueue,
               OutputFactory factory = &IntroSound::makeSoundEffect, QString resource = kResource);
    ~IntroSound();
    IntroSound(const IntroSound&) = delete;
    IntroSound& operator=(const IntroSound&) = delete;

    // Plays the sound unless it played before. A missing sound file plays nothing and leaves the
    // next call free to try again. Main thread.
    void play();
    bool played() const { return played_; }
    // An output is held (from the play until its release).
    bool holdsPlayer() const;

  private:
    struct Slot;

    Scheduler& scheduler_;
    std::shared_ptr<Queue> queue_;
    OutputFactory factory_;
    QString resource_;
    bool played_ = false;
    std::shared_ptr<Slot> slot_;
    TimerHandle release_;
};

}  // namespace kv
