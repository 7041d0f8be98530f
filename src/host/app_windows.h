#pragma once

// The top-level windows as the application catalog and the text focus watcher see them: who owns
// each one, how big it is, and which one is active.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv {

struct AppWindow {
    std::uint32_t id = 0;
    std::int32_t pid = 0;      // 0 when the window does not tell
    std::string instanceName;  // WM_CLASS, first part
    std::string className;     // WM_CLASS, second part
    int width = 0;
    int height = 0;
    // An application window proper: not a dock, desktop, menu, notification or the like, and
    // not kept out of the task bar.
    bool ordinary = true;
};

class AppWindows {
public:
    virtual ~AppWindows() = default;
    // Every managed top-level window, minimised ones included, in the window manager's order.
    virtual std::vector<AppWindow> windows() = 0;
    // The process that owns the active window.
    virtual std::optional<std::int32_t> activePid() = 0;
    // Brings the window to the front with the keyboard focus; false when the request could not
    // be made.
    virtual bool activate(std::uint32_t window) = 0;
};

class WindowSystem;

// The window layer's lists, with the window classes and kinds read from the same X display.
// Use it on the thread that made the window system. Null for a null window system.
std::unique_ptr<AppWindows> makeAppWindows(std::shared_ptr<WindowSystem> windowSystem);

}  // namespace kv
