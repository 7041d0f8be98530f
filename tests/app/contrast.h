#pragma once

// How legible a window's texts are as the window draws them, by WCAG's contrast ratio (1 to 21;
// AA asks 4.5 of body text).

#include <QString>
#include <QWidget>
#include <string>
#include <vector>

namespace kv::test {

// The lowest contrast of the widget's text against what lies under it: the text colour of its
// palette (composed over each background pixel when translucent) against every pixel of its area
// in a grab of its window taken with the widget itself drawn invisible.
double textContrast(QWidget& widget);

struct IllegibleText {
    QString text;
    double contrast;
};

// Every visible label of the window with a text that reads below `minimum`.
std::vector<IllegibleText> illegibleTexts(QWidget& window, double minimum = 4.5);

// Shows the window in the light palette, then switches the application to the dark one while it
// stays open, as the "Tema" setting does; saves a screenshot of each (<name>-light.png,
// <name>-dark.png) and lists every text under 4.5:1 as "<theme>: «text» ratio". The light
// palette is the application's again afterwards.
std::vector<std::string> illegibleInBothThemes(QWidget& window, const char* name);

// Every visible unchecked check box of the window whose box edge reads under 3:1 (WCAG's
// non-text contrast) against what lies around the box, as "«text» ratio"; in the light palette,
// then the dark one, each saved as a screenshot (<name>-light.png, <name>-dark.png), as
// illegibleInBothThemes does.
std::vector<std::string> faintCheckBoxesInBothThemes(QWidget& window, const char* name);

}  // namespace kv::test
