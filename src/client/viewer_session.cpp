/*
 * Adapts the ConnectionManager to the interface the remote screen window works with. Calls from
 * the window go straight to the manager or its settings, and getters read the current value there,
 * so no copy can go stale. In the other direction, the manager's property changes are filtered and
 * three settings signals are added, all arriving as one changed() without arguments. The window
 * therefore has to read again whatever it shows.
 */
#include "client/viewer_session.h"

namespace kv::client {

namespace {

// What the window reads; any other change of the model leaves it as it is.
bool concernsTheWindow(ConnectionManager::Property p) {
    using P = ConnectionManager::Property;
    // A property the window starts to read must be added here, or its changes will not reach the
    // window until some other one does. The default branch drops the rest silently.
    switch (p) {
        case P::phase:
        case P::notice:
        case P::profiles:
        case P::selectedID:
        case P::latencyMs:
        case P::isStreamRequested:
        case P::streamInfo:
        case P::activeMode:
        case P::activeApp:
        case P::apps:
        case P::isVNCSession:
        case P::interruption:
        case P::macOSVersion:
            return true;
        default:
            return false;
    }
}

}  // namespace

ViewerSession::ViewerSession(ConnectionManager& manager, QObject* parent)
    : RemoteSession(parent), manager_(manager) {
    // Passing this as the context ends the connection with the session, which matters because the
    // manager lives longer.
    QObject::connect(&manager_, &ConnectionManager::changed, this,
                     [this](ConnectionManager::Property p) {
                         if (concernsTheWindow(p)) emit changed();
                     });
    // These settings have signals of their own and do not pass through the filter above.
    QObject::connect(&manager_.settings(), &ClientSettings::nativeResolutionChanged, this,
                     &ViewerSession::changed);
    QObject::connect(&manager_.settings(), &ClientSettings::bitrateMbpsChanged, this,
                     &ViewerSession::changed);
    QObject::connect(&manager_.settings(), &ClientSettings::autoQualityChanged, this,
                     &ViewerSession::changed);
}

ViewerSession::~ViewerSession() {
    // The manager lives on; a canvas callback into a window that is gone must not.
    manager_.setOnCursor(nullptr);
}

std::shared_ptr<viewer::FrameStore> ViewerSession::frames() const { return manager_.frames(); }
void ViewerSession::send(const InputEvent& event) { manager_.send(event); }
void ViewerSession::sendGesture(SystemGesture gesture) { manager_.sendGesture(gesture); }
// The callback is handed to the manager, which outlives this session, so what it captures must
// stay valid until it is replaced or the destructor clears it.
void ViewerSession::setOnCursor(std::function<void(QPointF)> onCursor) {
    manager_.setOnCursor(std::move(onCursor));
}
void ViewerSession::startStream(StreamMode mode, std::optional<RemoteApp> app) {
    manager_.startStream(mode, std::move(app));
}
void ViewerSession::stopStream() { manager_.stopStream(); }
void ViewerSession::requestApps() { manager_.requestApps(); }
void ViewerSession::launchApp(const RemoteApp& app) { manager_.launchApp(app); }
void ViewerSession::setPreferredViewport(QSizeF size) { manager_.setPreferredViewport(size); }

void ViewerSession::reconnect() {
    // A reconnection that gave up still holds the session: it ends before a new one starts.
    if (manager_.interruption()) manager_.disconnect();
    manager_.connect();
}

StreamMode ViewerSession::activeMode() const { return manager_.activeMode(); }
std::optional<RemoteApp> ViewerSession::activeApp() const { return manager_.activeApp(); }
std::optional<StreamInfo> ViewerSession::streamInfo() const { return manager_.streamInfo(); }

// Nothing when no profile is selected, which differs from a profile whose name is empty.
std::optional<std::string> ViewerSession::profileName() const {
    auto profile = manager_.selectedProfile();
    if (!profile) return std::nullopt;
    return profile->name;
}

std::optional<std::string> ViewerSession::notice() const { return manager_.notice(); }
void ViewerSession::setNotice(std::optional<std::string> notice) {
    manager_.setNotice(std::move(notice));
}

// Translates the manager's phase into the window's. Without a default branch the compiler can warn
// when a new kind is not handled; the return after the switch only covers a value outside the
// enumerators.
viewer::RemoteSession::Phase ViewerSession::phase() const {
    switch (manager_.phase().kind) {
        case ConnectionManager::Phase::Kind::failed:
            return Phase::failed;
        case ConnectionManager::Phase::Kind::idle:
            return Phase::idle;
        case ConnectionManager::Phase::Kind::connecting:
            return Phase::connecting;
        case ConnectionManager::Phase::Kind::connected:
            return Phase::connected;
    }
    return Phase::idle;
}

// With no computer chosen, the manager is asked for the failure that belongs to no profile. An
// empty string means that there is nothing to tell.
std::string ViewerSession::failureText() const {
    // Told under the chosen computer's name, so only when that computer is what failed.
    const auto chosen = manager_.selectedProfile();
    return manager_.failureOf(chosen ? std::optional(chosen->id) : std::nullopt)
        .value_or(std::string());
}

// The texts are a snapshot made with the wall clock at the time of the call. The countdown in the
// detail moves on only when the window asks again: a wait ending in 3 seconds reads "tra 3 s" now
// and "tra 2 s" if asked a second later.
std::optional<viewer::RemoteSession::Interruption> ViewerSession::interruption() const {
    const auto& lost = manager_.interruption();
    if (!lost) return std::nullopt;
    return Interruption{lost->title(), lost->detail(manager_.clock().wallNow()), lost->ended()};
}

bool ViewerSession::isStreamRequested() const { return manager_.isStreamRequested(); }

// The VNC case is decided first, so a version the manager may still report is not consulted for
// such a session.
viewer::RemoteSession::System ViewerSession::system() const {
    // A VNC server does not say what it runs.
    if (manager_.isVNCSession()) return System::unknown;
    return systemOf(manager_.macOSVersion());
}

std::optional<double> ViewerSession::latencyMs() const { return manager_.latencyMs(); }
bool ViewerSession::isVNCSession() const { return manager_.isVNCSession(); }
std::vector<RemoteApp> ViewerSession::runningApps() const { return manager_.runningApps(); }
std::vector<RemoteApp> ViewerSession::closedApps() const { return manager_.closedApps(); }
bool ViewerSession::nativeResolution() const { return manager_.settings().nativeResolution(); }
void ViewerSession::setNativeResolution(bool native) {
    manager_.settings().setNativeResolution(native);
}
bool ViewerSession::autoQuality() const { return manager_.settings().autoQuality(); }
void ViewerSession::setAutoQuality(bool automatic) {
    manager_.settings().setAutoQuality(automatic);
}
double ViewerSession::bitrateMbps() const { return manager_.settings().bitrateMbps(); }
// Goes through chooseBitrateMbps, unlike the other two settings, which use plain setters.
void ViewerSession::setBitrateMbps(double mbps) { manager_.settings().chooseBitrateMbps(mbps); }

}  // namespace kv::client
