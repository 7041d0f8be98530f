#pragma once

#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/runtime/clock.h"
#include "viewer/frame_store.h"
#include "viewer/viewport.h"

namespace kv::viewer {

// What the canvas draws at each refresh, without the GPU: the unchanged test that keeps an idle
// stream from costing a draw, the quad of the newest picture in clip space, and the reveal that
// tells the window once the first picture is on screen and its layout has settled. Main thread.
class StreamRenderer {
  public:
    static constexpr double kSettleSeconds = 0.45;
    static constexpr double kRevealLatestSeconds = 2.5;

    StreamRenderer(std::shared_ptr<FrameStore> frames, Viewport& viewport, const Clock& clock);

    // The check of one refresh: false when the picture, its rectangle and the drawable are those
    // last drawn, or when the store was empty at the last draw and still is at the same size, so
    // nothing needs drawing. Also lets the reveal happen while nothing changes.
    bool needsDraw(QSizeF bounds, QSize drawable);

    struct Quad {
        PicturePtr picture;
        // Destination x0, y0 (top left), x1, y1 (bottom right) in clip space, then the texture
        // rectangle 0, 0, 1, 1.
        std::array<float, 8> vertices{};
        // Each picture pixel lands on exactly one drawable pixel, so sampling needs no filter.
        bool exact = false;
    };
    // One drawn refresh: the picture and where it goes, or nothing (the view only clears to
    // black). `toTexture` makes the picture drawable; when it cannot, nothing is drawn.
    std::optional<Quad> draw(QSizeF bounds, QSize drawable,
                             const std::function<bool(const Picture&)>& toTexture);

    // Forgets what was drawn: the next refresh draws, and the reveal starts again.
    void resetReveal();
    // The next refresh draws (the canvas changed how it draws, and holds nothing yet); the reveal
    // goes on.
    void forgetDrawn();

    std::function<void()> onFirstFrame;
    bool hasDrawnFrame() const { return hasDrawnFrame_; }
    bool revealed() const { return revealed_; }

  private:
    struct Layout {
        QSize content;
        QRect rect;
        QSize drawable;
        bool operator==(const Layout&) const = default;
    };
    void noteLayout(QSize content, const QRectF& rect, QSize drawable);
    double now() const;

    std::shared_ptr<FrameStore> frames_;
    Viewport& viewport_;
    const Clock& clock_;
    bool hasDrawnFrame_ = false;
    std::int64_t drawnGeneration_ = -1;
    // The last draw found no picture (or could not draw it) at drawnGeneration_: black is on
    // screen, and it stays right until the store or the drawable changes.
    bool drawnBlack_ = false;
    QRectF drawnRect_;
    QSize drawnSize_;
    bool revealed_ = false;
    std::optional<double> firstDrawAt_;
    std::optional<Layout> layout_;
    double layoutChangedAt_ = 0;
};

}  // namespace kv::viewer
