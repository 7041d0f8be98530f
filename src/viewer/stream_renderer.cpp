/*
 * Decides at each refresh whether the canvas must draw and, if so, works out the quad in clip
 * space. needsDraw compares the store's generation, the picture's rectangle and the drawable size
 * with what the last draw recorded; draw records them anew. Both pass the current layout to
 * noteLayout, which calls onFirstFrame once per reveal, after a drawn picture's layout has settled
 * or a time limit has passed.
 */
#include "viewer/stream_renderer.h"

#include <cmath>

namespace kv::viewer {

StreamRenderer::StreamRenderer(std::shared_ptr<FrameStore> frames, Viewport& viewport,
                               const Clock& clock)
    : frames_(std::move(frames)), viewport_(viewport), clock_(clock) {}

double StreamRenderer::now() const {
    return std::chrono::duration_cast<Seconds>(clock_.monotonicNow().time_since_epoch()).count();
}

bool StreamRenderer::needsDraw(QSizeF bounds, QSize drawable) {
    const std::int64_t g = frames_->generation();
    // An ended session's or a waiting window's black is drawn once, not at every refresh.
    if (drawnBlack_ && g == drawnGeneration_ && drawable == drawnSize_) return false;
    if (g != drawnGeneration_ || !hasDrawnFrame_) return true;
    const PicturePtr picture = frames_->picture();
    if (!picture) return true;
    const QSize content(picture->width(), picture->height());
    // Computing the rectangle also advances the pan, so during a glide an unchanged picture still
    // differs from drawnRect_ and is drawn again.
    const QRectF rect = viewport_.rect(content, bounds);
    noteLayout(content, rect, drawable);
    return rect != drawnRect_ || drawable != drawnSize_;
}

std::optional<StreamRenderer::Quad> StreamRenderer::draw(
    QSizeF bounds, QSize drawable, const std::function<bool(const Picture&)>& toTexture) {
    // The generation is read before the picture: a picture stored in between is drawn under the
    // older generation and simply drawn once more at the next refresh.
    const std::int64_t g = frames_->generation();
    PicturePtr picture = frames_->picture();
    drawnGeneration_ = g;
    drawnSize_ = drawable;
    drawnBlack_ = !picture || !toTexture(*picture);
    if (drawnBlack_) return std::nullopt;
    const QSize content(picture->width(), picture->height());
    const QRectF rect = viewport_.rect(content, bounds);
    drawnRect_ = rect;

    Quad quad;
    const double W = bounds.width();
    const double H = bounds.height();
    if (W > 0 && H > 0) {
        // Clip space runs from -1 to 1 with y upwards, view points run downwards, so y is flipped.
        // In a view 600 high, a top of 75 gives 0.75 and a bottom of 525 gives -0.75.
        quad.vertices = {static_cast<float>(2 * rect.left() / W - 1),
                         static_cast<float>(1 - 2 * rect.top() / H),
                         static_cast<float>(2 * rect.right() / W - 1),
                         static_cast<float>(1 - 2 * rect.bottom() / H),
                         0,
                         0,
                         1,
                         1};
        const double sx = drawable.width() / W;
        const double sy = drawable.height() / H;
        const auto whole = [](double v) { return std::abs(v - std::round(v)) < 1e-3; };
        // A 1600 × 900 picture in an 800 × 450 rectangle at the origin, with two drawable pixels
        // per point, is exact. The tolerance absorbs floating-point rounding.
        quad.exact = std::abs(rect.width() * sx - content.width()) < 1e-3 &&
                     std::abs(rect.height() * sy - content.height()) < 1e-3 &&
                     whole(rect.left() * sx) && whole(rect.top() * sy);
    }
    if (!hasDrawnFrame_) {
        hasDrawnFrame_ = true;
        firstDrawAt_ = now();
    }
    noteLayout(content, rect, drawable);
    quad.picture = std::move(picture);
    return quad;
}

void StreamRenderer::forgetDrawn() {
    drawnGeneration_ = -1;
    drawnBlack_ = false;
}

void StreamRenderer::resetReveal() {
    hasDrawnFrame_ = false;
    drawnGeneration_ = -1;
    drawnBlack_ = false;
    revealed_ = false;
    firstDrawAt_.reset();
    layout_.reset();
}

void StreamRenderer::noteLayout(QSize content, const QRectF& rect, QSize drawable) {
    const double t = now();
    // QRect takes its bottom right corner as inclusive, hence the - 1: edges at 0 and 800 become 0
    // and 799, a width of 800.
    const QRect outwards(
        QPoint(static_cast<int>(std::floor(rect.left())), static_cast<int>(std::floor(rect.top()))),
        QPoint(static_cast<int>(std::ceil(rect.right())) - 1,
               static_cast<int>(std::ceil(rect.bottom())) - 1));
    const Layout fresh{content, outwards, drawable};
    if (!layout_ || !(*layout_ == fresh)) {
        layout_ = fresh;
        layoutChangedAt_ = t;
    }
    if (hasDrawnFrame_ && !revealed_ && firstDrawAt_ &&
        (t - layoutChangedAt_ >= kSettleSeconds || t - *firstDrawAt_ >= kRevealLatestSeconds)) {
        // Set before the callback, so that a refresh started from inside it does not report again.
        revealed_ = true;
        if (onFirstFrame) onFirstFrame();
    }
}

}  // namespace kv::viewer
