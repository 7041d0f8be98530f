#pragma once

#include <cstdint>
#include <optional>

#include "platform/runtime/result.h"
#include "platform/windows/window_system.h"

namespace kv {

enum class WindowResizeError {
    noWindow,       // the process has no window to stream
    invalidAspect,  // the requested aspect ratio is not a finite number within kMin..kMaxAspect
};

// Prepares one application's window for streaming: out of full screen and the minimised state,
// in front, and fitted into the usable area of its monitor with the aspect ratio the device
// asked for. Remembers the frame from before so the owner can put the window back.
class WindowResizer {
  public:
    static constexpr double kMargin = 8;
    static constexpr double kMinAspect = 1.0 / 16;
    static constexpr double kMaxAspect = 16;

    static Result<WindowResizer, WindowResizeError> prepare(WindowSystem& windows, std::int32_t pid,
                                                            double aspect);

    WindowId window() const { return window_; }
    // The outer frame before fitting; all zero when it could not be read.
    const Rect& originalFrame() const { return originalFrame_; }
    // Puts the window back to its original frame, unless that could not be read.
    void restore(WindowSystem& windows) const;

    // The window of the process to act on: its active window, else its topmost shown window,
    // else its topmost window.
    static std::optional<WindowId> targetWindow(WindowSystem& windows, std::int32_t pid);
    // The usable part (work area) of the monitor that holds the frame's centre; the primary
    // monitor when none does.
    static Rect visibleFrame(WindowSystem& windows, const Rect& frame);
    // The outer frame fitted into `visible` so that the client area inside `decorations` has the
    // aspect ratio (width over height); horizontally centred on `original` as far as the margins
    // allow and kMargin below the top.
    static Rect fittedFrame(const Rect& original, const Rect& visible, double aspect,
                            const FrameExtents& decorations = {});

  private:
    WindowResizer(WindowId window, Rect original) : window_(window), originalFrame_(original) {}
    WindowId window_;
    Rect originalFrame_;
};

}  // namespace kv
