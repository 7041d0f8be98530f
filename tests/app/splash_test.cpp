/*
 * Tests the splash gate, its intro sound and its drawing on a virtual clock, so that seconds of
 * animation pass only when a test advances them. A gate steps its progress, uncovers the content
 * once the minimum time has passed and the content is ready, and then lets the splash go. Sound
 * outputs come from a factory, which lets the tests count or block them. Two tests put the sound
 * on a queue of a real scheduler, while the splash stays on virtual time. The last ones compare
 * pixels of saved frames with positions worked out from the layout.
 */
#include "app/splash.h"

#include <gtest/gtest.h>

#include <QGraphicsEffect>
#include <QLabel>
#include <QPainter>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/brand.h"
#include "app/screenshots.h"
#include "platform/runtime/qt_scheduler.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Counts what the intro sound asks of its output.
struct Plays {
    std::atomic<int> made{0};
    std::atomic<int> played{0};
    double volume = 0;
};

// Making and playing are counted apart, so a test can tell an output that was never built from one
// that was built and not used. The factory and its outputs hold a reference to the counters, which
// must outlive them.
IntroSound::OutputFactory counting(Plays& plays) {
    struct Output final : IntroSound::Output {
        explicit Output(Plays& p) : plays(p) {}
        void play(const QString& /*file*/, double volume) override {
            plays.volume = volume;
            ++plays.played;
        }
        Plays& plays;
    };
    return [&plays] {
        ++plays.made;
        return std::make_unique<Output>(plays);
    };
}

// The order of the members matters: the sound uses the scheduler and the counters, so both are
// declared before it and destroyed after it. Tests declare their gates after the fixture, so those
// go first.
struct SplashFixture {
    test::VirtualScheduler scheduler;
    Plays plays;
    IntroSound sound{scheduler, scheduler.makeSerialQueue("korvaline.sound"), counting(plays)};

    std::unique_ptr<SplashGate> gate(bool ready, double minimum = 2.9) {
        auto g = std::make_unique<SplashGate>(new QLabel(QStringLiteral("contenuto")), scheduler,
                                              sound, ready, minimum);
        g->resize(900, 600);
        g->show();
        return g;
    }
};

// Eight steps of minimum/8 each: 0.1 at first, then the steps, held at 0.9, 1.0 at the reveal.
TEST(SplashGate, StepsItsProgressAndRevealsOnceTheMinimumHasPassed) {
    SplashFixture f;
    auto gate = f.gate(true);
    // 2.9 / 8 is 0.3625 s. Each value below is checked before its advance, so the eighth advance
    // ends the loop at 2.9 s, with the minimum just passed.
    const Duration step = std::chrono::duration_cast<Duration>(Seconds(2.9 / 8));
    const double expected[] = {0.1, 0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875};
    for (const double progress : expected) {
        f.scheduler.runUntilIdle();
        EXPECT_DOUBLE_EQ(gate->progress(), progress);
        EXPECT_TRUE(gate->covering());
        EXPECT_FALSE(gate->elapsed());
        f.scheduler.advance(step);
    }
    EXPECT_TRUE(gate->elapsed());
    EXPECT_DOUBLE_EQ(gate->progress(), 1.0) << "0.9 at the eighth step, then the reveal at once";
    EXPECT_FALSE(gate->covering());
    ASSERT_NE(gate->splash(), nullptr) << "the splash leaves after a short delay";
    EXPECT_DOUBLE_EQ(gate->splash()->progress(), 1.0);

    f.scheduler.advance(SplashGate::kRevealDelay);
    f.scheduler.advance(400ms);
    ASSERT_NE(gate->splash(), nullptr);
    // The opacity effect sits on the content only during the fade; further down it must be gone
    // again.
    auto* fade = qobject_cast<QGraphicsOpacityEffect*>(gate->content()->graphicsEffect());
    ASSERT_NE(fade, nullptr);
    EXPECT_GT(fade->opacity(), 0.5) << "the content fades in as the splash leaves";
    EXPECT_LT(fade->opacity(), 1);
    f.scheduler.advance(2s);
    EXPECT_EQ(gate->splash(), nullptr);
    EXPECT_EQ(gate->content()->graphicsEffect(), nullptr);
    // Letting go of the sound's player is also timed on this scheduler, so that has to run out
    // before the pending count can reach 0.
    f.scheduler.advance(IntroSound::kRelease);
    EXPECT_EQ(f.scheduler.pendingCount(), 0u) << "nothing ticks once the splash has gone";
}

TEST(SplashGate, WaitsAtNinetyPercentForTheContentAndNeverCoversItAgain) {
    SplashFixture f;
    auto gate = f.gate(false);
    // Far beyond the 2.9 s minimum, so only the missing content still holds the splash.
    f.scheduler.advance(10s);
    EXPECT_TRUE(gate->elapsed());
    EXPECT_DOUBLE_EQ(gate->progress(), 0.9);
    EXPECT_TRUE(gate->covering());

    gate->setReady(true);
    EXPECT_DOUBLE_EQ(gate->progress(), 1.0) << "ready after the minimum: the reveal starts at once";
    EXPECT_FALSE(gate->covering());
    f.scheduler.advance(3s);
    EXPECT_EQ(gate->splash(), nullptr);

    // Once revealed, the content stays uncovered: losing readiness and getting it back must not
    // start a second splash.
    gate->setReady(false);
    gate->setReady(true);
    f.scheduler.advance(3s);
    EXPECT_FALSE(gate->covering());
    EXPECT_EQ(gate->splash(), nullptr);
}

TEST(SplashGate, ReadinessLostBeforeTheMinimumHoldsTheSplashUntilItReturns) {
    SplashFixture f;
    auto gate = f.gate(true);
    f.scheduler.advance(1s);
    // Lost at 1 s, before the 2.9 s are over. What counts is whether the content is ready when the
    // minimum passes, not that it was ready at the start.
    gate->setReady(false);
    EXPECT_FALSE(gate->ready());
    f.scheduler.advance(5s);
    EXPECT_TRUE(gate->covering());
    EXPECT_DOUBLE_EQ(gate->progress(), 0.9);
    gate->setReady(true);
    EXPECT_FALSE(gate->covering());
}

// The sound plays once for the process's first splash; its player is let go 11 s later.
TEST(IntroSound, PlaysOnceAtEightyPercentAndReleasesItsPlayer) {
    SplashFixture f;
    auto first = f.gate(true);
    f.scheduler.runUntilIdle();
    EXPECT_EQ(f.plays.played, 1);
    EXPECT_DOUBLE_EQ(f.plays.volume, 0.8);
    EXPECT_TRUE(f.sound.holdsPlayer());
    // The second gate shares the first one's sound, which has already played, so the factory is
    // not asked again.
    auto second = f.gate(true);
    f.scheduler.runUntilIdle();
    EXPECT_EQ(f.plays.made, 1) << "a new splash shows again, silently";
    EXPECT_TRUE(second->covering());

    // The clock has not moved since the sound played, so these two advances pin the limit: still
    // held 1 ms before kRelease, let go exactly at it.
    f.scheduler.advance(IntroSound::kRelease - 1ms);
    EXPECT_TRUE(f.sound.holdsPlayer());
    f.scheduler.advance(1ms);
    EXPECT_FALSE(f.sound.holdsPlayer());
}

TEST(IntroSound, WithoutItsFileStaysSilentAndTriesAgainLater) {
    test::VirtualScheduler scheduler;
    Plays plays;
    IntroSound sound(scheduler, scheduler.makeSerialQueue("korvaline.sound"), counting(plays),
                     QStringLiteral(":/sound/Missing.wav"));
    sound.play();
    sound.play();
    scheduler.runUntilIdle();
    // A failed attempt must not count as the one play, or no later splash could try again. Nor may
    // it build an output or leave a release timer behind.
    EXPECT_FALSE(sound.played());
    EXPECT_EQ(plays.made, 0);
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

// A sound server that never answers holds only the sound's own queue.
TEST(IntroSound, AHangingSoundServerHoldsNothingElse) {
    // The sound gets a real queue, so the blocked play() holds up that queue and not the test's
    // own thread, which goes on advancing the virtual clock.
    QtScheduler real;
    auto soundQueue = real.makeSerialQueue("korvaline.sound");
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> entered{false};
    struct Hanging final : IntroSound::Output {
        Hanging(std::mutex& m, std::condition_variable& c, bool& r, std::atomic<bool>& e)
            : mutex(m), released(c), release(r), entered(e) {}
        void play(const QString& /*file*/, double /*volume*/) override {
            entered = true;
            std::unique_lock lock(mutex);
            // The condition is tested under the mutex, so a release set before the wait begins is
            // not missed, and a chance wake-up goes back to waiting.
            released.wait(lock, [this] { return release; });
        }
        std::mutex& mutex;
        std::condition_variable& released;
        bool& release;
        std::atomic<bool>& entered;
    };
    test::VirtualScheduler scheduler;
    {
        IntroSound sound(scheduler, soundQueue, [&]() -> std::unique_ptr<IntroSound::Output> {
            return std::make_unique<Hanging>(mutex, released, release, entered);
        });
        auto gate = std::make_unique<SplashGate>(new QLabel, scheduler, sound, true, 2.9);
        gate->show();
        // The output must already be hanging before the clock moves; otherwise the splash could
        // finish first and the test would prove nothing.
        QTRY_VERIFY(entered.load());
        scheduler.advance(2900ms);
        EXPECT_TRUE(gate->elapsed());
        EXPECT_FALSE(gate->covering());
        scheduler.advance(3s);
        EXPECT_EQ(gate->splash(), nullptr);
        {
            // The inner block gives the mutex back before the notify, since the woken play() needs
            // it to return. This comes before the sound is destroyed at the end of the outer
            // block.
            std::lock_guard lock(mutex);
            release = true;
        }
        released.notify_all();
    }
}

// The program's own output with no sound server to talk to (PULSE_SERVER names none here).
TEST(IntroSound, WithNoSoundServerTheSplashStillRevealsAfterItsSteps) {
    // With the variable unset, PulseAudio would look for its default server, and the test could
    // reach a real one.
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("PULSE_SERVER"))
        << "run by ctest, which points PulseAudio at a server that does not exist";
    QtScheduler real;
    test::VirtualScheduler scheduler;
    IntroSound sound(scheduler, real.makeSerialQueue("korvaline.sound"));
    SplashGate gate(new QLabel, scheduler, sound, true, 2.9);
    gate.show();
    // True as soon as the splash is shown, although no server can make the sound heard.
    EXPECT_TRUE(sound.played());
    scheduler.advance(2900ms);
    EXPECT_FALSE(gate.covering());
    scheduler.advance(3s);
    EXPECT_EQ(gate.splash(), nullptr);
    // The player is made on the real queue in real time, so this polls instead of advancing the
    // clock.
    QTRY_VERIFY(sound.holdsPlayer());
}

TEST(SplashView, MarkSizeFollowsTheShorterSideUpToItsCap) {
    const struct {
        QSizeF size;
        double mark;
    } cases[] = {{{900, 600}, 216}, {{600, 900}, 216}, {{2000, 900}, 300}, {{3000, 2000}, 300}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(SplashView::markSize(c.size), c.mark);
}

TEST(SplashView, BarSpringsToANewValue) {
    test::VirtualScheduler scheduler;
    SplashView view(scheduler, 0.1);
    view.setProgress(0.5);
    // setProgress() only moves the target; the bar shown starts from its old value and follows as
    // the clock advances, ending exactly on 0.5.
    EXPECT_DOUBLE_EQ(view.shownProgress(), 0.1);
    scheduler.advance(150ms);
    EXPECT_GT(view.shownProgress(), 0.2);
    EXPECT_LT(view.shownProgress(), 0.5);
    scheduler.advance(1s);
    EXPECT_DOUBLE_EQ(view.shownProgress(), 0.5);
}

// The point is in the widget's coordinates, which match the image's only at one pixel per unit.
QColor at(const QImage& image, QPointF p) { return image.pixelColor(p.toPoint()); }

// Frames at 900 x 600 on the X display at 0.5, 1.5 and 2.5 s, saved for people to look at; the
// bar's fill reads in the brand colours, and never under 6 % of its track.
TEST(SplashView, FramesOnScreenShowTheTimelineInTheBrandColours) {
    test::VirtualScheduler scheduler;
    SplashView view(scheduler, 0.0);
    view.resize(900, 600);
    const double m = SplashView::markSize(QSizeF(900, 600));
    // Where the bar lies: under the symbol, the wordmark block and two gaps.
    QFont font;
    font.setPixelSize(qRound(0.075 * m));
    // Adds up the heights of the view's layout, so it has to change along with it. The final 3 is
    // the bar's own height, and taking off 1.5 below gives its middle line.
    const double column = BrandSymbol::layoutSize(1.15 * m).height() + 0.24 * m + 0.3 * m +
                          0.07 * m + QFontMetricsF(font).height() + 0.24 * m + 3;
    const double barY = (600 - column) / 2 + column - 1.5;
    // The bar is 0.8 * m wide and centred on x = 450: with m = 216 that is 172.8, from 363.6 to
    // 536.4.
    const double barLeft = 450 - 0.4 * m;

    scheduler.advance(500ms);
    const QImage early = saveScreenshot(view, "splash-0.5s");
    EXPECT_LT(at(early, {barLeft + 2, barY}).blue(), 90) << "no bar yet";

    scheduler.advance(1s);
    const QImage middle = saveScreenshot(view, "splash-1.5s");
    // Compares one spot in two frames, so the test needs no exact colour for the symbol.
    EXPECT_GT(at(middle, {450, 600 * 0.45}).blue(), at(early, {450, 600 * 0.45}).blue())
        << "the symbol has come in";

    scheduler.advance(1s);
    const QImage late = saveScreenshot(view, "splash-2.5s");
    const QColor fill = at(late, {barLeft + 1.5, barY});
    EXPECT_NEAR(fill.red(), brandBlue().red(), 30);
    EXPECT_NEAR(fill.green(), brandBlue().green(), 30);
    EXPECT_GT(fill.blue(), 220);
    // A fifth of the way along is about 34.6 px from the left end, well past the stub, which ends
    // at 6 % of 172.8, about 10.4 px.
    const QColor beyond = at(late, {barLeft + 0.8 * m * 0.2, barY});
    EXPECT_LT(beyond.blue(), 150) << "progress 0 shows the 6 % stub only";

    view.setProgress(1.0);
    // Gives the spring time to settle, so that the fill reaches the right end, where its colour
    // has passed from the brand's blue to its sky tone.
    scheduler.advance(2s);
    const QImage full = saveScreenshot(view, "splash-full");
    const QColor end = at(full, {barLeft + 0.8 * m - 2, barY});
    EXPECT_NEAR(end.red(), brandSky().red(), 35);
    EXPECT_NEAR(end.green(), brandSky().green(), 35);
}

}  // namespace
}  // namespace kv
