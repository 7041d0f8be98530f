#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <optional>

#include "platform/runtime/clock.h"
#include "protocol/messages/payloads.h"

namespace kv::viewer {

// Where the remote picture lies in the canvas (view points, origin top left), and the remote
// position under a local point. Fit letterboxes the whole screen; crop fills the view and, when
// following the pointer, pans with a glide that does not depend on the frame rate. One per
// remote screen window, main thread only.
class Viewport {
  public:
    // The smoothing factor of a 0.1 s step, 1 − e^(−1.4): a long pause between two computations
    // moves the pan no further than that.
    static constexpr double kLongStepFactor = 0.7534030360583935;

    explicit Viewport(const Clock& clock);

    StreamMode mode = StreamMode::fullScreen;
    bool followsCursor = false;
    QPointF offset;
    QPointF target;
    std::optional<QPointF> cursor;  // normalized 0…1, origin top left

    // The rectangle in which the whole picture of `frame` pixels is drawn in a view of `view`
    // points; advances the pan and records the result. The zero rectangle, changing nothing,
    // when a size is empty.
    QRectF rect(QSizeF frame, QSizeF view);
    // The remote position under a view point, clamped to 0…1; (0, 0) before a picture was laid
    // out.
    QPointF normalizedPoint(QPointF point) const;
    QRectF lastRect() const { return lastRect_; }

  private:
    const Clock& clock_;
    MonoTime lastTick_;
    QRectF lastRect_;
};

}  // namespace kv::viewer
