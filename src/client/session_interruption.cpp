#include "client/session_interruption.h"

#include <algorithm>
#include <cmath>

namespace kv::client {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

bool SessionInterruption::ended() const {
    return std::holds_alternative<Stopped>(stage) || std::holds_alternative<Unreachable>(stage);
}

std::string SessionInterruption::title() const {
    if (std::holds_alternative<Stopped>(stage)) return "Riconnessione non riuscita";
    if (std::holds_alternative<Unreachable>(stage)) return "Computer non raggiungibile da qui";
    return "Sessione interrotta (" + description(cause) + ")";
}

std::string SessionInterruption::detail(Date now) const {
    return std::visit(
        Overloaded{
            [&](const Reconnecting& r) {
                std::string text = "Riconnessione in corso (" + description(r.route) + ")";
                if (attempts > 0)
                    text += ", tentativo " + std::to_string(attempts) + " di " +
                            std::to_string(kMaxAttempts);
                return text + "…";
            },
            [&](const Waiting& w) {
                // Whole seconds, rounded up: "tra 0 s" would read as already late.
                const auto left = static_cast<long long>(std::ceil((w.until - now).count()));
                std::string text = "Nuovo tentativo tra " + std::to_string(std::max(left, 1LL)) +
                                   " s (" + description(w.route) + ")";
                return lastError ? *lastError + "\n" + text : text;
            },
            [](const Stopped& s) { return s.text; },
            [](const Unreachable& u) { return u.text; },
            [](const WaitingForNetwork&) {
                return std::string("Nessuna rete: la riconnessione riparte quando torna.");
            },
        },
        stage);
}

}  // namespace kv::client
