#pragma once

// Access to this computer from outside the home network, in the server role: the checks of the
// router, the public address, the punched path, the router port and VPNs; the card published to
// the cloud directory and its heartbeat; the signalling loop that answers presence pings and punch
// requests; keep-awake, sleep and wake. One per server, main thread only. Passes and loops are
// coroutines on the main thread; their waits go through the scheduler's continuous clock.

#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "platform/defaults/user_defaults.h"
#include "platform/keychain/keyring_gate.h"
#include "platform/runtime/queue.h"
#include "platform/session/system_sleep.h"
#include "platform/storage/repeated_lines.h"
#include "protocol/identity.h"
#include "remote_access/remote_access.h"
#include "remote_access/remote_access_services.h"
#include "remote_access/remote_endpoint.h"
#include "traversal/awaitable.h"

namespace kv::remote_access {

class RemoteAccessManager final : public QObject, public RemoteAccess {
    Q_OBJECT

  public:
    enum class Step { router, publicAddress, punch, port, vpn, publish };
    static constexpr Step kAllSteps[] = {Step::router, Step::publicAddress, Step::punch,
                                         Step::port,   Step::vpn,           Step::publish};
    static std::string_view rawValue(Step step);
    static std::optional<Step> stepFromRaw(std::string_view raw);
    static std::string_view title(Step step);

    struct StepState {
        enum class Kind { ok, warning, failed, pending, running };
        Kind kind = Kind::pending;
        std::string text;  // ok, warning and failed only
        static StepState ok(std::string t) { return {Kind::ok, std::move(t)}; }
        static StepState warning(std::string t) { return {Kind::warning, std::move(t)}; }
        static StepState failed(std::string t) { return {Kind::failed, std::move(t)}; }
        static StepState pending() { return {}; }
        static StepState running() { return {Kind::running, {}}; }
        bool operator==(const StepState&) const = default;
    };
    using Steps = std::map<Step, StepState>;

    struct QuicEndpoint {
        std::uint16_t port = 0;
        Bytes certificate;  // SHA-256 of the QUIC identity's certificate
    };

    // The server's functions; each holds the server weakly and gives a neutral value once it is
    // gone.
    struct ServerFunctions {
        std::function<std::uint16_t()> internalPort;
        std::function<std::optional<QuicEndpoint>()> quic;
        std::function<std::vector<Bytes>()> accessKeys;
        std::function<void(const std::string& title, const std::string& detail, bool failed)>
            report;
        std::function<std::vector<Bytes>()> extraKeys;
        std::function<std::optional<std::string>()> controller;
        std::function<std::optional<std::string>()> controllerTag;
        std::function<bool()> controllerPaused;
        std::function<bool()> screenLocked;
        // The QUIC listener's socket, from which STUN and punches leave.
        std::function<std::shared_ptr<net::DatagramPort>()> quicSocket;
        // Asks again for a QUIC identity the keychain did not give; may be empty.
        std::function<void()> retryQuic;
    };

    struct Environment {
        Scheduler& scheduler;
        UserDefaults& defaults;
        std::shared_ptr<RouterNetwork> network;
        std::shared_ptr<RemoteCloud> cloud;
        // Null: keep-awake and sleep are not followed (no login manager).
        std::shared_ptr<session::SystemSleep> sleep;
        std::string model;
        // Empty: lines go to "remote-access.log".
        std::function<void(const std::string&)> log;
        // The keyring that holds the cloud's account key and the QUIC identity; null when not
        // followed. A pass the person asks for tries it again at once.
        std::shared_ptr<KeyringGate> keyring = {};
    };

    static constexpr const char* kEnabledKey = "remoteAccess";
    static constexpr const char* kKeepAwakeKey = "remoteKeepAwake";
    static constexpr const char* kManualForwardKey = "manualForward";
    static constexpr const char* kExternalPortKey = "remoteExternalPort";
    static constexpr const char* kKeepAwakeReason = "Korvaline: accesso da fuori casa attivo";
    static constexpr const char* kSleepDelayReason =
        "Korvaline: avvisa i tuoi dispositivi che il computer va in stop";
    static constexpr std::uint16_t kPeerPort = 51920;
    // A check that failed because the keyring refused, whatever it failed at.
    static constexpr const char* kKeyringText =
        "Il portachiavi è bloccato o non disponibile: sbloccalo (o crealo) e riprova.";

    RemoteAccessManager(Environment environment, IdentityPublic identity, std::string macName,
                        ServerFunctions server, QObject* parent = nullptr);
    ~RemoteAccessManager() override;
    RemoteAccessManager(const RemoteAccessManager&) = delete;
    RemoteAccessManager& operator=(const RemoteAccessManager&) = delete;

    // ---- observed ----
    const Steps& steps() const { return steps_; }
    StepState stepState(Step step) const;
    bool running() const { return running_; }
    const std::optional<std::string>& gateway() const { return gateway_; }
    const std::optional<std::string>& localIP() const { return localIP_; }
    const std::optional<std::string>& publicIP() const { return publicIP_; }
    const std::optional<RemoteNet::Mapping>& mapping() const { return mapping_; }
    const std::vector<std::string>& vpnHosts() const { return vpnHosts_; }
    const std::optional<Date>& lastPublished() const { return lastPublished_; }
    bool needsManualForward() const { return needsManualForward_; }
    const std::optional<Candidate>& punchCandidate() const { return punchCandidate_; }
    bool punchReady() const { return punchReady_; }
    const std::optional<Date>& lastPunch() const { return lastPunch_; }
    bool enabled() const { return enabled_; }
    bool keepAwake() const { return keepAwake_; }
    bool manualForwardDone() const { return manualForwardDone_; }

    // Each stores the setting, also when the value is unchanged.
    void setEnabled(bool value);
    void setKeepAwake(bool value);
    void setManualForwardDone(bool value);

    // ---- read by the window and tests ----
    std::uint16_t externalPort() const { return externalPort_; }
    const std::optional<RemoteEndpoint>& publishedEndpoint() const { return publishedEndpoint_; }
    const std::optional<RemoteNet::IGDService>& igd() const { return igd_; }
    bool holdsKeepAwake() const { return sleepActivity_ != nullptr; }
    bool holdsSleepDelay() const { return sleepDelay_ != nullptr; }
    bool isReachableFromOutside() const;
    bool maintenanceRunning() const { return maintenance_.has_value(); }
    bool heartbeatRunning() const { return heartbeat_.has_value(); }
    bool signalingRunning() const { return signaling_.has_value(); }

    // ---- operations ----
    void updateSleepActivity();
    // One check pass; returns at once while another runs.
    QCoro::Task<> refresh(bool force);
    QCoro::Task<> checkPunch();
    QCoro::Task<> openPort(std::string gateway);
    void startMaintenance();
    void startSignaling();
    void startHeartbeat();
    void disable();
    QCoro::Task<> removePortMapping();
    QCoro::Task<> publishOffline();
    void updateController() override;
    void updateAuthorizedKeys() override;
    // The system's sleep and wake, as the login manager reports them.
    void handleSleep();
    void handleWake();
    // Starts a pass, maintenance and signalling: the server role starting with remote access on,
    // and the window switching it on.
    void start();

    QCoro::Task<> answerPing(traversal::HolePunch::Ping ping);
    QCoro::Task<> handlePunchRequest(traversal::HolePunch::Request request, cloud::ZoneID zone);
    QCoro::Task<> pollSignals(cloud::ZoneID zone);
    static std::vector<Candidate> punchTargets(int lowest, int highest,
                                               const std::vector<Candidate>& candidates);

  signals:
    void stepsChanged();
    void runningChanged();
    void gatewayChanged();
    void localIPChanged();
    void publicIPChanged();
    void mappingChanged();
    void vpnHostsChanged();
    void lastPublishedChanged();
    void needsManualForwardChanged();
    void punchCandidateChanged();
    void punchReadyChanged();
    void lastPunchChanged();
    void enabledChanged();
    void keepAwakeChanged();
    void manualForwardDoneChanged();

  private:
    // A long-running task's handle. The generation tells an ending loop whether the handle it
    // would clear is still its own.
    struct Loop {
        std::uint64_t generation = 0;
        bool cancelled = false;
        // Ends the wait under way early; empty between waits.
        std::function<void()> wake;
    };
    struct LoopHandle {
        std::uint64_t generation = 0;
        std::shared_ptr<Loop> loop;
    };
    using Alive = std::shared_ptr<bool>;
    // The switching-on a pass, step or answer began under. One that resumes after remote access
    // was switched off (and perhaps on again) drops its findings instead of writing them over the
    // newer state or sending them to the router and the cloud.
    struct Epoch {
        Alive alive;
        std::shared_ptr<const std::uint64_t> counter;
        std::uint64_t value = 0;
        bool current() const { return *alive && *counter == value; }
    };
    Epoch epoch() const { return {alive_, epoch_, *epoch_}; }
    // Until the removals of a switching-off are done, so a new pass's port and card come after.
    traversal::Awaitable<bool> disablingDone();

    std::shared_ptr<Loop> newLoop(std::optional<LoopHandle>& slot);
    static void cancel(std::optional<LoopHandle>& slot);
    // Waits on the continuous clock; a cancelled loop's wait ends at once.
    traversal::Awaitable<bool> sleepFor(Duration delay, Loop& loop);

    static QCoro::Task<> maintenanceLoop(RemoteAccessManager* self, Alive alive,
                                         std::shared_ptr<Loop> loop);
    static QCoro::Task<> heartbeatLoop(RemoteAccessManager* self, Alive alive,
                                       std::shared_ptr<Loop> loop);
    static QCoro::Task<> signalingLoop(RemoteAccessManager* self, Alive alive,
                                       std::shared_ptr<Loop> loop);
    QCoro::Task<> wakeRecheckTask();
    QCoro::Task<> disableTask();
    QCoro::Task<> sleepTask();
    void publishInBackground(RemoteEndpoint card);
    // A card or a beat begun under `began` reached the cloud after a switching-off.
    void landedAfterSwitchOff(const Epoch& began);
    void disablingEnded();

    // Pieces of the check pass.
    QCoro::Task<std::optional<std::string>> routerAddress(std::string gateway);
    RemoteEndpoint buildCard(bool direct) const;
    QCoro::Task<std::optional<CloudFailure>> publishCard(const RemoteEndpoint& card);
    QCoro::Task<std::optional<CloudFailure>> writeBeat(const Bytes& fingerprint);
    QCoro::Task<> deleteRecords(std::vector<cloud::RecordID> ids);

    std::vector<Bytes> knownKeys() const;
    std::optional<Bytes> matchingKey(ByteView tag) const;
    Bytes fingerprint() const;
    Date now() const;
    void log(const std::string& line) const;
    // A failure of a loop's every pass: written once, then counted until `failureEnded`.
    void logRepeated(const std::string& line);
    void failureEnded();
    bool keyringRefusing() const { return env_.keyring && env_.keyring->refusing(); }
    void updateSleepDelay();

    void setStep(Step step, StepState state);
    void setRunning(bool v);
    void setGateway(std::optional<std::string> v);
    void setLocalIP(std::optional<std::string> v);
    void setPublicIP(std::optional<std::string> v);
    void setMapping(std::optional<RemoteNet::Mapping> v);
    void setVpnHosts(std::vector<std::string> v);
    void setLastPublished(std::optional<Date> v);
    void setNeedsManualForward(bool v);
    void setPunchCandidate(std::optional<Candidate> v);
    void setPunchReady(bool v);
    void setLastPunch(std::optional<Date> v);

    Environment env_;
    Scheduler& scheduler_;
    UserDefaults& defaults_;
    IdentityPublic identity_;
    std::string macName_;
    ServerFunctions server_;

    Steps steps_;
    bool running_ = false;
    std::optional<std::string> gateway_;
    std::optional<std::string> localIP_;
    std::optional<std::string> publicIP_;
    std::optional<RemoteNet::Mapping> mapping_;
    std::vector<std::string> vpnHosts_;
    std::optional<Date> lastPublished_;
    bool needsManualForward_ = false;
    std::optional<Candidate> punchCandidate_;
    bool punchReady_ = false;
    std::optional<Date> lastPunch_;
    bool enabled_ = false;
    bool keepAwake_ = true;
    std::unique_ptr<session::SleepHold> sleepActivity_;
    std::unique_ptr<session::SleepHold> sleepDelay_;
    bool manualForwardDone_ = false;
    std::uint16_t externalPort_ = 0;
    std::optional<LoopHandle> maintenance_;
    std::optional<LoopHandle> heartbeat_;
    std::optional<RemoteEndpoint> publishedEndpoint_;
    // The directory may not hold the published card (its background publication failed, or an
    // older card reached the cloud after it): the next pass publishes it again.
    bool unconfirmed_ = false;
    bool observingSleep_ = false;
    std::optional<RemoteNet::IGDService> igd_;
    std::optional<LoopHandle> signaling_;
    std::optional<cloud::ChangeToken> signalToken_;
    std::optional<cloud::ChangeToken> legacyToken_;
    std::map<Bytes, std::vector<MonoTime>> recentPongs_;
    std::map<Bytes, MonoTime> lastPingLog_;
    std::optional<ContinuousTime> lastBeatError_;
    std::map<QUuid, MonoTime> handledRequests_;
    std::vector<MonoTime> recentPunches_;
    std::map<Bytes, MonoTime> rejectedAlerts_;
    // A failure that repeats every pass of a loop is written once, then counted.
    RepeatedLines repeated_{scheduler_.clock()};

    std::uint64_t generations_ = 0;
    // Sleeping loops, woken when the manager goes so that their frames finish.
    std::vector<std::weak_ptr<Loop>> loops_;
    Alive alive_ = std::make_shared<bool>(true);
    // Moves on at each switching-off.
    std::shared_ptr<std::uint64_t> epoch_ = std::make_shared<std::uint64_t>(0);
    int disabling_ = 0;
    std::vector<std::function<void(bool)>> afterDisabling_;
};

}  // namespace kv::remote_access
