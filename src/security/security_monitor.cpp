/*
 * Decides which connections the server admits, and turns what happens at the door into log
 * entries, notifications and cloud records. Failures reported through recordFailure fill the block
 * table that shouldAllow consults, and a success wipes the failures of its address. Events enter
 * through record or a refusal in shouldAllow, then either wait briefly in pending_ or are folded
 * into a running burst; both ways end in persist. Timers and cloud replies arrive on the main
 * queue and hold a QPointer, so they do nothing once the monitor is gone.
 */
#include "security/security_monitor.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>

#include "platform/storage/storage.h"
#include "platform/system/host_helpers.h"

namespace kv {
namespace {

bool isLoopback(std::string_view address) {
    return address.starts_with("127.") || address == "::1";
}

// The event's time of day as this locale writes it, with seconds and without a time zone.
std::string timeText(Date date) {
    QDateTime when =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(date.since1970() * 1000)));
    QLocale locale = QLocale::system();
    QString format = locale.timeFormat(QLocale::LongFormat);
    // In Qt's time formats "t" stands for the time zone: "HH:mm:ss t" becomes "HH:mm:ss".
    format.remove(QRegularExpression("\\s*t+"));
    return locale.toString(when.time(), format.trimmed()).toStdString();
}

}  // namespace

SecurityMonitor::SecurityMonitor(Services services, QObject* parent)
    : QObject(parent),
      main_(services.scheduler.mainQueue()),
      clock_(services.scheduler.clock()),
      systemLog_(services.systemLog),
      notifications_(services.notifications),
      cloud_(std::move(services.cloud)),
      directory_(std::move(services.directory)) {
    // Must come last: it needs directory_ for the path and clock_ for setting a file aside.
    load();
}

SecurityMonitor::~SecurityMonitor() {
    pendingFlush_.cancel();
    burstFlush_.cancel();
}

// A missing file simply leaves the log empty. A failed read and a failed decode both fall through
// to setAside.
void SecurityMonitor::load() {
    auto file = logFile();
    if (!pathExists(file)) return;
    if (auto bytes = readWholeFile(file)) {
        if (auto events = decodeSecurityLog(*bytes)) {
            recent_ = std::move(*events);
            return;
        }
    }
    // Kept for a look later: the next handled event would otherwise replace it.
    setAside(file, clock_);
}

// ---- admission ----

bool SecurityMonitor::shouldAllow(std::string_view rawAddress) {
    const std::string address = normalizeHost(rawAddress);
    const ContinuousTime t = now();
    sweep(t);
    // Refused connections are entered here too, so admission resumes only once the overall rate
    // has dropped, not after a fixed pause.
    while (!connectionTimes_.empty() && t - connectionTimes_.front() >= kRateWindow)
        connectionTimes_.pop_front();
    connectionTimes_.push_back(t);
    if (connectionTimes_.size() > kRateLimit + 1) connectionTimes_.pop_front();

    if (auto it = blocked_.find(address); it != blocked_.end()) {
        if (it->second.until > t) {
            recordNormalized(SecurityEvent::Kind::blocked, address, "Connessione bloccata",
                             "Indirizzo " + address + " in lista di blocco.");
            return false;
        }
        blocked_.erase(it);
        emit blockedAddressesChanged();
    }
    // With at most 21 times kept, the 21st connection within one second makes the size 21 and is
    // refused; the 20th still passes.
    if (connectionTimes_.size() <= kRateLimit) return true;
    recordNormalized(SecurityEvent::Kind::blocked, address, "Troppe connessioni",
                     "Limite di connessioni al secondo superato.");
    return false;
}

// An entry whose end has been reached counts as no cooldown, so requests pass again at exactly 30
// s.
bool SecurityMonitor::canRequestPairing(std::string_view address) const {
    auto it = pairingCooldown_.find(normalizeHost(address));
    return it == pairingCooldown_.end() || !(it->second > now());
}

void SecurityMonitor::recordFailure(std::string_view rawAddress) {
    const std::string address = normalizeHost(rawAddress);
    const ContinuousTime t = now();
    sweep(t);
    auto& times = failures_[address];
    std::erase_if(times, [&](ContinuousTime f) { return t - f >= kFailureWindow; });
    times.push_back(t);
    failureOrder_.emplace_back(t, address);
    // Failures at 0, 10, 20, 30 and 59 s block the address. Had the last come at 60 s, the first
    // would have been dropped and only four would count. Loopback failures are counted as well but
    // never lead to a block, which would shut out connections from this machine itself.
    if (times.size() >= kFailureThreshold && !isLoopback(address)) {
        // After the erase the reference `times` dangles and must not be used. The matching entries
        // in failureOrder_ stay behind; sweep copes with addresses that are no longer in the
        // table.
        failures_.erase(address);
        block(address, t);
    }
}

// The continuous end decides when the block is over; the wall-clock end is only for display
// through blockedAddresses. Since every block lasts equally long, blockOrder_ stays sorted by end,
// which lets sweep stop at the first entry still running.
void SecurityMonitor::block(const std::string& address, ContinuousTime at) {
    blocked_[address] = Block{at + kBlockDuration, wallNow() + kBlockDuration};
    blockOrder_.emplace_back(at + kBlockDuration, address);
    emit blockedAddressesChanged();
}

// Drops failures past their window and blocks past their end, oldest first, so that the tables
// stay as large as the last minute's failures and the running blocks, whatever an attacker does.
void SecurityMonitor::sweep(ContinuousTime t) {
    while (!failureOrder_.empty() && t - failureOrder_.front().first >= kFailureWindow) {
        auto it = failures_.find(failureOrder_.front().second);
        if (it != failures_.end()) {
            // The address may have failed again since this entry was queued, so only its expired
            // times go, and the table entry only when none is left.
            std::erase_if(it->second, [&](ContinuousTime f) { return t - f >= kFailureWindow; });
            if (it->second.empty()) failures_.erase(it);
        }
        failureOrder_.pop_front();
    }
    bool changed = false;
    while (!blockOrder_.empty() && blockOrder_.front().first <= t) {
        auto it = blocked_.find(blockOrder_.front().second);
        // An address can be blocked again while its block runs, for instance by silent attempts
        // judged late. The queue then still holds the earlier end, which must not lift the
        // extended block.
        if (it != blocked_.end() && it->second.until <= t) {
            blocked_.erase(it);
            changed = true;
        }
        blockOrder_.pop_front();
    }
    if (changed) emit blockedAddressesChanged();
}

// Successes are looked for twice, now and after the delay, because the device's winning connection
// may authenticate in between. An attempt at 100 s is judged at 104 s, where the late grace of 14
// s reaches back to 90 s, the same point as the first check's 10 s. Whenever a success is found,
// nothing is recorded and `report` is not called.
void SecurityMonitor::recordSilentAttempt(std::string_view rawAddress, std::function<void()> report,
                                          std::optional<ContinuousTime> openedAt) {
    std::string address = normalizeHost(rawAddress);
    if (auto it = lastSuccess_.find(address);
        it != lastSuccess_.end() && now() - it->second < kSilentGrace)
        return;
    if (openedAt && hasSiblingSuccess(*openedAt)) return;
    main_.postAfterContinuous(kSilentDelay, [self = QPointer<SecurityMonitor>(this),
                                             address = std::move(address),
                                             report = std::move(report), openedAt] {
        if (!self) return;
        if (auto it = self->lastSuccess_.find(address);
            it != self->lastSuccess_.end() && self->now() - it->second < kSilentLateGrace)
            return;
        if (openedAt && self->hasSiblingSuccess(*openedAt)) return;
        self->recordFailure(address);
        // Runs after recordFailure, so a block caused by this failure is already in place when
        // `report` is called.
        if (report) report();
    });
}

bool SecurityMonitor::hasSiblingSuccess(ContinuousTime openedAt) const {
    // Either connection may have opened first, so the difference is tested both ways; exactly 2 s
    // apart still counts.
    return std::any_of(successOpenings_.begin(), successOpenings_.end(), [&](ContinuousTime t) {
        return t - openedAt <= kSiblingWindow && openedAt - t <= kSiblingWindow;
    });
}

void SecurityMonitor::startPairingCooldown(std::string_view address) {
    pairingCooldown_[normalizeHost(address)] = now() + kPairingCooldown;
}

// Forgets the failures of the address but does not lift a block that is already running.
void SecurityMonitor::recordSuccess(std::string_view rawAddress,
                                    std::optional<ContinuousTime> openedAt) {
    std::string address = normalizeHost(rawAddress);
    const ContinuousTime at = now();
    lastSuccess_[address] = at;
    failures_.erase(address);
    // Admission's rate limit bounds how many a minute can hold.
    while (!successOpenings_.empty() && at - successOpenings_.front() > kFailureWindow)
        successOpenings_.pop_front();
    // Connections may authenticate in a different order than they opened. Inserting in place keeps
    // the deque ascending, which the pruning from the front relies on.
    if (openedAt)
        successOpenings_.insert(
            std::upper_bound(successOpenings_.begin(), successOpenings_.end(), *openedAt),
            *openedAt);
}

// Each table is emptied together with its order queue. The connection times stay, so the rate
// limit is not reset.
void SecurityMonitor::clearBlocks() {
    blocked_.clear();
    blockOrder_.clear();
    failures_.clear();
    failureOrder_.clear();
    emit blockedAddressesChanged();
}

SecurityMonitor::BlockList SecurityMonitor::blockedAddresses() const {
    BlockList list;
    for (const auto& [address, b] : blocked_) list.emplace(address, b.untilDate);
    return list;
}

// Reads the table without pruning, so failures older than 60 s still count until the next sweep.
std::size_t SecurityMonitor::failureCount(std::string_view address) const {
    auto it = failures_.find(normalizeHost(address));
    return it == failures_.end() ? 0 : it->second.size();
}

// ---- the log ----

void SecurityMonitor::setMacName(std::string name) {
    if (name == macName_) return;
    macName_ = std::move(name);
    emit macNameChanged();
}

void SecurityMonitor::setCloudStatus(std::string status) {
    if (status == cloudStatus_) return;
    cloudStatus_ = std::move(status);
    emit cloudStatusChanged();
}

void SecurityMonitor::record(SecurityEvent::Kind kind, std::optional<std::string_view> address,
                             std::string_view title, std::string_view body) {
    if (!address) return recordNormalized(kind, std::nullopt, title, body);
    recordNormalized(kind, normalizeHost(*address), title, body);
}

// A burst starts with the third event within 1 s or the seventh within 60 s, counting this one.
// Until then each event is held back on its own; while a burst runs, events only raise its
// counters.
void SecurityMonitor::recordNormalized(SecurityEvent::Kind kind,
                                       std::optional<std::string_view> address,
                                       std::string_view title, std::string_view body) {
    const ContinuousTime t = now();
    const Date date = wallNow();

    while (!history_.empty() && t - history_.front() >= kHistoryWindow) history_.pop_front();
    history_.push_back(t);
    if (history_.size() > kSlowThreshold) history_.pop_front();
    std::size_t fast = 0;
    for (auto it = history_.rbegin(); it != history_.rend() && t - *it <= kFastWindow; ++it) ++fast;

    if (!burst_ && fast < kFastThreshold && history_.size() < kSlowThreshold) {
        std::vector<std::string> sources;
        if (address) sources.emplace_back(*address);
        holdBack(SecurityEvent::make(kind, date, macName_, std::string(title), std::string(body), 1,
                                     std::move(sources)));
        return;
    }
    if (!burst_) {
        burst_ = Burst{};
        // The burst takes over the events still held back, so it begins at the date of the first
        // of them. Events at 0, 0.4 and 0.9 s become one burst with count 3, and none of them is
        // logged singly.
        burst_->start = pending_.empty() ? date : pending_.front().date;
        burst_->lastEvent = date;
        burst_->lastSummary = t;
        // burst_ has to be set before this loop, since trackBurst returns at once without a burst.
        for (const auto& held : pending_) trackBurst(held);
        pending_.clear();
        pendingFlush_.cancel();
    }
    // Absorbed into the burst: no event of its own is ever built.
    trackBurst(kind, date, 1, address);
    flushBurst();
}

// Each new event restarts the timer, so all held events are released together 1.1 s after the
// newest. That is slightly longer than the 1 s fast window, so the first events of a fast burst
// are still here to be folded in.
void SecurityMonitor::holdBack(SecurityEvent event) {
    pending_.push_back(std::move(event));
    pendingFlush_.cancel();
    pendingFlush_ = main_.postAfterContinuous(kHoldBack, [self = QPointer<SecurityMonitor>(this)] {
        if (self) self->flushPending();
    });
}

void SecurityMonitor::flushPending() {
    // Taken out first because persist emits signals: an event recorded by a slot then goes into a
    // fresh list, not the one being walked.
    auto events = std::move(pending_);
    pending_.clear();
    for (auto& e : events) persist(std::move(e));
}

// Only the first source carries the event's count; the others pass 0 and raise just their own
// tally. An event with count 1 and two sources thus adds 1 to the total, not 2.
void SecurityMonitor::trackBurst(const SecurityEvent& event) {
    if (event.sources.empty()) return trackBurst(event.kind, event.date, event.count, std::nullopt);
    trackBurst(event.kind, event.date, event.count, event.sources.front());
    for (std::size_t i = 1; i < event.sources.size(); ++i)
        trackBurst(event.kind, event.date, 0, event.sources[i]);
}

void SecurityMonitor::trackBurst(SecurityEvent::Kind kind, Date date, std::int64_t count,
                                 std::optional<std::string_view> address) {
    if (!burst_) return;
    if (count > 0) {
        burst_->count += count;
        burst_->lastEvent = date;
        if (kind == SecurityEvent::Kind::blocked) burst_->blocked += 1;
    }
    if (!address) return;
    // Once the table is full, new addresses get no entry, but their events were already added to
    // the total above and known addresses keep counting.
    if (auto it = burst_->sources.find(*address); it != burst_->sources.end())
        ++it->second;
    else if (burst_->sources.size() < kMaxBurstSources)
        burst_->sources.emplace(std::string(*address), 1);
}

void SecurityMonitor::flushBurst() {
    lastBurstEvent_ = now();
    if (!burstFlush_.isSet()) {
        burstFlush_ =
            main_.postAfterContinuous(kBurstQuiet, [self = QPointer<SecurityMonitor>(this)] {
                if (self) self->burstEndDue();
            });
    }
    // Interim summaries are triggered only by an arriving event, at least 30 s after the previous
    // summary or the burst's start.
    if (burst_ && now() - burst_->lastSummary >= kSummaryInterval) burstSummary(false);
}

void SecurityMonitor::burstEndDue() {
    // Cleared first so that, once the burst has ended, flushBurst sees no timer and arms one for
    // the next burst.
    burstFlush_ = {};
    // If the timer was armed at 0 s and the newest event came at 2 s, it fires at 3 s, finds 2 s
    // left and fires again at 5 s.
    Duration left = lastBurstEvent_ + kBurstQuiet - now();
    if (left > Duration::zero()) {
        burstFlush_ = main_.postAfterContinuous(left, [self = QPointer<SecurityMonitor>(this)] {
            if (self) self->burstEndDue();
        });
        return;
    }
    burstSummary(true);
}

// An interim summary restarts the counters but leaves burst_ set, so following events are still
// absorbed; a final one ends the burst.
void SecurityMonitor::burstSummary(bool final) {
    if (!burst_) return;
    // Happens when no event followed the last interim summary: the burst ends without an empty
    // second summary.
    if (burst_->count <= 0) {
        if (final) burst_.reset();
        return;
    }
    const Burst& b = *burst_;
    // Rounded to whole seconds but at least 1, so a burst lasting 0.4 s reads "1 s".
    long long seconds = std::max(1LL, std::llround((b.lastEvent - b.start).count()));

    std::vector<std::pair<std::string_view, std::int64_t>> ranked(b.sources.begin(),
                                                                  b.sources.end());
    // Most frequent first; ties go by address, so the text does not depend on the hash table's
    // order.
    std::sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) {
        return x.second != y.second ? x.second > y.second : x.first < y.first;
    });
    std::string list;
    for (std::size_t i = 0; i < ranked.size() && i < kSourcesListed; ++i) {
        if (i > 0) list += ", ";
        list.append(ranked[i].first)
            .append(" (")
            .append(std::to_string(ranked[i].second))
            .append(")");
    }
    // Twelve events, nine from A and three from B, over 4 s give "12 tentativi in 4 s da 2
    // indirizzi: A (9), B (3).".
    std::string body = std::to_string(b.count) + " tentativi in " + std::to_string(seconds) +
                       " s da " + std::to_string(b.sources.size()) + " indirizzi";
    if (!list.empty()) body += ": " + list;
    if (b.blocked >= 1)
        body += ". Respinti automaticamente: " + std::to_string(b.blocked) + ".";
    else
        body += ".";
    if (!final) body += " L'attacco è ancora in corso.";
    std::string title =
        (final ? "⚠︎ Raffica di accessi su " : "⚠︎ Attacco in corso su ") + macName_;

    std::vector<std::string> sources;
    for (std::size_t i = 0; i < ranked.size() && i < kMaxSummarySources; ++i)
        sources.emplace_back(ranked[i].first);
    // Sorted only after the most frequent have been picked; sorting earlier would choose by
    // address instead of by frequency.
    std::sort(sources.begin(), sources.end());
    SecurityEvent summary =
        SecurityEvent::make(SecurityEvent::Kind::burst, b.lastEvent, macName_, std::move(title),
                            std::move(body), b.count, std::move(sources));
    // `b` and the views in `ranked` point into burst_, so the summary has to be complete before
    // burst_ is replaced. The state is settled before persist, whose signals may lead to new
    // events being recorded.
    if (final) {
        burst_.reset();
        // Otherwise the times of the finished burst would still count, and a single later event
        // could be the seventh within a minute and start another burst.
        history_.clear();
    } else {
        Date date = wallNow();
        burst_ = Burst{};
        burst_->start = date;
        burst_->lastEvent = date;
        burst_->lastSummary = now();
    }
    persist(std::move(summary));
}

void SecurityMonitor::persist(SecurityEvent event) {
    std::string line = "[";
    line.append(kindName(event.kind)).append("] ").append(event.title).append(" — ");
    line.append(event.body);
    Logger(systemLog_, "security").notice(line);

    // Newest first, so the resize below drops the oldest events.
    recent_.insert(recent_.begin(), event);
    if (recent_.size() > kLogCapacity) recent_.resize(kLogCapacity);
    emit recentChanged();

    // The list in memory stays authoritative: the next event tries the whole file again.
    if (auto bytes = encodeSecurityLog(recent_)) {
        // Mode 0600 lets only the file's owner read or write the log. A failed write is reported
        // to the system log, and the notification and upload still follow.
        if (auto written = writeFileAtomically(logFile(), *bytes, 0600); !written)
            Logger(systemLog_, "security")
                .error("registro di sicurezza non salvato: " + written.error().message);
    }

    notify(event);
    // The event is moved away here, so this has to stay the last step. An empty cloudEnabled_
    // means no upload.
    if (cloudEnabled_ && cloudEnabled_()) upload(std::move(event));
}

void SecurityMonitor::notify(const SecurityEvent& event) {
    if (!notifications_) return;
    LocalNotification n;
    n.identifier = uuidText(event.id);
    n.title = event.title;
    n.body = event.body;
    n.urgency = event.isAlarming() ? NotificationUrgency::critical : NotificationUrgency::normal;
    n.sound = event.isAlarming() ? NotificationSound::alarm : NotificationSound::none;
    notifications_->post(n);
}

// Until the zone is known to exist, each event carries its own zone save and is uploaded from the
// reply. If that fails, the status shows the error and the event is not queued for another upload;
// it remains in the local log.
void SecurityMonitor::upload(SecurityEvent event) {
    if (!cloud_) return;
    if (zoneReady_) return saveRecord(std::move(event));
    ensureSecurityZone(
        *cloud_, main_,
        [self = QPointer<SecurityMonitor>(this),
         event = std::move(event)](Result<void, cloud::Error> r) mutable {
            if (!self) return;
            if (!r) {
                self->setCloudStatus("Errore del cloud: " + r.error().localizedDescription());
                return;
            }
            self->zoneReady_ = true;
            self->saveRecord(std::move(event));
        });
}

void SecurityMonitor::saveRecord(SecurityEvent event) {
    cloud::RecordID id = event.makeRecord().recordID;
    cloud_->modifyRecords(
        {event.makeRecord()}, {}, cloud::SavePolicy::ifServerRecordUnchanged, true, main_,
        [self = QPointer<SecurityMonitor>(this), id,
         date = event.date](Result<cloud::ModifyRecordsResult, cloud::Error> r) {
            if (!self) return;
            std::optional<cloud::Error> error;
            if (!r) {
                error = r.error();
            } else if (auto it = r->saveResults.find(id);
                       it != r->saveResults.end() && !it->second) {
                // A record the store did not keep is a failure, not an "active" line.
                error = it->second.error();
            }
            if (error) {
                // The zone went away since it was saved: save it again with the next event.
                if (error->code == cloud::ErrorCode::zoneNotFound) self->zoneReady_ = false;
                self->setCloudStatus("Errore del cloud: " + error->localizedDescription());
                return;
            }
            // Shows the event's own date, which for an interim or final burst summary is that of
            // its last event, not the time of the upload.
            self->setCloudStatus("Attivo — ultimo invio " + timeText(date));
        });
}

}  // namespace kv
