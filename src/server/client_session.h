#pragma once

// The server's handling of one connected device, from the first byte to the close: it answers the
// connection's trust, pairing and knock questions, hands the device its access key, handles its
// control messages, and while the device controls the Mac streams the screen, applies its input
// and watches its liveness. Every way of ending leads into close(), which acts once.
//
// Threads: a session lives on the main thread. Of its data only the knock key box is touched from
// the connection's queue; the trust check runs on the main thread while that queue waits (the
// main thread itself never waits on the connection). Everything the connection or the streamer
// reports is moved onto the main queue, holding the session weakly.
//
// The server owns its sessions and must end them before the services of its SessionHost.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/transport.h"
#include "platform/runtime/bytes.h"
#include "platform/runtime/queue.h"
#include "protocol/messages/control_message.h"
#include "protocol/peer_connection.h"
#include "server/locked_box.h"
#include "server/session_services.h"

namespace kv {

class InputInjector;
class TextFocusWatcher;
class WindowFocusGuard;

class ClientSession : public std::enable_shared_from_this<ClientSession> {
  public:
    static constexpr const char* kLogFile = "remote-access.log";
    static constexpr const char* kUnnamedDevice = "Dispositivo";

    static constexpr Duration kInternetDeadline = std::chrono::seconds(6);
    static constexpr Duration kLocalDeadline = std::chrono::seconds(15);
    static constexpr Duration kTimerPeriod = std::chrono::seconds(1);
    static constexpr Duration kControllingSilence = std::chrono::seconds(15);
    static constexpr Duration kWaitingSilence = std::chrono::seconds(45);
    static constexpr Duration kPausedSilence = std::chrono::seconds(3);
    static constexpr Duration kPauseGrace = std::chrono::seconds(2);
    static constexpr Duration kIdleCheckPeriod = std::chrono::seconds(60);
    static constexpr Duration kIdleLimit = std::chrono::seconds(1800);
    static constexpr Duration kIdleNoticeDelay = std::chrono::milliseconds(300);
    static constexpr Duration kVPNRefusalDelay = std::chrono::milliseconds(300);
    static constexpr Duration kRefusalDelay = std::chrono::milliseconds(500);
    static constexpr Duration kHandOverDelay = std::chrono::milliseconds(400);
    static constexpr Duration kUnlockTypingDelay = std::chrono::milliseconds(300);
    static constexpr Duration kUnlockReportDelay = std::chrono::seconds(2);
    static constexpr std::int64_t kMinPauseSeconds = 1;
    static constexpr std::int64_t kMaxPauseSeconds = 120;
    static constexpr std::size_t kDiagnosticLimit = 4000;  // code points

    // Builds the session and its connection in the server role; starts nothing. `address` is
    // the remote host as the admission gives it.
    static std::shared_ptr<ClientSession> create(std::unique_ptr<net::StreamTransport> connection,
                                                 SessionServer& server, std::string address);
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    // Starts the connection and arms the authentication deadline.
    void start();

    // ---- called by the server ----
    // The device takes control: lock state, welcome, permission notices.
    void beginControl(const std::string& deviceName, std::int64_t protocolVersion);
    // The one end of every session; later calls do nothing.
    void close(std::optional<PeerError> error = std::nullopt);
    // The device's access request was refused; `count` refusals so far.
    void denyAccess(std::int64_t count);
    // The device's access request can no longer be served.
    void rejectBusy(const std::string& controller);
    // Control passes from this device to the one named.
    void handOver(const std::string& by);

    // A control message from the device (the connection's onControl, on the main thread).
    void handle(const ControlMessage& message);
    // The desktop's current workspace changed: warn when the streamed window is not on it.
    void activeDesktopChanged();
    // Sends the screen-lock state when it differs from the one last sent.
    void sendScreenLockState();

    // ---- read by the server ----
    bool isClosed() const { return isClosed_; }
    const std::string& address() const { return address_; }
    bool controlling() const { return controlling_; }
    bool handingOver() const { return handingOver_; }
    MonoTime lastReceived() const { return lastReceived_; }
    std::optional<MonoTime> suspendedUntil() const { return suspendedUntil_; }
    bool expectsDrop() const { return expectsDrop_; }
    const std::optional<ClientHello>& pendingHello() const { return pendingHello_; }
    const std::shared_ptr<PeerConnection>& peer() const { return peer_; }

    bool isAuthenticated() const { return authenticated_; }
    bool isRejected() const { return rejected_; }
    bool isAwaitingApproval() const { return awaitingApproval_; }
    bool pairedNow() const { return pairedNow_; }
    bool fromInternet() const { return fromInternet_; }
    const std::string& connectionRoute() const { return connectionRoute_; }

  private:
    using Box = LockedBox<std::optional<Bytes>>;
    // A running background step; cancelling it makes its later steps do nothing.
    using TaskFlag = std::shared_ptr<bool>;

    ClientSession(SessionServer& server, std::string address);
    void setUp(std::unique_ptr<net::StreamTransport> connection);
    PeerConnection::ServerSecurity makeSecurity();
    // Runs `body` on the main queue after the delay, unless the session is gone by then.
    void onMainAfter(Duration delay, std::function<void(ClientSession&)> body);
    void closeAfter(Duration delay);

    // Set-up, authentication and pairing.
    void handlePairingRequest(const std::string& deviceName, const IdentityPublic& identity,
                              const std::string& code,
                              PeerConnection::ServerSecurity::Decision reply);
    void authenticated();
    void reportFailedAttempt(const std::optional<PeerError>& error);

    // Control messages.
    void handleHello(const ClientHello& hello);
    void startStream(const StreamRequest& request);
    void streamStartFinished(const Result<StreamInfo, std::string>& outcome);
    void stopStream();
    void handleInput(const InputEvent& event);
    void launchApp(const RemoteApp& app);
    void unlockScreen(const std::string& password);
    void typeUnlockPassword(std::string password);
    void suspend(std::int64_t seconds);
    void resume();
    void releaseFocus();
    void refreshTextFocusSoon(bool force);

    // Timers.
    void startLivenessTimer();
    void checkLiveness();
    void startIdleTimer();
    void scheduleIdleCheck(const TaskFlag& flag);

    void send(const ControlMessage& message);
    void log(const std::string& message) const;
    MonoTime now() const;
    // The connection's device name, or "Dispositivo".
    std::string deviceName() const;
    // "«name»", with "?" for a device without one.
    std::string quotedName() const;
    std::string hostName() const;
    static void cancel(TaskFlag& flag);

    SessionServer& server_;
    Scheduler& scheduler_;
    std::shared_ptr<PeerConnection> peer_;
    std::shared_ptr<ScreenStreaming> streamer_;
    std::unique_ptr<InputInjector> injector_;
    std::unique_ptr<WindowFocusGuard> focusGuard_;
    std::shared_ptr<TextFocusWatcher> textFocus_;
    std::shared_ptr<Box> knockKey_ = std::make_shared<Box>();

    RepeatingTimer lockTimer_;
    std::optional<bool> lastLocked_;
    TaskFlag streamTask_;
    // What the device asked of the stream that runs, for a start again when the displays change.
    std::optional<StreamRequest> streamRequest_;
    bool isClosed_ = false;
    std::string address_;
    // When the connection came in: the monitor tells a device's dropped parallel attempts by it.
    ContinuousTime openedAt_;
    bool authenticated_ = false;
    bool awaitingApproval_ = false;
    bool pairedNow_ = false;
    // This session answered the device's pairing request with a refusal.
    bool refusedPairing_ = false;
    TimerHandle deadline_;
    bool rejected_ = false;
    bool fromInternet_ = false;
    MonoTime lastActivity_;
    bool controlling_ = false;
    bool handingOver_ = false;
    MonoTime lastReceived_;
    RepeatingTimer livenessTimer_;
    std::string connectionRoute_;
    std::optional<MonoTime> suspendedUntil_;
    bool expectsDrop_ = false;
    std::optional<ClientHello> pendingHello_;
    TaskFlag idleTimer_;
    // The window the focus guard aims at, for the workspace check.
    std::optional<WindowId> focusWindow_;
};

}  // namespace kv
