#pragma once

// Text colours that stay legible (WCAG AA, 4.5:1) in the light and the dark palette and follow a
// switch between them while the windows are open. Main thread only.

#include <QColor>
#include <functional>

class QPalette;
class QWidget;

namespace kv {

// Faded text still reads at 4.5:1 on the window and on the cards drawn over it, in both palettes.
inline constexpr int kSecondaryAlpha = 184;
inline constexpr int kTertiaryAlpha = 176;

// The secondary style: the palette's window text at kSecondaryAlpha.
QColor secondaryTextColor(const QPalette& palette);

// The contrast of two opaque colours as WCAG counts it, 1 to 21.
double contrastRatio(const QColor& a, const QColor& b);
// `colour` darkened (on a light background) or lightened (on a dark one) until it reads at
// `ratio` on `background`: a tint such as orange stays recognisable and legible in both themes.
QColor legibleOn(QColor colour, const QColor& background, double ratio = 4.5);

// The widget's text colour worked out from the palette of the widget it sits in, now and again
// whenever that palette changes (a switch between light and dark, a selected card). A second
// call replaces the first.
void followTextColour(QWidget* widget, std::function<QColor(const QPalette& around)> colour);

// Secondary text: the surrounding text colour faded to `alpha` (of 255), following the palette.
void setSecondaryText(QWidget* widget, int alpha = kSecondaryAlpha);
// Text in a tint (orange for a warning, green for success, red on a destructive button), kept
// legible on what the widget paints over (the window, a button's face) in both palettes.
void setTintedText(QWidget* widget, const QColor& tint);

}  // namespace kv
