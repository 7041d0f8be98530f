/*
 * Plays the intro sound once, with the audio object made, used and destroyed on a separate queue.
 * play() posts the creation there and starts a main-queue timer that later posts the release. The
 * jobs share a Slot by shared pointer and never touch the IntroSound itself, so they can still run
 * after it is gone.
 */
#include "app/intro_sound.h"

#include <QFile>
#include <QSoundEffect>
#include <QUrl>
#include <utility>

namespace kv {

namespace {

class SoundEffectOutput final : public IntroSound::Output {
  public:
    void play(const QString& file, double volume) override {
        // A leading colon marks a Qt resource, which needs the qrc scheme as a URL:
        // ":/sound/a.wav" becomes "qrc:/sound/a.wav".
        const QUrl url = file.startsWith(QLatin1Char(':')) ? QUrl(QStringLiteral("qrc") + file)
                                                           : QUrl::fromLocalFile(file);
        effect_.setSource(url);
        effect_.setVolume(static_cast<float>(volume));
        // Plays as soon as the sample is loaded.
        effect_.play();
    }

  private:
    QSoundEffect effect_;
};

}  // namespace

// Lives on the sound queue; the main thread only reads whether it holds an output.
struct IntroSound::Slot {
    std::unique_ptr<Output> output;
    // Atomic because holdsPlayer() reads it while the sound queue may be writing; output itself is
    // touched on that queue only.
    std::atomic<bool> holds{false};
};

const QString IntroSound::kResource = QStringLiteral(":/sound/IntroSound.wav");

std::unique_ptr<IntroSound::Output> IntroSound::makeSoundEffect() {
    return std::make_unique<SoundEffectOutput>();
}

IntroSound::IntroSound(Scheduler& scheduler, std::shared_ptr<Queue> soundQueue,
                       OutputFactory factory, QString resource)
    : scheduler_(scheduler),
      queue_(std::move(soundQueue)),
      factory_(std::move(factory)),
      resource_(std::move(resource)),
      slot_(std::make_shared<Slot>()) {}

IntroSound::~IntroSound() {
    // Stops a pending release timer before the final cleanup is posted.
    release_.cancel();
    // The output goes on its own queue, after anything still queued there.
    queue_->post([slot = slot_] { slot->output.reset(); });
}

bool IntroSound::holdsPlayer() const { return slot_->holds.load(); }

void IntroSound::play() {
    if (played_) return;
    if (!QFile::exists(resource_)) return;
    played_ = true;
    // Captures copies instead of this, so the job stays valid if the IntroSound is destroyed
    // before the queue reaches it.
    queue_->post([slot = slot_, factory = factory_, file = resource_] {
        slot->output = factory();
        // The factory may return null; the slot then reports no output and nothing is played.
        slot->holds = slot->output != nullptr;
        if (slot->output) slot->output->play(file, kVolume);
    });
    // The delay is counted on the main queue, but the output must be destroyed where it lives,
    // hence the second hop to the sound queue.
    release_ = scheduler_.mainQueue().postAfterContinuous(kRelease, [queue = queue_, slot = slot_] {
        queue->post([slot] {
            slot->output.reset();
            slot->holds = false;
        });
    });
}

}  // namespace kv
