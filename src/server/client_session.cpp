/*
 * Carries one remote-control connection from its handshake, through pairing and control, to its
 * close. The factory builds and wires the parts, start opens the connection, and once the peer is
 * authenticated a Hello asks the server for control; only then are streaming, input and app
 * messages acted on. The connection's events are posted to the main queue, and callbacks hold weak
 * references, so one that arrives late finds no session instead of a destroyed one. Boolean flags
 * carry the state between steps, and shared flags cancel work already under way. Refusals,
 * timeouts and goodbyes all end in the same close, which does its work once and tells the server
 * last.
 */
#include "server/client_session.h"

#include <algorithm>
#include <cstdio>
#include <type_traits>
#include <utility>

#include "host/app_catalog.h"
#include "host/input_injector.h"
#include "host/text_focus_watcher.h"
#include "host/window_focus_guard.h"
#include "platform/input/input_device.h"
#include "platform/net/network_path.h"
#include "platform/runtime/text.h"
#include "platform/storage/storage.h"
#include "platform/system/host_helpers.h"
#include "protocol/knock.h"
#include "security/security_monitor.h"
#include "server/knock_verifier.h"
#include "server/preferences.h"

namespace kv {

namespace {

using namespace std::chrono_literals;
using EventKind = SecurityEvent::Kind;
using Decision = ApprovalPanel::Decision;

const char* const kVPNRefusedText = "Le connessioni via VPN sono disattivate sul computer.";
// The duration is written out in the text, while the check compares against kIdleLimit: change the
// two together.
const char* const kIdleText = "Sessione remota chiusa dopo 30 minuti di inattività.";
// Sent by activeDesktopChanged, and only while a single window is being streamed.
const char* const kOtherDesktopText =
    "La finestra è su un'altra scrivania del computer: al prossimo tocco la riporto in primo "
    "piano.";
const char* const kScreenRecordingText =
    "Korvaline non riesce a leggere lo schermo del computer: serve una sessione X11.";
// On X11 input goes through XTEST and text fields are read over the accessibility bus: each
// notice says which of the two is missing and what that costs.
const char* const kInputText =
    "Sul computer il server X non offre l'estensione XTEST: senza, clic e movimenti non "
    "arrivano.";
const char* const kAccessibilityText =
    "Sul computer il bus di accessibilità (AT-SPI) non risponde: clic e tasti arrivano, ma "
    "non si vede quando un campo di testo è attivo.";
// The failure reason NoScreenStreaming gives; streamStartFinished passes it on to the device in
// StreamEnded.
const char* const kNoScreenText = "Nessuno schermo disponibile.";
// Counted in code points, not bytes, so a cut cannot split an accented letter.
constexpr std::size_t kClickDescriptionLimit = 40;

const char* boolText(bool value) { return value ? "true" : "false"; }

// Gives the event's case name, with the button added for clicks and button changes. Other events
// yield the name alone, so typed text would not reach the log through here.
std::string describe(const InputEvent& event) {
    std::string text(caseName(event));
    if (auto* click = std::get_if<input::Click>(&event)) {
        text += "(button: " + std::string(json::enumName(click->button)) + ")";
    } else if (auto* button = std::get_if<input::Button>(&event)) {
        text += "(button: " + std::string(json::enumName(button->button)) +
                ", down: " + boolText(button->down) + ")";
    }
    return text;
}

// The flags a click's log line gives the held modifiers, as devices and earlier logs know them.
std::uint64_t modifierFlags(const std::optional<ModifierKeys>& keys) {
    // An unknown modifier state prints the same 0 as no modifier held.
    if (!keys) return 0;
    // The bits add up: shift with alt gives 0x20000 | 0x80000 = 0xa0000, which the click line
    // prints as a0000.
    return (keys->shift ? 0x20000 : 0) | (keys->control ? 0x40000 : 0) | (keys->alt ? 0x80000 : 0) |
           (keys->super ? 0x100000 : 0);
}

// Expresses a monotonic time as seconds since that clock's own epoch, the form noteInjectedMove
// takes. It is not a time of day.
double uptimeSeconds(MonoTime t) { return Seconds(t.time_since_epoch()).count(); }

// Takes the monitor and the address instead of a session, because the callback given to
// recordSilentAttempt can call it when the session no longer exists.
void recordUnauthenticated(SecurityMonitor& monitor, const std::string& address) {
    monitor.record(EventKind::unauthenticated, address, "Connessione non autenticata",
                   address + " si è collegato a " + monitor.macName() + " senza autenticarsi.");
}

// Takes the place of a streamer the host could not make: every start fails.
class NoScreenStreaming final : public ScreenStreaming {
  public:
    // Keeps a reference to the main queue, through which start and stop answer.
    explicit NoScreenStreaming(Queue& main) : main_(main) {}
    void setOnStats(std::function<void(double, double)>) override {}
    void setOnStopped(std::function<void(std::optional<std::string>)>) override {}
    void setOnLayoutChanged(std::function<void()>) override {}
    void setSeparateCursor(bool) override {}
    void setConservativeStart(bool) override {}
    void start(const StreamRequest&, std::shared_ptr<PeerConnection>, StartDone done) override {
        // The failure is posted, not called from inside start, so startStream has returned before
        // the outcome is handled.
        main_.post([done = std::move(done)] { done(fail(std::string(kNoScreenText))); });
    }
    // The callback is posted as it is, so callers must pass one that can be called; close passes
    // an empty lambda for this reason.
    void stop(std::function<void()> done) override { main_.post(std::move(done)); }
    void requestKeyframe() override {}
    void frameAcknowledged(std::uint64_t) override {}
    // A zero frame makes the injector's frame provider fall back to the primary monitor's bounds.
    Rect contentFrame() const override { return {}; }
    void noteInjectedMove(Point, double) override {}
    std::optional<CaptureTarget> captureTarget() const override { return std::nullopt; }
    void raiseCapturedWindow() override {}
    int activeDisplayCount() const override { return 0; }

  private:
    Queue& main_;
};

}  // namespace

// ---- set-up ----

std::shared_ptr<ClientSession> ClientSession::create(
    std::unique_ptr<net::StreamTransport> connection, SessionServer& server, std::string address) {
    // Construction and wiring are separate steps: setUp calls weak_from_this, which yields an
    // empty pointer until a shared_ptr owns the object.
    std::shared_ptr<ClientSession> session(new ClientSession(server, std::move(address)));
    session->setUp(std::move(connection));
    return session;
}

ClientSession::ClientSession(SessionServer& server, std::string address)
    : server_(server), scheduler_(server.host().scheduler), address_(std::move(address)) {}

// Builds the parts first and the callbacks between them afterwards. It must run once, before
// start, because the rest of the class uses the streamer, injector, focus guard and connection
// without checking for null.
void ClientSession::setUp(std::unique_ptr<net::StreamTransport> connection) {
    const SessionHost& host = server_.host();
    if (host.makeStreamer) streamer_ = host.makeStreamer();
    // Covers both a host with no factory and a factory that returned nothing, so streamer_ is set
    // from here on.
    if (!streamer_) streamer_ = std::make_shared<NoScreenStreaming>(scheduler_.mainQueue());
    injector_ = std::make_unique<InputInjector>(host.input, host.windows, scheduler_.clock());
    focusGuard_ = std::make_unique<WindowFocusGuard>(host.windows, scheduler_.mainQueue());
    textFocus_ =
        std::make_shared<TextFocusWatcher>(scheduler_, host.accessibility, host.appWindows);

    // Both silence and idleness are counted from the creation of the session until a message or an
    // input moves these times forward.
    lastActivity_ = lastReceived_ = now();
    // Read from the continuous clock, unlike the two times above, and handed to the security
    // monitor with a success or a silent attempt. Do not compare it with values from now().
    openedAt_ = scheduler_.clock().continuousNow();
    // Must be known before makeSecurity runs, which copies it into requireKnock. It also selects
    // the connection deadline, the pairing rule, the idle timer and the conservative start.
    fromInternet_ = !isLocalNetworkHost(address_);

    peer_ = PeerConnection::create(std::move(connection), makeSecurity(), scheduler_);

    std::weak_ptr<ScreenStreaming> streamer = streamer_;
    WindowSystem* windows = &host.windows;
    // Holds the streamer weakly, so the injector does not keep it alive. With no streamer or a
    // zero content frame, the primary monitor's bounds are used as the frame.
    injector_->setFrameProvider([streamer, windows] {
        auto s = streamer.lock();
        const Rect frame = s ? s->contentFrame() : Rect{};
        return frame.isZero() ? primaryMonitorBounds(*windows) : frame;
    });

    std::weak_ptr<ClientSession> weak = weak_from_this();
    focusGuard_->setOnNotice([weak](const std::string& text) {
        if (auto self = weak.lock()) self->send(msg::Error{text});
    });

    // The connection calls these on its own queue; the session is touched on the main thread only.
    Queue* main = &scheduler_.mainQueue();
    // Posting keeps the order in which the connection reported things: readiness, messages and
    // close reach the session one after another on the main queue.
    peer_->onReady = [weak, main] {
        main->post([weak] {
            if (auto self = weak.lock()) self->authenticated();
        });
    };
    peer_->onControl = [weak, main](ControlMessage message) {
        main->post([weak, message = std::move(message)] {
            if (auto self = weak.lock()) self->handle(message);
        });
    };
    peer_->onClose = [weak, main](std::optional<PeerError> error) {
        main->post([weak, error = std::move(error)] {
            if (auto self = weak.lock()) self->close(error);
        });
    };

    // Figures still queued when the session closes are dropped, since the server has already been
    // told that the session ended.
    streamer_->setOnStats([weak, main](double fps, double mbps) {
        main->post([weak, fps, mbps] {
            if (auto self = weak.lock(); self && !self->isClosed_)
                self->server_.updateStats(*self, fps, mbps);
        });
    });
    streamer_->setOnStopped([weak, main](std::optional<std::string> reason) {
        main->post([weak, reason = std::move(reason)] {
            auto self = weak.lock();
            if (!self || self->isClosed_) return;
            // Forgetting the request keeps a later layout change from restarting a stream that has
            // ended by itself.
            self->streamRequest_.reset();
            self->send(msg::StreamEnded{reason});
            self->server_.updateStreamInfo(*self, std::nullopt);
        });
    });
    streamer_->setOnLayoutChanged([weak, main] {
        main->post([weak] {
            auto self = weak.lock();
            // A stop, a pause or the close since then has the last word.
            if (!self || self->isClosed_ || !self->streamRequest_) return;
            // Passes a reference to the stored request itself, so startStream must not clear
            // streamRequest_ before it has read its argument.
            self->startStream(*self->streamRequest_);
        });
    });
}

// Collects what the connection needs to judge a peer. The callbacks run on the connection's queue:
// the trust check waits for the main thread, the pairing request is posted there and answered
// later, and the knock check stays off it.
PeerConnection::ServerSecurity ClientSession::makeSecurity() {
    PeerConnection::ServerSecurity security;
    security.identity = server_.prefs().identity();
    security.macName = hostName();
    // Only addresses outside the local network have to knock first.
    security.requireKnock = fromInternet_;

    std::weak_ptr<ClientSession> weak = weak_from_this();
    Queue* main = &scheduler_.mainQueue();
    security.isTrusted = [weak, main](const IdentityPublic& identity) {
        bool trusted = false;
        // The connection's queue waits for the main thread here. The reverse never happens, so
        // this cannot deadlock.
        main->runSync([&] {
            // With the session gone the result stays false, so the identity counts as not trusted.
            if (auto self = weak.lock())
                trusted = self->server_.prefs().isTrusted(identity.fingerprint());
        });
        return trusted;
    };
    security.authorize = [weak, main](const std::string& deviceName, const IdentityPublic& identity,
                                      const std::string& code,
                                      PeerConnection::ServerSecurity::Decision reply) {
        // The reply travels with the request, because the answer may have to wait for a person at
        // the computer. The name, identity and code are copied for the same reason.
        main->post([weak, deviceName, identity, code, reply = std::move(reply)] {
            auto self = weak.lock();
            // A request that outlives its session is still answered, with a refusal.
            if (!self) return reply(false);
            self->handlePairingRequest(deviceName, identity, code, reply);
        });
    };
    // Runs on the connection's queue: it touches the verifier under its lock, then the box under
    // its own, never both at once, and nothing else of the session.
    KnockVerifier* knocks = &server_.knocks();
    // The id of the key that matched is left in a box shared with the session, where
    // handlePairingRequest later looks for the invite behind it. A knock that cannot be parsed or
    // verified returns early and leaves the box as it was.
    security.verifyKnock = [knocks, box = knockKey_](ByteView data) {
        auto knock = Knock::parse(data);
        if (!knock) return false;
        std::optional<Bytes> keyID = knocks->verifyLocked(*knock);
        if (!keyID) return false;
        box->set(std::move(keyID));
        return true;
    };
    return security;
}

ClientSession::~ClientSession() {
    // A request left on the panel would name a dead owner, which a later session could be
    // mistaken for.
    ApprovalPanel& approvals = server_.host().approvals;
    if (awaitingApproval_ && approvals.owner() == this) approvals.finish(Decision::cancelled);
    // The connection's queue may be waiting on the main thread for a trust check, and ending
    // the connection here would make the main thread wait for that queue. Its last reference
    // goes on its own queue instead.
    if (peer_) {
        // The queue is fetched before peer_ is moved into the task, since afterwards there would
        // be no connection to ask for it.
        std::shared_ptr<Queue> queue = peer_->queue();
        queue->post([peer = std::move(peer_)]() mutable { peer.reset(); });
    }
}

// Opens the connection and arms a deadline for the handshake, with separate limits for Internet
// and local addresses.
void ClientSession::start() {
    if (isClosed_) return;
    peer_->start();
    std::weak_ptr<ClientSession> weak = weak_from_this();
    deadline_ = scheduler_.mainQueue().postAfter(
        fromInternet_ ? kInternetDeadline : kLocalDeadline, [weak] {
            auto self = weak.lock();
            // A session waiting on the approval panel is spared, as a person may need longer than
            // the deadline to answer.
            if (!self || self->authenticated_ || self->awaitingApproval_) return;
            self->close();
        });
}

// ---- pairing ----

void ClientSession::handlePairingRequest(const std::string& deviceName,
                                         const IdentityPublic& identity, const std::string& code,
                                         PeerConnection::ServerSecurity::Decision reply) {
    SecurityMonitor& monitor = server_.security();
    // From the Internet a pairing is decided here, by invite alone, and the approval panel is not
    // shown. Local and VPN requests go on to the panel below.
    if (fromInternet_) {
        std::optional<std::string> creator;
        // A verified knock does not prove an invite by itself: the verifier is also given the
        // access keys of trusted devices. What decides is whether consume names a creator for this
        // key. With no key in the box, creator stays empty and the request is refused.
        if (std::optional<Bytes> keyID = knockKey_->get())
            creator = server_.invites().consume(*keyID);
        if (creator) {
            // Trust is stored before the reply, so the device is already on the list when the
            // connection carries on.
            server_.prefs().addTrustedDevice(deviceName, identity.fingerprint());
            // Tells authenticated to record a new device, and beginControl to leave out its
            // ordinary access record.
            pairedNow_ = true;
            log("abbinamento da remoto con invito: " + inGuillemets(deviceName) + " (invito di " +
                inGuillemets(*creator) + ")");
            monitor.record(EventKind::devicePaired, address_, "Dispositivo abbinato con un invito",
                           inGuillemets(deviceName) + " è stato abbinato da " + address_ +
                               " con l'invito creato da " + inGuillemets(*creator) + ".");
            return reply(true);
        }
        monitor.record(EventKind::pairingRejected, address_, "Abbinamento da Internet bloccato",
                       inGuillemets(deviceName) + " da " + address_ +
                           " ha tentato un abbinamento da Internet: consentito solo in rete "
                           "locale o VPN.");
        monitor.recordFailure(address_);
        // Keeps reportFailedAttempt from counting this attempt a second time when the connection
        // closes.
        refusedPairing_ = true;
        return reply(false);
    }

    if (!monitor.canRequestPairing(address_) || isClosed_) {
        // Marks a refusal only if the monitor turned the address down. On a session already closed
        // there is nothing left to mark, as close has made its report.
        refusedPairing_ = !isClosed_;
        return reply(false);
    }
    // Set before the request is presented. The deadline, close and the destructor read it, and the
    // decision clears it.
    awaitingApproval_ = true;

    ApprovalPanel::Request request;
    request.kind = ApprovalPanel::Pairing{};
    request.deviceName = deviceName;
    request.code = code;
    request.fingerprint = shortFingerprint(identity.fingerprint());
    // Identifies the request as this session's own, so close and the destructor withdraw it only
    // while the panel still shows it and leave another session's request alone.
    request.owner = this;
    std::weak_ptr<ClientSession> weak = weak_from_this();
    // Keeps its own copies of the name and fingerprint and only a weak hold on the session, since
    // the answer can come much later.
    request.decide = [weak, deviceName, fingerprint = identity.fingerprint(),
                      reply](Decision decision) {
        auto self = weak.lock();
        // Only a withdrawal reaches a session that is gone: its close cancels the request.
        if (!self) return reply(false);
        self->awaitingApproval_ = false;
        // The close's own withdrawal is no refusal: that attempt is still reported.
        if (decision != Decision::approved && !self->isClosed_) self->refusedPairing_ = true;
        SecurityMonitor& monitor = self->server_.security();
        const std::string& address = self->address_;
        // The outcomes weigh differently: a rejection starts a cooldown for the address and counts
        // as a failure, a timeout is only recorded, and a withdrawal leaves no record here.
        switch (decision) {
            case Decision::approved:
                self->server_.prefs().addTrustedDevice(deviceName, fingerprint);
                self->pairedNow_ = true;
                return reply(true);
            case Decision::rejected:
                monitor.startPairingCooldown(address);
                monitor.recordFailure(address);
                monitor.record(EventKind::pairingRejected, address, "Abbinamento rifiutato",
                               inGuillemets(deviceName) + " da " + address +
                                   " ha chiesto di controllare " + monitor.macName() +
                                   ": richiesta rifiutata.");
                return reply(false);
            case Decision::timedOut:
                monitor.record(EventKind::pairingRejected, address, "Abbinamento scaduto",
                               inGuillemets(deviceName) + " da " + address +
                                   " ha chiesto di controllare " + monitor.macName() +
                                   ": nessuna risposta sul computer.");
                return reply(false);
            case Decision::cancelled:
                return reply(false);
        }
        // Reached only by a value outside the listed decisions; the connection gets a reply even
        // then.
        reply(false);
    };
    server_.host().approvals.present(std::move(request));
}

// ---- authenticated ----

void ClientSession::authenticated() {
    if (isClosed_) return;
    // The handshake is over, so its deadline must not close the session, not even during the short
    // wait that follows a VPN refusal.
    deadline_.cancel();
    const std::string name = deviceName();
    const SessionHost& host = server_.host();
    SecurityMonitor& monitor = server_.security();
    // A check supplied by the host takes precedence over asking the system's routes.
    const bool tunnel =
        host.pathUsesTunnel ? host.pathUsesTunnel(address_) : routeUsesTunnel(address_);

    if (!server_.prefs().allowVPN() && tunnel) {
        // authenticated_ stays false on this path. rejected_ makes handle ignore further messages
        // and keeps close from reporting a failed attempt on top of the record made here.
        rejected_ = true;
        monitor.record(EventKind::blocked, address_, "Connessione VPN rifiutata",
                       inGuillemets(name) + " da " + address_ +
                           ": le connessioni via VPN sono disattivate su " + hostName() + ".");
        send(msg::Error{kVPNRefusedText});
        // The delay gives the error text time to leave before the connection is cancelled.
        closeAfter(kVPNRefusalDelay);
        return;
    }

    authenticated_ = true;
    // Restarted here so that time spent in the handshake or waiting for approval does not count as
    // silence.
    lastReceived_ = now();
    startLivenessTimer();
    monitor.recordSuccess(address_, openedAt_);

    if (auto identity = peer_->peerIdentity()) {
        if (auto key = server_.prefs().accessKey(identity->fingerprint())) {
            // The list combines the keys of trusted devices with those of active invites, because
            // both kinds must be able to open a knock.
            std::vector<Bytes> keys = server_.prefs().trustedAccessKeys();
            for (auto& invite : server_.invites().activeKeys()) keys.push_back(std::move(invite));
            server_.knocks().setKeys(keys);
            // Sent after the verifier has received the list, so the host is prepared before the
            // device learns its key.
            send(msg::AccessKey{*key});
            server_.remote().updateAuthorizedKeys();
        }
    }

    std::string route;
    // Tested first, so a public address is called Internet even when the route to it uses a
    // tunnel. An address in the carrier-grade NAT range counts as VPN even if no tunnel was found.
    if (fromInternet_) {
        startIdleTimer();
        route = "Internet";
    } else if (tunnel || isCarrierGradeNATAddress(address_)) {
        route = "VPN";
    } else {
        route = "rete locale";
    }
    if (pairedNow_) {
        monitor.record(EventKind::devicePaired, address_, "Nuovo dispositivo autorizzato",
                       inGuillemets(name) + " è stato abbinato a " + hostName() + " da " +
                           address_ + " (" + route + ").");
    }
    // Kept for the access record in beginControl, which runs later, when the device's Hello has
    // been accepted.
    connectionRoute_ = route;
}

// Called by close for sessions that were neither authenticated nor rejected. The tests go from the
// most specific cause to the least: a refusal already handled, a security error, some bytes
// without a finished handshake, and finally a connection that sent nothing.
void ClientSession::reportFailedAttempt(const std::optional<PeerError>& error) {
    SecurityMonitor& monitor = server_.security();
    // A refusal was recorded where it was decided. The device usually hangs up on the denial
    // before the connection's own close, so the close's error alone cannot tell.
    if (refusedPairing_) return;
    if (error && error->isSecurity()) {
        // The rejected error is neither recorded nor counted as a failure, unlike the other
        // security errors.
        if (error->securityError == SecureChannelError::rejected) return;
        monitor.recordFailure(address_);
        monitor.record(EventKind::authFailed, address_, "Tentativo di accesso bloccato",
                       "Verifica crittografica fallita da " + address_ + " (" +
                           std::string(secureChannelErrorName(error->securityError)) +
                           "). Connessione chiusa.");
        return;
    }
    // A peer that sent data but did not finish counts as a failure at once, while a silent one is
    // left to the monitor's own rule for such attempts.
    if (peer_->bytesReceived() > 0) {
        monitor.recordFailure(address_);
        recordUnauthenticated(monitor, address_);
        return;
    }
    // The callback captures the monitor and a copy of the address, not the session, which is about
    // to end.
    monitor.recordSilentAttempt(
        address_, [&monitor, address = address_] { recordUnauthenticated(monitor, address); },
        openedAt_);
}

// ---- control messages ----

void ClientSession::handle(const ControlMessage& message) {
    // After a refusal even a Goodbye is ignored; the delayed close ends the session instead.
    if (isClosed_ || rejected_) return;
    // What follows may lead the server to let go of this session.
    auto keep = weak_from_this().lock();
    // Updated before the control check, so a message that is then dropped still counts as a sign
    // of life.
    lastReceived_ = now();
    const bool beforeControl = std::holds_alternative<msg::Hello>(message) ||
                               std::holds_alternative<msg::Ping>(message) ||
                               std::holds_alternative<msg::Diagnostic>(message) ||
                               std::holds_alternative<msg::Goodbye>(message);
    // Until control is granted, anything but the four kinds above is dropped without an answer.
    if (!controlling_ && !beforeControl) return;

    std::visit(
        [this](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, msg::Hello>) {
                // A repeated Hello is ignored while control is held or a request is waiting, so
                // the server is not asked twice.
                if (!controlling_ && !pendingHello_) handleHello(m.hello);
            } else if constexpr (std::is_same_v<T, msg::StartStream>) {
                startStream(m.request);
            } else if constexpr (std::is_same_v<T, msg::Input>) {
                handleInput(m.event);
            } else if constexpr (std::is_same_v<T, msg::Ping>) {
                send(msg::Pong{m.sent});
            } else if constexpr (std::is_same_v<T, msg::LaunchApp>) {
                launchApp(m.app);
            } else if constexpr (std::is_same_v<T, msg::UnlockScreen>) {
                // Checked here and again just before typing, since the screen may be unlocked in
                // between.
                if (server_.host().display.isScreenLocked()) unlockScreen(m.password);
            } else if constexpr (std::is_same_v<T, msg::Diagnostic>) {
                // The note is text chosen by the device, so its length is limited before it goes
                // into the log.
                log("diagnostica " + quotedName() + ": " +
                    firstCodePoints(m.note, kDiagnosticLimit));
            } else if constexpr (std::is_same_v<T, msg::Suspend>) {
                suspend(m.seconds);
            } else if constexpr (std::is_same_v<T, msg::FrameAck>) {
                // Both sides need the acknowledgement: the connection and the streamer are told
                // about the same frame.
                peer_->frameAcknowledged(m.timestamp);
                streamer_->frameAcknowledged(m.timestamp);
            } else if constexpr (std::is_same_v<T, msg::SystemGesture>) {
                // Gestures count as activity for the idle limit, as input does. They go straight
                // to the injector and not through the focus guard.
                lastActivity_ = now();
                log("gesto di sistema: " + std::string(json::enumName(m.gesture)));
                injector_->perform(m.gesture);
            } else if constexpr (std::is_same_v<T, msg::ListApps>) {
                std::weak_ptr<ClientSession> weak = weak_from_this();
                server_.host().apps.allApps([weak](std::vector<RemoteApp> apps) {
                    if (auto self = weak.lock(); self && !self->isClosed_)
                        self->send(msg::Apps{std::move(apps)});
                });
            } else if constexpr (std::is_same_v<T, msg::StopStream>) {
                stopStream();
            } else if constexpr (std::is_same_v<T, msg::RequestKeyframe>) {
                streamer_->requestKeyframe();
            } else if constexpr (std::is_same_v<T, msg::Goodbye>) {
                // Cleared before closing, so the log line describes a plain end and not one that
                // came during a pause.
                suspendedUntil_.reset();
                expectsDrop_ = false;
                close();
            } else if constexpr (std::is_same_v<T, msg::ResumeSession>) {
                resume();
            } else if constexpr (std::is_same_v<T, msg::Suspending>) {
                // Only means something during a pause; at other times the message has no effect.
                if (suspendedUntil_) {
                    expectsDrop_ = true;
                    log(quotedName() +
                        ": il dispositivo sta per sospendere l'app, il posto resta tenuto");
                }
            } else if constexpr (std::is_same_v<T, msg::CreateInvite>) {
                const auto invite = server_.createInvite(deviceName());
                send(msg::Invite{invite.code, invite.expires});
            }
            // Every other case is sent by servers only and is ignored.
        },
        message);
}

// Asks the server who may control the computer and carries out its answer: a refusal, a wait for
// the current controller's consent, or control at once.
void ClientSession::handleHello(const ClientHello& hello) {
    const auto decision = server_.sessionAuthenticated(*this, hello);
    // The call above may itself have closed or refused this session, in which case its decision no
    // longer applies.
    if (isClosed_ || rejected_) return;
    using Kind = SessionServer::ControlDecision::Kind;
    switch (decision.kind) {
        case Kind::busy:
            log(inGuillemets(hello.deviceName) + " da " + address_ + ": computer già in uso da " +
                inGuillemets(decision.controller) + ", collegamento rifiutato");
            rejected_ = true;
            send(msg::MacBusy{decision.controller});
            closeAfter(kRefusalDelay);
            return;
        case Kind::requestPending:
            // While this is set, checkLiveness applies the waiting limit and further Hellos are
            // ignored. beginControl, denyAccess and rejectBusy each clear it.
            pendingHello_ = hello;
            send(msg::AccessPending{decision.controller});
            return;
        case Kind::proceed:
            beginControl(hello.deviceName, hello.protocolVersion);
            return;
    }
}

// Starts a stream or replaces the current request, and remembers the request so that a layout
// change can repeat it.
void ClientSession::startStream(const StreamRequest& request) {
    cancel(streamTask_);
    streamRequest_ = request;
    // Each start gets a flag of its own. If two requests arrive quickly, the second sets the first
    // one's flag to true, so the first outcome is discarded and only the second is reported.
    TaskFlag flag = streamTask_ = std::make_shared<bool>(false);
    std::weak_ptr<ClientSession> weak = weak_from_this();
    streamer_->start(request, peer_, [weak, flag](Result<StreamInfo, std::string> outcome) {
        // A start overtaken by a newer request, a stop, a pause or the close reports nothing:
        // whoever cancelled it speaks for the stream now.
        if (*flag) return;
        if (auto self = weak.lock()) self->streamStartFinished(outcome);
    });
}

// Reports the outcome of the start that is still current. On success it first points focus and
// keyboard at the captured window, then tells the device, so input that follows StreamStarted
// finds its target set.
void ClientSession::streamStartFinished(const Result<StreamInfo, std::string>& outcome) {
    if (isClosed_) return;
    DisplayLockState& display = server_.host().display;
    if (!outcome) {
        const bool locked = display.isScreenLocked();
        log("streaming non avviato: " + outcome.error() + " — schermi attivi " +
            std::to_string(streamer_->activeDisplayCount()) + ", bloccato " + boolText(locked));
        // Forgotten so that a layout change does not retry a start that has failed.
        streamRequest_.reset();
        send(msg::StreamEnded{outcome.error()});
        server_.updateStreamInfo(*this, std::nullopt);
        return;
    }
    const StreamInfo& info = *outcome;
    // A capture target exists when one window is streamed. Keys then go to its process, and the
    // focus guard learns how to raise it.
    if (auto target = streamer_->captureTarget()) {
        std::weak_ptr<ScreenStreaming> streamer = streamer_;
        // The guard stores this function, so it holds the streamer weakly.
        auto raise = [streamer] {
            if (auto s = streamer.lock()) s->raiseCapturedWindow();
        };
        focusGuard_->setTarget(WindowFocusGuard::Target{target->pid, target->window, raise});
        focusWindow_ = target->window;
        injector_->setKeyboardPid(target->pid);
    } else {
        // Clears what an earlier window stream may have left, or keys would still go to that
        // window's process.
        focusGuard_->setTarget(std::nullopt);
        focusWindow_.reset();
        injector_->setKeyboardPid(std::nullopt);
    }
    send(msg::StreamStarted{info});
    // The server's title and mode describe the controlling session, so another session must not
    // overwrite them.
    if (server_.controllingSession() == this) {
        server_.setStreamTitle(info.title);
        server_.setStreamMode(info.mode);
    }
    const bool locked = display.isScreenLocked();
    log("streaming avviato (" + std::string(json::enumName(info.mode)) +
        ") — schermo bloccato: " + boolText(locked));
    // Remembered so that the timer sends only later changes. The state itself is sent at every
    // stream start, even if it has not changed.
    lastLocked_ = locked;
    send(msg::ScreenLocked{locked});
}

// Ends the stream at the device's request. Focus and held input are released at once, while
// StreamEnded waits until the streamer has stopped and carries no reason, unlike an end caused by
// a failure.
void ClientSession::stopStream() {
    cancel(streamTask_);
    streamRequest_.reset();
    releaseFocus();
    std::weak_ptr<ClientSession> weak = weak_from_this();
    streamer_->stop([weak] {
        auto self = weak.lock();
        if (!self || self->isClosed_) return;
        self->send(msg::StreamEnded{});
        self->server_.updateStreamInfo(*self, std::nullopt);
    });
}

// Undoes what a stream set up for input; used when a stream stops or the app is paused.
void ClientSession::releaseFocus() {
    // Comes first, while the keyboard still points at the streamed process. Clearing that target
    // earlier would change where releases go.
    injector_->releaseAll();
    focusGuard_->setTarget(std::nullopt);
    focusWindow_.reset();
    injector_->setKeyboardPid(std::nullopt);
}

void ClientSession::handleInput(const InputEvent& event) {
    lastActivity_ = now();
    // Events go through the guard, which can hold some back until the window has focus, and from
    // there to the injector. What follows only observes and logs.
    focusGuard_->deliver(event, *injector_);
    const SessionHost& host = server_.host();

    auto logClick = [&] {
        // A pointer that cannot be read is logged as 0,0.
        const auto pointer = host.input.pointerPosition();
        const Rect frame = streamer_->contentFrame();
        const std::uint64_t modifiers =
            modifierFlags(host.heldModifiers ? host.heldModifiers() : std::nullopt);
        char details[200];
        // Bounded by the buffer size, so a longer text would be cut and not written past the end.
        std::snprintf(details, sizeof details,
                      ": freccia di sistema %.0f,%.0f (schermo %.0f×%.0f), modificatori di "
                      "sistema %llx",
                      pointer ? double(pointer->x) : 0.0, pointer ? double(pointer->y) : 0.0,
                      frame.width, frame.height, static_cast<unsigned long long>(modifiers));
        log("clic " + firstCodePoints(describe(event), kClickDescriptionLimit) + details);
    };

    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, input::MoveTo> || std::is_same_v<T, input::MoveBy>) {
                // Pointer moves are never held back, so the pointer now is where this one put it.
                const auto pointer = host.input.pointerPosition();
                // If the position cannot be read, the origin is reported.
                const Point at = pointer ? Point{double(pointer->x), double(pointer->y)} : Point{};
                streamer_->noteInjectedMove(at, uptimeSeconds(now()));
            } else if constexpr (std::is_same_v<T, input::Click>) {
                logClick();
                // A click can put the focus into a text field or take it away, so the refresh is
                // forced.
                refreshTextFocusSoon(true);
            } else if constexpr (std::is_same_v<T, input::Button>) {
                // The press is logged and the release refreshes, so a press and its release
                // together give one log line and one refresh, like a whole click.
                if (e.down)
                    logClick();
                else
                    refreshTextFocusSoon(true);
            } else if constexpr (std::is_same_v<T, input::Key>) {
                // These keys can move the focus or close a field. The refresh after them is not
                // forced, unlike the one after a click.
                if (e.key == SpecialKey::returnKey || e.key == SpecialKey::tab ||
                    e.key == SpecialKey::escape)
                    refreshTextFocusSoon(false);
            } else if constexpr (std::is_same_v<T, input::RawKey>) {
                // return, tab, escape, keypad enter
                if (!e.down && (e.code == 36 || e.code == 48 || e.code == 53 || e.code == 76))
                    refreshTextFocusSoon(false);
            }
        },
        event);
}

// Posts the refresh instead of calling it, so handling of the current event finishes first. A
// watcher destroyed in the meantime is skipped.
void ClientSession::refreshTextFocusSoon(bool force) {
    std::weak_ptr<TextFocusWatcher> watcher = textFocus_;
    scheduler_.mainQueue().post([watcher, force] {
        if (auto w = watcher.lock()) w->refreshSoon(force);
    });
}

void ClientSession::launchApp(const RemoteApp& app) {
    std::weak_ptr<ClientSession> weak = weak_from_this();
    server_.host().apps.launch(app, [weak, name = app.name](std::optional<RemoteApp> launched) {
        auto self = weak.lock();
        if (!self || self->isClosed_) return;
        // An empty result means the launch failed, and the device is told which app it was.
        if (!launched) {
            self->send(msg::Error{"Impossibile aprire " + inGuillemets(name) + " sul computer."});
            return;
        }
        self->send(msg::AppLaunched{*launched});
        // The full list is sent again after a launch, so the device's copy can reflect the app
        // just opened.
        self->server_.host().apps.allApps([weak](std::vector<RemoteApp> apps) {
            if (auto self = weak.lock(); self && !self->isClosed_)
                self->send(msg::Apps{std::move(apps)});
        });
    });
}

// Wakes the display first and types only after kUnlockTypingDelay, as the lock screen needs a
// moment before it can take keys. If the session goes away during either wait, nothing is typed.
void ClientSession::unlockScreen(const std::string& password) {
    std::weak_ptr<ClientSession> weak = weak_from_this();
    server_.host().display.wake([weak, password] {
        if (auto self = weak.lock()) {
            self->onMainAfter(kUnlockTypingDelay, [password](ClientSession& session) {
                session.typeUnlockPassword(password);
            });
        }
    });
}

void ClientSession::typeUnlockPassword(std::string password) {
    // Typed into anything but the lock screen, the password would land in whatever has the
    // focus; and a device that is gone or lost control unlocks nothing.
    if (isClosed_ || !controlling_ || !server_.host().display.isScreenLocked()) return;
    // Straight to the system's event stream, never to the streamed application.
    const auto previous = injector_->keyboardPid();
    // Set aside for the password only and put back below, so that later keys return to the
    // streamed application.
    injector_->setKeyboardPid(std::nullopt);
    (void)injector_->handle(input::Text{std::move(password), {}});
    (void)injector_->handle(input::Key{SpecialKey::returnKey, {}});
    injector_->setKeyboardPid(previous);

    // Records that a password was sent, not that it worked, and leaves the password itself out.
    server_.security().record(EventKind::accessGranted, address_, "Sblocco del computer da remoto",
                              inGuillemets(deviceName()) +
                                  " ha inviato la password della schermata di blocco di " +
                                  hostName() + " da " + address_ + ".");
    // Reports only a change: if the password was wrong, the screen is still locked and nothing is
    // sent.
    onMainAfter(kUnlockReportDelay, [](ClientSession& session) {
        if (!session.isClosed_) session.sendScreenLockState();
    });
}

// Pauses the session while the device's app is in the background. The connection and the control
// stay, while the stream stops. Unlike stopStream, it sends no StreamEnded.
void ClientSession::suspend(std::int64_t seconds) {
    // The device chooses the length, so a value outside the range, even a negative one, is moved
    // to the nearest bound before it is used.
    const std::int64_t n = std::clamp(seconds, kMinPauseSeconds, kMaxPauseSeconds);
    suspendedUntil_ = now() + std::chrono::seconds(n);
    server_.suspend(*this, suspendedUntil_);
    log(quotedName() + " in background: sessione sospesa per " + std::to_string(n) + " s");
    cancel(streamTask_);
    streamRequest_.reset();
    releaseFocus();
    std::weak_ptr<ClientSession> weak = weak_from_this();
    streamer_->stop([weak] {
        if (auto self = weak.lock(); self && !self->isClosed_)
            self->server_.updateStreamInfo(*self, std::nullopt);
    });
}

// Ends the pause but restarts no stream: suspend forgot the request, so the device has to ask for
// one again.
void ClientSession::resume() {
    if (suspendedUntil_) log(quotedName() + " di nuovo in primo piano: sessione ripresa");
    suspendedUntil_.reset();
    expectsDrop_ = false;
    server_.suspend(*this, std::nullopt);
}

void ClientSession::activeDesktopChanged() {
    // focusWindow_ is set only while a single window is streamed, so a stream of a whole screen
    // sends no notice.
    if (isClosed_ || !focusWindow_) return;
    if (!server_.host().windows.isOnScreen(*focusWindow_)) send(msg::Error{kOtherDesktopText});
}

// ---- control ----

void ClientSession::beginControl(const std::string& deviceName, std::int64_t protocolVersion) {
    if (isClosed_ || controlling_) return;
    // Keeps the session alive to the end of this method, whatever the server does with it in
    // makeActive.
    auto keep = weak_from_this().lock();
    // From here handle accepts every kind of message, and the liveness check uses the controlling
    // limit.
    controlling_ = true;
    pendingHello_.reset();

    std::weak_ptr<ClientSession> weak = weak_from_this();
    // Both callbacks are in place before the watcher starts, so its first report is not lost.
    textFocus_->onChange = [weak](bool focused) {
        if (auto self = weak.lock()) self->send(msg::TextFocus{focused});
    };
    textFocus_->onContent = [weak](const std::optional<TextFieldContent>& content) {
        if (auto self = weak.lock()) self->send(msg::TextContent{content});
    };
    textFocus_->start();

    // The lock state is polled; sendScreenLockState turns the regular ticks into messages only
    // when the state changes.
    lockTimer_.start(scheduler_.mainQueue(), kTimerPeriod, [weak] {
        if (auto self = weak.lock(); self && !self->isClosed_) self->sendScreenLockState();
    });
    // The device learns the lock state before welcome.
    sendScreenLockState();

    SecurityMonitor& monitor = server_.security();
    // A device paired during this connection was already recorded by authenticated.
    if (!pairedNow_) {
        monitor.record(EventKind::accessGranted, address_, "Accesso a " + hostName(),
                       inGuillemets(deviceName) + " si è collegato da " + address_ + " (" +
                           connectionRoute_ + ").");
    }

    // Version 1 devices get neither a separate cursor nor frame acknowledgements; from version 2
    // on, both are enabled.
    const bool modern = protocolVersion > 1;
    streamer_->setSeparateCursor(modern);
    peer_->setAcknowledgesFrames(modern);
    streamer_->setConservativeStart(fromInternet_);

    send(msg::Welcome{server_.networkSummary()});

    const SessionHost& host = server_.host();
    const bool viaVPN =
        host.pathUsesTunnel ? host.pathUsesTunnel(address_) : routeUsesTunnel(address_);
    server_.makeActive(*this, deviceName, viaVPN);

    PermissionState& permissions = host.permissions;
    // The states are refreshed before they are read, so the notices below describe the present and
    // not an earlier session.
    permissions.refresh();
    const bool accessibility = permissions.accessibility();
    const bool posting = permissions.canPostEvents();
    const bool screen = permissions.screenRecording();
    log(std::string("permessi: Accessibilità=") + boolText(accessibility) +
        ", invio eventi=" + boolText(posting) + ", lettura schermo=" + boolText(screen));
    if (!screen) send(msg::Error{kScreenRecordingText});
    // At most one of these two is sent. The accessibility text says that clicks and keys do
    // arrive, which would be false when events cannot be posted.
    if (!posting)
        send(msg::Error{kInputText});
    else if (!accessibility)
        send(msg::Error{kAccessibilityText});
}

// Sends the lock state only when it differs from the last one sent: two ticks that both find the
// screen locked give one message.
void ClientSession::sendScreenLockState() {
    const bool locked = server_.host().display.isScreenLocked();
    if (lastLocked_ == locked) return;
    lastLocked_ = locked;
    send(msg::ScreenLocked{locked});
}

void ClientSession::startLivenessTimer() {
    std::weak_ptr<ClientSession> weak = weak_from_this();
    livenessTimer_.start(scheduler_.mainQueue(), kTimerPeriod, [weak] {
        if (auto self = weak.lock()) self->checkLiveness();
    });
}

// Closes sessions whose device has gone quiet. Without a pause, the limit depends on whether the
// device controls the computer or waits for consent; during a pause, both the silence and the
// length of the pause are checked.
void ClientSession::checkLiveness() {
    if (isClosed_) return;
    const Duration silence = now() - lastReceived_;
    // Rounded down for the log: a silence of 12.9 seconds is written as 12. The comparisons use
    // the exact duration.
    const std::string seconds =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(silence).count());
    if (!suspendedUntil_) {
        std::optional<Duration> limit;
        if (controlling_)
            limit = kControllingSilence;
        else if (pendingHello_)
            limit = kWaitingSilence;
        // A device that authenticated but never said hello is left to the other rules.
        if (!limit || silence <= *limit) return;
        log(quotedName() + " non risponde da " + seconds + " s: sessione chiusa");
        close();
        return;
    }
    // A paused app keeps its heartbeat; silence means it was closed.
    if (silence > kPausedSilence) {
        log(quotedName() + " in pausa: nessun tick da " + seconds +
            " s (app chiusa), sessione chiusa");
        // Silence is tested before the end of the pause, so an app that was closed is noticed even
        // when much of its pause remains.
        close();
    } else if (now() > *suspendedUntil_ + kPauseGrace) {
        log(quotedName() + ": 30 s in background senza tornare, sessione chiusa");
        close();
    }
}

// Cancels an earlier chain of checks before starting another, so no two run side by side.
void ClientSession::startIdleTimer() {
    cancel(idleTimer_);
    idleTimer_ = std::make_shared<bool>(false);
    scheduleIdleCheck(idleTimer_);
}

// Each check schedules the next one with the same flag. The chain ends when the flag is set, the
// session is gone or closed, or the limit is passed.
void ClientSession::scheduleIdleCheck(const TaskFlag& flag) {
    std::weak_ptr<ClientSession> weak = weak_from_this();
    scheduler_.mainQueue().postAfter(kIdleCheckPeriod, [weak, flag] {
        if (*flag) return;
        auto self = weak.lock();
        if (!self || self->isClosed_) return;
        // Only input and system gestures move lastActivity_. Pings and acknowledgements do not, so
        // a device that merely watches also reaches the limit.
        if (self->now() - self->lastActivity_ > kIdleLimit) {
            self->send(msg::Error{kIdleText});
            self->closeAfter(kIdleNoticeDelay);
            return;
        }
        self->scheduleIdleCheck(flag);
    });
}

// ---- close and refusals ----

void ClientSession::close(std::optional<PeerError> error) {
    if (isClosed_) return;
    // Set before anything else, so callbacks triggered by the steps below see a closed session and
    // do not start the close again.
    isClosed_ = true;
    // The server lets go of this session in sessionEnded, at the end.
    auto keep = weak_from_this().lock();

    if (controlling_) {
        const std::string reason = error ? error->description() : "connessione terminata";
        const bool paused = suspendedUntil_ && *suspendedUntil_ > now();
        log("sessione di " + quotedName() + " chiusa: " + reason +
            (paused ? " (era in pausa)" : ""));
    }
    textFocus_->stop();
    lockTimer_.stop();
    livenessTimer_.stop();
    deadline_.cancel();
    cancel(idleTimer_);
    focusGuard_->setTarget(std::nullopt);
    focusWindow_.reset();
    ApprovalPanel& approvals = server_.host().approvals;
    // The cancelled decision runs with isClosed_ already true, so it does not mark the pairing as
    // refused, and the next line can still report the attempt.
    if (awaitingApproval_ && approvals.owner() == this) approvals.finish(Decision::cancelled);
    if (!authenticated_ && !rejected_) reportFailedAttempt(error);
    cancel(streamTask_);
    // Lets go of keys and buttons still held, which would otherwise stay pressed on the computer
    // after the device is gone.
    injector_->releaseAll();
    peer_->cancel();
    // The task owns a reference to the streamer, which therefore lives until it has been told to
    // stop, even if the session is destroyed first.
    scheduler_.mainQueue().post([streamer = streamer_] { streamer->stop([] {}); });
    server_.sessionEnded(*this);
}

// Refuses a waiting request. The count goes out before the denial itself, and the close waits long
// enough for both to leave.
void ClientSession::denyAccess(std::int64_t count) {
    if (isClosed_) return;
    rejected_ = true;
    pendingHello_.reset();
    send(msg::AccessDeniedCount{count});
    send(msg::AccessDenied{});
    closeAfter(kRefusalDelay);
}

// Turns away a session that may have been waiting, when the computer is in use by someone else.
void ClientSession::rejectBusy(const std::string& controller) {
    if (isClosed_) return;
    rejected_ = true;
    pendingHello_.reset();
    send(msg::MacBusy{controller});
    closeAfter(kRefusalDelay);
}

// Gives up control to another device. rejected_ makes handle ignore whatever the old device still
// sends until the delayed close.
void ClientSession::handOver(const std::string& by) {
    if (isClosed_) return;
    handingOver_ = true;
    rejected_ = true;
    send(msg::ControlTaken{by});
    // The close then writes no close line: the new controller's arrival says it all.
    controlling_ = false;
    closeAfter(kHandOverDelay);
}

// ---- helpers ----

void ClientSession::onMainAfter(Duration delay, std::function<void(ClientSession&)> body) {
    // Holds the session weakly, so a delay does not extend its life. The session may still exist
    // but be closed when the body runs, so a body that depends on this must check isClosed_
    // itself.
    std::weak_ptr<ClientSession> weak = weak_from_this();
    scheduler_.mainQueue().postAfter(delay, [weak, body = std::move(body)] {
        if (auto self = weak.lock()) body(*self);
    });
}

void ClientSession::closeAfter(Duration delay) {
    // Does no harm if the session has closed in the meantime, since close then returns at once.
    onMainAfter(delay, [](ClientSession& session) { session.close(); });
}

void ClientSession::send(const ControlMessage& message) {
    // An answer that cannot be encoded or sent is dropped; the liveness rules notice a dead link.
    (void)peer_->sendControl(message);
}

void ClientSession::log(const std::string& message) const {
    appendLog(message, kLogFile, scheduler_.clock());
}

MonoTime ClientSession::now() const { return scheduler_.clock().monotonicNow(); }

// Falls back to kUnnamedDevice when the peer gave no name or an empty one, so records and invites
// have something to show.
std::string ClientSession::deviceName() const {
    auto name = peer_->peerName();
    return name && !name->empty() ? *name : kUnnamedDevice;
}

// For log lines: an unknown device appears as a question mark, not under the fallback name that
// deviceName gives.
std::string ClientSession::quotedName() const {
    auto name = peer_->peerName();
    return inGuillemets(name && !name->empty() ? *name : "?");
}

std::string ClientSession::hostName() const {
    const std::string& name = server_.host().hostName;
    return name.empty() ? "Computer" : name;
}

// Sets the flag for the callbacks that hold a copy of it, then drops the session's own reference.
// Resetting alone would leave those callbacks running as if still current. An empty flag is
// accepted.
void ClientSession::cancel(TaskFlag& flag) {
    if (flag) *flag = true;
    flag.reset();
}

}  // namespace kv
