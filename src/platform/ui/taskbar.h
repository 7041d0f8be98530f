#pragma once

class QWidget;

namespace kv {

// Keeps a top-level window out of the taskbar and the pager: the windows of a program that lives
// in the tray. Call before the window is first shown; a no-op off X11.
void keepOffTaskbar(QWidget* window);

}  // namespace kv
