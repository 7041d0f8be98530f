/*
 * Accepts devices over TCP and QUIC and decides which one of them controls the computer. A
 * connection enters through admit() and sits in pending_ until its session asks
 * sessionAuthenticated() for control; it then becomes session_ through makeActive(), or waiting_
 * while the approval panel is open. A session on its way out is kept in closing_, and
 * sessionEnded() takes it from whichever place held it and frees or holds the controller's seat.
 * QUIC events and the identity loader's result are moved onto the main queue first, and callbacks
 * reach the server through a weak pointer that its destructor ends.
 */
#include "server/korvaline_server.h"

#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QString>
#include <QSysInfo>
#include <algorithm>
#include <cstdio>
#include <fstream>

#include "host/app_catalog.h"
#include "platform/runtime/text.h"
#include "platform/syslog/system_log.h"
#include "platform/system/host_helpers.h"
#include "server/client_session.h"
#include "server/preferences.h"
#include "server/trusted_device.h"

namespace kv {

namespace {

using EventKind = SecurityEvent::Kind;

// How often a wait that must count through sleep looks at the continuous clock.
constexpr Duration kSleepAwareCheck = std::chrono::seconds(30);

// A time format with its time-zone fields taken out: the locale's own order, separators and
// seconds stay.
QString timeFormatWithoutZone(const QString& format) {
    // Letters between apostrophes are literal text in a Qt format, so a t there stays. "h:mm:ss AP
    // tttt" becomes "h:mm:ss AP", with simplified() taking away the space left at the end.
    QString out;
    bool quoted = false;
    for (const QChar c : format) {
        if (c == '\'') quoted = !quoted;
        if (!quoted && c == 't') continue;
        out += c;
    }
    return out.simplified();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation and start

KorvalineServer::KorvalineServer(Environment environment, QObject* parent)
    : QObject(parent),
      env_(std::move(environment)),
      scheduler_(env_.scheduler),
      main_(scheduler_.mainQueue()),
      prefs_(env_.prefs),
      host_(env_.host),
      security_(env_.security),
      knocks_(scheduler_.clock()),
      invites_(scheduler_),
      macName_(env_.macName.empty() ? systemMacName() : env_.macName),
      macModel_(env_.macModel.empty() ? machineModelName() : env_.macModel) {
    security_.setMacName(macName_);
    std::weak_ptr<KorvalineServer*> weak = self_;
    security_.setCloudEnabled([weak] {
        auto self = weak.lock();
        return self && (*self)->prefs_.cloudNotifications();
    });
    // Invite keys open the door just as the keys of trusted devices do, so a change in the invites
    // rebuilds the verifier's table.
    invites_.onChange = [weak] {
        if (auto self = weak.lock()) (*self)->reloadKnockKeys();
    };
    createRemoteAccess();
}

// Every function holds the server weakly and answers with a neutral value once it is gone.
void KorvalineServer::createRemoteAccess() {
    if (!env_.remote) return;
    using Manager = remote_access::RemoteAccessManager;
    std::weak_ptr<KorvalineServer*> weak = self_;
    auto with = [weak](auto fallback, auto body) {
        return [weak, fallback, body] {
            auto self = weak.lock();
            return self && *self ? body(**self) : fallback;
        };
    };
    Manager::ServerFunctions f;
    f.internalPort = with(std::uint16_t{kPort},
                          [](KorvalineServer& s) { return static_cast<std::uint16_t>(s.port_); });
    f.quic = with(std::optional<Manager::QuicEndpoint>(),
                  [](KorvalineServer& s) -> std::optional<Manager::QuicEndpoint> {
                      auto hash = s.quicCertificateHash();
                      if (!s.quicPort_ || !hash) return std::nullopt;
                      return Manager::QuicEndpoint{*s.quicPort_, *hash};
                  });
    f.retryQuic = [weak] {
        if (auto self = weak.lock(); self && *self) (*self)->retryQuicIdentity();
    };
    f.accessKeys =
        with(std::vector<Bytes>(), [](KorvalineServer& s) { return s.prefs_.trustedAccessKeys(); });
    f.report = [weak](const std::string& title, const std::string& detail, bool failed) {
        if (auto self = weak.lock(); self && *self)
            (*self)->security_.record(failed ? EventKind::authFailed : EventKind::accessGranted,
                                      std::nullopt, title, detail);
    };
    f.extraKeys =
        with(std::vector<Bytes>(), [](KorvalineServer& s) { return s.invites_.activeKeys(); });
    f.controller =
        with(std::optional<std::string>(), [](KorvalineServer& s) { return s.clientName_; });
    f.controllerTag =
        with(std::optional<std::string>(), [](KorvalineServer& s) { return s.controllerTag(); });
    f.controllerPaused = with(false, [](KorvalineServer& s) { return s.isSuspended(); });
    f.screenLocked =
        with(false, [](KorvalineServer& s) { return s.host_.display.isScreenLocked(); });
    f.quicSocket = with(std::shared_ptr<net::DatagramPort>(), [](KorvalineServer& s) {
        return s.quicListener_ ? s.quicListener_->datagramPort() : nullptr;
    });
    const auto& identity = prefs_.identity();
    remoteAccess_ = std::make_unique<Manager>(
        Manager::Environment{scheduler_, env_.remote->defaults, env_.remote->network,
                             env_.remote->cloud, env_.remote->sleep, macModel_, env_.remote->log,
                             env_.remote->keyring},
        identity ? identity->publicKey() : IdentityPublic{}, macName_, std::move(f));
    remote_ = remoteAccess_.get();
}

KorvalineServer::~KorvalineServer() {
    // Sessions call back into the server while closing; they must go before it does.
    self_.end();
    // The tables are emptied before any close(), so that sessionEnded() finds no controller and no
    // waiting device and passes control to nobody. The local copies keep the sessions alive
    // meanwhile, and the listeners go last because sessionEnded() still closes QUIC connections
    // through quicListener_.
    std::vector<SessionPtr> all;
    if (session_) all.push_back(session_);
    if (waiting_) all.push_back(waiting_);
    for (auto& [key, s] : pending_) all.push_back(s);
    for (auto& [key, s] : closing_) all.push_back(s);
    session_.reset();
    waiting_.reset();
    pending_.clear();
    closing_.clear();
    for (auto& s : all) s->close();
    quicListener_.reset();
    listener_.reset();
}

std::string KorvalineServer::systemMacName() { return localComputerName(kUnnamedHost); }

void KorvalineServer::start() {
    // The first application list a device asks for should not wait for the scan.
    if (!prewarmQueue_) prewarmQueue_ = scheduler_.makeSerialQueue("korvaline.app-prewarm");
    prewarmQueue_->post([&apps = host_.apps] { apps.prewarm(); });
    // The key table is filled before the listener opens, so a knock on the very first connection
    // meets the current keys.
    reloadKnockKeys();
    listener_.reset();
    setState({State::Kind::starting, {}});
    setAddresses(localIPv4Addresses());

    std::weak_ptr<KorvalineServer*> weak = self_;
    auto onConnection = [weak](std::unique_ptr<net::TcpTransport> connection) {
        if (auto self = weak.lock()) (*self)->admit(std::move(connection));
        // Without a server the connection is dropped, which closes it.
    };
    auto onFailure = [weak](net::NetError error) {
        if (auto self = weak.lock()) (*self)->setState({State::Kind::failed, error.message});
    };
    auto listening = net::TcpListener::listen(env_.port, onConnection, onFailure);
    if (!listening) {
        // Nothing of an earlier start may go on serving or pointing at it.
        stopQUIC();
        if (env_.advertiser && published_) env_.advertiser->stop();
        published_ = false;
        setState({State::Kind::failed, listening.error().message});
        return;
    }
    listener_ = std::move(*listening);
    // A listener that got another port than the requested one makes txtRecord() announce port 0.
    fixedPort_ = listener_->gotRequestedPort();
    // The listener is ready once it exists; report it the way a state event would.
    main_.post([weak] {
        auto self = weak.lock();
        if (!self) return;
        KorvalineServer& s = **self;
        s.setPort(s.listener_ && s.listener_->port() ? s.listener_->port() : kPort);
        s.publishBonjour();
        s.setState({State::Kind::listening, {}});
    });
    startQUIC();
}

void KorvalineServer::stopQUIC() {
    quicListener_.reset();
    quicPort_.reset();
}

// Runs twice on a first start: the first call sends the identity loader to its own queue and
// returns, and the loader's result, back on the main queue, calls it again to open the listener.
// Later restarts find the identity loaded and go straight to the listener. An identity that could
// not be loaded counts as loaded too, so it is not asked for again until retryQuicIdentity().
void KorvalineServer::startQUIC() {
    stopQUIC();
    if (!quicIdentityLoaded_) {
        if (quicIdentityLoading_) return;  // its completion starts QUIC
        if (!env_.quicIdentity) {
            quicIdentityLoaded_ = true;
        } else {
            // The keychain may take seconds (or wait for an unlock): never on the main thread.
            quicIdentityLoading_ = true;
            std::weak_ptr<KorvalineServer*> weak = self_;
            // The loader is copied so that the other queue touches neither env_ nor the server,
            // which may be gone before the loader returns.
            auto loader = env_.quicIdentity;
            quicLoadQueue_ = scheduler_.makeSerialQueue("korvaline.quic-identity");
            Queue& main = main_;
            quicLoadQueue_->post([weak, loader, &main] {
                auto identity = loader();
                main.post([weak, identity = std::move(identity)] {
                    auto self = weak.lock();
                    if (!self || !*self) return;
                    KorvalineServer& s = **self;
                    s.quicIdentityLoading_ = false;
                    s.quicIdentityLoaded_ = true;
                    s.quicIdentity_ = identity;
                    // A restart whose TCP listener failed meanwhile serves nothing.
                    if (s.listener_) s.startQUIC();
                });
            });
            return;
        }
    }
    Logger network(env_.systemLog, "network");
    // Without an identity, or without the UDP port further down, the server carries on over TCP
    // alone: quicPort_ stays empty, so quicCertificateHash() offers nothing.
    if (!quicIdentity_) {
        network.error("QUIC: identità non disponibile, collegamento automatico disattivato");
        return;
    }
    net::QuicListener::Config config;
    config.port = env_.port;
    config.credentials = {quicIdentity_->certificateDer, quicIdentity_->privateKey};
    config.options.idleTimeout = kQuicIdleTimeout;
    // A device waiting for the approval panel (up to 60 s) says nothing meanwhile.
    config.options.keepAlive = kQuicKeepAlive;
    config.streamDeadline = kStreamDeadline;

    std::weak_ptr<KorvalineServer*> weak = self_;
    // Each event goes round the main queue so that admission never runs inside the listener.
    Queue& main = main_;
    auto remoteText = [](const std::string& host, std::uint16_t port) {
        return host + ":" + std::to_string(port);
    };
    net::QuicListener::Handlers handlers;
    handlers.connection = [weak, &main, remoteText](net::QuicListener::ConnectionId,
                                                    const std::string& host, std::uint16_t port) {
        main.post([weak, remote = remoteText(host, port)] {
            if (auto self = weak.lock())
                (*self)->log("QUIC: nuova connessione in arrivo da " + remote);
        });
    };
    handlers.stream = [weak, &main](net::QuicListener::ConnectionId id,
                                    std::unique_ptr<net::StreamTransport> stream) {
        // A lambda holding a unique_ptr cannot be copied; the shared box makes the closure
        // copyable and still lets the stream be moved out once.
        auto box = std::make_shared<std::unique_ptr<net::StreamTransport>>(std::move(stream));
        main.post([weak, id, box] {
            auto self = weak.lock();
            if (!self || !*box) return;  // dropping the stream cancels it
            KorvalineServer& s = **self;
            s.log("QUIC: flusso da " + (*box)->remoteHost() + ":" +
                  std::to_string((*box)->remotePort()));
            // admit() empties the box, so the remote address is logged before it. A refusal closes
            // the whole QUIC connection, not just this stream.
            auto session = s.admit(std::move(*box));
            if (!session) {
                if (s.quicListener_) s.quicListener_->closeConnection(id);
                return;
            }
            // sessionEnded() looks up this id to close the QUIC connection along with its session.
            s.quicGroups_[session.get()] = id;
        });
    };
    handlers.noStream = [weak, &main, remoteText](net::QuicListener::ConnectionId,
                                                  const std::string& host, std::uint16_t port) {
        main.post([weak, remote = remoteText(host, port)] {
            if (auto self = weak.lock())
                (*self)->log("QUIC: da " + remote +
                             " nessun flusso entro 8 s (handshake non completato): chiusa");
        });
    };
    handlers.failed = [weak, &main, remoteText](net::QuicListener::ConnectionId,
                                                const std::string& host, std::uint16_t port,
                                                const net::NetError& error) {
        main.post([weak, remote = remoteText(host, port), message = error.message] {
            if (auto self = weak.lock())
                (*self)->log("QUIC: connessione da " + remote + " fallita: " + message);
        });
    };
    // Packets and the encryption of every QUIC stream's video stay off the main thread, where
    // the approval panel runs.
    if (!quicQueue_) quicQueue_ = scheduler_.makeSerialQueue("korvaline.quic");
    auto listening = net::QuicListener::listen(quicQueue_, scheduler_.clock(), std::move(config),
                                               std::move(handlers));
    if (!listening) {
        char text[64];
        std::snprintf(text, sizeof text, "QUIC: porta UDP %hu occupata", env_.port);
        network.error(text);
        return;
    }
    quicListener_ = std::move(*listening);
    quicPort_ = quicListener_->port();
    log("QUIC: in ascolto sulla porta UDP " + std::to_string(*quicPort_));
}

// Works only after a load that ended without an identity, and while the TCP listener exists;
// during a load quicIdentityLoaded_ is still false and the call does nothing. Clearing the flag
// makes startQUIC() run the loader anew.
void KorvalineServer::retryQuicIdentity() {
    if (!quicIdentityLoaded_ || quicIdentity_ || !env_.quicIdentity || !listener_) return;
    quicIdentityLoaded_ = false;
    startQUIC();
}

std::optional<Bytes> KorvalineServer::quicCertificateHash() {
    if (!quicPort_ || !quicIdentity_) return std::nullopt;
    return quicIdentity_->certificateHash;
}

// ---------------------------------------------------------------------------------------------
// Admission and the description of this computer

std::shared_ptr<ClientSession> KorvalineServer::admit(
    std::unique_ptr<net::StreamTransport> connection) {
    std::string address = connection->remoteHost();
    address = address.empty() ? "sconosciuto" : normalizeHost(address);
    const bool allowed = security_.shouldAllow(address);
    if (allowed && pending_.size() < kMaxPending) {
        auto session = ClientSession::create(std::move(connection), *this, address);
        // The session is in the table before it starts, so that a close during start() finds it in
        // pending_. kMaxPending limits this table alone; sessions that control, wait or are on
        // their way out do not count.
        pending_[session.get()] = session;
        session->start();
        return session;
    }
    if (pending_.size() >= kMaxPending)
        security_.record(EventKind::blocked, address, "Troppe connessioni in sospeso",
                         "Connessione da " + address + " respinta.");
    connection->cancel();
    return nullptr;
}

ServerWelcome KorvalineServer::networkSummary() {
    ServerWelcome w;
    w.macName = macName_;
    w.addresses = localIPv4Addresses();
    const std::string hostName = QSysInfo::machineHostName().toStdString();
    if (!hostName.empty() &&
        std::find(w.addresses.begin(), w.addresses.end(), hostName) == w.addresses.end())
        w.addresses.push_back(hostName);
    w.port = static_cast<std::uint16_t>(port_);
    w.protocolVersion = 2;
    w.model = macModel_;
    // Only the first two parts of the version are kept: 15.3.1 gives 15.3, and a version of one
    // part stays as it is.
    const QStringList parts = QSysInfo::productVersion().split('.');
    std::string version =
        QSysInfo::productType().toStdString() + " " + parts.value(0).toStdString();
    if (parts.size() > 1) version += "." + parts.value(1).toStdString();
    w.osVersion = version;
    return w;
}

// ---------------------------------------------------------------------------------------------
// Advertisement

void KorvalineServer::publishBonjour() {
    if (env_.advertiser) {
        env_.advertiser->publish(
            {macName_, kServiceType, static_cast<std::uint16_t>(port_), txtRecord()});
        published_ = true;
    }
    log("annuncio mDNS (Avahi): " + macName_ + " porta " + std::to_string(port_));
}

// Tells devices on the local network how to reach this computer and who uses it. clientName_
// outlives the connection of a paused device whose place is held, so that device still shows as
// busy while it is away.
ServiceAdvertiser::TxtRecord KorvalineServer::txtRecord() {
    ServiceAdvertiser::TxtRecord txt;
    std::string hosts;
    for (const auto& a : networkSummary().addresses) hosts += (hosts.empty() ? "" : ",") + a;
    txt["hosts"] = hosts;
    txt["port"] = fixedPort_ ? std::to_string(env_.port) : "0";
    txt["model"] = macModel_;
    if (clientName_) {
        txt["busy"] = firstCharacters(*clientName_, kAdvertisedNameLength);
        if (auto tag = controllerTag()) txt["busyid"] = *tag;
        if (isSuspended()) txt["paused"] = "1";
    }
    if (accessRequester_)
        txt["request"] = firstCharacters(*accessRequester_, kAdvertisedNameLength);
    return txt;
}

// Twelve hex digits from the first six bytes of the controller's fingerprint. Without a session
// the held place supplies the fingerprint, so the tag stays the same while a paused device is
// away.
std::optional<std::string> KorvalineServer::controllerTag() const {
    std::optional<Bytes> fingerprint;
    if (session_) fingerprint = fingerprintOf(*session_);
    if (!fingerprint && hold_) fingerprint = hold_->fingerprint;
    if (!fingerprint || fingerprint->size() < 6) return std::nullopt;
    return toHex(ByteView(*fingerprint).first(6));
}

void KorvalineServer::refreshAdvertisement() {
    if (env_.advertiser && published_) env_.advertiser->updateTxt(txtRecord());
    remote_->updateController();
    // The iCloud card's controller fields are not published by this remote access.
}

// ---------------------------------------------------------------------------------------------
// Control arbitration

SessionServer::ControlDecision KorvalineServer::sessionAuthenticated(ClientSession& s,
                                                                     const ClientHello& hello) {
    // Decides in order: a device returning to its held place, a free computer, the same device
    // reconnecting and a controller gone silent all lead to proceed. Other devices are told busy,
    // or become the single waiting device with an approval panel. The change of controller itself
    // happens in makeActive().
    const MonoTime at = now();
    const std::optional<Bytes> fingerprint = fingerprintOf(s);
    bool heldCountsAsController = false;
    if (hold_ && hold_->until > at && !session_) {
        if (fingerprint && *fingerprint == hold_->fingerprint) {
            log(inGuillemets(hold_->name) + " è tornato entro i 2 minuti: riprende il suo posto");
            releaseHold(false);
            return ControlDecision::proceed();
        }
        // There is no session_ to compare with while a place is held, so the checks below are
        // skipped and the absent device counts as the controller.
        heldCountsAsController = true;
    }
    if (!heldCountsAsController) {
        if (!session_ || session_.get() == &s || session_->isClosed())
            return ControlDecision::proceed();
        // The same device coming back, for example after losing its network, need not ask;
        // makeActive() closes its older session.
        const std::optional<Bytes> controller = fingerprintOf(*session_);
        if (fingerprint && controller && *fingerprint == *controller)
            return ControlDecision::proceed();
        // Silence does not count against a controller during its announced pause, but it does once
        // the pause is over: with no pause running and more than kSilenceLimit since it was last
        // heard, the newcomer may proceed.
        const Duration silence = at - session_->lastReceived();
        const auto paused = session_->suspendedUntil();
        if (silence > kSilenceLimit && (!paused || *paused <= at)) {
            log(inGuillemets(clientName_.value_or("?")) + " non risponde da " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(silence).count()) +
                " s: il computer è libero");
            return ControlDecision::proceed();
        }
    }

    const std::string controller = clientName_.value_or(kOtherDevice);
    // One request at a time: a device that sent no code, a second requester, or one that finds the
    // panel already in use gets a plain busy answer, and its session is not moved to waiting_.
    if (!hello.accessRequestCode || waiting_ || host_.approvals.owner() != nullptr)
        return ControlDecision::busy(controller);

    // Back-offs that have run out are removed here, but the count in denials_ stays, so another
    // refusal moves on to the next step.
    std::erase_if(deniedUntil_, [&](const auto& entry) { return entry.second <= at; });
    if (fingerprint) {
        auto denied = deniedUntil_.find(*fingerprint);
        if (denied != deniedUntil_.end()) {
            log("richiesta d'accesso di " + inGuillemets(hello.deviceName) +
                " ignorata: rifiutata da poco (fino alle " + timeOfDay(denied->second, false) +
                ")");
            return ControlDecision::busy(controller);
        }
    }

    // pending_ may hold the last reference, so the session is retained before it is erased there.
    // waiting_ must be set before present(), because resolveAccessRequest() ignores a decision
    // about a session that is not waiting_.
    SessionPtr requester = retain(s);
    pending_.erase(&s);
    waiting_ = requester;
    setAccessRequester(hello.deviceName);
    refreshAdvertisement();
    log("richiesta d'accesso da " + inGuillemets(hello.deviceName) + " mentre controlla " +
        inGuillemets(controller));
    security_.record(EventKind::accessGranted, s.address(), "Richiesta d'accesso",
                     inGuillemets(hello.deviceName) + " chiede di controllare " + macName_ +
                         ", ora usato da " + inGuillemets(controller) + ".");

    ApprovalPanel::Request request;
    request.kind = ApprovalPanel::TakeOver{controller};
    request.deviceName = hello.deviceName;
    request.code = *hello.accessRequestCode;
    request.fingerprint = fingerprint ? shortFingerprint(*fingerprint) : "—";
    request.owner = &s;
    std::weak_ptr<KorvalineServer*> weak = self_;
    std::weak_ptr<ClientSession> weakRequester = requester;
    request.decide = [weak, weakRequester, name = hello.deviceName,
                      controller](ApprovalPanel::Decision decision) {
        if (auto self = weak.lock())
            (*self)->resolveAccessRequest(decision, weakRequester, name, controller);
    };
    host_.approvals.present(std::move(request));
    return ControlDecision::requestPending(controller);
}

void KorvalineServer::resolveAccessRequest(ApprovalPanel::Decision decision,
                                           const std::weak_ptr<ClientSession>& weakRequester,
                                           const std::string& requesterName,
                                           const std::string& controller) {
    SessionPtr requester = weakRequester.lock();
    // The paths that end the wait themselves, sessionEnded() and handOverTo(), empty waiting_
    // before finishing the panel, so a cancelled decision coming back from it stops here.
    if (!requester || waiting_ != requester) return;
    waiting_.reset();
    setAccessRequester(std::nullopt);
    refreshAdvertisement();
    const std::optional<Bytes> fingerprint = fingerprintOf(*requester);
    using D = ApprovalPanel::Decision;
    switch (decision) {
        case D::approved: {
            log("richiesta d'accesso di " + inGuillemets(requesterName) + ": accettata");
            if (fingerprint) denials_.erase(*fingerprint);
            releaseHold(false);
            // The old controller goes into closing_ because makeActive() replaces session_ while
            // that session still has a short time to live. handOver() comes before beginControl(),
            // so that makeActive() sees handingOver() and leaves the closing to the session
            // itself.
            if (session_ && session_ != requester) {
                keepUntilClosed(session_);
                session_->handOver(requesterName);
            }
            if (const auto& hello = requester->pendingHello())
                requester->beginControl(hello->deviceName, hello->protocolVersion);
            break;
        }
        case D::rejected:
        case D::timedOut: {
            // Refusals and timeouts count alike, per fingerprint. The first refusal takes entry 0
            // of kBackOffSeconds, the second entry 1, and counts beyond the table stay on its last
            // entry. A device without an identity gets a count of 1 and no back-off.
            int count = 1;
            if (fingerprint) {
                count = ++denials_[*fingerprint];
                const int seconds =
                    kBackOffSeconds[std::min<std::size_t>(count, kBackOffSeconds.size()) - 1];
                deniedUntil_[*fingerprint] = now() + std::chrono::seconds(seconds);
                log("richiesta d'accesso di " + inGuillemets(requesterName) +
                    ": rifiutata (rifiuto n. " + std::to_string(count) + ", nuove richieste tra " +
                    std::to_string(seconds / 60) + " minuti)");
            }
            keepUntilClosed(requester);
            requester->denyAccess(count);
            break;
        }
        case D::cancelled:
            // A cancelled panel is not a refusal: no count rises and no back-off starts, so the
            // device may ask again at once.
            keepUntilClosed(requester);
            requester->rejectBusy(controller);
            break;
    }
}

void KorvalineServer::makeActive(ClientSession& s, const std::string& deviceName, bool viaVPN) {
    // session_ is exchanged before the previous session closes, so that session's sessionEnded()
    // sees it is no longer the controller and leaves the new controller's name, stream and waiting
    // device alone.
    SessionPtr active = retain(s);
    pending_.erase(&s);
    releaseHold(false);
    SessionPtr previous = std::exchange(session_, active);
    if (previous && previous != active) {
        if (previous->handingOver())
            keepUntilClosed(previous);  // it closes itself shortly
        else
            previous->close();
    }
    setClientName(deviceName);
    setClientViaVPN(viaVPN);
    setAddresses(localIPv4Addresses());
    refreshAdvertisement();
}

void KorvalineServer::keepUntilClosed(const SessionPtr& s) {
    // A session that has already closed will not call sessionEnded() again, so an entry for it
    // would stay in the table.
    if (s && !s->isClosed()) closing_[s.get()] = s;
}

// Takes the closing session out of the tables and then acts by its role: a requester withdraws its
// request, a controller frees the seat or keeps it for its return, and any other session changes
// nothing more. A waiting device gets control here only if the seat is not held.
void KorvalineServer::sessionEnded(ClientSession& s) {
    // Keep the session alive until this returns, whichever table held it.
    SessionPtr keep = pending_.count(&s) ? pending_[&s] : nullptr;
    pending_.erase(&s);
    if (auto closing = closing_.find(&s); closing != closing_.end()) {
        keep = std::move(closing->second);
        closing_.erase(closing);
    }
    if (auto group = quicGroups_.find(&s); group != quicGroups_.end()) {
        if (quicListener_) quicListener_->closeConnection(group->second);
        quicGroups_.erase(group);
    }
    if (waiting_.get() == &s) {
        keep = std::move(waiting_);
        setAccessRequester(std::nullopt);
        if (host_.approvals.owner() == &s)
            host_.approvals.finish(ApprovalPanel::Decision::cancelled);
        refreshAdvertisement();
        return;
    }
    // Sessions already replaced by makeActive() end here, so they cannot wipe their successor's
    // state.
    if (session_.get() != &s) return;
    keep = std::move(session_);
    const MonoTime at = now();
    const std::optional<Bytes> fingerprint = fingerprintOf(s);
    const auto pausedUntil = s.suspendedUntil();
    // A controller that announced a pause and then dropped keeps its seat until the pause ends,
    // provided its fingerprint is known, since that is how sessionAuthenticated() recognizes its
    // return. Its name and pause stay set, and a waiting device goes on waiting.
    if (s.expectsDrop() && pausedUntil && *pausedUntil > at && fingerprint) {
        hold_ =
            Hold{*fingerprint, clientName_.value_or(ClientSession::kUnnamedDevice), *pausedUntil};
        setStreamTitle(std::nullopt);
        setStreamMode(std::nullopt);
        setFps(0);
        setMbps(0);
        log(inGuillemets(clientName_.value_or("?")) +
            " in pausa: connessione chiusa dal dispositivo, posto tenuto fino alle " +
            timeOfDay(*pausedUntil, true));
        holdTimer_.cancel();
        holdTimer_ = afterDelay(std::max(kMinHold, Duration(*pausedUntil - at)),
                                [](KorvalineServer& server) { server.holdExpired(); });
        refreshAdvertisement();
        return;
    }
    setClientName(std::nullopt);
    setSuspendedUntil(std::nullopt);
    stopBlinking();
    setStreamTitle(std::nullopt);
    setStreamMode(std::nullopt);
    setFps(0);
    setMbps(0);
    // With nobody waiting the computer is free, so past refusals are forgotten and a device
    // refused later starts again from the first back-off step.
    if (waiting_)
        handOverTo(waiting_);
    else
        clearDenials();
    refreshAdvertisement();
}

// w is taken by value because callers pass waiting_ itself, which the first line empties. The open
// panel is finished only if it belongs to w; its cancelled answer then finds nobody waiting.
void KorvalineServer::handOverTo(SessionPtr w) {
    waiting_.reset();
    setAccessRequester(std::nullopt);
    if (host_.approvals.owner() == w.get())
        host_.approvals.finish(ApprovalPanel::Decision::cancelled);
    log("Computer libero: il controllo passa a chi lo chiedeva");
    if (const auto& hello = w->pendingHello())
        w->beginControl(hello->deviceName, hello->protocolVersion);
}

// Gives up the held place and clears what it kept on display. handOver is false where the caller
// is about to seat a device itself: a waiting device must not get control as well, and
// makeActive() refreshes the advertisement.
void KorvalineServer::releaseHold(bool handOver) {
    if (!hold_) return;
    hold_.reset();
    holdTimer_.cancel();
    holdTimer_ = {};
    setClientName(std::nullopt);
    setSuspendedUntil(std::nullopt);
    stopBlinking();
    if (!handOver) return;
    if (waiting_)
        handOverTo(waiting_);
    else
        clearDenials();
    refreshAdvertisement();
}

void KorvalineServer::holdExpired() {
    if (!hold_) return;
    log(inGuillemets(clientName_.value_or("?")) + " non è tornato entro 2 minuti: sessione chiusa");
    releaseHold(true);
}

void KorvalineServer::suspend(ClientSession& s, std::optional<MonoTime> until) {
    if (session_.get() != &s) return;
    setSuspendedUntil(until);
    stopBlinking();
    // Without a time the pause is over: stopBlinking() has left the indicator steadily on and no
    // timer starts.
    if (until) {
        std::weak_ptr<KorvalineServer*> weak = self_;
        blinkTimer_.start(main_, kBlinkInterval, [weak] {
            if (auto self = weak.lock()) (*self)->setBlinkOn(!(*self)->blinkOn_);
        });
    }
    refreshAdvertisement();
}

void KorvalineServer::stopBlinking() {
    blinkTimer_.stop();
    setBlinkOn(true);
}

void KorvalineServer::clearDenials() {
    deniedUntil_.clear();
    denials_.clear();
}

// ---------------------------------------------------------------------------------------------
// Invites, trust and statistics

PairingInvites::Created KorvalineServer::createInvite(const std::string& requester) {
    const Bytes salt = prefs_.identity()->publicKey().fingerprint();
    auto created = invites_.create(requester, salt);
    security_.record(EventKind::accessGranted, std::nullopt, "Invito creato",
                     inGuillemets(requester) +
                         " ha creato un invito per abbinare un nuovo dispositivo a " + macName_ +
                         " (valido 10 minuti, una volta sola).");
    return created;
}

// Makes an invite for somebody at this computer and leaves it in a file: the code on the first
// line, its expiry as local time on the second. Mode 0600 lets only the file's owner read it.
// False means that the file was not written and the invite was withdrawn.
bool KorvalineServer::createLocalInvite() {
    const auto created = createInvite(kLocalRequester);
    const QDateTime expiry =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(created.expires.since1970() * 1000));
    const std::string text = created.code + "\n" +
                             QLocale::system()
                                 .toString(expiry.toLocalTime().time(), QLocale::ShortFormat)
                                 .toStdString() +
                             "\n";
    const std::filesystem::path file = env_.directory / kInviteFile;
    if (auto written = writeFileAtomically(
            file, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
        !written) {
        // Nobody can read this code, so nobody may use it.
        (void)invites_.consume(created.keyID);
        log("invito non scritto: " + written.error().message);
        Logger(env_.systemLog, "storage").error("invito non scritto: " + written.error().message);
        return false;
    }
    // The file goes after 600 s counted through sleep, and only while it still holds this code:
    // a later request's code must live its own 600 s.
    const ContinuousTime deadline = scheduler_.clock().continuousNow() + kInviteFileLifetime;
    // The function sits in a shared pointer that it captures itself, so it can post itself again.
    // Each afterDelay() takes a copy, so the running closure is not the one emptied at the end.
    auto check = std::make_shared<std::function<void(KorvalineServer&)>>();
    *check = [deadline, file, text, check](KorvalineServer& server) {
        const ContinuousTime at = server.scheduler_.clock().continuousNow();
        if (at < deadline) {
            // Waits in steps of at most 30 s and asks the continuous clock again after each one,
            // because a single long timer might stand still during sleep. With 50 s left it waits
            // 30 s, then 20 s.
            server.afterDelay(std::min(kSleepAwareCheck, Duration(deadline - at)), *check);
            return;
        }
        auto current = readWholeFile(file, 4096);
        if (current && std::string(current->begin(), current->end()) == text) {
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
        }
        *check = nullptr;  // breaks the cycle
    };
    afterDelay(std::min(kSleepAwareCheck, kInviteFileLifetime), *check);
    return true;
}

void KorvalineServer::revokeTrustedDevice(const TrustedDevice& entry) {
    // The entry may live in the list that the revocation changes.
    const TrustedDevice device = entry;
    prefs_.revokeTrustedDevice(device);
    // The keys are reloaded before the sessions are closed, so a device cut off below finds its
    // key already gone when it knocks again.
    reloadKnockKeys();
    remote_->updateAuthorizedKeys();
    auto matches = [&](const SessionPtr& s) {
        const auto fingerprint = s ? fingerprintOf(*s) : std::nullopt;
        return fingerprint && *fingerprint == device.fingerprint;
    };
    // The temporary copy keeps the session alive while sessionEnded() empties session_ or
    // waiting_. Closing a controller that announced a pause can leave a held place behind, which
    // is why hold_ is looked at last.
    if (matches(session_)) SessionPtr(session_)->close();
    if (matches(waiting_)) SessionPtr(waiting_)->close();
    // Sessions already on their way out (handed over, refused) go now too: nothing of a revoked
    // device may stay connected.
    std::vector<SessionPtr> doomed;
    // Collected first and closed afterwards, because a close() makes sessionEnded() erase from the
    // tables being walked.
    for (const auto& table : {&pending_, &closing_})
        for (const auto& [key, s] : *table)
            if (matches(s)) doomed.push_back(s);
    for (auto& s : doomed) s->close();
    // A place held for its return would keep the computer busy for a device that may not return.
    if (hold_ && hold_->fingerprint == device.fingerprint) releaseHold(true);
}

void KorvalineServer::updateStats(ClientSession& s, double fps, double mbps) {
    // Reports from a session that no longer controls are dropped, so they cannot overwrite the
    // current controller's figures.
    if (session_.get() != &s) return;
    setFps(fps);
    setMbps(mbps);
}

void KorvalineServer::updateStreamInfo(ClientSession& s, std::optional<StreamInfo> info) {
    if (session_.get() != &s) return;
    setStreamTitle(info ? std::optional(info->title) : std::nullopt);
    setStreamMode(info ? std::optional(info->mode) : std::nullopt);
    if (!info) {
        setFps(0);
        setMbps(0);
    }
}

void KorvalineServer::reloadKnockKeys() {
    // Trusted keys come first because setKeys() keeps the first of two keys with the same key ID.
    std::vector<Bytes> keys = prefs_.trustedAccessKeys();
    for (auto& key : invites_.activeKeys()) keys.push_back(std::move(key));
    knocks_.setKeys(keys);
}

// ---------------------------------------------------------------------------------------------
// Helpers

void KorvalineServer::log(const std::string& message) const {
    appendLog(message, kLogFile, scheduler_.clock());
}

// Absent as long as the connection has no peer identity. Callers compare only fingerprints that
// are present, so two unidentified devices do not pass for the same one.
std::optional<Bytes> KorvalineServer::fingerprintOf(const ClientSession& s) const {
    const auto& peer = s.peer();
    if (!peer) return std::nullopt;
    auto identity = peer->peerIdentity();
    if (!identity) return std::nullopt;
    return identity->fingerprint();
}

KorvalineServer::SessionPtr KorvalineServer::retain(ClientSession& s) const {
    return s.shared_from_this();
}

MonoTime KorvalineServer::now() const { return scheduler_.clock().monotonicNow(); }

std::string KorvalineServer::timeOfDay(MonoTime at, bool withSeconds) const {
    // The monotonic clock has no time of day, so the distance from now is added to the wall clock:
    // at 14:00:00, a moment 90 s ahead reads 14:01:30.
    const Date date = scheduler_.clock().wallNow() + Seconds(at - now());
    const QTime time = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(date.since1970() * 1000))
                           .toLocalTime()
                           .time();
    const QLocale locale = QLocale::system();
    if (!withSeconds) return locale.toString(time, QLocale::ShortFormat).toStdString();
    return locale.toString(time, timeFormatWithoutZone(locale.timeFormat(QLocale::LongFormat)))
        .toStdString();
}

// Runs body on the main queue unless the server has gone by then, so body may use its reference
// without a check of its own. releaseHold() uses the returned handle to call off the wait.
TimerHandle KorvalineServer::afterDelay(Duration delay,
                                        std::function<void(KorvalineServer&)> body) {
    std::weak_ptr<KorvalineServer*> weak = self_;
    return main_.postAfter(delay, [weak, body = std::move(body)] {
        auto self = weak.lock();
        if (self && *self) body(**self);
    });
}

// ---------------------------------------------------------------------------------------------
// Observable properties: observers hear only of real changes.

#define KV_SETTER(Name, field, Type, signal) \
    void KorvalineServer::Name(Type value) { \
        if ((field) == value) return;        \
        (field) = std::move(value);          \
        emit signal();                       \
    }

// The field already has its new value when the signal goes out, and a directly connected slot runs
// before the setter returns, so a caller that sets several fields may be observed between them.
// Type must not contain a comma outside parentheses, or the macro would read it as two arguments.
KV_SETTER(setState, state_, State, stateChanged)
KV_SETTER(setClientName, clientName_, std::optional<std::string>, clientNameChanged)
KV_SETTER(setClientViaVPN, clientViaVPN_, bool, clientViaVPNChanged)
KV_SETTER(setStreamTitle, streamTitle_, std::optional<std::string>, streamTitleChanged)
KV_SETTER(setStreamMode, streamMode_, std::optional<StreamMode>, streamModeChanged)
KV_SETTER(setFps, fps_, double, fpsChanged)
KV_SETTER(setMbps, mbps_, double, mbpsChanged)
KV_SETTER(setPort, port_, int, portChanged)
KV_SETTER(setAddresses, addresses_, std::vector<std::string>, addressesChanged)
KV_SETTER(setAccessRequester, accessRequester_, std::optional<std::string>, accessRequesterChanged)
KV_SETTER(setSuspendedUntil, suspendedUntil_, std::optional<MonoTime>, suspendedUntilChanged)
KV_SETTER(setBlinkOn, blinkOn_, bool, blinkOnChanged)

#undef KV_SETTER

}  // namespace kv
