// Connecting: the candidates, the attempts and the first transport to open, the timeout, the
// device identity and disconnecting.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>

#include "client/connection_manager.h"
#include "platform/keychain/keychain.h"
#include "platform/system/host_helpers.h"
#include "protocol/knock.h"
#include "security/security_event.h"
#include "viewer/frame_store.h"
#include "viewer/video_decoder.h"
#include "viewer/vnc_client.h"

namespace kv::client {
namespace {

using namespace std::chrono_literals;

// Changing this name would leave a stored identity unread: deviceIdentity would find no item and
// create a new one.
constexpr const char* kIdentityAccount = "device-identity";
// An advertised service beside other candidates waits this long: a known address usually
// answers sooner, and a resolve would only add traffic.
constexpr Duration kAdvertisedAttemptDelay = 1500ms;
// A timeout longer than this was the wait for the user at the computer.
constexpr int kLongestNetworkTimeout = 30;

// Encoded because the fingerprint is raw bytes and an account name is text. The same string is the
// key of accessKeyCache_, so cache and keychain entries match one to one.
std::string accessAccount(const Bytes& fingerprint) {
    return "access-" + base64Encode(fingerprint);
}

}  // namespace

// ---- connect ----

void ConnectionManager::connect() {
    // Also covers the directory refresh below, which holds the phase at connecting: a second call
    // during that wait does nothing.
    if (phase_.kind == Phase::Kind::connecting || phase_.kind == Phase::Kind::connected) return;
    const auto profile = selectedProfile();
    if (profile) beginAccessRequest(*profile);
    // These cases do not wait for the cloud directory: no computer is chosen, it has no
    // fingerprint to look up a card by, or it is on the local network.
    if (!profile || !profile->pinnedFingerprint || isOnLocalNetwork(*profile)) {
        startConnection();
        return;
    }
    const auto card = remoteEndpoints_.find(*profile->pinnedFingerprint);
    // With a card from a directory fetched at most 10 s ago, another fetch would just delay the
    // attempt.
    if (card != remoteEndpoints_.end() && now() - remoteFetchedAt_ <= Seconds(10.0)) {
        startConnection();
        return;
    }
    setPhase(Phase::connecting());
    // An older card is something to fall back on, so the refresh gets 3 s; with no card at all it
    // gets 8 s, since the remote path depends on finding one.
    const Seconds limit = card != remoteEndpoints_.end() ? 3s : 8s;
    // The task takes no pointer to the manager with it: it asks the context for one, and asks
    // again after the wait, because the manager may be gone by then.
    startTask([limit](TaskContext t) -> QCoro::Task<> {
        // The card may be stale or missing: a fresh directory says where the computer is now.
        auto* m = t.manager();
        if (!m) co_return;
        auto refresh = t.wait<bool>(
            [m, limit](auto done) { m->refreshRemoteDirectory(limit, [done] { done(true); }); });
        co_await refresh;
        m = t.manager();
        // A disconnect during the refresh has moved the phase on; going further would reopen what
        // the user closed.
        if (!m || m->phase_.kind != Phase::Kind::connecting) co_return;
        // startConnection returns at once while the phase is connecting, so the phase held during
        // the refresh has to be released first.
        m->setPhase(Phase::idle());
        // Whether to ask for access rests on the computer's newest card; a code already shown
        // stays the one sent.
        if (auto selected = m->selectedProfile()) m->beginAccessRequest(*selected, true);
        m->startConnection();
    });
}

// Loads the identity or creates it on the first call. The flag is set before the read, so a call
// after a failed one returns the null still held in deviceIdentity_ without going back to the
// keychain. Callers must handle null.
std::shared_ptr<const DeviceIdentity> ConnectionManager::deviceIdentity() {
    if (identityObtained_) return deviceIdentity_;
    identityObtained_ = true;
    auto stored = services_.keychain.read(kIdentityAccount);
    if (!stored) {
        // Nothing is known about the item: a new identity could replace a good one.
        logger_.error("portachiavi non disponibile: identità del dispositivo non letta");
        return nullptr;
    }
    // Two levels: the outer value says whether the keychain answered, the inner one whether the
    // item exists. Just an answer without an item, or with an unreadable one, leads to a new
    // identity.
    if (*stored) {
        // Base64, JSON and key material are each checked; failing at any of the three falls
        // through to the error and to a new identity that overwrites the item.
        if (auto raw = base64Decode(**stored)) {
            if (auto form = json::decode<DeviceIdentity::Stored>(*raw)) {
                if (auto identity = DeviceIdentity::fromStored(*form)) {
                    deviceIdentity_ = *identity;
                    return deviceIdentity_;
                }
            }
        }
        logger_.error("identità del dispositivo illeggibile: ne viene creata una nuova");
    }
    auto generated = DeviceIdentity::generate();
    if (!generated) {
        logger_.error("identità del dispositivo non creata");
        return nullptr;
    }
    auto form = json::encode(generated->second);
    if (!form) return nullptr;
    const std::string text = base64Encode(*form);
    // Keys that were never stored would be lost at the next start, and with them every pairing.
    if (!services_.keychain.save(text, kIdentityAccount, false)) {
        logger_.error("identità del dispositivo non salvata nel portachiavi");
        return nullptr;
    }
    // Set after the save has succeeded, so an identity handed out here is one that the next start
    // can read back.
    deviceIdentity_ = generated->first;
    return deviceIdentity_;
}

std::string ConnectionManager::deviceName() { return localComputerName(kUnnamedComputer); }

// The cache holds an empty value for "no such item" as well, so a missing key costs one keychain
// read rather than one for each availability line. A failed read is not cached and looks to the
// caller like a missing key.
std::optional<Bytes> ConnectionManager::accessKey(const Bytes& fingerprint) const {
    const std::string account = accessAccount(fingerprint);
    auto cached = accessKeyCache_.find(account);
    if (cached == accessKeyCache_.end()) {
        auto read = services_.keychain.read(account);
        if (!read) return std::nullopt;  // unknown now; asked again next time
        cached = accessKeyCache_.emplace(account, *read).first;
    }
    if (!cached->second) return std::nullopt;
    return base64Decode(*cached->second);
}

// Keychain first, cache second: the cache takes the new text once it is stored.
void ConnectionManager::saveAccessKey(const Bytes& fingerprint, const Bytes& key) {
    const std::string account = accessAccount(fingerprint);
    const std::string text = base64Encode(key);
    // The computer sends its key on every connection; this manager is the items' only writer, so
    // an equal cached key is already stored and a keyring round trip would only hold up the
    // main thread while the session starts.
    if (auto cached = accessKeyCache_.find(account);
        cached != accessKeyCache_.end() && cached->second == text)
        return;
    if (!services_.keychain.save(text, account, false)) {
        // The computer sends the key again on the next connection.
        logger_.error("chiave d'accesso da Internet non salvata");
        // With the entry gone, the next accessKey reads the keychain again instead of serving a
        // key the computer has since replaced.
        accessKeyCache_.erase(account);
        return;
    }
    accessKeyCache_[account] = text;
}

// After a failed removal the cache entry is dropped, because the item may still be there, and the
// next accessKey finds out from the keychain.
void ConnectionManager::removeAccessKey(const Bytes& fingerprint) {
    const std::string account = accessAccount(fingerprint);
    if (!services_.keychain.remove(account)) {
        logger_.error("chiave d'accesso da Internet non rimossa");
        accessKeyCache_.erase(account);
        return;
    }
    // An empty entry records that the item is known to be absent, which spares a read; erasing the
    // entry would mean "not known".
    accessKeyCache_[account] = std::nullopt;
}

// ---- the connection core ----

void ConnectionManager::startConnection() {
    // A reconnection goes through whatever the phase is, since the phase is not reset for it; a
    // fresh start must not run over an attempt or a session.
    if (!resuming_ &&
        (phase_.kind == Phase::Kind::connecting || phase_.kind == Phase::Kind::connected))
        return;
    setNotice(std::nullopt);
    // A reconnection resumes the session's computer, whichever is chosen meanwhile.
    const auto profile = resuming_ ? sessionProfile() : selectedProfile();
    if (!profile) {
        endAttempt(
            "Nessun computer trovato. Apri Korvaline sul computer e collegati alla stessa rete.");
        return;
    }
    // VNC shares nothing with the encrypted path below: no identity, no list of targets, and a
    // password of its own. The setting is checked here, on each start, so a saved VNC computer
    // stops connecting once it is switched off.
    if (profile->vnc) {
        if (!settings_.allowVNC()) {
            endAttempt(
                "Condivisione schermo (VNC) è disattivata nelle Impostazioni: non è cifrata "
                "end-to-end.");
            return;
        }
        auto password = services_.keychain.read(vncPasswordAccount(profile->id));
        // A failed read, a missing item and an empty password are treated alike: the user is
        // asked, and this start ends here without touching the phase.
        if (!password || !*password || (*password)->empty()) {
            assign(passwordRequest_, std::optional<MacProfile>(*profile),
                   Property::passwordRequest);
            return;
        }
        connectVNC(*profile, profile->vnc->username, profile->vnc->port, **password);
        return;
    }
    auto identity = deviceIdentity();
    if (!identity) {
        endAttempt("Impossibile creare le chiavi di sicurezza su questo dispositivo.");
        return;
    }

    // Order matters, since dials start in it and those over the limit wait: addresses seen on the
    // local network, then the profile's, then the card's, and last the advertised service.
    std::vector<AttemptTarget> targets;
    std::set<std::string> seen;
    auto add = [&](const std::string& host, std::uint16_t port) {
        if (port == 0 || host.empty()) return;
        // The same host and port may come from several sources. One found on the local network and
        // again in the card is dialled once, at its earlier place; with another port it counts as
        // another target.
        if (!seen.insert(host + ":" + std::to_string(port)).second) return;
        targets.push_back(AttemptTarget::hostAndPort(host, port));
    };
    if (profile->serviceName) {
        if (auto lan = lanHosts_.find(*profile->serviceName);
            lan != lanHosts_.end() && lan->second.port != 0)
            for (const auto& host : lan->second.hosts) add(host, lan->second.port);
    }
    for (const auto& host : profile->hosts) add(host, profile->port);
    const remote_access::RemoteEndpoint* card = nullptr;
    if (profile->pinnedFingerprint) {
        if (auto it = remoteEndpoints_.find(*profile->pinnedFingerprint);
            it != remoteEndpoints_.end())
            card = &it->second;
    }
    if (card)
        for (const auto& hp : card->directCandidates()) add(hp.host, hp.port);
    // Added without the duplicate check, because a service is a name still to be resolved and has
    // no host and port to compare.
    if (profile->serviceName) {
        if (auto it = endpoints_.find(*profile->serviceName); it != endpoints_.end())
            targets.push_back(AttemptTarget::advertised(it->second));
    }

    std::optional<Bytes> automaticKey;
    // The automatic path needs a computer away from the local network, a card that supports it and
    // a stored key. The fingerprint can be dereferenced here because card is set just when there
    // is one.
    if (!isOnLocalNetwork(*profile) && card && card->supportsPunch())
        automaticKey = accessKey(*profile->pinnedFingerprint);

    if (targets.empty() && !automaticKey) {
        endAttempt(unreachableExplanation());
        return;
    }
    // A reconnection keeps its own phase. From here on resuming_ stands in for connecting in the
    // checks made by later steps.
    if (!resuming_) setPhase(Phase::connecting());
    // Everything left by the previous attempt is cleared before the first dial. A leftover
    // transportUp_ would stop the waiting dials, and an old securityFailure_ would block the
    // second pass and could explain the wrong failure.
    securityFailure_.reset();
    connectingProfileID_ = profile->id;
    transportUp_ = false;
    punchRound_ = 0;
    punchContext_.reset();
    // Until a hello goes out on the new connection, acceptsControlFrom refuses its messages and
    // they are held, so the held ones of the last attempt must go too.
    helloSentOn_.reset();
    heldBeforeHello_.clear();
    heldBytes_ = 0;

    restartTrace();
    std::string network = onCellularOnly_ ? "cellulare" : peerToPeerOnly_ ? "nessuna" : "Wi‑Fi";
    if (vpnActive_) network += " + VPN";
    appendTrace("inizio: rete " + network +
                ", computer in rete locale=" + (isOnLocalNetwork(*profile) ? "true" : "false") +
                ", percorsi diretti=" + std::to_string(targets.size()) +
                ", automatico=" + (automaticKey ? "true" : "false") + ", " +
                (card ? cardTraceLine(*card) : std::string("nessuna scheda cloud")));

    // Built once and copied into each attempt, including those that wait, so all of them present
    // the same identity and expect the same pinned computer.
    const auto security = clientSecurity(*profile, identity);
    // Each dial leaves as soon as it is built: the first address does not wait for the others.
    attempts_.clear();
    waitingDials_.reset();
    std::size_t dials = 0;
    for (const auto& target : targets) {
        // Advertised services do not use up the limit: the count grows just for addresses. If the
        // limit were 2 with five addresses, two would start now and three would wait for
        // dialNextWaiting.
        if (target.kind != AttemptTarget::Kind::service && dials++ >= kMaxDialsAtOnce) {
            if (!waitingDials_) waitingDials_ = WaitingDials{{}, security};
            waitingDials_->targets.push_back(target);
            continue;
        }
        auto attempt = makeAttempt(target, security);
        // Listed before it starts, and even while its start is delayed: transportOpened and
        // attemptClosed ignore an attempt that is not in attempts_, and a listed one keeps the
        // connection from being declared failed.
        attempts_.push_back(attempt);
        // A service that is the sole target has nothing to give way to, so it starts without the
        // delay.
        if (target.kind != AttemptTarget::Kind::service || targets.size() < 2) {
            startAttempt(attempt);
            continue;
        }
        // The delayed start must not keep alive an attempt that was cancelled in the meantime.
        std::weak_ptr<PeerConnection> weak = attempt;
        startTask([weak](TaskContext t) -> QCoro::Task<> {
            auto w = t.sleep(kAdvertisedAttemptDelay);
            co_await w;
            auto* m = t.manager();
            auto a = weak.lock();
            // Much can happen during the delay: another transport may have opened, the attempt may
            // have been cancelled or the phase may have ended. Each case leaves the service
            // undialled.
            if (!m || !a || m->transportUp_) co_return;
            if (std::find(m->attempts_.begin(), m->attempts_.end(), a) == m->attempts_.end())
                co_return;
            if (m->phase_.kind != Phase::Kind::connecting && !m->resuming_) co_return;
            m->startAttempt(a);
        });
    }

    // Both limits, 12 s here and 26 s with the automatic path, stay under kLongestNetworkTimeout,
    // so connectionTimedOut explains them as network failures.
    if (!automaticKey) {
        armTimeout(12);
        return;
    }
    punchContext_ = PunchContext{*card, *automaticKey, security};
    // Runs beside the direct dials already started above, not after them; whichever transport
    // opens first is taken.
    startAutomaticPath(*card, *automaticKey, security, 1);
    armTimeout(26);
}

// Called on the main thread, because it may read the keychain through accessKey. What it returns
// is used on the connection's queue, so the closures hold copies and weak references rather than
// members.
PeerConnection::ClientSecurity ConnectionManager::clientSecurity(
    const MacProfile& profile, std::shared_ptr<const DeviceIdentity> identity) {
    PeerConnection::ClientSecurity security;
    security.identity = std::move(identity);
    security.deviceName = deviceName();
    security.pinnedServer = profile.pinnedFingerprint;
    // A weak pointer to a cell that holds the manager's address: the lock tells whether the cell
    // exists, and the second test whether it still points to a manager.
    std::weak_ptr<ConnectionManager*> weak = lifetime_;
    Queue* main = &mainQueue();
    security.onPairingCode = [weak, main](const std::string& code) {
        main->post([weak, code] {
            if (auto self = weak.lock(); self && *self) (*self)->showPairingCode(code);
        });
    };
    // Read now, on the main thread, from the manager's own cache: the connection's queue must
    // not wait for the keychain, and only this manager writes the key.
    std::optional<Bytes> key;
    if (profile.pinnedFingerprint) key = accessKey(*profile.pinnedFingerprint);
    if (key) {
        const Clock* clock = &services_.scheduler.clock();
        // The key is fixed now, but the knock is made at the moment of the call, so it carries the
        // wall time of that dial. An attempt that waited its turn would otherwise present an old
        // one.
        security.knock = [key = *key, clock]() -> std::optional<Bytes> {
            return Knock::make(key, clock->wallNow());
        };
    } else {
        // Without a key the closure still exists and returns nothing, so the caller can invoke it
        // without testing for an empty function.
        security.knock = [] { return std::optional<Bytes>(); };
    }
    return security;
}

// The entry must be in attemptInfo_ before the callbacks are installed: installAttemptCallbacks
// looks up the decoder slot there and would otherwise wire the video to a slot nobody else can
// reach.
std::shared_ptr<PeerConnection> ConnectionManager::makeAttempt(
    const AttemptTarget& target, const PeerConnection::ClientSecurity& security) {
    // Keys are weak, so entries of destroyed connections stay until swept; each new attempt does
    // that.
    std::erase_if(attemptInfo_, [](const auto& entry) { return entry.first.expired(); });
    auto attempt = PeerConnection::create(attemptFactory_->makeTransport(target), security,
                                          services_.scheduler);
    AttemptInfo info;
    info.endpoint = target.description();
    info.advertised = target.kind == AttemptTarget::Kind::service;
    info.slot = std::make_shared<DecoderSlot>();
    attemptInfo_[attempt] = std::move(info);
    return installAttemptCallbacks(std::move(attempt));
}

// The pointer is borrowed from the map and lasts as long as the entry, which makeAttempt and
// dropDecoder erase once the connection is gone. Do not keep it across either.
const ConnectionManager::AttemptInfo* ConnectionManager::infoOf(
    const std::shared_ptr<PeerConnection>& connection) const {
    auto it = attemptInfo_.find(connection);
    return it == attemptInfo_.end() ? nullptr : &it->second;
}

std::string ConnectionManager::endpointOf(const std::shared_ptr<PeerConnection>& connection) const {
    const auto* info = infoOf(connection);
    return info ? info->endpoint : std::string("?");
}

// Everything the connection reports is wired before it starts (it reads its callbacks on its
// queue): the session's decoder is swapped into the slot later, and control messages already
// take the main queue after the ready report, so none arrives before the session exists.
std::shared_ptr<PeerConnection> ConnectionManager::installAttemptCallbacks(
    std::shared_ptr<PeerConnection> c) {
    std::weak_ptr<ConnectionManager*> weakManager = lifetime_;
    std::weak_ptr<PeerConnection> weakAttempt = c;
    Queue* main = &mainQueue();
    // Holds both weakly; the call is dropped once either is gone.
    auto hop = [weakManager, weakAttempt, main](auto step) {
        // Each report is handled on the main queue, where the manager's state lives, so the steps
        // need no lock. The weak capture also keeps the connection from owning itself through its
        // own callbacks.
        main->post([weakManager, weakAttempt, step = std::move(step)] {
            auto self = weakManager.lock();
            auto attempt = weakAttempt.lock();
            if (self && *self && attempt) step(**self, attempt);
        });
    };
    c->onTransportReady = [hop] {
        hop([](ConnectionManager& m, const std::shared_ptr<PeerConnection>& a) {
            m.transportOpened(a);
        });
    };
    c->onReady = [hop] {
        hop([](ConnectionManager& m, const std::shared_ptr<PeerConnection>& a) {
            m.secureChannelReady(a);
        });
    };
    c->onClose = [hop](std::optional<PeerError> error) {
        hop([error](ConnectionManager& m, const std::shared_ptr<PeerConnection>& a) {
            // Decided when the step runs, not when the connection closed: an attempt that became
            // the session's peer in between is treated as the session ending.
            if (a == m.peer_)
                m.connectionClosed(error);
            else
                m.attemptClosed(a, error);
        });
    };
    c->onControl = [hop](ControlMessage message) {
        // Cursor reports take a short way: three values are copied instead of the whole message,
        // and one that comes before the hello is dropped, not held, since holding a past position
        // has no use.
        if (const auto* cursor = std::get_if<msg::Cursor>(&message)) {
            const double x = cursor->x;
            const double y = cursor->y;
            const auto moves = cursor->moves;
            hop([x, y, moves](ConnectionManager& m, const std::shared_ptr<PeerConnection>& a) {
                if (m.acceptsControlFrom(a)) m.handleCursor(x, y, moves);
            });
            return;
        }
        hop([message = std::move(message)](ConnectionManager& m,
                                           const std::shared_ptr<PeerConnection>& a) {
            if (m.acceptsControlFrom(a)) {
                m.handle(message);
            } else if (a == m.peer_) {
                // The computer's early messages (its access key) wait for the confirmation.
                m.holdBeforeHello(message);
            }
        });
    };
    // The slot is shared between the map entry and the two video callbacks, so a decoder put into
    // it later reaches a connection that is already running without touching its callbacks.
    const auto* info = infoOf(c);
    auto slot = info ? info->slot : std::make_shared<DecoderSlot>();
    // These two run where the connection calls them, without the hop to the main queue. While the
    // slot is empty, formats and frames are dropped.
    c->onVideoFormat = [slot](VideoFormat format) {
        if (slot->decoder) slot->decoder->configure(format);
    };
    c->onVideoFrame = [slot](VideoFrame frame) {
        if (slot->decoder) slot->decoder->decode(frame);
    };
    return c;
}

bool ConnectionManager::acceptsControlFrom(const std::shared_ptr<PeerConnection>& c) const {
    // Before its hello the computer is not confirmed: nothing it says may change the session.
    return c == peer_ && helloSentOn_.lock() == c;
}

void ConnectionManager::startAttempt(const std::shared_ptr<PeerConnection>& attempt) {
    attempt->start();
}

// Starts one waiting address for each attempt that closes, which keeps the number of dials within
// the limit. Once a peer exists or a transport is up, the rest stay undialled.
void ConnectionManager::dialNextWaiting() {
    if (!waitingDials_ || peer_ || transportUp_) return;
    if (phase_.kind != Phase::Kind::connecting && !resuming_) return;
    if (waitingDials_->targets.empty()) {
        waitingDials_.reset();
        return;
    }
    auto attempt = makeAttempt(waitingDials_->targets.front(), waitingDials_->security);
    waitingDials_->targets.pop_front();
    attempts_.push_back(attempt);
    startAttempt(attempt);
}

// The first transport to open wins. A later one finds itself no longer in attempts_, or a peer
// already there, and is ignored.
void ConnectionManager::transportOpened(const std::shared_ptr<PeerConnection>& attempt) {
    if (peer_) return;
    if (phase_.kind != Phase::Kind::connecting && !resuming_) return;
    if (std::find(attempts_.begin(), attempts_.end(), attempt) == attempts_.end()) return;
    // Stops the delayed start of the advertised service and the waiting dials from opening a
    // second path during the handshake.
    transportUp_ = true;
    appendTrace("trasporto aperto verso " + endpointOf(attempt) + ": handshake sicuro");
    // Taken out before cancelAttempts, which closes whatever is still listed, and put back after
    // it as the sole attempt. In another order the winner would be closed with the rest.
    std::erase(attempts_, attempt);
    cancelAttempts();
    attempts_ = {attempt};
    attempt->beginHandshake();
}

void ConnectionManager::cancelAttempts() {
    punchTask_.cancel();
    punchRetry_.cancel();
    waitingDials_.reset();
    // The list is emptied before anything is closed, so a closure already queued on the main queue
    // finds no match in attemptClosed and is ignored.
    auto taken = std::exchange(attempts_, {});
    for (const auto& attempt : taken) closeSilently(attempt);
}

// The callback goes first: cancelling with it still in place could report a closure that was
// ordered here as if the connection had failed. Accepts null.
void ConnectionManager::closeSilently(const std::shared_ptr<PeerConnection>& connection) {
    if (!connection) return;
    connection->clearOnClose();
    connection->cancel();
}

// One path closing is not a failure while others remain. The connection ends when no attempt is
// left, no waiting address replaces it, the automatic path has finished and no second pass starts.
void ConnectionManager::attemptClosed(const std::shared_ptr<PeerConnection>& attempt,
                                      std::optional<PeerError> error) {
    // A closure of an attempt given up on is no longer news.
    if (std::find(attempts_.begin(), attempts_.end(), attempt) == attempts_.end()) return;
    // Kept beyond this attempt: if a later path then closes for a mere network reason, the
    // security failure still rules out a second pass.
    if (error && error->isSecurity()) securityFailure_ = error->securityError;
    if (error) appendTrace("percorso " + endpointOf(attempt) + " chiuso: " + error->description());
    std::erase(attempts_, attempt);
    // Must come before the test for an empty list, since it may add the next attempt to it.
    dialNextWaiting();
    if (peer_ || !attempts_.empty()) return;
    if (phase_.kind != Phase::Kind::connecting && !resuming_) return;
    // The automatic path is still at work and may yet add an attempt; the timeout stays armed to
    // bound the wait.
    if (punchTask_.isSet()) return;
    if (!securityFailure_ && startSecondPass("percorsi chiusi")) return;
    timeout_.cancel();
    assign(pairingCode_, std::optional<std::string>(), Property::pairingCode);
    endAttempt(closedAttemptText(error));
}

// Replaces the timeout in force, so one runs at a time. The length is passed on because
// connectionTimedOut chooses its explanation by it.
void ConnectionManager::armTimeout(int seconds) {
    timeout_.cancel();
    timeout_ = startTask([seconds](TaskContext t) -> QCoro::Task<> {
        auto w = t.sleep(std::chrono::seconds(seconds));
        co_await w;
        if (auto* m = t.manager()) m->connectionTimedOut(seconds);
    });
}

void ConnectionManager::connectionTimedOut(int seconds) {
    if (phase_.kind != Phase::Kind::connecting && !resuming_) return;
    appendTrace("tempo scaduto dopo " + std::to_string(seconds) + " s");
    // The length tells the cause: 12 or 26 s is the network, while 60 s would have been the wait
    // for a confirmation at the computer. The text is made before cancelAttempts empties the list
    // of attempts.
    const std::string text = seconds <= kLongestNetworkTimeout
                                 ? timedOutAttemptText()
                                 : "Richiesta non confermata sul computer.";
    cancelAttempts();
    // A peer can exist before the session is confirmed. It is closed without its callback, so the
    // one ending reported is the one below.
    if (peer_) {
        closeSilently(peer_);
        peer_.reset();
    }
    assign(pairingCode_, std::optional<std::string>(), Property::pairingCode);
    endAttempt(text);
}

// The common exit of a failed start. A reconnection has its own handling in reconnectFailed and
// leaves the phase to it; a fresh attempt withdraws the pending access request, so its code is no
// longer shown, and then fails with the text.
void ConnectionManager::endAttempt(const std::string& text) {
    if (resuming_) {
        reconnectFailed(text);
        return;
    }
    assign(accessRequest_, std::optional<AccessRequest>(), Property::accessRequest);
    setPhase(Phase::failed(text));
}

// ---- disconnect ----

void ConnectionManager::disconnect() {
    assign(doublePinchDisabled_, false, Property::doublePinchDisabled);
    waitingPing_.cancel();
    stopSessionWatch();
    resetSessionStatistics();
    assign(pairingNeedsConfirmation_, false, Property::pairingNeedsConfirmation);
    if (vncClient_) {
        vncClient_->stop();
        vncClient_.reset();
    }
    assign(isVNCSession_, false, Property::isVNCSession);
    timeout_.cancel();
    // Covers a disconnect in the middle of connecting, when there are attempts and waiting dials
    // but no peer yet.
    cancelAttempts();
    if (peer_) {
        // Detached before the last send, so the closing that follows does not come back through
        // connectionClosed as a lost session.
        peer_->clearOnClose();
        peer_->sendFinal();
        peer_.reset();
    }
    dropDecoder();
    assign(streamInfo_, std::optional<StreamInfo>(), Property::streamInfo);
    assign(pairingCode_, std::optional<std::string>(), Property::pairingCode);
    assign(macLocked_, false, Property::macLocked);
    frames_->clear();
    // Last, so whoever reacts to the idle phase finds the stream, the pairing code and the frames
    // already cleared.
    setPhase(Phase::idle());
}

// Detaches first, then lets go of the manager's own reference, then of those in the slots. Doing
// nothing when there is no decoder, it can be called at any end of a session.
void ConnectionManager::dropDecoder() {
    // The connection's queue may still be decoding what arrived before the end.
    if (decoder_) decoder_->detach();
    decoder_.reset();
    // The connections' slots hold it too, with its codec context and frames, for as long as their
    // entries are kept: a live connection lets go on its queue, where the slot is read.
    std::erase_if(attemptInfo_, [](const auto& entry) { return entry.first.expired(); });
    for (const auto& [weak, info] : attemptInfo_) {
        if (auto connection = weak.lock()) {
            // The slot is captured as a shared pointer, so the posted step works even if the map
            // entry is erased before it runs.
            connection->queue()->post([slot = info.slot] { slot->decoder.reset(); });
        }
    }
}

}  // namespace kv::client
