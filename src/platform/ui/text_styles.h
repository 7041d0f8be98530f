#pragma once

#include <QFont>

#include "platform/ui/text_colour.h"

namespace kv {

// The type scale our windows are laid out in; sizes are logical pixels.
enum class TextStyle {
    largeTitle,   // 26
    title1,       // 22
    title2,       // 17
    title3,       // 15
    headline,     // 13, bold
    body,         // 13
    callout,      // 12
    subheadline,  // 11
    footnote,     // 10
    caption,      // 10
    caption2,     // 10
};

QFont textFont(TextStyle style, bool bold = false);

}  // namespace kv
