#pragma once

#include <QObject>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/messages/input_event.h"
#include "protocol/messages/payloads.h"
#include "viewer/frame_store.h"

namespace kv::viewer {

// What the remote screen window and its canvas need of the client's connection controller, which
// implements it: the frame store, input, the stream it asks for and the state the window shows.
// Main thread only. `changed` is emitted whenever a value read here changes.
class RemoteSession : public QObject {
    Q_OBJECT
  public:
    enum class Phase { failed, idle, connecting, connected };
    // What the session's computer runs, which decides the shortcuts it understands; unknown
    // for a VNC server, which does not say.
    enum class System { unknown, linuxDesktop, macOS };
    // A lost session that the client is reconnecting, in the client model's words.
    struct Interruption {
        std::string title;
        std::string detail;
        // The reconnection gave up: only the user can start it again.
        bool ended = false;
        bool operator==(const Interruption&) const = default;
    };

    using QObject::QObject;

    // What a computer runs by the system it reported in its welcome: a Korvaline server writes
    // its system's name and version, "macOS 14.2" on a Mac, its distribution's ("debian 12") on
    // Linux.
    static System systemOf(const std::optional<std::string>& osVersion) {
        if (!osVersion || osVersion->empty()) return System::unknown;
        return QString::fromStdString(*osVersion).startsWith(u"macOS", Qt::CaseInsensitive)
                   ? System::macOS
                   : System::linuxDesktop;
    }

    virtual std::shared_ptr<FrameStore> frames() const = 0;
    virtual void send(const InputEvent& event) = 0;
    virtual void sendGesture(SystemGesture gesture) = 0;
    // Called with the remote pointer (normalized, origin top left) whenever it is learnt; the
    // newest canvas installs it.
    virtual void setOnCursor(std::function<void(QPointF)> onCursor) = 0;

    virtual void startStream(StreamMode mode, std::optional<RemoteApp> app) = 0;
    virtual void stopStream() = 0;
    virtual void requestApps() = 0;
    virtual void launchApp(const RemoteApp& app) = 0;
    // The canvas size in points, for the aspect and size of the next stream.
    virtual void setPreferredViewport(QSizeF size) = 0;
    // Connects to the computer again, after the session ended or its reconnection gave up.
    virtual void reconnect() = 0;

    virtual StreamMode activeMode() const = 0;
    virtual std::optional<RemoteApp> activeApp() const = 0;
    virtual std::optional<StreamInfo> streamInfo() const = 0;
    // The selected profile's name; nothing when none is selected.
    virtual std::optional<std::string> profileName() const = 0;
    virtual std::optional<std::string> notice() const = 0;
    virtual void setNotice(std::optional<std::string> notice) = 0;
    virtual Phase phase() const = 0;
    // Why the last session ended or the last connection failed, while the phase is `failed`.
    virtual std::string failureText() const = 0;
    // Set while the session is lost and being reconnected; the phase stays connected.
    virtual std::optional<Interruption> interruption() const = 0;
    virtual bool isStreamRequested() const = 0;
    virtual System system() const = 0;
    virtual std::optional<double> latencyMs() const = 0;
    virtual bool isVNCSession() const = 0;
    virtual std::vector<RemoteApp> runningApps() const = 0;
    virtual std::vector<RemoteApp> closedApps() const = 0;

    // The client settings the window's menus bind.
    virtual bool nativeResolution() const = 0;
    virtual void setNativeResolution(bool native) = 0;
    // The quality follows the session's route until the user chooses a bit rate, which ends it.
    virtual bool autoQuality() const = 0;
    virtual void setAutoQuality(bool automatic) = 0;
    virtual double bitrateMbps() const = 0;
    virtual void setBitrateMbps(double mbps) = 0;

  signals:
    void changed();
};

}  // namespace kv::viewer
