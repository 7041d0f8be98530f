/*
 * Declares the bridge between the remote screen window's abstract session and the client's
 * connection model. The class holds nothing but a reference to the manager, so each answer
 * reflects the manager at the moment of the call. The inherited changed() signal tells the window
 * when to ask again.
 */
#pragma once

// The client model as the remote screen window sees it: the live session's picture, input,
// streams and state, read from and passed to the one ConnectionManager. Main thread.

#include "client/connection_manager.h"
#include "viewer/remote_session.h"

namespace kv::client {

// Several of these would share one manager and its single stream state; the destructor clears the
// manager's cursor callback, whichever session had set it.
class ViewerSession final : public viewer::RemoteSession {
    Q_OBJECT
  public:
    // The manager outlives the session.
    explicit ViewerSession(ConnectionManager& manager, QObject* parent = nullptr);
    // Must run while the manager still exists, since it calls into it.
    ~ViewerSession() override;
    ViewerSession(const ViewerSession&) = delete;
    ViewerSession& operator=(const ViewerSession&) = delete;

    std::shared_ptr<viewer::FrameStore> frames() const override;
    void send(const InputEvent& event) override;
    void sendGesture(SystemGesture gesture) override;
    void setOnCursor(std::function<void(QPointF)> onCursor) override;
    void startStream(StreamMode mode, std::optional<RemoteApp> app) override;
    void stopStream() override;
    void requestApps() override;
    void launchApp(const RemoteApp& app) override;
    void setPreferredViewport(QSizeF size) override;
    // Ends an interrupted session before connecting again, so it may be called while a
    // reconnection still holds the old one.
    void reconnect() override;
    StreamMode activeMode() const override;
    std::optional<RemoteApp> activeApp() const override;
    std::optional<StreamInfo> streamInfo() const override;
    std::optional<std::string> profileName() const override;
    std::optional<std::string> notice() const override;
    void setNotice(std::optional<std::string> notice) override;
    Phase phase() const override;
    std::string failureText() const override;
    // Empty while no connection is lost; otherwise texts ready to show, with the wait counted from
    // now.
    std::optional<Interruption> interruption() const override;
    bool isStreamRequested() const override;
    System system() const override;
    std::optional<double> latencyMs() const override;
    bool isVNCSession() const override;
    std::vector<RemoteApp> runningApps() const override;
    std::vector<RemoteApp> closedApps() const override;
    bool nativeResolution() const override;
    void setNativeResolution(bool native) override;
    bool autoQuality() const override;
    void setAutoQuality(bool automatic) override;
    double bitrateMbps() const override;
    void setBitrateMbps(double mbps) override;

  private:
    // Not owned. A reference cannot be reseated, so the session stays with one manager for life.
    ConnectionManager& manager_;
};

}  // namespace kv::client
