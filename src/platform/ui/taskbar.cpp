#include "platform/ui/taskbar.h"

#include <xcb/xcb.h>

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>
#include <array>

#include "platform/x11/xcb_util.h"

namespace kv {

void keepOffTaskbar(QWidget* window) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !window) return;
    xcb_connection_t* connection = x11->connection();
    const auto id = static_cast<xcb_window_t>(window->winId());
    // Written on the unmapped window: the window manager reads it when the window is mapped, and
    // Qt adds its own states to what is there rather than replacing it.
    const std::array<xcb_atom_t, 2> states{
        x11::internAtom(connection, "_NET_WM_STATE_SKIP_TASKBAR"),
        x11::internAtom(connection, "_NET_WM_STATE_SKIP_PAGER")};
    xcb_change_property(connection, XCB_PROP_MODE_APPEND, id,
                        x11::internAtom(connection, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(states.size()), states.data());
    xcb_flush(connection);
}

void pullDownMenuOnClick(QSystemTrayIcon& tray) {
    QObject::connect(&tray, &QSystemTrayIcon::activated, &tray,
                     [icon = &tray](QSystemTrayIcon::ActivationReason reason) {
                         const bool click = reason == QSystemTrayIcon::Trigger ||
                                            reason == QSystemTrayIcon::DoubleClick;
                         if (QMenu* menu = icon->contextMenu(); click && menu != nullptr)
                             menu->popup(QCursor::pos());
                     });
}

}  // namespace kv
