/*
 * Stands in for the remote session in window tests. Getters hand back public fields that a test
 * fills in, while requests from the window end up in lists and counters or, for quality and
 * resolution, in the fields themselves. Changes travel back to the window only through change(),
 * which edits the fields and then emits changed(). Apart from setNotice, the overrides emit
 * nothing, so a test that wants the window to react to its own request has to call change()
 * afterwards.
 */
#pragma once

// A connection controller as the window sees it: state the test sets, calls it records.

#include <vector>

#include "protocol/messages/input_event.h"
#include "viewer/remote_session.h"

namespace kv::test {

class FakeSession final : public viewer::RemoteSession {
  public:
    // The arguments of one startStream call, kept in call order, so starts.back() is the latest
    // request.
    struct Start {
        StreamMode mode;
        std::optional<RemoteApp> app;
    };

    // frames() shares this same store, so a picture a test puts here is what the window reads.
    std::shared_ptr<viewer::FrameStore> store = std::make_shared<viewer::FrameStore>();
    std::vector<InputEvent> sent;
    std::vector<SystemGesture> gestures;
    int reconnects = 0;
    std::function<void(QPointF)> onCursor;
    std::vector<Start> starts;
    int stops = 0;
    int appRequests = 0;
    std::vector<RemoteApp> launched;
    std::vector<QSizeF> viewports;

    // The defaults describe a healthy, connected full-screen session for which no stream has been
    // asked yet, so a test sets only what its case needs.
    StreamMode mode = StreamMode::fullScreen;
    std::optional<RemoteApp> app;
    std::optional<StreamInfo> info;
    std::optional<std::string> profile;
    std::optional<std::string> noticeText;
    Phase state = Phase::connected;
    std::string failure;
    std::optional<Interruption> lost;
    bool streamRequested = false;
    System os = System::linuxDesktop;
    std::optional<double> latency;
    bool vnc = false;
    std::vector<RemoteApp> running;
    std::vector<RemoteApp> closed;
    bool native = false;
    double mbps = 30;
    bool automaticQuality = false;

    // Applies a change the way the controller does: then tells its observers.
    template <class F>
    void change(F&& f) {
        // The edit has to come before the signal, because observers read the fields back while
        // handling it.
        f(*this);
        emit changed();
    }

    std::shared_ptr<viewer::FrameStore> frames() const override { return store; }
    void send(const InputEvent& e) override { sent.push_back(e); }
    void sendGesture(SystemGesture g) override { gestures.push_back(g); }
    void setOnCursor(std::function<void(QPointF)> f) override { onCursor = std::move(f); }
    // Only the request is noted: mode, app and streamRequested stay as they were, so the window
    // sees no new stream until the test makes one with change().
    void startStream(StreamMode m, std::optional<RemoteApp> a) override {
        starts.push_back({m, a});
    }
    void stopStream() override { ++stops; }
    void requestApps() override { ++appRequests; }
    void launchApp(const RemoteApp& a) override { launched.push_back(a); }
    void setPreferredViewport(QSizeF s) override { viewports.push_back(s); }
    void reconnect() override { ++reconnects; }
    StreamMode activeMode() const override { return mode; }
    std::optional<RemoteApp> activeApp() const override { return app; }
    std::optional<StreamInfo> streamInfo() const override { return info; }
    std::optional<std::string> profileName() const override { return profile; }
    std::optional<std::string> notice() const override { return noticeText; }
    void setNotice(std::optional<std::string> n) override {
        // Capturing n by reference works because change() runs the lambda before it returns.
        change([&](FakeSession& s) { s.noticeText = std::move(n); });
    }
    Phase phase() const override { return state; }
    std::string failureText() const override { return failure; }
    std::optional<Interruption> interruption() const override { return lost; }
    bool isStreamRequested() const override { return streamRequested; }
    System system() const override { return os; }
    std::optional<double> latencyMs() const override { return latency; }
    bool isVNCSession() const override { return vnc; }
    std::vector<RemoteApp> runningApps() const override { return running; }
    std::vector<RemoteApp> closedApps() const override { return closed; }
    bool nativeResolution() const override { return native; }
    void setNativeResolution(bool n) override { native = n; }
    bool autoQuality() const override { return automaticQuality; }
    void setAutoQuality(bool a) override { automaticQuality = a; }
    double bitrateMbps() const override { return mbps; }
    void setBitrateMbps(double m) override {
        // A chosen rate ends the automatic quality even when it equals the stored one.
        automaticQuality = false;
        mbps = m;
    }
};

}  // namespace kv::test
