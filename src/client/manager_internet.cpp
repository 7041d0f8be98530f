// The automatic Internet path: QUIC to a computer behind its router, through the punch address
// it publishes and through UDP paths punched with its help. The client learns its public
// mappings by STUN, asks the computer through the cloud to punch towards them, and dials QUIC
// from each mapped port to the address the computer answers. Up to two passes per attempt.

#include <algorithm>
#include <chrono>

#include "client/manager_signal.h"
#include "platform/crypto/crypto.h"
#include "traversal/signal_records.h"

namespace kv::client {
namespace {

using namespace std::chrono_literals;
namespace HP = traversal::HolePunch;

constexpr std::uint32_t kLowestPunchPort = 49152;
// Both ends count: 65000 - 49152 + 1 = 15849 ports.
constexpr std::uint32_t kPunchPorts = 65000 - kLowestPunchPort + 1;
constexpr int kPortsPerPass = 3;
// The trace line for a missing answer in runPunch spells out 16 s; change the two together.
constexpr double kAnswerLimitSeconds = 16;
// The same 7 s is written in kWatchdogReason.
constexpr Duration kWatchdog = 7s;

constexpr const char* kWatchdogReason = "nessun percorso QUIC aperto in 7 s";
constexpr const char* kNoStunText =
    "questa rete blocca la scoperta dell'indirizzo pubblico (STUN). Prova un'altra rete o "
    "Tailscale.";
constexpr const char* kSameNetworkDeniedText =
    "Sei nella rete del computer, ma Korvaline non può usare la rete locale: avahi-daemon manca "
    "o rifiuta le richieste. Installa e avvia avahi-daemon.";
constexpr const char* kSameNetworkText =
    "Sei nella rete del computer, ma non lo trovo in rete locale: controlla che il computer sia "
    "sullo stesso Wi‑Fi e che avahi-daemon sia avviato.";
constexpr const char* kNoAnswerText =
    "il computer non ha risposto alla richiesta tramite il cloud: è acceso, sveglio e con "
    "Korvaline aperto come Server?";
constexpr const char* kStableBlockedText =
    "il computer ha risposto, ma il collegamento diretto è stato bloccato lungo la strada "
    "(router di casa o operatore).";
constexpr const char* kSymmetricBlockedText =
    "il computer ha risposto, ma la rete mobile cambia porta a ogni collegamento (NAT "
    "simmetrico) e ha bloccato il collegamento diretto.";

std::string address(const HP::Candidate& c) { return c.host + ":" + std::to_string(c.port); }

// One local port's STUN result, with its socket kept open for the QUIC attempt.
struct Mapped {
    std::uint16_t localPort = 0;
    HP::Mapping mapping;
    // The router's mapping belongs to this local port, so QUIC must leave from this very socket to
    // use the address STUN saw.
    std::shared_ptr<net::UdpPort> socket;
};

}  // namespace

// Maps a 32-bit draw evenly onto the punch ports, or gives nothing when the draw must be repeated.
// Draw 0 gives 49152, 15848 gives 65000 and 15849 gives 49152 again; draws from 4294952208 up are
// refused.
std::optional<std::uint16_t> ConnectionManager::punchPortFromDraw(std::uint32_t draw) {
    // 2^32 is no multiple of the port count: the draws past the last whole multiple would
    // favour the low ports, so they are drawn again.
    constexpr std::uint32_t kLimit = (UINT32_MAX / kPunchPorts) * kPunchPorts;
    if (draw >= kLimit) return std::nullopt;
    return static_cast<std::uint16_t>(kLowestPunchPort + draw % kPunchPorts);
}

// Repeats until a draw is accepted. Only 15088 of the 2^32 values are refused, so a second turn is
// very rare.
std::uint16_t ConnectionManager::drawPunchPort() {
    for (;;) {
        const Bytes r = crypto::randomBytes(4);
        // Each byte is widened before the shift, so a high first byte cannot run into the sign bit
        // of an int.
        const std::uint32_t draw = (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) |
                                   (std::uint32_t{r[2]} << 8) | std::uint32_t{r[3]};
        if (auto port = punchPortFromDraw(draw)) return *port;
    }
}

// Asked again after the waits, because the user may have given up or the attempt may have ended
// meanwhile.
bool ConnectionManager::connectionWanted() const {
    return phase_.kind == Phase::Kind::connecting || resuming_;
}

// Starts one pass, replacing any earlier punch task and watchdog. Attempts already in attempts_
// are left alone, so those of the first pass can still win during the second. A card without punch
// address or certificate starts nothing.
void ConnectionManager::startAutomaticPath(const remote_access::RemoteEndpoint& card,
                                           const Bytes& key,
                                           const PeerConnection::ClientSecurity& security,
                                           int pass) {
    punchTask_.cancel();
    punchRetry_.cancel();
    punchFailure_.reset();
    // Set before anything can fail: startSecondPass reads it to tell whether a pass is left.
    punchRound_ = pass;
    if (!card.punch || !card.quicCertificate) return;
    appendTrace("giro " + std::to_string(pass) + ": collegamento automatico verso " +
                address(*card.punch));
    // Only the first pass dials the published address, with no socket of ours since no mapping is
    // involved; port 0 means there is none to dial.
    if (pass == 1 && card.punch->port != 0) {
        // The published address may answer by itself: its router keeps the computer's mapping.
        auto attempt =
            makeAttempt(AttemptTarget::punched(card.punch->host, card.punch->port,
                                               HP::quicParameters(*card.quicCertificate), nullptr),
                        security);
        attempts_.push_back(attempt);
        startAttempt(attempt);
    }
    // Captured by value: the task outlives the references this method was given, and so do
    // runPunch's own parameters.
    punchTask_ = startTask([card, key, security, pass](TaskContext t) {
        return runPunch(std::move(t), card, key, security, pass);
    });
}

// One pass in order: STUN on a few ports, a signed request through the cloud, the computer's
// answer, then a QUIC attempt from each mapped port. The manager is fetched again after each wait,
// since it may have gone meanwhile. A cancelled run may still write its trace and clean up, but it
// must not call punchFailed, which would clear the handle and failure text of the run that
// replaced it.
QCoro::Task<> ConnectionManager::runPunch(TaskContext t, remote_access::RemoteEndpoint remote,
                                          Bytes key, PeerConnection::ClientSecurity security,
                                          int pass) {
    // Not before its handle is stored: a factory may answer at once, and a failure clears it.
    {
        auto w = t.sleep(Duration::zero());
        co_await w;
    }
    auto* m = t.owner();
    if (!m) co_return;

    std::vector<std::uint16_t> ports;
    for (int i = 0; i < kPortsPerPass; ++i) {
        const std::uint16_t port = drawPunchPort();
        // A repeated port is dropped, not drawn again, so a pass may use fewer than three.
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    }
    AttemptFactory* factory = m->attemptFactory_;
    auto stunWait = t.wait<std::vector<Mapped>>(
        [factory, ports](std::function<void(std::vector<Mapped>)> done) {
            struct Gather {
                std::vector<Mapped> found;
                std::size_t pending = 0;
                std::function<void(std::vector<Mapped>)> done;
            };
            auto gather = std::make_shared<Gather>();
            // The full count is set before the first request: a factory that answers at once would
            // otherwise bring a growing count to zero after one port and end the wait early.
            gather->pending = ports.size();
            gather->done = std::move(done);
            for (const std::uint16_t port : ports)
                factory->mapping(port, [gather, port](std::optional<HP::Mapping> mapping,
                                                      std::shared_ptr<net::UdpPort> socket) {
                    // A port without a mapping adds nothing but still counts down, so the wait
                    // ends when the last port has reported, with whatever was found.
                    if (mapping) gather->found.push_back({port, *mapping, std::move(socket)});
                    if (--gather->pending == 0) gather->done(std::move(gather->found));
                });
        });
    // Holds the sockets open through the cloud exchange, until the attempts take their share of
    // them.
    const std::vector<Mapped> mapped = co_await stunWait;
    m = t.owner();
    if (!m) co_return;

    std::string stunLine;
    for (const Mapped& entry : mapped) {
        if (!stunLine.empty()) stunLine += ", ";
        stunLine += std::to_string(entry.localPort) + "→";
        for (std::size_t i = 0; i < entry.mapping.observed.size(); ++i)
            stunLine += (i ? "/" : "") + address(entry.mapping.observed[i]);
    }
    m->appendTrace("STUN: " + (mapped.empty() ? std::string("nessuna risposta") : stunLine));
    if (mapped.empty()) {
        if (!t.cancelled()) m->punchFailed(kNoStunText);
        co_return;
    }

    const std::string& punchHost = remote.punch->host;
    // Only hosts are compared: behind one router the public address is the same while the ports
    // differ.
    const bool sameNetwork = std::any_of(mapped.begin(), mapped.end(), [&](const Mapped& e) {
        return std::any_of(e.mapping.observed.begin(), e.mapping.observed.end(),
                           [&](const HP::Candidate& c) { return c.host == punchHost; });
    });
    if (sameNetwork) {
        m->appendTrace("stesso indirizzo pubblico del computer (" + punchHost +
                       "): sei nella sua rete, serve la rete locale");
        if (t.cancelled()) co_return;
        // Makes startSecondPass refuse: a second pass from the same network would meet the same
        // obstacle.
        m->punchRound_ = 2;
        m->punchFailed(m->localNetworkDenied_ ? kSameNetworkDeniedText : kSameNetworkText);
        co_return;
    }

    HP::Request request;
    request.id = QUuid::createUuid();
    request.macFingerprint = remote.fingerprint;
    bool natStable = true;
    for (const Mapped& entry : mapped) {
        // One unstable mapping is enough to call the whole NAT symmetric, which later picks the
        // failure text.
        natStable = natStable && entry.mapping.isStable;
        for (const HP::Candidate& c : entry.mapping.observed)
            if (std::find(request.candidates.begin(), request.candidates.end(), c) ==
                request.candidates.end())
                request.candidates.push_back(c);
    }
    request.createdAt = m->now();
    request.natStable = natStable;
    // Signed last, when the fields are complete; a change after this would not match the
    // signature.
    request.sign(key);

    // Held by this task, as the queue is below, so that the exchange can be cleaned up even after
    // the manager has gone.
    const std::shared_ptr<cloud::CloudDatabase> database = m->services_.cloud;
    if (!database) {
        const std::string why =
            cloud::makeError(cloud::ErrorCode::notAuthenticated).localizedDescription();
        m->appendTrace("invio richiesta al cloud fallito: " + why);
        if (!t.cancelled()) m->punchFailed("il cloud non è raggiungibile (" + why + ").");
        co_return;
    }
    const std::shared_ptr<Queue> queue = m->signalQueue();
    Scheduler* scheduler = &m->services_.scheduler;
    // Off the main thread, whatever came of the exchange; what it leaves goes stale.
    auto cleanUp = [database, queue, id = request.id] {
        // The empty completion holds the queue, keeping it alive until the clean-up has finished.
        HP::cleanUp(database, id, *queue, [queue] {});
    };

    using SendOutcome = Result<void, cloud::Error>;
    auto sendWait = m->signalWait<SendOutcome>(
        t, [database, request](Queue& q, std::function<void(SendOutcome)> done) {
            HP::sendPunchRequest(database, request, q, std::move(done));
        });
    const SendOutcome sent = co_await sendWait;
    m = t.owner();
    // The request may already be in the cloud, so it is removed even with no manager left to
    // report to.
    if (!m) {
        cleanUp();
        co_return;
    }
    if (!sent.ok()) {
        const std::string why = sent.error().localizedDescription();
        m->appendTrace("invio richiesta al cloud fallito: " + why);
        if (!t.cancelled()) m->punchFailed("il cloud non è raggiungibile (" + why + ").");
        cleanUp();
        co_return;
    }
    m->appendTrace("richiesta " + HP::uuidText(request.id).substr(0, 8) +
                   " inviata tramite il cloud (NAT " + (natStable ? "stabile" : "simmetrico") +
                   ")");
    // Cancelled while sending: stop here instead of waiting up to 16 s for an answer nobody will
    // use.
    if (t.cancelled()) {
        cleanUp();
        co_return;
    }

    auto answerWait = m->signalWait<std::optional<HP::Answer>>(
        t, [scheduler, database, id = request.id](
               Queue& q, std::function<void(std::optional<HP::Answer>)> done) {
            HP::awaitAnswer(*scheduler, database, id, kAnswerLimitSeconds, {}, q, std::move(done));
        });
    const std::optional<HP::Answer> answer = co_await answerWait;
    // Comes before any check, so that an answer, a timeout and a vanished manager all clean up.
    cleanUp();
    m = t.owner();
    if (!m) co_return;
    if (!answer) {
        m->appendTrace("nessuna risposta dal computer in 16 s");
        if (!t.cancelled()) m->punchFailed(kNoAnswerText);
        co_return;
    }
    // Another attempt may have connected during the wait, or the user stopped; then new attempts
    // would only get in the way.
    if (t.cancelled() || !m->connectionWanted() || m->peer_ || answer->candidate.port == 0)
        co_return;

    // Stored now as the explanation to give if the attempts below come to nothing.
    m->punchFailure_ = natStable ? kStableBlockedText : kSymmetricBlockedText;
    const auto parameters = HP::quicParameters(*remote.quicCertificate);
    std::vector<std::shared_ptr<PeerConnection>> fresh;
    fresh.reserve(mapped.size());
    // All attempts dial the one address answered, each from its own mapped socket, because those
    // mappings are what the computer was asked to punch towards.
    for (const Mapped& entry : mapped)
        fresh.push_back(
            m->makeAttempt(AttemptTarget::punched(answer->candidate.host, answer->candidate.port,
                                                  parameters, entry.socket),
                           security));
    m->appendTrace("risposta del computer: " + address(answer->candidate) + " → QUIC da " +
                   std::to_string(fresh.size()) + " porte");
    // The whole batch is listed before any is started: if the first failed at once, an empty or
    // partial list could look like the end of the connection.
    m->attempts_.insert(m->attempts_.end(), fresh.begin(), fresh.end());
    m->punchTask_ = TaskHandle();  // finishing: its attempts now decide
    for (const auto& attempt : fresh) m->startAttempt(attempt);
    m->armTimeout(pass == 1 ? 22 : 14);
    // The second pass sets no watchdog, which keeps an attempt to two passes.
    if (pass != 1) co_return;
    m->punchRetry_ = m->startTask([](TaskContext w) -> QCoro::Task<> {
        auto sleep = w.sleep(kWatchdog);
        co_await sleep;
        // This cancels punchRetry_, the task making the call, so nothing should follow it. If a
        // connection has come up meanwhile, the method's own checks make the call do nothing.
        if (auto* manager = w.manager()) manager->startSecondPass(kWatchdogReason);
    });
}

// Returns true only when a second pass has begun, which tells punchFailed to leave the attempt
// running. The call is refused after the second pass, without a stored context, when the
// connection is no longer wanted, or when a peer or transport is already up.
bool ConnectionManager::startSecondPass(const std::string& reason) {
    if (punchRound_ != 1 || !punchContext_ || !connectionWanted() || peer_ || transportUp_)
        return false;
    appendTrace(reason + ": secondo giro");
    // A copy, so the references handed on do not depend on punchContext_ staying as it is.
    const PunchContext context = *punchContext_;
    startAutomaticPath(context.remote, context.key, context.security, 2);
    armTimeout(24);
    return true;
}

// Ends a pass that could not reach its QUIC attempts. It tries the second pass first, then leaves
// the outcome to attempts still listed, and only with none left ends the whole connection attempt.
void ConnectionManager::punchFailed(const std::string& text) {
    punchTask_ = TaskHandle();  // the caller is that task: cleared, not cancelled
    // Stored before the second pass is tried, because startAutomaticPath clears it: the text of
    // the first failure does not linger into a new pass.
    punchFailure_ = text;
    if (peer_) return;
    if (connectionWanted() && startSecondPass("primo giro interrotto")) return;
    // The attempt on the published address may still be under way; the text stays stored while it
    // decides.
    if (!attempts_.empty() || !connectionWanted()) return;
    timeout_.cancel();
    assign(pairingCode_, std::optional<std::string>(), Property::pairingCode);
    endAttempt(failureText(securityFailure_));
}

}  // namespace kv::client
