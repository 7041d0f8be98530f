#pragma once

// What a session asks of its screen stream. The server's sessions are written against it and the
// host's streamer implements it; it lives with the implementation so the host library needs
// nothing of the server's.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/result.h"
#include "platform/windows/geometry.h"
#include "platform/windows/window_system.h"
#include "protocol/messages/payloads.h"

namespace kv {

class PeerConnection;

// One session's screen stream: capture, encoding and the cursor reports that go with it.
class ScreenStreaming {
  public:
    // The info of the started stream, or the failure's description for the user.
    using StartDone = std::function<void(Result<StreamInfo, std::string>)>;
    struct CaptureTarget {
        std::int32_t pid = 0;
        WindowId window = 0;
    };

    virtual ~ScreenStreaming() = default;

    // Set before the first start. They may be called from any thread.
    virtual void setOnStats(std::function<void(double fps, double mbps)> onStats) = 0;
    // The capture stopped by itself; the reason is for the user.
    virtual void setOnStopped(std::function<void(std::optional<std::string> reason)> onStopped) = 0;
    // The displays changed size or place under a display stream, which ended without a word:
    // the session starts it again, on the displays as they are now.
    virtual void setOnLayoutChanged(std::function<void()> onLayoutChanged) = 0;
    // Set before a start: the client draws the pointer itself / starts cautiously.
    virtual void setSeparateCursor(bool value) = 0;
    virtual void setConservativeStart(bool value) = 0;

    // Stops a running stream first. `done` runs once on the main queue; a start overtaken by a
    // newer start or by stop fails.
    virtual void start(const StreamRequest& request, std::shared_ptr<PeerConnection> peer,
                       StartDone done) = 0;
    // Never fails; `done` runs on the main queue.
    virtual void stop(std::function<void()> done) = 0;

    // Any thread.
    virtual void requestKeyframe() = 0;
    virtual void frameAcknowledged(std::uint64_t timestamp) = 0;
    // The captured area in root-window pixels; all zero while nothing is captured.
    virtual Rect contentFrame() const = 0;
    // Where an injected pointer move put the pointer (uptime in seconds), for the cursor
    // reports that tell the client whether its own moves have arrived.
    virtual void noteInjectedMove(Point position, double uptime) = 0;

    // The captured application's window, in application capture only.
    virtual std::optional<CaptureTarget> captureTarget() const = 0;
    // Brings the captured window to the front the streamer's own way.
    virtual void raiseCapturedWindow() = 0;
    virtual int activeDisplayCount() const = 0;
};

}  // namespace kv
