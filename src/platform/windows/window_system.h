#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/geometry.h"

namespace kv {

// An X window id of an application's top-level (client) window.
using WindowId = std::uint32_t;

enum class WindowOrder {
    creation,  // the order the window manager first managed them
    stacking,  // bottom to top
};

// Decoration widths the window manager adds around a client window.
struct FrameExtents {
    int left = 0;
    int right = 0;
    int top = 0;
    int bottom = 0;
    bool operator==(const FrameExtents&) const = default;
};

struct Monitor {
    Rect bounds;
    bool primary = false;
};

// The desktop's window management: application windows and the window manager's desktops.
// Geometry is in root-window pixels. Requests that the window manager carries out (activate,
// minimise, full screen, frame, desktop) return once sent; true means the request went out, not
// that it has taken effect. Not thread-safe: use an instance on the thread that created it.
class WindowSystem {
  public:
    static constexpr std::uint32_t kAllDesktops = 0xffffffff;

    virtual ~WindowSystem() = default;

    virtual std::vector<WindowId> windows(WindowOrder order) = 0;
    virtual std::optional<std::string> title(WindowId w) = 0;  // UTF-8
    virtual std::optional<std::int32_t> processId(WindowId w) = 0;
    virtual std::optional<WindowId> activeWindow() = 0;

    // Brings the window forward as a user's click on its task-bar entry would: onto the current
    // desktop or its desktop made current, out of the minimised state, raised and focused.
    // When the window is already viewable it also gets the keyboard focus at once, so input
    // posted right after reaches it.
    virtual bool activate(WindowId w) = 0;
    virtual bool raise(WindowId w) = 0;
    // Mapped and not hidden: shown on the current desktop, possibly under other windows.
    virtual bool isOnScreen(WindowId w) = 0;
    virtual bool isMinimized(WindowId w) = 0;
    virtual bool setMinimized(WindowId w, bool minimized) = 0;
    virtual bool isFullScreen(WindowId w) = 0;
    virtual bool setFullScreen(WindowId w, bool fullScreen) = 0;

    // The outer frame, decorations included.
    virtual std::optional<Rect> frame(WindowId w) = 0;
    virtual std::optional<FrameExtents> frameExtents(WindowId w) = 0;
    // Moves and resizes so that the outer frame becomes `outer`.
    virtual bool setFrame(WindowId w, const Rect& outer) = 0;

    // At least one entry: the whole root window when the monitors cannot be read.
    virtual std::vector<Monitor> monitors() = 0;
    // The area of the current desktop that panels and docks leave free.
    virtual std::optional<Rect> workArea() = 0;

    virtual std::optional<std::uint32_t> desktopCount() = 0;
    virtual std::optional<std::uint32_t> currentDesktop() = 0;
    virtual bool setCurrentDesktop(std::uint32_t index) = 0;
    // kAllDesktops for a window shown on every desktop.
    virtual std::optional<std::uint32_t> desktopOf(WindowId w) = 0;
};

// The windows of one process, topmost first.
std::vector<WindowId> windowsOfProcess(WindowSystem& ws, std::int32_t pid);

// The bounds of the primary monitor, or of the first when none is marked primary.
Rect primaryMonitorBounds(WindowSystem& ws);

}  // namespace kv
