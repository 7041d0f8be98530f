/*
 * Wires one session to one canvas. The renderer reads the session's frames through the shared
 * viewport, the view sends its input back through the session, and the session's pointer reports
 * move the viewport. The constructor makes these links before it starts the view's tick, and the
 * destructor stops the tick before the renderer is destroyed.
 */
#include "viewer/mac_remote_canvas.h"

#include <QtGui/qguiapplication_platform.h>
#include <QGuiApplication>

#include "platform/input/x11_keyboard_layout.h"

namespace kv::viewer {

namespace {

xcb_connection_t* xcbConnection() {
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
        return x11->connection();
    }
    return nullptr;
}

}  // namespace

MacRemoteCanvas::MacRemoteCanvas(RemoteSession& session, std::shared_ptr<Viewport> viewport,
                                 Scheduler& scheduler, QWidget* parent)
    : viewport_(std::move(viewport)),
      renderer_(std::make_unique<StreamRenderer>(session.frames(), *viewport_, scheduler.clock())),
      view_(new MacCanvasView(scheduler.mainQueue(), parent)) {
    view_->setRenderer(renderer_.get());
    view_->setViewport(viewport_.get());
    view_->send = [session = QPointer<RemoteSession>(&session)](InputEvent event) {
        if (session) session->send(event);
    };
    view_->baseKeyText = [](quint32 keycode) { return baseKeyText(xcbConnection(), keycode); };
    // The callback stays with the session, so it holds the viewport weakly: a report after the
    // canvas has gone does nothing.
    session.setOnCursor([weak = std::weak_ptr<Viewport>(viewport_)](QPointF p) {
        if (auto v = weak.lock()) v->cursor = p;
    });
    view_->resume();
    // The view is not in a window yet: take the keyboard one turn later.
    scheduler.mainQueue().post([view = view_] {
        if (view) view->setFocus(Qt::OtherFocusReason);
    });
}

MacRemoteCanvas::~MacRemoteCanvas() {
    // The view has a parent widget that may already have deleted it, or may keep it longer than
    // this object; its borrowed pointers are cleared while their targets still exist.
    if (view_) {
        view_->pause();
        view_->setRenderer(nullptr);
        view_->setViewport(nullptr);
    }
}

void MacRemoteCanvas::update(StreamMode mode, int generation, std::function<void()> onFirstFrame) {
    viewport_->mode = mode;
    viewport_->followsCursor = mode == StreamMode::fullScreenCrop;
    renderer_->onFirstFrame = std::move(onFirstFrame);
    // The same number again keeps the current reveal; only the callback above is replaced.
    if (generation != generation_) {
        generation_ = generation;
        renderer_->resetReveal();
    }
}

}  // namespace kv::viewer
