/*
 * Builds the error and subscription values used around the cloud database and turns error codes
 * into text for the user. An error starts from a code and an optional technical detail; the user's
 * text is a fixed Italian sentence chosen by the code alone, so the detail never enters it. The
 * subscription factories set the kind together with the fields that belong to it.
 */
#include "platform/cloud/types.h"

namespace kv::cloud {

// Leaves retryAfterSeconds and serverRecord empty; a caller that needs them has to set them on the
// returned value.
Error makeError(ErrorCode code, std::string detail) {
    Error e;
    e.code = code;
    e.detail = std::move(detail);
    return e;
}

std::string Error::localizedDescription() const {
    // There is no default case, so a compiler that checks enum switches can point out a code added
    // without a text.
    switch (code) {
        case ErrorCode::internalError:
            return "Errore interno del database.";
        case ErrorCode::partialFailure:
            return "Alcuni elementi non sono stati salvati.";
        case ErrorCode::networkUnavailable:
            return "La rete non è disponibile.";
        case ErrorCode::networkFailure:
            return "Errore di rete.";
        case ErrorCode::serviceUnavailable:
            return "Il servizio non è disponibile. Riprova più tardi.";
        case ErrorCode::requestRateLimited:
            return "Troppe richieste. Riprova più tardi.";
        case ErrorCode::notAuthenticated:
            return "Nessun account configurato.";
        case ErrorCode::permissionFailure:
            return "Permesso negato.";
        case ErrorCode::unknownItem:
            return "Elemento non trovato.";
        case ErrorCode::invalidArguments:
            return "Richiesta non valida.";
        case ErrorCode::serverRecordChanged:
            return "Il record è stato modificato altrove.";
        case ErrorCode::incompatibleVersion:
            return "Il database è stato creato da una versione più recente.";
        case ErrorCode::operationCancelled:
            return "Operazione annullata.";
        case ErrorCode::changeTokenExpired:
            return "Il punto di lettura delle modifiche è scaduto.";
        case ErrorCode::batchRequestFailed:
            return "Operazione non eseguita: un altro elemento del gruppo non è riuscito.";
        case ErrorCode::badDatabase:
            return "Il database è danneggiato.";
        case ErrorCode::quotaExceeded:
            return "Spazio di archiviazione esaurito.";
        case ErrorCode::zoneNotFound:
            return "Zona non trovata.";
        case ErrorCode::limitExceeded:
            return "Richiesta troppo grande.";
        case ErrorCode::accountTemporarilyUnavailable:
            return "L'account non è disponibile al momento.";
        case ErrorCode::undecryptable:
            return "Campo cifrato non leggibile con questo account.";
    }
    // Reached for a number without an enumerator, such as 5 cast to ErrorCode, which the enum's
    // int base type permits.
    return "Errore sconosciuto.";
}

// firesOn combines FiresOn bits: creation and deletion together are 1 | 4 = 5. It is stored as
// given, without a check.
Subscription Subscription::query(std::string id, std::string recordType, ZoneID zone,
                                 std::uint8_t firesOn, NotificationInfo info) {
    Subscription s;
    s.subscriptionID = std::move(id);
    s.kind = SubscriptionKind::query;
    s.zoneID = std::move(zone);
    s.recordType = std::move(recordType);
    s.firesOn = firesOn;
    s.notificationInfo = std::move(info);
    return s;
}

// recordType stays empty and firesOn stays 0, as both belong to query subscriptions.
Subscription Subscription::zone(std::string id, ZoneID zone, NotificationInfo info) {
    Subscription s;
    s.subscriptionID = std::move(id);
    s.kind = SubscriptionKind::zone;
    s.zoneID = std::move(zone);
    s.notificationInfo = std::move(info);
    return s;
}

}  // namespace kv::cloud
