// The signalling loop and the answers to presence pings and punch requests.

#include <QUuid>
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "platform/runtime/text.h"
#include "platform/storage/storage.h"
#include "platform/system/host_helpers.h"
#include "remote_access/remote_access_manager.h"
#include "traversal/awaitable.h"

namespace kv::remote_access {

using namespace std::chrono_literals;
using traversal::awaitable;
namespace HolePunch = traversal::HolePunch;

namespace {

constexpr Duration kSignalPeriod = 1500ms;
constexpr Duration kPunchRecheck = 20s;
constexpr std::size_t kPongsPerSecond = 3;
constexpr Duration kPingLogSpacing = 60s;
constexpr Duration kRequestMemory = 300s;
constexpr Duration kPunchWindow = 60s;
constexpr std::size_t kPunchesPerWindow = 12;
constexpr std::size_t kMaxPunchedCandidates = 6;
constexpr Duration kAlertSpacing = 600s;

// Whole units toward zero; an absurd value (a peer's unverified clock) is pinned to the range.
std::int64_t truncated(double value) {
    // NaN compares false with both limits and would reach the cast, where converting it is
    // undefined, so it is caught first.
    if (std::isnan(value)) return 0;
    // Just under 2^63, which is about 9.223e18, so each value that passes both checks fits the
    // integer. For example, 1999.9 gives 1999 and -0.7 gives 0.
    constexpr double kLimit = 9.2e18;
    if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (value <= -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// The first 16 bytes of a tag, or all of it when it is shorter, so a short tag isn't read past its
// end. The pong limit, the ping log spacing and the alert spacing are each kept per this value.
Bytes keyIDOf(const Bytes& tag) {
    return Bytes(tag.begin(), tag.begin() + std::min<std::size_t>(tag.size(), 16));
}

// Host text and port decide, so two spellings of the same address count as different.
bool sameCandidate(const Candidate& a, const Candidate& b) {
    return a.host == b.host && a.port == b.port;
}

// The longest text of an IPv6 address.
constexpr std::size_t kLoggedHostLength = 45;

// A request's candidates as the log shows them before its signature is checked: the few that
// could be punched, each host cut short and its control characters escaped, then how many more
// the request carried. A record may hold a megabyte of them.
std::string loggedCandidates(const std::vector<Candidate>& candidates) {
    std::string out;
    for (std::size_t i = 0; i < candidates.size() && i < kMaxPunchedCandidates; ++i) {
        const std::string& host = candidates[i].host;
        std::string shown = firstCodePoints(host, kLoggedHostLength);
        // Sizes are in bytes on both sides: a shortened text has fewer bytes than the host,
        // whatever the width of its characters.
        const bool cut = shown.size() < host.size();
        if (i) out += ", ";
        out += escapeLogMessage(shown) + (cut ? "\u2026" : "") + ":" +
               std::to_string(candidates[i].port);
    }
    // With ten candidates, six are listed and the suffix says +4.
    if (candidates.size() > kMaxPunchedCandidates)
        out += ", \u2026 (+" + std::to_string(candidates.size() - kMaxPunchedCandidates) + ")";
    return out;
}

}  // namespace

// Spreads each candidate over the ports from `lowest` to `highest` away from its own, both ends
// included. Overlaps between candidates are kept here; handlePunchRequest drops them with its
// `fresh` helper.
std::vector<Candidate> RemoteAccessManager::punchTargets(int lowest, int highest,
                                                         const std::vector<Candidate>& candidates) {
    std::vector<Candidate> out;
    for (const Candidate& c : candidates) {
        for (int offset = lowest; offset <= highest; ++offset) {
            // Added in a wider type, so 65535 + 3 becomes 65538 and is dropped below instead of
            // wrapping round to port 2. Likewise port 1025 with offsets -3 to 3 keeps only 1024 to
            // 1028.
            const long port = static_cast<long>(c.port) + offset;
            if (port >= 1024 && port <= 65535)
                out.push_back(Candidate{c.host, static_cast<std::uint16_t>(port)});
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The loop

QCoro::Task<> RemoteAccessManager::signalingLoop(RemoteAccessManager* self, Alive alive,
                                                 std::shared_ptr<Loop> loop) {
    // The manager may be destroyed while the coroutine is suspended. `alive` and `loop` are
    // therefore held by the coroutine itself, and `alive` is tested after each co_await before
    // `self` is touched again. A new co_await in this loop needs the same test.
    ContinuousTime lastPunchCheck = self->scheduler_.clock().continuousNow();
    std::int64_t pass = 0;
    while (!loop->cancelled && self->enabled_) {
        // While the punched path is down it is checked again, but not on each pass: more than 20 s
        // must have gone by since the last check or the start of the loop. When it comes back, the
        // card is published anew so clients learn of it.
        if (!self->punchReady_ &&
            self->scheduler_.clock().continuousNow() - lastPunchCheck > kPunchRecheck) {
            lastPunchCheck = self->scheduler_.clock().continuousNow();
            co_await self->checkPunch();
            if (!*alive) co_return;
            if (self->punchReady_) {
                self->log("percorso automatico di nuovo disponibile: scheda ripubblicata");
                co_await self->refresh(true);
                if (!*alive) co_return;
            }
        }
        // Tried on each pass because the card may be published only after the loop has begun.
        if (!self->heartbeat_ && self->publishedEndpoint_) self->startHeartbeat();
        co_await self->pollSignals(RemoteCloud::signalZone());
        if (!*alive) co_return;
        // The first pass reads both zones. After that the second zone is read on every fourth
        // pass, with four sleeps of 1.5 s, about 6 s, in between.
        if (pass % 4 == 0) {
            co_await self->pollSignals(RemoteCloud::remoteZone());
            if (!*alive) co_return;
        }
        ++pass;
        co_await self->sleepFor(kSignalPeriod, *loop);
        if (!*alive) co_return;
    }
    // A newer loop may already have taken this one's place. Comparing generations keeps the old
    // loop from clearing the entry of its successor.
    if (self->signaling_ && self->signaling_->generation == loop->generation)
        self->signaling_.reset();
}

// Reads what is new in one zone, then handles pings before requests, one record at a time. Each
// handler is awaited, so a slow one holds up the records behind it and the next pass of the loop.
QCoro::Task<> RemoteAccessManager::pollSignals(cloud::ZoneID zone) {
    auto alive = alive_;
    const bool legacy = zone == RemoteCloud::remoteZone();
    // Each zone has its own change token; mixing them up would ask one zone for changes since a
    // point in the other.
    const std::optional<cloud::ChangeToken> token = legacy ? legacyToken_ : signalToken_;
    auto fetched = co_await awaitable<Result<SignalBatch, CloudFailure>>(
        [&](auto done) { env_.cloud->fetchSignals(zone, token, std::move(done)); });
    if (!*alive) co_return;
    std::optional<cloud::ChangeToken>* stored = legacy ? &legacyToken_ : &signalToken_;
    if (!fetched.ok()) {
        const CloudFailure& failure = fetched.error();
        // Without a token the next poll reads the zone from the start, which also yields a new
        // token. Other failures keep the old one, so the next poll asks again from the same point.
        if (failure.code == cloud::ErrorCode::changeTokenExpired) stored->reset();
        // A zone that doesn't exist is passed over without a log line.
        if (failure.code != cloud::ErrorCode::zoneNotFound)
            logRepeated("lettura richieste dal cloud fallita: " + failure.localizedDescription);
        co_return;
    }
    failureEnded();
    SignalBatch batch = std::move(fetched).value();
    *stored = batch.token;
    if (!batch.stale.empty()) {
        co_await deleteRecords(batch.stale);
        if (!*alive) co_return;
    }
    // Taken once for the batch and used to decide which records may be deleted after their handler
    // returns.
    const Bytes own = fingerprint();
    // Records meant for another computer of the account are left for it.
    for (const auto& entry : batch.pings) {
        const bool mine = entry.second.macFingerprint == own;
        co_await answerPing(entry.second);
        if (!*alive) co_return;
        // The handler returns no verdict: a record addressed to this computer is deleted whether
        // it was answered, refused or dropped by a limit.
        if (mine) {
            std::vector<cloud::RecordID> one(1, entry.first);
            co_await deleteRecords(std::move(one));
            if (!*alive) co_return;
        }
    }
    for (const auto& entry : batch.requests) {
        const bool mine = entry.second.macFingerprint == own;
        co_await handlePunchRequest(entry.second, zone);
        if (!*alive) co_return;
        if (mine) {
            std::vector<cloud::RecordID> one(1, entry.first);
            co_await deleteRecords(std::move(one));
            if (!*alive) co_return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Presence pings

QCoro::Task<> RemoteAccessManager::answerPing(HolePunch::Ping ping) {
    auto alive = alive_;
    // Wall time is for checking the signature and measuring the delay, as the sender's timestamp
    // can only be compared with that. The limits use monotonic time, which a change of the system
    // clock doesn't disturb.
    const Date wall = now();
    const MonoTime mono = scheduler_.clock().monotonicNow();
    if (ping.macFingerprint != fingerprint()) co_return;
    const auto key = matchingKey(ping.tag);
    // Nothing is answered, counted or logged for a ping without a matching key or a valid
    // signature.
    if (!key || !ping.verify(*key, wall)) co_return;
    const Bytes keyID = keyIDOf(ping.tag);

    // A sliding window of one second per key ID. With pongs at 0.0, 0.3 and 0.6 s, a ping at 0.9 s
    // gets no answer, but one at 1.1 s does because the first pong has left the window.
    std::vector<MonoTime> recent;
    for (MonoTime t : recentPongs_[keyID])
        if (mono - t < 1s) recent.push_back(t);
    if (recent.size() >= kPongsPerSecond) co_return;
    // Counted before sending, so pings handled during the wait see this one, and a failed send
    // uses up its place as well.
    recent.push_back(mono);
    recentPongs_[keyID] = std::move(recent);

    HolePunch::Pong pong;
    pong.pingID = ping.id;
    pong.createdAt = wall;
    pong.screenLocked = server_.screenLocked();
    pong.controller = server_.controller();
    pong.controllerTag = server_.controllerTag();
    // Before the first publication the pong goes out without a card.
    if (publishedEndpoint_)
        pong.endpoint = json::Codec<RemoteEndpoint>::encode(*publishedEndpoint_);

    auto failure = co_await awaitable<std::optional<CloudFailure>>(
        [&](CloudDone done) { env_.cloud->sendPong(pong, std::move(done)); });
    if (!*alive) co_return;
    if (failure) {
        log("risposta al ping non riuscita: " + failure->localizedDescription);
        co_return;
    }
    auto logged = lastPingLog_.find(keyID);
    // Only the log line is spaced out, to one a minute per key ID; the pong has already been sent.
    if (logged != lastPingLog_.end() && mono - logged->second <= kPingLogSpacing) co_return;
    lastPingLog_[keyID] = mono;
    const auto delayMs = truncated((wall - ping.createdAt).count() * 1000.0);
    log("ping da un dispositivo abbinato: risposto (ritardo del cloud " + std::to_string(delayMs) +
        " ms)");
}

// ---------------------------------------------------------------------------------------------
// Punch requests

QCoro::Task<> RemoteAccessManager::handlePunchRequest(HolePunch::Request request,
                                                      cloud::ZoneID zone) {
    // Switched off meanwhile: nothing more is punched, answered or recorded.
    const Epoch began = epoch();
    const Date wall = now();
    const MonoTime mono = scheduler_.clock().monotonicNow();
    // Forgets request IDs after 300 s so the map doesn't grow for as long as the program runs.
    std::erase_if(handledRequests_,
                  [&](const auto& e) { return mono - e.second >= kRequestMemory; });
    if (request.macFingerprint != fingerprint()) co_return;
    // Both zones share this memory, so a request that turns up in each is handled once.
    if (handledRequests_.count(request.id)) co_return;
    // Noted before the first co_await, so a second copy read while this one is suspended is turned
    // away. Refused requests stay noted too.
    handledRequests_[request.id] = mono;

    // Three states: a device that said nothing about its NAT shows as "?" and doesn't get the wide
    // punch below.
    const std::string stable =
        request.natStable ? (*request.natStable ? "true" : "false") : std::string("?");
    log("richiesta " + request.id.toString(QUuid::WithoutBraces).toUpper().left(8).toStdString() +
        " da " + loggedCandidates(request.candidates) + " natStabile=" + stable +
        " età=" + std::to_string(truncated((wall - request.createdAt).count())) + " s");

    const auto key = matchingKey(request.tag);
    if (!key || !request.verify(*key, wall)) {
        log("  \u2192 rifiutata: firma non valida o scaduta (chiavi note: " +
            std::to_string(server_.accessKeys().size()) + ")");
        const Bytes keyID = keyIDOf(request.tag);
        auto alerted = rejectedAlerts_.find(keyID);
        // One alert per key ID in ten minutes, so a device that keeps retrying doesn't flood the
        // user. The log line above is written for each refusal.
        if (alerted == rejectedAlerts_.end() || mono - alerted->second > kAlertSpacing) {
            rejectedAlerts_[keyID] = mono;
            server_.report("Richiesta da un dispositivo non autorizzato",
                           "Un dispositivo revocato o non abbinato ha chiesto di collegarsi a " +
                               macName_ +
                               " da Internet: ignorato. Se è il tuo, abbinalo di nuovo dal "
                               "Wi\u2011Fi di casa.",
                           true);
        }
        co_return;
    }

    // Drops punches older than the 60 s window, leaving the count that is held against
    // kPunchesPerWindow below.
    std::erase_if(recentPunches_, [&](MonoTime t) { return mono - t >= kPunchWindow; });
    std::vector<Candidate> publicCandidates;
    // Local candidates are the device's own network, no way through the routers; anything that
    // is not one host's public address (unspecified, multicast, broadcast, a name) is no target.
    for (const Candidate& c : request.candidates)
        if (isUsableUnicastAddress(c.host) && publicCandidates.size() < kMaxPunchedCandidates)
            publicCandidates.push_back(c);
    const auto quic = server_.quic();
    // The socket is asked for only while QUIC is on; a null one means there is nothing to punch
    // from, and the request is ignored.
    const auto socket = quic ? server_.quicSocket() : nullptr;
    if (recentPunches_.size() >= kPunchesPerWindow || publicCandidates.empty() || !socket) {
        log("  \u2192 ignorata (limite, indirizzo privato o QUIC spento)");
        co_return;
    }
    // Only requests that passed all the checks above use up a place in the window.
    recentPunches_.push_back(mono);

    // The mapping is asked for on the very socket that punches, because a router's mapping belongs
    // to the local port the packets leave from.
    const auto found = co_await awaitable<std::optional<HolePunch::Mapping>>(
        [&](auto done) { env_.network->mapping(socket, std::move(done)); });
    if (!began.current()) co_return;
    // If no mapping is found now, the last known candidate is used. Without either there is no
    // address to put in the answer, so nothing is punched.
    std::optional<Candidate> own =
        found ? std::optional<Candidate>(found->candidate) : punchCandidate_;
    if (!own) co_return;

    // Each address once, the first occurrence kept; the wide punch skips what the first covered.
    std::set<std::pair<std::string, std::uint16_t>> punched;
    // `punched` outlives each call, so later lists are filtered against earlier ones. For one host
    // with ports 5000 and 5002, offsets -3 to 3 give 4997 to 5003 and 4999 to 5005; the second
    // range adds only 5004 and 5005, nine targets in place of fourteen.
    auto fresh = [&punched](const std::vector<Candidate>& targets) {
        std::vector<Candidate> out;
        for (const Candidate& c : targets)
            if (punched.emplace(c.host, c.port).second) out.push_back(c);
        return out;
    };
    const std::vector<Candidate> first = fresh(punchTargets(-3, 3, publicCandidates));
    // Awaited before the answer is sent, so the near ports have been punched by the time the
    // device learns where to connect.
    const int firstSent = co_await awaitable<int>([&](std::function<void(int)> done) {
        env_.network->punch(socket, first, 3, std::move(done));
    });
    if (!began.current()) co_return;

    // The answer carries this computer's address and goes to the zone the request came from.
    HolePunch::Answer answer{request.id, *own, now()};
    auto failure = co_await awaitable<std::optional<CloudFailure>>(
        [&](CloudDone done) { env_.cloud->sendAnswer(answer, zone, std::move(done)); });
    if (!began.current()) co_return;
    // A failed answer is only logged; the wide punch and the update of the candidate still follow.
    if (!failure)
        log("  \u2192 varco aperto su " + std::to_string(first.size()) + " porte (" +
            std::to_string(firstSent) + " pacchetti), risposta inviata: computer " + own->host +
            ":" + std::to_string(own->port));
    else
        log("  \u2192 risposta nel cloud fallita: " + failure->localizedDescription);

    // True only when the device stated that its NAT is not stable; an absent value compares
    // unequal to false.
    if (request.natStable == false) {
        // The offsets leave out -3 to 3, which the first punch covered. That is 381 ports on each
        // side, at most 762 per candidate.
        std::vector<Candidate> wide = fresh(punchTargets(-384, -4, publicCandidates));
        for (Candidate& c : fresh(punchTargets(4, 384, publicCandidates)))
            wide.push_back(std::move(c));
        // It sprays for seconds. The requests read after this one, the device's second pass
        // among them, are answered meanwhile: waiting for it would answer them late, past the
        // device's limit.
        const std::size_t ports = wide.size();
        // The count is taken beforehand because `wide` is moved into the call. The callback can
        // run after the manager is gone, so it tests the alive flag before it logs.
        env_.network->punch(
            socket, std::move(wide), 4, [this, alive = began.alive, ports](int wideSent) {
                if (!*alive) return;
                log("  \u2192 NAT simmetrico: varco esteso a " + std::to_string(ports) +
                    " porte (" + std::to_string(wideSent) + " pacchetti)");
            });
    }

    setLastPunch(now());
    // Republishes only when the address has changed, so repeated requests over a steady mapping
    // don't rewrite the card each time.
    if (!punchCandidate_ || !sameCandidate(*punchCandidate_, *own)) {
        setPunchCandidate(own);
        refresh(true);
    }
}

}  // namespace kv::remote_access
