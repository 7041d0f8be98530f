/*
 * Reshapes one process's window for a stream and can undo it. prepare picks the window, brings it
 * to a normal state, reads its outer frame and sets the fitted one. The object it returns carries
 * the window id and the old frame, which is all that restore needs. The geometry helpers are
 * static and keep no state between calls.
 */
#include "host/window_resizer.h"

#include <algorithm>
#include <cmath>

namespace kv {

std::optional<WindowId> WindowResizer::targetWindow(WindowSystem& windows, std::int32_t pid) {
    if (auto active = windows.activeWindow(); active && windows.processId(*active) == pid)
        return active;
    const std::vector<WindowId> own = windowsOfProcess(windows, pid);
    if (own.empty()) return std::nullopt;
    auto shown =
        std::find_if(own.begin(), own.end(), [&](WindowId w) { return windows.isOnScreen(w); });
    return shown != own.end() ? *shown : own.front();
}

Rect WindowResizer::visibleFrame(WindowSystem& windows, const Rect& frame) {
    const std::vector<Monitor> monitors = windows.monitors();
    const Point centre{frame.midX(), frame.midY()};
    Rect screen = primaryMonitorBounds(windows);
    for (const Monitor& m : monitors) {
        if (m.bounds.contains(centre)) {
            screen = m.bounds;
            break;
        }
    }
    // The work area spans all monitors; its overlap with this one is what panels leave free.
    if (auto area = windows.workArea()) {
        const Rect usable = intersection(screen, *area);
        // An empty overlap would leave no room to fit anything, so the monitor's full bounds are
        // used instead.
        if (!usable.isEmpty()) return usable;
    }
    return screen;
}

Rect WindowResizer::fittedFrame(const Rect& original, const Rect& visible, double aspect,
                                const FrameExtents& decorations) {
    // The stream shows the client area only: a title bar counted in would skew its aspect.
    const double sides = decorations.left + decorations.right;
    const double caps = decorations.top + decorations.bottom;
    const double maxWidth = std::max(1.0, visible.width - 2 * kMargin - sides);
    const double maxHeight = std::max(1.0, visible.height - 2 * kMargin - caps);
    double height = maxHeight;
    // Full height is tried first and width gives way only if needed. In 1920x1080 without
    // decorations the limits are 1904x1064: aspect 16:9 gives 1892x1064, while aspect 2 would need
    // 2128 and becomes 1904x952.
    double width = std::round(aspect * height);
    if (width > maxWidth) {
        width = maxWidth;
        height = std::max(1.0, std::round(width / aspect));
    }
    width = std::max(1.0, width) + sides;
    height += caps;
    double x = original.midX() - width / 2;
    // The width leaves both margins free unless the 1-pixel minimum took over, so the two clamps
    // do not work against each other.
    x = std::max(x, visible.minX() + kMargin);
    x = std::min(x, visible.maxX() - width - kMargin);
    return {x, visible.minY() + kMargin, width, height};
}

Result<WindowResizer, WindowResizeError> WindowResizer::prepare(WindowSystem& windows,
                                                                std::int32_t pid, double aspect) {
    // NaN compares false with both limits and would pass them, hence the separate finiteness test.
    if (!std::isfinite(aspect) || aspect < kMinAspect || aspect > kMaxAspect)
        return fail(WindowResizeError::invalidAspect);
    const auto window = targetWindow(windows, pid);
    if (!window) return fail(WindowResizeError::noWindow);

    if (windows.isFullScreen(*window)) windows.setFullScreen(*window, false);
    if (windows.isMinimized(*window)) windows.setMinimized(*window, false);
    windows.activate(*window);

    // An unreadable frame becomes all zero. Fitting still goes ahead, and restore takes the zero
    // frame as a sign to leave the window alone.
    const Rect original = windows.frame(*window).value_or(Rect{});
    const Rect fitted = fittedFrame(original, visibleFrame(windows, original), aspect,
                                    windows.frameExtents(*window).value_or(FrameExtents{}));
    windows.setFrame(*window, fitted);
    return WindowResizer(*window, original);
}

void WindowResizer::restore(WindowSystem& windows) const {
    if (!originalFrame_.isZero()) windows.setFrame(window_, originalFrame_);
}

}  // namespace kv
