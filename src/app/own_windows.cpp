/*
 * Keeps a set of window ids behind a mutex, in a block shared with the functions that lister()
 * hands out. Construction takes in the windows that already exist natively; from then on an
 * application-wide event filter adds and removes ids. A reader gets a copy made under the lock.
 */
#include "app/own_windows.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPlatformSurfaceEvent>
#include <QWindow>
#include <mutex>
#include <set>

namespace kv {

struct OwnWindows::List {
    std::mutex mutex;
    std::set<std::uint32_t> ids;
};

OwnWindows::OwnWindows() : list_(std::make_shared<List>()) {
    // winId() would create a native window where there is none, so handle() is tested first.
    for (QWindow* w : QGuiApplication::allWindows())
        if (w->isTopLevel() && w->handle())
            list_->ids.insert(static_cast<std::uint32_t>(w->winId()));
    QCoreApplication::instance()->installEventFilter(this);
}

OwnWindows::~OwnWindows() {
    if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
    std::lock_guard g(list_->mutex);
    list_->ids.clear();
}

std::function<std::vector<std::uint32_t>()> OwnWindows::lister() const {
    // Captures the shared block and not `this`, so it may outlive the object.
    return [list = list_] {
        std::lock_guard g(list->mutex);
        return std::vector<std::uint32_t>(list->ids.begin(), list->ids.end());
    };
}

bool OwnWindows::eventFilter(QObject* watched, QEvent* event) {
    // Known from the moment the native window exists, before it can be mapped.
    if (event->type() == QEvent::PlatformSurface) {
        auto* window = qobject_cast<QWindow*>(watched);
        if (window && window->isTopLevel()) {
            const auto id = static_cast<std::uint32_t>(window->winId());
            const auto type = static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType();
            std::lock_guard g(list_->mutex);
            if (type == QPlatformSurfaceEvent::SurfaceCreated)
                list_->ids.insert(id);
            else
                list_->ids.erase(id);
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace kv
