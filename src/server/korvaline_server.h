#pragma once

// The server role's core: it listens for devices over TCP and QUIC, admits their connections as
// client sessions, advertises this computer on the local network, decides which device controls
// it, and creates pairing invites. One per process, main thread only; it outlives its sessions.

#include <QObject>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/discovery/service_advertiser.h"
#include "platform/net/quic_transport.h"
#include "platform/net/tcp_transport.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/queue.h"
#include "platform/storage/storage.h"
#include "protocol/quic_identity.h"
#include "remote_access/remote_access_manager.h"
#include "security/security_monitor.h"
#include "server/knock_verifier.h"
#include "server/pairing_invites.h"
#include "server/session_services.h"

namespace kv {

class ClientSession;
class Preferences;
class SystemLog;
struct TrustedDevice;

class KorvalineServer : public QObject, public SessionServer {
    Q_OBJECT
    Q_PROPERTY(bool blinkOn READ blinkOn NOTIFY blinkOnChanged)
    Q_PROPERTY(int port READ port NOTIFY portChanged)

  public:
    static constexpr std::uint16_t kPort = net::kPeerPort;
    static constexpr std::size_t kMaxPending = 16;
    static constexpr Duration kStreamDeadline = std::chrono::seconds(8);
    static constexpr Duration kQuicIdleTimeout = std::chrono::seconds(20);
    // Well inside the idle timeout, so a silent device that waits for approval stays connected.
    static constexpr Duration kQuicKeepAlive = std::chrono::seconds(5);
    static constexpr Duration kSilenceLimit = std::chrono::seconds(8);
    static constexpr Duration kBlinkInterval = std::chrono::milliseconds(600);
    static constexpr Duration kMinHold = std::chrono::milliseconds(100);
    static constexpr Duration kInviteFileLifetime = std::chrono::seconds(600);
    // Refusal n waits the n-th entry; the last one serves every later refusal.
    static constexpr std::array<int, 5> kBackOffSeconds = {120, 300, 600, 1800, 3600};
    static constexpr std::size_t kAdvertisedNameLength = 60;
    static constexpr const char* kServiceType = "_korvaline._tcp.";
    static constexpr const char* kLogFile = "remote-access.log";
    static constexpr const char* kInviteFile = "invite.txt";
    static constexpr const char* kUnnamedHost = "Computer";
    static constexpr const char* kOtherDevice = "un altro dispositivo";
    static constexpr const char* kLocalRequester = "questo computer (richiesta locale)";

    struct State {
        enum class Kind { failed, starting, listening };
        Kind kind = Kind::starting;
        std::string error;  // failed: the platform's description
        bool operator==(const State&) const = default;
    };

    // Where the server's pieces come from; tests replace the platform ones.
    struct Environment {
        Scheduler& scheduler;
        Preferences& prefs;
        // The desktop the sessions drive; must outlive the server.
        const SessionHost& host;
        SystemLog& systemLog;
        SecurityMonitor::Services security;
        // Null: nothing is advertised.
        ServiceAdvertiser* advertiser = nullptr;
        // Loads (or makes) the QUIC identity; asked once, on a queue of its own (a keychain may
        // keep it waiting). Empty, or giving nothing: no QUIC.
        std::function<std::optional<QUICIdentity::Loaded>()> quicIdentity;
        // What remote access runs on. Without it (tests of other things) there is no manager and
        // nothing is published.
        struct Remote {
            UserDefaults& defaults;
            std::shared_ptr<remote_access::RouterNetwork> network;
            std::shared_ptr<remote_access::RemoteCloud> cloud;
            std::shared_ptr<session::SystemSleep> sleep;
            std::function<void(const std::string&)> log = {};
            // The keyring's wait after a refusal, which the person's new check ends.
            std::shared_ptr<KeyringGate> keyring = {};
        };
        std::optional<Remote> remote = std::nullopt;
        // Where "invite.txt" goes.
        std::filesystem::path directory = storageDirectory();
        // TCP and UDP; 0 lets the system choose (tests).
        std::uint16_t port = kPort;
        // Empty: worked out from the system.
        std::string macName;
        std::string macModel;
    };

    struct Hold {
        Bytes fingerprint;
        std::string name;
        MonoTime until;
    };

    explicit KorvalineServer(Environment environment, QObject* parent = nullptr);
    ~KorvalineServer() override;
    KorvalineServer(const KorvalineServer&) = delete;
    KorvalineServer& operator=(const KorvalineServer&) = delete;

    // Starts, or starts over: TCP (the fixed port, else any), then QUIC on the fixed UDP port.
    void start();

    // ---- observable state ----
    const State& state() const { return state_; }
    const std::optional<std::string>& clientName() const { return clientName_; }
    bool clientViaVPN() const { return clientViaVPN_; }
    const std::optional<std::string>& streamTitle() const { return streamTitle_; }
    const std::optional<StreamMode>& streamMode() const { return streamMode_; }
    double fps() const { return fps_; }
    double mbps() const { return mbps_; }
    int port() const { return port_; }
    const std::vector<std::string>& addresses() const { return addresses_; }
    const std::optional<std::string>& accessRequester() const { return accessRequester_; }
    const std::optional<MonoTime>& suspendedUntil() const { return suspendedUntil_; }
    // The menu-bar icon's blink phase while control is paused; true otherwise.
    bool blinkOn() const { return blinkOn_; }

    // ---- read by windows and tests ----
    bool fixedPort() const { return fixedPort_; }
    std::optional<std::uint16_t> quicPort() const { return quicPort_; }
    // The person asked for a new check: an identity the keychain did not give is asked for
    // again, and QUIC starts once it comes.
    void retryQuicIdentity();
    // The QUIC identity's certificate hash while QUIC listens, for remote access.
    std::optional<Bytes> quicCertificateHash();
    std::size_t pendingCount() const { return pending_.size(); }
    // QUIC connections whose stream became a session that has not ended.
    std::size_t quicSessionCount() const { return quicGroups_.size(); }
    const ClientSession* waitingSession() const { return waiting_.get(); }
    const std::optional<Hold>& hold() const { return hold_; }
    bool isSuspended() const { return suspendedUntil_.has_value(); }
    std::optional<std::string> controllerTag() const;
    ServiceAdvertiser::TxtRecord txtRecord();
    const std::string& macName() const { return macName_; }
    const std::string& macModel() const { return macModel_; }

    // ---- admission ----
    // Checks the connection and turns it into a started session, or cancels it.
    std::shared_ptr<ClientSession> admit(std::unique_ptr<net::StreamTransport> connection);

    // ---- invites and trust ----
    // A local process asked for an invite: the code goes to "invite.txt" for 600 s. False (and
    // the invite withdrawn) when the file could not be written.
    [[nodiscard]] bool createLocalInvite();
    void revokeTrustedDevice(const TrustedDevice& device);
    void releaseHold(bool handOver);

    // ---- SessionServer ----
    Preferences& prefs() override { return prefs_; }
    SecurityMonitor& security() override { return security_; }
    KnockVerifier& knocks() override { return knocks_; }
    PairingInvites& invites() override { return invites_; }
    RemoteAccess& remote() override { return *remote_; }
    // The remote-access manager, made with the server; none without remote services.
    remote_access::RemoteAccessManager* remoteAccess() { return remoteAccess_.get(); }
    const SessionHost& host() override { return host_; }
    const ClientSession* controllingSession() const override { return session_.get(); }
    void setStreamTitle(std::optional<std::string> title) override;
    void setStreamMode(std::optional<StreamMode> mode) override;
    ServerWelcome networkSummary() override;
    ControlDecision sessionAuthenticated(ClientSession& session, const ClientHello& hello) override;
    void makeActive(ClientSession& session, const std::string& deviceName, bool viaVPN) override;
    void sessionEnded(ClientSession& session) override;
    void suspend(ClientSession& session, std::optional<MonoTime> until) override;
    PairingInvites::Created createInvite(const std::string& requester) override;
    void updateStats(ClientSession& session, double fps, double mbps) override;
    void updateStreamInfo(ClientSession& session, std::optional<StreamInfo> info) override;

    // This computer's name for people: the pretty host name, else the host name, else "Computer".
    static std::string systemMacName();

  signals:
    void stateChanged();
    void clientNameChanged();
    void clientViaVPNChanged();
    void streamTitleChanged();
    void streamModeChanged();
    void fpsChanged();
    void mbpsChanged();
    void portChanged();
    void addressesChanged();
    void accessRequesterChanged();
    void suspendedUntilChanged();
    void blinkOnChanged();

  private:
    using SessionPtr = std::shared_ptr<ClientSession>;

    void startQUIC();
    void stopQUIC();
    void publishBonjour();
    void refreshAdvertisement();
    void createRemoteAccess();
    void reloadKnockKeys();
    void resolveAccessRequest(ApprovalPanel::Decision decision,
                              const std::weak_ptr<ClientSession>& requester,
                              const std::string& requesterName, const std::string& controller);
    void handOverTo(SessionPtr waiting);
    // Keeps a session that was told to go until its own delayed close has run.
    void keepUntilClosed(const SessionPtr& session);
    void holdExpired();
    void clearDenials();
    void log(const std::string& message) const;
    std::optional<Bytes> fingerprintOf(const ClientSession& session) const;
    SessionPtr retain(ClientSession& session) const;
    MonoTime now() const;
    std::string timeOfDay(MonoTime at, bool withSeconds) const;
    // Runs `body` on the main queue after the delay while the server exists.
    TimerHandle afterDelay(Duration delay, std::function<void(KorvalineServer&)> body);

    void setState(State value);
    void setClientName(std::optional<std::string> value);
    void setClientViaVPN(bool value);
    void setFps(double value);
    void setMbps(double value);
    void setPort(int value);
    void setAddresses(std::vector<std::string> value);
    void setAccessRequester(std::optional<std::string> value);
    void setSuspendedUntil(std::optional<MonoTime> value);
    void setBlinkOn(bool value);
    void stopBlinking();

    Environment env_;
    Scheduler& scheduler_;
    Queue& main_;
    Preferences& prefs_;
    const SessionHost& host_;
    SecurityMonitor security_;
    KnockVerifier knocks_;
    PairingInvites invites_;
    NoRemoteAccess noRemote_;
    std::unique_ptr<remote_access::RemoteAccessManager> remoteAccess_;
    RemoteAccess* remote_ = &noRemote_;
    std::string macName_;
    std::string macModel_;

    State state_;
    std::optional<std::string> clientName_;
    bool clientViaVPN_ = false;
    std::optional<std::string> streamTitle_;
    std::optional<StreamMode> streamMode_;
    double fps_ = 0;
    double mbps_ = 0;
    int port_ = kPort;
    std::vector<std::string> addresses_;

    std::unique_ptr<net::TcpListener> listener_;
    std::unique_ptr<net::QuicListener> quicListener_;
    std::map<const ClientSession*, net::QuicListener::ConnectionId> quicGroups_;
    bool quicIdentityLoaded_ = false;
    bool quicIdentityLoading_ = false;
    std::shared_ptr<Queue> quicLoadQueue_;
    std::shared_ptr<Queue> quicQueue_;  // the QUIC listener's packets and timers
    std::shared_ptr<Queue> prewarmQueue_;
    std::optional<QUICIdentity::Loaded> quicIdentity_;
    std::optional<std::uint16_t> quicPort_;
    SessionPtr session_;
    std::map<const ClientSession*, SessionPtr> pending_;
    SessionPtr waiting_;
    // Refused or handed-over sessions between their last message and their close.
    std::map<const ClientSession*, SessionPtr> closing_;
    std::map<Bytes, MonoTime> deniedUntil_;
    std::map<Bytes, int> denials_;
    std::optional<std::string> accessRequester_;
    bool fixedPort_ = true;
    bool published_ = false;
    std::optional<MonoTime> suspendedUntil_;
    bool blinkOn_ = true;
    RepeatingTimer blinkTimer_;
    std::optional<Hold> hold_;
    TimerHandle holdTimer_;

    // Delayed work holds this weakly, so it does nothing once the server is gone.
    Lifetime<KorvalineServer> self_{this};
};

}  // namespace kv
