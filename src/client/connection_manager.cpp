/*
 * Builds the client's model object, starts its background work, and keeps the connection phase
 * with the timed trace that explains a failed attempt. The constructor fills state from the caches
 * and stored profiles, then hooks up the path monitor, the sync, the browsers and the live
 * directory reads, whose callbacks reach the manager through its lifetime token. During an
 * attempt, lines gather through appendTrace, timed from the last restartTrace. When setPhase goes
 * from connecting to failed, it writes them to the defaults as one record and empties the trace.
 */
#include "client/connection_manager.h"
#include "security/security_event.h"

#include <cstdio>

#include "platform/storage/storage.h"
#include "remote_access/remote_directory.h"
#include "viewer/frame_store.h"
#include "viewer/video_decoder.h"
#include "viewer/vnc_client.h"

namespace kv::client {

// The parameter is moved from in the first initializer, so the later ones read services_, which
// must stay declared before the members built from it.
ConnectionManager::ConnectionManager(Services services, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      logger_(services_.log, "network"),
      settings_(services_.defaults),
      pendingNotifications_(services_.scheduler.mainQueue(), services_.scheduler.clock(),
                            services_.notifications),
      traceStart_(services_.scheduler.clock().wallNow()),
      traceStartMono_(services_.scheduler.clock().monotonicNow()),
      attemptFactory_(services_.attemptFactory),
      frames_(std::make_shared<viewer::FrameStore>()) {
    // Assigned straight to the field: nothing is announced for cards that merely come back from
    // the cache.
    remoteEndpoints_ = loadDirectoryCache();
    if (services_.cloud)
        directory_ = std::make_unique<remote_access::RemoteDirectory>(services_.cloud);
    // Views read the texts again whenever something they are made of changed.
    QObject::connect(this, &ConnectionManager::changed, this, [this](Property p) {
        // This emit re-enters the same slot, so isAvailabilityInput must be false for availability
        // itself or the recursion would not end.
        if (isAvailabilityInput(p)) emit changed(Property::availability);
    });
    // Allowing VNC applies to the services already found, not only to those announced later.
    QObject::connect(&settings_, &ClientSettings::allowVNCChanged, this,
                     [this] { offerVNCServices(); });
    // A factory passed in wins and stays the caller's; otherwise ownAttemptFactory_ owns one and
    // attemptFactory_ merely points to it.
    if (!attemptFactory_) {
        ownAttemptFactory_ = makeNetworkAttemptFactory(services_.discovery, services_.scheduler);
        attemptFactory_ = ownAttemptFactory_.get();
    }
    if (services_.cloud)
        syncStore_ =
            std::make_shared<ProfileSync::Store>(services_.cloud, services_.scheduler.mainQueue());
    if (services_.pathMonitor) {
        // The monitor outlives the manager, so its callback holds a weak token instead of `this`
        // and drops snapshots that come too late.
        std::weak_ptr<ConnectionManager*> weak = lifetime_;
        services_.pathMonitor->start([weak](const NetworkSnapshot& snapshot) {
            if (auto self = weak.lock(); self && *self) (*self)->applyNetworkState(snapshot);
        });
    }
    loadProfiles();
    rearmCooldownNotifications();
    pullICloudProfiles();
    startBrowsing();
    startLiveUpdates();
    // Its pushes are not acted on: the live updates read the directory anyway.
    if (directory_) directory_->subscribe(mainQueue());
}

ConnectionManager::~ConnectionManager() {
    // A postponed save gets no later turn, since tasks find no manager once the lifetime ends.
    if (profileSavePending_) saveProfiles();
    // Ended by hand because members are destroyed in reverse order: lifetime_, declared near the
    // top, would otherwise still be valid while most of the state is already gone.
    lifetime_.end();
    // Browsers are owned here; dropping them only stops their delivery to a manager that is
    // gone.
}

TaskHandle ConnectionManager::startTask(std::function<QCoro::Task<>(TaskContext)> body) {
    return client::startTask(mainQueue(), lifetime_, std::move(body));
}

Date ConnectionManager::now() const { return services_.scheduler.clock().wallNow(); }

void ConnectionManager::setPhase(Phase phase) {
    const Phase previous = phase_;
    if (phase.kind == Phase::Kind::failed) {
        // An attempt or a session tells of its own computer; anything else of the chosen one.
        const bool attempted =
            previous.kind == Phase::Kind::connecting || previous.kind == Phase::Kind::connected;
        const auto chosen = selectedProfile();
        // Set before the phase is announced, so observers that call failureOf from `changed` get
        // the right computer. With neither an attempt nor a selection it is empty.
        failedProfileID_ = attempted && connectingProfileID_
                               ? connectingProfileID_
                               : (chosen ? std::optional<QUuid>(chosen->id) : std::nullopt);
    }
    assign(phase_, std::move(phase), Property::phase);
    // A connected session that fails, or a second failure in a row, leaves the stored record as it
    // was.
    if (previous.kind != Phase::Kind::connecting || phase_.kind != Phase::Kind::failed) return;
    if (trace_.empty()) return;
    appendTrace("FALLITO: " + phase_.message);
    std::string record = "[" + iso8601(traceStart_) + "]\n";
    for (std::size_t i = 0; i < trace_.size(); ++i) {
        if (i > 0) record += '\n';
        record += trace_[i];
    }
    // The defaults keep the value in memory and log a failed write; the record is diagnostics,
    // so the trace is emptied either way.
    services_.defaults.setString(kLastFailedConnectionKey, std::move(record));
    // Both keys change together: without a computer the old identifier is removed, or the new
    // record would be attributed to an earlier attempt's computer.
    const bool stored = connectingProfileID_
                            ? services_.defaults.setString(kLastFailedConnectionMacKey,
                                                           uuidText(*connectingProfileID_))
                            : services_.defaults.remove(kLastFailedConnectionMacKey);
    if (!stored) logger_.error("computer del tentativo fallito non salvato");
    trace_.clear();
}

std::optional<std::string> ConnectionManager::failureOf(
    const std::optional<QUuid>& computer) const {
    // Two empty optionals compare equal, so a failure tied to no computer is returned just to a
    // caller that passes none.
    if (phase_.kind != Phase::Kind::failed || computer != failedProfileID_) return std::nullopt;
    return phase_.message;
}

void ConnectionManager::restartTrace() {
    traceStart_ = now();
    // Offsets use the monotonic clock, so a change of the system time during an attempt does not
    // distort them; the wall time serves as the record's heading.
    traceStartMono_ = services_.scheduler.clock().monotonicNow();
    trace_.clear();
}

void ConnectionManager::appendTrace(const std::string& line) {
    const double seconds = std::chrono::duration_cast<Seconds>(
                               services_.scheduler.clock().monotonicNow() - traceStartMono_)
                               .count();
    char prefix[48];
    // A value of 3.26 gives "+3.3s "; snprintf cuts an overlong prefix at the buffer's end.
    std::snprintf(prefix, sizeof prefix, "+%.1fs ", seconds);
    trace_.push_back(prefix + line);
}

// Announced on every write: Invite, like BusyReply below, defines no equality, which assign needs
// to skip unchanged values.
void ConnectionManager::setCreatedInvite(std::optional<Invite> v) {
    createdInvite_ = std::move(v);
    emit changed(Property::createdInvite);
}

void ConnectionManager::setBusyReplies(std::map<QUuid, BusyReply> v) {
    busyReplies_ = std::move(v);
    emit changed(Property::busyReplies);
}

}  // namespace kv::client
