/*
 * Sets a pixel size and weight for the requested style on a copy of the application's font, so the
 * family and other attributes are whatever QApplication::font() holds at the time of the call.
 */
#include "platform/ui/text_styles.h"

#include <QApplication>

namespace kv {

QFont textFont(TextStyle style, bool bold) {
    int size = 13;
    switch (style) {
        case TextStyle::largeTitle:
            size = 26;
            break;
        case TextStyle::title1:
            size = 22;
            break;
        case TextStyle::title2:
            size = 17;
            break;
        case TextStyle::title3:
            size = 15;
            break;
        case TextStyle::headline:
            size = 13;
            // Overrides the argument: a headline comes out bold even when the caller passes false.
            bold = true;
            break;
        case TextStyle::body:
            size = 13;
            break;
        case TextStyle::callout:
            size = 12;
            break;
        case TextStyle::subheadline:
            size = 11;
            break;
        case TextStyle::footnote:
        case TextStyle::caption:
        case TextStyle::caption2:
            size = 10;
            break;
    }
    QFont font = QApplication::font();
    font.setPixelSize(size);
    font.setBold(bold);
    return font;
}

}  // namespace kv
