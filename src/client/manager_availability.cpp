// Whether the selected computer can be reached now, and how, in one line for the user: computed
// on demand from the observable state, so a view that reads them again on
// `Property::availability` is always current.

#include <cmath>

#include "client/connection_manager.h"
#include "platform/runtime/text.h"

namespace kv::client {

namespace {

using namespace std::chrono_literals;
using remote_access::RemoteEndpoint;

// A pong older than this no longer says the computer is there.
// A card is refreshed by the computer's heartbeat every few seconds; older, it has stopped.
constexpr Seconds kCardFreshness{20};
// For this long a busy reply outranks the other sources in busyController. After it,
// availabilityLine can still fall back on the same reply while a cooldown runs.
constexpr Seconds kBusyReplyLifetime{20};

// The computer's own condition of the local network here is Avahi, not a permission.
constexpr const char* kLocalNetworkDeniedLine =
    "Korvaline non vede la rete di casa: installa e avvia avahi-daemon";
constexpr const char* kSearchingLine = "Cerco il computer nella rete…";
constexpr const char* kClosedLine = "Fuori casa: Korvaline è chiuso sul computer";
constexpr const char* kSilentLine =
    "Fuori casa: il computer non risponde (spento, in stop o Korvaline chiuso)";
constexpr const char* kReadyLine = "Pronto per l'accesso da remoto";

// Age plays no part here: callers test the freshness themselves, and reachabilityLine asks this
// first, so an old card that says offline still reads as closed rather than silent.
bool isClosed(const RemoteEndpoint& card) { return card.online == false; }

}  // namespace

// The cases must stay in step with the state the functions below read. A property newly used for
// the line but left out here falls to the default, and its change is then not counted as a change
// of availability.
bool ConnectionManager::isAvailabilityInput(Property p) {
    switch (p) {
        case Property::phase:
        case Property::profiles:
        case Property::transientProfiles:
        case Property::selectedID:
        case Property::discoveredNames:
        case Property::lanControllers:
        case Property::vpnActive:
        case Property::onLocalNetwork:
        case Property::peerToPeerOnly:
        case Property::localNetworkDenied:
        case Property::remoteEndpoints:
        case Property::viaVPN:
        case Property::remoteAddress:
        case Property::sessionOnCellular:
        case Property::sessionPeerToPeer:
        case Property::accessRequest:
        case Property::busyReplies:
        case Property::cooldownSignal:
        case Property::probe:
        case Property::probeController:
            return true;
        default:
            return false;
    }
}

// Needs a pinned fingerprint and a stored access key in both branches. A presence answer decides
// before the card does: an answer of false wins over a fresh card, and the card counts when there
// is no answer. A card updated 19 s ago passes, one of exactly 20 s does not.
bool ConnectionManager::canReachAutomatically(const MacProfile& profile) const {
    if (!profile.pinnedFingerprint) return false;
    const bool keyStored = accessKey(*profile.pinnedFingerprint).has_value();
    if (auto answer = presenceAnswer(profile)) return *answer && keyStored;
    auto card = remoteEndpoints_.find(*profile.pinnedFingerprint);
    return card != remoteEndpoints_.end() && !isClosed(card->second) &&
           now() - card->second.updatedAt < kCardFreshness && keyStored;
}

// Sources are tried in order: a recent busy reply, the local advert, the presence probe, the cloud
// card. Once the computer is seen locally or its presence is confirmed, that source is final: if
// it names nobody the result is empty, and an older card is not consulted.
std::optional<std::string> ConnectionManager::busyController(const MacProfile& profile) {
    if (phase_.kind == Phase::Kind::connected) return std::nullopt;
    if (auto reply = busyReplies_.find(profile.id); reply != busyReplies_.end() &&
                                                    now() - reply->second.at < kBusyReplyLifetime &&
                                                    !reply->second.controller.empty())
        return reply->second.controller;
    // The own tag is read only for a named controller: it may mean reading the identity.
    auto other = [this](const std::optional<std::string>& name,
                        const std::optional<std::string>& tag) -> std::optional<std::string> {
        // An empty name counts as no controller, the same as a missing one.
        if (!name || name->empty()) return std::nullopt;
        return otherController(name, tag, tag ? deviceTag() : std::nullopt);
    };
    if (isOnLocalNetwork(profile)) {
        // The lookup uses the service name as the current adverts give it, not the one stored in
        // the profile, which may differ.
        const std::optional<std::string> service = applyAdvertFacts(profile).serviceName;
        auto seen = service ? lanControllers_.find(*service) : lanControllers_.end();
        if (seen == lanControllers_.end()) return std::nullopt;
        return other(seen->second.name, seen->second.tag);
    }
    // Compared with true because the answer has three states: both a missing answer and a negative
    // one go on to the card.
    if (presenceAnswer(profile) == true) {
        if (!probeController_) return std::nullopt;
        return other(probeController_->name, probeController_->tag);
    }
    if (!profile.pinnedFingerprint) return std::nullopt;
    auto card = remoteEndpoints_.find(*profile.pinnedFingerprint);
    // Same limit as in canReachAutomatically: at exactly kCardFreshness the card is already stale,
    // and the controller it names no longer counts.
    if (card == remoteEndpoints_.end() || isClosed(card->second) ||
        !(now() - card->second.updatedAt < kCardFreshness))
        return std::nullopt;
    return other(card->second.controller, card->second.controllerTag);
}

// A stored end that has passed is reported as none, so callers need not compare it with the clock.
std::optional<Date> ConnectionManager::cooldownEnd(const QUuid& id) const {
    auto until = storedCooldownEnd(id);
    if (until && *until > now()) return until;
    return std::nullopt;
}

bool ConnectionManager::needsPairing(const MacProfile& profile) {
    return !profile.vnc && !profile.pinnedFingerprint;
}

// Rounds up and never goes under one: 61 s gives 2, 60 s gives 1. Zero or a negative rest also
// gives 1, which can happen because availabilityLine reads the clock again after cooldownEnd has
// compared it.
std::int64_t ConnectionManager::cooldownMinutes(Seconds left) {
    const auto minutes = static_cast<std::int64_t>(std::ceil(left.count() / 60.0));
    return minutes < 2 ? 1 : minutes;
}

// The user's own pending request comes first, then whoever holds the computer, then plain
// reachability. The remaining wait is shown just beside a controller's name; without a name it is
// left out.
std::string ConnectionManager::availabilityLine(const MacProfile& profile) {
    if (accessRequest_ && accessRequest_->profileID == profile.id) {
        if (!accessRequest_->waiting) return "Invio della richiesta d'accesso…";
        const std::string& code = accessRequest_->code;
        // Splits the code for reading: 123456 becomes "123 456". Taking the minimum keeps size
        // minus half from wrapping below zero when the code is shorter than three characters.
        const std::size_t half = std::min<std::size_t>(3, code.size());
        return "Richiesta inviata: sul computer deve comparire il codice " + code.substr(0, half) +
               " " + code.substr(code.size() - half);
    }
    const std::optional<Date> end = cooldownEnd(profile.id);
    const std::string wait =
        end ? " · nuova richiesta tra " + std::to_string(cooldownMinutes(*end - now())) + " min"
            : std::string();
    std::optional<std::string> name = busyController(profile);
    // After a refusal the computer's last answer names who holds it, however long ago it came,
    // until the computer is seen again (free, its wait is lifted): the line keeps the refusal's
    // promise.
    if (!name && end && phase_.kind != Phase::Kind::connected && !isOnLocalNetwork(profile) &&
        presenceAnswer(profile) != true) {
        if (auto reply = busyReplies_.find(profile.id);
            reply != busyReplies_.end() && !reply->second.controller.empty())
            name = reply->second.controller;
    }
    if (name) return "Computer già in uso da " + inGuillemets(*name) + wait;
    return reachabilityLine(profile);
}

// The first match wins, from the nearest path to the farthest: local network, Peer to Peer,
// presence answer, card, VPN. Moving a test changes which line appears when several hold at once.
std::string ConnectionManager::reachabilityLine(const MacProfile& profile) {
    if (localNetworkDenied_ && onLocalNetwork_) return kLocalNetworkDeniedLine;
    const bool local = isOnLocalNetwork(profile);
    const bool peerToPeer = isPeerToPeerReachable(profile);
    // A computer still to be paired that is near by neither path leaves this block without a line
    // and goes on to the remote tests below.
    if (needsPairing(profile)) {
        if (local) return "In rete locale, da abbinare: confermerai un codice sul computer";
        if (peerToPeer) return "Peer to Peer, da abbinare: confermerai un codice sul computer";
    } else {
        if (local) return "Disponibile in rete locale";
        if (peerToPeer) return "Disponibile tramite Peer to Peer";
    }

    // Away from the local network.
    const RemoteEndpoint* card = nullptr;
    bool keyStored = false;
    if (profile.pinnedFingerprint) {
        if (auto it = remoteEndpoints_.find(*profile.pinnedFingerprint);
            it != remoteEndpoints_.end())
            card = &it->second;
        keyStored = accessKey(*profile.pinnedFingerprint).has_value();
    }
    // Without a stored key the presence answer is passed over, so the card can still lead to the
    // line that asks for one connection from home.
    if (auto answer = presenceAnswer(profile); answer && keyStored) {
        if (*answer)
            return probe_.locked ? "Pronto per l'accesso da remoto (computer bloccato)"
                                 : kReadyLine;
        // The answer says the computer is absent; the card, if it says offline, adds the reason.
        return card && isClosed(*card) ? kClosedLine : kSilentLine;
    }
    if (probe_.kind == PresenceProbe::Kind::noICloud && keyStored)
        return "Questo dispositivo non raggiunge il cloud: controlla la connessione a Internet";
    if (card) {
        // Tested before the age on purpose of order: a card that said offline an hour ago gives
        // the closed line, not the silent one.
        if (isClosed(*card)) return kClosedLine;
        if (!(now() - card->updatedAt < kCardFreshness)) return kSilentLine;
        if (keyStored) return kReadyLine;
        return "Fuori casa: collegati una volta da casa per attivarlo";
    }
    // A VPN gives a path but no address, so at least one known host is needed to promise it.
    if (vpnActive_ && !profile.hosts.empty()) return "Pronto via VPN";
    if (onLocalNetwork_) return kSearchingLine;
    return "Fuori casa: attiva l'accesso remoto sul computer";
}

std::string ConnectionManager::statusLine() {
    if (auto profile = selectedProfile()) return availabilityLine(*profile);
    if (localNetworkDenied_ && onLocalNetwork_) return kLocalNetworkDeniedLine;
    return kSearchingLine;
}

// Follows the same facts as the line, so that what is shown as reachable can be tried. The three
// direct yeses come first; what remains is the VPN, unless presence or the card speaks against it.
bool ConnectionManager::canConnectSelected() {
    const std::optional<MacProfile> profile = selectedProfile();
    if (!profile) return false;
    // Shown as available by Peer to Peer, so offered as well: the attempt dials the advert.
    if (isOnLocalNetwork(*profile) || isPeerToPeerReachable(*profile) ||
        canReachAutomatically(*profile))
        return true;
    // A missing answer is not a refusal and goes on to the next test.
    if (presenceAnswer(*profile) == false) return false;
    // A closed or stale card rules out the VPN as well. No card at all does not, nor does a fresh
    // card whose access key is missing: both reach the VPN test.
    if (profile->pinnedFingerprint) {
        auto card = remoteEndpoints_.find(*profile->pinnedFingerprint);
        if (card != remoteEndpoints_.end() &&
            (isClosed(card->second) || !(now() - card->second.updatedAt < kCardFreshness)))
            return false;
    }
    return vpnActive_ && !profile->hosts.empty();
}

}  // namespace kv::client
