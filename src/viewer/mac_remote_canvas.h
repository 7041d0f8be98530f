#pragma once

#include <QPointer>
#include <functional>
#include <memory>

#include "platform/runtime/queue.h"
#include "viewer/mac_canvas_view.h"
#include "viewer/remote_session.h"
#include "viewer/stream_renderer.h"
#include "viewer/viewport.h"

namespace kv::viewer {

// The remote screen in the window: owns the canvas view and its renderer, sends the view's input
// through the session and lets the session's pointer reports steer the viewport. The window
// updates it whenever its state changes.
class MacRemoteCanvas {
  public:
    MacRemoteCanvas(RemoteSession& session, std::shared_ptr<Viewport> viewport,
                    Scheduler& scheduler, QWidget* parent);
    ~MacRemoteCanvas();
    MacRemoteCanvas(const MacRemoteCanvas&) = delete;
    MacRemoteCanvas& operator=(const MacRemoteCanvas&) = delete;

    MacCanvasView* view() const { return view_; }
    StreamRenderer& renderer() { return *renderer_; }

    // The stream mode decides the layout (crop follows the pointer, fit never pans); a new
    // generation starts a new reveal.
    void update(StreamMode mode, int generation, std::function<void()> onFirstFrame);

  private:
    std::shared_ptr<Viewport> viewport_;
    std::unique_ptr<StreamRenderer> renderer_;
    QPointer<MacCanvasView> view_;
    int generation_ = 0;
};

}  // namespace kv::viewer
