#pragma once

#include <QOpenGLExtraFunctions>
#include <QOpenGLWidget>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "viewer/picture.h"

namespace kv::viewer {

class StreamRenderer;

// Where a YUV picture's colours are converted: in the fragment shader, or on the processor into
// one BGRA texture. A software rasterizer (Mesa's llvmpipe) pays per drawn pixel for three filtered
// samples and a matrix, more than a vectorised conversion costs, so there the processor converts.
enum class ColourConversion : std::uint8_t { automatic, shader, processor };

// Whether an OpenGL renderer (its GL_RENDERER string) rasterizes in software.
bool isSoftwareRenderer(std::string_view renderer);
// Whether the processor converts, by the setting, the renderer and what the platform says of it.
bool convertsOnProcessor(ColourConversion setting, std::string_view renderer,
                         bool platformSoftware);

// The canvas's OpenGL drawing, a child covering the canvas that takes no input: draws the newest
// picture through OpenGL 3.3 core or OpenGL ES 3 (YUV as three R8 textures converted in the
// fragment shader with the picture's matrix and range, or on a software rasterizer converted on
// the processor into one BGRA texture; BGRA as one texture; a picture is uploaded once, and of a
// picture like the last one only the areas that changed are uploaded and drawn again). With
// nothing to show it gives back the textures' storage and the picture.
class GlCanvasSurface final : public QOpenGLWidget, protected QOpenGLExtraFunctions {
    Q_OBJECT
  public:
    explicit GlCanvasSurface(QWidget* parent);
    ~GlCanvasSurface() override;

    // Not owned; set by the canvas view.
    void setRenderer(StreamRenderer* renderer) { renderer_ = renderer; }
    // Pictures uploaded to textures since creation (one per new picture drawn).
    int uploads() const { return uploads_; }
    // Paints since creation.
    int paints() const { return paints_; }
    // Automatic unless set; a change applies from the next picture drawn.
    void setColourConversion(ColourConversion conversion);
    // Whether YUV pictures are converted on the processor, once the GL context is made.
    bool convertsOnProcessor() const { return processorConverts_; }
    // Bytes of texture storage and conversion rows held for the picture on screen.
    std::size_t heldBytes() const;

  protected:
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;

  private:
    bool upload(const Picture& picture);
    bool convertedHere(const Picture& picture) const;
    void uploadConverted(const Picture& picture, bool sameShape);
    void chooseConversion();
    void freeGl();
    void releasePicture();
    void setExact(bool exact);
    bool blitAreas(const std::vector<PictureArea>& areas, const std::array<float, 8>& vertices,
                   QSize picture, QSize drawable);
    void drawAreas(const std::vector<PictureArea>& areas, const std::array<float, 8>& vertices,
                   QSize picture, QSize drawable);

    StreamRenderer* renderer_ = nullptr;
    bool glReady_ = false;
    struct Program {
        unsigned program = 0;
        int quad = -1;
        int matrix = -1;
        int offset = -1;
        int chroma = -1;
    };
    Program yuv_;
    Program bgra_;
    Program rgba_;
    unsigned vao_ = 0;
    // Reads the texture of a picture converted on the processor, for copies to the canvas.
    unsigned pictureFramebuffer_ = 0;
    bool blits_ = false;
    unsigned textures_[3] = {};
    int textureSizes_[3][2] = {};
    const Picture* uploaded_ = nullptr;
    PicturePtr uploadedHold_;
    Picture::Format uploadedFormat_ = Picture::Format::bgra;
    bool uploadedConverted_ = false;
    int uploads_ = 0;
    int paints_ = 0;
    bool exact_ = false;
    ColourConversion conversion_ = ColourConversion::automatic;
    std::string glRenderer_;
    bool processorConverts_ = false;
    // Rows of a YUV picture converted on the processor, on their way to the texture.
    std::vector<std::uint8_t> converted_;
    // The areas the last upload changed; none when it uploaded the whole picture.
    std::optional<std::vector<PictureArea>> changed_;
    // Where the last picture went on the canvas's framebuffer, which keeps what was drawn between
    // paints; unset while it holds nothing to build on (new, resized, or cleared).
    struct Drawn {
        std::array<float, 8> vertices;
        QSize drawable;
    };
    std::optional<Drawn> drawn_;
};

}  // namespace kv::viewer
