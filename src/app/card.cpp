/*
 * Draws the text labels, symbol rows and cards of the windows, with colours worked out from the
 * current palette. A TextLabel computes its colour when built, when given a fixed colour and again
 * at palette changes, while a Card computes its fill at paint time and stores only its tint. The
 * two meet in applyColour(), which asks the nearest enclosing Card for its fill so that a fixed
 * colour is judged against the background it sits on.
 */
#include "app/card.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/brand.h"
#include "platform/ui/symbols.h"

namespace kv {

namespace {

// Moves each channel in a straight line from a (t = 0) to b (t = 1). The alpha of both inputs is
// dropped, so the result is opaque: white towards black at t = 0.05 gives 0.95 in every channel.
QColor mixed(const QColor& a, const QColor& b, qreal t) {
    return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * t),
                            static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * t),
                            static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * t));
}

}  // namespace

QFont styledFont(TextStyle style, bool bold) {
    QFont font = QApplication::font();
    // Qt reports a point size of -1 for a font set in pixels, and scaling that would give a
    // negative size, so 10 stands in. With a body of 13 the styles below come out at 17, 13, 12
    // and 10 points.
    const qreal body = font.pointSizeF() > 0 ? font.pointSizeF() : 10.0;
    // The ratios of the type scale the layout was drawn with (body 13).
    switch (style) {
        case TextStyle::title2:
            font.setPointSizeF(body * 17.0 / 13.0);
            break;
        case TextStyle::headline:
            font.setPointSizeF(body);
            font.setWeight(QFont::DemiBold);
            break;
        case TextStyle::body:
            break;
        case TextStyle::callout:
            font.setPointSizeF(body * 12.0 / 13.0);
            break;
        case TextStyle::caption:
            font.setPointSizeF(body * 10.0 / 13.0);
            break;
    }
    // Bold is one step heavier for title2 only; a headline is DemiBold already, so the flag
    // changes nothing there.
    if (bold) font.setWeight(style == TextStyle::title2 ? QFont::Bold : QFont::DemiBold);
    return font;
}

TextLabel::TextLabel(const QString& text, TextStyle style, Tone tone, QWidget* parent)
    : QLabel(parent), tone_(tone) {
    setTextFormat(Qt::PlainText);
    setText(text);
    setFont(styledFont(style));
    applyColour();
}

// Once set, the colour outranks the tone in applyColour(), and no method clears it again.
void TextLabel::setColour(QColor colour) {
    colour_ = colour;
    applyColour();
}

void TextLabel::setSelectable() {
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setCursor(Qt::IBeamCursor);
}

void TextLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // applyColour() sets this label's palette, which itself raises a PaletteChange. The flag stops
    // that event from starting another round without end.
    if (event->type() == QEvent::PaletteChange && !applying_) applyColour();
}

void TextLabel::applyColour() {
    // The tone is relative to the text colour the window has now, not to a colour fixed once.
    const QPalette base = parentWidget() ? parentWidget()->palette() : QApplication::palette();
    // Taken from the parent's palette because the label's own already carries the colour written
    // by the previous call, so it no longer tells what the window uses.
    QColor colour = base.color(QPalette::WindowText);
    if (colour_) {
        // A tint fixed for one theme can fade into the other's background, or a card's.
        QColor under = base.color(QPalette::Window);
        // The innermost card wins, since its fill is what lies directly behind the text. With no
        // card among the ancestors, the window background set above stays.
        for (const QWidget* w = parentWidget(); w; w = w->parentWidget()) {
            if (const auto* card = dynamic_cast<const Card*>(w)) {
                under = card->fill(base);
                break;
            }
        }
        colour = legibleOn(*colour_, under);
    } else if (tone_ == Tone::secondary) {
        colour = secondaryTextColor(base);
    } else if (tone_ == Tone::tertiary) {
        colour.setAlpha(kTertiaryAlpha);
    }
    // setPalette() delivers its change event before it returns, so the flag has to be up around
    // the call and down again afterwards for later theme changes to get through.
    applying_ = true;
    QPalette p = palette();
    p.setColor(QPalette::WindowText, colour);
    p.setColor(QPalette::Text, colour);
    setPalette(p);
    applying_ = false;
}

QWidget* symbolLabel(std::string_view symbol, const QString& text, TextStyle style,
                     std::optional<QColor> colour, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* label = new TextLabel(text, style, Tone::primary, row);
    if (colour) label->setColour(*colour);
    label->setWordWrap(true);
    // The symbol is as tall as one line of the label's font. Aligned to the top, it stays beside
    // the first line when the text wraps.
    const int size = QFontMetrics(label->font()).height();
    layout->addWidget(new SymbolLabel(symbol, size, colour, row), 0, Qt::AlignTop);
    layout->addWidget(label, 1);
    row->setAccessibleName(text);
    return row;
}

Card::Card(QWidget* parent, std::optional<QColor> tint, int spacing)
    : QFrame(parent), tint_(tint), column_(new QVBoxLayout(this)) {
    column_->setContentsMargins(16, 16, 16, 16);
    column_->setSpacing(spacing);
    column_->setAlignment(Qt::AlignTop);
}

QColor Card::secondaryFill(const QPalette& palette) {
    const QColor window = palette.color(QPalette::Window);
    // Steps from the background towards the text colour, so a light window gets a darker card and
    // a dark one a lighter card. The share is 5% when the window's lightness is above 0.5 and 9%
    // otherwise; white with black text gives 0.95 per channel.
    return mixed(window, palette.color(QPalette::WindowText),
                 window.lightnessF() > 0.5 ? 0.05 : 0.09);
}

// The tint's alpha serves as its share of the mix, not as transparency: a tint with alpha 0.1 is
// blended as one tenth tint and nine tenths window background. Both paintEvent() and the labels'
// contrast check rely on this one result.
QColor Card::fill(const QPalette& palette) const {
    if (!tint_) return secondaryFill(palette);
    return mixed(palette.color(QPalette::Window), *tint_, tint_->alphaF());
}

// The fill is worked out at each paint, so a theme change needs no stored colour to be refreshed.
// QFrame's own painting is not called, so no frame is drawn.
void Card::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 14, 14);
    p.fillPath(path, fill(palette()));
}

}  // namespace kv
