// Streams, applications and input of the live session: what the viewer asks the computer to
// stream, its applications, and every input event with the local cursor prediction.

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>

#include "client/connection_manager.h"
#include "protocol/messages/key_codes.h"
#include "viewer/frame_store.h"
#include "viewer/modifier_latch.h"
#include "viewer/video_decoder.h"
#include "viewer/vnc_client.h"

namespace kv::client {

namespace {

constexpr QSizeF kDefaultViewport{1440, 900};
constexpr double kDefaultScale = 2;
constexpr std::int64_t kNativeCap = 7680;
constexpr std::int64_t kStandardCap = 3840;
constexpr std::int64_t kAppContextFloor = 1920;
// Past its right and bottom edges the pointer would leave the remote screen.
constexpr double kCursorLimit = 0.9999;
constexpr Duration kPredictionCheck = std::chrono::milliseconds(350);

// A Click counts as both press and release, so one send() call puts the latched modifiers around
// it. A Button is one or the other, depending on down.
bool isPress(const InputEvent& e) {
    if (std::holds_alternative<input::Click>(e)) return true;
    const auto* b = std::get_if<input::Button>(&e);
    return b && b->down;
}

bool isRelease(const InputEvent& e) {
    if (std::holds_alternative<input::Click>(e)) return true;
    const auto* b = std::get_if<input::Button>(&e);
    return b && !b->down;
}

bool isMove(const InputEvent& e) {
    return std::holds_alternative<input::MoveTo>(e) || std::holds_alternative<input::MoveBy>(e);
}

// NaN lands on 0 as well: the prediction must stay a point on the screen.
double clampToScreen(double v) { return v > 0 ? std::min(v, kCursorLimit) : 0.0; }

}  // namespace

// Picks the longest edge to ask for, in pixels. Native resolution wins over the app context rule,
// and a preset can only lower the cap. In appContext mode, a 1440x900 viewport at scale 2 gives
// 2880, while 800x600 at scale 1 gives 800 and is raised to 1920. A preset of 2560 then turns the
// 2880 into 2560.
std::int64_t ConnectionManager::streamMaxLongEdge(StreamMode mode, QSizeF viewport, double scale,
                                                  bool nativeResolution,
                                                  std::optional<std::int64_t> presetMax) {
    const auto longSide =
        static_cast<std::int64_t>(std::max(viewport.width(), viewport.height()) * scale);
    std::int64_t cap = kStandardCap;
    if (nativeResolution)
        cap = kNativeCap;
    else if (mode == StreamMode::appContext)
        cap = std::max(longSide, kAppContextFloor);
    return presetMax ? std::min(*presetMax, cap) : cap;
}

// Without a QGuiApplication there are no screens to ask, so the default scale stands in, as it
// does when no primary screen exists.
double ConnectionManager::screenScale() {
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr)
        return kDefaultScale;
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->devicePixelRatio() : kDefaultScale;
}

// Only stores the size: a running stream keeps its shape until the next startStream reads it.
void ConnectionManager::setPreferredViewport(std::optional<QSizeF> size) {
    preferredViewport_ = size;
}

// With a VNC client nothing is requested: the picture is already there, so only the model changes,
// and the stream info is filled at once from the framebuffer size. With a peer, the request is
// built from viewport and profile, the old picture is dropped and StartStream goes out last.
void ConnectionManager::startStream(StreamMode mode, std::optional<RemoteApp> app) {
    if (vncClient_) {
        const auto [width, height] = vncClient_->framebufferSize();
        // The VNC picture is never narrowed to one application: appContext becomes fullScreen and
        // the chosen app is dropped. The mode saved in the settings is this adjusted one.
        assign(activeMode_, mode == StreamMode::appContext ? StreamMode::fullScreen : mode,
               Property::activeMode);
        assign(activeApp_, std::optional<RemoteApp>(), Property::activeApp);
        assign(isStreamRequested_, true, Property::isStreamRequested);
        settings_.setLastMode(activeMode_);
        const auto profile = selectedProfile();
        assign(streamInfo_,
               std::optional<StreamInfo>(
                   StreamInfo{activeMode_, width, height, profile ? profile->name : "Computer"}),
               Property::streamInfo);
        return;
    }
    // Without a session nothing changes, not even the remembered mode.
    if (!peer_) return;
    // A canvas with no area yet has no aspect: the default one stands in.
    QSizeF viewport = preferredViewport_.value_or(kDefaultViewport);
    // Written as a negated test so that a NaN side also falls back to the default, and the aspect
    // below never divides by zero.
    if (!(viewport.width() > 0 && viewport.height() > 0)) viewport = kDefaultViewport;
    const StreamProfile profile = streamProfile();
    StreamRequest request;
    request.mode = mode;
    request.appPID = app ? std::optional<std::int32_t>(app->pid) : std::nullopt;
    request.targetAspect = viewport.width() / viewport.height();
    request.maxLongEdge = streamMaxLongEdge(mode, viewport, screenScale(),
                                            settings_.nativeResolution(), profile.maxLongEdge);
    request.fps = profile.fps;
    request.bitrateMbps = profile.bitrateMbps;
    request.minFPS = profile.minFPS;

    assign(activeMode_, mode, Property::activeMode);
    assign(activeApp_, std::move(app), Property::activeApp);
    assign(isStreamRequested_, true, Property::isStreamRequested);
    settings_.setLastMode(mode);
    assign(streamInfo_, std::optional<StreamInfo>(), Property::streamInfo);
    if (mode == StreamMode::appContext && apps_.empty()) requestApps();
    frames_->clear();
    // The old stream's frames still in flight must not reach the new picture.
    if (decoder_) peer_->queue()->post([d = decoder_] { d->waitingForKeyframe = true; });
    sendControl(msg::StartStream{request});
}

// Does nothing in a VNC session, whose picture does not depend on a stream request.
void ConnectionManager::stopStream() {
    if (vncClient_) return;
    assign(isStreamRequested_, false, Property::isStreamRequested);
    sendControl(msg::StopStream{});
    assign(streamInfo_, std::optional<StreamInfo>(), Property::streamInfo);
    frames_->clear();
}

// An app that does not say whether it runs counts as running. It is listed here and left out of
// closedApps, so every app is in exactly one of the two lists.
std::vector<RemoteApp> ConnectionManager::runningApps() const {
    std::vector<RemoteApp> out;
    std::copy_if(apps_.begin(), apps_.end(), std::back_inserter(out),
                 [](const RemoteApp& a) { return a.isRunning.value_or(true); });
    return out;
}

std::vector<RemoteApp> ConnectionManager::closedApps() const {
    std::vector<RemoteApp> out;
    std::copy_if(apps_.begin(), apps_.end(), std::back_inserter(out),
                 [](const RemoteApp& a) { return !a.isRunning.value_or(true); });
    return out;
}

// A VNC session gets an empty list at once, without a request and without entering the loading
// state.
void ConnectionManager::requestApps() {
    if (isVNCSession_) {
        assign(apps_, std::vector<RemoteApp>(), Property::apps);
        return;
    }
    assign(loadingApps_, true, Property::loadingApps);
    sendControl(msg::ListApps{});
}

// One launch at a time: while launchingAppID_ is set, further calls are ignored.
void ConnectionManager::launchApp(const RemoteApp& app) {
    if (phase_.kind != Phase::Kind::connected || launchingAppID_) return;
    assign(launchingAppID_, std::optional<std::string>(app.id()), Property::launchingAppID);
    sendControl(msg::LaunchApp{app});
}

// The order on the wire matters. A Click with two latched modifiers goes out as the move to the
// local cursor, modifier 1 down, modifier 2 down, the click, modifier 2 up, modifier 1 up. With a
// Button, the modifiers stay down from its press until the call that brings a release.
void ConnectionManager::send(const InputEvent& event) {
    // Input meant for a session that is being resumed would land late and out of place.
    if (interruption_) return;
    if (isMove(event)) predictCursor(event);
    const bool press = isPress(event);
    if (press) {
        lastClickAt_ = now();
        if (separateCursor_ && !vncClient_ && localCursor_ && peer_) {
            // The click lands where the user sees the cursor, not where the computer last was.
            ++movesSent_;
            sendControl(msg::Input{input::MoveTo{localCursor_->x(), localCursor_->y()}});
        }
    }
    // VNC input leaves before the latch is consumed, so latched modifiers are not used up here.
    if (vncClient_) {
        vncClient_->send(event);
        return;
    }
    if (press) {
        std::vector<KeyModifier> latched = viewer::ModifierLatch::shared().consume();
        // An empty latch must not overwrite the held list, or modifiers still down from an earlier
        // press would never be lifted.
        if (!latched.empty()) {
            heldClickModifiers_ = std::move(latched);
            for (KeyModifier m : heldClickModifiers_)
                sendControl(msg::Input{input::RawKey{key_codes::forModifier(m), true}});
        }
    }
    if (peer_) {
        // Counts moves as the extra one before a press does, so movesSent_ covers both kinds.
        if (isMove(event)) ++movesSent_;
        sendControl(msg::Input{event});
    }
    if (isRelease(event)) {
        for (auto it = heldClickModifiers_.rbegin(); it != heldClickModifiers_.rend(); ++it)
            sendControl(msg::Input{input::RawKey{key_codes::forModifier(*it), false}});
        heldClickModifiers_.clear();
    }
}

void ConnectionManager::sendGesture(SystemGesture gesture) {
    if (interruption_ || vncClient_) return;
    sendControl(msg::SystemGesture{gesture});
}

// Moves the local cursor ahead of the computer's answer. It needs a separate cursor and a known
// position to start from. The event must be a move, since std::get throws on anything else. From
// (0.95, 0.5), a MoveBy of (0.1, -0.6) gives (1.05, -0.1), clamped to (0.9999, 0).
void ConnectionManager::predictCursor(const InputEvent& event) {
    if (!separateCursor_ || vncClient_ || (!localCursor_ && !serverCursor_)) return;
    QPointF next;
    if (const auto* to = std::get_if<input::MoveTo>(&event)) {
        next = QPointF(to->x, to->y);
    } else {
        const auto& by = std::get<input::MoveBy>(event);
        next = localCursor_.value_or(*serverCursor_) + QPointF(by.dx, by.dy);
    }
    next = QPointF(clampToScreen(next.x()), clampToScreen(next.y()));
    localCursor_ = next;
    const double stamp = uptime();
    lastLocalMove_ = stamp;
    if (onCursor_) onCursor_(next);
    if (movesApplied_) return;
    // A computer that does not count moves: once the user stops, its report is the truth.
    std::weak_ptr<ConnectionManager*> weak = lifetime_;
    // Every move posts its own check, and the stamp lets only the last one act. With moves at 0
    // and 200 ms, the check at 350 ms finds a newer stamp and returns; the one at 550 ms takes
    // over the reported position.
    mainQueue().postAfter(kPredictionCheck, [weak, stamp] {
        auto self = weak.lock();
        if (!self || !*self) return;
        ConnectionManager& m = **self;
        if (m.lastLocalMove_ != stamp || !m.serverCursor_ || m.serverCursor_ == m.localCursor_)
            return;
        m.localCursor_ = m.serverCursor_;
        if (m.onCursor_) m.onCursor_(*m.serverCursor_);
    });
}

}  // namespace kv::client
