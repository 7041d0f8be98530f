#include "viewer/gl_canvas_surface.h"

#include <libyuv/convert_argb.h>

#include <QCoreApplication>
#include <QtGlobal>
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <utility>

#include "viewer/stream_renderer.h"

namespace kv::viewer {

namespace {

constexpr const char* kVertex = R"(
uniform vec4 quad[2];
out vec2 uv;
void main() {
    float fx = (gl_VertexID == 1 || gl_VertexID == 3) ? 1.0 : 0.0;
    float fy = gl_VertexID >= 2 ? 1.0 : 0.0;
    gl_Position = vec4(mix(quad[0].x, quad[0].z, fx), mix(quad[0].y, quad[0].w, fy), 0.0, 1.0);
    uv = vec2(mix(quad[1].x, quad[1].z, fx), mix(quad[1].y, quad[1].w, fy));
}
)";

// One program per picture format: a software rasterizer runs both sides of a branch under a mask,
// so a shared shader would cost every pixel the other format's sampling too.
constexpr const char* kFragmentYuv = R"(
in vec2 uv;
out vec4 color;
uniform sampler2D plane0;
uniform sampler2D plane1;
uniform sampler2D plane2;
uniform mat3 matrix;
uniform vec3 offset;
// The picture's share of the chroma planes: of an odd side, the last sample covers one pixel.
uniform vec2 chroma;
void main() {
    vec2 at = uv * chroma;
    vec3 yuv = vec3(texture(plane0, uv).r, texture(plane1, at).r, texture(plane2, at).r);
    color = vec4(clamp(matrix * (yuv - offset), 0.0, 1.0), 1.0);
}
)";

// One texture of colours, read in the order CHANNELS names: BGRA pictures went up as if RGBA,
// pictures converted on the processor are RGBA.
constexpr const char* kFragmentColours = R"(
in vec2 uv;
out vec4 color;
uniform sampler2D plane0;
void main() {
    color = vec4(texture(plane0, uv).CHANNELS, 1.0);
}
)";

// Y'CbCr to R'G'B' for normalized 8-bit samples: rgb = matrix × (yuv − offset), the matrix
// column-major as OpenGL takes it, the range's scaling folded in.
struct YuvConversion {
    std::array<float, 9> matrix;
    std::array<float, 3> offset;
};

YuvConversion conversion(YuvMatrix m, bool fullRange) {
    double kr = 0.2126;
    double kb = 0.0722;
    if (m == YuvMatrix::bt601) {
        kr = 0.299;
        kb = 0.114;
    } else if (m == YuvMatrix::bt2020) {
        kr = 0.2627;
        kb = 0.0593;
    }
    const double kg = 1 - kr - kb;
    const double sy = fullRange ? 1.0 : 255.0 / 219.0;
    const double sc = fullRange ? 1.0 : 255.0 / 224.0;
    const double crR = 2 * (1 - kr);
    const double cbG = -2 * kb * (1 - kb) / kg;
    const double crG = -2 * kr * (1 - kr) / kg;
    const double cbB = 2 * (1 - kb);
    YuvConversion c{};
    // Columns: Y, Cb, Cr.
    c.matrix = {static_cast<float>(sy),
                static_cast<float>(sy),
                static_cast<float>(sy),
                0.0F,
                static_cast<float>(cbG * sc),
                static_cast<float>(cbB * sc),
                static_cast<float>(crR * sc),
                static_cast<float>(crG * sc),
                0.0F};
    c.offset = {fullRange ? 0.0F : 16.0F / 255.0F, 128.0F / 255.0F, 128.0F / 255.0F};
    return c;
}

// libyuv's constants for Cr and Cb swapped: with the chroma planes passed the other way round,
// its ARGB converter writes R, G, B, A bytes, as OpenGL's RGBA takes them.
const libyuv::YuvConstants& rgbaConstants(YuvMatrix m, bool fullRange) {
    switch (m) {
        case YuvMatrix::bt601:
            return fullRange ? libyuv::kYvuJPEGConstants : libyuv::kYvuI601Constants;
        case YuvMatrix::bt709:
        case YuvMatrix::bt2020:  // never converted here
            break;
    }
    return fullRange ? libyuv::kYvuF709Constants : libyuv::kYvuH709Constants;
}

}  // namespace

bool isSoftwareRenderer(std::string_view renderer) {
    std::string lower(renderer);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string_view name : {"llvmpipe", "softpipe", "swr", "software"}) {
        if (lower.find(name) != std::string::npos) return true;
    }
    return false;
}

bool convertsOnProcessor(ColourConversion setting, std::string_view renderer,
                         bool platformSoftware) {
    switch (setting) {
        case ColourConversion::shader:
            return false;
        case ColourConversion::processor:
            return true;
        case ColourConversion::automatic:
            break;
    }
    return platformSoftware || isSoftwareRenderer(renderer);
}

GlCanvasSurface::GlCanvasSurface(QWidget* parent) : QOpenGLWidget(parent) {
    // The canvas under it takes the input: the pointer passes through, the keyboard stays there.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    // The framebuffer keeps the last picture, so a new one like it redraws only its changed areas.
    setUpdateBehavior(QOpenGLWidget::PartialUpdate);
}

GlCanvasSurface::~GlCanvasSurface() {
    if (glReady_ && context() != nullptr) {
        makeCurrent();
        freeGl();
        doneCurrent();
    }
}

std::size_t GlCanvasSurface::heldBytes() const {
    std::size_t bytes = converted_.capacity();
    for (int i = 0; i < 3; ++i) {
        // A converted picture's texture holds four bytes a pixel, planes one a sample.
        const std::size_t sample =
            i == 0 && (uploadedConverted_ || uploadedFormat_ == Picture::Format::bgra) ? 4 : 1;
        bytes += static_cast<std::size_t>(textureSizes_[i][0]) *
                 static_cast<std::size_t>(textureSizes_[i][1]) * sample;
    }
    return bytes;
}

void GlCanvasSurface::releasePicture() {
    uploadedHold_.reset();
    uploaded_ = nullptr;
    std::vector<std::uint8_t>().swap(converted_);
    bool any = false;
    for (const auto& size : textureSizes_) any = any || size[0] != 0;
    if (!any) return;
    // Storage of no size: what the last picture held goes back, the textures stay for the next.
    for (int i = 0; i < 3; ++i) {
        glBindTexture(GL_TEXTURE_2D, textures_[i]);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 0, 0, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        textureSizes_[i][0] = textureSizes_[i][1] = 0;
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    blits_ = false;
}

void GlCanvasSurface::initializeGL() {
    initializeOpenGLFunctions();
    const bool es = context()->isOpenGLES();
    const std::string header =
        es ? "#version 300 es\nprecision highp float;\n" : "#version 330 core\n";
    const auto compile = [&](GLenum type, const char* body) -> GLuint {
        const GLuint shader = glCreateShader(type);
        const std::string source = header + body;
        const char* text = source.c_str();
        glShaderSource(shader, 1, &text, nullptr);
        glCompileShader(shader);
        GLint ok = 0;
        glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
        if (ok == 0) {
            glDeleteShader(shader);
            return 0;
        }
        return shader;
    };
    const GLuint vertex = compile(GL_VERTEX_SHADER, kVertex);
    const auto link = [&](const char* fragmentBody) -> GLuint {
        const GLuint fragment = compile(GL_FRAGMENT_SHADER, fragmentBody);
        GLuint program = 0;
        if (vertex != 0 && fragment != 0) {
            program = glCreateProgram();
            glAttachShader(program, vertex);
            glAttachShader(program, fragment);
            glLinkProgram(program);
            GLint linked = 0;
            glGetProgramiv(program, GL_LINK_STATUS, &linked);
            if (linked == 0) {
                glDeleteProgram(program);
                program = 0;
            }
        }
        if (fragment != 0) glDeleteShader(fragment);
        return program;
    };
    yuv_.program = link(kFragmentYuv);
    bgra_.program = link(("#define CHANNELS bgr\n" + std::string(kFragmentColours)).c_str());
    rgba_.program = link(("#define CHANNELS rgb\n" + std::string(kFragmentColours)).c_str());
    if (vertex != 0) glDeleteShader(vertex);
    if (yuv_.program == 0 || bgra_.program == 0 || rgba_.program == 0) {
        // Without its programs the canvas stays black and the window keeps waiting.
        for (Program* p : {&yuv_, &bgra_, &rgba_}) {
            glDeleteProgram(p->program);
            p->program = 0;
        }
        return;
    }
    for (Program* p : {&yuv_, &bgra_, &rgba_}) {
        glUseProgram(p->program);
        p->quad = glGetUniformLocation(p->program, "quad");
        p->matrix = glGetUniformLocation(p->program, "matrix");
        p->offset = glGetUniformLocation(p->program, "offset");
        p->chroma = glGetUniformLocation(p->program, "chroma");
        for (int i = 0; i < 3; ++i) {
            const std::string name = "plane" + std::to_string(i);
            glUniform1i(glGetUniformLocation(p->program, name.c_str()), i);
        }
    }
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    glRenderer_ = renderer != nullptr ? renderer : "";
    glGenVertexArrays(1, &vao_);
    glGenTextures(3, textures_);
    glGenFramebuffers(1, &pictureFramebuffer_);
    blits_ = false;
    // New textures (a new context, as when the canvas moves to another window): empty, of no
    // size, filtering linearly, whatever the last context's held.
    uploaded_ = nullptr;
    for (auto& size : textureSizes_) size[0] = size[1] = 0;
    exact_ = false;
    drawn_.reset();
    for (GLuint t : textures_) {
        glBindTexture(GL_TEXTURE_2D, t);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    chooseConversion();
    glReady_ = true;
}

void GlCanvasSurface::setColourConversion(ColourConversion conversion) {
    conversion_ = conversion;
    if (!glReady_) return;
    chooseConversion();
    update();
}

void GlCanvasSurface::chooseConversion() {
    const bool processor = viewer::convertsOnProcessor(
        conversion_, glRenderer_, QCoreApplication::testAttribute(Qt::AA_UseSoftwareOpenGL));
    if (processor != processorConverts_) {
        // The textures hold the other form: the next picture goes up whole.
        uploaded_ = nullptr;
        for (auto& size : textureSizes_) size[0] = size[1] = 0;
        drawn_.reset();
    }
    processorConverts_ = processor;
    // Said once a process, and again only if a later canvas decides otherwise.
    static std::atomic<int> said{-1};
    if (said.exchange(processor ? 1 : 0) != (processor ? 1 : 0)) {
        qInfo("korvaline: OpenGL renderer \"%s\": YUV pictures converted %s", glRenderer_.c_str(),
              processor ? "on the processor (software rasterizer)" : "in the shader");
    }
}

void GlCanvasSurface::freeGl() {
    glDeleteFramebuffers(1, &pictureFramebuffer_);
    glDeleteTextures(3, textures_);
    glDeleteVertexArrays(1, &vao_);
    glDeleteProgram(yuv_.program);
    glDeleteProgram(bgra_.program);
    glDeleteProgram(rgba_.program);
    glReady_ = false;
}

void GlCanvasSurface::resizeGL(int, int) { drawn_.reset(); }

bool GlCanvasSurface::upload(const Picture& picture) {
    if (!glReady_) return false;
    if (&picture == uploaded_) return true;  // the picture drawn last: its textures are current
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Converted on the processor, a YUV picture goes up as one texture of RGBA rows.
    const bool converts = convertedHere(picture);
    const bool bgra = picture.format() == Picture::Format::bgra;
    const int planes = converts ? 1 : picture.planeCount();
    bool sameShape = uploaded_ != nullptr && uploadedFormat_ == picture.format() &&
                     uploadedConverted_ == converts;
    for (int i = 0; i < planes; ++i) {
        sameShape = sameShape && textureSizes_[i][0] == picture.planeWidth(i) &&
                    textureSizes_[i][1] == picture.planeHeight(i);
    }
    // Of a picture like the one in the textures only the areas that differ go up: a remote
    // desktop mostly changes in places, and uploads and draws cost per pixel.
    if (sameShape && uploaded_ == uploadedHold_.get()) changed_ = changedAreas(*uploaded_, picture);
    if (converts) uploadConverted(picture, sameShape);
    for (int i = 0; i < (converts ? 0 : planes); ++i) {
        const int w = picture.planeWidth(i);
        const int h = picture.planeHeight(i);
        const int bytesPerPixel = bgra ? 4 : 1;
        if (picture.stride(i) % bytesPerPixel != 0) return false;
        glActiveTexture(GL_TEXTURE0 + i);
        glBindTexture(GL_TEXTURE_2D, textures_[i]);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, picture.stride(i) / bytesPerPixel);
        const GLenum internal = bgra ? GL_RGBA8 : GL_R8;
        const GLenum format = bgra ? GL_RGBA : GL_RED;
        if (changed_) {
            // Chroma areas hold whole samples: their sides are even.
            const int sub = !bgra && i > 0 ? 2 : 1;
            for (const PictureArea& a : *changed_) {
                const int x = a.left / sub;
                const int y = a.top / sub;
                glTexSubImage2D(
                    GL_TEXTURE_2D, 0, x, y, std::min(w, (a.right + sub - 1) / sub) - x,
                    std::min(h, (a.bottom + sub - 1) / sub) - y, format, GL_UNSIGNED_BYTE,
                    picture.plane(i) + static_cast<std::ptrdiff_t>(y) * picture.stride(i) +
                        static_cast<std::ptrdiff_t>(x) * bytesPerPixel);
            }
        } else if (sameShape) {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, format, GL_UNSIGNED_BYTE,
                            picture.plane(i));
        } else {
            glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal), w, h, 0, format,
                         GL_UNSIGNED_BYTE, picture.plane(i));
            textureSizes_[i][0] = w;
            textureSizes_[i][1] = h;
        }
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glActiveTexture(GL_TEXTURE0);
    if (glGetError() != GL_NO_ERROR) {
        uploaded_ = nullptr;
        changed_.reset();
        return false;
    }
    uploaded_ = &picture;
    uploadedFormat_ = picture.format();
    uploadedConverted_ = converts;
    ++uploads_;
    return true;
}

bool GlCanvasSurface::convertedHere(const Picture& picture) const {
    // libyuv's BT.2020 coefficients miss the blues by up to 16 levels: those stay with the shader.
    return processorConverts_ && picture.format() == Picture::Format::yuv420 &&
           picture.matrix() != YuvMatrix::bt2020;
}

void GlCanvasSurface::uploadConverted(const Picture& picture, bool sameShape) {
    const int height = picture.height();
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, textures_[0]);
    if (!sameShape) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, picture.width(), height, 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, nullptr);
        textureSizes_[0][0] = picture.width();
        textureSizes_[0][1] = height;
        // The texture can be copied straight to the canvas when it lands pixel for pixel.
        glBindFramebuffer(GL_READ_FRAMEBUFFER, pictureFramebuffer_);
        glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                               textures_[0], 0);
        blits_ = glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
    }
    // RGBA rows bottom up, as a framebuffer holds them, in strips of rows that stay in the cache
    // between their conversion and their upload; the strips and the changed areas start on even
    // rows and columns, so on whole chroma samples.
    constexpr int kStrip = 32;
    const libyuv::YuvConstants& constants = rgbaConstants(picture.matrix(), picture.fullRange());
    const std::vector<PictureArea> whole{{0, 0, picture.width(), height}};
    for (const PictureArea& a : changed_ ? *changed_ : whole) {
        const int width = a.right - a.left;
        converted_.resize(static_cast<std::size_t>(width) * kStrip * 4);
        for (int y = a.top; y < a.bottom; y += kStrip) {
            const int rows = std::min(kStrip, a.bottom - y);
            const auto plane = [&](int i, int sub) {
                return picture.plane(i) + static_cast<std::ptrdiff_t>(y / sub) * picture.stride(i) +
                       a.left / sub;
            };
            // A negative height writes the rows in reverse order.
            libyuv::I420ToARGBMatrix(plane(0, 1), picture.stride(0), plane(2, 2), picture.stride(2),
                                     plane(1, 2), picture.stride(1), converted_.data(), width * 4,
                                     &constants, width, -rows);
            glTexSubImage2D(GL_TEXTURE_2D, 0, a.left, height - y - rows, width, rows, GL_RGBA,
                            GL_UNSIGNED_BYTE, converted_.data());
        }
    }
}

bool GlCanvasSurface::blitAreas(const std::vector<PictureArea>& areas,
                                const std::array<float, 8>& vertices, QSize picture,
                                QSize drawable) {
    // Where the picture's bottom-left corner lands in drawable pixels, GL's origin at the bottom
    // left; only whole pixels, and only inside the drawable, are copied.
    const double left = (vertices[0] + 1) / 2 * drawable.width();
    const double bottom = (vertices[3] + 1) / 2 * drawable.height();
    const int x = static_cast<int>(std::lround(left));
    const int y = static_cast<int>(std::lround(bottom));
    if (!blits_ || std::abs(left - x) > 1e-2 || std::abs(bottom - y) > 1e-2 || x < 0 || y < 0 ||
        x + picture.width() > drawable.width() || y + picture.height() > drawable.height()) {
        return false;
    }
    glBindFramebuffer(GL_READ_FRAMEBUFFER, pictureFramebuffer_);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, defaultFramebufferObject());
    for (const PictureArea& a : areas) {
        const int top = picture.height() - a.bottom;
        const int end = picture.height() - a.top;
        glBlitFramebuffer(a.left, top, a.right, end, x + a.left, y + top, x + a.right, y + end,
                          GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
    return true;
}

void GlCanvasSurface::paintGL() {
    ++paints_;
    std::optional<StreamRenderer::Quad> quad;
    const QSizeF bounds = size();
    const QSize drawable = (bounds * devicePixelRatioF()).toSize();
    changed_.reset();
    if (renderer_ != nullptr && glReady_) {
        quad = renderer_->draw(bounds, drawable, [this](const Picture& p) { return upload(p); });
    }
    // Only a new picture's changed areas are drawn again, over the same place on an intact
    // framebuffer; anything else draws the whole canvas.
    const bool partial = quad && changed_ && drawn_ && drawn_->vertices == quad->vertices &&
                         drawn_->drawable == drawable;
    if (!partial) {
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    drawn_.reset();
    if (!quad) {
        // Nothing to show (an ended session, or before its first picture): nothing is kept for it.
        releasePicture();
        return;
    }
    // Holding the picture keeps its address from naming another picture while it is current.
    uploadedHold_ = quad->picture;
    const Picture& p = *quad->picture;
    const bool converted = convertedHere(p);
    const std::vector<PictureArea> whole{{0, 0, p.width(), p.height()}};
    // A converted picture that lands pixel for pixel is copied, not drawn: a software rasterizer
    // copies rows far faster than it runs a shader over every pixel.
    if (converted && quad->exact &&
        blitAreas(partial ? *changed_ : whole, quad->vertices, {p.width(), p.height()}, drawable)) {
        drawn_ = Drawn{quad->vertices, drawable};
        return;
    }
    const Program& program = converted ? rgba_ : p.format() == Picture::Format::bgra ? bgra_ : yuv_;
    std::array<float, 8> vertices = quad->vertices;
    // The converted texture holds its rows bottom up.
    if (converted) std::swap(vertices[5], vertices[7]);
    glUseProgram(program.program);
    glUniform4fv(program.quad, 2, vertices.data());
    if (&program == &yuv_) {
        const YuvConversion c = conversion(p.matrix(), p.fullRange());
        glUniformMatrix3fv(program.matrix, 1, GL_FALSE, c.matrix.data());
        glUniform3fv(program.offset, 1, c.offset.data());
        glUniform2f(program.chroma, static_cast<float>(p.width()) / (2 * p.planeWidth(1)),
                    static_cast<float>(p.height()) / (2 * p.planeHeight(1)));
    }
    for (int i = 0; i < 3; ++i) {
        glActiveTexture(GL_TEXTURE0 + i);
        glBindTexture(GL_TEXTURE_2D, textures_[i]);
    }
    setExact(quad->exact);
    glActiveTexture(GL_TEXTURE0);
    glBindVertexArray(vao_);
    if (partial) {
        drawAreas(*changed_, quad->vertices, {p.width(), p.height()}, drawable);
    } else {
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
    glBindVertexArray(0);
    drawn_ = Drawn{quad->vertices, drawable};
}

void GlCanvasSurface::drawAreas(const std::vector<PictureArea>& areas,
                                const std::array<float, 8>& vertices, QSize picture,
                                QSize drawable) {
    // A drawable pixel shows the picture pixels its filter reaches: up to one chroma sample (two
    // picture pixels) either side of its own, plus a pixel for rounding.
    constexpr int kReach = 2;
    // Picture column or row to drawable pixels, counted from the left and from the bottom as GL
    // does.
    const auto toPixel = [](int at, int size, float from, float to, int pixels) {
        const double clip = from + (to - from) * std::clamp(at, 0, size) / size;
        return (clip + 1) / 2 * pixels;
    };
    const auto span = [&](int first, int last, int size, float from, float to, int pixels) {
        const double a = toPixel(first - kReach, size, from, to, pixels);
        const double b = toPixel(last + kReach, size, from, to, pixels);
        const int low = std::max(0, static_cast<int>(std::floor(std::min(a, b))) - 1);
        const int high = std::min(pixels, static_cast<int>(std::ceil(std::max(a, b))) + 1);
        return std::pair{low, high};
    };
    glEnable(GL_SCISSOR_TEST);
    for (const PictureArea& area : areas) {
        const auto [x0, x1] = span(area.left, area.right, picture.width(), vertices[0], vertices[2],
                                   drawable.width());
        const auto [y0, y1] = span(area.top, area.bottom, picture.height(), vertices[1],
                                   vertices[3], drawable.height());
        if (x1 <= x0 || y1 <= y0) continue;
        glScissor(x0, y0, x1 - x0, y1 - y0);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
    glDisable(GL_SCISSOR_TEST);
}

void GlCanvasSurface::setExact(bool exact) {
    // Filtering is most of a software rasterizer's cost per pixel; drawn pixel for pixel, the
    // nearest sample is the filtered one for luma and the coded sample for chroma.
    if (exact == exact_) return;
    exact_ = exact;
    const GLint filter = exact ? GL_NEAREST : GL_LINEAR;
    for (int i = 0; i < 3; ++i) {
        glActiveTexture(GL_TEXTURE0 + i);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    }
}

}  // namespace kv::viewer
