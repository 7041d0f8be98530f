/*
 * Draws the brand artwork and the painted ornaments of the windows. Artwork goes from a vector
 * resource through a renderer that is kept for the life of the process to a bitmap of exact
 * device-pixel size, and from there to a view's paint code. Glows take another path: a shape is
 * drawn into a layer of its own, box-blurred and laid on the canvas. Geometry is worked out in
 * logical pixels, and the pixel ratio enters only where pixels are allocated or blurred. The
 * renderers and the recent bitmaps sit in static containers shared by all callers, so calls must
 * stay on one thread.
 */
#include "app/brand.h"

#include <QFile>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QSvgRenderer>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace kv {

namespace {

QColor srgb(double r, double g, double b, double a = 1) {
    return QColor::fromRgbF(static_cast<float>(r), static_cast<float>(g), static_cast<float>(b),
                            static_cast<float>(a));
}

// A painter without a device counts as ratio 1, so callers can multiply by the result
// unconditionally.
qreal pixelRatioOf(const QPainter& p) {
    return p.device() != nullptr ? p.device()->devicePixelRatioF() : 1.0;
}

// The map owns the renderer and never drops an entry, so the returned pointer stays good until the
// process ends. Null means the artwork is missing or does not parse.
QSvgRenderer* renderer(const QString& name) {
    static std::map<QString, std::unique_ptr<QSvgRenderer>> renderers;
    auto it = renderers.find(name);
    if (it == renderers.end()) {
        const QString file = QStringLiteral(":/brand/%1.svg").arg(name);
        std::unique_ptr<QSvgRenderer> r;
        if (QFile::exists(file)) r = std::make_unique<QSvgRenderer>(file);
        if (r && !r->isValid()) r.reset();
        // A failed load is stored too, as a null entry, so an unknown name costs one file lookup
        // and not one per paint.
        it = renderers.emplace(name, std::move(r)).first;
    }
    return it->second.get();
}

// Windows draw the same few sizes over and over (the splash every frame), and rendering the
// vector artwork costs far more than a blit.
constexpr std::size_t kImageCacheSize = 24;

// Three box widths whose repeated box blur approximates a Gaussian of standard deviation sigma.
std::array<int, 3> boxesForGaussian(double sigma) {
    constexpr int n = 3;
    // The width a box would need if three equal passes were to give exactly this deviation. It is
    // seldom an odd whole number, so the passes mix the odd widths on either side of it: sigma 2
    // gives 4.12, hence 3 and 5.
    const double ideal = std::sqrt(12 * sigma * sigma / n + 1);
    int lower = static_cast<int>(std::floor(ideal));
    // Only an odd width has a centre pixel; an even one would shift the image by half a pixel on
    // each pass.
    if (lower % 2 == 0) --lower;
    const int upper = lower + 2;
    // How many passes take the smaller width so that the summed variance comes closest to sigma
    // squared. For sigma 2 this is -24 / -16 = 1.5, rounded to 2, so the widths are 3, 3 and 5.
    const double mIdeal =
        (12 * sigma * sigma - n * lower * lower - 4.0 * n * lower - 3.0 * n) / (-4.0 * lower - 4);
    const int m = static_cast<int>(std::lround(mIdeal));
    std::array<int, 3> sizes{};
    for (int i = 0; i < n; ++i) sizes[i] = i < m ? lower : upper;
    return sizes;
}

// One box pass along a line of `count` pixels `step` apart; `scratch` holds a copy of the line.
void boxLine(QRgb* line, int count, std::ptrdiff_t step, int radius, std::vector<QRgb>& scratch) {
    scratch.resize(static_cast<std::size_t>(count));
    // The pass overwrites the line while the window still has to subtract pixels already passed,
    // so it reads from this copy.
    for (int i = 0; i < count; ++i) scratch[i] = line[i * step];
    const int width = 2 * radius + 1;
    std::array<int, 4> sum{};
    auto add = [&](int i, int sign) {
        // A position past either end adds nothing, yet the divisor stays the full width, which is
        // what makes the outside count as transparent and lets edges fade.
        if (i < 0 || i >= count) return;
        const QRgb v = scratch[i];
        sum[0] += sign * qAlpha(v);
        sum[1] += sign * qRed(v);
        sum[2] += sign * qGreen(v);
        sum[3] += sign * qBlue(v);
    };
    // Primes the window with all but its last pixel for position 0. Each turn below then adds the
    // entering pixel, writes the mean and removes the leaving one, so the cost does not grow with
    // the radius.
    for (int i = -radius; i < radius; ++i) add(i, 1);
    const int half = width / 2;
    for (int i = 0; i < count; ++i) {
        add(i + radius, 1);
        // Adding half the width rounds to nearest. A lone alpha of 255 under radius 1 becomes (255
        // + 1) / 3 = 85 in three neighbouring pixels. All four channels are averaged alike, which
        // is correct only for premultiplied colour.
        line[i * step] = qRgba((sum[1] + half) / width, (sum[2] + half) / width,
                               (sum[3] + half) / width, (sum[0] + half) / width);
        add(i - radius, -1);
    }
}

// Draws `draw` into a layer of its own, blurs that layer and lays it on the canvas. Only the
// part that can reach the canvas is drawn and blurred: the bounds grown by three deviations.
void blurredLayer(QPainter& canvas, const QRectF& canvasRect, const QRectF& bounds, double blur,
                  const std::function<void(QPainter&)>& draw) {
    const double pad = std::ceil(3 * blur) + 1;
    // The canvas is grown by the same pad before the intersection, because ink just outside it
    // still bleeds in once blurred. Cutting at the canvas edge would darken the glow there.
    const QRectF area =
        bounds.adjusted(-pad, -pad, pad, pad) & canvasRect.adjusted(-pad, -pad, pad, pad);
    if (area.isEmpty()) return;
    const qreal ratio = pixelRatioOf(canvas);
    // Rounded outwards to whole device pixels, so the layer lies on a pixel grid and is not
    // resampled when drawn back. At ratio 1.5 a left edge of -10.5 becomes -15.75, then -16.
    const QRect pixels = QRectF(area.topLeft() * ratio, area.size() * ratio).toAlignedRect();
    QImage layer(pixels.size(), QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
        // The inner scope ends this painter before the blur writes to the layer's pixels directly.
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        // The offset is in device pixels, so it has to come before the scale. After both, `draw`
        // works in the same logical coordinates as the canvas.
        p.translate(-QPointF(pixels.topLeft()));
        p.scale(ratio, ratio);
        draw(p);
    }
    // The deviation is given in logical pixels while the layer holds device pixels; without the
    // factor the glow would look tighter on dense screens.
    gaussianBlur(layer, blur * ratio);
    layer.setDevicePixelRatio(ratio);
    canvas.drawImage(QPointF(pixels.topLeft()) / ratio, layer);
}

}  // namespace

const QColor& brandBlue() {
    static const QColor c = srgb(0.08, 0.38, 1.0);
    return c;
}

const QColor& brandSky() {
    static const QColor c = srgb(0.42, 0.84, 1.0);
    return c;
}

const QColor& brandIce() {
    static const QColor c = srgb(0.55, 0.88, 1.0);
    return c;
}

QImage brandImage(const QString& name, QSize pixels) {
    if (pixels.isEmpty()) return {};
    using Key = std::pair<QString, std::pair<int, int>>;
    static std::list<std::pair<Key, QImage>> cache;  // newest first
    // The key is the size in device pixels, so 40 logical pixels at ratio 2 and 80 at ratio 1
    // share one entry.
    const Key key{name, {pixels.width(), pixels.height()}};
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it->first == key) {
            // Moves the hit to the front without copying. A list splice keeps iterators valid, so
            // `it` may still be read afterwards.
            cache.splice(cache.begin(), cache, it);
            return it->second;
        }
    }
    QSvgRenderer* svg = renderer(name);
    if (svg == nullptr) return {};
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined contents, and the artwork need not cover all of it.
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
        svg->render(&p, QRectF(QPointF(0, 0), QSizeF(pixels)));
    }
    cache.emplace_front(key, image);
    // The new entry goes in first, so the list briefly holds one too many and the least recently
    // used image at the back is dropped.
    if (cache.size() > kImageCacheSize) cache.pop_back();
    return image;
}

QSizeF brandImageSize(const QString& name) {
    QSvgRenderer* svg = renderer(name);
    return svg != nullptr ? svg->viewBoxF().size() : QSizeF();
}

void gaussianBlur(QImage& image, double radius) {
    // Below half a pixel the blur would not show. Even at exactly 0.5 the three widths all come
    // out as 1 and leave the image as it was.
    if (radius < 0.5 || image.isNull()) return;
    if (image.format() != QImage::Format_ARGB32_Premultiplied) {
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }
    const int w = image.width();
    const int h = image.height();
    // The distance between rows in pixels, not bytes. It may exceed the width because rows can be
    // padded, so columns must step by it and not by `w`.
    const std::ptrdiff_t stride = image.bytesPerLine() / 4;
    // The non-const bits() detaches shared pixel data, so other copies of this image keep their
    // contents. It must follow the conversion, which replaces the buffer.
    auto* bits = reinterpret_cast<QRgb*>(image.bits());
    std::vector<QRgb> scratch;
    // A Gaussian is separable: blurring all rows and then all columns equals a two-dimensional
    // blur at far lower cost.
    for (const int box : boxesForGaussian(radius)) {
        const int r = (box - 1) / 2;
        if (r <= 0) continue;
        for (int y = 0; y < h; ++y) boxLine(bits + y * stride, w, 1, r, scratch);
        for (int x = 0; x < w; ++x) boxLine(bits + x, h, stride, r, scratch);
    }
}

// ---- BrandMark ----

BrandMark::BrandMark(double size, bool tile, QWidget* parent)
    : QWidget(parent), size_(size), tile_(tile) {
    setAccessibleName(QString::fromLatin1(kProductName));
    setFixedSize(sizeHint());
}

QSize BrandMark::sizeHint() const {
    // Rounded up so that a fractional size such as 24.5 still fits, in a 25-pixel widget; painting
    // keeps using the exact size.
    const int s = static_cast<int>(std::ceil(size_));
    return {s, s};
}

// The floor takes over below a size of about 42, where 0.012 of it drops under 0.5.
double BrandMark::borderWidth(double size) { return std::max(0.012 * size, 0.5); }

void BrandMark::paint(QPainter& p, const QRectF& square, bool tile) {
    const double s = square.width();
    if (!tile) {
        BrandSymbol::paint(p, square.center(), 0.92 * s);
        return;
    }
    p.save();
    p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    const double radius = 0.225 * s;
    QPainterPath clip;
    clip.addRoundedRect(square, radius, radius);
    p.setClipPath(clip);
    const qreal ratio = pixelRatioOf(p);
    // Asked for at the tile's device-pixel size, so the drawImage call below maps bitmap pixels
    // one to one. With the artwork missing the image is null and only the border appears.
    QImage art = brandImage(QStringLiteral("BrandIcon"), (square.size() * ratio).toSize());
    p.drawImage(square, art);
    // The border lies inside the tile: half a line in from its edge.
    const double line = borderWidth(s);
    QPen pen(QColor(255, 255, 255, qRound(0.18 * 255)));
    pen.setWidthF(line);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QRectF inner = square.adjusted(line / 2, line / 2, -line / 2, -line / 2);
    // The radius shrinks by the same half line as the rectangle, which keeps both curves
    // concentric. A tile of 100 has a radius of 22.5 and a 1.2 line, so the border runs at radius
    // 21.9.
    p.drawRoundedRect(inner, radius - line / 2, radius - line / 2);
    p.restore();
}

void BrandMark::paintEvent(QPaintEvent* /*e*/) {
    QPainter p(this);
    paint(p, QRectF(0, 0, size_, size_), tile_);
}

// ---- BrandSymbol ----

BrandSymbol::BrandSymbol(double width, QWidget* parent) : QWidget(parent), width_(width) {
    setFixedSize(sizeHint());
}

QSize BrandSymbol::sizeHint() const { return layoutSize(width_).toSize(); }

QSizeF BrandSymbol::layoutSize(double width) { return {width, width * 321.0 / 494.0}; }

QRectF BrandSymbol::imageRect(double width) {
    const QSizeF art = brandImageSize(QStringLiteral("BrandK"));
    // A box 247 wide gets an image 259 wide, so (247 - 259) / 2 puts its left edge at -6 and it
    // overhangs by 6 on each side. The height follows the artwork's own proportions and is 0 when
    // there is no artwork.
    const double imageWidth = width * 259.0 / 247.0;
    const double imageHeight = art.isEmpty() ? 0 : imageWidth * art.height() / art.width();
    const QSizeF box = layoutSize(width);
    return {(box.width() - imageWidth) / 2, (box.height() - imageHeight) / 2, imageWidth,
            imageHeight};
}

QImage BrandSymbol::render(double width, qreal pixelRatio) {
    const QRectF r = imageRect(width);
    QImage image = brandImage(QStringLiteral("BrandK"), (r.size() * pixelRatio).toSize());
    // Marks the caller's copy only; the cached image keeps ratio 1, as its other users expect.
    image.setDevicePixelRatio(pixelRatio);
    return image;
}

void BrandSymbol::paint(QPainter& p, const QPointF& center, double width) {
    const QSizeF box = layoutSize(width);
    // imageRect places the image relative to a box at the origin, so moving by the centre minus
    // half the box centres the layout box, and the image with it.
    const QRectF r = imageRect(width).translated(center - QPointF(box.width(), box.height()) / 2);
    p.save();
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(r, render(width, pixelRatioOf(p)));
    p.restore();
}

void BrandSymbol::paintEvent(QPaintEvent* /*e*/) {
    QPainter p(this);
    paint(p, QRectF(rect()).center(), width_);
}

// ---- BrandWordmark ----

BrandWordmark::BrandWordmark(double height, QWidget* parent) : QWidget(parent), height_(height) {
    setAccessibleName(QString::fromLatin1(kProductName));
    setFixedSize(sizeHint());
}

QSize BrandWordmark::sizeHint() const {
    const QSizeF s = layoutSize(height_);
    return {static_cast<int>(std::ceil(s.width())), static_cast<int>(std::ceil(s.height()))};
}

QRectF BrandWordmark::imageRect(double height) {
    const QSizeF art = brandImageSize(QStringLiteral("BrandWordmark"));
    // At height 97 the image is 101 high and starts at -2, leaving 2 over at the top and 2 at the
    // bottom.
    const double imageHeight = height * 101.0 / 97.0;
    const double imageWidth = art.isEmpty() ? 0 : imageHeight * art.width() / art.height();
    const double inset = height * 2.0 / 97.0;
    return {-inset, -inset, imageWidth, imageHeight};
}

QSizeF BrandWordmark::layoutSize(double height) {
    const QRectF r = imageRect(height);
    // `left()` is negative, so this takes the overhang off both sides: an image 505 wide at height
    // 97 leaves 501. Without artwork the sum is below zero and the width becomes 0.
    return {std::max(0.0, r.width() + 2 * r.left()), height};
}

void BrandWordmark::paint(QPainter& p, const QPointF& topLeft, double height) {
    const QRectF r = imageRect(height).translated(topLeft);
    const qreal ratio = pixelRatioOf(p);
    QImage image = brandImage(QStringLiteral("BrandWordmark"), (r.size() * ratio).toSize());
    p.save();
    p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    p.drawImage(r, image);
    p.restore();
}

void BrandWordmark::paintEvent(QPaintEvent* /*e*/) {
    QPainter p(this);
    paint(p, QPointF(0, 0), height_);
}

// ---- BrandHeader ----

const QString BrandHeader::kTagline = QStringLiteral("Il tuo computer, ovunque.");

BrandHeader::BrandHeader(double markSize, bool showsTagline, QWidget* parent) : QWidget(parent) {
    // Everything in the row scales from this one length. A mark of 40 gives a gap of 12, a
    // wordmark 20 high and a tagline of 12 pixels.
    const double m = markSize;
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(qRound(0.3 * m));
    auto* mark = new BrandMark(m, true, this);
    auto* shadow = new QGraphicsDropShadowEffect(mark);
    QColor glow = brandBlue();
    glow.setAlphaF(0.45F);
    shadow->setColor(glow);
    // Qt's blur radius spans the whole falloff, about twice a Gaussian's deviation.
    shadow->setBlurRadius(2 * 0.2 * m);
    shadow->setOffset(0, 0.06 * m);
    // The mark takes ownership of the effect here.
    mark->setGraphicsEffect(shadow);
    row->addWidget(mark, 0, Qt::AlignVCenter);

    auto* column = new QVBoxLayout;
    column->setSpacing(qRound(0.06 * m));
    column->addWidget(new BrandWordmark(0.5 * m, this), 0, Qt::AlignLeft);
    // Without a tagline the member stays null, and so does what tagline() returns.
    if (showsTagline) {
        tagline_ = new QLabel(kTagline, this);
        QFont f = tagline_->font();
        f.setPixelSize(std::max(1, qRound(0.3 * m)));
        f.setWeight(QFont::Normal);
        tagline_->setFont(f);
        setSecondaryText(tagline_);
        column->addWidget(tagline_, 0, Qt::AlignLeft);
    }
    row->addLayout(column);
    row->addStretch(1);
}

// ---- SignatureMark ----

SignatureMark::SignatureMark(double size, QWidget* parent)
    : QWidget(parent), size_(size), font_(font(size)) {
    setAccessibleName(QString::fromLatin1(kProductTagline));
    // Must come before sizeHint is used, which reads the positions computed here.
    layOut();
    setFixedSize(sizeHint());
}

// Hides QWidget::font() within this class, so the other methods measure and draw with `font_`.
QFont SignatureMark::font(double size) {
    QFont script(QStringLiteral("Snell Roundhand"));
    script.setPixelSize(std::max(1, qRound(size)));
    script.setBold(true);
    // QFontInfo reports the font actually matched, whereas the QFont would repeat the requested
    // family even when it is not installed.
    if (QFontInfo(script).family().contains(QStringLiteral("Snell"), Qt::CaseInsensitive)) {
        return script;
    }
    QFont fallback;
    fallback.setPixelSize(std::max(1, qRound(size)));
    fallback.setBold(true);
    fallback.setItalic(true);
    return fallback;
}

QPainterPath SignatureMark::swoosh(const QRectF& r) {
    QPainterPath path(QPointF(r.left(), r.bottom()));
    // The control point sits almost at the bottom, so the curve runs flat first and then sweeps
    // up: halfway along it is still 0.725 of the height below the top.
    path.quadTo(QPointF(r.center().x(), r.top() + 0.95 * r.height()), QPointF(r.right(), r.top()));
    return path;
}

void SignatureMark::layOut() {
    const double s = size_;
    const QFontMetricsF fm(font_);
    const QStringList words = QString::fromLatin1(kProductTagline).split(QLatin1Char(' '));
    const QString first = words.value(0);
    const QString second = words.value(1) + QLatin1Char('.');
    // The two lines overlap by 0.15 of the size, hence the subtraction. paintEvent advances by the
    // same amount, and the two must change together.
    column_ = QSizeF(std::max(fm.horizontalAdvance(first), fm.horizontalAdvance(second)),
                     2 * fm.height() - 0.15 * s);
    // Everything below in the column's coordinates; the widget then covers all of it.
    const QRectF column(QPointF(0, 0), column_);
    QTransform tilt;
    tilt.translate(column.center().x(), column.center().y());
    tilt.rotate(-8);
    tilt.translate(-column.center().x(), -column.center().y());
    // The swoosh ends 0.2 of the size right of the column and 0.75 below it. For size 20 it is 84
    // by 18, reaches 4 past the right edge and starts 3 above the column's bottom.
    const QRectF frame(column.right() + 0.2 * s - 4.2 * s, column.bottom() + 0.75 * s - 0.9 * s,
                       4.2 * s, 0.9 * s);
    const double stroke = 0.12 * s / 2;
    // The pen is centred on the path, so half its width lies outside the rectangle and has to be
    // reserved.
    const QRectF all = tilt.mapRect(column) | frame.adjusted(-stroke, -stroke, stroke, stroke);
    // Shifts everything so that the top-left of the union of tilted text and swoosh lands on the
    // widget's origin; nothing then has negative coordinates.
    origin_ = -all.topLeft();
    swooshRect_ = frame.translated(origin_);
    resize(sizeHint());
}

QSize SignatureMark::sizeHint() const {
    const QRectF column(origin_, column_);
    QTransform tilt;
    tilt.translate(column.center().x(), column.center().y());
    tilt.rotate(-8);
    tilt.translate(-column.center().x(), -column.center().y());
    const double stroke = 0.12 * size_ / 2;
    const QRectF all =
        tilt.mapRect(column) | swooshRect_.adjusted(-stroke, -stroke, stroke, stroke);
    // The union now starts at (0, 0), so its right and bottom edges are the size. Tilting about
    // the column's own centre gives the same shape wherever the column stands, so this matches
    // layOut.
    return {static_cast<int>(std::ceil(all.right())), static_cast<int>(std::ceil(all.bottom()))};
}

void SignatureMark::paintEvent(QPaintEvent* /*e*/) {
    const double s = size_;
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    const QStringList words = QString::fromLatin1(kProductTagline).split(QLatin1Char(' '));
    const QString lines[] = {words.value(0), words.value(1) + QLatin1Char('.')};
    const QRectF column(origin_, column_);
    const QFontMetricsF fm(font_);

    p.save();
    // The same turn about the column's centre as in layOut; a different angle or pivot here would
    // push text out of the reserved area. Negative degrees turn anticlockwise, raising the right
    // end.
    p.translate(column.center());
    p.rotate(-8);
    p.translate(-column.center());
    p.setFont(font_);
    p.setPen(palette().color(QPalette::WindowText));
    double top = column.top();
    for (const QString& line : lines) {
        const double x = column.right() - fm.horizontalAdvance(line);
        // drawText takes the baseline, so the ascent is added to the line's top. Both lines end at
        // the column's right edge.
        p.drawText(QPointF(x, top + fm.ascent()), line);
        top += fm.height() - 0.15 * s;
    }
    // The swoosh was laid out untilted, so the rotation has to be undone before it is drawn.
    p.restore();

    QLinearGradient ink(swooshRect_.topLeft(), swooshRect_.topRight());
    ink.setColorAt(0, brandBlue());
    ink.setColorAt(1, brandSky());
    QPen pen(QBrush(ink), 0.12 * s, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(swoosh(swooshRect_));
}

// ---- TaglineCaps ----

const QString TaglineCaps::kText = QStringLiteral("SEMPLICE  \u00b7  SICURO  \u00b7  OVUNQUE");

TaglineCaps::TaglineCaps(QWidget* parent) : QLabel(kText, parent) {
    // Kept at full size for good. fit() scales from it each time, so repeated resizes do not
    // compound and the text can grow back.
    base_ = font();
    // The second caption style: the smallest of the system's text styles.
    base_.setPixelSize(11);
    base_.setWeight(QFont::DemiBold);
    base_.setLetterSpacing(QFont::AbsoluteSpacing, 3);
    setFont(base_);
    setWordWrap(false);
    setSecondaryText(this);
}

QSize TaglineCaps::minimumSizeHint() const {
    const QFontMetricsF fm(base_);
    // Tells layouts they may squeeze the label down to its smallest scale; the width of the
    // full-size text would keep fit() from ever having to shrink it.
    return {static_cast<int>(std::ceil(fm.horizontalAdvance(kText) * kMinimumScale)),
            static_cast<int>(std::ceil(fm.height()))};
}

void TaglineCaps::resizeEvent(QResizeEvent* e) {
    QLabel::resizeEvent(e);
    fit();
}

void TaglineCaps::fit() {
    const double needed = QFontMetricsF(base_).horizontalAdvance(kText);
    // With 300 needed and 240 available the scale is 0.8, giving a size of 8 (8.8 rounded down)
    // and a spacing of 2.4. At 150 the ratio 0.5 is raised to 0.6.
    const double scale = needed <= width() ? 1.0 : std::max(kMinimumScale, width() / needed);
    QFont f = base_;
    f.setPixelSize(std::max(1, static_cast<int>(std::floor(base_.pixelSize() * scale))));
    f.setLetterSpacing(QFont::AbsoluteSpacing, 3 * scale);
    // Setting a font makes the label update its geometry, which can lead to another resize;
    // skipping an unchanged font lets that settle.
    if (f != font()) setFont(f);
}

// ---- BrandBackdrop ----

BrandBackdrop::BrandBackdrop(QWidget* parent) : QWidget(parent) {
    // Mouse events pass through to the widgets beneath, so the backdrop can span a window without
    // taking clicks.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

double BrandBackdrop::fineLineWidth(double longerSide) {
    // The one-pixel floor applies up to a longer side of about 555; at 1000 the line is 1.8 wide.
    return std::max(0.0018 * longerSide, 1.0);
}

QImage BrandBackdrop::render(QSize size, qreal pixelRatio) {
    if (size.isEmpty()) return {};
    QImage image((QSizeF(size) * pixelRatio).toSize(), QImage::Format_ARGB32_Premultiplied);
    // Set before the painter is opened, so that everything below can draw in logical coordinates.
    image.setDevicePixelRatio(pixelRatio);
    image.fill(Qt::transparent);
    const double w = size.width();
    const double h = size.height();
    const double longer = std::max(w, h);
    const QRectF canvas(0, 0, w, h);
    // Maps fractions of each side to canvas points. Values below 0 or above 1 lie outside on
    // purpose of the geometry: shapes run past the edge, so their ends stay out of view.
    auto at = [&](double x, double y) { return QPointF(x * w, y * h); };

    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QRadialGradient ground(at(0.5, 0.45), 0.75 * longer);
    ground.setColorAt(0, srgb(0.04, 0.2, 0.52));
    ground.setColorAt(0.5, srgb(0.02, 0.09, 0.3));
    ground.setColorAt(1, srgb(0.01, 0.03, 0.12));
    p.fillRect(canvas, ground);

    const QPolygonF wedge({at(0.7, -0.05), at(0.8, -0.05), at(0.66, 0.55), at(0.6, 0.55)});
    blurredLayer(p, canvas, wedge.boundingRect(), 0.06 * longer, [&](QPainter& layer) {
        layer.setPen(Qt::NoPen);
        layer.setBrush(srgb(0.2, 0.5, 1.0, 0.35));
        layer.drawPolygon(wedge);
    });

    // The table lists the end point before the two control points, while cubicTo wants the control
    // points first.
    struct Curve {
        QPointF start, end, c1, c2;
        double intensity;
    };
    const Curve curves[] = {
        {{-0.05, 0.66}, {0.42, 1.05}, {0.12, 0.66}, {0.22, 0.78}, 1.0},
        {{1.05, 0.10}, {0.82, 0.62}, {0.88, 0.20}, {0.80, 0.40}, 0.75},
        {{1.05, 0.55}, {0.86, 1.05}, {0.95, 0.70}, {0.90, 0.85}, 0.55},
        {{0, 0.40}, {0.16, -0.05}, {0.06, 0.25}, {0.10, 0.10}, 0.6},
    };
    for (const Curve& c : curves) {
        QPainterPath path(at(c.start.x(), c.start.y()));
        path.cubicTo(at(c.c1.x(), c.c1.y()), at(c.c2.x(), c.c2.y()), at(c.end.x(), c.end.y()));
        // The order matters: the broad glow goes down first and the fine bright line on top. For a
        // longer side of 1000 they are 60 wide with blur 35, and 1.8 wide with blur 4.
        const struct {
            QColor color;
            double width;
            double blur;
        } strokes[] = {
            {srgb(0.1, 0.4, 1.0, 0.55 * c.intensity), 0.06 * longer, 0.035 * longer},
            {srgb(0.45, 0.75, 1.0, 0.75 * c.intensity), fineLineWidth(longer), 0.004 * longer},
        };
        for (const auto& s : strokes) {
            // The path's bounds ignore the pen, so they are grown by the stroke width before
            // blurredLayer adds room for the blur.
            const QRectF bounds =
                path.boundingRect().adjusted(-s.width, -s.width, s.width, s.width);
            blurredLayer(p, canvas, bounds, s.blur, [&](QPainter& layer) {
                layer.setPen(QPen(s.color, s.width));
                layer.setBrush(Qt::NoBrush);
                layer.drawPath(path);
            });
        }
    }
    return image;
}

void BrandBackdrop::paintEvent(QPaintEvent* /*e*/) {
    const qreal ratio = devicePixelRatioF();
    // The ratio is tested as well as the size, because a move to a screen of another density needs
    // new pixels even when the logical size stays the same.
    if (cache_.isNull() || cache_.deviceIndependentSize() != QSizeF(size()) ||
        cache_.devicePixelRatio() != ratio) {
        cache_ = render(size(), ratio);
    }
    QPainter p(this);
    p.drawImage(QPointF(0, 0), cache_);
}

}  // namespace kv
