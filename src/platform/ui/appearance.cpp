/*
 * Decides between the light and the dark palette and applies it to the whole application. The
 * stored setting wins when it is "dark" or "light"; otherwise the desktop's preference does, read
 * once from the portal over D-Bus and then followed through its change signal. Both the setting
 * and the portal end in apply(), which swaps the palette and emits schemeChanged only when the
 * outcome differs. The application style is separate: it is Fusion with a stronger checkbox edge,
 * and takes its colours from whichever palette is in force. D-Bus replies arrive through the event
 * loop, so the desktop's answer comes after construction.
 */
#include "platform/ui/appearance.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QLocale>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>

#include "platform/defaults/user_defaults.h"

namespace kv {
namespace {

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

// The portal's values: 1 prefers dark, 2 prefers light, 0 (or anything else) no preference.
ColorScheme fromPortal(const QVariant& value) {
    QVariant inner = value;
    // Read() wraps the value in one more variant than SettingChanged does.
    while (inner.canConvert<QDBusVariant>() && inner.userType() == qMetaTypeId<QDBusVariant>())
        inner = inner.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = inner.toUInt(&ok);
    // A value that is no number leaves ok false and gives light, just as 0 and 2 do.
    return ok && scheme == 1 ? ColorScheme::dark : ColorScheme::light;
}

// Leaves everything to Fusion except the edge of an unfocused checkbox.
class ApplicationStyle final : public QProxyStyle {
  public:
    // QProxyStyle takes ownership of the style it is given.
    ApplicationStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        // Fusion draws first, because the new edge has to land on top of its own.
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        // The keyboard focus keeps Fusion's highlighted edge.
        const bool focusShown = (option->state & State_HasFocus) != 0 &&
                                (option->state & State_KeyboardFocusChange) != 0;
        if (element != PE_IndicatorCheckBox || focusShown) return;
        // Over Fusion's own one-pixel edge: a little past halfway from the window's colour to
        // its text's, which holds 3:1 against the window and the box's fill in both palettes.
        const QColor window = option->palette.color(QPalette::Window);
        const QColor text = option->palette.color(QPalette::WindowText);
        // Works on signed ints, as the difference is negative when the text is darker than the
        // window. Red in the light palette: 236 + (29 - 236) * 55 / 100 = 123; in the dark one: 30
        // + (245 - 30) * 55 / 100 = 148.
        const auto mix = [](int from, int to) { return from + (to - from) * 55 / 100; };
        const QColor edge(mix(window.red(), text.red()), mix(window.green(), text.green()),
                          mix(window.blue(), text.blue()));
        // The painter belongs to the caller, so its pen, brush and hints are put back afterwards.
        painter->save();
        // Smoothing would spread the thin line over neighbouring pixels and weaken its contrast.
        painter->setRenderHint(QPainter::Antialiasing, false);
        painter->setBrush(Qt::NoBrush);
        // Width 0 is a cosmetic pen: one device pixel wide whatever the painter's scale.
        painter->setPen(QPen(edge, 0));
        // drawRect with such a pen covers one pixel more than the rectangle's width and height, so
        // both are reduced by one to stay inside the box.
        painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
        painter->restore();
    }
};

}  // namespace

// The caller owns the new style until it passes it on; QApplication::setStyle takes ownership.
QStyle* makeApplicationStyle() { return new ApplicationStyle; }

// Sets the same roles as darkPalette. A role added to one of them belongs in the other too, or it
// falls back to Qt's default there and may not suit the scheme.
QPalette lightPalette() {
    QPalette p;
    const QColor window(0xEC, 0xEC, 0xEC);
    const QColor text(0x1D, 0x1D, 0x1F);
    const QColor accent(0x00, 0x7A, 0xFF);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::AlternateBase, QColor(0xF5, 0xF5, 0xF5));
    p.setColor(QPalette::ToolTipBase, Qt::white);
    p.setColor(QPalette::ToolTipText, text);
    // The fourth number is alpha: 0x4D is 77 of 255, about 30 %, so the placeholder blends with
    // the field behind it.
    p.setColor(QPalette::PlaceholderText, QColor(0x3C, 0x3C, 0x43, 0x4D));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0xFB, 0xFB, 0xFB));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Light, Qt::white);
    p.setColor(QPalette::Midlight, QColor(0xE3, 0xE3, 0xE3));
    p.setColor(QPalette::Mid, QColor(0xB8, 0xB8, 0xB8));
    p.setColor(QPalette::Dark, QColor(0x8E, 0x8E, 0x93));
    p.setColor(QPalette::Shadow, QColor(0, 0, 0, 0x40));
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, accent);
    p.setColor(QPalette::LinkVisited, QColor(0x8E, 0x44, 0xAD));
    // setColor without a group writes the colour for every group, disabled included, so these
    // overrides must come after the calls above. Alpha 0x60 is 96 of 255, about 38 %.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor(0x1D, 0x1D, 0x1F, 0x60));
    return p;
}

// Here the base is slightly lighter than the window, 0x28 against 0x1E, so fields stand out from a
// dark background.
QPalette darkPalette() {
    QPalette p;
    const QColor window(0x1E, 0x1E, 0x1E);
    const QColor text(0xF5, 0xF5, 0xF7);
    const QColor accent(0x0A, 0x84, 0xFF);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, QColor(0x28, 0x28, 0x28));
    p.setColor(QPalette::AlternateBase, QColor(0x32, 0x32, 0x32));
    p.setColor(QPalette::ToolTipBase, QColor(0x32, 0x32, 0x32));
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(0xEB, 0xEB, 0xF5, 0x4D));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x3A, 0x3A, 0x3C));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Light, QColor(0x48, 0x48, 0x4A));
    p.setColor(QPalette::Midlight, QColor(0x3A, 0x3A, 0x3C));
    p.setColor(QPalette::Mid, QColor(0x2C, 0x2C, 0x2E));
    p.setColor(QPalette::Dark, QColor(0x10, 0x10, 0x10));
    p.setColor(QPalette::Shadow, QColor(0, 0, 0, 0x80));
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, accent);
    p.setColor(QPalette::LinkVisited, QColor(0xBF, 0x5A, 0xF2));
    // Comes last for the same reason as in lightPalette: the calls without a group would overwrite
    // it.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor(0xF5, 0xF5, 0xF7, 0x60));
    return p;
}

// Affects QLocale objects default-constructed from now on; those that already exist keep their
// locale, so this belongs early in start-up.
void useItalianLocale() { QLocale::setDefault(QLocale(QLocale::Italian, QLocale::Italy)); }

// Starts the portal watch but sets no palette; that waits for the first apply().
AppearanceController::AppearanceController(UserDefaults& defaults, QObject* parent)
    : QObject(parent), defaults_(defaults) {
    watchPortal();
}

AppearanceController::~AppearanceController() = default;

std::string AppearanceController::appearance() const {
    // A setting never stored reads as "auto", which apply() resolves to the desktop's scheme.
    return defaults_.string(kKey).value_or("auto");
}

// apply() reads the setting back from the defaults instead of using the argument, so the value is
// stored first.
void AppearanceController::setAppearance(const std::string& value) {
    if (!defaults_.setString(kKey, value))
        qWarning("korvaline: the appearance setting could not be stored");
    apply();
}

void AppearanceController::apply() {
    const std::string value = appearance();
    // Any text other than "dark" and "light" follows the desktop, not just "auto".
    const ColorScheme scheme = value == "dark"    ? ColorScheme::dark
                               : value == "light" ? ColorScheme::light
                                                  : desktop_;
    // applied_ makes the first call go through even when the scheme equals the initial scheme_;
    // without it the palette might never be set. Later calls with an unchanged scheme skip the
    // repaint and the signal.
    if (applied_ && scheme == scheme_) return;
    applied_ = true;
    scheme_ = scheme;
    // The palette is in place before the signal, so a slot that reads it sees the new colours.
    QApplication::setPalette(scheme == ColorScheme::dark ? darkPalette() : lightPalette());
    emit schemeChanged(scheme);
}

void AppearanceController::setDesktopScheme(ColorScheme scheme) {
    // Remembered even while a fixed setting overrides it, so a switch back to "auto" uses the
    // latest desktop value without asking again.
    desktop_ = scheme;
    apply();
}

void AppearanceController::portalSettingChanged(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    // The portal sends this signal for other settings as well, so namespace and key are both
    // compared. The count is checked first because the indexing relies on it.
    if (arguments.size() == 3 && arguments[0].toString() == QLatin1String(kNamespace) &&
        arguments[1].toString() == QLatin1String(kColorScheme))
        setDesktopScheme(fromPortal(arguments[2]));
}

void AppearanceController::watchPortal() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus the desktop's scheme keeps its initial value and the stored setting
    // still works.
    if (!bus.isConnected()) return;
    // Asked without waiting: a portal that is slow to start must not hold the first window back.
    QDBusMessage read = QDBusMessage::createMethodCall(kPortalService, kPortalPath,
                                                       kSettingsInterface, QStringLiteral("Read"));
    read << QString::fromLatin1(kNamespace) << QString::fromLatin1(kColorScheme);
    // The call gives up after 2000 ms. The watcher is a child of this object, so it goes too if
    // the controller is destroyed before the answer.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* call) {
                const QDBusPendingReply<QVariant> reply = *call;
                // An error, such as no portal or a timeout, leaves the desktop's scheme as it was.
                if (!reply.isError()) setDesktopScheme(fromPortal(reply.value()));
                // The watcher is still emitting its signal here, so it is deleted later from the
                // event loop.
                call->deleteLater();
            });
    // The slot is looked up by its text at run time, so renaming portalSettingChanged or changing
    // its parameter has to be repeated here; the compiler will not notice a mismatch.
    if (!bus.connect(kPortalService, kPortalPath, kSettingsInterface,
                     QStringLiteral("SettingChanged"), this,
                     SLOT(portalSettingChanged(QDBusMessage))))
        qWarning("korvaline: the desktop's colour scheme cannot be followed: %s",
                 qPrintable(bus.lastError().message()));
}

}  // namespace kv
