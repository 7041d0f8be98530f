#pragma once

#include <memory>

#include "platform/runtime/result.h"
#include "platform/windows/window_system.h"

struct xcb_connection_t;

namespace kv {

// Window management over the EWMH and ICCCM conventions, on its own connection to $DISPLAY.
// Without a window manager the few requests that need one fall back to plain X requests.
class X11WindowSystem final : public WindowSystem {
  public:
    enum class OpenError { noDisplay };

    static Result<std::unique_ptr<X11WindowSystem>, OpenError> open();
    ~X11WindowSystem() override;
    X11WindowSystem(const X11WindowSystem&) = delete;
    X11WindowSystem& operator=(const X11WindowSystem&) = delete;

    std::vector<WindowId> windows(WindowOrder order) override;
    std::optional<std::string> title(WindowId w) override;
    std::optional<std::int32_t> processId(WindowId w) override;
    std::optional<WindowId> activeWindow() override;
    bool activate(WindowId w) override;
    bool raise(WindowId w) override;
    bool isOnScreen(WindowId w) override;
    bool isMinimized(WindowId w) override;
    bool setMinimized(WindowId w, bool minimized) override;
    bool isFullScreen(WindowId w) override;
    bool setFullScreen(WindowId w, bool fullScreen) override;
    std::optional<Rect> frame(WindowId w) override;
    std::optional<FrameExtents> frameExtents(WindowId w) override;
    bool setFrame(WindowId w, const Rect& outer) override;
    std::vector<Monitor> monitors() override;
    std::optional<Rect> workArea() override;
    std::optional<std::uint32_t> desktopCount() override;
    std::optional<std::uint32_t> currentDesktop() override;
    bool setCurrentDesktop(std::uint32_t index) override;
    std::optional<std::uint32_t> desktopOf(WindowId w) override;

    // True when a window manager that follows EWMH is running.
    bool managerRunning();
    // True when such a window manager announces the request or state.
    bool managerSupports(const char* atomName);

  private:
    struct Atoms;
    X11WindowSystem(xcb_connection_t* c, std::uint32_t root, int rootWidth, int rootHeight);
    void drainEvents();
    std::uint32_t atom(const char* name);
    std::optional<std::vector<std::uint32_t>> cardinals(WindowId w, std::uint32_t property,
                                                        std::uint32_t type, std::uint32_t max);
    std::optional<std::string> bytes(WindowId w, std::uint32_t property, std::uint32_t type);
    std::vector<std::uint32_t> states(WindowId w);
    bool isViewable(WindowId w);
    bool exists(WindowId w);
    bool clientMessage(WindowId w, std::uint32_t type, std::uint32_t d0, std::uint32_t d1 = 0,
                       std::uint32_t d2 = 0, std::uint32_t d3 = 0, std::uint32_t d4 = 0);
    void sync();

    xcb_connection_t* c_;
    std::uint32_t root_;
    int rootWidth_;
    int rootHeight_;
    std::unique_ptr<Atoms> atoms_;
};

}  // namespace kv
