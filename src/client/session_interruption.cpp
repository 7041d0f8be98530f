/*
 * Words the state of a lost connection for the user, in Italian. Each text is worked out from the
 * current stage, together with the cause, the attempt count and the last error, and nothing is
 * stored or changed. ended() decides whether title() still names the cause.
 */
#include "client/session_interruption.h"

#include <algorithm>
#include <cmath>

namespace kv::client {

bool SessionInterruption::ended() const {
    return std::holds_alternative<Stopped>(stage) || std::holds_alternative<Unreachable>(stage);
}

std::string SessionInterruption::headline() const {
    if (std::holds_alternative<Stopped>(stage)) return "Riconnessione terminata";
    if (std::holds_alternative<Unreachable>(stage)) return "Computer non raggiungibile da qui";
    return "Sessione interrotta";
}

std::string SessionInterruption::title() const {
    return ended() ? headline() : headline() + " (" + description(cause) + ")";
}

std::string SessionInterruption::detail(std::optional<Date> now) const {
    const std::string tries = std::to_string(attempts) + " di " + std::to_string(kMaxAttempts);
    // Before the first counted attempt the number is left out; with attempts at 2 the line ends in
    // "tentativo 2 di 5".
    if (const auto* r = std::get_if<Reconnecting>(&stage)) {
        const std::string line = "Riconnessione in corso (" + description(r->route) + ")";
        return attempts > 0 ? line + ", tentativo " + tries : line;
    }
    if (const auto* w = std::get_if<Waiting>(&stage)) {
        const std::string route = " (" + description(w->route) + ")";
        if (!now) return "Tentativo " + tries + " non riuscito: nuovo tentativo a breve" + route;
        // Whole seconds, rounded up: "tra 0 s" would read as already late.
        const auto left = static_cast<long long>(std::ceil((w->until - *now).count()));
        // At least 1, for a date already reached: 4.2 seconds left show as 5, while 0.2 seconds
        // overdue round up to 0 and show as 1.
        const std::string text =
            "Nuovo tentativo tra " + std::to_string(std::max(left, 1LL)) + " s" + route;
        return lastError ? *lastError + "\n" + text : text;
    }
    if (const auto* s = std::get_if<Stopped>(&stage)) return s->text;
    if (const auto* u = std::get_if<Unreachable>(&stage)) return u->text;
    // WaitingForNetwork is the one stage left here; a new stage would need its own branch above or
    // it would show this text.
    return "In attesa di una rete per riconnettersi";
}

}  // namespace kv::client
