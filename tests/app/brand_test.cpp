/*
 * Checks the brand artwork by painting it into images and reading the pixels back, next to plain
 * checks of colours, sizes, fonts and accessible names. Most pixel tests draw a widget through one
 * helper onto a transparent image, so alpha alone tells what the widget drew; the blur and
 * backdrop tests work on images directly. Thresholds leave room for antialiasing and rounding. The
 * last test asserts nothing and just saves a picture of the widgets together.
 */
#include "app/brand.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFontInfo>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "app/screenshots.h"

namespace kv {
namespace {

// Alpha runs to 255, so a cut at 40 ignores the faintest antialiased fringe while still counting
// partly covered edge pixels.
bool inked(QRgb pixel) { return qAlpha(pixel) > 40; }

// What the widget itself paints, over nothing.
QImage paintOf(QWidget& w) {
    QImage image(w.size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory; without this fill, leftover bits could pass for
    // ink.
    image.fill(Qt::transparent);
    // Passing DrawChildren alone drops the default DrawWindowBackground flag, so the palette's
    // background is not painted and untouched pixels stay transparent. Child widgets are still
    // drawn, which composite widgets need.
    w.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

int inkedInRow(const QImage& image, int y) {
    int n = 0;
    for (int x = 0; x < image.width(); ++x) n += inked(image.pixel(x, y)) ? 1 : 0;
    return n;
}

// QColor::name() gives lower-case "#rrggbb" without alpha, so the expected strings must be written
// in that form.
TEST(Brand, ColoursAreTheBrandValues) {
    const struct {
        const QColor& color;
        const char* hex;
    } cases[] = {{brandBlue(), "#1461ff"}, {brandSky(), "#6bd6ff"}, {brandIce(), "#8ce0ff"}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.color.name(), QString::fromLatin1(c.hex));
    }
}

TEST(Brand, ArtworkRendersAtTheAskedSizeAndUnknownNamesGiveNothing) {
    for (const char* name : {"BrandIcon", "BrandK", "BrandWordmark"}) {
        const QImage image = brandImage(QString::fromLatin1(name), QSize(120, 40));
        // The size must be the one asked for even where 120 by 40 does not match the artwork's own
        // proportions.
        ASSERT_EQ(image.size(), QSize(120, 40)) << name;
        EXPECT_FALSE(brandImageSize(QString::fromLatin1(name)).isEmpty()) << name;
    }
    EXPECT_TRUE(brandImage(QStringLiteral("Nothing"), QSize(10, 10)).isNull());
    // A default QSize is invalid (-1 by -1), so a known name with no usable size must give a null
    // image too.
    EXPECT_TRUE(brandImage(QStringLiteral("BrandK"), QSize()).isNull());
}

// An impulse blurred: its mass stays, and its spread is the asked deviation.
TEST(Brand, BlurIsAGaussianOfTheAskedDeviation) {
    for (const double sigma : {2.0, 6.0, 20.0}) {
        // Six deviations fit on each side of the line, so the tails are not cut off. The `| 1`
        // makes the width odd and gives a true middle column: sigma 6 gives 72, then 73, with the
        // centre at 36.
        const int size = static_cast<int>(sigma * 12) | 1;
        const int centre = size / 2;
        // A long line, read across its middle: the vertical passes leave it as it was there.
        QImage tall(size, 64, QImage::Format_ARGB32_Premultiplied);
        tall.fill(Qt::transparent);
        {
            QPainter p(&tall);
            p.fillRect(centre, 0, 1, 64, Qt::white);
        }
        gaussianBlur(tall, sigma);
        // Alpha serves as the weight of each column: the sum is the mass, and the sum weighted by
        // squared distance from the centre, divided by the mass, is the variance.
        double mass = 0;
        double moment = 0;
        for (int x = 0; x < size; ++x) {
            const double a = qAlpha(tall.pixel(x, 32));
            const double d = x - centre;
            mass += a;
            moment += a * d * d;
        }
        // The source line is one column of alpha 255, so a blur that only spreads it must still
        // add up to about 255. The margin allows for rounding to 8-bit alpha.
        EXPECT_NEAR(mass, 255, 255 * 0.08) << sigma;
        // The root of the variance is the deviation. For sigma 6 the margin accepts roughly 5.28
        // to 6.72.
        EXPECT_NEAR(std::sqrt(moment / mass), sigma, sigma * 0.12) << sigma;
    }
    // A deviation as small as 0.2 has to leave the pixels exactly as they were, hence the exact
    // comparison.
    QImage untouched(4, 4, QImage::Format_ARGB32_Premultiplied);
    untouched.fill(Qt::red);
    gaussianBlur(untouched, 0.2);
    EXPECT_EQ(untouched.pixel(0, 0), QColor(Qt::red).rgba());
}

TEST(Brand, MarkTileIsRoundedAndBorderedAndTheSymbolStandsAlone) {
    BrandMark tile(100, true);
    const QImage t = paintOf(tile);
    EXPECT_FALSE(inked(t.pixel(1, 1))) << "rounded corner";
    // Halfway along the top edge, away from the rounded corners, the tile must already be painted
    // at row 2. The bare symbol below is expected to leave that same row empty.
    EXPECT_TRUE(inked(t.pixel(50, 2)));
    EXPECT_EQ(tile.accessibleName(), QStringLiteral("Korvaline"));

    BrandMark bare(100, false);
    const QImage b = paintOf(bare);
    EXPECT_EQ(inkedInRow(b, 2), 0) << "no tile: the symbol is wider than high";
    // Both bounds start outside the image, on the wrong sides, so the first inked pixel replaces
    // them both. The scan then widens them to the outermost inked columns.
    int left = b.width();
    int right = -1;
    for (int y = 0; y < b.height(); ++y) {
        for (int x = 0; x < b.width(); ++x) {
            if (!inked(b.pixel(x, y))) continue;
            left = std::min(left, x);
            right = std::max(right, x);
        }
    }
    EXPECT_GE(left, 2);
    EXPECT_LE(right, 97);

    // The values fit 1.2 % of the size with a floor of 0.5: 100 gives 1.2 and 50 gives 0.6, while
    // 41 would give 0.492 and is raised to 0.5.
    const struct { double size, border; } borders[] = {{20, 0.5}, {41, 0.5}, {50, 0.6}, {100, 1.2}};
    for (const auto& c : borders) EXPECT_DOUBLE_EQ(BrandMark::borderWidth(c.size), c.border);
}

TEST(Brand, SymbolAndWordmarkKeepTheirLayoutBoxes) {
    const QSizeF symbol = BrandSymbol::layoutSize(247);
    // The height follows from the width by the ratio 321 to 494, so a width of 247 gives 160.5.
    EXPECT_DOUBLE_EQ(symbol.height(), 247 * 321.0 / 494.0);
    const QRectF art = BrandSymbol::imageRect(100);
    EXPECT_NEAR(art.left(), -2.43, 0.01) << "overhangs by 2.43 % each side";
    // The overhang counts on both sides: 100 + 2 * 2.43 = 104.86. The height gets no such
    // overhang, as the next check shows.
    EXPECT_NEAR(art.width(), 104.86, 0.01);
    EXPECT_NEAR(art.height(), BrandSymbol::layoutSize(100).height(), 0.1);

    // The lettering fills its box exactly: ink on its first and last rows, none above or below.
    BrandWordmark mark(60);
    EXPECT_EQ(mark.height(), 60);
    EXPECT_DOUBLE_EQ(BrandWordmark::layoutSize(60).height(), 60);
    const QImage image = paintOf(mark);
    EXPECT_GT(inkedInRow(image, 0), 0);
    EXPECT_GT(inkedInRow(image, 59), 0);
    EXPECT_EQ(mark.accessibleName(), QStringLiteral("Korvaline"));
}

TEST(Brand, HeaderShowsTheTaglineOnlyWhenAsked) {
    BrandHeader with(60, true);
    ASSERT_NE(with.tagline(), nullptr);
    EXPECT_EQ(with.tagline()->text(), QStringLiteral("Il tuo computer, ovunque."));
    EXPECT_EQ(with.tagline()->font().pixelSize(), 18);
    BrandHeader without(60, false);
    EXPECT_EQ(without.tagline(), nullptr);
    // Not merely a hidden tagline: no label may exist at all. This also relies on the header's
    // other parts not being QLabels.
    EXPECT_EQ(without.findChildren<QLabel*>().size(), 0);
}

TEST(Brand, SignatureFallsBackToBoldItalicAndSweepsUpwards) {
    const QFont f = SignatureMark::font(30);
    // The bold italic style is required only where the font system resolves to some other family,
    // so the test holds on machines with and without the script font.
    if (!QFontInfo(f).family().contains(QStringLiteral("Snell"))) {
        EXPECT_TRUE(f.bold());
        EXPECT_TRUE(f.italic());
    }
    const QPainterPath path = SignatureMark::swoosh(QRectF(0, 0, 42, 9));
    // Y grows downwards, so (0, 9) is the bottom left of the box and (42, 0) its top right: the
    // stroke rises from left to right.
    EXPECT_EQ(path.elementAt(0), QPointF(0, 9));
    EXPECT_EQ(path.currentPosition(), QPointF(42, 0));

    SignatureMark mark(30);
    const QImage image = paintOf(mark);
    EXPECT_EQ(mark.accessibleName(), QStringLiteral("Sempre connesso"));
    // The swoosh starts low on the left in brand blue and ends at the right in sky blue.
    QColor start;
    // Columns are scanned from the left within the bottom six rows, stopping after the first
    // column with a nearly opaque pixel. Keeping alpha above 200 avoids edge pixels, whose colour
    // is less exact.
    for (int x = 0; x < image.width() && !start.isValid(); ++x) {
        for (int y = image.height() - 6; y < image.height(); ++y) {
            if (qAlpha(image.pixel(x, y)) > 200) start = image.pixelColor(x, y);
        }
    }
    QColor end;
    // Reads one column just inside the right edge; the lowest nearly opaque pixel in it wins.
    for (int y = 0; y < image.height(); ++y) {
        if (qAlpha(image.pixel(image.width() - 3, y)) > 200)
            end = image.pixelColor(image.width() - 3, y);
    }
    ASSERT_TRUE(start.isValid() && end.isValid());
    // Brand blue has red 20 and green 97, sky blue has red 107 and green 214, so these limits tell
    // the two ends apart even if the gradient is not quite at its end colour.
    EXPECT_LT(start.red(), 60);
    EXPECT_GT(end.red(), 80);
    EXPECT_GT(end.green(), 180);
}

TEST(Brand, TaglineCapsShrinksToSixtyPercentAtMost) {
    TaglineCaps caps;
    caps.show();
    EXPECT_EQ(caps.text(), QStringLiteral("SEMPLICE  \u00b7  SICURO  \u00b7  OVUNQUE"));
    const int full = caps.font().pixelSize();
    // Twice the preferred width must not enlarge the font: the text shrinks to fit but does not
    // grow past its full size.
    caps.resize(caps.sizeHint().width() * 2, caps.sizeHint().height());
    EXPECT_EQ(caps.font().pixelSize(), full);
    caps.resize(caps.sizeHint().width() * 3 / 4, caps.height());
    EXPECT_LT(caps.font().pixelSize(), full);
    caps.resize(10, caps.height());
    // Ten pixels are far too few for the text, so the lower limit decides the size. The cast
    // rounds the bound down because pixel sizes are whole numbers.
    EXPECT_GE(caps.font().pixelSize(), static_cast<int>(full * TaglineCaps::kMinimumScale));
}

// Positions follow each side; a mix-up of width and height misses the line.
TEST(Brand, BackdropPlacesItsCurvesByEachSideAndItsLinesByTheLonger) {
    const struct {
        QSize size;
        // The expected widths are 0.0018 of the longer side, but at least 1: 900 gives 1.62 in
        // either orientation, 1400 gives 2.52, and 400 would give 0.72 and is raised to 1.
        double fine;
    } cases[] = {{{900, 600}, 1.62}, {{600, 900}, 1.62}, {{400, 300}, 1.0}, {{1400, 700}, 2.52}};
    for (const auto& c : cases) {
        EXPECT_NEAR(BrandBackdrop::fineLineWidth(std::max(c.size.width(), c.size.height())), c.fine,
                    1e-9);
        const QImage image = BrandBackdrop::render(c.size, 1);
        ASSERT_EQ(image.size(), c.size);
        // Curve 1 halfway along, against the ground a quarter of the height above it.
        const QPoint on(qRound(0.17375 * c.size.width()), qRound(0.75375 * c.size.height()));
        const QColor line = image.pixelColor(on);
        // For 900 by 600 the curve is read at (156, 452) and the ground at (156, 302). Comparing
        // within one column keeps the check independent of the ground's absolute colour.
        const QColor ground = image.pixelColor(on - QPoint(0, c.size.height() / 4));
        EXPECT_GT(line.blue(), ground.blue() + 40) << c.size.width() << "x" << c.size.height();
        EXPECT_EQ(line.alpha(), 255);
        // The far corner is the gradient's dark end.
        const QColor corner = image.pixelColor(c.size.width() - 1, 0);
        EXPECT_LT(corner.blue(), 90);
    }
}

TEST(Brand, GalleryScreenshot) {
    QWidget gallery;
    gallery.setAutoFillBackground(true);
    auto* column = new QVBoxLayout(&gallery);
    auto* row = new QHBoxLayout;
    row->addWidget(new BrandMark(64, true));
    row->addWidget(new BrandMark(64, false));
    row->addWidget(new BrandSymbol(90));
    row->addWidget(new BrandWordmark(30));
    // The row has no parent until this call, which also hands its widgets to the gallery. The
    // gallery then owns everything allocated here and deletes it when it leaves scope.
    column->addLayout(row);
    column->addWidget(new BrandHeader(56, true));
    column->addWidget(new BrandHeader(40, false));
    column->addWidget(new SignatureMark(28), 0, Qt::AlignRight);
    column->addWidget(new TaglineCaps, 0, Qt::AlignHCenter);
    auto* backdrop = new BrandBackdrop;
    backdrop->setFixedSize(450, 300);
    column->addWidget(backdrop);
    gallery.show();
    saveScreenshot(gallery, "brand-gallery");
}

}  // namespace
}  // namespace kv
