/*
 * Turns a symbol name into a single-colour pixmap at two pixels per point. The name is mapped to a
 * desktop theme icon, which is drawn on a transparent image and then serves as a stencil for the
 * colour; without an icon a plain dot takes its place.
 */
#include "app/window_symbols.h"

#include <QIcon>
#include <QPainter>
#include <QString>
#include <cstring>

namespace kv::app {

namespace {

// The nearest freedesktop icon of each symbol the windows use.
const char* themeName(const char* symbol) {
    static const struct {
        const char* symbol;
        const char* theme;
    } kMap[] = {
        {"checkmark.shield.fill", "security-high"},
        {"iphone.badge.checkmark", "phone"},
        {"hand.raised.fill", "process-stop"},
        {"exclamationmark.shield.fill", "security-low"},
        {"questionmark.diamond.fill", "dialog-question"},
        {"nosign", "action-unavailable"},
        {"bolt.shield.fill", "security-medium"},
        {"shield.lefthalf.filled", "security-medium"},
        {"lock.shield.fill", "security-high"},
        {"lock.shield", "security-low"},
        {"checkmark.circle.fill", "emblem-ok"},
        {"iphone", "phone"},
        {"macbook.and.iphone", "computer"},
        {"laptopcomputer", "computer-laptop"},
        {"desktopcomputer", "computer"},
        {"macmini", "computer"},
        {"macstudio", "computer"},
        {"macpro.gen3", "computer"},
    };
    for (const auto& entry : kMap)
        if (std::strcmp(entry.symbol, symbol) == 0) return entry.theme;
    // A name outside the table is tried as a theme icon name itself; if the theme lacks it too,
    // the caller draws the dot.
    return symbol;
}

}  // namespace

QPixmap symbolPixmap(const char* name, const QColor& colour, int points) {
    constexpr qreal scale = 2;
    // 22 points give 44 pixels; the device pixel ratio set at the end makes them count as 22
    // logical pixels again.
    const int pixels = static_cast<int>(points * scale);
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory, which would show around the icon.
    image.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image is changed and converted below.
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        const QIcon icon = QIcon::fromTheme(QString::fromLatin1(themeName(name)));
        if (!icon.isNull()) {
            p.drawPixmap(0, 0, icon.pixmap(QSize(pixels, pixels)));
            // SourceIn keeps the fill only where the icon left alpha: its own colours vanish, its
            // soft edges stay.
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(image.rect(), colour);
        } else {
            // No icon theme: a dot in the symbol's colour still tells the kinds apart.
            p.setPen(Qt::NoPen);
            p.setBrush(colour);
            p.drawEllipse(QRectF(pixels * 0.15, pixels * 0.15, pixels * 0.7, pixels * 0.7));
        }
    }
    image.setDevicePixelRatio(scale);
    return QPixmap::fromImage(image);
}

}  // namespace kv::app
