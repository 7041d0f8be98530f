/*
 * Lets a ClientSession run in a test without a desktop to drive. The session talks to FakeServer,
 * which answers with real services kept under a folder the test chooses, and its host() leads to
 * the fakes grouped in FakeDesktop. Calls made by the session end up in public counters and
 * vectors that the test reads, while plain fields and queues set beforehand decide what the fakes
 * answer. Completions either go through the scheduler's main queue or are kept until the test runs
 * them, so a test must keep that queue turning. Apart from RecordingLog, the fakes take no lock.
 */
#pragma once

// A scripted server and desktop for client sessions: the real trust store, security monitor,
// knock verifier and invites in a scratch folder, and fakes of what a session drives on the
// desktop, each recording what the session asked of it.

#include <QString>
#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/app_catalog.h"
#include "platform/defaults/launch_at_login.h"
#include "platform/defaults/user_defaults.h"
#include "platform/discovery/service_advertiser.h"
#include "platform/input/input_device.h"
#include "platform/storage/temp_dir.h"
#include "platform/syslog/system_log.h"
#include "platform/windows/window_system.h"
#include "security/security_monitor.h"
#include "server/client_session.h"
#include "server/knock_verifier.h"
#include "server/pairing_invites.h"
#include "server/preferences.h"
#include "server/session_services.h"

namespace kv::test {

// What a peer received, as the names of the control messages in order.
inline std::vector<std::string> messageNames(const std::vector<ControlMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.emplace_back(caseName(m));
    return out;
}

// Drops every line. FakeServer gives it to its SecurityMonitor, so tests there look at the
// monitor's events and not at log text.
struct NullLog final : SystemLog {
    void write(LogLevel, std::string_view, std::string_view, std::string_view) override {}
};

// Every line as "category: message", from any thread.
struct RecordingLog final : SystemLog {
    // Guards `lines`. Both methods take it, and a test that reads `lines` directly must hold it
    // too while other threads may still write.
    std::mutex mutex;
    std::vector<std::string> lines;
    void write(LogLevel, std::string_view, std::string_view category,
               std::string_view message) override {
        std::lock_guard lock(mutex);
        lines.push_back(std::string(category) + ": " + std::string(message));
    }
    // Compares whole lines: after a write with category "net" and message "up", has("net: up") is
    // true and has("up") is false.
    bool has(const std::string& text) {
        std::lock_guard lock(mutex);
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
};

struct RecordingAdvertiser final : ServiceAdvertiser {
    std::vector<Service> published;
    // Follows whichever came last, publish or updateTxt. After an updateTxt, the entry in
    // `published` still carries the record it was published with.
    TxtRecord txt;
    void publish(const Service& s) override {
        published.push_back(s);
        txt = s.txt;
    }
    void updateTxt(const TxtRecord& t) override { txt = t; }
    // Only counts. `published` and `txt` keep their values, so a test can still read them after
    // the stop.
    void stop() override { ++stops; }
    int stops = 0;
};

// Pointer and keyboard as the X server would see them: what is held, and what was typed.
struct FakeInputDevice final : InputDevice {
    RootPoint pointer{100, 100};
    std::set<unsigned> buttonsDown;
    // A set, so one release clears a key however often it was pressed. Pressing the same key twice
    // and releasing it once leaves this empty but puts two entries in keysPressed. An empty set at
    // the end means that no key was left held.
    std::set<KeySym> keysDown;
    std::vector<KeySym> keysPressed;  // every press, in order
    std::u32string typed;

    std::optional<RootPoint> pointerPosition() override { return pointer; }
    void movePointer(RootPoint p) override { pointer = p; }
    void button(unsigned number, bool down) override {
        if (down)
            buttonsDown.insert(number);
        else
            buttonsDown.erase(number);
    }
    bool key(KeySym sym, bool down) override {
        if (down) {
            keysDown.insert(sym);
            keysPressed.push_back(sym);
        } else {
            keysDown.erase(sym);
        }
        return true;
    }
    // Appends without a separator: typing "ab" and then "c" gives "abc", so the boundaries between
    // calls are lost.
    void type(std::u32string_view text) override { typed += text; }
};

// One 1920×1080 monitor; windows named in `onScreen` are shown.
struct FakeWindowSystem final : WindowSystem {
    // Read by isOnScreen alone. windows() stays empty and frame() absent whatever is put here.
    std::set<WindowId> onScreen;
    int activations = 0;

    std::vector<WindowId> windows(WindowOrder) override { return {}; }
    std::optional<std::string> title(WindowId) override { return std::nullopt; }
    std::optional<std::int32_t> processId(WindowId) override { return std::nullopt; }
    std::optional<WindowId> activeWindow() override { return std::nullopt; }
    // Succeeds for any id but changes no state: activeWindow() stays absent, so `activations` is
    // the one trace of the call.
    bool activate(WindowId) override {
        ++activations;
        return true;
    }
    bool raise(WindowId) override { return true; }
    bool isOnScreen(WindowId w) override { return onScreen.count(w) > 0; }
    bool isMinimized(WindowId) override { return false; }
    bool setMinimized(WindowId, bool) override { return true; }
    bool isFullScreen(WindowId) override { return false; }
    bool setFullScreen(WindowId, bool) override { return true; }
    std::optional<Rect> frame(WindowId) override { return std::nullopt; }
    std::optional<FrameExtents> frameExtents(WindowId) override { return std::nullopt; }
    bool setFrame(WindowId, const Rect&) override { return true; }
    std::vector<Monitor> monitors() override { return {{{0, 0, 1920, 1080}, true}}; }
    // The same rectangle as the monitor, so no room is taken off for panels or docks.
    std::optional<Rect> workArea() override { return Rect{0, 0, 1920, 1080}; }
    std::optional<std::uint32_t> desktopCount() override { return 1; }
    std::optional<std::uint32_t> currentDesktop() override { return 0; }
    bool setCurrentDesktop(std::uint32_t) override { return true; }
    std::optional<std::uint32_t> desktopOf(WindowId) override { return 0; }
};

struct FakeDisplay final : DisplayLockState {
    explicit FakeDisplay(Queue& main) : main(main) {}
    // A reference, not a copy: the queue must outlive this object, and so must any wake still
    // posted on it, because the task uses `this`.
    Queue& main;
    bool locked = false;
    int wakes = 0;
    // Runs while the display wakes, as if the user did something meanwhile.
    std::function<void()> duringWake;

    bool isScreenLocked() override { return locked; }
    void wake(std::function<void()> done) override {
        ++wakes;
        // Posted and not called in place, so wake() returns before `done` runs, and the caller
        // must cope with that gap. duringWake goes first so that what it changes, for example
        // setting `locked` to true, is already visible to `done`.
        main.post([this, done = std::move(done)] {
            if (duringWake) duringWake();
            done();
        });
    }
};

// Everything is granted at the start. A test that flips a field sees it at the next query, because
// refresh() only counts and copies nothing.
struct FakePermissions final : PermissionState {
    bool screen = true, access = true, posting = true;
    int refreshes = 0;
    void refresh() override { ++refreshes; }
    bool screenRecording() const override { return screen; }
    bool accessibility() const override { return access; }
    bool canPostEvents() const override { return posting; }
};

// One pending request at a time; the test decides it.
struct FakePanel final : ApprovalPanel {
    std::vector<Request> shown;
    std::optional<Request> pending;
    std::vector<Decision> finished;

    void present(Request request) override {
        // A second request is answered at once with `cancelled` and never reaches `shown`, so
        // `shown` lists only the requests that became pending.
        if (pending) return request.decide(Decision::cancelled);
        // Copied before the move on the next line, which would leave `request` without its
        // callback.
        shown.push_back(request);
        pending = std::move(request);
    }
    Owner owner() const override { return pending ? pending->owner : nullptr; }
    void finish(Decision decision) override {
        // Noted even when nothing is pending, so `finished` can hold more entries than there were
        // requests answered.
        finished.push_back(decision);
        if (!pending) return;
        // The callback is taken out and `pending` cleared before it is called. If `decide` leads
        // to another present(), that request finds the panel free; with the old order it would be
        // cancelled.
        auto decide = std::move(pending->decide);
        pending.reset();
        decide(decision);
    }
};

// Starts complete when the test says so.
struct FakeStreamer final : ScreenStreaming {
    explicit FakeStreamer(Queue& main) : main(main) {}
    Queue& main;
    std::function<void(double, double)> onStats;
    std::function<void(std::optional<std::string>)> onStopped;
    std::function<void()> onLayoutChanged;
    std::vector<StreamRequest> requests;
    // Absent until the session calls the setter, which lets a test tell "never set" from "set to
    // false".
    std::optional<bool> separateCursor, conservativeStart;
    // Grows in step with `requests`: starts[i] completes requests[i]. stop() does not remove
    // entries, so a test can also complete a start after the stop.
    std::vector<StartDone> starts;
    // Shares ownership, so the connection stays alive until the next start replaces it or the
    // streamer is destroyed; stop() does not release it.
    std::shared_ptr<PeerConnection> lastPeer;
    int stops = 0;
    int keyframes = 0;
    std::vector<std::uint64_t> acks;
    std::vector<Point> moves;
    Rect content;
    std::optional<CaptureTarget> target;
    int raises = 0;

    void setOnStats(std::function<void(double, double)> f) override { onStats = std::move(f); }
    void setOnStopped(std::function<void(std::optional<std::string>)> f) override {
        onStopped = std::move(f);
    }
    void setOnLayoutChanged(std::function<void()> f) override { onLayoutChanged = std::move(f); }
    void setSeparateCursor(bool v) override { separateCursor = v; }
    void setConservativeStart(bool v) override { conservativeStart = v; }
    void start(const StreamRequest& request, std::shared_ptr<PeerConnection> peer,
               StartDone done) override {
        requests.push_back(request);
        lastPeer = std::move(peer);
        starts.push_back(std::move(done));
    }
    void stop(std::function<void()> done) override {
        ++stops;
        // Runs on a later turn of the main queue, so the session is still waiting for the stop
        // when this call returns.
        main.post(std::move(done));
    }
    void requestKeyframe() override { ++keyframes; }
    void frameAcknowledged(std::uint64_t t) override { acks.push_back(t); }
    Rect contentFrame() const override { return content; }
    void noteInjectedMove(Point p, double) override { moves.push_back(p); }
    std::optional<CaptureTarget> captureTarget() const override { return target; }
    void raiseCapturedWindow() override { ++raises; }
    int activeDisplayCount() const override { return 1; }
};

struct CountingRemote final : RemoteAccess {
    int updates = 0;
    void updateAuthorizedKeys() override { ++updates; }
    void updateController() override {}
};

// Everything the session's host needs, over one scheduler; `dir` holds the server's files.
struct FakeDesktop {
    // The callbacks given to `host` capture `this` and the scheduler by reference, so the desktop
    // must stay where it was built and the scheduler must outlive it.
    explicit FakeDesktop(Scheduler& scheduler)
        : display(scheduler.mainQueue()),
          apps(scheduler, nullptr, CatalogEnvironment{}),
          host{scheduler,
               input,
               windows,
               nullptr,
               nullptr,
               apps,
               display,
               permissions,
               panel,
               [this, &scheduler] {
                   auto s = std::make_unique<FakeStreamer>(scheduler.mainQueue());
                   // The plain pointer is noted before ownership passes to the caller. It dangles
                   // once that owner destroys the streamer, so a test should use it only while the
                   // session holds it.
                   streamers.push_back(s.get());
                   return s;
               },
               [this](std::string_view) { return tunnel; },
               [this] { return modifiers; },
               "Mac di Marco"} {}

    FakeInputDevice input;
    FakeWindowSystem windows;
    FakeDisplay display;
    FakePermissions permissions;
    FakePanel panel;
    AppCatalog apps;
    std::vector<FakeStreamer*> streamers;  // owned by their sessions
    // The answer for every address, because the callback in `host` ignores its argument.
    bool tunnel = false;
    // The keyboard's modifiers as the desktop reports them; absent: it cannot tell.
    std::optional<ModifierKeys> modifiers;
    // Must stay the last member: it is built from `input`, `windows`, `apps`, `display`,
    // `permissions` and `panel`, and members are constructed in the order of declaration.
    SessionHost host;
};

// The server side, scripted: hellos get the next decision of `decisions` (proceed when none is
// left); every call is noted in `calls`.
class FakeServer final : public SessionServer {
  public:
    FakeServer(Scheduler& scheduler, const std::filesystem::path& dir)
        : desktop(scheduler),
          defaults(dir / "defaults.json"),
          launch(dir / "autostart.desktop"),
          preferences(scheduler.clock(), defaults, launch, dir / "data"),
          monitor(SecurityMonitor::Services{scheduler, log, nullptr, nullptr, dir / "data"}),
          verifier(scheduler.clock()),
          invitations(scheduler) {
        monitor.setMacName("Mac di Marco");
    }

    Preferences& prefs() override { return preferences; }
    SecurityMonitor& security() override { return monitor; }
    KnockVerifier& knocks() override { return verifier; }
    PairingInvites& invites() override { return invitations; }
    RemoteAccess& remote() override { return remoteAccess; }
    const SessionHost& host() override { return desktop.host; }
    const ClientSession* controllingSession() const override { return active; }
    void setStreamTitle(std::optional<std::string> title) override { streamTitle = title; }
    void setStreamMode(std::optional<StreamMode> mode) override { streamMode = mode; }

    ServerWelcome networkSummary() override {
        ServerWelcome w;
        w.macName = "Mac di Marco";
        w.addresses = {"192.168.1.2"};
        w.port = 51920;
        return w;
    }
    ControlDecision sessionAuthenticated(ClientSession&, const ClientHello& hello) override {
        // Noted before a decision is picked, so a hello that gets refused appears in `calls` as
        // well.
        calls.push_back("sessionAuthenticated " + hello.deviceName);
        if (decisions.empty()) return ControlDecision::proceed();
        auto d = decisions.front();
        decisions.pop_front();
        return d;
    }
    void makeActive(ClientSession& session, const std::string& name, bool viaVPN) override {
        // Replaces any earlier controller without telling it. For a device named "Tab" the entry
        // is "makeActive Tab", or "makeActive Tab vpn" when viaVPN is true.
        active = &session;
        calls.push_back("makeActive " + name + (viaVPN ? " vpn" : ""));
    }
    void sessionEnded(ClientSession& session) override {
        calls.push_back("sessionEnded");
        // Done before the erase below, which may destroy the session and would leave `active`
        // dangling. When another session is in control, `active` is left alone.
        if (active == &session) active = nullptr;
        // Like the real server: the session's last owner lets go here.
        std::erase_if(sessions, [&](auto& s) { return s.get() == &session; });
    }
    void suspend(ClientSession&, std::optional<MonoTime> until) override {
        // A call without an end time is the one that lifts the suspension, hence the two names.
        calls.push_back(until ? "suspend" : "resume");
    }
    PairingInvites::Created createInvite(const std::string& requester) override {
        calls.push_back("createInvite " + requester);
        // A real invite tied to the server's own key fingerprint; identity() is dereferenced
        // unchecked here, so it must hold a value.
        return invitations.create(requester, preferences.identity()->publicKey().fingerprint());
    }
    void updateStats(ClientSession&, double fps, double) override {
        // The conversion to int cuts the fraction: 59.9 is noted as "updateStats 59". The second
        // figure is dropped.
        calls.push_back("updateStats " + std::to_string(int(fps)));
    }
    void updateStreamInfo(ClientSession&, std::optional<StreamInfo> info) override {
        calls.push_back(info ? "updateStreamInfo " + info->title : "updateStreamInfo none");
    }

    // Matches a whole entry, arguments included: after "updateStats 59", called("updateStats") is
    // false.
    bool called(const std::string& call) const {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }

    // The order of these members matters: `preferences` is built from `defaults` and `launch`, and
    // `monitor` from `log`, so each must come after what it uses.
    FakeDesktop desktop;
    NullLog log;
    UserDefaults defaults;
    LaunchAtLogin launch;
    Preferences preferences;
    SecurityMonitor monitor;
    KnockVerifier verifier;
    PairingInvites invitations;
    CountingRemote remoteAccess;
    std::deque<ControlDecision> decisions;
    std::vector<std::string> calls;
    // Owns the sessions until sessionEnded removes them. Declared after the services, so any
    // session left over is released before the services it refers to.
    std::vector<std::shared_ptr<ClientSession>> sessions;
    ClientSession* active = nullptr;
    std::optional<std::string> streamTitle;
    std::optional<StreamMode> streamMode;
};

}  // namespace kv::test
