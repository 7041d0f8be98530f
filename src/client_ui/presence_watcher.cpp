/*
 * Reduces window show and hide events and application state changes to one wish, on or off, and
 * passes only its changes to the connection manager.
 */
#include "client_ui/presence_watcher.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>

#include "client/connection_manager.h"

namespace kv {

namespace {

bool applicationActive() { return QGuiApplication::applicationState() == Qt::ApplicationActive; }

}  // namespace

WatchesMacPresence::WatchesMacPresence(client::ConnectionManager& manager, QWidget* window)
    : QObject(window), manager_(manager.lifetime()), window_(window) {
    window_->installEventFilter(this);
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                // A hidden window is not looked at, whatever the application does.
                if (window_->isVisible()) wish(state == Qt::ApplicationActive);
            });
    if (window_->isVisible()) wish(applicationActive());
}

// Takes back an on that is still counted when the watcher goes while its window is in use.
WatchesMacPresence::~WatchesMacPresence() { wish(false); }

bool WatchesMacPresence::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_) {
        if (event->type() == QEvent::Show) wish(applicationActive());
        if (event->type() == QEvent::Hide) wish(false);
    }
    return QObject::eventFilter(watched, event);
}

void WatchesMacPresence::wish(bool watch) {
    // Keeps on and off strictly alternating, so a second show event is not counted twice.
    if (watch == watching_) return;
    watching_ = watch;
    // The manager may be gone before the window; then only the local flag changes.
    if (auto manager = manager_.lock(); manager && *manager) (*manager)->watchPresence(watch);
}

}  // namespace kv
