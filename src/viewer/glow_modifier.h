#pragma once

#include <QColor>
#include <QPointer>
#include <QWidget>

#include "platform/runtime/queue.h"

class QGraphicsDropShadowEffect;

namespace kv::viewer {

// An animated glowing border for a widget (the role picker's cards): a rounded outline stroked
// with a gradient that turns once every 4 s, and a glow of the colour around it. Turning it on or
// off eases in and out over about 0.45 s. Its frames are ticks of the main queue, and only run
// while it glows or is easing. Main thread.
class GlowModifier final : public QWidget {
    Q_OBJECT
  public:
    static constexpr double kTurnSeconds = 4;
    static constexpr double kStrokeWidth = 1.6;

    GlowModifier(QWidget* target, Scheduler& scheduler, QColor color, double cornerRadius = 12);
    ~GlowModifier() override;

    void setActive(bool active);
    bool active() const { return active_; }
    // 0 when off, 1 when fully on; in between while easing.
    double strength() const { return strength_; }
    bool animating() const { return timer_.isRunning(); }

  protected:
    void paintEvent(QPaintEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    void tick();
    void apply();

    Scheduler& scheduler_;
    QPointer<QWidget> target_;
    QGraphicsDropShadowEffect* shadow_ = nullptr;
    QColor color_;
    double radius_;
    bool active_ = false;
    double strength_ = 0;
    MonoTime lastTick_;
    RepeatingTimer timer_;
};

}  // namespace kv::viewer
