#pragma once

// The client window's splash: an animated brand screen that covers the window's content for a
// minimum time while a progress bar advances in eight steps, then scales up and fades away as
// the content fades in. Every frame is worked out from the time since the splash appeared and the
// bar's value alone, so a late or skipped frame still shows the right picture. Main thread; all
// timing through the scheduler.

#include <QImage>
#include <QWidget>
#include <map>
#include <utility>

#include "app/intro_sound.h"
#include "platform/runtime/queue.h"

class QGraphicsOpacityEffect;

namespace kv {

// 1 - (1 - c)^3 for c = x clamped to 0...1: quick at first, settled at 1.
double splashEase(double x);
// A critically damped spring's progress from 0 towards 1, `seconds` after it started.
double criticalSpring(double seconds, double response);

// What a frame draws again and again at one size: the backdrop and the glows.
struct SplashFrameCache {
    QSize size;
    qreal ratio = 0;
    QImage backdrop;
    QImage vignette;
    QImage glow;
    // Glowing capsules by kind and width in pixels (underline, bar fill).
    std::map<std::pair<int, int>, QImage> capsules;
};

class SplashView final : public QWidget {
  public:
    static const QString kSubtitle;
    // The shortest fill the bar shows, as a share of its track.
    static constexpr double kMinimumFill = 0.06;

    SplashView(Scheduler& scheduler, double progress, QWidget* parent = nullptr);
    ~SplashView() override;

    // A change animates the bar with a short spring.
    void setProgress(double progress);
    double progress() const { return progress_; }
    // The bar's fill as shown now, along the spring.
    double shownProgress() const;
    // Seconds since the splash appeared.
    double elapsed() const;
    // The leaving animation, 0 (in place) to 1 (gone: scaled to 1.06, transparent).
    void setLeaving(double leaving);

    // The mark size for a w x h splash: the shorter side's 36 %, 300 at most.
    static double markSize(QSizeF size);
    // One frame, t seconds after the splash appeared, its bar filled to `bar`.
    static void paintFrame(QPainter& p, QSizeF size, double t, double bar, SplashFrameCache& cache);

  protected:
    void paintEvent(QPaintEvent* e) override;

  private:
    Scheduler& scheduler_;
    ContinuousTime start_;
    double progress_;
    double from_;
    ContinuousTime changed_;
    double leaving_ = 0;
    SplashFrameCache cache_;
    RepeatingTimer frames_;
};

// Puts the splash over content until the minimum time has run out and the content is ready.
class SplashGate final : public QWidget {
  public:
    static constexpr int kSteps = 8;
    static constexpr Duration kRevealDelay = std::chrono::milliseconds(250);
    static constexpr double kRevealResponse = 0.8;

    // Takes the content as its child. The intro sound is the process's one.
    SplashGate(QWidget* content, Scheduler& scheduler, IntroSound& sound, bool isReady,
               double minimum, QWidget* parent = nullptr);
    ~SplashGate() override;

    // The content's readiness changed.
    void setReady(bool ready);

    QWidget* content() const { return content_; }
    // Null once the splash has left.
    SplashView* splash() const { return splash_; }
    bool elapsed() const { return elapsed_; }
    // The splash covers the content (false from the reveal on, as it starts to leave).
    bool covering() const { return visible_; }
    double progress() const { return progress_; }
    bool ready() const { return ready_; }

  protected:
    void showEvent(QShowEvent* e) override;

  private:
    void step(int i);
    void revealCheck();
    void startLeaving();
    void leaveFrame();
    void finishLeaving();

    Scheduler& scheduler_;
    IntroSound& sound_;
    QWidget* content_;
    SplashView* splash_ = nullptr;
    QGraphicsOpacityEffect* fade_ = nullptr;
    bool isReady_;
    Duration step_;
    bool appeared_ = false;
    bool elapsed_ = false;
    bool visible_ = true;
    double progress_ = 0.1;
    bool ready_ = false;
    TimerHandle stepTimer_;
    TimerHandle revealTimer_;
    ContinuousTime leaveStart_;
    RepeatingTimer leaveFrames_;
};

}  // namespace kv
