#pragma once

class QSystemTrayIcon;
class QWidget;

namespace kv {

// Keeps a top-level window out of the taskbar and the pager: the windows of a program that lives
// in the tray. Call before the window is first shown; a no-op off X11.
void keepOffTaskbar(QWidget* window);

// Makes the tray icon's menu (its context menu, whichever it is at the time) pull down on the
// primary click too. A second click soon after the first comes as a double click: it opens the
// menu as well.
void pullDownMenuOnClick(QSystemTrayIcon& tray);

}  // namespace kv
