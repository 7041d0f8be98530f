/*
 * Lays the remote picture out in the view and maps view points back onto it. rect either fits the
 * whole picture, centred, or scales it to cover the view and moves offset part of the way to
 * target. It keeps the result in lastRect_, which normalizedPoint inverts, so pointer positions
 * follow the layout computed last.
 */
#include "viewer/viewport.h"

#include <algorithm>
#include <cmath>

namespace kv::viewer {

Viewport::Viewport(const Clock& clock) : clock_(clock), lastTick_(clock.monotonicNow()) {}

namespace {

// Moves the target so the pointer keeps a margin of 18% of the view from each edge.
double follow(double target, double cursor, double size, double view) {
    // In a view of 1000 points the margin is 180: a pointer at 900 is 80 past the limit of 820, so
    // the target moves by 80.
    const double margin = 0.18 * view;
    const double p = cursor * size - target;
    if (p < margin) return target - (margin - p);
    if (p > view - margin) return target + (p - (view - margin));
    return target;
}

}  // namespace

QRectF Viewport::rect(QSizeF frame, QSizeF view) {
    const double w = frame.width();
    const double h = frame.height();
    const double W = view.width();
    const double H = view.height();
    // Written as negated comparisons so that a NaN size is refused too.
    if (!(w > 0) || !(h > 0) || !(W > 0) || !(H > 0)) return {};

    if (mode != StreamMode::fullScreenCrop) {
        const double s = std::min(W / w, H / h);
        const QSizeF size(w * s, h * s);
        lastRect_ = QRectF(QPointF((W - size.width()) / 2, (H - size.height()) / 2), size);
        return lastRect_;
    }

    const double s = std::max(W / w, H / h);
    const QSizeF size(w * s, h * s);
    const double overflowX = std::max(size.width() - W, 0.0);
    const double overflowY = std::max(size.height() - H, 0.0);
    if (followsCursor && cursor) {
        target.setX(follow(target.x(), cursor->x(), size.width(), W));
        target.setY(follow(target.y(), cursor->y(), size.height(), H));
    }
    // Clamped after following, so a pointer near the picture's edge cannot pull the view beyond
    // it.
    target.setX(std::min(std::max(target.x(), 0.0), overflowX));
    target.setY(std::min(std::max(target.y(), 0.0), overflowY));

    const MonoTime now = clock_.monotonicNow();
    const double dt = std::chrono::duration_cast<Seconds>(now - lastTick_).count();
    lastTick_ = now;
    // The part left over is e^(-14 dt), and such parts multiply, so two short steps end where one
    // long one does. At 60 refreshes a second k is about 0.21.
    const double k = dt > 0.1 ? kLongStepFactor : 1 - std::exp(-14 * dt);
    offset += k * (target - offset);

    const double x = size.width() <= W ? (W - size.width()) / 2 : -offset.x();
    const double y = size.height() <= H ? (H - size.height()) / 2 : -offset.y();
    lastRect_ = QRectF(QPointF(x, y), size);
    return lastRect_;
}

QPointF Viewport::normalizedPoint(QPointF point) const {
    if (lastRect_.width() <= 0 || lastRect_.height() <= 0) return {0, 0};
    const double x = (point.x() - lastRect_.left()) / lastRect_.width();
    const double y = (point.y() - lastRect_.top()) / lastRect_.height();
    return {std::clamp(x, 0.0, 1.0), std::clamp(y, 0.0, 1.0)};
}

}  // namespace kv::viewer
