/*
 * Eases a strength between 0 and 1 and draws a turning outline and a glow from it. setActive()
 * only sets the goal and starts the timer; each tick() moves the strength towards that goal, and
 * apply() passes it to the shadow effect and the overlay, whose paintEvent() strokes the outline.
 * While active the ticks go on after the ease has settled, since the gradient still turns.
 */
#include "viewer/glow_modifier.h"

#include <QConicalGradient>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace kv::viewer {

namespace {
// A critically damped ease settles within about its response time at this rate.
constexpr double kEaseRate = 1 / 0.09;
}  // namespace

GlowModifier::GlowModifier(QWidget* target, Scheduler& scheduler, QColor color, double cornerRadius)
    : QWidget(target),
      scheduler_(scheduler),
      target_(target),
      color_(color),
      radius_(cornerRadius) {
    // The overlay covers the whole target, so without this it would take the clicks meant for it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setGeometry(target->rect());
    target->installEventFilter(this);
    shadow_ = new QGraphicsDropShadowEffect(target);
    shadow_->setOffset(0, 0);
    target->setGraphicsEffect(shadow_);
    apply();
}

GlowModifier::~GlowModifier() { timer_.stop(); }

void GlowModifier::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    if (!timer_.isRunning()) {
        // A fresh start time keeps the idle span out of the first step. A change in mid-ease
        // leaves the timer running and turns back from the current strength.
        lastTick_ = scheduler_.clock().monotonicNow();
        timer_.start(scheduler_.mainQueue(), std::chrono::milliseconds(16), [this] { tick(); });
    }
}

void GlowModifier::tick() {
    const MonoTime now = scheduler_.clock().monotonicNow();
    const double dt = std::chrono::duration_cast<Seconds>(now - lastTick_).count();
    lastTick_ = now;
    const double goal = active_ ? 1.0 : 0.0;
    // The step depends on elapsed time, not on the tick count: 16 ms covers about 16% of the
    // remaining distance, so late ticks catch up.
    strength_ += (goal - strength_) * (1 - std::exp(-kEaseRate * dt));
    // The ease alone only nears its goal; this exact value lets the test for 0 below stop the
    // timer.
    if (std::abs(goal - strength_) < 0.005) strength_ = goal;  // invisible from here
    apply();
    // Off and settled: nothing moves, so nothing needs drawing.
    if (!active_ && strength_ == 0) timer_.stop();
}

void GlowModifier::apply() {
    QColor glow = color_;
    glow.setAlphaF(static_cast<float>(0.75 * strength_));
    shadow_->setColor(glow);
    shadow_->setBlurRadius(14 * strength_);
    setVisible(strength_ > 0);
    raise();
    update();
}

bool GlowModifier::eventFilter(QObject* watched, QEvent* e) {
    if (watched == target_ && e->type() == QEvent::Resize) setGeometry(target_->rect());
    return QWidget::eventFilter(watched, e);
}

void GlowModifier::paintEvent(QPaintEvent*) {
    if (strength_ <= 0) return;
    const double t = scheduler_.clock().wallNow().sinceReference;
    // At t = 5 s the remainder is 1 s, a quarter turn: 90 degrees.
    const double angle = std::fmod(t, kTurnSeconds) / kTurnSeconds * 360;
    // Inset by half the stroke, 0.8, so its outer edge isn't clipped by the widget.
    const QRectF box = QRectF(rect()).adjusted(kStrokeWidth / 2, kStrokeWidth / 2,
                                               -kStrokeWidth / 2, -kStrokeWidth / 2);
    QConicalGradient gradient(box.center(), angle);
    QColor faint = color_;
    faint.setAlphaF(0.2F);
    QColor white = Qt::white;
    white.setAlphaF(0.9F);
    gradient.setColorAt(0, color_);
    gradient.setColorAt(0.25, Qt::cyan);
    gradient.setColorAt(0.5, faint);
    gradient.setColorAt(0.75, white);
    // Same colour as at 0, so the turn closes without a seam.
    gradient.setColorAt(1, color_);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(strength_);
    QPen pen(QBrush(gradient), kStrokeWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box, radius_, radius_);
}

}  // namespace kv::viewer
