#pragma once

#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// The icon for one of the system symbol names our windows use ("checkmark.circle.fill",
// "display", ...): the desktop theme's look-alike, else our own drawing of it, painted in the
// application's text colour whenever it is drawn (light or dark, as the theme is then). An
// unknown name gives the generic "image-missing" look, so a typo shows rather than leaving a hole.
QIcon symbolIcon(std::string_view name);

// The symbol drawn `points` logical pixels square in one colour, as symbols are tinted (white
// on a selected card, the accent colour otherwise); `devicePixelRatio` keeps it sharp.
QPixmap symbolPixmap(std::string_view name, int points, const QColor& tint,
                     qreal devicePixelRatio = 1.0);

// A symbol `points` square in a fixed tint, or without one in the label's text colour, drawn
// again whenever the palette changes (a switch between light and dark).
class SymbolLabel final : public QLabel {
  public:
    SymbolLabel(std::string_view name, int points, std::optional<QColor> tint = std::nullopt,
                QWidget* parent = nullptr);

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void redraw();
    std::string name_;
    int points_;
    std::optional<QColor> tint_;
};

// The symbol of a computer of that model, by its family ("laptopcomputer", "macmini", ...);
// "desktopcomputer" for no model or one of no known family.
std::string_view modelSymbol(std::optional<std::string_view> model);

// The freedesktop icon name a symbol maps to, empty for one we only draw ourselves.
std::string_view symbolThemeName(std::string_view name);

}  // namespace kv
