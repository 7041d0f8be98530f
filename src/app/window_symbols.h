#pragma once

// Coloured symbols for the server's windows, by their symbol names ("lock.shield.fill", ...).

#include <QColor>
#include <QPixmap>

namespace kv::app {

// The symbol at `points` logical pixels, its opaque pixels in `colour`.
QPixmap symbolPixmap(const char* name, const QColor& colour, int points);

}  // namespace kv::app
