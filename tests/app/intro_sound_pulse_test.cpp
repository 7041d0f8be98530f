#include <gtest/gtest.h>

#include <QLabel>

#include "app/intro_sound.h"
#include "app/sound_recording.h"
#include "app/splash.h"
#include "platform/runtime/qt_scheduler.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

// The sound as the desktop's sound server plays it: recorded from the null sink's monitor, it
// sounds once for the process, however many splashes appear.
TEST(IntroSoundPulse, SoundsOnceAProcessThroughTheSoundServer) {
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("PULSE_SERVER")) << "run under scripts/with-pulse.sh";
    test::SoundRecording recording;
    ASSERT_TRUE(recording.started());

    QtScheduler real;
    test::VirtualScheduler scheduler;
    IntroSound sound(scheduler, real.makeSerialQueue("korvaline.sound"));
    SplashGate first(new QLabel, scheduler, sound, true, 2.9);
    first.show();
    ASSERT_TRUE(recording.recordFor(3));

    SplashGate second(new QLabel, scheduler, sound, true, 2.9);
    second.show();
    sound.play();
    ASSERT_TRUE(recording.recordFor(3));
    EXPECT_EQ(test::SoundRecording::sounds(recording.stop()), 1);
}

}  // namespace
}  // namespace kv
