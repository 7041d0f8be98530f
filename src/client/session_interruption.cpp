#include "client/session_interruption.h"

#include <algorithm>
#include <cmath>

namespace kv::client {

bool SessionInterruption::ended() const {
    return std::holds_alternative<Stopped>(stage) || std::holds_alternative<Unreachable>(stage);
}

std::string SessionInterruption::title() const {
    if (std::holds_alternative<Stopped>(stage)) return "Riconnessione non riuscita";
    if (std::holds_alternative<Unreachable>(stage)) return "Computer non raggiungibile da qui";
    return "Sessione interrotta (" + description(cause) + ")";
}

std::string SessionInterruption::detail(Date now) const {
    if (const auto* r = std::get_if<Reconnecting>(&stage)) {
        std::string text = "Riconnessione in corso (" + description(r->route) + ")";
        if (attempts > 0)
            text +=
                ", tentativo " + std::to_string(attempts) + " di " + std::to_string(kMaxAttempts);
        return text + "…";
    }
    if (const auto* w = std::get_if<Waiting>(&stage)) {
        // Whole seconds, rounded up: "tra 0 s" would read as already late.
        const auto left = static_cast<long long>(std::ceil((w->until - now).count()));
        std::string text = "Nuovo tentativo tra " + std::to_string(std::max(left, 1LL)) + " s (" +
                           description(w->route) + ")";
        return lastError ? *lastError + "\n" + text : text;
    }
    if (const auto* s = std::get_if<Stopped>(&stage)) return s->text;
    if (const auto* u = std::get_if<Unreachable>(&stage)) return u->text;
    return "Nessuna rete: la riconnessione riparte quando torna.";
}

}  // namespace kv::client
