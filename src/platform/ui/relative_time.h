#pragma once

#include <QString>

#include "platform/runtime/time.h"

namespace kv {

// `then` against `now` in Italian, in named form where the language has a word ("ieri",
// "domani", "settimana scorsa", "ora") and otherwise with the whole unit spelled out ("3 ore fa",
// "tra 2 minuti"). The largest whole unit of the distance is used, as a desktop's relative dates
// read; Qt has no such formatter.
QString relativeTimeText(Date then, Date now);

}  // namespace kv
