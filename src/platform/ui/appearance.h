#pragma once

#include <QDBusMessage>
#include <QObject>
#include <QPalette>
#include <QStyle>
#include <string>
#include <string_view>

namespace kv {
class UserDefaults;

enum class ColorScheme { light, dark };

// Our two palettes: Qt 6.4 follows no desktop colour scheme by itself.
QPalette lightPalette();
QPalette darkPalette();

// Fusion, with the edge of an unchecked check box at 3:1 or more against the window in either
// palette (Fusion draws it a shade darker than the window: invisible on a dark one).
QStyle* makeApplicationStyle();

// Dates, numbers and the standard dialogs' texts in Italian, whatever the session's locale.
void useItalianLocale();

// The application's colour scheme from the setting "appearance": "light", "dark", or anything
// else ("auto", missing) for the desktop's preference as the XDG portal reports it
// (org.freedesktop.appearance color-scheme), light when there is no portal or no preference.
// Changing the setting here, or the desktop's preference while on "auto", repaints at once.
// One per process, main thread only; create it after the application object.
class AppearanceController final : public QObject {
    Q_OBJECT

  public:
    static constexpr std::string_view kKey = "appearance";

    explicit AppearanceController(UserDefaults& defaults, QObject* parent = nullptr);
    ~AppearanceController() override;

    // "auto" when missing.
    std::string appearance() const;
    // Stores the value and applies it.
    void setAppearance(const std::string& value);
    ColorScheme scheme() const { return scheme_; }
    // What the portal last said; light until it answers.
    ColorScheme desktopScheme() const { return desktop_; }

    // Reads the setting and applies the palette; the portal's answer may follow later.
    void apply();

  signals:
    void schemeChanged(kv::ColorScheme scheme);

  private slots:
    void portalSettingChanged(const QDBusMessage& message);

  private:
    void setDesktopScheme(ColorScheme scheme);
    void watchPortal();

    UserDefaults& defaults_;
    ColorScheme scheme_ = ColorScheme::light;
    ColorScheme desktop_ = ColorScheme::light;
    bool applied_ = false;
};

}  // namespace kv
