// The live session: the control messages, welcome, heartbeat and latency, statistics and the
// connection reports.

#include <algorithm>
#include <cmath>

#include "client/connection_manager.h"
#include "platform/runtime/text.h"
#include "platform/system/host_helpers.h"
#include "security/security_event.h"
#include "viewer/frame_store.h"
#include "viewer/video_decoder.h"

namespace kv::client {
namespace {

using namespace std::chrono_literals;

constexpr Duration kHeartbeatTick = 1s;
// A tick this late means the process did not run (suspended, debugger): not the computer's
// silence.
constexpr double kLateTick = 2.5;
// Both limits are in seconds and are compared once per tick, so a local session is given up at
// about the fourth silent tick.
constexpr double kLocalSilence = 3.5;
constexpr double kInternetSilence = 5.0;
constexpr Duration kStatisticsInterval = 2s;
// A local pointer move this recent outranks the computer's report of where the pointer is.
constexpr double kLocalMoveHold = 0.3;
constexpr double kClickActivation = 2.0;
// What the computer says is kept and shown within these bounds (names: kNameLength): a model or
// system version, a notice, the applications the menus list and their icons (drawn at 64
// pixels by the computer).
constexpr std::size_t kModelLength = 64;
// Also bounds stream titles.
constexpr std::size_t kNoticeLength = 300;
constexpr std::size_t kAppNameLength = 100;
// Shared by running and other applications together.
constexpr std::size_t kMaxApps = 500;
constexpr std::size_t kMaxAppIconBytes = 64 * 1024;
// A longer identifier or path is no application's: it could not be launched again.
constexpr std::size_t kMaxAppIdentifierBytes = 4096;

// An absent text stays absent instead of becoming an empty one.
std::optional<std::string> bounded(const std::optional<std::string>& text, std::size_t length) {
    if (!text) return std::nullopt;
    return firstCharacters(*text, length);
}

// Running applications first, each list in the computer's order, up to the bound.
std::vector<RemoteApp> boundedApps(const std::vector<RemoteApp>& apps) {
    // Two passes over the same list fill one output: 480 running applications leave room for 20 of
    // the others.
    std::vector<RemoteApp> out;
    auto take = [&](bool running) {
        for (const RemoteApp& app : apps) {
            if (out.size() == kMaxApps) return;
            // An application whose state was not reported counts as running.
            if (app.isRunning.value_or(true) != running) continue;
            // These are skipped before the count grows, so they take no place within the bound. An
            // identifier is not shortened as a name is, because a cut one would point to something
            // else.
            if (app.bundleID.value_or("").size() > kMaxAppIdentifierBytes ||
                app.path.value_or("").size() > kMaxAppIdentifierBytes)
                continue;
            RemoteApp kept = app;
            kept.name = firstCharacters(app.name, kAppNameLength);
            // Too large an icon costs only the icon; the application stays in the list.
            if (kept.icon && kept.icon->size() > kMaxAppIconBytes) kept.icon.reset();
            out.push_back(std::move(kept));
        }
    };
    take(true);
    take(false);
    return out;
}

// A round trip outside this span was not measured: a changed clock or a computer's bad echo.
constexpr double kLongestRoundTripMs = 60'000;

}  // namespace

// Seconds on the monotonic clock, so the hold after a local pointer move is not upset by a change
// of the system time.
double ConnectionManager::uptime() const {
    return std::chrono::duration_cast<Seconds>(
               services_.scheduler.clock().monotonicNow().time_since_epoch())
        .count();
}

// Without a peer the message is dropped silently; the error is logged only when a peer refuses it.
void ConnectionManager::sendControl(const ControlMessage& message) {
    if (peer_ && !peer_->sendControl(message)) logger_.error("messaggio non codificabile");
}

// ---- wiring ----

void ConnectionManager::attachDecoder(const std::shared_ptr<PeerConnection>& connection) {
    // The decoder's callback holds the connection weakly, so a decoder does not keep a closed
    // connection alive. A keyframe request made after that does nothing.
    if (!connection) return;
    std::weak_ptr<PeerConnection> weak = connection;
    auto decoder = std::make_shared<viewer::VideoDecoder>(frames_, [weak] {
        if (auto c = weak.lock()) c->sendControl(msg::RequestKeyframe{});
    });
    decoder_ = decoder;
    const auto* info = infoOf(connection);
    if (!info) return;
    // The connection's queue reads the slot; swapping it there orders the change with the
    // frames around it.
    connection->queue()->post([slot = info->slot, decoder] { slot->decoder = decoder; });
}

// ---- control messages ----

std::optional<MacProfile> ConnectionManager::sessionProfile() const {
    // While a connection is being made to a given profile, that one counts even if the user has
    // selected another. There is no fall back to the selection when it is no longer shown.
    if (connectingProfileID_) return shownProfile(*connectingProfileID_);
    return selectedProfile();
}

// Works on a copy and hands over the whole map through setBusyReplies. A newer reply for the same
// computer replaces the older one.
void ConnectionManager::recordBusyReply(const std::string& controller) {
    const auto profile = sessionProfile();
    if (!profile) return;
    auto replies = busyReplies_;
    replies[profile->id] = BusyReply{controller, now()};
    setBusyReplies(std::move(replies));
}

// The phase is set after disconnect, so the text given here is what remains shown.
void ConnectionManager::endWithText(const std::string& text) {
    assign(accessRequest_, std::optional<AccessRequest>(), Property::accessRequest);
    disconnect();
    setPhase(Phase::failed(text));
}

// Keeps the computer's position in any case, but moves the local pointer only when the report is
// not older than the user's own moves. Otherwise the pointer would jump back while moving.
void ConnectionManager::handleCursor(double x, double y, std::optional<std::int64_t> moves) {
    serverCursor_ = QPointF(x, y);
    // A report without a move count can only be judged by time: within 0.3 s of a local move it is
    // ignored when the cursor is drawn separately.
    if (!moves) {
        if (separateCursor_ && uptime() - lastLocalMove_ <= kLocalMoveHold) return;
    } else {
        if (separateCursor_) movesApplied_ = moves;
        // With 12 moves sent, a report that covers 10 is out of date and leaves the local pointer
        // alone; one that covers 12 is accepted.
        if (*moves < movesSent_) return;
    }
    localCursor_ = QPointF(x, y);
    if (onCursor_) onCursor_(*localCursor_);
}

// Dispatches by message type at compile time; a type without a branch is ignored. A return inside
// a branch leaves only the visitor, which does nothing afterwards.
void ConnectionManager::handle(const ControlMessage& message) {
    std::visit(
        [this](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, msg::Welcome>) {
                handleWelcome(m.welcome);
            } else if constexpr (std::is_same_v<M, msg::Apps>) {
                // Bounded before the comparison: the same long list again is no change.
                assign(apps_, boundedApps(m.apps), Property::apps);
                assign(loadingApps_, false, Property::loadingApps);
            } else if constexpr (std::is_same_v<M, msg::StreamStarted>) {
                StreamInfo info = m.info;
                info.title = firstCharacters(info.title, kNoticeLength);
                assign(streamInfo_, std::optional<StreamInfo>(std::move(info)),
                       Property::streamInfo);
            } else if constexpr (std::is_same_v<M, msg::StreamEnded>) {
                assign(streamInfo_, std::optional<StreamInfo>(), Property::streamInfo);
                // The computer ended the stream, so the request is withdrawn too; otherwise an
                // interruption later on would restart it after reconnecting.
                assign(isStreamRequested_, false, Property::isStreamRequested);
                if (m.reason) setNotice(bounded(m.reason, kNoticeLength));
            } else if constexpr (std::is_same_v<M, msg::Error>) {
                setNotice(firstCharacters(m.message, kNoticeLength));
                assign(launchingAppID_, std::optional<std::string>(), Property::launchingAppID);
            } else if constexpr (std::is_same_v<M, msg::Pong>) {
                // The pong returns the time put into our ping, in seconds since 1970, so both ends
                // of the measurement come from this side's clock.
                const double sample = (now().since1970() - m.sent) * 1000.0;
                // Written as a negated range so that a sample that is not a number is rejected as
                // well; it would otherwise stay in the average for good.
                if (!(sample >= 0 && sample <= kLongestRoundTripMs)) return;
                // The first sample is taken whole and later ones are smoothed: 50 ms followed by a
                // sample of 100 ms gives 0.4 * 100 + 0.6 * 50 = 70 ms.
                setLatencyMs(latencyMs_ ? 0.4 * sample + 0.6 * *latencyMs_ : sample);
            } else if constexpr (std::is_same_v<M, msg::AccessKey>) {
                storeAccessKey(m.key);
            } else if constexpr (std::is_same_v<M, msg::AppLaunched>) {
                // Only a launch still awaited opens a stream; a late or repeated reply must not
                // replace what the user is watching.
                if (!launchingAppID_) return;
                assign(launchingAppID_, std::optional<std::string>(), Property::launchingAppID);
                startStream(StreamMode::appContext, m.app);
            } else if constexpr (std::is_same_v<M, msg::TextFocus>) {
                handleTextFocus(m.focused);
            } else if constexpr (std::is_same_v<M, msg::ScreenLocked>) {
                assign(macLocked_, m.locked, Property::macLocked);
            } else if constexpr (std::is_same_v<M, msg::MacBusy>) {
                const std::string controller = firstCharacters(m.controller, kNameLength);
                recordBusyReply(controller);
                appendTrace("computer già in uso da «" + controller + "»");
                endWithText("Computer già in uso da «" + controller + "».");
            } else if constexpr (std::is_same_v<M, msg::AccessPending>) {
                // From here the answer depends on someone at the computer, so the connection
                // timeout must not end the wait.
                timeout_.cancel();
                if (accessRequest_) {
                    auto request = *accessRequest_;
                    request.waiting = true;
                    assign(accessRequest_, std::optional<AccessRequest>(request),
                           Property::accessRequest);
                }
                // Cancelling first leaves one ping task even if the computer reports the pending
                // request again.
                waitingPing_.cancel();
                waitingPing_ = startTask(&ConnectionManager::runWaitingPing);
                recordBusyReply(firstCharacters(m.controller, kNameLength));
            } else if constexpr (std::is_same_v<M, msg::ControlTaken>) {
                const std::string by = firstCharacters(m.by, kNameLength);
                recordBusyReply(by);
                endWithText("«" + by + "» ha preso il controllo del computer.");
            } else if constexpr (std::is_same_v<M, msg::AccessDeniedCount>) {
                // Read by the denial below to work out the wait, so the count has to arrive before
                // the denial for the text to reflect it.
                lastDenialCount_ = m.count;
            } else if constexpr (std::is_same_v<M, msg::AccessDenied>) {
                if (accessRequest_) {
                    // Copied because endWithText clears the request. The old cooldown is removed
                    // before the new one starts.
                    const AccessRequest request = *accessRequest_;
                    clearAccessCooldown(request);
                    startAccessCooldown(request);
                }
                // Seconds turned into whole minutes, rounded down: a wait of 300 s is shown as 5.
                const auto minutes =
                    static_cast<std::int64_t>(accessCooldownWait(lastDenialCount_).count() / 60.0);
                endWithText("Richiesta d'accesso rifiutata sul computer: potrai riprovare tra " +
                            std::to_string(minutes) + " minuti.");
            } else if constexpr (std::is_same_v<M, msg::Invite>) {
                setCreatedInvite(Invite{firstCharacters(m.code, kNameLength), m.expires});
            } else if constexpr (std::is_same_v<M, msg::CursorImage>) {
                cursorShape_ = m.shape;
                if (onCursorShape_) onCursorShape_(m.shape);
            } else if constexpr (std::is_same_v<M, msg::TextContent>) {
                textContent_ = m.content;
                if (onTextContent_) onTextContent_(m.content);
            }
            // Everything else is only ever sent by this side, or needs nothing here.
        },
        message);
}

void ConnectionManager::handleTextFocus(bool focused) {
    // The focus is credited to a click only if the last one was less than 2 s ago; losing focus
    // never is.
    const bool byClick = focused && (now() - lastClickAt_).count() < kClickActivation;
    assign(textFieldActivatedByClick_, byClick, Property::textFieldActivatedByClick);
    // Assigned after the click flag, so whoever reacts to the focus already finds the matching
    // reason.
    assign(textFieldActive_, focused, Property::textFieldActive);
    // Rises with each report, so a repeated focus on a field already active can still be noticed.
    assign(textFocusSignal_, textFocusSignal_ + 1, Property::textFocusSignal);
}

void ConnectionManager::storeAccessKey(const Bytes& key) {
    const auto profile = sessionProfile();
    if (!profile || !profile->pinnedFingerprint || !peer_) return;
    // Only the computer this profile is pinned to, proven by the handshake, may give its key.
    const auto identity = peer_->peerIdentity();
    if (!identity || identity->fingerprint() != *profile->pinnedFingerprint) {
        logger_.error("chiave d'accesso di un altro computer: ignorata");
        return;
    }
    // Filed under the fingerprint, which is how unreachableReason looks for it when away from the
    // local network.
    saveAccessKey(*profile->pinnedFingerprint, key);
}

// Serves first connections and reconnections alike. The profile is updated and the figures reset
// before the phase becomes connected, so the new phase is not shown with the previous session's
// values.
void ConnectionManager::handleWelcome(const ServerWelcome& welcome) {
    timeout_.cancel();
    if (accessRequest_) {
        const AccessRequest request = *accessRequest_;
        assign(accessRequest_, std::optional<AccessRequest>(), Property::accessRequest);
        clearAccessCooldown(request);
    }
    // The welcome disproves an earlier busy reply from this computer.
    if (const auto profile = sessionProfile(); profile && busyReplies_.contains(profile->id)) {
        auto replies = busyReplies_;
        replies.erase(profile->id);
        setBusyReplies(std::move(replies));
    }
    applyWelcome(welcome);
    // Looked up again because applyWelcome has just saved the profile and merged duplicates.
    if (const auto profile = sessionProfile()) welcomedProfileID_ = profile->id;
    assign(macModel_, bounded(welcome.model, kModelLength), Property::macModel);
    assign(macOSVersion_, bounded(welcome.osVersion, kModelLength), Property::macOSVersion);
    assign(connectedSince_, std::optional<Date>(now()), Property::connectedSince);
    // Forgets the average of the previous connection, so the first pong sets the latency by
    // itself.
    setLatencyMs(std::nullopt);
    startStatistics();
    setPhase(Phase::connected());
    sendConnectionReports();
    // Comes after setPhase, because the heartbeat loop ends when it finds the phase not connected.
    startHeartbeat();
    // The interruption is still set until this call. The heartbeat started above looks at it only
    // after its first sleep, so it does not end itself.
    if (resuming_) resumeSucceeded();
}

// ---- heartbeat ----

void ConnectionManager::startHeartbeat() {
    heartbeatTask_.cancel();
    // Starts the silence from now, so the time spent disconnected is not charged to the new
    // connection.
    lastReceivedAt_ = now();
    // Remembered for networkCause, which later checks whether this interface has disappeared.
    sessionInterface_ = sessionRoute_ ? std::optional(sessionRoute_->type) : std::nullopt;
    heartbeatTask_ = startTask([](TaskContext t) -> QCoro::Task<> {
        auto* m = t.manager();
        if (!m) co_return;
        Date lastTick = m->now();
        // No byte count equals -1, so the first tick always counts as data received and restarts
        // the silence.
        std::int64_t lastBytes = -1;
        for (;;) {
            auto w = t.sleep(kHeartbeatTick);
            co_await w;
            // Everything may have changed during the sleep, so the manager, the peer and the phase
            // are checked again at each tick.
            m = t.manager();
            if (!m || !m->peer_ || m->phase_.kind != Phase::Kind::connected || m->interruption_)
                co_return;
            const Date now = m->now();
            // After ten seconds suspended the gap is 10, above 2.5, and the silence restarts here;
            // without this the session would be declared lost on waking.
            if ((now - lastTick).count() > kLateTick) m->lastReceivedAt_ = now;
            lastTick = now;
            const std::int64_t received = m->peer_->bytesReceived();
            // Any growth in traffic counts as a sign of life, video as much as pongs.
            if (received != lastBytes) {
                lastBytes = received;
                m->lastReceivedAt_ = now;
            }
            const double silence = (now - m->lastReceivedAt_).count();
            const double limit = m->isInternetSession() ? kInternetSilence : kLocalSilence;
            if (silence > limit) {
                m->appendTrace("nessun dato dal computer da " +
                               std::to_string(static_cast<std::int64_t>(silence)) + " s");
                // beginInterruption cancels heartbeatTask_, which is this very task, so nothing
                // but the return may follow.
                m->beginInterruption(
                    m->networkCause().value_or(SessionInterruption::Cause::macSilent));
                co_return;
            }
            // Keeps an idle session talking: the pong renews the byte count as well as measuring
            // the latency.
            m->sendControl(msg::Ping{now.since1970()});
        }
    });
}

// Ends an interruption without resuming it, whatever stage it is in. Dropping the target keeps a
// later connection from restarting the old stream.
void ConnectionManager::stopSessionWatch() {
    cancelResume();
    heartbeatTask_.cancel();
    assign(interruption_, std::optional<SessionInterruption>(), Property::interruption);
    resumeTarget_.reset();
}

// ---- welcome, statistics and reports ----

void ConnectionManager::applyWelcome(const ServerWelcome& welcome) {
    // Set before any cursor report of this session is handled, since handleCursor chooses its rule
    // by it.
    separateCursor_ = welcome.protocolVersion >= 2;
    localCursor_.reset();
    serverCursor_.reset();
    // Both counts start again with each welcome; a total left from the previous connection would
    // make the new reports look out of date.
    movesSent_ = 0;
    movesApplied_.reset();
    cursorShape_.reset();
    const std::optional<QUuid> id =
        connectingProfileID_
            ? connectingProfileID_
            : (selectedProfile() ? std::optional<QUuid>(selectedProfile()->id) : std::nullopt);
    if (!id) return;
    auto profile = shownProfile(*id);
    if (!profile) return;
    MacProfile p = *profile;
    // A name within a service name's length is kept whole, so adverts still match it.
    const std::string name = firstCharacters(welcome.macName, kNameLength);
    // The name follows the computer's only while it is empty or still equal to the service name. A
    // profile the user has renamed keeps its name.
    if ((p.serviceName && *p.serviceName == p.name) || p.name.empty()) p.name = name;
    std::vector<std::string> hosts = saneHosts(welcome.addresses, kMaxAnnouncedHosts);
    // The addresses just announced come first; the known ones missing from them are kept after
    // them, so an address that works only elsewhere is not lost.
    appendMissingHosts(hosts, p.hosts);
    p.hosts = std::move(hosts);
    // A VNC profile is not given a service name here.
    if (!p.serviceName && !p.vnc) p.serviceName = name;
    p.port = welcome.port;
    // A welcome without a model leaves the one already known.
    if (welcome.model && !welcome.model->empty()) p.model = bounded(welcome.model, kModelLength);
    p.lastConnected = now();
    // A computer only seen on the network becomes one of the user's here.
    deferProfileSave_ = true;
    // The flag has to cover both the save and the merge, and be cleared after them; an early
    // return added in between would leave it set.
    saveProfile(p);
    mergeDuplicateProfiles();
    deferProfileSave_ = false;
}

void ConnectionManager::startStatistics() {
    statsTask_.cancel();
    statsTask_ = startTask([](TaskContext t) -> QCoro::Task<> {
        auto* m = t.manager();
        if (!m) co_return;
        // The starting point for the first figures, which therefore appear one interval later.
        // Without a peer the counts start at zero and the task ends at the first check.
        auto counts = m->peer_ ? m->peer_->byteCounts() : PeerConnection::ByteCounts{};
        Date at = m->now();
        for (;;) {
            auto w = t.sleep(kStatisticsInterval);
            co_await w;
            m = t.manager();
            if (!m || !m->peer_) co_return;
            const auto next = m->peer_->byteCounts();
            const Date now = m->now();
            const double elapsed = (now - at).count();
            // A clock that stood still or went back gives no usable rate: the old figures stay,
            // but the starting point still moves on below.
            if (elapsed > 0) {
                // Bytes to megabits per second: 2,500,000 bytes in 2 s give 2,500,000 * 8 / 2 /
                // 1e6 = 10. The time actually elapsed is used because a sleep can overrun.
                m->assign(
                    m->downMbps_,
                    static_cast<double>(next.received - counts.received) * 8.0 / elapsed / 1e6,
                    Property::downMbps);
                m->assign(m->upMbps_,
                          static_cast<double>(next.sent - counts.sent) * 8.0 / elapsed / 1e6,
                          Property::upMbps);
            }
            counts = next;
            at = now;
        }
    });
}

// Also withdraws the stream request. beginInterruption does not go through here, so the time of
// connection stays set during an interruption.
void ConnectionManager::resetSessionStatistics() {
    assign(isStreamRequested_, false, Property::isStreamRequested);
    statsTask_.cancel();
    assign(connectedSince_, std::optional<Date>(), Property::connectedSince);
    setLatencyMs(std::nullopt);
    assign(downMbps_, 0.0, Property::downMbps);
    assign(upMbps_, 0.0, Property::upMbps);
}

void ConnectionManager::sendConnectionReports() {
    if (auto earlier = services_.defaults.string(kLastFailedConnectionKey)) {
        // Another computer's failure is not this one's business.
        const auto concerns = services_.defaults.string(kLastFailedConnectionMacKey);
        const auto profile = sessionProfile();
        // A stored failure without an owner matches no profile, so it is not sent to anyone.
        if (peer_ && profile && concerns == uuidText(profile->id))
            sendControl(msg::Diagnostic{"tentativo FALLITO precedente:\n" + *earlier});
        // Removed whether or not it was sent, so an old failure is not brought up again at a later
        // connection.
        if (!services_.defaults.remove(kLastFailedConnectionKey) ||
            !services_.defaults.remove(kLastFailedConnectionMacKey))
            logger_.error("resoconto del tentativo fallito non rimosso");
    }
    // Added before the report is built, so it becomes the last line of the text sent.
    appendTrace("collegato (" + connectedVia() + ")");
    // Only connections that involved punching or a VPN are reported; for the others the trace is
    // simply discarded.
    if ((punchRound_ > 0 || viaVPN_) && peer_) {
        std::string text = "collegamento riuscito:";
        for (const auto& line : trace_) text += "\n" + line;
        sendControl(msg::Diagnostic{text});
    }
    // Emptied even when nothing was sent, so the next connection's trace does not begin with this
    // one's lines.
    trace_.clear();
}

std::string ConnectionManager::cardTraceLine(const remote_access::RemoteEndpoint& card) const {
    const double age = (now() - card.updatedAt).count();
    // Only an explicit offline state or an age of 20 s or more counts as not alive: a card 12 s
    // old with no state given is alive, one 25 s old is not.
    const bool alive = card.online != std::optional<bool>(false) && age < 20.0;
    return "scheda di " + std::to_string(static_cast<std::int64_t>(age)) +
           " s fa, vivo=" + (alive ? "true" : "false");
}

}  // namespace kv::client
