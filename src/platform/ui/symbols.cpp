/*
 * Turns symbol names into icons and pixmaps by looking each name up in a table of theme icons,
 * falling back to an embedded drawing and then to a generic image. Both ways out share that choice
 * and the same tinting step: symbolIcon wraps the drawing in an engine that picks its colour at
 * each request, while symbolPixmap paints it once in the colour given. SymbolLabel builds on the
 * pixmap and redraws itself when its palette changes.
 */
#include "platform/ui/symbols.h"

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QString>
#include <array>
#include <utility>

#include "platform/system/host_helpers.h"

namespace kv {
namespace {

// Symbolic (single-colour) theme icons, so that views can tint them as the symbols were tinted.
// An empty theme name: no theme has a fair look-alike, and our own drawing under :/symbols serves.
constexpr std::array<std::pair<std::string_view, std::string_view>, 54> kSymbols{{
    {"antenna.radiowaves.left.and.right", "network-wireless-hotspot-symbolic"},
    {"arrow.clockwise", "view-refresh-symbolic"},
    {"arrow.down.app", "software-update-available-symbolic"},
    {"arrow.left.arrow.right.circle", "network-transmit-receive-symbolic"},
    {"arrow.up.backward.and.arrow.down.forward", "view-fullscreen-symbolic"},
    {"arrow.up.left.and.arrow.down.right", "zoom-fit-best-symbolic"},
    {"bolt.shield.fill", "security-high-symbolic"},
    {"checkmark", "object-select-symbolic"},
    {"checkmark.circle.fill", "emblem-ok-symbolic"},
    {"checkmark.shield", "security-high-symbolic"},
    {"checkmark.shield.fill", "security-high-symbolic"},
    {"chevron.left", "go-previous-symbolic"},
    {"chevron.right", "go-next-symbolic"},
    {"circle", "radio-symbolic"},
    {"cursorarrow.click.2", "input-mouse-symbolic"},
    {"desktopcomputer", "computer-symbolic"},
    {"display", "video-display-symbolic"},
    {"ellipsis", "view-more-symbolic"},
    {"exclamationmark.shield.fill", "security-low-symbolic"},
    {"exclamationmark.triangle", "dialog-warning-symbolic"},
    {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
    {"folder", "folder-symbolic"},
    {"gearshape", "preferences-system-symbolic"},
    {"globe.europe.africa.fill", "web-browser-symbolic"},
    {"hand.point.right.fill", ""},
    {"hand.raised.fill", ""},
    {"ipad.and.iphone", "tablet-symbolic"},
    {"iphone", "phone-symbolic"},
    {"iphone.badge.checkmark", "phone-symbolic"},
    {"iphone.radiowaves.left.and.right", "network-cellular-symbolic"},
    {"keyboard", "input-keyboard-symbolic"},
    {"laptopcomputer", "computer-laptop-symbolic"},
    {"lock", "changes-prevent-symbolic"},
    {"lock.iphone", "system-lock-screen-symbolic"},
    {"lock.laptopcomputer", "system-lock-screen-symbolic"},
    {"lock.shield", "channel-secure-symbolic"},
    {"lock.shield.fill", "channel-secure-symbolic"},
    {"macbook.and.iphone", ""},
    {"macmini", "computer-symbolic"},
    {"macpro.gen3", "computer-symbolic"},
    {"macstudio", "computer-symbolic"},
    {"macwindow", "preferences-desktop-remote-desktop-symbolic"},
    {"menubar.dock.rectangle", ""},
    {"network", "network-wired-symbolic"},
    {"nosign", "action-unavailable-symbolic"},
    {"person.badge.plus", "contact-new-symbolic"},
    {"plus", "list-add-symbolic"},
    {"point.3.connected.trianglepath.dotted", "network-workgroup-symbolic"},
    {"questionmark.diamond.fill", "dialog-question-symbolic"},
    {"rectangle.3.group", "view-app-grid-symbolic"},
    {"rectangle.dashed.badge.record", "media-record-symbolic"},
    {"shield.lefthalf.filled", "security-medium-symbolic"},
    {"slider.horizontal.3", "preferences-system-symbolic"},
    {"xmark.octagon.fill", "dialog-error-symbolic"},
}};

// The pointer leads into the constant table and stays valid for the whole run. Null means an
// unknown name, which is not the same as an entry with an empty theme name.
const std::pair<std::string_view, std::string_view>* find(std::string_view name) {
    for (const auto& entry : kSymbols)
        if (entry.first == name) return &entry;
    return nullptr;
}

// "hand.raised.fill" becomes ":/symbols/hand.raised.fill.svg". The file is checked first because a
// QIcon made from a missing file is not null, and the caller's isNull test would take it for a
// drawing.
QIcon ownDrawing(std::string_view name) {
    const QString file = QStringLiteral(":/symbols/%1.svg")
                             .arg(QString::fromUtf8(name.data(), static_cast<int>(name.size())));
    return QFile::exists(file) ? QIcon(file) : QIcon();
}

// Desktops without a theme setting (a bare X server) leave Qt on "hicolor", which has none of
// these; Adwaita is then the theme looked in.
void ensureFallbackTheme() {
    // The static's initialiser runs on the first call only, so a fallback theme set later is not
    // overwritten. One already set to something other than "hicolor" is kept.
    static const bool once = [] {
        if (QIcon::fallbackThemeName().isEmpty() ||
            QIcon::fallbackThemeName() == QLatin1String("hicolor"))
            QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
        return true;
    }();
    (void)once;
}

// Works on its own copy, so the pixmap an icon may hold in a cache keeps its colours.
QPixmap tinted(QPixmap pixmap, const QColor& tint) {
    if (pixmap.isNull()) return pixmap;
    QPainter painter(&pixmap);
    // SourceIn takes the colour from the fill and the coverage from the drawing: a
    // half-transparent edge pixel stays half transparent in an opaque tint, and the empty
    // background stays empty.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), tint);
    return pixmap;
}

// Symbols are single-colour drawings in a fixed dark grey (the theme's or ours): each request is
// painted in the application's text colour of that moment, so a view that repaints after a switch
// between light and dark shows them in the new colour.
class TintedSymbolEngine final : public QIconEngine {
  public:
    explicit TintedSymbolEngine(QIcon drawing) : drawing_(std::move(drawing)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        // The rectangle is in logical pixels; on a device with ratio 2 a 16 by 16 one asks for up
        // to 32 by 32 real pixels, so the symbol stays sharp.
        const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(rect, scaledPixmap(rect.size(), mode, state, scale));
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override {
        // The drawing is asked for in Normal mode whatever the request: the mode shows in the ink
        // alone, and a greyed variant would only be painted over.
        return tinted(drawing_.pixmap(size, scale, QIcon::Normal, state), ink(mode));
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return drawing_.actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return drawing_.availableSizes(mode, state);
    }
    QString iconName() override { return drawing_.name(); }
    bool isNull() override { return drawing_.isNull(); }
    QString key() const override { return QStringLiteral("kv-symbol"); }
    // QIcon clones the engine when a shared icon is about to be changed; the copy shares the
    // drawing and reads the palette for itself.
    QIconEngine* clone() const override { return new TintedSymbolEngine(drawing_); }

  private:
    // Reads the application's palette afresh on each call, since an engine is not told which
    // widget it draws for. Storing the colour would leave icons in the old one after a theme
    // change.
    static QColor ink(QIcon::Mode mode) {
        const QPalette palette = QApplication::palette();
        switch (mode) {
            case QIcon::Disabled:
                return palette.color(QPalette::Disabled, QPalette::WindowText);
            case QIcon::Selected:
                return palette.color(QPalette::HighlightedText);
            case QIcon::Normal:
            case QIcon::Active:
                break;
        }
        return palette.color(QPalette::WindowText);
    }

    QIcon drawing_;
};

// The fallback theme has to be in place before the theme is asked for an icon. "folder" tries
// "folder-symbolic", then an embedded drawing, then "image-missing"; "hand.raised.fill", with no
// theme name, starts at the embedded drawing.
QIcon drawing(std::string_view name) {
    ensureFallbackTheme();
    const auto* entry = find(name);
    if (entry && !entry->second.empty()) {
        const QString theme =
            QString::fromLatin1(entry->second.data(), static_cast<int>(entry->second.size()));
        if (QIcon::hasThemeIcon(theme)) return QIcon::fromTheme(theme);
    }
    if (QIcon own = ownDrawing(name); !own.isNull()) return own;
    return QIcon::fromTheme(QStringLiteral("image-missing"));
}

}  // namespace

std::string_view symbolThemeName(std::string_view name) {
    const auto* entry = find(name);
    // An unknown name and a symbol without a theme icon both come out empty here.
    return entry ? entry->second : std::string_view{};
}

QIcon symbolIcon(std::string_view name) {
    QIcon symbol = drawing(name);
    // Null when not even "image-missing" can be found; it goes back as it is, without an engine
    // around it.
    if (symbol.isNull()) return symbol;
    // The icon takes ownership of the engine.
    return QIcon(new TintedSymbolEngine(std::move(symbol)));
}

// The colour is fixed at the time of the call, so whoever shows the pixmap must ask again after a
// palette change, as SymbolLabel does.
QPixmap symbolPixmap(std::string_view name, int points, const QColor& tint,
                     qreal devicePixelRatio) {
    return tinted(drawing(name).pixmap(QSize(points, points), devicePixelRatio), tint);
}

// The name is copied into a string because redraws need it long after the caller's view may have
// ended.
SymbolLabel::SymbolLabel(std::string_view name, int points, std::optional<QColor> tint,
                         QWidget* parent)
    : QLabel(parent), name_(name), points_(points), tint_(tint) {
    setFixedSize(points, points);
    redraw();
}

void SymbolLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // Setting a pixmap leaves the palette alone, so redrawing from here does not loop.
    if (event->type() == QEvent::PaletteChange) redraw();
}

void SymbolLabel::redraw() {
    // Without a tint the colour comes from the label's own palette, not the application's, so a
    // label on a differently coloured parent follows its surroundings.
    setPixmap(symbolPixmap(name_, points_, tint_.value_or(palette().color(QPalette::WindowText)),
                           devicePixelRatioF()));
}

// Each name returned is a key of kSymbols, so it can go straight to symbolIcon or symbolPixmap.
// The views point at literals and never expire.
std::string_view modelSymbol(std::optional<std::string_view> model) {
    switch (macModelKind(model)) {
        case MacModelFamily::macBook:
            return "laptopcomputer";
        case MacModelFamily::macMini:
            return "macmini";
        case MacModelFamily::macStudio:
            return "macstudio";
        case MacModelFamily::macPro:
            return "macpro.gen3";
        // Shares the general computer symbol with unknown models. Without a default label,
        // compilers can warn when a new family is not handled.
        case MacModelFamily::iMac:
        case MacModelFamily::other:
            break;
    }
    return "desktopcomputer";
}

}  // namespace kv
