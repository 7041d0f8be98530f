// A lost session: the interruption, and the reconnection that runs in the background until the
// computer welcomes us again, gives up, or cannot be reached from this network. The phase stays
// connected throughout; `interruption` is what marks the session as interrupted.

#include <algorithm>
#include <array>
#include <type_traits>

#include "client/connection_manager.h"
#include "viewer/frame_store.h"
#include "viewer/video_decoder.h"

namespace kv::client {

namespace {

using namespace std::chrono_literals;
using Interruption = SessionInterruption;

// The wait before the next attempt, by the attempts made so far.
constexpr std::array<Duration, 5> kResumeWaits{300ms, 1500ms, 3s, 5s, 8s};
// Follows the table's length: five waits give five attempts, so a wait added to or removed from
// the table changes the number of attempts too.
constexpr int kMaxResumeAttempts = static_cast<int>(kResumeWaits.size());
// The attempt limit is also published in SessionInterruption; a change to the wait table alone
// stops the build here instead of letting the two disagree.
static_assert(kMaxResumeAttempts == SessionInterruption::kMaxAttempts);
// A wait this short shows as reconnecting, not as waiting.
constexpr Duration kShortestShownWait = 1s;
// A card older than this is fetched again before an attempt away from the local network.
constexpr Duration kCardFreshness = 10s;
constexpr Seconds kDirectoryRefreshLimit{3};

}  // namespace

// The switch has no default; a value outside the enum falls through to "?".
std::string SessionInterruption::description(Cause cause) {
    switch (cause) {
        case Cause::networkOff:
            return "nessuna rete";
        case Cause::wifiOff:
            return "Wi\u2011Fi perso";
        case Cause::cellularOff:
            return "cellulare perso";
        case Cause::networkChanged:
            return "rete cambiata";
        case Cause::macSilent:
            return "computer muto";
        case Cause::closed:
            return "chiusa";
    }
    return "?";
}

std::string SessionInterruption::description(Route route) {
    switch (route) {
        case Route::localNetwork:
            return "rete locale";
        case Route::peerToPeer:
            return "Peer to Peer";
        case Route::cellular:
            return "cellulare";
        case Route::internet:
            return "Internet";
        case Route::vpn:
            return "VPN";
    }
    return "?";
}

// Works only on a connected session that is not already interrupted and is not VNC, so a second
// cause reported for the same loss changes nothing. It tears the connection down but leaves the
// phase alone, then hands over to scheduleResume.
void ConnectionManager::beginInterruption(SessionInterruption::Cause cause) {
    if (phase_.kind != Phase::Kind::connected || interruption_ || vncClient_) return;
    // What the user was watching is recorded here, and resumeSucceeded reads it to restart the
    // stream once a new welcome arrives.
    resumeTarget_ = ResumeTarget{activeMode_, activeApp_, isStreamRequested_};
    heartbeatTask_.cancel();
    statsTask_.cancel();
    setLatencyMs(std::nullopt);
    assign(downMbps_, 0.0, Property::downMbps);
    assign(upMbps_, 0.0, Property::upMbps);
    // Its close must not come back here as a second loss.
    closeSilently(std::exchange(peer_, nullptr));
    // The store keeps the last picture to show while reconnecting.
    dropDecoder();
    assign(pairingCode_, std::optional<std::string>{}, Property::pairingCode);
    assign(textFieldActive_, false, Property::textFieldActive);
    assign(launchingAppID_, std::optional<std::string>{}, Property::launchingAppID);
    heldClickModifiers_.clear();
    // Must be assigned before scheduleResume, which returns at once when there is no interruption.
    // The attempt count starts at zero and attemptResume raises it.
    assign(interruption_,
           std::optional<Interruption>(
               Interruption{cause, Interruption::Reconnecting{currentRoute()}, 0, std::nullopt}),
           Property::interruption);
    scheduleResume(kResumeWaits[0]);
}

// Explains a loss by the state of the network, or returns nothing when the network gives no
// explanation; callers then fall back on their own cause. A missing network takes precedence over
// a missing interface.
std::optional<SessionInterruption::Cause> ConnectionManager::networkCause() const {
    using Cause = Interruption::Cause;
    if (!networkState_) return std::nullopt;
    if (!networkState_->satisfied) return Cause::networkOff;
    // sessionInterface_ is the interface noted by startHeartbeat. If it is unknown, of type other,
    // or still present, the loss cannot be blamed on it.
    if (!sessionInterface_ || *sessionInterface_ == InterfaceType::other ||
        networkState_->interfaces.contains(*sessionInterface_))
        return std::nullopt;
    switch (*sessionInterface_) {
        case InterfaceType::wifi:
            return Cause::wifiOff;
        case InterfaceType::cellular:
            return Cause::cellularOff;
        default:
            return Cause::networkChanged;
    }
}

// The order of the branches decides what a close means: a failed attempt to reconnect, the loss of
// a live session, a close between attempts, or the end of a VNC session or of a first connection.
void ConnectionManager::connectionClosed(std::optional<PeerError> error) {
    // A connection that failed its cryptography after the handshake is no more trusted than
    // one that failed during it.
    if (error && error->isSecurity()) securityFailure_ = error->securityError;
    // The peer is dropped before reconnectFailed, so the cancelResume inside it finds no
    // connection left to close.
    if (resuming_) {
        peer_.reset();
        dropDecoder();
        reconnectFailed(closedAttemptText(error));
        return;
    }
    if (phase_.kind == Phase::Kind::connected && !interruption_ && !vncClient_) {
        beginInterruption(networkCause().value_or(Interruption::Cause::closed));
        return;
    }
    // Between attempts the schedule is already set, so a late close must not disturb it.
    if (interruption_) return;

    const Phase::Kind was = phase_.kind;
    resetSessionStatistics();
    assign(pairingNeedsConfirmation_, false, Property::pairingNeedsConfirmation);
    peer_.reset();
    vncClient_.reset();
    dropDecoder();
    assign(isVNCSession_, false, Property::isVNCSession);
    assign(streamInfo_, std::optional<StreamInfo>{}, Property::streamInfo);
    assign(pairingCode_, std::optional<std::string>{}, Property::pairingCode);
    frames_->clear();
    timeout_.cancel();
    // A connected session gets this far only with a VNC client, since the branch above took the
    // others. VNC sessions therefore fail outright instead of being resumed.
    if (was == Phase::Kind::connected) {
        setPhase(Phase::failed("Connessione con il computer interrotta."));
    } else if (was == Phase::Kind::connecting) {
        assign(accessRequest_, std::optional<AccessRequest>{}, Property::accessRequest);
        setPhase(Phase::failed(closedAttemptText(error)));
    }
}

// Ends the current attempt, records its error for display, then either stops for good or schedules
// the next attempt. Without an attempt in progress it does nothing, so one failure reported twice
// counts once.
void ConnectionManager::reconnectFailed(std::string text) {
    if (!resuming_) return;
    const bool security = securityFailure_.has_value();
    cancelResume();
    if (!interruption_) return;
    Interruption next = *interruption_;
    next.lastError = text;
    assign(interruption_, std::optional<Interruption>(next), Property::interruption);
    // A changed identity or a refusal is not retried.
    if (security || next.attempts >= kMaxResumeAttempts) {
        stopInterruption(std::move(text), false);
        return;
    }
    // attempts already includes the one that just failed: after the first the index is 1 and the
    // wait 1.5 s, after the fourth it is 4 and the wait 8 s. A fifth failure has stopped above.
    // The 300 ms entry serves beginInterruption.
    scheduleResume(kResumeWaits[static_cast<std::size_t>(
        std::clamp(next.attempts, 0, kMaxResumeAttempts - 1))]);
}

// Called at the end of handleWelcome, with the new connection already in use. It clears the flag
// by hand because cancelResume would close that connection.
void ConnectionManager::resumeSucceeded() {
    resuming_ = false;
    resumeTask_.cancel();
    const std::optional<ResumeTarget> target = std::exchange(resumeTarget_, std::nullopt);
    // Copied out before the interruption is cleared, because the trace line below still needs it.
    const std::optional<Interruption::Cause> cause =
        interruption_ ? std::optional(interruption_->cause) : std::nullopt;
    assign(interruption_, std::optional<Interruption>{}, Property::interruption);
    appendTrace("riconnesso dopo " + (cause ? Interruption::description(*cause) : "?"));
    // A session that was not streaming comes back without a stream. The application is passed on
    // only for a stream in the appContext mode.
    if (target && target->streaming)
        startStream(target->mode,
                    target->mode == StreamMode::appContext ? target->app : std::nullopt);
}

// Ends the automatic attempts but keeps the interruption, with its cause, count and last error, in
// a final stage that carries the text.
void ConnectionManager::stopInterruption(std::string text, bool unreachable) {
    cancelResume();
    if (!interruption_) return;
    Interruption next = *interruption_;
    if (unreachable)
        next.stage = Interruption::Unreachable{std::move(text)};
    else
        next.stage = Interruption::Stopped{std::move(text)};
    assign(interruption_, std::optional<Interruption>(next), Property::interruption);
}

// Cancels the pending wait in every case, but tears down the connection only when an attempt is in
// progress.
void ConnectionManager::cancelResume() {
    resumeTask_.cancel();
    if (!resuming_) return;
    // Cleared before the teardown, so a close reported from here on is not taken by
    // connectionClosed for another failed attempt.
    resuming_ = false;
    timeout_.cancel();
    cancelAttempts();
    closeSilently(std::exchange(peer_, nullptr));
    dropDecoder();
    assign(pairingCode_, std::optional<std::string>{}, Property::pairingCode);
}

// The first match wins, from the profile's own reachability down to the general state of the
// network. A VPN counts as the route only when there is no remote card for the computer's pinned
// fingerprint.
SessionInterruption::Route ConnectionManager::currentRoute() const {
    using Route = Interruption::Route;
    const std::optional<MacProfile> profile = sessionProfile();
    if (profile && isOnLocalNetwork(*profile)) return Route::localNetwork;
    if (profile && isPeerToPeerReachable(*profile)) return Route::peerToPeer;
    if (vpnActive_ && !(profile && profile->pinnedFingerprint &&
                        remoteEndpoints_.contains(*profile->pinnedFingerprint)))
        return Route::vpn;
    if (onCellularOnly_) return Route::cellular;
    if (onLocalNetwork_ && !peerToPeerOnly_) return Route::localNetwork;
    return Route::internet;
}

// Returns the text to show when an attempt would be pointless, and nothing when one is worth
// making. Being on a local network is enough to try, even if this computer has not been seen
// there.
std::optional<std::string> ConnectionManager::unreachableReason() const {
    const std::optional<MacProfile> profile = sessionProfile();
    if (!profile) return "Nessun computer selezionato.";
    if (onLocalNetwork_ || isOnLocalNetwork(*profile) || isPeerToPeerReachable(*profile))
        return std::nullopt;
    const remote_access::RemoteEndpoint* card = nullptr;
    if (profile->pinnedFingerprint) {
        auto it = remoteEndpoints_.find(*profile->pinnedFingerprint);
        if (it != remoteEndpoints_.end()) card = &it->second;
    }
    if (!card) {
        // Without a card the computer might still answer through the VPN, so only its absence
        // makes the computer unreachable.
        if (vpnActive_) return std::nullopt;
        return kAwayWithoutRemoteAccessText;
    }
    // The key is demanded only for a card that offers a public host or punching; a card with
    // neither does not block the attempt.
    if (!card->publicHost && !card->supportsPunch()) return std::nullopt;
    // A card is found only through the pinned fingerprint, so the fingerprint is present here.
    if (accessKey(*profile->pinnedFingerprint)) return std::nullopt;
    if (vpnActive_) return std::nullopt;
    return "Questo dispositivo non ha ancora la chiave d'accesso da Internet: collegati una volta "
           "dal Wi\u2011Fi di casa, poi funzionerà ovunque.";
}

// Chooses the stage to show and, where an attempt makes sense, starts the timer for it. A missing
// network is checked first, so it is shown as waiting and not as an unreachable computer.
void ConnectionManager::scheduleResume(Duration delay) {
    resumeTask_.cancel();
    if (!interruption_ || resuming_) return;
    Interruption next = *interruption_;
    std::optional<std::string> unreachable;
    if (networkState_ && !networkState_->satisfied) {
        next.stage = Interruption::WaitingForNetwork{};
    } else if ((unreachable = unreachableReason())) {
        next.stage = Interruption::Unreachable{*unreachable};
    } else if (delay > kShortestShownWait) {
        // The end time lets the wait be counted down. A delay of 1.5 s gets this stage; the first
        // one of 300 ms is shown as reconnecting.
        next.stage = Interruption::Waiting{currentRoute(), now() + delay};
    } else {
        next.stage = Interruption::Reconnecting{currentRoute()};
    }
    assign(interruption_, std::optional<Interruption>(next), Property::interruption);
    // Without a network or a way to the computer no timer starts: the interruption stays in this
    // stage until another call moves it on.
    if (!std::holds_alternative<Interruption::Waiting>(next.stage) &&
        !std::holds_alternative<Interruption::Reconnecting>(next.stage))
        return;
    resumeTask_ = startTask([delay](TaskContext t) -> QCoro::Task<> {
        auto pause = t.sleep(delay);
        co_await pause;
        // The manager is asked for again after the sleep, since it may be gone by then.
        if (auto* m = t.manager()) m->attemptResume();
    });
}

// Counts the attempt when it starts, so one that ends before any connection opens still uses up a
// try.
void ConnectionManager::attemptResume() {
    if (!interruption_ || resuming_) return;
    Interruption next = *interruption_;
    ++next.attempts;
    const Interruption::Route route = currentRoute();
    next.stage = Interruption::Reconnecting{route};
    assign(interruption_, std::optional<Interruption>(next), Property::interruption);
    // Set before either path below, because continueResume returns at once without it.
    resuming_ = true;
    appendTrace("riconnessione, tentativo " + std::to_string(next.attempts) + " (" +
                Interruption::description(route) + ")");

    // Away from the local network the computer's card says where it is now.
    const std::optional<MacProfile> profile = sessionProfile();
    if (profile && profile->pinnedFingerprint && !isOnLocalNetwork(*profile)) {
        const bool hasCard = remoteEndpoints_.contains(*profile->pinnedFingerprint);
        if (!hasCard || now() - remoteFetchedAt_ > kCardFreshness) {
            // The wait is the resume task, so a new path or a disconnect cancels it.
            resumeTask_ = startTask([](TaskContext t) -> QCoro::Task<> {
                auto* m = t.manager();
                if (!m) co_return;
                auto refresh = t.wait<bool>([m](auto done) {
                    // done carries no verdict: the attempt goes on however the refresh ended, and
                    // continueResume judges by the cards present then.
                    m->refreshRemoteDirectory(kDirectoryRefreshLimit, [done] { done(true); });
                });
                co_await refresh;
                if ((m = t.manager())) m->continueResume();
            });
            return;
        }
    }
    continueResume();
}

// Reads the profile and the reachability again, because both can change while the directory is
// being refreshed.
void ConnectionManager::continueResume() {
    if (!resuming_ || !interruption_) return;
    // Its pairing was dropped meanwhile (revoked on the computer, removed here): a hello without
    // a pinned identity would ask the computer's user to pair a device whose user asked nothing.
    if (const std::optional<MacProfile> profile = sessionProfile();
        profile && needsPairing(*profile)) {
        appendTrace("abbinamento non più valido: riconnessione fermata");
        stopInterruption(kNewPairingNeededText, false);
        return;
    }
    // A reason found at this point ends the attempts, whereas in scheduleResume it only holds back
    // the timer.
    if (auto reason = unreachableReason()) {
        stopInterruption(std::move(*reason), true);
        return;
    }
    // The outcome comes back elsewhere: a welcome leads to resumeSucceeded, a close to
    // reconnectFailed.
    startConnection();
}

}  // namespace kv::client
