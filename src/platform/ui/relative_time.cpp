/*
 * Words the distance between two dates by walking a table of units from longest to shortest and
 * stopping at the first that fits at least once. The table holds the wording; the function only
 * picks from it and adds "fa" or "tra".
 */
#include "platform/ui/relative_time.h"

#include <array>
#include <cmath>
#include <cstdint>

namespace kv {
namespace {

struct Unit {
    double seconds;
    const char* one;
    const char* many;
    // Named forms for -2, -1, +1 and +2 units; null where the language has none.
    std::array<const char*, 4> named;
};

// Months and years by their mean length: the distance is an elapsed time, not a calendar walk.
constexpr std::array<Unit, 7> kUnits{{
    {365.2425 * 86400, "anno", "anni", {nullptr, "anno scorso", "anno prossimo", nullptr}},
    {30.436875 * 86400, "mese", "mesi", {nullptr, "mese scorso", "mese prossimo", nullptr}},
    {7 * 86400.0,
     "settimana",
     "settimane",
     {nullptr, "settimana scorsa", "settimana prossima", nullptr}},
    {86400.0, "giorno", "giorni", {"l\u2019altro ieri", "ieri", "domani", "dopodomani"}},
    {3600.0, "ora", "ore", {nullptr, nullptr, nullptr, nullptr}},
    {60.0, "minuto", "minuti", {nullptr, nullptr, nullptr, nullptr}},
    {1.0, "secondo", "secondi", {nullptr, nullptr, nullptr, nullptr}},
}};

}  // namespace

QString relativeTimeText(Date then, Date now) {
    const double distance = then.sinceReference - now.sinceReference;
    if (!std::isfinite(distance)) return QStringLiteral("ora");
    const double size = std::fabs(distance);
    for (const Unit& unit : kUnits) {
        // Rounds down: 36 hours ago is one whole day, "ieri".
        const double whole = std::floor(size / unit.seconds);
        if (whole < 1) continue;
        // The cap keeps the cast within the integer's range.
        const auto count = static_cast<std::int64_t>(std::fmin(whole, 1e15));
        const bool past = distance < 0;
        if (count <= 2) {
            // Slots run -2, -1, +1, +2: two days ahead takes slot 3, "dopodomani", while two hours
            // ago finds null there and falls through to "2 ore fa".
            const std::size_t slot = past ? (count == 2 ? 0 : 1) : (count == 1 ? 2 : 3);
            if (const char* named = unit.named[slot]) return QString::fromUtf8(named);
        }
        const QString amount = QStringLiteral("%1 %2").arg(count).arg(
            QString::fromUtf8(count == 1 ? unit.one : unit.many));
        return past ? amount + QStringLiteral(" fa") : QStringLiteral("tra ") + amount;
    }
    // Less than a second either way.
    return QStringLiteral("ora");
}

}  // namespace kv
