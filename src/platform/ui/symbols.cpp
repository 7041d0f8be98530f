#include "platform/ui/symbols.h"

#include <QFile>
#include <QPainter>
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

const std::pair<std::string_view, std::string_view>* find(std::string_view name) {
    for (const auto& entry : kSymbols)
        if (entry.first == name) return &entry;
    return nullptr;
}

QIcon ownDrawing(std::string_view name) {
    const QString file = QStringLiteral(":/symbols/%1.svg")
                             .arg(QString::fromUtf8(name.data(), static_cast<int>(name.size())));
    return QFile::exists(file) ? QIcon(file) : QIcon();
}

// Desktops without a theme setting (a bare X server) leave Qt on "hicolor", which has none of
// these; Adwaita is then the theme looked in.
void ensureFallbackTheme() {
    static const bool once = [] {
        if (QIcon::fallbackThemeName().isEmpty() ||
            QIcon::fallbackThemeName() == QLatin1String("hicolor"))
            QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
        return true;
    }();
    (void)once;
}

}  // namespace

std::string_view symbolThemeName(std::string_view name) {
    const auto* entry = find(name);
    return entry ? entry->second : std::string_view{};
}

QIcon symbolIcon(std::string_view name) {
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

QPixmap symbolPixmap(std::string_view name, int points, const QColor& tint,
                     qreal devicePixelRatio) {
    QPixmap pixmap = symbolIcon(name).pixmap(QSize(points, points), devicePixelRatio);
    if (pixmap.isNull()) return pixmap;
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), tint);
    return pixmap;
}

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
        case MacModelFamily::iMac:
        case MacModelFamily::other:
            break;
    }
    return "desktopcomputer";
}

}  // namespace kv
