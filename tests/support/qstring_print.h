#pragma once

#include <QString>
#include <ostream>

// GoogleTest shows a QString it cannot print as raw bytes: failures show the text instead.
inline void PrintTo(const QString& text, std::ostream* out) { *out << text.toStdString(); }
