#pragma once

// Screenshots of windows on the test's X display, for people to look at: saved as PNG files in
// the folder KV_SCREENSHOT_DIR names (screenshots/ beside the test binary by default).

#include <QString>
#include <QWidget>

namespace kv {

// The folder screenshots go to, made if missing.
QString screenshotDir();

// Waits until the window is on screen, takes what the X server shows there and returns it; saves
// it as <name>.png too.
QImage saveScreenshot(QWidget& window, const char* name);

}  // namespace kv
