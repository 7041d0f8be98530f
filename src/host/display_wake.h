#pragma once

#include <functional>
#include <memory>

#include "platform/runtime/queue.h"

namespace kv {

namespace capture {
class DisplayServer;
}
namespace session {
class DesktopSession;
}

// Keeps the display awake while a stream runs, lights it before a stream starts, and tells
// whether the login session's screen is locked. Built on the desktop session (logind and the
// screen savers) and the X server's display power; a piece that a machine lacks is skipped
// without a word. Lives on the main thread.
class DisplayWake {
  public:
    // Display sleep held off from creation to destruction: a logind "idle" inhibitor, a screen
    // saver inhibition and regular resets of the X server's idle timer, whichever exist.
    class KeepOn {
      public:
        ~KeepOn();
        KeepOn(const KeepOn&) = delete;
        KeepOn& operator=(const KeepOn&) = delete;
        // Whether any of the services took the inhibition.
        bool active() const;

      private:
        friend class DisplayWake;
        struct Holds;
        explicit KeepOn(std::unique_ptr<Holds> holds);
        std::unique_ptr<Holds> holds_;
    };

    // A running wake(); cancelling it makes it finish at once.
    class WakeTask {
      public:
        virtual ~WakeTask() = default;
        virtual void cancel() = 0;
    };

    static constexpr int kWakePasses = 12;
    static constexpr Duration kWakePause = std::chrono::milliseconds(250);
    static constexpr Duration kIdleResetInterval = std::chrono::seconds(30);

    // display may be null (no X server). The first form uses the desktop session over D-Bus;
    // session may be null (none at all).
    DisplayWake(Queue& mainQueue, std::shared_ptr<capture::DisplayServer> display);
    DisplayWake(Queue& mainQueue, std::shared_ptr<capture::DisplayServer> display,
                std::shared_ptr<session::DesktopSession> session);
    ~DisplayWake();
    DisplayWake(const DisplayWake&) = delete;
    DisplayWake& operator=(const DisplayWake&) = delete;

    std::unique_ptr<KeepOn> keepOn();

    // Locked when logind's session says so; a screen saver that is active but may only blank
    // does not count. Answers at once from what logind last reported and asks it again in the
    // background.
    bool isScreenLocked();

    // Declares user activity, then checks up to kWakePasses times for an active display, pausing
    // kWakePause after each check that finds none. done runs on the main queue, always.
    std::shared_ptr<WakeTask> wake(std::function<void()> done);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv
