/*
 * Runs the life of remote access on this computer: settings, periodic passes, the published card
 * with its heartbeat, sleep and wake, and an orderly switch-off. Starting launches a refresh pass,
 * then the maintenance and signalling loops, which are coroutines that suspend in sleepFor and
 * resume on the main queue. Two shared markers guard each resumption: the alive flag tells whether
 * the manager still exists, and the epoch whether remote access was switched off in the meantime.
 * A cloud write that lands after a switch-off is removed again, and disablingDone lets a caller
 * wait until such removals have finished.
 */
#include "remote_access/remote_access_manager.h"

#include <algorithm>
#include <cstring>

#include "platform/crypto/crypto.h"
#include "platform/storage/storage.h"
#include "protocol/knock.h"
#include "traversal/awaitable.h"

namespace kv::remote_access {

using namespace std::chrono_literals;
using traversal::awaitable;

namespace {

constexpr const char* kLogFile = "remote-access.log";
constexpr std::int64_t kFirstExternalPort = 40000;
constexpr std::uint32_t kExternalPortRange = 21000;
constexpr Duration kMaintenanceInterval = 600s;
// This is the pause between beats, counted from the end of one to the start of the next, so a slow
// cloud write stretches the rhythm instead of letting beats overlap.
constexpr Duration kHeartbeatInterval = 5s;
constexpr Duration kBeatErrorSpacing = 300s;
// Each wait starts when the previous pass has ended: the first check after a wake is immediate,
// the second follows 6 s after the first, the third 20 s after the second.
constexpr Duration kWakeWaits[] = {0s, 6s, 20s};

// Uniform below n from the system's secure generator (rejection keeps it unbiased).
std::uint32_t secureUniform(std::uint32_t n) {
    // The limit is the largest multiple of n that fits, so each remainder is equally likely. For n
    // = 21000, 4294967295 leaves 5295, the limit is 4294962000, and the few draws from there up
    // are thrown away. n must not be zero.
    const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % n);
    while (true) {
        const Bytes b = randomBytes(4);
        std::uint32_t v = 0;
        std::memcpy(&v, b.data(), sizeof(v));
        if (v < limit) return v % n;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Steps

std::string_view RemoteAccessManager::rawValue(Step step) {
    switch (step) {
        case Step::router:
            return "router";
        case Step::publicAddress:
            return "publicAddress";
        case Step::punch:
            return "punch";
        case Step::port:
            return "port";
        case Step::vpn:
            return "vpn";
        case Step::publish:
            return "publish";
    }
    return {};
}

std::optional<RemoteAccessManager::Step> RemoteAccessManager::stepFromRaw(std::string_view raw) {
    // Searches through rawValue, so the two directions can't drift apart. The match is exact, and
    // unknown text gives nullopt.
    for (Step s : kAllSteps)
        if (rawValue(s) == raw) return s;
    return std::nullopt;
}

std::string_view RemoteAccessManager::title(Step step) {
    switch (step) {
        case Step::router:
            return "Router di casa";
        case Step::publicAddress:
            return "Indirizzo pubblico";
        case Step::punch:
            return "Collegamento automatico (senza toccare il router)";
        case Step::port:
            return "Porta aperta sul router (facoltativa)";
        case Step::vpn:
            return "VPN (facoltativa)";
        case Step::publish:
            return "Rubrica cifrata nel cloud";
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Creation and settings

RemoteAccessManager::RemoteAccessManager(Environment environment, IdentityPublic identity,
                                         std::string macName, ServerFunctions server,
                                         QObject* parent)
    : QObject(parent),
      env_(std::move(environment)),
      scheduler_(env_.scheduler),
      defaults_(env_.defaults),
      identity_(std::move(identity)),
      macName_(std::move(macName)),
      server_(std::move(server)) {
    if (!server_.internalPort) server_.internalPort = [] { return kPeerPort; };
    if (!server_.quic) server_.quic = [] { return std::optional<QuicEndpoint>(); };
    if (!server_.accessKeys) server_.accessKeys = [] { return std::vector<Bytes>(); };
    if (!server_.report) server_.report = [](const std::string&, const std::string&, bool) {};
    if (!server_.extraKeys) server_.extraKeys = [] { return std::vector<Bytes>(); };
    if (!server_.controller) server_.controller = [] { return std::optional<std::string>(); };
    if (!server_.controllerTag) server_.controllerTag = [] { return std::optional<std::string>(); };
    if (!server_.controllerPaused) server_.controllerPaused = [] { return false; };
    if (!server_.screenLocked) server_.screenLocked = [] { return false; };
    if (!server_.quicSocket)
        server_.quicSocket = [] { return std::shared_ptr<net::DatagramPort>(); };

    for (Step s : kAllSteps) steps_[s] = StepState::pending();
    // Without stored settings remote access is off, the computer is kept awake once it is on, and
    // no manual forward is assumed.
    enabled_ = defaults_.boolValue(kEnabledKey).value_or(false);
    keepAwake_ = defaults_.boolValue(kKeepAwakeKey).value_or(true);
    manualForwardDone_ = defaults_.boolValue(kManualForwardKey).value_or(false);
    // A stored value that cannot be a port is drawn again, like a missing one.
    const auto stored = defaults_.integer(kExternalPortKey);
    if (stored && *stored >= 0 && *stored <= 65535) {
        externalPort_ = static_cast<std::uint16_t>(*stored);
    } else {
        // A draw of 0 gives port 40000 and the highest draw, 20999, gives 60999, so the sum fits
        // in 16 bits. The result is stored at once, so later launches ask for the same port.
        externalPort_ =
            static_cast<std::uint16_t>(kFirstExternalPort + secureUniform(kExternalPortRange));
        defaults_.setInteger(kExternalPortKey, externalPort_);
    }
}

RemoteAccessManager::~RemoteAccessManager() {
    // Every suspended task finds the manager gone when it resumes; sleeping ones are woken now
    // so that they finish instead of waiting for their timers.
    *alive_ = false;
    for (auto& weak : loops_) {
        // The list holds weak pointers, so loops that have already finished are passed over. The
        // wake only posts to the main queue, which means the coroutine resumes later and sees the
        // cleared alive flag before it touches the manager.
        if (auto loop = weak.lock()) {
            loop->cancelled = true;
            if (auto wake = std::move(loop->wake)) wake();
        }
    }
}

void RemoteAccessManager::setEnabled(bool value) {
    // The signal and the epoch change happen only on a real change, but the setting is written
    // each time. This alone doesn't stop the loops or remove the card; disable does that.
    if (enabled_ != value) {
        enabled_ = value;
        if (!value) {
            // A pass under way is abandoned at its next wait; the next switching-on starts afresh.
            ++*epoch_;
            setRunning(false);
        }
        emit enabledChanged();
    }
    defaults_.setBool(kEnabledKey, enabled_);
}

void RemoteAccessManager::setKeepAwake(bool value) {
    if (keepAwake_ != value) {
        keepAwake_ = value;
        emit keepAwakeChanged();
    }
    defaults_.setBool(kKeepAwakeKey, keepAwake_);
    updateSleepActivity();
}

void RemoteAccessManager::setManualForwardDone(bool value) {
    if (manualForwardDone_ != value) {
        manualForwardDone_ = value;
        emit manualForwardDoneChanged();
    }
    defaults_.setBool(kManualForwardKey, manualForwardDone_);
}

void RemoteAccessManager::updateSleepActivity() {
    // The activity is held exactly while both settings are on. Calling this again is harmless: a
    // held activity is not requested twice, and dropping it ends the hold.
    if (enabled_ && keepAwake_) {
        if (!sleepActivity_ && env_.sleep)
            sleepActivity_ = env_.sleep->preventIdleSleep(kKeepAwakeReason);
    } else {
        sleepActivity_.reset();
    }
}

// Held while remote access is on and sleep is followed, so the offline card goes out first.
void RemoteAccessManager::updateSleepDelay() {
    if (enabled_ && observingSleep_) {
        if (!sleepDelay_ && env_.sleep) sleepDelay_ = env_.sleep->delaySleep(kSleepDelayReason);
    } else {
        sleepDelay_.reset();
    }
}

bool RemoteAccessManager::isReachableFromOutside() const {
    auto it = steps_.find(Step::publish);
    // A route alone is not enough: until the card is published, other devices have no way to learn
    // of it. After that, one route of the four is sufficient.
    if (it == steps_.end() || it->second.kind != StepState::Kind::ok) return false;
    return mapping_ || manualForwardDone_ || !vpnHosts_.empty() || punchReady_;
}

RemoteAccessManager::StepState RemoteAccessManager::stepState(Step step) const {
    auto it = steps_.find(step);
    return it == steps_.end() ? StepState::pending() : it->second;
}

// ---------------------------------------------------------------------------------------------
// Observed setters: a signal only for a real change (a step always signals)

void RemoteAccessManager::setStep(Step step, StepState state) {
    steps_[step] = std::move(state);
    emit stepsChanged();
}

namespace {

// Stores the value; true when it differs from the old one.
template <class T>
bool assign(T& field, T value) {
    if (field == value) return false;
    field = std::move(value);
    return true;
}

}  // namespace

void RemoteAccessManager::setRunning(decltype(running_) v) {
    if (assign(running_, v)) emit runningChanged();
}

void RemoteAccessManager::setGateway(decltype(gateway_) v) {
    if (assign(gateway_, v)) emit gatewayChanged();
}

void RemoteAccessManager::setLocalIP(decltype(localIP_) v) {
    if (assign(localIP_, v)) emit localIPChanged();
}

void RemoteAccessManager::setPublicIP(decltype(publicIP_) v) {
    if (assign(publicIP_, v)) emit publicIPChanged();
}

void RemoteAccessManager::setMapping(decltype(mapping_) v) {
    if (assign(mapping_, v)) emit mappingChanged();
}

void RemoteAccessManager::setVpnHosts(decltype(vpnHosts_) v) {
    if (assign(vpnHosts_, v)) emit vpnHostsChanged();
}

void RemoteAccessManager::setLastPublished(decltype(lastPublished_) v) {
    if (assign(lastPublished_, v)) emit lastPublishedChanged();
}

void RemoteAccessManager::setNeedsManualForward(decltype(needsManualForward_) v) {
    if (assign(needsManualForward_, v)) emit needsManualForwardChanged();
}

void RemoteAccessManager::setPunchCandidate(decltype(punchCandidate_) v) {
    if (assign(punchCandidate_, v)) emit punchCandidateChanged();
}

void RemoteAccessManager::setPunchReady(decltype(punchReady_) v) {
    if (assign(punchReady_, v)) emit punchReadyChanged();
}

void RemoteAccessManager::setLastPunch(decltype(lastPunch_) v) {
    if (assign(lastPunch_, v)) emit lastPunchChanged();
}

// ---------------------------------------------------------------------------------------------
// Shared helpers

Bytes RemoteAccessManager::fingerprint() const { return identity_.fingerprint(); }

Date RemoteAccessManager::now() const { return scheduler_.clock().wallNow(); }

void RemoteAccessManager::log(const std::string& line) const {
    if (env_.log)
        env_.log(line);
    else
        appendLog(line, kLogFile, scheduler_.clock());
}

void RemoteAccessManager::logRepeated(const std::string& line) {
    // What goes to the log is decided by the collector, which may return no line or several for
    // one call. failureEnded closes the series and writes its summary, if there is one.
    for (const std::string& out : repeated_.take(line)) log(out);
}

void RemoteAccessManager::failureEnded() {
    if (auto summary = repeated_.end()) log(*summary);
}

std::vector<Bytes> RemoteAccessManager::knownKeys() const {
    // Access keys come first, then the extra ones, with no removal of duplicates. A knock may
    // match either group, while updateAuthorizedKeys puts only the access keys on the card.
    std::vector<Bytes> keys = server_.accessKeys();
    for (Bytes& k : server_.extraKeys()) keys.push_back(std::move(k));
    return keys;
}

std::optional<Bytes> RemoteAccessManager::matchingKey(ByteView tag) const {
    // Only the first 16 bytes of the tag count, so a 20-byte tag is compared without its last 4.
    // The sizes must agree as well, so a shorter tag doesn't match as a prefix. The first matching
    // key wins.
    const ByteView id = tag.subspan(0, std::min<std::size_t>(tag.size(), 16));
    for (Bytes& key : knownKeys()) {
        const Bytes keyID = Knock::keyID(key);
        if (keyID.size() == id.size() && std::equal(keyID.begin(), keyID.end(), id.begin()))
            return std::move(key);
    }
    return std::nullopt;
}

std::shared_ptr<RemoteAccessManager::Loop> RemoteAccessManager::newLoop(
    std::optional<LoopHandle>& slot) {
    auto loop = std::make_shared<Loop>();
    // The generation lets a loop that is ending tell whether the slot still belongs to it. The new
    // handle replaces the old one without cancelling it, so a caller that restarts a loop must
    // call cancel first.
    loop->generation = ++generations_;
    std::erase_if(loops_, [](const std::weak_ptr<Loop>& w) { return w.expired(); });
    loops_.push_back(loop);
    slot = LoopHandle{loop->generation, loop};
    return loop;
}

void RemoteAccessManager::cancel(std::optional<LoopHandle>& slot) {
    if (!slot) return;
    // The flag is set before the wake, so the loop finds it when it resumes. The slot stays
    // filled; callers that want to start the loop again through a guarded start function must
    // reset it themselves.
    slot->loop->cancelled = true;
    if (auto wake = std::move(slot->loop->wake)) wake();
}

// Suspends until the delay has passed or the loop is cancelled. The result is true in both cases,
// so the caller has to check the flags itself. The loop is kept by raw pointer and must stay alive
// during the wait, which the coroutines ensure by holding a shared pointer to it.
traversal::Awaitable<bool> RemoteAccessManager::sleepFor(Duration delay, Loop& loop) {
    Queue& main = scheduler_.mainQueue();
    return awaitable<bool>([&main, delay, wait = &loop](std::function<void(bool)> done) {
        auto once = std::make_shared<std::function<void(bool)>>(std::move(done));
        auto fire = [once] {
            // The timer and the wake share this function, and a coroutine may be resumed only
            // once. Whichever comes first takes the completion; the other finds it empty. It is
            // cleared explicitly because a moved-from std::function has no guaranteed state.
            if (auto f = std::move(*once)) {
                *once = nullptr;
                f(true);
            }
        };
        // A loop cancelled before it got here has no later wake coming, so it must not wait for
        // the timer. The answer is still posted, never given from inside this call.
        if (wait->cancelled) {
            main.post(fire);
            return;
        }
        wait->wake = [&main, fire] { main.post(fire); };
        main.postAfterContinuous(delay, fire);
    });
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

void RemoteAccessManager::start() {
    // The pass is not awaited, so the loops below start even while it is still under way.
    refresh(false);
    startMaintenance();
    startSignaling();
}

void RemoteAccessManager::startMaintenance() {
    if (!observingSleep_ && env_.sleep) {
        // The handler may outlive the manager, so it holds the flag weakly and does nothing once
        // the flag is gone or cleared.
        std::weak_ptr<bool> alive = alive_;
        env_.sleep->setSleepHandler([this, alive](bool goingToSleep) {
            if (alive.expired() || !*alive.lock()) return;
            if (goingToSleep)
                handleSleep();
            else
                handleWake();
        });
        observingSleep_ = true;
    }
    // This has to follow the installation of the handler, because the delay is held only when
    // sleep is being followed.
    updateSleepDelay();
    cancel(maintenance_);
    auto loop = newLoop(maintenance_);
    maintenanceLoop(this, alive_, loop);
}

QCoro::Task<> RemoteAccessManager::maintenanceLoop(RemoteAccessManager* self, Alive alive,
                                                   std::shared_ptr<Loop> loop) {
    while (!loop->cancelled) {
        // The loop waits before its first pass because start has already launched one. It works
        // through self and its own copies of the flag and loop, so after destruction it can return
        // without touching the manager.
        co_await self->sleepFor(kMaintenanceInterval, *loop);
        if (!*alive || !self->enabled_) co_return;
        co_await self->refresh(true);
        if (!*alive) co_return;
    }
}

void RemoteAccessManager::startSignaling() {
    // A filled slot means a loop is already listening, so a second call does nothing. That is why
    // disable empties the slot after cancelling.
    if (signaling_) return;
    log("in ascolto delle richieste di collegamento (computer " +
        (punchCandidate_ ? punchCandidate_->host + ":" + std::to_string(punchCandidate_->port)
                         : std::string("?")) +
        ")");
    auto loop = newLoop(signaling_);
    signalingLoop(this, alive_, loop);
}

void RemoteAccessManager::startHeartbeat() {
    if (heartbeat_) return;
    auto loop = newLoop(heartbeat_);
    heartbeatLoop(this, alive_, loop);
}

QCoro::Task<> RemoteAccessManager::heartbeatLoop(RemoteAccessManager* self, Alive alive,
                                                 std::shared_ptr<Loop> loop) {
    while (!loop->cancelled) {
        co_await self->sleepFor(kHeartbeatInterval, *loop);
        if (!*alive) co_return;
        if (!self->enabled_) break;
        // Without a card, or with one marked offline, the loop keeps ticking but writes nothing,
        // so beats resume by themselves when an online card appears.
        if (!self->publishedEndpoint_ || self->publishedEndpoint_->online == false) continue;
        // Taken before the write, so that a switch-off during it is noticed even if remote access
        // has been switched on again by the time the answer arrives.
        const Epoch began = self->epoch();
        auto failure = co_await self->writeBeat(self->publishedEndpoint_->fingerprint);
        if (!*alive) co_return;
        if (!began.current()) {
            if (!failure && !self->enabled_) self->landedAfterSwitchOff(began);
            break;
        }
        // Repeated failures are logged only after more than 300 s: if one is logged at 100 s,
        // those up to 400 s stay silent and one at 405 s is written. A success clears the mark, so
        // the next failure is logged at once.
        const ContinuousTime at = self->scheduler_.clock().continuousNow();
        if (!failure) {
            if (self->lastBeatError_) {
                self->log("battito nel cloud di nuovo regolare");
                self->lastBeatError_.reset();
            }
            self->setLastPublished(self->now());
        } else if (!self->lastBeatError_ || at - *self->lastBeatError_ > kBeatErrorSpacing) {
            self->log("battito nel cloud non riuscito: " + failure->description);
            self->lastBeatError_ = at;
        }
    }
    // After a quick off and on, a newer heartbeat may already occupy the slot. Clearing it without
    // this check would let startHeartbeat launch a second loop beside that one.
    if (self->heartbeat_ && self->heartbeat_->generation == loop->generation)
        self->heartbeat_.reset();
}

void RemoteAccessManager::disable() {
    // This goes first: the two sleep updates below release their holds only once the enabled flag
    // is off, and the epoch change marks publications already under way as outdated.
    setEnabled(false);
    updateSleepActivity();
    updateSleepDelay();
    cancel(maintenance_);
    // Cancelling ends the loop, and the reset lets startHeartbeat create another one later. The
    // maintenance slot needs no reset, since startMaintenance replaces it without looking.
    cancel(heartbeat_);
    heartbeat_.reset();
    publishedEndpoint_.reset();
    unconfirmed_ = false;
    cancel(signaling_);
    signaling_.reset();
    setPunchReady(false);
    setPunchCandidate(std::nullopt);
    ++disabling_;
    disableTask();
}

traversal::Awaitable<bool> RemoteAccessManager::disablingDone() {
    return awaitable<bool>([this](std::function<void(bool)> done) {
        // With no removal pending the answer is immediate; otherwise the caller waits until the
        // counter returns to zero.
        if (disabling_ == 0)
            done(true);
        else
            afterDisabling_.push_back(std::move(done));
    });
}

QCoro::Task<> RemoteAccessManager::disableTask() {
    auto alive = alive_;
    // The port goes first, while the mapping and the gateway are still known; the mapping is
    // cleared only further down. A failed cloud removal doesn't stop the reset of the steps.
    co_await removePortMapping();
    if (!*alive) co_return;
    co_await awaitable<std::optional<CloudFailure>>(
        [this](CloudDone done) { env_.cloud->remove(fingerprint(), std::move(done)); });
    if (!*alive) co_return;
    for (Step s : kAllSteps) setStep(s, StepState::pending());
    setMapping(std::nullopt);
    setLastPublished(std::nullopt);
    disablingEnded();
}

void RemoteAccessManager::disablingEnded() {
    // Several removals can overlap: with a switch-off and a late card both pending the counter is
    // 2, and only the second end releases the waiters. The list is emptied before they are posted,
    // so anyone who starts waiting afterwards joins a new list.
    if (--disabling_ == 0)
        for (auto& waiting : std::exchange(afterDisabling_, {}))
            scheduler_.mainQueue().post([waiting] { waiting(true); });
}

QCoro::Task<> RemoteAccessManager::removePortMapping() {
    if (!mapping_ || !gateway_) co_return;
    // A copy, because the member may change while the router is being asked.
    const RemoteNet::Mapping m = *mapping_;
    switch (m.method) {
        case RemoteNet::Mapping::Method::natPMP: {
            const std::string gateway = *gateway_;
            const std::uint16_t internal = server_.internalPort();
            co_await awaitable<bool>([&](std::function<void(bool)> done) {
                // In NAT-PMP a lifetime of zero asks the router to delete the mapping. The reply
                // is ignored, so a refusal doesn't hold up the switch-off.
                env_.network->natPMPMap(gateway, internal, m.externalPort, 0,
                                        [done](auto) { done(true); });
            });
            break;
        }
        case RemoteNet::Mapping::Method::upnp:
            // Without a known gateway service there is nobody to ask, and the mapping is left as
            // it is.
            if (igd_) {
                const RemoteNet::IGDService service = *igd_;
                co_await awaitable<bool>([&](std::function<void(bool)> done) {
                    env_.network->deletePortMapping(service, m.externalPort,
                                                    [done] { done(true); });
                });
            }
            break;
        case RemoteNet::Mapping::Method::manual:
            break;
    }
}

QCoro::Task<> RemoteAccessManager::publishOffline() {
    if (!publishedEndpoint_) co_return;
    RemoteEndpoint card = *publishedEndpoint_;
    card.online = false;
    card.updatedAt = now();
    // Stored first, so the heartbeat stops at once.
    publishedEndpoint_ = card;
    unconfirmed_ = true;
    const Epoch began = epoch();
    auto failure = co_await publishCard(card);
    if (!*began.alive) co_return;
    if (!began.current()) {
        if (!failure) landedAfterSwitchOff(began);
        co_return;
    }
    // The card may have been replaced during the write, and this answer says nothing about the
    // newer one, so it stays unconfirmed.
    if (!failure && publishedEndpoint_ == card) unconfirmed_ = false;
}

void RemoteAccessManager::publishInBackground(RemoteEndpoint card) {
    publishedEndpoint_ = card;
    unconfirmed_ = true;
    // The lambda captures nothing and takes its values as parameters, because a coroutine copies
    // parameters into its frame, whereas captures would vanish with the temporary lambda at the
    // first suspension.
    [](RemoteAccessManager* self, Epoch began, RemoteEndpoint card) -> QCoro::Task<> {
        auto failure = co_await self->publishCard(card);
        if (!*began.alive) co_return;
        if (!began.current()) {
            if (!failure) self->landedAfterSwitchOff(began);
            co_return;
        }
        // A newer card has its own publication to confirm it.
        if (!failure && self->publishedEndpoint_ == card) self->unconfirmed_ = false;
    }(this, epoch(), std::move(card));
}

// Deals with a write that succeeded although remote access was switched off after it began. If it
// is on again, the card is only marked unconfirmed; if it is still off, the records are removed
// once more, and disablingDone waits for that too.
void RemoteAccessManager::landedAfterSwitchOff(const Epoch& began) {
    if (!*began.alive) return;
    if (enabled_) {
        // On again: what the new pass published may have gone out before this old card.
        unconfirmed_ = true;
        return;
    }
    // Still off: the records would outlive the removal that switching off made.
    ++disabling_;
    [](RemoteAccessManager* self, Alive alive) -> QCoro::Task<> {
        co_await awaitable<std::optional<CloudFailure>>([self](CloudDone done) {
            self->env_.cloud->remove(self->fingerprint(), std::move(done));
        });
        if (*alive) self->disablingEnded();
    }(this, alive_);
}

void RemoteAccessManager::updateController() {
    if (!enabled_ || !publishedEndpoint_) return;
    RemoteEndpoint card = *publishedEndpoint_;
    card.controller = server_.controller();
    card.controllerTag = server_.controllerTag();
    // The pause has a meaning only with a controller, so without one the field is left empty and
    // not false.
    card.controllerPaused =
        card.controller ? std::optional<bool>(server_.controllerPaused()) : std::nullopt;
    // The comparison comes before the new date is set, since the date would make each card look
    // different. Without it, every call would cost a cloud write.
    if (card.controller == publishedEndpoint_->controller &&
        card.controllerPaused == publishedEndpoint_->controllerPaused &&
        card.controllerTag == publishedEndpoint_->controllerTag)
        return;
    card.updatedAt = now();
    publishInBackground(std::move(card));
}

void RemoteAccessManager::updateAuthorizedKeys() {
    if (!enabled_ || !publishedEndpoint_) return;
    RemoteEndpoint card = *publishedEndpoint_;
    card.updatedAt = now();
    std::vector<Bytes> ids;
    // The card carries key identifiers, not the keys. It goes out even when the list is unchanged,
    // unlike in updateController.
    for (const Bytes& key : server_.accessKeys()) ids.push_back(Knock::keyID(key));
    card.authorizedKeyIDs = std::move(ids);
    publishInBackground(std::move(card));
}

void RemoteAccessManager::handleWake() {
    if (!enabled_) return;
    updateSleepDelay();
    log("risveglio del computer: verifico il percorso");
    wakeRecheckTask();
}

QCoro::Task<> RemoteAccessManager::wakeRecheckTask() {
    auto alive = alive_;
    auto loop = std::make_shared<Loop>();
    // This loop has no slot, so only the destructor can wake it early. After a switch-off it
    // notices at the end of its current wait.
    loops_.push_back(loop);
    for (Duration wait : kWakeWaits) {
        co_await sleepFor(wait, *loop);
        if (!*alive || !enabled_) co_return;
        co_await refresh(true);
        if (!*alive) co_return;
        // The retries stop as soon as hole punching is ready, the card is online and signalling is
        // running. After the third pass they end in any case, and maintenance takes over.
        if (punchReady_ && publishedEndpoint_ && publishedEndpoint_->online == true && signaling_)
            co_return;
    }
}

void RemoteAccessManager::handleSleep() {
    if (!enabled_) {
        sleepDelay_.reset();
        return;
    }
    log("il computer va in stop: non raggiungibile da fuori casa fino al risveglio");
    sleepTask();
}

QCoro::Task<> RemoteAccessManager::sleepTask() {
    auto alive = alive_;
    // The hold on sleep lasts until the offline card is answered, whether or not the write
    // succeeded. With no card there is nothing to wait for and it is released straight away.
    co_await publishOffline();
    if (!*alive) co_return;
    // Sleep may go on now; the hold is taken again on wake.
    sleepDelay_.reset();
}

// ---------------------------------------------------------------------------------------------
// Cloud calls

QCoro::Task<std::optional<CloudFailure>> RemoteAccessManager::publishCard(
    const RemoteEndpoint& card) {
    // The card is held by reference across the suspension, so the caller must keep it alive until
    // the answer; the callers here keep it in their own coroutine frame. An empty result means
    // success.
    co_return co_await awaitable<std::optional<CloudFailure>>(
        [this, &card](CloudDone done) { env_.cloud->publish(card, std::move(done)); });
}

QCoro::Task<std::optional<CloudFailure>> RemoteAccessManager::writeBeat(const Bytes& fp) {
    const Date at = now();
    co_return co_await awaitable<std::optional<CloudFailure>>(
        [this, &fp, at](CloudDone done) { env_.cloud->beat(fp, at, std::move(done)); });
}

QCoro::Task<> RemoteAccessManager::deleteRecords(std::vector<cloud::RecordID> ids) {
    using Timed = Result<void, traversal::TimedError<CloudFailure>>;
    co_await awaitable<bool>([this, &ids](std::function<void(bool)> finished) {
        // Cleanup must not block its caller, so after 8 s the wait ends even without an answer.
        // Timeout and failure both finish the same way and are not reported. The request owns
        // copies of the cloud and the identifiers, so a late reply doesn't depend on this frame.
        traversal::withTimeout<void, CloudFailure>(
            scheduler_.mainQueue(), Seconds(8),
            [cloud = env_.cloud, ids](traversal::Cancellation,
                                      std::function<void(Result<void, CloudFailure>)> done) {
                cloud->deleteSignalRecords(ids, [done](std::optional<CloudFailure> failure) {
                    if (failure)
                        done(fail(std::move(*failure)));
                    else
                        done(Result<void, CloudFailure>());
                });
            },
            [finished](Timed) { finished(true); });
    });
}

CloudFailure CloudFailure::from(const cloud::Error& error) {
    // The first text is for the log and the second for the person. An error numbered 7 with detail
    // "x" is logged as "errore 7 (x)"; without detail the brackets are left out.
    std::string description = "errore " + std::to_string(error.number());
    if (!error.detail.empty()) description += " (" + error.detail + ")";
    // The account key could not be read: the keyring is what the person must see to.
    if (error.code == cloud::ErrorCode::accountTemporarilyUnavailable)
        return CloudFailure{error.code, std::move(description), RemoteAccessManager::kKeyringText};
    return CloudFailure{error.code, std::move(description), error.localizedDescription()};
}

CloudFailure CloudFailure::timedOut() {
    // No cloud error exists here, so the code stays empty and can't be mistaken for one the
    // service returned.
    return CloudFailure{std::nullopt, "tempo scaduto", "Il cloud non ha risposto in tempo."};
}

}  // namespace kv::remote_access
