#include "viewer/mac_canvas_view.h"

#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "viewer/canvas_input.h"
#include "viewer/stream_renderer.h"
#include "viewer/viewport.h"

namespace kv::viewer {

namespace {

// libyuv's "ARGB" is B, G, R, A in memory: QImage's RGB32 on a little-endian processor.
const libyuv::YuvConstants& bgraConstants(YuvMatrix m, bool fullRange) {
    switch (m) {
        case YuvMatrix::bt601:
            return fullRange ? libyuv::kYuvJPEGConstants : libyuv::kYuvI601Constants;
        case YuvMatrix::bt2020:
            return fullRange ? libyuv::kYuvV2020Constants : libyuv::kYuv2020Constants;
        case YuvMatrix::bt709:
            break;
    }
    return fullRange ? libyuv::kYuvF709Constants : libyuv::kYuvH709Constants;
}

}  // namespace

bool openGlIsSoftware() {
    static const bool software = [] {
        if (QCoreApplication::testAttribute(Qt::AA_UseSoftwareOpenGL)) return true;
        QOpenGLContext context;
        QOffscreenSurface surface;
        surface.create();
        // Without OpenGL at all the processor draws.
        if (!context.create() || !context.makeCurrent(&surface)) return true;
        const auto* name =
            reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
        const std::string renderer = name != nullptr ? name : "";
        context.doneCurrent();
        const bool soft = isSoftwareRenderer(renderer);
        qInfo("korvaline: OpenGL renderer \"%s\": the canvas draws %s", renderer.c_str(),
              soft ? "on the processor (software rasterizer)" : "through OpenGL");
        return soft;
    }();
    return software;
}

CanvasDrawing chosenDrawing(CanvasDrawing drawing, bool software) {
    if (drawing != CanvasDrawing::automatic) return drawing;
    return software ? CanvasDrawing::raster : CanvasDrawing::opengl;
}

MacCanvasView::MacCanvasView(Queue& mainQueue, QWidget* parent, CanvasDrawing drawing)
    : QWidget(parent), mainQueue_(mainQueue) {
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    // Every pixel is painted (black or picture): nothing under the canvas is drawn first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setDrawing(drawing);
}

MacCanvasView::~MacCanvasView() { pause(); }

void MacCanvasView::setRenderer(StreamRenderer* renderer) {
    renderer_ = renderer;
    if (surface_ != nullptr) surface_->setRenderer(renderer);
}

void MacCanvasView::setDrawing(CanvasDrawing drawing) {
    const bool opengl = chosenDrawing(drawing, drawing == CanvasDrawing::automatic &&
                                                   openGlIsSoftware()) == CanvasDrawing::opengl;
    if (opengl == (surface_ != nullptr)) return;
    releasePicture();
    if (opengl) {
        surface_ = new GlCanvasSurface(this);
        surface_->setRenderer(renderer_);
        surface_->setColourConversion(conversion_);
        surface_->setGeometry(rect());
        surface_->show();
    } else {
        delete surface_;
        surface_ = nullptr;
    }
    // The path that takes over draws at the next refresh, whatever the last one drew.
    if (renderer_ != nullptr) renderer_->forgetDrawn();
    update();
}

int MacCanvasView::uploads() const { return surface_ != nullptr ? surface_->uploads() : uploads_; }
int MacCanvasView::paints() const { return surface_ != nullptr ? surface_->paints() : paints_; }

void MacCanvasView::setColourConversion(ColourConversion conversion) {
    conversion_ = conversion;
    if (surface_ != nullptr) surface_->setColourConversion(conversion);
}

bool MacCanvasView::convertsOnProcessor() const {
    return surface_ != nullptr && surface_->convertsOnProcessor();
}

std::size_t MacCanvasView::heldBytes() const {
    if (surface_ != nullptr) return surface_->heldBytes();
    // The rows of a BGRA picture are the picture's own, counted with it.
    std::size_t bytes = shown_ ? static_cast<std::size_t>(shown_->stride(0)) *
                                     static_cast<std::size_t>(shown_->height())
                               : 0;
    if (shown_ && shown_->format() == Picture::Format::yuv420) {
        bytes += static_cast<std::size_t>(image_.sizeInBytes());
    }
    return bytes + static_cast<std::size_t>(scaled_.sizeInBytes());
}

QImage MacCanvasView::grabFrame() {
    if (surface_ != nullptr) return surface_->grabFramebuffer();
    return grab().toImage();
}

void MacCanvasView::resume() {
    if (timer_.isRunning()) return;
    double rate = screen() != nullptr ? screen()->refreshRate() : 60;
    if (!(rate > 0)) rate = 60;
    rate = std::min(rate, 120.0);
    timer_.start(mainQueue_, std::chrono::duration_cast<Duration>(Seconds(1.0 / rate)),
                 [this] { tick(); });
}

void MacCanvasView::pause() { timer_.stop(); }

void MacCanvasView::tick() {
    if (renderer_ == nullptr || !isVisible()) return;
    const QSizeF bounds = size();
    const QSize drawable = (bounds * devicePixelRatioF()).toSize();
    if (!renderer_->needsDraw(bounds, drawable)) return;
    if (surface_ != nullptr) {
        surface_->update();
    } else {
        update();
    }
}

void MacCanvasView::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    if (surface_ != nullptr) surface_->setGeometry(rect());
}

bool MacCanvasView::convert(const Picture& picture) {
    if (&picture == converted_) return true;  // the picture painted last: its rows are current
    const int w = picture.width();
    const int h = picture.height();
    if (picture.format() == Picture::Format::bgra) {
        // BGRA rows are RGB32 rows as they are: painted from the picture's memory, no copy.
        if (picture.stride(0) % 4 != 0) return false;
        image_ = QImage(picture.plane(0), w, h, picture.stride(0), QImage::Format_RGB32);
    } else {
        // The last picture's rows are written over: a new screen-sized buffer at every picture
        // would cost its page faults each time.
        const bool owned = shown_ && shown_->format() == Picture::Format::yuv420;
        if (!owned || image_.size() != QSize(w, h)) image_ = QImage(w, h, QImage::Format_RGB32);
        if (image_.isNull()) return false;
        libyuv::I420ToARGBMatrix(picture.plane(0), picture.stride(0), picture.plane(1),
                                 picture.stride(1), picture.plane(2), picture.stride(2),
                                 image_.bits(), static_cast<int>(image_.bytesPerLine()),
                                 &bgraConstants(picture.matrix(), picture.fullRange()), w, h);
    }
    image_.setDevicePixelRatio(devicePixelRatioF());
    scaled_ = QImage();
    converted_ = &picture;
    ++uploads_;
    return true;
}

void MacCanvasView::paintEvent(QPaintEvent* e) {
    if (surface_ != nullptr) return;
    QPainter painter(this);
    // Part of the canvas under a widget over it that changed: what is on screen is painted
    // again. A new picture drawn into part of the canvas alone would count as drawn everywhere.
    if (!(QRegion(rect()) - e->region()).isEmpty()) {
        if (shown_) {
            paintPicture(painter, shownQuad_.vertices, shownQuad_.exact);
        } else {
            painter.fillRect(rect(), Qt::black);
        }
        return;
    }
    ++paints_;
    std::optional<StreamRenderer::Quad> quad;
    const QSizeF bounds = size();
    const QSize drawable = (bounds * devicePixelRatioF()).toSize();
    if (renderer_ != nullptr) {
        quad = renderer_->draw(bounds, drawable, [this](const Picture& p) { return convert(p); });
    }
    if (!quad) {
        painter.fillRect(rect(), Qt::black);
        // Nothing to show (an ended session, or before its first picture): nothing is kept for it.
        releasePicture();
        return;
    }
    shown_ = quad->picture;
    shownQuad_ = {quad->vertices, quad->exact};
    paintPicture(painter, quad->vertices, quad->exact);
}

void MacCanvasView::paintPicture(QPainter& painter, const std::array<float, 8>& v, bool exact) {
    const double W = width();
    const double H = height();
    const QRectF target(QPointF((v[0] + 1) / 2 * W, (1 - v[1]) / 2 * H),
                        QPointF((v[2] + 1) / 2 * W, (1 - v[3]) / 2 * H));
    // Black only around the picture: each pixel is written once.
    for (const QRect& r : QRegion(rect()).subtracted(QRegion(target.toAlignedRect()))) {
        painter.fillRect(r, Qt::black);
    }
    if (exact) {
        painter.drawImage(target.topLeft(), image_);
        return;
    }
    const double dpr = devicePixelRatioF();
    const QSize pixels = (target.size() * dpr).toSize();
    // Scaled once per picture and size with a vectorised filter; a picture far larger than the
    // canvas (crop of an extreme shape) is left to the painter, which samples only what shows.
    const auto area = [](QSize s) { return static_cast<double>(s.width()) * s.height(); };
    if (pixels.isEmpty() || area(pixels) > 4 * std::max(area(size() * dpr), 1.0)) {
        painter.drawImage(target, image_);
        return;
    }
    if (scaled_.size() != pixels) {
        scaled_ = QImage(pixels, QImage::Format_RGB32);
        if (scaled_.isNull()) return;
        libyuv::ARGBScale(image_.constBits(), static_cast<int>(image_.bytesPerLine()),
                          image_.width(), image_.height(), scaled_.bits(),
                          static_cast<int>(scaled_.bytesPerLine()), pixels.width(), pixels.height(),
                          libyuv::kFilterBilinear);
        scaled_.setDevicePixelRatio(dpr);
    }
    painter.drawImage(target.topLeft(), scaled_);
}

void MacCanvasView::releasePicture() {
    converted_ = nullptr;
    shown_.reset();
    image_ = QImage();
    scaled_ = QImage();
}

bool MacCanvasView::event(QEvent* e) {
    // Shortcuts of this program (Ctrl+Q, Ctrl+W) go to the computer while the canvas has focus.
    if (e->type() == QEvent::ShortcutOverride && hasFocus()) {
        e->accept();
        return true;
    }
    return QWidget::event(e);
}

bool MacCanvasView::focusNextPrevChild(bool) { return false; }

void MacCanvasView::emitInput(InputEvent event) {
    if (send) send(std::move(event));
}

void MacCanvasView::pointerMove(QPointF position) {
    if (viewport_ == nullptr) return;
    const QPointF p = viewport_->normalizedPoint(position);
    emitInput(input::MoveTo{p.x(), p.y()});
}

void MacCanvasView::mouseMoveEvent(QMouseEvent* e) {
    // Hovering moves the remote pointer only while this window is the active one.
    if (e->buttons() == Qt::NoButton && (window() == nullptr || !window()->isActiveWindow())) {
        return;
    }
    pointerMove(e->position());
}

void MacCanvasView::mousePressEvent(QMouseEvent* e) {
    switch (e->button()) {
        case Qt::LeftButton:
            setFocus(Qt::MouseFocusReason);
            pointerMove(e->position());
            emitInput(input::Button{MouseButton::left, true});
            break;
        case Qt::RightButton:
            pointerMove(e->position());
            emitInput(input::Button{MouseButton::right, true});
            break;
        default:
            QWidget::mousePressEvent(e);
    }
}

void MacCanvasView::mouseReleaseEvent(QMouseEvent* e) {
    switch (e->button()) {
        case Qt::LeftButton:
            pointerMove(e->position());
            emitInput(input::Button{MouseButton::left, false});
            break;
        case Qt::RightButton:
            emitInput(input::Button{MouseButton::right, false});
            break;
        default:
            QWidget::mouseReleaseEvent(e);
    }
}

void MacCanvasView::wheelEvent(QWheelEvent* e) {
    e->accept();
    if (viewport_ == nullptr) return;
    if (auto scroll = wheelInput(e->pixelDelta(), e->angleDelta(), viewport_->lastRect())) {
        emitInput(std::move(*scroll));
    }
}

void MacCanvasView::keyPressEvent(QKeyEvent* e) {
    e->accept();
    const quint32 keycode = e->nativeScanCode();
    auto events = keyInput(e->key(), e->modifiers(), e->text(), [&]() -> std::string {
        return baseKeyText ? baseKeyText(keycode) : std::string();
    });
    for (InputEvent& event : events) emitInput(std::move(event));
}

}  // namespace kv::viewer
