/*
 * Builds the Italian sentence for a VNCError from its kind, adding the payload's text for kinds
 * that carry detail.
 */
#include "viewer/vnc_error.h"

namespace kv {

std::string VNCError::description() const {
    // Either branch yields a temporary string, which this reference keeps alive until return.
    const std::string& what = payload ? *payload : std::string();
    switch (kind) {
        case Kind::authFailed:
            return payload ? "Credenziali errate: " + what : "Credenziali errate.";
        case Kind::unsupported:
            return "Il computer usa una modalità VNC non supportata (" + what + ").";
        case Kind::protocolError:
            return "Errore VNC (" + what + ").";
        case Kind::closed:
            return "Connessione VNC chiusa.";
        case Kind::needsUsername:
            return "Il computer richiede nome utente e password dell'account.";
    }
    // Reached only when kind holds none of the enumerators.
    return "Connessione VNC chiusa.";
}

}  // namespace kv
