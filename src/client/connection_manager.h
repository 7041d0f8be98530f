#pragma once

// The client role's one model object: the computers the user knows and their sync, what the
// local network shows, the network picture, the connection phase with its diagnostic trace,
// and the settings. Main thread only; observers hear of a property through `changed`, and only
// when a write really changes it (properties holding pairs: on every write).
//
// The code is split by concern: connection_manager.cpp (state, phase, trace, lifecycle),
// manager_profiles.cpp, manager_sync.cpp, manager_discovery.cpp, manager_network.cpp,
// manager_connect.cpp (attempts, timeout, identity, disconnect), manager_pairing.cpp (secure
// channel results, pairing, failure texts), manager_session.cpp (control messages, welcome,
// heartbeat, statistics, reports), manager_streams.cpp, manager_access.cpp,
// manager_reconnect.cpp, manager_vnc.cpp, manager_directory.cpp (the cloud directory of
// computers and its cache), manager_availability.cpp (the availability and status texts),
// manager_presence.cpp (presence probing), manager_internet.cpp (the automatic Internet path).

#include <QObject>
#include <QPointF>
#include <QSizeF>
#include <QUuid>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/attempt_factory.h"
#include "client/client_settings.h"
#include "client/mac_profile.h"
#include "client/manager_task.h"
#include "client/pending_notifications.h"
#include "client/profile_sync.h"
#include "client/session_interruption.h"
#include "platform/discovery/service_browser.h"
#include "platform/net/network_path.h"
#include "platform/runtime/lifetime.h"
#include "platform/syslog/system_log.h"
#include "protocol/messages/control_message.h"
#include "protocol/messages/input_event.h"
#include "protocol/messages/payloads.h"
#include "protocol/peer_connection.h"
#include "protocol/secure_channel_error.h"
#include "remote_access/remote_endpoint.h"
#include "traversal/hole_punch.h"

namespace kv {
class Keychain;
class NotificationCenter;
class UserDefaults;
namespace cloud {
class CloudDatabase;
}
namespace remote_access {
class RemoteDirectory;
}
class VNCClient;
namespace viewer {
class FrameStore;
class VideoDecoder;
}  // namespace viewer
}  // namespace kv

namespace kv::client {

// A date before any real one: "never".
inline constexpr Date kDistantPast{-63114076800.0};

class ConnectionManager final : public QObject {
    Q_OBJECT
  public:
    // Everything the manager reaches outside itself. All outlive it.
    struct Services {
        Scheduler& scheduler;
        UserDefaults& defaults;
        Keychain& keychain;
        NotificationCenter& notifications;
        SystemLog& log;
        // The private cloud database; none when it cannot be opened (then nothing syncs).
        std::shared_ptr<cloud::CloudDatabase> cloud;
        // None where the platform has neither (tests of other concerns).
        PathMonitor* pathMonitor = nullptr;
        ServiceDiscovery* discovery = nullptr;
        // Makes the transports of connection attempts; none: the network's own.
        AttemptFactory* attemptFactory = nullptr;
        // The interface the kernel routes an address through; empty: the kernel's answer.
        std::function<std::optional<NetworkInterface>(const std::string& address)> routeOf;
        // The folder of the directory cache ($XDG_DATA_HOME); empty: no cache (tests of other
        // concerns, which must not read the user's).
        std::filesystem::path directoryCacheFolder;
    };

    struct Phase {
        enum class Kind { failed, idle, connecting, connected };
        Kind kind = Kind::idle;
        std::string message;  // the user's text, for `failed`
        static Phase failed(std::string text) { return {Kind::failed, std::move(text)}; }
        static Phase idle() { return {}; }
        static Phase connecting() { return {Kind::connecting, {}}; }
        static Phase connected() { return {Kind::connected, {}}; }
        bool operator==(const Phase&) const = default;
    };

    // The device that controls a computer.
    struct Controller {
        std::string name;
        std::optional<std::string> tag;
        bool operator==(const Controller&) const = default;
    };

    struct LanHost {
        std::vector<std::string> hosts;
        std::uint16_t port = kDefaultServerPort;
        bool operator==(const LanHost&) const = default;
    };

    // ---- presence probing ----
    // What the last presence ping to the probed computer came to. `at`, `rtt` and `locked` mean
    // something only for `answering`; the other cases keep them at their defaults, so equality
    // is the case's alone.
    struct PresenceProbe {
        enum class Kind { answering, unknown, silent, noICloud };
        Kind kind = Kind::unknown;
        Date at;         // when the pong was handled
        double rtt = 0;  // seconds from just before the ping was saved until then
        bool locked = false;
        static PresenceProbe answering(Date at, double rtt, bool locked) {
            return {Kind::answering, at, rtt, locked};
        }
        static PresenceProbe unknown() { return {}; }
        static PresenceProbe silent() { return {Kind::silent, {}, 0, false}; }
        static PresenceProbe noICloud() { return {Kind::noICloud, {}, 0, false}; }
        bool operator==(const PresenceProbe&) const = default;
    };

    struct BusyReply {
        std::string controller;
        Date at;
    };

    struct Invite {
        std::string code;
        Date expires;
    };

    struct AccessRequest {
        QUuid profileID;
        std::string code;
        Date startedAt;
        bool waiting = false;
        bool operator==(const AccessRequest&) const = default;
    };

    // The observable properties.
    enum class Property {
        phase,
        notice,
        profiles,
        transientProfiles,
        selectedID,
        pairingCode,
        pairingNeedsConfirmation,
        createdInvite,
        discoveredNames,
        lanControllers,
        onCellularOnly,
        vpnActive,
        onLocalNetwork,
        peerToPeerOnly,
        localNetworkDenied,
        remoteEndpoints,
        remoteCheckedAt,
        viaVPN,
        remoteAddress,
        sessionOnCellular,
        sessionPeerToPeer,
        macModel,
        macOSVersion,
        connectedSince,
        latencyMs,
        downMbps,
        upMbps,
        isStreamRequested,
        streamInfo,
        activeMode,
        activeApp,
        apps,
        loadingApps,
        launchingAppID,
        textFieldActive,
        textFieldActivatedByClick,
        textFocusSignal,
        macLocked,
        doublePinchDisabled,
        accessRequest,
        busyReplies,
        cooldownSignal,
        isVNCSession,
        passwordRequest,
        interruption,
        // ---- directory and availability (begin) ----
        probe,
        probeController,
        // Any input of the availability and status texts changed: they are read again.
        availability,
        // ---- directory and availability (end) ----
    };
    Q_ENUM(Property)

    // A name a peer gives, of a computer or of the device that controls one, is kept and shown
    // up to this many characters: as long as a service name may be.
    static constexpr std::size_t kNameLength = 63;
    static constexpr const char* kLastFailedConnectionKey = "lastFailedConnection";
    // The computer the stored failure concerns: the report goes to that one only.
    static constexpr const char* kLastFailedConnectionMacKey = "lastFailedConnectionMac";
    static constexpr const char* kProfilesKey = "profiles";
    static constexpr const char* kUnreadableProfilesKey = "profiles.unreadable";
    static constexpr const char* kDeletedProfilesKey = "deletedProfiles";
    static constexpr const char* kSelectedMacKey = "selectedMac";
    static constexpr const char* kCooldownPrefix = "accessCooldown.";
    static constexpr const char* kCooldownNotificationPrefix = "cooldown-end-";
    static constexpr const char* kServiceType = "_korvaline._tcp";
    static constexpr const char* kVNCServiceType = "_rfb._tcp";
    // Dials under way at once: each is a connection with a thread and descriptors of its own.
    // The candidates past them wait for one to fail.
    static constexpr std::size_t kMaxDialsAtOnce = 16;
    // Off the local network with no card for the computer: why nothing can be tried.
    static constexpr const char* kAwayWithoutRemoteAccessText =
        "Sei fuori casa e il computer non ha l'accesso remoto attivo. Sul computer: menu "
        "dell'icona di Korvaline › «Accesso da fuori casa…» › Attiva (in alternativa usa una "
        "VPN).";
    // On the network where the computer was seen, now silent there.
    static constexpr const char* kNotAnsweringHereText =
        "Korvaline non risponde sul computer in questa rete: controlla che il computer sia "
        "acceso e che Korvaline sia aperto come Server.";
    // A computer's VNC service that cannot be reached or does not answer.
    static constexpr const char* kVNCUnreachableText =
        "Condivisione schermo non raggiungibile. Attivala sul computer.";

    // A lost session's computer no longer knows this device: only the user starts a new pairing.
    static constexpr const char* kNewPairingNeededText =
        "Il computer chiede un nuovo abbinamento: disconnettiti e ricollegati dalla schermata "
        "iniziale.";

    // Creates the model and starts its background work: the path monitor, the saved profiles,
    // the pull of the synced ones, the browsers. Connects to nothing.
    explicit ConnectionManager(Services services, QObject* parent = nullptr);
    // Releases what it holds; cancels nothing, sends nothing, writes nothing. Tasks still
    // waiting find no manager and end.
    ~ConnectionManager() override;
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    std::weak_ptr<ConnectionManager*> lifetime() const { return lifetime_; }
    Queue& mainQueue() const { return services_.scheduler.mainQueue(); }
    // The model's clock: views date what they show by it, so tests move them on virtual time.
    const Clock& clock() const { return services_.scheduler.clock(); }
    ClientSettings& settings() { return settings_; }
    // The keychain account of a computer's VNC password.
    static std::string vncPasswordAccount(const QUuid& id);
    // The user gave the VNC account of a shown profile: the password goes to the keychain under
    // the profile's account, the name into its VNC settings, and a computer only found on the
    // network becomes a saved profile, so that later runs find both under the same identifier.
    // False when the keychain did not store the password.
    bool saveVNCCredentials(const QUuid& id, const std::string& username,
                            const std::string& password);
    PendingNotifications& pendingNotifications() { return pendingNotifications_; }
    // Starts a main-thread task of this manager (manager_task.h).
    TaskHandle startTask(std::function<QCoro::Task<>(TaskContext)> body);

    // ---- phase and trace ----
    const Phase& phase() const { return phase_; }
    // Every write runs the phase-change steps: connecting → failed keeps the trace's record.
    void setPhase(Phase phase);
    // The failed phase's text when it tells of `computer` (none: of no computer at all), the
    // one whose attempt or session failed; none otherwise.
    std::optional<std::string> failureOf(const std::optional<QUuid>& computer) const;
    const std::optional<std::string>& notice() const { return notice_; }
    void setNotice(std::optional<std::string> v) {
        assign(notice_, std::move(v), Property::notice);
    }
    const std::vector<std::string>& trace() const { return trace_; }
    Date traceStart() const { return traceStart_; }
    // The attempt's clock starts again, with an empty trace.
    void restartTrace();
    void appendTrace(const std::string& line);

    // ---- profiles ----
    const std::vector<MacProfile>& profiles() const { return profiles_; }
    // Every write outside the list's own steps stamps, saves and pushes the list.
    void setProfiles(std::vector<MacProfile> profiles);
    // Computers seen on the network that no saved profile answers to: shown and selectable,
    // never saved or synced until the user pairs, connects to or edits one.
    const std::vector<MacProfile>& transientProfiles() const { return transient_; }
    // Saved profiles as the network shows them now, then the transient ones.
    std::vector<MacProfile> shownProfiles() const;
    // A saved profile with what adverts told about it in this run; a transient one as is.
    std::optional<MacProfile> shownProfile(const QUuid& id) const;
    bool isUpdatingProfiles() const { return isUpdatingProfiles_; }
    const Tombstones& deletedProfiles() const { return deletedProfiles_; }
    const std::optional<QUuid>& selectedID() const { return selectedID_; }
    void setSelectedID(std::optional<QUuid> id);
    std::optional<MacProfile> selectedProfile() const;
    void addProfile(const std::string& name, const std::string& host,
                    const std::optional<std::string>& vncAccount = std::nullopt);
    // By value: callers pass identifiers and profiles taken from the lists these replace.
    void removeProfile(QUuid id);
    // The user edited a profile, or paired with it: a transient one becomes saved, and adverts'
    // facts about a saved one are kept with it.
    void saveProfile(MacProfile profile);
    // The computer welcomed us or was paired: what its adverts told becomes part of its profile.
    void confirmAdvertFacts(const QUuid& id);
    void loadProfiles();
    void saveProfiles();
    // Writes the list once the current main-queue task is over (at the latest when the manager
    // goes): a welcome's update is announced first, its write and flush to disk come right after.
    void saveProfilesSoon();
    void mergeDuplicateProfiles();

    // ---- profile sync ----
    void pullICloudProfiles();
    void pushICloudProfiles();
    // This run's pull has ended (read, merged or given up); pushes wait for it.
    bool pullEnded() const { return pullEnded_; }
    // A push is being written or waits for the pull or for the write before it.
    bool pushBusy() const { return pushRunning_ || pushWanted_; }

    // ---- local network ----
    const std::set<std::string>& discoveredNames() const { return discoveredNames_; }
    const std::map<std::string, LanHost>& lanHosts() const { return lanHosts_; }
    const std::map<std::string, ServiceEndpoint>& endpoints() const { return endpoints_; }
    const std::map<std::string, ServiceEndpoint>& vncEndpoints() const { return vncEndpoints_; }
    const std::map<std::string, Controller>& lanControllers() const { return lanControllers_; }
    bool localNetworkDenied() const { return localNetworkDenied_; }
    void startBrowsing();
    bool isOnLocalNetwork(const MacProfile& profile) const;
    bool isPeerToPeerReachable(const MacProfile& profile) const;
    // The computer advertised itself on the local network this one is on now, in this run,
    // whether or not it still does.
    bool seenOnThisNetwork(const MacProfile& profile) const;
    // Access cooldowns of computers now free on the local network end, with their reminders.
    void clearCooldownsOfFreeMacs();

    // ---- network path ----
    bool onCellularOnly() const { return onCellularOnly_; }
    bool vpnActive() const { return vpnActive_; }
    bool onLocalNetwork() const { return onLocalNetwork_; }
    bool peerToPeerOnly() const { return peerToPeerOnly_; }
    const std::optional<std::string>& localNetworkKey() const { return localNetworkKey_; }
    struct NetworkState {
        bool satisfied = false;
        std::set<InterfaceType> interfaces;
        bool operator==(const NetworkState&) const = default;
    };
    const std::optional<NetworkState>& networkState() const { return networkState_; }
    const std::optional<InterfaceType>& sessionInterface() const { return sessionInterface_; }
    void applyNetworkState(const NetworkSnapshot& snapshot);
    void restartBrowsing();
    void updateNetworkState(bool satisfied, const std::set<InterfaceType>& interfaces);
    // How many times the browsers were started again for a new network (diagnostics, tests).
    int browsingRestarts() const { return browsingRestarts_; }

    // ---- directory of computers (begin) ----
    static constexpr const char* kDirectoryCacheFile = "remote-directory.json";
    // Reads the cloud directory within `limit` (both the wait for a refresh already running and
    // the fetch); `done`, when given, runs on the main queue once this refresh is over, whatever
    // its outcome. A failed or late fetch changes nothing.
    void refreshRemoteDirectory(Seconds limit, std::function<void()> done = {});
    // Refreshes asked for, and fetches of the cloud directory started (diagnostics, tests).
    int directoryRefreshes() const { return directoryRefreshes_; }
    int directoryFetches() const { return directoryFetches_; }
    std::map<Bytes, remote_access::RemoteEndpoint> loadDirectoryCache() const;
    void saveDirectoryCache(const std::map<Bytes, remote_access::RemoteEndpoint>& cards);
    std::filesystem::path directoryCachePath() const;
    // The cards keyed by fingerprint; of one fingerprint the later `updatedAt` wins, and on a
    // tie the later in the list.
    static std::map<Bytes, remote_access::RemoteEndpoint> cardsByFingerprint(
        const std::vector<remote_access::RemoteEndpoint>& cards);
    void startLiveUpdates();

    // Written by the probe; tests set them directly.
    void setProbe(PresenceProbe v) { assign(probe_, v, Property::probe); }
    void setProbeFingerprint(std::optional<Bytes> v) { probeFingerprint_ = std::move(v); }
    void setProbeController(std::optional<Controller> v) {
        assign(probeController_, std::move(v), Property::probeController);
    }

    // ---- availability and status texts ----
    // Each is computed from observable state; `Property::availability` tells when to read again.
    static bool isAvailabilityInput(Property p);
    std::string availabilityLine(const MacProfile& profile);
    // Where and how the computer can be reached, whoever controls it.
    std::string reachabilityLine(const MacProfile& profile);
    std::string statusLine();
    bool canConnectSelected();
    bool canReachAutomatically(const MacProfile& profile) const;
    // Another device that controls the computer now, as this one last learnt it.
    std::optional<std::string> busyController(const MacProfile& profile);
    std::optional<Date> cooldownEnd(const QUuid& id) const;
    static bool needsPairing(const MacProfile& profile);
    // The minutes shown for a cooldown with this much left.
    static std::int64_t cooldownMinutes(Seconds left);
    // ---- directory of computers (end) ----

    // ---- connecting and pairing ----
    // The user's connect action: at once, or after a directory refresh for a computer away.
    void connect();
    // The connection core; with `resuming` set it runs whatever the phase.
    void startConnection();
    void disconnect();
    void confirmPairingCode();
    void cancelPairing();
    std::string failureText(std::optional<SecureChannelError> error) const;
    std::string unreachableExplanation() const;
    void forgetRevokedPairings();
    // Read or created on first use, then kept; none when neither worked.
    std::shared_ptr<const DeviceIdentity> deviceIdentity();
    // Replaces the pending connection timeout.
    void armTimeout(int seconds);
    // Cancels the automatic path and every attempt without reporting their closure.
    void cancelAttempts();
    // The status text of the open session.
    std::string connectedVia() const;
    // This computer's name as peers see it.
    static std::string deviceName();
    std::string cardTraceLine(const remote_access::RemoteEndpoint& card) const;
    // The Internet access key kept for a computer's fingerprint, from the manager's own cache.
    std::optional<Bytes> accessKey(const Bytes& fingerprint) const;
    const std::vector<std::shared_ptr<PeerConnection>>& attempts() const { return attempts_; }
    const std::shared_ptr<PeerConnection>& peer() const { return peer_; }
    bool transportUp() const { return transportUp_; }
    const std::optional<SecureChannelError>& securityFailure() const { return securityFailure_; }
    // A pass of the automatic Internet path: a QUIC attempt at the computer's published punch
    // address (pass 1) and the punch task, whose answered address every mapped port dials.
    void startAutomaticPath(const remote_access::RemoteEndpoint& card, const Bytes& key,
                            const PeerConnection::ClientSecurity& security, int pass);
    // The second pass, at most once per connection attempt; false when it may not start.
    bool startSecondPass(const std::string& reason);
    void connectVNC(const MacProfile& profile, const std::string& user, std::uint16_t port,
                    const std::string& password);

    // ---- presence probing ----
    // A window that shows the computers turns this on while it is active and off when it stops
    // being active or goes; each window counts once. The probe runs while anyone watches.
    void watchPresence(bool on);
    int presenceWatchers() const { return presenceWatchers_; }
    const PresenceProbe& probe() const { return probe_; }
    const std::optional<Bytes>& probeFingerprint() const { return probeFingerprint_; }
    const std::optional<Controller>& probeController() const { return probeController_; }
    // Whether the probe says the profile's computer is there: none when it says nothing about
    // it, or its answer is 10 s old.
    std::optional<bool> presenceAnswer(const MacProfile& profile) const;

    // ---- automatic Internet path ----
    // A failure of the current pass's punch task, with the user's text.
    void punchFailed(const std::string& text);
    // A local port for a punched path: uniform over 49152–65000, from the CSPRNG.
    static std::uint16_t drawPunchPort();
    // The port of one 32-bit draw; none for a draw that would favour some ports.
    static std::optional<std::uint16_t> punchPortFromDraw(std::uint32_t draw);

    // ---- live session ----
    void attachDecoder(const std::shared_ptr<PeerConnection>& connection);
    void handle(const ControlMessage& message);
    void handleCursor(double x, double y, std::optional<std::int64_t> moves);
    void startHeartbeat();
    void stopSessionWatch();
    void applyWelcome(const ServerWelcome& welcome);
    void startStatistics();
    void sendConnectionReports();
    void resetSessionStatistics();
    const std::shared_ptr<viewer::FrameStore>& frames() const { return frames_; }
    void setOnCursor(std::function<void(QPointF)> f) { onCursor_ = std::move(f); }
    void setOnCursorShape(std::function<void(const CursorShape&)> f) {
        onCursorShape_ = std::move(f);
    }
    void setOnTextContent(std::function<void(const std::optional<TextFieldContent>&)> f) {
        onTextContent_ = std::move(f);
    }
    const std::optional<CursorShape>& cursorShape() const { return cursorShape_; }
    const std::optional<TextFieldContent>& textContent() const { return textContent_; }
    bool separateCursor() const { return separateCursor_; }
    const std::optional<QPointF>& localCursor() const { return localCursor_; }
    const std::optional<QPointF>& serverCursor() const { return serverCursor_; }
    std::int64_t movesSent() const { return movesSent_; }
    const std::optional<std::int64_t>& movesApplied() const { return movesApplied_; }

    // ---- streams, applications and input ----
    void startStream(StreamMode mode, std::optional<RemoteApp> app);
    void stopStream();
    std::vector<RemoteApp> runningApps() const;
    std::vector<RemoteApp> closedApps() const;
    void requestApps();
    void launchApp(const RemoteApp& app);
    void send(const InputEvent& event);
    // Desktop switching and the like, done by the computer itself; dropped like input while the
    // session is interrupted, and in a VNC session, which has no such message.
    void sendGesture(SystemGesture gesture);
    void setPreferredViewport(std::optional<QSizeF> size);
    // The longest side a stream may have: the screen's pixels of the viewport in an application's
    // context, a fixed cap otherwise, never more than the preset allows.
    static std::int64_t streamMaxLongEdge(StreamMode mode, QSizeF viewport, double scale,
                                          bool nativeResolution,
                                          std::optional<std::int64_t> presetMax);

    // ---- access requests and cooldowns ----
    void startAccessCooldown(const AccessRequest& request);
    void clearAccessCooldown(const AccessRequest& request);
    void scheduleCooldownNotification(const MacProfile& profile, Date until);
    // The body of the waiting-ping task.
    static QCoro::Task<> runWaitingPing(TaskContext t);
    std::optional<std::string> deviceTag();
    static std::optional<std::string> otherController(const std::optional<std::string>& name,
                                                      const std::optional<std::string>& tag,
                                                      const std::optional<std::string>& ownTag);
    // A request to a computer another device controls, set before the hello is sent. With
    // `keepDrawn`, a request already drawn for this profile keeps its code (the one shown).
    void beginAccessRequest(const MacProfile& profile, bool keepDrawn = false);
    // How long a refusal keeps the request from being asked again, by the refusals counted.
    static Seconds accessCooldownWait(std::int64_t denials);
    // Six digits from the CSPRNG, every code equally likely.
    static std::string makeAccessCode();
    // The code of one 32-bit draw; none for a draw that would favour some codes.
    static std::optional<std::string> accessCodeFromDraw(std::uint32_t draw);
    // The stored end of a computer's cooldown, past or not.
    std::optional<Date> storedCooldownEnd(const QUuid& id) const;

    // ---- interruption and reconnection ----
    const std::optional<SessionInterruption>& interruption() const { return interruption_; }
    void beginInterruption(SessionInterruption::Cause cause);
    std::optional<SessionInterruption::Cause> networkCause() const;
    void connectionClosed(std::optional<PeerError> error);
    void reconnectFailed(std::string text);
    void resumeSucceeded();
    void stopInterruption(std::string text, bool unreachable);
    void cancelResume();
    SessionInterruption::Route currentRoute() const;
    std::optional<std::string> unreachableReason() const;
    struct ResumeTarget {
        StreamMode mode = StreamMode::fullScreen;
        std::optional<RemoteApp> app;
        bool streaming = false;
    };
    const std::optional<ResumeTarget>& resumeTarget() const { return resumeTarget_; }

    // ---- VNC sessions ----
    // The session's client, for the session's input; none outside a VNC attempt.
    const std::shared_ptr<VNCClient>& vncClient() const { return vncClient_; }

    // ---- connection, session and streams: state ----
    const std::optional<QUuid>& connectingProfileID() const { return connectingProfileID_; }
    void setConnectingProfileID(std::optional<QUuid> id) { connectingProfileID_ = id; }
    const std::optional<std::string>& pairingCode() const { return pairingCode_; }
    bool pairingNeedsConfirmation() const { return pairingNeedsConfirmation_; }
    const std::optional<Invite>& createdInvite() const { return createdInvite_; }
    void setCreatedInvite(std::optional<Invite> v);
    bool viaVPN() const { return viaVPN_; }
    const std::optional<std::string>& remoteAddress() const { return remoteAddress_; }
    bool sessionOnCellular() const { return sessionOnCellular_; }
    bool sessionPeerToPeer() const { return sessionPeerToPeer_; }
    const std::optional<std::string>& macModel() const { return macModel_; }
    const std::optional<std::string>& macOSVersion() const { return macOSVersion_; }
    // The computer whose welcome gave `macModel` and `macOSVersion`.
    const std::optional<QUuid>& welcomedProfileID() const { return welcomedProfileID_; }
    const std::optional<Date>& connectedSince() const { return connectedSince_; }
    const std::optional<double>& latencyMs() const { return latencyMs_; }
    void setLatencyMs(std::optional<double> v) { assign(latencyMs_, v, Property::latencyMs); }
    double downMbps() const { return downMbps_; }
    double upMbps() const { return upMbps_; }
    Date lastReceivedAt() const { return lastReceivedAt_; }
    // Cards of the user's computers in the cloud directory, by fingerprint.
    const std::map<Bytes, remote_access::RemoteEndpoint>& remoteEndpoints() const {
        return remoteEndpoints_;
    }
    Date remoteFetchedAt() const { return remoteFetchedAt_; }
    // Observers hear of a changed map, and the cache file is written then.
    void setRemoteEndpoints(std::map<Bytes, remote_access::RemoteEndpoint> cards);
    // The directory's cards as a refresh found them at `fetchedAt`.
    void setRemoteEndpoints(std::map<Bytes, remote_access::RemoteEndpoint> cards, Date fetchedAt);
    Date remoteCheckedAt() const { return remoteCheckedAt_; }
    bool remoteFetching() const { return remoteFetching_; }
    Date lastClickAt() const { return lastClickAt_; }
    const std::optional<std::string>& punchFailure() const { return punchFailure_; }
    bool isStreamRequested() const { return isStreamRequested_; }
    const std::optional<StreamInfo>& streamInfo() const { return streamInfo_; }
    StreamMode activeMode() const { return activeMode_; }
    const std::optional<RemoteApp>& activeApp() const { return activeApp_; }
    const std::vector<RemoteApp>& apps() const { return apps_; }
    bool loadingApps() const { return loadingApps_; }
    const std::optional<std::string>& launchingAppID() const { return launchingAppID_; }
    bool textFieldActive() const { return textFieldActive_; }
    bool textFieldActivatedByClick() const { return textFieldActivatedByClick_; }
    std::int64_t textFocusSignal() const { return textFocusSignal_; }
    bool macLocked() const { return macLocked_; }
    bool doublePinchDisabled() const { return doublePinchDisabled_; }
    const std::optional<AccessRequest>& accessRequest() const { return accessRequest_; }
    const std::map<QUuid, BusyReply>& busyReplies() const { return busyReplies_; }
    void setBusyReplies(std::map<QUuid, BusyReply> v);
    std::int64_t cooldownSignal() const { return cooldownSignal_; }
    std::int64_t lastDenialCount() const { return lastDenialCount_; }
    bool isVNCSession() const { return isVNCSession_; }
    const std::optional<MacProfile>& passwordRequest() const { return passwordRequest_; }
    // The window that asks for the password clears the request when it closes.
    void setPasswordRequest(std::optional<MacProfile> v) {
        assign(passwordRequest_, std::move(v), Property::passwordRequest);
    }
    std::int64_t punchRound() const { return punchRound_; }
    bool resuming() const { return resuming_; }
    const std::vector<KeyModifier>& heldClickModifiers() const { return heldClickModifiers_; }

    // The session's route for its stream preset.
    SessionRoute sessionRoute() const { return {viaVPN_, sessionOnCellular_, remoteAddress_}; }
    bool isInternetSession() const { return client::isInternetSession(sessionRoute()); }
    StreamProfile streamProfile() const { return client::streamProfile(settings_, sessionRoute()); }

  signals:
    void changed(kv::client::ConnectionManager::Property property);

  private:
    template <class T>
    void assign(T& field, T value, Property property) {
        if (field == value) return;
        field = std::move(value);
        emit changed(property);
    }
    Date now() const;
    MacProfile applyAdvertFacts(const MacProfile& p) const;
    const MacProfile* savedProfile(const QUuid& id) const;
    bool hasProfile(const QUuid& id) const;
    void selectFirstWhenSelectionIsGone();
    void runProfileUpdateSteps(const std::vector<MacProfile>& previous);
    void writeProfilesQuietly(std::vector<MacProfile> list);
    void finishPull(const Result<ProfileSync::Stored, cloud::Error>& stored);
    void endPull();
    void runPush();
    void applyServiceResults(const std::vector<BrowseResult>& results);
    void applyVNCResults(const std::vector<BrowseResult>& results);
    // While VNC is allowed, every VNC service found that no profile answers to is shown.
    void offerVNCServices();
    void applyBrowserState(ServiceBrowser::State state);
    void mergeServicesIntoProfiles(std::map<std::string, ServiceEndpoint> services);
    void dropGoneTransientProfiles();
    void setTransient(std::vector<MacProfile> list);
    bool hasVNCPassword(const QUuid& id) const;

    // Connecting and pairing.
    // What the manager keeps of each connection it made, beside the connection.
    struct DecoderSlot {
        // The decoder fed by the connection's video; read and swapped on its queue only.
        std::shared_ptr<viewer::VideoDecoder> decoder;
    };
    struct AttemptInfo {
        std::string endpoint;
        bool advertised = false;
        std::shared_ptr<DecoderSlot> slot;
    };
    PeerConnection::ClientSecurity clientSecurity(const MacProfile& profile,
                                                  std::shared_ptr<const DeviceIdentity> identity);
    std::shared_ptr<PeerConnection> makeAttempt(const AttemptTarget& target,
                                                const PeerConnection::ClientSecurity& security);
    const AttemptInfo* infoOf(const std::shared_ptr<PeerConnection>& connection) const;
    std::string endpointOf(const std::shared_ptr<PeerConnection>& connection) const;
    std::shared_ptr<PeerConnection> installAttemptCallbacks(std::shared_ptr<PeerConnection> c);
    bool acceptsControlFrom(const std::shared_ptr<PeerConnection>& c) const;
    void startAttempt(const std::shared_ptr<PeerConnection>& attempt);
    // Dials the next waiting candidate, if the connection still looks for a path.
    void dialNextWaiting();
    void connectionTimedOut(int seconds);
    void removeAccessKey(const Bytes& fingerprint);
    void dropDecoder();
    // The connecting profile, saved or only seen on the network.
    std::optional<MacProfile> connectingProfile() const;
    // Seconds on the monotonic clock: the uptime pointer moves are stamped with.
    double uptime() const;
    void transportOpened(const std::shared_ptr<PeerConnection>& attempt);
    void attemptClosed(const std::shared_ptr<PeerConnection>& attempt,
                       std::optional<PeerError> error);
    void secureChannelReady(const std::shared_ptr<PeerConnection>& attempt);
    void showPairingCode(const std::string& code);
    void recordNetworkPath(const std::shared_ptr<PeerConnection>& connection);
    void sendHello();
    // Every failure of an attempt: to the reconnection while resuming, else to the phase.
    void endAttempt(const std::string& text);
    // Why the attempt failed when its last connection closed with `error`, or when its time ran
    // out. Once a transport opened the computer answered: what it did is said, not the network's
    // or Avahi's part.
    std::string closedAttemptText(const std::optional<PeerError>& error) const;
    std::string timedOutAttemptText() const;
    // What the computer says before the hello is kept, within bounds; past them the attempt ends.
    void holdBeforeHello(const ControlMessage& message);
    void storeAccessKey(const Bytes& key);
    void saveAccessKey(const Bytes& fingerprint, const Bytes& key);
    // Closes a connection whose close nobody wants to hear.
    static void closeSilently(const std::shared_ptr<PeerConnection>& connection);
    void sendControl(const ControlMessage& message);
    void handleTextFocus(bool focused);
    void handleWelcome(const ServerWelcome& welcome);
    std::optional<NetworkInterface> routeOf(const std::string& address) const;
    // The profile being connected, else the selected one.
    std::optional<MacProfile> sessionProfile() const;
    void recordBusyReply(const std::string& controller);
    // Ends an attempt the computer refused: no request, disconnected, then the text.
    void endWithText(const std::string& text);

    Services services_;
    Logger logger_;
    Lifetime<ConnectionManager> lifetime_{this};
    ClientSettings settings_;
    PendingNotifications pendingNotifications_;

    Phase phase_;
    std::optional<std::string> notice_;
    std::vector<std::string> trace_;
    Date traceStart_;
    MonoTime traceStartMono_;

    std::vector<MacProfile> profiles_;
    bool isUpdatingProfiles_ = false;
    bool deferProfileSave_ = false;
    bool profileSavePending_ = false;
    Tombstones deletedProfiles_;
    std::optional<QUuid> selectedID_;
    std::vector<MacProfile> transient_;
    // What adverts told about saved profiles in this run, kept until the computer proves itself.
    struct AdvertFacts {
        std::optional<std::string> serviceName;
        std::optional<std::string> model;
        bool dropVNC = false;
    };
    std::map<QUuid, AdvertFacts> advertFacts_;
    // The stored list could not be read whole: kept aside before the first save replaces it.
    std::optional<UserDefaults::Value> unreadableProfiles_;

    std::shared_ptr<ProfileSync::Store> syncStore_;
    bool pullEnded_ = false;
    bool pushRunning_ = false;
    bool pushWanted_ = false;

    std::optional<QUuid> connectingProfileID_;
    // The computer the failed phase tells of.
    std::optional<QUuid> failedProfileID_;
    std::optional<QUuid> welcomedProfileID_;
    std::optional<std::string> pairingCode_;
    bool pairingNeedsConfirmation_ = false;
    std::optional<Invite> createdInvite_;
    std::optional<std::string> punchFailure_;
    std::int64_t punchRound_ = 0;

    std::set<std::string> discoveredNames_;
    std::map<std::string, LanHost> lanHosts_;
    std::map<std::string, ServiceEndpoint> endpoints_;
    std::unique_ptr<ServiceBrowser> browser_;
    std::unique_ptr<ServiceBrowser> vncBrowser_;
    std::map<std::string, ServiceEndpoint> vncEndpoints_;
    std::map<std::string, Controller> lanControllers_;
    // Every service advertised since the local network last changed.
    std::set<std::string> servicesSeenHere_;

    std::optional<NetworkState> networkState_;
    bool onCellularOnly_ = false;
    bool vpnActive_ = false;
    bool onLocalNetwork_ = true;
    bool peerToPeerOnly_ = false;
    bool localNetworkDenied_ = false;
    std::optional<std::string> localNetworkKey_;
    std::optional<InterfaceType> sessionInterface_;
    // The route to the computer as found when its secure channel came up.
    std::optional<NetworkInterface> sessionRoute_;
    int browsingRestarts_ = 0;

    // ---- directory of computers (begin) ----
    int directoryRefreshes_ = 0;
    int directoryFetches_ = 0;
    std::unique_ptr<remote_access::RemoteDirectory> directory_;
    TaskHandle liveUpdates_;
    static QCoro::Task<> runRefresh(TaskContext t, Seconds limit, std::function<void()> done);
    void applyFetchedCards(const std::vector<remote_access::RemoteEndpoint>& fetched);
    // ---- directory of computers (end) ----

    std::map<Bytes, remote_access::RemoteEndpoint> remoteEndpoints_;
    Date remoteFetchedAt_{kDistantPast};
    bool remoteFetching_ = false;
    Date remoteCheckedAt_{kDistantPast};

    bool viaVPN_ = false;
    std::optional<std::string> remoteAddress_;
    bool sessionOnCellular_ = false;
    bool sessionPeerToPeer_ = false;
    std::optional<std::string> macModel_;
    std::optional<std::string> macOSVersion_;
    std::optional<Date> connectedSince_;
    std::optional<double> latencyMs_;
    double downMbps_ = 0;
    double upMbps_ = 0;
    Date lastReceivedAt_{kDistantPast};

    bool isStreamRequested_ = false;
    std::optional<StreamInfo> streamInfo_;
    StreamMode activeMode_ = StreamMode::fullScreen;
    std::optional<RemoteApp> activeApp_;
    std::vector<RemoteApp> apps_;
    bool loadingApps_ = false;
    std::optional<std::string> launchingAppID_;
    bool textFieldActive_ = false;
    bool textFieldActivatedByClick_ = false;
    std::int64_t textFocusSignal_ = 0;
    bool macLocked_ = false;
    bool doublePinchDisabled_ = false;
    Date lastClickAt_{kDistantPast};
    std::vector<KeyModifier> heldClickModifiers_;

    std::optional<AccessRequest> accessRequest_;
    std::map<QUuid, BusyReply> busyReplies_;
    std::int64_t cooldownSignal_ = 0;
    std::int64_t lastDenialCount_ = 1;

    bool resuming_ = false;
    bool isVNCSession_ = false;
    std::optional<MacProfile> passwordRequest_;

    std::unique_ptr<AttemptFactory> ownAttemptFactory_;
    AttemptFactory* attemptFactory_ = nullptr;
    std::vector<std::shared_ptr<PeerConnection>> attempts_;
    // Candidates past the dials allowed at once, dialled as earlier ones fail.
    struct WaitingDials {
        std::deque<AttemptTarget> targets;
        PeerConnection::ClientSecurity security;
    };
    std::optional<WaitingDials> waitingDials_;
    std::map<std::weak_ptr<PeerConnection>, AttemptInfo, std::owner_less<>> attemptInfo_;
    std::shared_ptr<PeerConnection> peer_;
    // The connection whose hello went out: until then its control messages are not trusted.
    std::weak_ptr<PeerConnection> helloSentOn_;
    // What that connection said before its hello, handled once the hello goes out.
    std::vector<ControlMessage> heldBeforeHello_;
    std::size_t heldBytes_ = 0;  // their JSON
    bool transportUp_ = false;
    TaskHandle timeout_;
    std::optional<SecureChannelError> securityFailure_;
    bool identityObtained_ = false;
    std::shared_ptr<const DeviceIdentity> deviceIdentity_;
    // "access-" items by account: this manager is their only writer, and a read may block.
    mutable std::map<std::string, std::optional<std::string>> accessKeyCache_;

    TaskHandle punchTask_;
    TaskHandle punchRetry_;
    struct PunchContext {
        remote_access::RemoteEndpoint remote;
        Bytes key;
        PeerConnection::ClientSecurity security;
    };
    std::optional<PunchContext> punchContext_;

    std::shared_ptr<viewer::FrameStore> frames_;
    std::shared_ptr<viewer::VideoDecoder> decoder_;
    std::shared_ptr<VNCClient> vncClient_;
    TaskHandle heartbeatTask_;
    TaskHandle statsTask_;
    TaskHandle waitingPing_;

    std::optional<QSizeF> preferredViewport_;
    std::function<void(QPointF)> onCursor_;
    std::function<void(const CursorShape&)> onCursorShape_;
    std::function<void(const std::optional<TextFieldContent>&)> onTextContent_;
    std::optional<CursorShape> cursorShape_;
    std::optional<TextFieldContent> textContent_;
    bool separateCursor_ = false;
    std::optional<QPointF> localCursor_;
    std::optional<QPointF> serverCursor_;
    double lastLocalMove_ = 0;
    std::int64_t movesSent_ = 0;
    std::optional<std::int64_t> movesApplied_;

    // ---- presence probing ----
    int presenceWatchers_ = 0;
    TaskHandle probeTask_;
    PresenceProbe probe_;
    std::optional<Bytes> probeFingerprint_;
    std::optional<Controller> probeController_;
    // The browser a fresh one replaced, until the fresh one has delivered.
    std::unique_ptr<ServiceBrowser> retiringBrowser_;
    std::shared_ptr<Queue> signalQueue_;

    std::optional<SessionInterruption> interruption_;
    TaskHandle resumeTask_;
    std::optional<ResumeTarget> resumeTarget_;

    // ---- streams, applications and input ----
    static double screenScale();
    void predictCursor(const InputEvent& event);

    // ---- presence probing ----
    static QCoro::Task<> probePresence(TaskContext t);
    // The pong of the computer `fingerprint` names, handled on the main thread.
    void applyPong(const Bytes& fingerprint, const traversal::HolePunch::Pong& pong, double rtt);
    void restartDiscoveryForWatchers();
    // A service browser not yet started; `hook` runs once, after its first results.
    std::unique_ptr<ServiceBrowser> makeServiceBrowser(std::function<void()> hook);
    void retireServiceBrowser(const ServiceBrowser* replaced);
    // Where the waits for the cloud's signalling records run; their outcomes come back to the
    // main queue.
    std::shared_ptr<Queue> signalQueue();
    template <class R>
    Wait<R> signalWait(const TaskContext& t,
                       std::function<void(Queue&, std::function<void(R)>)> op);

    // ---- automatic Internet path ----
    static QCoro::Task<> runPunch(TaskContext t, remote_access::RemoteEndpoint remote, Bytes key,
                                  PeerConnection::ClientSecurity security, int pass);
    void dialPunched(const std::vector<AttemptTarget>& targets);
    bool connectionWanted() const;

    // ---- access requests and cooldowns ----
    void rearmCooldownNotifications();

    // ---- interruption and reconnection ----
    void scheduleResume(Duration delay);
    void attemptResume();
    // After the directory is read, when it had to be: the attempt itself.
    void continueResume();

    // ---- VNC sessions ----
    // Reports of `reporter`, on the main thread; those of a client no longer current are dropped.
    void vncReady(const std::shared_ptr<VNCClient>& reporter, const QUuid& profileID,
                  bool viaOtherInterface);
    void vncResized(int width, int height);
    // `askPassword`: the server refused the credentials; `text`: the error's, none without one.
    void vncClosed(const std::shared_ptr<VNCClient>& reporter, bool askPassword,
                   const std::optional<std::string>& text);
    void vncTimedOut(const std::shared_ptr<VNCClient>& client);
    // Why a VNC service did not answer: the general explanation speaks of Korvaline's server.
    std::string vncUnreachableExplanation() const;
};

}  // namespace kv::client
