#pragma once

// The product's identity, shared by every window of both roles: three colours, the artwork (drawn
// from the vector images in the program's resources), and small stateless views that take only
// sizes and flags. Lengths are logical pixels; every length inside a view is a fixed fraction of
// its size, so one view reads the same at any size. Main thread.

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QPainterPath>
#include <QString>
#include <QWidget>

#include "platform/ui/text_colour.h"

class QPainter;

namespace kv {

const QColor& brandBlue();  // #1461FF
const QColor& brandSky();   // #6BD6FF
const QColor& brandIce();   // #8CE0FF

// The product's name as the views give it to assistive technology.
inline constexpr const char* kProductName = "Korvaline";
// The two words SignatureMark writes, and its accessible name.
inline constexpr const char* kProductTagline = "Sempre connesso";

// One of the brand images ("BrandIcon", "BrandK", "BrandWordmark") rendered from its vector
// artwork at exactly `pixels`, stretched; a null image for an unknown name or an empty size.
QImage brandImage(const QString& name, QSize pixels);
// The image's own size, which gives its aspect ratio; empty for an unknown name.
QSizeF brandImageSize(const QString& name);

// Blurs the image in place with a Gaussian of standard deviation `radius` pixels (three box
// passes per axis, which stay within a few percent of the true curve at any radius). Pixels
// beyond the edges count as transparent. Works on premultiplied ARGB32 images; others are
// converted first.
void gaussianBlur(QImage& image, double radius);

// The icon tile (tile: the artwork in a rounded square with a faint white border), or the letter
// symbol at 92 % of the size, in a size x size square.
class BrandMark final : public QWidget {
  public:
    BrandMark(double size, bool tile, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    static void paint(QPainter& p, const QRectF& square, bool tile);
    // The tile's border: thin at small sizes, never under half a pixel.
    static double borderWidth(double size);

  protected:
    void paintEvent(QPaintEvent* e) override;

  private:
    double size_;
    bool tile_;
};

// The letter symbol: a box `width` wide and 321/494 of that high, the image slightly wider than
// the box on each side.
class BrandSymbol final : public QWidget {
  public:
    explicit BrandSymbol(double width, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    static QSizeF layoutSize(double width);
    // Where the image lands for a layout box at the origin (it overhangs left and right).
    static QRectF imageRect(double width);
    static void paint(QPainter& p, const QPointF& center, double width);
    // The image as drawn at that width, premultiplied, at the painter's pixel ratio.
    static QImage render(double width, qreal pixelRatio);

  protected:
    void paintEvent(QPaintEvent* e) override;

  private:
    double width_;
};

// The product name in lettering, laid out exactly `height` high.
class BrandWordmark final : public QWidget {
  public:
    explicit BrandWordmark(double height, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    static QSizeF layoutSize(double height);
    // The image's rectangle for a layout box at the origin (it overhangs on every edge).
    static QRectF imageRect(double height);
    static void paint(QPainter& p, const QPointF& topLeft, double height);

  protected:
    void paintEvent(QPaintEvent* e) override;

  private:
    double height_;
};

// The icon tile under a brand-blue shadow, then the wordmark and, when asked, the tagline.
class BrandHeader final : public QWidget {
  public:
    static const QString kTagline;

    BrandHeader(double markSize, bool showsTagline, QWidget* parent = nullptr);
    QLabel* tagline() const { return tagline_; }

  private:
    QLabel* tagline_ = nullptr;
};

// The tagline in two script lines, tilted, with a painted swoosh under them.
class SignatureMark final : public QWidget {
  public:
    explicit SignatureMark(double size, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // The script font, or the system font in bold italic where the script one is missing.
    static QFont font(double size);
    // The swoosh's path in a rectangle: one quadratic curve from bottom-left to top-right.
    static QPainterPath swoosh(const QRectF& r);

  protected:
    void paintEvent(QPaintEvent* e) override;

  private:
    void layOut();

    double size_;
    QFont font_;
    QSizeF column_;      // the two lines, before the tilt
    QPointF origin_;     // where the column's top-left sits in the widget
    QRectF swooshRect_;  // in the widget
};

// "SEMPLICE  ·  SICURO  ·  OVUNQUE" in spaced small capitals, shrinking to 60 % before it would
// overflow its width.
class TaglineCaps final : public QLabel {
  public:
    static const QString kText;
    static constexpr double kMinimumScale = 0.6;

    explicit TaglineCaps(QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* e) override;

  private:
    void fit();
    QFont base_;
};

// The painted dark-blue background: a radial gradient, a blurred light wedge and four glowing
// curves. Positions follow each side; radii, blurs and line widths follow the longer side.
class BrandBackdrop final : public QWidget {
  public:
    explicit BrandBackdrop(QWidget* parent = nullptr);
    // The drawing for a canvas of `size` logical pixels at the given pixel ratio.
    static QImage render(QSize size, qreal pixelRatio);
    // The fine lines' width: 1 point at least.
    static double fineLineWidth(double longerSide);

  protected:
    void paintEvent(QPaintEvent* e) override;

  private:
    QImage cache_;
};

}  // namespace kv
