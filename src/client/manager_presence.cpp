// Presence probing: while a window watches, the selected computer is asked through the cloud
// whether it is there (a signed ping, its pong), so the windows can tell an answering computer
// from a silent one without connecting.

#include <algorithm>
#include <chrono>

#include "client/manager_signal.h"
#include "platform/runtime/text.h"
#include "traversal/signal_records.h"

namespace kv::client {
namespace {

using namespace std::chrono_literals;
namespace HP = traversal::HolePunch;
using SaveOutcome = Result<void, traversal::CloudTimedError>;

// Together with the pong limit this bounds a round: up to 6 seconds to save the ping, 6 more for
// its pong, then the pause of 1.
constexpr Seconds kPingSaveLimit{6};
constexpr double kPongLimitSeconds = 6;
constexpr Duration kPassPause = 1s;
constexpr Duration kNoCloudPause = 2s;
// Used when the busy service gives no retry time of its own.
constexpr double kBusyCloudPauseSeconds = 5;
// A pong older than this says nothing about now.
constexpr Seconds kAnswerFreshness{10};

}  // namespace

// Counts the watching windows: the first one refreshes discovery and the last one to leave cancels
// the probe. An extra off is harmless: from 0, next is -1 and 0 is stored, so the following on
// counts as 1 again.
void ConnectionManager::watchPresence(bool on) {
    const int change = on ? 1 : -1;
    if (on && presenceWatchers_ == 0) restartDiscoveryForWatchers();
    const int next = presenceWatchers_ + change;
    presenceWatchers_ = std::max(0, next);
    if (next < 1) {
        probeTask_.cancel();
        return;
    }
    // A further watcher finds the task already set and shares it.
    if (!probeTask_.isSet()) probeTask_ = startTask(&ConnectionManager::probePresence);
}

// A window coming up shows what is on the network now, not what an old browse remembers.
void ConnectionManager::restartDiscoveryForWatchers() {
    if (!browser_) {
        startBrowsing();
        return;
    }
    if (!services_.discovery) return;
    // One browser can be retiring at a time, so an earlier one still waiting is cancelled before
    // its place is taken.
    if (retiringBrowser_) retiringBrowser_->cancel();
    // The old browser stays alive until the new one delivers its first results, which avoids a gap
    // in discovery.
    retiringBrowser_ = std::move(browser_);
    // Serves as an identity alone: retireServiceBrowser compares the pointer and never follows it,
    // so it may outlive the browser.
    const ServiceBrowser* replaced = retiringBrowser_.get();
    std::weak_ptr<ConnectionManager*> weak = lifetime_;
    browser_ = makeServiceBrowser([weak, replaced] {
        if (auto self = weak.lock(); self && *self) (*self)->retireServiceBrowser(replaced);
    });
    refreshRemoteDirectory(4s);
}

// Starts a browser whose callbacks reach the manager through a weak pointer. The hook runs once,
// after the first delivery has been applied, even when that delivery is empty.
std::unique_ptr<ServiceBrowser> ConnectionManager::makeServiceBrowser(std::function<void()> hook) {
    std::weak_ptr<ConnectionManager*> weak = lifetime_;
    Queue* main = &mainQueue();
    // Shared by the copies of the callback, so emptying it once empties it for them all. A
    // separate function in each copy could run again.
    auto once = std::make_shared<std::function<void()>>(std::move(hook));
    auto browser = services_.discovery->makeBrowser(kServiceType, true);
    // Applied in a later turn of the main queue, as the results of one delivery may arrive
    // while views are still reading the previous ones.
    browser->start(
        [weak, main, once](const std::vector<BrowseResult>& results) {
            // The weak pointer is locked inside the posted task, because the manager may go away
            // between the delivery and that turn.
            main->post([weak, results, once] {
                auto self = weak.lock();
                if (!self || !*self) return;
                (*self)->applyServiceResults(results);
                if (auto hook = std::exchange(*once, {})) hook();
            });
        },
        [weak, main](ServiceBrowser::State state) {
            main->post([weak, state] {
                if (auto self = weak.lock(); self && *self) (*self)->applyBrowserState(state);
            });
        });
    return browser;
}

// A hook left from an earlier replacement finds another browser retiring, or none, and does
// nothing.
void ConnectionManager::retireServiceBrowser(const ServiceBrowser* replaced) {
    if (!retiringBrowser_ || retiringBrowser_.get() != replaced) return;
    retiringBrowser_->cancel();
    retiringBrowser_.reset();
}

std::shared_ptr<Queue> ConnectionManager::signalQueue() {
    if (!signalQueue_) signalQueue_ = services_.scheduler.makeSerialQueue("korvaline.signal");
    return signalQueue_;
}

// True for answering, false for silent, empty for not known. The probe's state belongs to one
// fingerprint, so a question about another computer gets an empty answer, not the wrong computer's
// state.
std::optional<bool> ConnectionManager::presenceAnswer(const MacProfile& profile) const {
    if (!profile.pinnedFingerprint || probeFingerprint_ != profile.pinnedFingerprint)
        return std::nullopt;
    switch (probe_.kind) {
        case PresenceProbe::Kind::answering:
            // An answer 9 seconds old still counts, one of 10 seconds no longer does. Silence has
            // no such age limit and holds until the probe's state changes.
            if (now() - probe_.at < kAnswerFreshness) return true;
            return std::nullopt;
        case PresenceProbe::Kind::silent:
            return false;
        case PresenceProbe::Kind::unknown:
        case PresenceProbe::Kind::noICloud:
            return std::nullopt;
    }
    return std::nullopt;
}

// Each full round saves a signed ping, waits for its pong and publishes the outcome. The manager
// may disappear during a co_await, so m is fetched again before it is used after one.
QCoro::Task<> ConnectionManager::probePresence(TaskContext t) {
    int misses = 0;
    for (;;) {
        auto* m = t.manager();
        if (!m) co_return;
        const auto profile = m->selectedProfile();
        const std::optional<Bytes> fingerprint =
            profile ? profile->pinnedFingerprint : std::nullopt;
        const std::optional<Bytes> key = fingerprint ? m->accessKey(*fingerprint) : std::nullopt;
        const bool busy =
            m->phase_.kind == Phase::Kind::connecting || m->phase_.kind == Phase::Kind::connected;
        // A key implies a fingerprint and so a profile, which makes the dereference at the end
        // valid once the first test has failed. Busy and local computers are not probed, and their
        // old misses are forgotten.
        if (!key || busy || m->isOnLocalNetwork(*profile)) {
            m->setProbe(PresenceProbe::unknown());
            misses = 0;
            auto w = t.sleep(kPassPause);
            co_await w;
            continue;
        }
        // Misses counted for one computer must not make the next one look silent.
        if (m->probeFingerprint_ != fingerprint) {
            m->probeFingerprint_ = fingerprint;
            m->setProbe(PresenceProbe::unknown());
            misses = 0;
        }

        HP::Ping ping{QUuid::createUuid(), *fingerprint, m->now(), {}};
        ping.sign(*key);
        Scheduler* scheduler = &m->services_.scheduler;
        const MonoTime started = scheduler->clock().monotonicNow();
        // The database and the queue are held by shared pointers of the coroutine's own, so the
        // clean-up can still run when the manager is gone.
        const std::shared_ptr<cloud::CloudDatabase> database = m->services_.cloud;
        const std::shared_ptr<Queue> queue = m->signalQueue();

        // Starts as an error, so a missing database takes the same path as a failed save.
        SaveOutcome saved = fail(traversal::CloudTimedError(
            std::in_place_index<1>, cloud::makeError(cloud::ErrorCode::notAuthenticated)));
        if (database) {
            auto w = m->signalWait<SaveOutcome>(
                t, [database, ping](Queue& q, std::function<void(SaveOutcome)> done) {
                    traversal::withTimeout<void, cloud::Error>(
                        q, kPingSaveLimit,
                        [database, ping, &q](traversal::Cancellation, auto finish) {
                            HP::sendPing(database, ping, q, std::move(finish));
                        },
                        std::move(done));
                });
            saved = co_await w;
        }
        if (!saved.ok()) {
            // get_if gives null for the variant's other alternative, which then takes the no-cloud
            // path below like the remaining errors. A failed save says nothing about the computer,
            // so misses stays as it was.
            const auto* error = std::get_if<cloud::Error>(&saved.error());
            if (error && (error->code == cloud::ErrorCode::serviceUnavailable ||
                          error->code == cloud::ErrorCode::requestRateLimited)) {
                // The service asked for room: nothing is known about the computer.
                auto w = t.sleep(std::chrono::duration_cast<Duration>(
                    Seconds(error->retryAfterSeconds.value_or(kBusyCloudPauseSeconds))));
                co_await w;
                continue;
            }
            m = t.manager();
            if (!m) co_return;
            m->setProbe(PresenceProbe::noICloud());
            auto w = t.sleep(kNoCloudPause);
            co_await w;
            continue;
        }
        // A cancelled probe still waits for this ping's pong, so that both records go.
        m = t.owner();
        // With no owner left nobody can use the pong, so the wait is skipped and just the clean-up
        // is started.
        if (!m) {
            HP::cleanUpPresence(database, ping.id, *queue, [queue] {});
            co_return;
        }

        auto pongWait = m->signalWait<std::optional<HP::Pong>>(
            t, [scheduler, database, id = ping.id](
                   Queue& q, std::function<void(std::optional<HP::Pong>)> done) {
                HP::awaitPong(*scheduler, database, id, kPongLimitSeconds, {}, q, std::move(done));
            });
        const std::optional<HP::Pong> pong = co_await pongWait;
        // Off the main thread, answered or not; the records left behind go stale on the server.
        HP::cleanUpPresence(database, ping.id, *queue, [queue] {});

        m = t.manager();
        if (!m) co_return;
        // The probe has moved to another computer during the wait, so this result is discarded and
        // the next round starts without a pause.
        if (m->probeFingerprint_ != fingerprint) continue;
        if (!pong) {
            // One miss leaves the state as it was, as a single pong can be late. The second
            // without an answer between them gives silent.
            if (++misses >= 2) m->setProbe(PresenceProbe::silent());
        } else {
            // The time runs from before the ping was saved, so it includes the cloud's part of the
            // trip as well as the computer's.
            const double rtt = Seconds(scheduler->clock().monotonicNow() - started).count();
            m->applyPong(*fingerprint, *pong, rtt);
            misses = 0;
        }
        auto w = t.sleep(kPassPause);
        co_await w;
    }
}

// Takes up to three things from a pong: the computer's card, its presence and who controls it. A
// card that is unreadable or belongs to another computer is skipped without affecting the other
// two.
void ConnectionManager::applyPong(const Bytes& fingerprint, const traversal::HolePunch::Pong& pong,
                                  double rtt) {
    if (pong.endpoint) {
        // The computer's own card, fresher than the directory's; another computer's is not ours
        // to take from this pong.
        auto card = json::decodeJson<remote_access::RemoteEndpoint>(*pong.endpoint);
        if (!card) {
            logger_.error("scheda del computer illeggibile nella risposta di presenza");
        } else if (card->fingerprint == fingerprint) {
            // Stamped with the arrival time, which forgetRevokedPairings later compares with the
            // last connection.
            card->updatedAt = now();
            auto cards = remoteEndpoints_;
            cards[fingerprint] = *card;
            // The fetch time is passed back unchanged, because one card from a pong is not a fetch
            // of the directory.
            setRemoteEndpoints(std::move(cards), remoteFetchedAt_);
        }
    }
    // A pong that does not mention the lock state is recorded as not locked.
    setProbe(PresenceProbe::answering(now(), rtt, pong.screenLocked.value_or(false)));
    std::optional<Controller> controller;
    if (pong.controller)
        controller = Controller{firstCharacters(*pong.controller, kNameLength), pong.controllerTag};
    // A controller that has left is a change too: an empty value replaces the known one and the
    // cooldowns are looked at again.
    if (controller != probeController_) {
        assign(probeController_, std::move(controller), Property::probeController);
        clearCooldownsOfFreeMacs();
    }
}

}  // namespace kv::client
