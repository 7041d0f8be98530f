#pragma once

// The pieces the server's windows are drawn from: a rounded card, text in the type styles of the
// layout (title, headline, callout, caption) and tones (primary, secondary, tertiary, a colour),
// and symbols tinted like text. Tones are worked out from the palette whenever it changes, so a
// switch between light and dark follows at once. Main thread only.

#include <QColor>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <optional>
#include <string_view>

class QBoxLayout;

namespace kv {

enum class TextStyle { title2, headline, body, callout, caption };
enum class Tone { primary, secondary, tertiary };

namespace colours {
inline const QColor green(52, 199, 89);
inline const QColor orange(255, 149, 0);
inline const QColor red(255, 59, 48);
}  // namespace colours

// The font of a type style, from the application's own font.
QFont styledFont(TextStyle style, bool bold = false);

// A label whose text is shown as it is: model and peer texts may hold markup that must never be
// rendered. Wraps when asked to.
class TextLabel final : public QLabel {
  public:
    TextLabel(const QString& text, TextStyle style, Tone tone, QWidget* parent = nullptr);
    // A fixed colour in place of the tone.
    void setColour(QColor colour);
    void setWrapping(bool on) { setWordWrap(on); }
    void setSelectable();

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void applyColour();
    Tone tone_;
    std::optional<QColor> colour_;
    bool applying_ = false;
};

// A symbol and a text side by side, like a labelled heading.
QWidget* symbolLabel(std::string_view symbol, const QString& text, TextStyle style,
                     std::optional<QColor> colour, QWidget* parent);

// A card: content inset 16 on every side over a rounded rectangle (radius 14). Without a tint
// the fill is the window's background one level up; with one, that colour at its opacity.
class Card final : public QFrame {
  public:
    explicit Card(QWidget* parent = nullptr, std::optional<QColor> tint = std::nullopt,
                  int spacing = 12);
    QBoxLayout* column() const { return column_; }

    // The window background one level up, for cards and tiles.
    static QColor secondaryFill(const QPalette& palette);
    // The opaque colour the card paints under its content with this palette.
    QColor fill(const QPalette& palette) const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::optional<QColor> tint_;
    QBoxLayout* column_;
};

}  // namespace kv
