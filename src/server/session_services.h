#pragma once

// What a client session needs from around it: the server that created it (and that the session
// reports back to), the desktop services it drives, the approval panel, the permission state and
// remote access. The session is written against these interfaces only, so it runs the same with
// the real server and desktop as with the scripted ones of its tests.
//
// Everything here is used on the main thread unless a member says otherwise.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host/screen_streaming.h"
#include "platform/input/input_device.h"
#include "platform/runtime/queue.h"
#include "platform/windows/geometry.h"
#include "platform/windows/window_system.h"
#include "protocol/messages/payloads.h"
#include "remote_access/remote_access.h"
#include "server/pairing_invites.h"

namespace kv {

class AppCatalog;
class AppWindows;
class ClientSession;
class KnockVerifier;
class PeerConnection;
class Preferences;
class SecurityMonitor;
namespace accessibility {
class Accessibility;
}

// The one panel that asks the person at this computer for consent.
class ApprovalPanel {
  public:
    enum class Decision { approved, rejected, timedOut, cancelled };
    struct Pairing {};
    struct TakeOver {
        std::string current;  // the device in control now
    };
    using Kind = std::variant<Pairing, TakeOver>;
    // Identifies the session a request belongs to; compared, never dereferenced.
    using Owner = const void*;

    static constexpr Duration kPairingLimit = std::chrono::seconds(60);
    static constexpr Duration kTakeOverLimit = std::chrono::seconds(1800);

    struct Request {
        Kind kind;
        std::string deviceName;
        std::string code;         // shown unchanged
        std::string fingerprint;  // short form, as the caller formats it
        Owner owner = nullptr;
        // Called exactly once on the main thread; with `cancelled` at once when another request
        // is pending.
        std::function<void(Decision)> decide;
    };

    virtual ~ApprovalPanel() = default;
    // Shows the request with the time limit of its kind.
    virtual void present(Request request) = 0;
    // The owner of the pending request, null when none is pending.
    virtual Owner owner() const = 0;
    // Ends the pending request with the decision; nothing is decided when none is pending.
    virtual void finish(Decision decision) = 0;
};

// Whether this desktop can be seen and driven.
class PermissionState {
  public:
    virtual ~PermissionState() = default;
    // Reads every value again.
    virtual void refresh() = 0;
    virtual bool screenRecording() const = 0;
    virtual bool accessibility() const = 0;
    // Synthesised input events can be posted.
    virtual bool canPostEvents() const = 0;
    // What the user grants as "Accessibilità": the pointer and keys need XTEST as much as the bus.
    bool canControl() const { return accessibility() && canPostEvents(); }
    // Nothing is left for the user to grant.
    bool complete() const { return screenRecording() && canControl(); }
};

// The display's lock state and waking it.
class DisplayLockState {
  public:
    virtual ~DisplayLockState() = default;
    virtual bool isScreenLocked() = 0;
    // Lights a sleeping display; `done` runs on the main queue once a display is active or the
    // wait gave up (a few seconds at most). Never fails.
    virtual void wake(std::function<void()> done) = 0;
};

// The desktop a session drives. The server builds one and every session uses it; everything
// referenced must outlive the server's sessions.
struct SessionHost {
    Scheduler& scheduler;
    // Shared by the sessions' input injectors and window focus guards.
    InputDevice& input;
    WindowSystem& windows;
    // For the sessions' text focus watchers; either may be null (no text focus reports).
    std::shared_ptr<accessibility::Accessibility> accessibility;
    std::shared_ptr<AppWindows> appWindows;
    AppCatalog& apps;
    DisplayLockState& display;
    PermissionState& permissions;
    ApprovalPanel& approvals;
    // A new streamer for each session.
    std::function<std::unique_ptr<ScreenStreaming>()> makeStreamer;
    // True when the path to the address leaves through a tunnel interface (a VPN). Empty: the
    // routing table decides (routeUsesTunnel).
    std::function<bool(std::string_view address)> pathUsesTunnel;
    // The modifier keys in effect on this desktop; only written to the log. Empty, or giving
    // nothing: none known.
    std::function<std::optional<ModifierKeys>()> heldModifiers;
    // This computer's name for people, "Computer" when it has none.
    std::string hostName = "Computer";
};

// The server side of a session: what the session uses of the server that created it. The server
// owns its sessions and outlives them; both sides call each other on the main thread.
class SessionServer {
  public:
    // The answer to a device's hello.
    struct ControlDecision {
        enum class Kind { proceed, busy, requestPending };
        Kind kind = Kind::proceed;
        std::string controller;  // busy, requestPending: the device in control

        static ControlDecision proceed() { return {}; }
        static ControlDecision busy(std::string controller) {
            return {Kind::busy, std::move(controller)};
        }
        static ControlDecision requestPending(std::string controller) {
            return {Kind::requestPending, std::move(controller)};
        }
    };

    virtual ~SessionServer() = default;

    virtual Preferences& prefs() = 0;
    virtual SecurityMonitor& security() = 0;
    virtual KnockVerifier& knocks() = 0;
    virtual PairingInvites& invites() = 0;
    virtual RemoteAccess& remote() = 0;
    virtual const SessionHost& host() = 0;

    // The session in control of the Mac, or null.
    virtual const ClientSession* controllingSession() const = 0;
    // Observable fields, set by the controlling session when its stream starts.
    virtual void setStreamTitle(std::optional<std::string> title) = 0;
    virtual void setStreamMode(std::optional<StreamMode> mode) = 0;

    // A fresh description of this Mac for `welcome`.
    virtual ServerWelcome networkSummary() = 0;
    // Asked once for the hello of a session that neither controls the Mac nor holds a hello.
    // After requestPending the server later calls exactly one of beginControl, denyAccess and
    // rejectBusy on that session, or closes it.
    virtual ControlDecision sessionAuthenticated(ClientSession& session,
                                                 const ClientHello& hello) = 0;
    virtual void makeActive(ClientSession& session, const std::string& deviceName, bool viaVPN) = 0;
    // Exactly once per session, from its close.
    virtual void sessionEnded(ClientSession& session) = 0;
    // The controlling device announced a pause until then, or resumed (absent).
    virtual void suspend(ClientSession& session, std::optional<MonoTime> until) = 0;
    virtual PairingInvites::Created createInvite(const std::string& requester) = 0;
    virtual void updateStats(ClientSession& session, double fps, double mbps) = 0;
    virtual void updateStreamInfo(ClientSession& session, std::optional<StreamInfo> info) = 0;
};

}  // namespace kv
