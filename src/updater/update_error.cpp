/*
 * Maps each kind of update error to the Italian sentence the user reads. Only unsupportedSystem
 * and other put `detail` into that sentence, so a reason stored with any other kind never shows.
 */
#include "updater/update_error.h"

namespace kv::updater {

std::string UpdateError::text() const {
    switch (kind) {
        // With "15" in `detail` the text reads "Questa versione richiede il sistema 15 o
        // successivo."; an empty `detail` would leave a gap in the sentence.
        case Kind::unsupportedSystem:
            return "Questa versione richiede il sistema " + detail + " o successivo.";
        case Kind::network:
            return "Impossibile contattare il server degli aggiornamenti.";
        case Kind::invalidFeed:
            return "Le informazioni sull'aggiornamento non sono valide.";
        case Kind::notSignedLocally:
            return "Questa copia di Korvaline non è firmata con una chiave di rilascio: gli "
                   "aggiornamenti automatici non sono disponibili.";
        case Kind::corruptDownload:
            return "Il file scaricato non corrisponde all'aggiornamento pubblicato: nessuna "
                   "modifica è "
                   "stata fatta.";
        case Kind::diskImage:
            return "Impossibile aprire l'archivio scaricato.";
        case Kind::badSignature:
            return "La firma del nuovo Korvaline non è valida o non è dello stesso sviluppatore: "
                   "aggiornamento annullato.";
        case Kind::helper:
            return "Impossibile avviare l'installazione.";
        case Kind::diskFull:
            return "Spazio su disco insufficiente per installare l'aggiornamento.";
        case Kind::cancelled:
            return {};
        case Kind::other:
            return detail;
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler's
    // switch warning can point out a newly added kind.
    return {};
}

}  // namespace kv::updater
