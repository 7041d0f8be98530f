#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/geometry.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/result.h"

namespace kv::capture {

struct DisplayInfo {
    std::string name;
    Rect bounds;
    bool primary = false;
    bool operator==(const DisplayInfo&) const = default;
};

struct WindowInfo {
    std::uint32_t id = 0;
    std::int32_t pid = 0;  // 0 when the window does not say
    std::string title;
    Rect frame;          // root coordinates, without the window manager's decorations
    bool normal = true;  // an ordinary application window (not a dock, menu, desktop...)
};

// The pointer image as the X server draws it.
struct CursorImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t hotX = 0;
    std::int32_t hotY = 0;
    Point position;                     // the pointer's hot spot on the root window
    std::uint32_t serial = 0;           // changes with the image
    std::vector<std::uint32_t> pixels;  // premultiplied ARGB, row by row

    // Without size, or with every pixel transparent (a hidden pointer).
    bool isEmpty() const;
};

enum class DisplayServerError { unavailable, missingExtension };

// What the server said about the pointer since the last call.
struct PointerChange {
    bool moved = false;
    bool shapeChanged = false;
};

// Ends its watch when destroyed; destroy it on the queue that made it.
class PointerWatch {
  public:
    virtual ~PointerWatch() = default;
};

// The desktop's displays, windows, pointer and display power. Every member is safe to call from
// any thread.
class DisplayServer {
  public:
    virtual ~DisplayServer() = default;

    // In the server's order; a desktop without monitor information counts as one display.
    virtual std::vector<DisplayInfo> displays() = 0;
    virtual std::optional<Point> pointerPosition() = 0;
    virtual std::optional<CursorImage> cursorImage() = 0;
    // Top-level application windows, frontmost first.
    virtual std::vector<WindowInfo> windows() = 0;
    virtual std::optional<Rect> windowFrame(std::uint32_t window) = 0;

    // Lights the displays as user input would: resets the idle timers and forces the display
    // power on where the server manages it.
    virtual void wakeDisplays() = 0;
    // Resets the server's idle timers (screen saver and display power) without other effect.
    virtual void resetIdleTimer() = 0;
    // Displays that show a picture now: 0 while display power management has them off.
    virtual int activeDisplayCount() = 0;

    // Calls onChange on queue whenever the server says the pointer moved or its image changed, so
    // an idle desktop costs nothing. Call it on queue, which must run an event loop. Null where
    // the server cannot tell: then the caller has to ask.
    virtual std::unique_ptr<PointerWatch> watchPointer(
        Queue& queue, std::function<void(PointerChange)> onChange) {
        (void)queue;
        (void)onChange;
        return nullptr;
    }
};

// Connects to the X server named by name, or by $DISPLAY when name is empty.
Result<std::shared_ptr<DisplayServer>, DisplayServerError> openX11DisplayServer(
    const std::string& name = {});

// The display to capture for a pointer at p: the first whose bounds contain it, else the first.
std::optional<DisplayInfo> displayAt(const std::vector<DisplayInfo>& displays, Point p);

}  // namespace kv::capture
