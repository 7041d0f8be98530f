// The secure channel's results: the session's path, the pairing code and its confirmation, and
// the texts for every way a connection fails.

#include <algorithm>
#include <cerrno>
#include <utility>

#include "client/connection_manager.h"
#include "platform/system/host_helpers.h"
#include "protocol/knock.h"

namespace kv::client {
namespace {

// What a computer not confirmed yet may say before the hello: its access key, a notice or two.
constexpr std::size_t kMaxHeldMessages = 8;
// The limit counts the encoded size of the held messages together, not of each one: with 4000
// bytes held, a message of 97 is refused even if few messages wait.
constexpr std::size_t kMaxHeldBytes = 4096;

}  // namespace

// The outcome depends on the state: during a resume the code ends the interruption, while
// connecting it is published for the user, and in any other phase it is dropped, so a late code
// cannot disturb a failed or live session.
void ConnectionManager::showPairingCode(const std::string& code) {
    // A reconnection resumes a pairing. A computer that asks for one no longer knows this
    // device: its panel must not be answered for a user who asked for nothing, so the attempt
    // leaves at once and a new pairing waits for the user's own connect.
    if (resuming_) {
        appendTrace("il computer non riconosce più questo dispositivo: riconnessione fermata");
        stopInterruption(kNewPairingNeededText, false);
        return;
    }
    if (phase_.kind != Phase::Kind::connecting) return;
    assign(pairingCode_, std::optional<std::string>(code), Property::pairingCode);
    // A person now has to read and compare codes, so the limit is longer than the 12 that
    // confirmPairingCode sets when just the computer's reply is awaited.
    armTimeout(75);
}

// Goes through shownProfile, so a computer known only from adverts counts too, and a saved one
// comes with its advert facts applied. The result is a copy, empty when no connection names a
// profile or when that profile has been removed meanwhile.
std::optional<MacProfile> ConnectionManager::connectingProfile() const {
    if (!connectingProfileID_) return std::nullopt;
    return shownProfile(*connectingProfileID_);
}

// Chooses the attempt that becomes the session. The first valid one is kept in peer_ and a
// different one that reports later is closed. The kept one then goes one of three ways: codes to
// confirm, refusal of an unpinned computer that asked nobody, or an immediate hello.
void ConnectionManager::secureChannelReady(const std::shared_ptr<PeerConnection>& attempt) {
    if (peer_) {
        // A repeated report from the session's own connection is ignored, since closing it would
        // end the session it carries.
        if (attempt != peer_) closeSilently(attempt);
        return;
    }
    // An attempt cancelled while its report was on the way is no longer part of the connection.
    const bool current = std::find(attempts_.begin(), attempts_.end(), attempt) != attempts_.end();
    // A resume passes in whatever phase is shown, because it need not be in the connecting phase.
    if (!current || (phase_.kind != Phase::Kind::connecting && !resuming_)) {
        closeSilently(attempt);
        return;
    }
    // Tested before peer_ is set, so a resume that meets an approval request leaves no session
    // behind. showPairingCode stops the same case when the code is what arrives first.
    if (resuming_ && attempt->sawApprovalRequired()) {
        closeSilently(attempt);
        attempts_.clear();
        stopInterruption(kNewPairingNeededText, false);
        return;
    }
    // The losing attempts need no close here: when one of them still reports, the peer_ test at
    // the top closes it.
    attempts_.clear();
    peer_ = attempt;

    const auto profile = connectingProfile();
    // The computer asked its user to approve: the codes are compared here too, whatever became
    // of the profile meanwhile.
    if (attempt->sawApprovalRequired()) {
        // When the channel has no code to give, one already published by showPairingCode stays on
        // screen.
        if (auto code = attempt->pendingPairingCode())
            assign(pairingCode_, std::optional<std::string>(*code), Property::pairingCode);
        assign(pairingNeedsConfirmation_, true, Property::pairingNeedsConfirmation);
        // No limit runs while the user compares the codes. The hello is held back as well:
        // confirmPairingCode sends it and arms a new limit.
        timeout_.cancel();
        attachDecoder(attempt);
        recordNetworkPath(attempt);
        return;
    }
    // Without a pinned fingerprint there is nothing to compare the computer's identity with, so
    // the user's comparison of codes is the one check available. A channel that came up without it
    // is refused, except for VNC profiles.
    if (profile && !profile->vnc && !profile->pinnedFingerprint) {
        // Done before the close, because the path is read from the connection itself.
        recordNetworkPath(attempt);
        closeSilently(attempt);
        peer_.reset();
        assign(pairingCode_, std::optional<std::string>(), Property::pairingCode);
        setPhase(Phase::failed(
            "⚠︎ Il computer ha risposto senza chiedere conferma del codice: connessione "
            "bloccata. "
            "Se è il tuo computer, rimuovi questo dispositivo dalle sue Preferenze e riprova."));
        return;
    }
    // No approval is pending on this path, so a code left from the handshake is taken down.
    assign(pairingCode_, std::optional<std::string>(), Property::pairingCode);
    attachDecoder(attempt);
    // The route is looked up while the hello travels.
    sendHello();
    recordNetworkPath(attempt);
}

// Opens the session on peer_ and then handles what holdBeforeHello kept. It runs at once when no
// approval was asked for, and otherwise after the user has confirmed the code.
void ConnectionManager::sendHello() {
    if (!peer_) return;
    ClientHello hello;
    hello.deviceName = deviceName();
    hello.protocolVersion = 2;
    if (accessRequest_) hello.accessRequestCode = accessRequest_->code;
    // On failure helloSentOn_ keeps its old value and the held messages stay held, so nothing from
    // the computer is handled without a hello.
    if (!peer_->sendControl(msg::Hello{hello})) {
        logger_.error("hello non codificabile: nulla inviato");
        return;
    }
    // Recorded before the held messages are handled, so that code reached through handle finds the
    // hello noted for this connection.
    helloSentOn_ = peer_;
    heldBytes_ = 0;
    // std::exchange empties the member before the first message is handled, so handling may add to
    // heldBeforeHello_ or clear it without disturbing this loop.
    for (const auto& message : std::exchange(heldBeforeHello_, {})) handle(message);
}

// Keeps a message for sendHello while both limits hold. The first message beyond either one ends
// the connection and discards those already held, so a partial set is never handled.
void ConnectionManager::holdBeforeHello(const ControlMessage& message) {
    const auto json = encodeControlMessage(message);
    // A message that cannot be encoded counts as 4097 bytes, one over the limit, so the test below
    // refuses it even when nothing is held.
    const std::size_t size = json ? json->size() : kMaxHeldBytes + 1;
    if (heldBeforeHello_.size() < kMaxHeldMessages && heldBytes_ + size <= kMaxHeldBytes) {
        heldBytes_ += size;
        heldBeforeHello_.push_back(message);
        return;
    }
    appendTrace("troppi dati dal computer prima della conferma del codice");
    heldBeforeHello_.clear();
    heldBytes_ = 0;
    endWithText(
        "Il computer ha inviato troppi dati prima della conferma del codice: connessione "
        "chiusa.");
}

// A lookup supplied in services_ replaces the system one completely, also when it finds nothing.
// Otherwise both the interface's name and its type must be known, and a name without a type gives
// no route.
std::optional<NetworkInterface> ConnectionManager::routeOf(const std::string& address) const {
    if (services_.routeOf) return services_.routeOf(address);
    auto name = outgoingInterface(address);
    if (!name) return std::nullopt;
    auto type = kv::interfaceType(*name);
    if (!type) return std::nullopt;
    return NetworkInterface{*name, *type};
}

// Sorts the route into VPN, cellular, peer to peer or none of them, with at most one flag true.
// connectedVia builds its text from the results.
void ConnectionManager::recordNetworkPath(const std::shared_ptr<PeerConnection>& connection) {
    std::optional<std::string> address;
    const std::string host = connection->connection().remoteHost();
    // With an empty host the address stays unset, no route is looked up, and the peer to peer flag
    // follows peerToPeerOnly_ alone.
    if (!host.empty()) address = normalizeHost(host);
    const auto route = address ? routeOf(*address) : std::nullopt;
    sessionRoute_ = route;
    const bool vpn = route && route->type == InterfaceType::other;
    const bool cellular = route && route->type == InterfaceType::cellular;
    bool peerToPeer = false;
    if (!vpn && !cellular) {
        // rfind at position 0 is a prefix test: awdl0 and llw0 match, en0 does not. A route such
        // as en0 can still count as peer to peer below, when the address is local and
        // peerToPeerOnly_ is set.
        const bool awdl =
            route && (route->name.rfind("awdl", 0) == 0 || route->name.rfind("llw", 0) == 0);
        peerToPeer = awdl || ((!address || isLocalNetworkHost(*address)) && peerToPeerOnly_);
    }
    assign(viaVPN_, vpn, Property::viaVPN);
    assign(remoteAddress_, address, Property::remoteAddress);
    assign(sessionOnCellular_, cellular, Property::sessionOnCellular);
    assign(sessionPeerToPeer_, peerToPeer, Property::sessionPeerToPeer);
    appendTrace("percorso: interfaccia " + (route ? route->name : std::string("?")) +
                ", indirizzo " + address.value_or("?") +
                ", Peer to Peer=" + (peerToPeer ? "true" : "false"));
}

// The user's yes. The fingerprint is pinned and saved before the hello leaves, so a later attempt
// finds a pin in secureChannelReady. Without a waiting code or a connection the call does nothing.
void ConnectionManager::confirmPairingCode() {
    if (!pairingNeedsConfirmation_ || !peer_) return;
    if (auto identity = peer_->peerIdentity()) {
        // If the profile was removed meanwhile there is nowhere to keep the pin, and the session
        // still starts.
        if (auto profile = connectingProfile()) {
            profile->pinnedFingerprint = identity->fingerprint();
            saveProfile(*profile);
        }
    }
    assign(pairingNeedsConfirmation_, false, Property::pairingNeedsConfirmation);
    assign(pairingCode_, std::optional<std::string>(), Property::pairingCode);
    armTimeout(12);
    sendHello();
}

// The failed phase is set last, so that nothing disconnect does to the phase can replace this
// text.
void ConnectionManager::cancelPairing() {
    assign(pairingNeedsConfirmation_, false, Property::pairingNeedsConfirmation);
    disconnect();
    setPhase(Phase::failed("Abbinamento annullato: i codici non coincidevano."));
}

// No security error means the fault lies in reaching the computer. The cryptographic errors share
// the text after the switch, which has no default label so that a compiler can warn about an
// enumerator added later.
std::string ConnectionManager::failureText(std::optional<SecureChannelError> error) const {
    if (!error) return unreachableExplanation();
    switch (*error) {
        case SecureChannelError::untrustedServer:
            return "⚠︎ L'identità del computer non corrisponde a quella abbinata: connessione "
                   "bloccata (possibile intercettazione). Se hai reinstallato Korvaline sul "
                   "computer, rimuovi l'abbinamento nelle Impostazioni.";
        case SecureChannelError::rejected:
            return "Richiesta rifiutata sul computer.";
        case SecureChannelError::pairingTimeout:
            return "Richiesta non confermata sul computer.";
        case SecureChannelError::protocolViolation:
        case SecureChannelError::badSignature:
        case SecureChannelError::decryptFailed:
            break;
    }
    return "⚠︎ Verifica crittografica fallita: connessione bloccata.";
}

// The order matters: a security failure, or a transport that never came up, is explained before
// the socket error is looked at. With the transport up, ETIMEDOUT gives the interrupted text,
// while ECONNRESET and EPIPE fall through to the last one, as a close by the computer.
std::string ConnectionManager::closedAttemptText(const std::optional<PeerError>& error) const {
    if (securityFailure_ || !transportUp_) return failureText(securityFailure_);
    if (error && error->isNetwork() && error->networkError) {
        const int code = error->networkError->code;
        if (code == EMSGSIZE)
            return "Il computer ha inviato un messaggio troppo grande: connessione chiusa.";
        if (code != ECONNRESET && code != EPIPE)
            return "La connessione con il computer si è interrotta prima che la sessione "
                   "iniziasse.";
    }
    return "Il computer ha chiuso la connessione prima che la sessione iniziasse: potrebbe "
           "averla rifiutata, oppure sulla porta ascolta un altro programma.";
}

// transportUp_ and peer_ tell how far the attempt came: no transport, a transport without a secure
// channel, or a channel whose session request got no answer.
std::string ConnectionManager::timedOutAttemptText() const {
    if (!transportUp_) return unreachableExplanation();
    if (!peer_)
        return "Il computer ha accettato la connessione ma non ha completato l'handshake "
               "sicuro: forse sulla porta ascolta un altro programma, o Korvaline sul computer è "
               "bloccato.";
    return "Il computer non ha risposto alla richiesta di sessione: riprova, o riavvia Korvaline "
           "sul computer.";
}

// The first cause that fits wins, so each test relies on the earlier ones having failed. It starts
// with this device's own discovery trouble and ends with remote access and VPN.
std::string ConnectionManager::unreachableExplanation() const {
    if (localNetworkDenied_ && onLocalNetwork_)
        return "Korvaline non può usare la rete locale: avahi-daemon manca o rifiuta le "
               "richieste, quindi non vede né raggiunge il computer di casa. Installa e avvia "
               "avahi-daemon.";
    const auto profile = selectedProfile();
    if (profile && isOnLocalNetwork(*profile))
        return "Il computer è in rete ma non risponde: controlla che Korvaline sia aperto sul "
               "computer come Server.";
    if (!profile) return "Nessun computer selezionato.";
    if (seenOnThisNetwork(*profile)) return kNotAnsweringHereText;
    const remote_access::RemoteEndpoint* card = nullptr;
    if (profile->pinnedFingerprint) {
        if (auto it = remoteEndpoints_.find(*profile->pinnedFingerprint);
            it != remoteEndpoints_.end())
            card = &it->second;
    }
    // Past this line there is a card, an active VPN or both. The card's texts come first, and the
    // VPN text at the end serves the case without a card.
    if (!card && !vpnActive_) return kAwayWithoutRemoteAccessText;
    if (card) {
        // A card was looked up by the pinned fingerprint, so the fingerprint is present here.
        const bool hasKey = accessKey(*profile->pinnedFingerprint).has_value();
        // A card with neither a public host nor punch support skips this and the next two texts,
        // even without a key.
        if ((card->publicHost || card->supportsPunch()) && !hasKey)
            return "Questo dispositivo non ha ancora la chiave d'accesso da Internet: collegati "
                   "una volta dal Wi‑Fi di casa, poi funzionerà ovunque.";
        if (card->supportsPunch() && punchFailure_)
            return "Collegamento automatico non riuscito: " + *punchFailure_;
        if (card->supportsPunch())
            return "Il collegamento automatico non è riuscito: il computer potrebbe essere "
                   "spento o in stop, oppure questa rete blocca i collegamenti diretti. Riprova, "
                   "cambia rete, o sul computer attiva UPnP nell'app del router (in alternativa "
                   "Tailscale).";
        return "Il computer è configurato per l'accesso remoto ma non risponde: verifica che "
               "sia acceso, sveglio e con la porta aperta sul router (computer: «Accesso da "
               "fuori casa…» › Ripeti verifiche).";
    }
    return "VPN attiva, ma il computer non risponde: verifica che il computer sia acceso, "
           "connesso alla stessa VPN, e che Korvaline sia aperto come Server.";
}

// Unpins computers whose card no longer lists this device's key. A missing pin, card, key list or
// local key proves nothing, so such a profile is left alone.
void ConnectionManager::forgetRevokedPairings() {
    // The changes gather in a copy and setProfiles runs once at the end, so several revocations
    // make one update and no change makes none.
    std::vector<MacProfile> list = profiles_;
    bool changed = false;
    for (MacProfile& profile : list) {
        if (!profile.pinnedFingerprint) continue;
        auto card = remoteEndpoints_.find(*profile.pinnedFingerprint);
        if (card == remoteEndpoints_.end() || !card->second.authorizedKeyIDs) continue;
        auto key = accessKey(*profile.pinnedFingerprint);
        if (!key) continue;
        const auto& ids = *card->second.authorizedKeyIDs;
        if (std::find(ids.begin(), ids.end(), Knock::keyID(*key)) != ids.end()) continue;
        // The card must be more than 60 seconds newer than the last connection, as an older one
        // may not reflect it yet. After a connection at 12:00:00, a card from 12:00:40 is ignored
        // and one from 12:01:01 counts. A profile without a connection date uses the distant past,
        // so its card passes.
        const Date connected = profile.lastConnected.value_or(kDistantPast);
        if (!(card->second.updatedAt > connected + Seconds(60.0))) continue;
        // The key goes first, while the fingerprint that names it is still in the profile.
        removeAccessKey(*profile.pinnedFingerprint);
        profile.pinnedFingerprint.reset();
        changed = true;
    }
    if (changed) setProfiles(std::move(list));
}

// The tests run in order of priority, and the local network is what remains when none of them
// holds.
std::string ConnectionManager::connectedVia() const {
    if (viaVPN_) return "Connesso via VPN";
    if (sessionPeerToPeer_) return "Connesso tramite Peer to Peer";
    if (isInternetSession()) return "Connesso da Internet";
    return "Connesso in rete locale";
}

}  // namespace kv::client
