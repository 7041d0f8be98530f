#pragma once

#include <QImage>
#include <QWidget>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/runtime/queue.h"
#include "protocol/messages/input_event.h"
#include "viewer/gl_canvas_surface.h"
#include "viewer/picture.h"

class QPainter;

namespace kv::viewer {

class StreamRenderer;
class Viewport;

// How the canvas puts pictures on screen: through OpenGL, or converted once on the processor and
// painted into the window's own buffer. Automatic takes OpenGL unless it rasterizes in software:
// there every drawn frame runs over every core, and a window holding an OpenGL child is composed
// through it at every repaint of anything in it.
enum class CanvasDrawing : std::uint8_t { automatic, opengl, raster };

// Whether this process's OpenGL rasterizes in software, or there is none: asked once, of a
// context made for the purpose and let go at once.
bool openGlIsSoftware();
// What `drawing` comes to, given whether OpenGL is in software.
CanvasDrawing chosenDrawing(CanvasDrawing drawing, bool software);

// The canvas: draws the newest picture (through a child OpenGL surface, or itself on the raster
// path: a YUV picture converted once into BGRA rows, scaled once per size when it is not drawn
// pixel for pixel), and turns local mouse, wheel and key events into input events in
// remote-screen coordinates. A tick on the main queue at the screen's refresh rate (at most
// 120 Hz) asks the renderer whether anything changed and repaints only then. With nothing to show
// it keeps nothing of the last picture.
class MacCanvasView final : public QWidget {
    Q_OBJECT
  public:
    MacCanvasView(Queue& mainQueue, QWidget* parent = nullptr,
                  CanvasDrawing drawing = CanvasDrawing::automatic);
    ~MacCanvasView() override;

    // Not owned; set by the canvas that owns both.
    void setRenderer(StreamRenderer* renderer);
    void setViewport(Viewport* viewport) { viewport_ = viewport; }
    std::function<void(InputEvent)> send;
    // The key's character at its base level in the current layout, by X keycode.
    std::function<std::string(quint32 keycode)> baseKeyText;

    // Starts and stops the refresh tick.
    void resume();
    void pause();
    // OpenGL or raster, as chosen; a change applies from the next paint.
    CanvasDrawing drawing() const {
        return surface_ != nullptr ? CanvasDrawing::opengl : CanvasDrawing::raster;
    }
    void setDrawing(CanvasDrawing drawing);
    // New pictures made drawable (uploaded, or converted) since creation, on the current path.
    int uploads() const;
    // Paints since creation, on the current path.
    int paints() const;
    // OpenGL only; automatic unless set; a change applies from the next picture drawn.
    void setColourConversion(ColourConversion conversion);
    // Whether the OpenGL path converts YUV pictures on the processor, once its context is made.
    bool convertsOnProcessor() const;
    // Bytes held for the picture on screen: textures, converted and scaled rows.
    std::size_t heldBytes() const;
    // Paints now and returns what the canvas shows, in drawable pixels.
    QImage grabFrame();

  protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    bool event(QEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool focusNextPrevChild(bool next) override;

  private:
    void tick();
    void pointerMove(QPointF position);
    void emitInput(InputEvent event);
    // The raster path: makes `picture` paintable, paints, and lets the picture go.
    bool convert(const Picture& picture);
    void paintPicture(QPainter& painter, const std::array<float, 8>& vertices, bool exact);
    void releasePicture();

    Queue& mainQueue_;
    RepeatingTimer timer_;
    StreamRenderer* renderer_ = nullptr;
    Viewport* viewport_ = nullptr;
    GlCanvasSurface* surface_ = nullptr;
    ColourConversion conversion_ = ColourConversion::automatic;
    // The raster path's picture: its BGRA rows (the picture's own when it is BGRA), and those rows
    // scaled to where they land when that is not pixel for pixel.
    const Picture* converted_ = nullptr;
    PicturePtr shown_;
    struct Shown {
        std::array<float, 8> vertices{};
        bool exact = false;
    } shownQuad_;
    QImage image_;
    QImage scaled_;
    int uploads_ = 0;
    int paints_ = 0;
};

}  // namespace kv::viewer
