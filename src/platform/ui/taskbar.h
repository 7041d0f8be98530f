#pragma once

#include <QSystemTrayIcon>

class QWidget;

namespace kv {

// Keeps a top-level window out of the taskbar and the pager: the windows of a program that lives
// in the tray. Call before the window is first shown; a no-op off X11.
void keepOffTaskbar(QWidget* window);

// Whether a click on the tray icon opens its menu, which pulls down on the primary click too. A
// second click soon after the first comes as a double click, and it opens the menu again as well.
bool opensTrayMenu(QSystemTrayIcon::ActivationReason reason);

}  // namespace kv
