// The canvas on a real X desktop: drawing on the processor, and through OpenGL on Mesa, and input
// from the X server.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QOpenGLWidget>
#include <QTest>
#include <cstdlib>
#include <tuple>

#include "support/virtual_scheduler.h"
#include "viewer/fake_session.h"
#include "viewer/remote_screen_window.h"

namespace kv::viewer {
namespace {

using namespace std::chrono_literals;

using Yuv = std::array<std::uint8_t, 3>;

// A picture whose luma sample at (row, column) and chroma sample at (row / 2, column / 2) take
// the colour `colourAt` gives there. Any size, odd ones included.
template <typename ColourAt>
PicturePtr yuvPainted(int w, int h, ColourAt colourAt, YuvMatrix matrix = YuvMatrix::bt601,
                      bool fullRange = false) {
    const int cw = (w + 1) / 2;
    const int ch = (h + 1) / 2;
    auto planes = std::make_shared<std::vector<std::uint8_t>>(
        static_cast<std::size_t>(w) * h + 2 * static_cast<std::size_t>(cw) * ch);
    std::uint8_t* y = planes->data();
    std::uint8_t* cb = y + static_cast<std::ptrdiff_t>(w) * h;
    std::uint8_t* cr = cb + static_cast<std::ptrdiff_t>(cw) * ch;
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) y[r * w + c] = colourAt(r, c)[0];
    }
    for (int r = 0; r < ch; ++r) {
        for (int c = 0; c < cw; ++c) {
            const Yuv at = colourAt(2 * r, 2 * c);
            cb[r * cw + c] = at[1];
            cr[r * cw + c] = at[2];
        }
    }
    return Picture::yuv420(w, h, {y, cb, cr}, {w, cw, cw}, matrix, fullRange, planes);
}

// Two halves of one colour each, the edge on an even column so that chroma splits there too:
// BT.601 video range Y'CbCr as our encoder signals.
PicturePtr yuvHalves(int w, int h, Yuv left, Yuv right) {
    const int edge = w / 4 * 2;
    return yuvPainted(w, h, [&](int, int c) { return c < edge ? left : right; });
}

struct Shown {
    test::VirtualScheduler scheduler;
    test::FakeSession session;
    RemoteScreenWindow window{session, scheduler};

    explicit Shown(CanvasDrawing drawing = CanvasDrawing::automatic) {
        window.canvas().view()->setDrawing(drawing);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window, 30000));
    }
    MacCanvasView* view() { return window.canvas().view(); }
    // Refreshes at 60 Hz on virtual time, letting Qt paint between ticks.
    void run(Duration d) {
        const auto end = scheduler.elapsed() + d;
        while (scheduler.elapsed() < end) {
            scheduler.advance(16ms);
            QApplication::processEvents();
        }
    }
    QImage frame() { return view()->grabFrame(); }
    QColor at(const QImage& image, QPointF viewPoint) {
        const double dpr = view()->devicePixelRatioF();
        return image.pixelColor((viewPoint * dpr).toPoint());
    }
};

void expectColor(QColor got, QColor want, int tolerance, const char* where) {
    EXPECT_NEAR(got.red(), want.red(), tolerance) << where;
    EXPECT_NEAR(got.green(), want.green(), tolerance) << where;
    EXPECT_NEAR(got.blue(), want.blue(), tolerance) << where;
}

class CanvasX11Drawing : public ::testing::TestWithParam<CanvasDrawing> {};
INSTANTIATE_TEST_SUITE_P(Paths, CanvasX11Drawing,
                         ::testing::Values(CanvasDrawing::raster, CanvasDrawing::opengl));

TEST_P(CanvasX11Drawing, DrawsPicturesFittedOrCroppedAndBlackAfterAClear) {
    Shown s(GetParam());
    // Red and blue in BT.601 video range.
    s.session.store->put(yuvHalves(320, 100, {81, 90, 240}, {41, 240, 110}));
    s.run(100ms);
    const int uploads = s.view()->uploads();
    EXPECT_EQ(uploads, 1);
    s.run(600ms);
    EXPECT_EQ(s.view()->uploads(), uploads) << "an unchanged picture is uploaded once";
    EXPECT_TRUE(s.window.hasFrame()) << "revealed once the layout settled";

    QRectF r = s.window.viewport().lastRect();
    const QSizeF view = s.view()->size();
    ASSERT_GT(r.width(), 0);
    EXPECT_NEAR(r.width(), view.width(), 1) << "a wide picture fits the width";
    QImage image = s.frame();
    expectColor(s.at(image, r.center() - QPointF(r.width() / 4, 0)), Qt::red, 6, "left half");
    expectColor(s.at(image, r.center() + QPointF(r.width() / 4, 0)), Qt::blue, 6, "right half");
    expectColor(s.at(image, {view.width() / 2, r.top() / 2}), Qt::black, 0, "letterbox");

    s.session.change([](auto& s) { s.mode = StreamMode::fullScreenCrop; });
    s.run(100ms);
    r = s.window.viewport().lastRect();
    EXPECT_NEAR(r.height(), view.height(), 1) << "crop fills the height";
    image = s.frame();
    expectColor(s.at(image, {2, 2}), Qt::red, 6, "cropped top left");
    expectColor(s.at(image, {view.width() - 3, view.height() - 3}), Qt::blue, 6,
                "cropped bottom right");

    // BGRA pictures, as the VNC client paints them.
    std::vector<std::uint8_t> green(64 * 40 * 4);
    for (std::size_t i = 0; i < green.size(); i += 4) {
        green[i + 1] = 200;
        green[i + 3] = 255;
    }
    s.session.store->put(Picture::bgra(64, 40, std::move(green)));
    s.run(50ms);
    // libyuv's bilinear filter weighs neighbours by 127/128 in all when it enlarges: a level
    // darker at 200.
    const int scaled = GetParam() == CanvasDrawing::raster ? 2 : 1;
    expectColor(s.at(s.frame(), {view.width() / 2, view.height() / 2}), QColor(0, 200, 0), scaled,
                "BGRA");

    s.session.store->clear();
    s.run(50ms);
    image = s.frame();
    expectColor(s.at(image, {view.width() / 2, view.height() / 2}), Qt::black, 0, "cleared");
}

TEST_P(CanvasX11Drawing, APictureDrawnPixelForPixelKeepsItsColoursToTheEdge) {
    Shown s(GetParam());
    const QSize drawable = (QSizeF(s.view()->size()) * s.view()->devicePixelRatioF()).toSize();
    s.session.store->put(
        yuvHalves(drawable.width(), drawable.height(), {81, 90, 240}, {41, 240, 110}));
    s.run(100ms);
    const QImage image = s.frame();
    ASSERT_EQ(image.size(), drawable);
    // Filtered chroma would tint the columns either side of the edge with the other colour.
    const int edge = drawable.width() / 4 * 2;
    const auto expectSharpEdge = [&](const QImage& drawn) {
        for (const int row : {0, drawable.height() / 2, drawable.height() - 1}) {
            expectColor(drawn.pixelColor(edge - 1, row), Qt::red, 6, "left of the edge");
            expectColor(drawn.pixelColor(edge, row), Qt::blue, 6, "right of the edge");
        }
    };
    expectSharpEdge(image);

    // In another window (on OpenGL a new context and new textures): still pixel for pixel.
    QWidget* home = s.view()->parentWidget();
    const QSize size = s.view()->size();
    QWidget other;
    s.view()->setParent(&other);
    s.view()->resize(size);
    other.resize(size);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    s.run(100ms);
    const QImage moved = s.frame();
    ASSERT_EQ(moved.size(), drawable);
    expectSharpEdge(moved);
    s.view()->setParent(home);
}

TEST(CanvasX11, APictureLikeTheLastOneLooksAsIfDrawnWhole) {
    for (const auto conversion : {ColourConversion::shader, ColourConversion::processor}) {
        SCOPED_TRACE(static_cast<int>(conversion));
        Shown s(CanvasDrawing::opengl);
        s.view()->setColourConversion(conversion);
        constexpr Yuv red{81, 90, 240};
        constexpr Yuv blue{41, 240, 110};
        constexpr Yuv green{145, 54, 34};
        const QSize drawable = (QSizeF(s.view()->size()) * s.view()->devicePixelRatioF()).toSize();
        // Pixel for pixel, and scaled with filtering (an odd size, so rows fall between pixels).
        for (const QSize size : {drawable, QSize(333, 207)}) {
            SCOPED_TRACE(size.width());
            const int w = size.width();
            const int h = size.height();
            s.session.store->put(yuvHalves(w, h, red, blue));
            s.run(100ms);
            // A small block changes at another place each time, and two rows and two columns, luma
            // and chroma, at the end of the rows and columns that change together (the filter
            // reaches across);
            // the canvas draws the new picture at once (a grab paints) over the last one, then a
            // second grab draws the same picture whole.
            for (const int at : {h / 3, 1, h - 3}) {
                SCOPED_TRACE(at);
                s.session.store->put(yuvPainted(w, h, [&](int r, int c) {
                    const bool block = r >= at && r < at + 5 && c >= at && c < at + 7;
                    const bool row = (r == 46 || r == 47) && c >= 100;
                    const bool column = (c == 46 || c == 47) && r < 30;
                    return block || row || column ? green : c < w / 4 * 2 ? red : blue;
                }));
                const QImage partly = s.frame();
                EXPECT_EQ(partly, s.frame());
                s.session.store->put(yuvHalves(w, h, red, blue));
                const QImage back = s.frame();
                EXPECT_EQ(back, s.frame());
            }
        }
    }
}

TEST(CanvasX11, ColoursConvertedOnTheProcessorMatchTheShaders) {
    // A software rasterizer converts on the processor; anything else in the shader. Both draw a
    // frame of many colours alike, pixel for pixel (copied) and scaled (drawn), in each matrix
    // and range (BT.2020 stays with the shader).
    Shown s(CanvasDrawing::opengl);
    EXPECT_TRUE(s.view()->convertsOnProcessor()) << "Xvfb's OpenGL is Mesa's llvmpipe";
    const QSize drawable = (QSizeF(s.view()->size()) * s.view()->devicePixelRatioF()).toSize();
    const std::tuple<YuvMatrix, bool> ranges[] = {
        {YuvMatrix::bt601, false}, {YuvMatrix::bt709, true}, {YuvMatrix::bt2020, false}};
    for (const auto& [matrix, full] : ranges) {
        for (const QSize size : {drawable, QSize(333, 207)}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(matrix)) + " " + std::to_string(full) +
                         " " + std::to_string(size.width()));
            // Fine luma detail everywhere. Chroma as fine where nothing is filtered; scaled, the
            // shader filters chroma samples and the processor path converted pixels, alike only
            // where chroma changes smoothly. No colour leaves the RGB cube, where the two would
            // clamp before and after filtering.
            const bool exact = size == drawable;
            const int w = size.width();
            const int h = size.height();
            const auto picture = yuvPainted(
                w, h,
                [&](int r, int c) -> Yuv {
                    if (exact) {
                        return {static_cast<std::uint8_t>(16 + (r * 3 + c) % 220),
                                static_cast<std::uint8_t>(16 + (c * 7 + r) % 225),
                                static_cast<std::uint8_t>(16 + (r * 5 + c / 3) % 225)};
                    }
                    return {static_cast<std::uint8_t>(48 + (r * 3 + c) % 153),
                            static_cast<std::uint8_t>(112 + c * 32 / w),
                            static_cast<std::uint8_t>(112 + r * 32 / h)};
                },
                matrix, full);
            QImage drawn[2];
            for (int i = 0; i < 2; ++i) {
                s.view()->setColourConversion(i == 0 ? ColourConversion::shader
                                                     : ColourConversion::processor);
                s.session.store->clear();
                s.run(50ms);
                s.session.store->put(picture);
                s.run(50ms);
                drawn[i] = s.frame().convertToFormat(QImage::Format_RGB32);
            }
            ASSERT_EQ(drawn[0].size(), drawable);
            ASSERT_EQ(drawn[1].size(), drawable);
            int worst = 0;
            for (int y = 0; y < drawable.height(); ++y) {
                const auto* a = reinterpret_cast<const QRgb*>(drawn[0].constScanLine(y));
                const auto* b = reinterpret_cast<const QRgb*>(drawn[1].constScanLine(y));
                for (int x = 0; x < drawable.width(); ++x) {
                    worst = std::max({worst, std::abs(qRed(a[x]) - qRed(b[x])),
                                      std::abs(qGreen(a[x]) - qGreen(b[x])),
                                      std::abs(qBlue(a[x]) - qBlue(b[x]))});
                }
            }
            EXPECT_LE(worst, 4);
            // Not black, and not the other way up: the top left is the first row's colour.
            expectColor(drawn[1].pixelColor(drawable.width() / 2, drawable.height() / 2),
                        drawn[0].pixelColor(drawable.width() / 2, drawable.height() / 2), 4,
                        "middle");
        }
    }
    s.view()->setColourConversion(ColourConversion::automatic);
}

TEST(CanvasX11, SoftwareRenderersConvertOnTheProcessor) {
    struct Case {
        ColourConversion setting;
        const char* renderer;
        bool platformSoftware;
        bool processor;
    };
    const Case cases[] = {
        {ColourConversion::automatic, "llvmpipe (LLVM 15.0.6, 256 bits)", false, true},
        {ColourConversion::automatic, "softpipe", false, true},
        {ColourConversion::automatic, "Gallium 0.4 on SWR", false, true},
        {ColourConversion::automatic, "Software Rasterizer", false, true},
        {ColourConversion::automatic, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false, false},
        {ColourConversion::automatic, "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6)", false,
         false},
        {ColourConversion::automatic, "NVIDIA GeForce RTX 3060/PCIe/SSE2", false, false},
        {ColourConversion::automatic, "", false, false},
        {ColourConversion::automatic, "Mesa Intel(R) Xe Graphics", true, true},
        {ColourConversion::shader, "llvmpipe (LLVM 15.0.6, 256 bits)", true, false},
        {ColourConversion::processor, "NVIDIA GeForce RTX 3060/PCIe/SSE2", false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(convertsOnProcessor(c.setting, c.renderer, c.platformSoftware), c.processor)
            << c.renderer;
    }
}

TEST(CanvasX11, ASoftwareRendererTakesTheRasterPath) {
    // Xvfb's OpenGL is Mesa's llvmpipe: no OpenGL widget in the window, which Qt would compose
    // through llvmpipe at every repaint of anything in it.
    ASSERT_TRUE(openGlIsSoftware());
    Shown s;
    EXPECT_EQ(s.view()->drawing(), CanvasDrawing::raster);
    EXPECT_TRUE(s.window.findChildren<QOpenGLWidget*>().isEmpty());
    for (const auto& [asked, software, chosen] :
         {std::tuple{CanvasDrawing::automatic, true, CanvasDrawing::raster},
          std::tuple{CanvasDrawing::automatic, false, CanvasDrawing::opengl},
          std::tuple{CanvasDrawing::opengl, true, CanvasDrawing::opengl},
          std::tuple{CanvasDrawing::raster, false, CanvasDrawing::raster}}) {
        EXPECT_EQ(chosenDrawing(asked, software), chosen);
    }
    // Converted on the processor, a picture of each matrix and range keeps its colours.
    const std::tuple<YuvMatrix, bool, Yuv, QColor> colours[] = {
        {YuvMatrix::bt601, false, {81, 90, 240}, Qt::red},
        {YuvMatrix::bt601, true, {76, 85, 255}, Qt::red},
        {YuvMatrix::bt709, false, {63, 102, 240}, Qt::red},
        {YuvMatrix::bt709, true, {54, 99, 255}, Qt::red},
        {YuvMatrix::bt2020, false, {74, 97, 240}, Qt::red},
    };
    for (const auto& [matrix, full, yuv, want] : colours) {
        SCOPED_TRACE(std::to_string(static_cast<int>(matrix)) + " " + std::to_string(full));
        s.session.store->put(yuvPainted(
            64, 40, [yuv = yuv](int, int) { return yuv; }, matrix, full));
        s.run(50ms);
        const QSizeF view = s.view()->size();
        expectColor(s.at(s.frame(), {view.width() / 2, view.height() / 2}), want, 8, "middle");
    }
}

TEST_P(CanvasX11Drawing, PaintsOnlyForANewPictureOrSizeAndKeepsNothingOnceTheSessionEnds) {
    Shown s(GetParam());
    const auto run = [&](Duration d) {
        const int before = s.view()->paints();
        s.run(d);
        return s.view()->paints() - before;
    };
    EXPECT_LE(run(1s), 2) << "black is painted once, not at every refresh";

    auto picture = yuvHalves(320, 100, {81, 90, 240}, {41, 240, 110});
    const std::weak_ptr<const Picture> weak = picture;
    s.session.store->put(std::move(picture));
    // Revealed, and the cover faded out over it.
    s.run(1500ms);
    ASSERT_TRUE(s.window.hasFrame());
    EXPECT_EQ(run(1s), 0) << "an unchanged picture is not painted again";
    auto next = yuvHalves(320, 100, {41, 240, 110}, {81, 90, 240});
    const std::weak_ptr<const Picture> last = next;
    s.session.store->put(std::move(next));
    EXPECT_GE(run(100ms), 1) << "a new picture is";
    EXPECT_TRUE(weak.expired()) << "the picture replaced is let go";
    EXPECT_GT(s.view()->heldBytes(), 0u);

    // The session ends: the store is cleared, the window says why.
    s.session.change([](test::FakeSession& f) {
        f.state = RemoteSession::Phase::idle;
        f.store->clear();
    });
    s.run(200ms);
    EXPECT_TRUE(last.expired()) << "the canvas still holds the last picture";
    EXPECT_EQ(s.view()->heldBytes(), 0u) << "no texture or image is kept for it";
    EXPECT_EQ(run(1s), 0) << "an ended session's canvas paints nothing more";
}

TEST_P(CanvasX11Drawing, LocalInputReachesTheSessionInRemoteCoordinates) {
    Shown s(GetParam());
    int quits = 0;
    auto* quit = new QAction("Esci", &s.window);
    quit->setShortcut(QKeySequence("Ctrl+Q"));
    s.window.addAction(quit);
    QObject::connect(quit, &QAction::triggered, [&] { ++quits; });

    s.session.store->put(yuvHalves(320, 200, {81, 90, 240}, {41, 240, 110}));
    s.run(100ms);
    const QRectF r = s.window.viewport().lastRect();
    ASSERT_GT(r.width(), 0);
    const QPoint target =
        s.view()
            ->mapToGlobal(QPointF(r.left() + r.width() / 4, r.top() + r.height() / 2))
            .toPoint();

    // Runs xdotool and waits for the events it should cause to reach the session.
    const auto xdotool = [&](const std::string& args, std::size_t events) {
        s.session.sent.clear();
        ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args;
        EXPECT_TRUE(QTest::qWaitFor([&] { return s.session.sent.size() >= events; }, 10000))
            << args;
    };
    const auto json = [](const InputEvent& e) { return json::Codec<InputEvent>::encode(e).dump(); };

    xdotool("mousemove --sync " + std::to_string(target.x()) + " " + std::to_string(target.y()) +
                " click 1",
            4);
    // The move may come with hover moves before it: the last four events are the click.
    const auto& sent = s.session.sent;
    ASSERT_GE(sent.size(), 4u);
    const auto click = sent.end() - 4;
    const auto& move = std::get<input::MoveTo>(click[0]);
    EXPECT_NEAR(move.x, 0.25, 0.01);
    EXPECT_NEAR(move.y, 0.5, 0.01);
    EXPECT_EQ(json(click[1]), json(input::Button{MouseButton::left, true}));
    EXPECT_TRUE(std::holds_alternative<input::MoveTo>(click[2]));
    EXPECT_EQ(json(click[3]), json(input::Button{MouseButton::left, false}));

    xdotool("click 3", 3);
    ASSERT_EQ(s.session.sent.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<input::MoveTo>(s.session.sent[0]));
    EXPECT_EQ(json(s.session.sent[1]), json(input::Button{MouseButton::right, true}));
    EXPECT_EQ(json(s.session.sent[2]), json(input::Button{MouseButton::right, false}));

    xdotool("click 5", 1);
    ASSERT_EQ(s.session.sent.size(), 1u);
    const auto& scroll = std::get<input::Scroll>(s.session.sent[0]);
    EXPECT_NEAR(scroll.dy, -16 / r.height(), 1e-9);

    xdotool("key ctrl+q", 1);
    ASSERT_EQ(s.session.sent.size(), 1u);
    EXPECT_EQ(json(s.session.sent[0]), json(input::Text{"q", {KeyModifier::control}}));
    EXPECT_EQ(quits, 0) << "Ctrl+Q went to the computer, not to this program";

    xdotool("key super+shift+a", 1);
    ASSERT_EQ(s.session.sent.size(), 1u);
    EXPECT_EQ(json(s.session.sent[0]),
              json(input::Text{"a", {KeyModifier::command, KeyModifier::shift}}));

    ASSERT_EQ(std::system("setxkbmap it"), 0);
    xdotool("type @", 1);
    EXPECT_EQ(s.session.sent.size() == 1 ? json(s.session.sent[0]) : std::string("?"),
              json(input::Text{"@", {}}));
    xdotool("key ctrl+ograve", 1);
    EXPECT_EQ(s.session.sent.size() == 1 ? json(s.session.sent[0]) : std::string("?"),
              json(input::Text{"ò", {KeyModifier::control}}));
    ASSERT_EQ(std::system("setxkbmap us"), 0);
}

}  // namespace
}  // namespace kv::viewer
