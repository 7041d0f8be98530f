#pragma once

#include <cstdint>
#include <optional>

#include "platform/capture/display_server.h"
#include "platform/runtime/bytes.h"

struct xcb_connection_t;

namespace kv::capture {

// The pointer's current image through XFixes, with its position and serial; nothing when the
// server does not answer or the reply is inconsistent.
std::optional<CursorImage> readCursorImage(xcb_connection_t* c);

// The standard arrow pointer, for when the server's own image cannot be read.
const CursorImage& arrowCursor();

// The image as PNG, each pixel repeated scale × scale times (the peer draws it at half the PNG's
// size, so fine lines stay sharp on high-density screens). Empty for an empty image or a scale
// outside 1...8.
Bytes cursorPng(const CursorImage& image, int scale = 2);

// A key that changes when the image, its hot spot or the extra value changes.
std::uint64_t cursorKey(const CursorImage& image, double extra);

// Draws the image over 32-bit BGRA pixels with its hot spot at (x, y) of the buffer, clipped to it.
void blendCursor(std::uint8_t* pixels, int width, int height, std::ptrdiff_t stride,
                 const CursorImage& image, int x, int y);

}  // namespace kv::capture
