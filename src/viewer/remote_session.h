#pragma once

#include <QObject>
#include <QPointF>
#include <QSizeF>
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

    using QObject::QObject;

    virtual std::shared_ptr<FrameStore> frames() const = 0;
    virtual void send(const InputEvent& event) = 0;
    // Called with the remote pointer (normalized, origin top left) whenever it is learnt; the
    // newest canvas installs it.
    virtual void setOnCursor(std::function<void(QPointF)> onCursor) = 0;

    virtual void startStream(StreamMode mode, std::optional<RemoteApp> app) = 0;
    virtual void stopStream() = 0;
    virtual void requestApps() = 0;
    virtual void launchApp(const RemoteApp& app) = 0;
    // The canvas size in points, for the aspect and size of the next stream.
    virtual void setPreferredViewport(QSizeF size) = 0;

    virtual StreamMode activeMode() const = 0;
    virtual std::optional<RemoteApp> activeApp() const = 0;
    virtual std::optional<StreamInfo> streamInfo() const = 0;
    // The selected profile's name; nothing when none is selected.
    virtual std::optional<std::string> profileName() const = 0;
    virtual std::optional<std::string> notice() const = 0;
    virtual void setNotice(std::optional<std::string> notice) = 0;
    virtual Phase phase() const = 0;
    virtual std::optional<double> latencyMs() const = 0;
    virtual bool isVNCSession() const = 0;
    virtual std::vector<RemoteApp> runningApps() const = 0;
    virtual std::vector<RemoteApp> closedApps() const = 0;

    // The client settings the window's menus bind.
    virtual bool nativeResolution() const = 0;
    virtual void setNativeResolution(bool native) = 0;
    virtual double bitrateMbps() const = 0;
    virtual void setBitrateMbps(double mbps) = 0;

  signals:
    void changed();
};

}  // namespace kv::viewer
