#pragma once

// The server role's security monitor: the admission checks every incoming connection meets
// (block list, global rate limit, automatic blocking after repeated failures, pairing cooldown,
// silent connections judged later) and the security log (events held back for a moment, attacks
// folded into burst summaries, the newest 500 in memory and in "security-log.json", the system
// log, a local notification each, and a copy in the user's cloud database).
//
// One per server process, used only on the main thread. Addresses are keyed in their normalised
// form (lower case, no zone, an IPv4-mapped IPv6 address as IPv4), so one peer has one entry
// whichever way the socket reported it.
//
// Windows and expiries are measured on the continuous clock, so that setting the wall clock
// neither floods the rate limit nor lifts a block; event dates are wall-clock dates.

#include <QObject>
#include <QPointer>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/cloud/database.h"
#include "platform/notifications/notification_center.h"
#include "platform/runtime/queue.h"
#include "platform/storage/storage.h"
#include "platform/syslog/system_log.h"
#include "security/security_event.h"

namespace kv {

class SecurityMonitor : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::vector<kv::SecurityEvent> recent READ recent NOTIFY recentChanged)
    Q_PROPERTY(std::string cloudStatus READ cloudStatus NOTIFY cloudStatusChanged)
    Q_PROPERTY(std::string macName READ macName WRITE setMacName NOTIFY macNameChanged)
    Q_PROPERTY(kv::SecurityMonitor::BlockList blockedAddresses READ blockedAddresses NOTIFY
                   blockedAddressesChanged)

  public:
    using BlockList = std::map<std::string, Date>;

    // Admission.
    static constexpr Duration kRateWindow = std::chrono::seconds(1);
    static constexpr std::size_t kRateLimit = 20;
    static constexpr Duration kFailureWindow = std::chrono::seconds(60);
    static constexpr std::size_t kFailureThreshold = 5;
    static constexpr Duration kBlockDuration = std::chrono::seconds(900);
    static constexpr Duration kPairingCooldown = std::chrono::seconds(30);
    static constexpr Duration kSilentGrace = std::chrono::seconds(10);
    static constexpr Duration kSilentDelay = std::chrono::seconds(4);
    static constexpr Duration kSilentLateGrace = std::chrono::seconds(14);
    // A device dials all its paths to this computer at once and drops the losers unheard; the
    // losers may come from another of its addresses. A silent connection opened this close to
    // one that authenticated is such a loser.
    static constexpr Duration kSiblingWindow = std::chrono::seconds(2);

    // Log and bursts.
    static constexpr Duration kHistoryWindow = std::chrono::seconds(60);
    static constexpr Duration kFastWindow = std::chrono::seconds(1);
    static constexpr std::size_t kFastThreshold = 3;
    static constexpr std::size_t kSlowThreshold = 7;
    static constexpr Duration kHoldBack = std::chrono::milliseconds(1100);
    static constexpr Duration kBurstQuiet = std::chrono::seconds(3);
    static constexpr Duration kSummaryInterval = std::chrono::seconds(30);
    static constexpr std::size_t kSourcesListed = 5;
    static constexpr std::size_t kLogCapacity = 500;
    // A flood from ever new addresses must not grow a burst without limit, nor make a summary
    // too large for the log file or a cloud record: a burst counts at most this many distinct
    // addresses, and a summary lists the most frequent of them only.
    static constexpr std::size_t kMaxBurstSources = 16384;
    static constexpr std::size_t kMaxSummarySources = 100;

    static constexpr std::string_view kLogFileName = "security-log.json";
    static constexpr std::string_view kInitialCloudStatus = "—";

    struct Services {
        Scheduler& scheduler;
        SystemLog& systemLog;
        // Either may be absent: no notifications, no uploads.
        NotificationCenter* notifications = nullptr;
        std::shared_ptr<cloud::CloudDatabase> cloud;
        // The storage directory, which holds the log file.
        std::filesystem::path directory = storageDirectory();
    };

    // Loads the log file; an unreadable one is set aside and the log starts empty.
    explicit SecurityMonitor(Services services, QObject* parent = nullptr);
    ~SecurityMonitor() override;

    // ---- admission (called by the server) ----

    // Every incoming connection, before anything else. False: refuse it (a "blocked" event
    // says why). The connection counts towards the rate limit either way.
    bool shouldAllow(std::string_view address);
    // False while a pairing cooldown of the address runs.
    bool canRequestPairing(std::string_view address) const;
    // A failed connection; the fifth within 60 s blocks the address for 900 s (loopback never).
    void recordFailure(std::string_view address);
    // A connection that closed without a byte: judged 4 s later unless the address had a
    // success shortly before, or (given when it opened) a connection opened within
    // kSiblingWindow of it authenticated by then; when it counts, a failure is recorded and
    // `report` called once.
    void recordSilentAttempt(std::string_view address, std::function<void()> report,
                             std::optional<ContinuousTime> openedAt = std::nullopt);
    // The user refused a pairing from the address: its requests wait 30 s.
    void startPairingCooldown(std::string_view address);
    // A connection from the address (opened at `openedAt`, when given) authenticated: its
    // failures are forgotten.
    void recordSuccess(std::string_view address,
                       std::optional<ContinuousTime> openedAt = std::nullopt);
    // The unblock button: every block and failure count goes; cooldowns stay.
    void clearBlocks();

    // ---- the log ----

    // One event noticed by the server. Never fails, never blocks.
    void record(SecurityEvent::Kind kind, std::optional<std::string_view> address,
                std::string_view title, std::string_view body);

    // Observable.
    const std::vector<SecurityEvent>& recent() const { return recent_; }
    const std::string& cloudStatus() const { return cloudStatus_; }
    const std::string& macName() const { return macName_; }
    void setMacName(std::string name);
    // Address -> end of its block.
    BlockList blockedAddresses() const;
    std::size_t blockedCount() const { return blocked_.size(); }

    // Asked before every upload whether to share the event; true at creation.
    void setCloudEnabled(std::function<bool()> enabled) { cloudEnabled_ = std::move(enabled); }

    // Diagnostics for tests and benchmarks.
    std::size_t failureCount(std::string_view address) const;
    std::size_t failureTableSize() const { return failures_.size(); }
    std::size_t trackedFailureTimes() const { return failureOrder_.size(); }
    std::size_t burstSourceCount() const { return burst_ ? burst_->sources.size() : 0; }
    std::filesystem::path logFile() const { return directory_ / kLogFileName; }

  signals:
    void recentChanged();
    void cloudStatusChanged();
    void macNameChanged();
    void blockedAddressesChanged();

  private:
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    template <class V>
    using AddressMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

    struct Block {
        ContinuousTime until;
        Date untilDate;
    };
    struct Burst {
        Date start;
        Date lastEvent;
        ContinuousTime lastSummary;
        std::int64_t count = 0;
        std::int64_t blocked = 0;
        AddressMap<std::int64_t> sources;
    };

    ContinuousTime now() const { return clock_.continuousNow(); }
    Date wallNow() const { return clock_.wallNow(); }

    void block(const std::string& address, ContinuousTime at);
    void unblock(std::string_view address);
    void sweep(ContinuousTime at);

    void recordNormalized(SecurityEvent::Kind kind, std::optional<std::string_view> address,
                          std::string_view title, std::string_view body);
    void holdBack(SecurityEvent event);
    void flushPending();
    void trackBurst(const SecurityEvent& event);
    void trackBurst(SecurityEvent::Kind kind, Date date, std::int64_t count,
                    std::optional<std::string_view> address);
    void flushBurst();
    void burstEndDue();
    void burstSummary(bool final);
    void persist(SecurityEvent event);
    void notify(const SecurityEvent& event);
    void upload(SecurityEvent event);
    void saveRecord(SecurityEvent event);
    void setCloudStatus(std::string status);
    void load();

    Queue& main_;
    const Clock& clock_;
    SystemLog& systemLog_;
    NotificationCenter* notifications_;
    std::shared_ptr<cloud::CloudDatabase> cloud_;
    std::filesystem::path directory_;

    // Admission tables.
    AddressMap<Block> blocked_;
    AddressMap<std::vector<ContinuousTime>> failures_;
    AddressMap<ContinuousTime> pairingCooldown_;
    AddressMap<ContinuousTime> lastSuccess_;
    // When the connections that authenticated in the last minute opened, oldest first.
    std::deque<ContinuousTime> successOpenings_;
    bool hasSiblingSuccess(ContinuousTime openedAt) const;
    // Only the newest kRateLimit + 1 times can change a verdict, so no more are kept.
    std::deque<ContinuousTime> connectionTimes_;
    // Every failure and block in the order it happened, so that entries past their window are
    // dropped even for addresses that never come back.
    std::deque<std::pair<ContinuousTime, std::string>> failureOrder_;
    std::deque<std::pair<ContinuousTime, std::string>> blockOrder_;

    // Log.
    std::vector<SecurityEvent> recent_;
    std::string cloudStatus_{kInitialCloudStatus};
    std::string macName_ = "Computer";
    std::function<bool()> cloudEnabled_ = [] { return true; };
    // Only the newest kSlowThreshold times can start a burst, so no more are kept.
    std::deque<ContinuousTime> history_;
    std::vector<SecurityEvent> pending_;
    TimerHandle pendingFlush_;
    std::optional<Burst> burst_;
    // The burst ends kBurstQuiet after its newest event; one timer re-arms itself rather than a
    // new timer per event of a flood.
    TimerHandle burstFlush_;
    ContinuousTime lastBurstEvent_{};
    bool zoneReady_ = false;
};

}  // namespace kv
