#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/input_injector.h"
#include "platform/runtime/queue.h"
#include "platform/windows/window_system.h"
#include "protocol/messages/input_event.h"

namespace kv {

// Sits between the session and the injector while one application's window is streamed: input
// passes straight through while the window is on screen; otherwise it is held back, the window
// is brought forward, and the held input is replayed once the window shows (or dropped with a
// notice when it does not). Pointer motion is never held: it would replay as a jump.
//
// Runs on the queue it is given (the main queue). A wait in progress refers to the injector it
// was started with: clear the target before that injector goes away.
class WindowFocusGuard {
  public:
    struct Target {
        std::int32_t pid = 0;
        WindowId window = 0;
        // Extra raise step of the owner's own, called after the window was activated.
        std::function<void()> raise;
    };

    static constexpr int kChecks = 40;
    static constexpr Duration kCheckInterval = std::chrono::milliseconds(50);
    static constexpr Duration kSettleTime = std::chrono::milliseconds(120);
    static const std::string kNoticeText;

    WindowFocusGuard(WindowSystem& windows, Queue& queue);
    ~WindowFocusGuard();
    WindowFocusGuard(const WindowFocusGuard&) = delete;
    WindowFocusGuard& operator=(const WindowFocusGuard&) = delete;

    void setTarget(std::optional<Target> target);
    void deliver(const InputEvent& event, InputInjector& injector);
    void setOnNotice(std::function<void(const std::string&)> onNotice);

    bool isSwitching() const;
    std::size_t heldCount() const;

  private:
    struct State;
    static void check(const std::weak_ptr<State>& weak, std::int64_t epoch, int attempt);
    std::shared_ptr<State> state_;
};

}  // namespace kv
