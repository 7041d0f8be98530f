#pragma once

// The tray's images: the plain icon, and the live one with a green dot (a device is in control)
// and an orange dot (a device asks to take over). Both are drawn in the panel's text colour.
// Main thread only.

#include <QColor>
#include <QImage>
#include <cstddef>

namespace kv::app {

// Logical size; the images carry twice as many pixels for high-density panels.
inline constexpr int kTrayImagePoints = 18;
inline constexpr qreal kTrayImageScale = 2;

// The plain icon in `ink`.
QImage menuBarIcon(const QColor& ink);

// "MenuBarIconActive", the client's label while connected: the plain icon in `ink` with the
// green dot.
QImage menuBarIconActive(const QColor& ink);

// The live image for the three flags, drawn once and kept: at most eight exist at a time.
const QImage& menuBarStatusImage(bool connected, bool blinkPhase, bool requesting);
std::size_t menuBarStatusImageCount();
// The text colour changed (light or dark appearance): the kept images are stale.
void forgetMenuBarStatusImages();

}  // namespace kv::app
