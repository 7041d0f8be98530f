/*
 * Draws the tray pictures in memory and keeps the live ones for reuse. Black shapes are painted
 * first and then recoloured; the live variant cuts its rings and adds its dots after that, since
 * recolouring later would tint the dots too. Live pictures sit in one shared map keyed by the
 * three flags, and keep the text colour they were drawn with until the map is cleared.
 */
#include "app/status_image.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QString>
#include <map>

namespace kv::app {

namespace {

QColor panelInk() { return QApplication::palette().color(QPalette::WindowText); }

// 18 points at scale 2 give 36 x 36 pixels, while the ratio lets painters work in 0...18. The fill
// is needed because a new QImage starts with undefined pixels.
QImage blankImage() {
    const int pixels = static_cast<int>(kTrayImagePoints * kTrayImageScale);
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(kTrayImageScale);
    image.fill(Qt::transparent);
    return image;
}

// A screen on a stand with a pointer: opaque shapes only, coloured afterwards.
void drawArtwork(QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath screen;
    screen.addRoundedRect(QRectF(1.5, 2.5, 15, 10), 1.8, 1.8);
    QPainterPath inner;
    inner.addRoundedRect(QRectF(3, 4, 12, 7), 0.8, 0.8);
    p.fillPath(screen.subtracted(inner), Qt::black);
    p.fillRect(QRectF(8, 12.5, 2, 2.5), Qt::black);
    p.fillRect(QRectF(5, 15, 8, 1.5), Qt::black);
    QPainterPath pointer;
    pointer.moveTo(7, 5);
    pointer.lineTo(7, 10.2);
    pointer.lineTo(8.4, 8.9);
    pointer.lineTo(9.6, 10.8);
    pointer.lineTo(10.5, 10.3);
    pointer.lineTo(9.3, 8.5);
    pointer.lineTo(11.2, 8.3);
    pointer.closeSubpath();
    p.fillPath(pointer, Qt::black);
}

// The artwork in `ink`: its opaque pixels take the colour, the rest stays clear.
void paintTinted(QPainter& p, const QColor& ink) {
    drawArtwork(p);
    // SourceIn scales the ink by the alpha already there, so antialiased edges stay soft. The
    // painter is left in this mode.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(QRectF(0, 0, kTrayImagePoints, kTrayImagePoints), ink);
}

QImage drawStatusImage(bool green, bool orange, const QColor& ink) {
    QImage image = blankImage();
    QPainter p(&image);
    paintTinted(p, ink);
    // A clear ring around each dot keeps it apart from the artwork under it.
    const QRectF greenDot(12, 12, 6, 6);
    const QRectF orangeDot(12, 0, 6, 6);
    constexpr qreal ring = 1.2;
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    // The grown green circle spans 10.8...19.2; what lies past 18 is clipped.
    if (green) p.drawEllipse(greenDot.adjusted(-ring, -ring, ring, ring));
    if (orange) p.drawEllipse(orangeDot.adjusted(-ring, -ring, ring, ring));
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (green) {
        p.setBrush(QColor(48, 209, 88));
        p.drawEllipse(greenDot);
    }
    if (orange) {
        p.setBrush(QColor(255, 159, 10));
        p.drawEllipse(orangeDot);
    }
    return image;
}

std::map<QString, QImage>& cache() {
    static std::map<QString, QImage> images;
    return images;
}

QString word(bool flag) { return flag ? QStringLiteral("true") : QStringLiteral("false"); }

}  // namespace

QImage menuBarIcon(const QColor& ink) {
    QImage image = blankImage();
    QPainter p(&image);
    paintTinted(p, ink);
    return image;
}

QImage menuBarIconActive(const QColor& ink) { return drawStatusImage(true, false, ink); }

const QImage& menuBarStatusImage(bool connected, bool blinkPhase, bool requesting) {
    // The key holds the raw flags, though green needs both connected and blinkPhase: several keys
    // can hold the same picture.
    const QString key = word(connected) + word(blinkPhase) + word(requesting);
    auto found = cache().find(key);
    if (found == cache().end())
        found = cache()
                    .emplace(key, drawStatusImage(connected && blinkPhase, requesting, panelInk()))
                    .first;
    return found->second;
}

std::size_t menuBarStatusImageCount() { return cache().size(); }

// References returned by menuBarStatusImage end here, so callers must fetch the image again.
void forgetMenuBarStatusImages() { cache().clear(); }

}  // namespace kv::app
