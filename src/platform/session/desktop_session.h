#pragma once

#include <memory>
#include <string>

namespace kv::session {

// Display sleep held off from creation to destruction. It keeps its own hold on the services, so
// it may outlive the DesktopSession that took it.
class IdleInhibition {
  public:
    virtual ~IdleInhibition() = default;
    // Whether any service took the inhibition.
    virtual bool active() const = 0;
};

// The login session and the desktop's screen saver as far as display sleep and the lock go. A
// service that the machine lacks is skipped without a word. Main thread only.
class DesktopSession {
  public:
    virtual ~DesktopSession() = default;

    // Asks every service that can hold off display sleep; reason is shown to the user.
    virtual std::unique_ptr<IdleInhibition> inhibitIdle(const std::string& reason) = 0;

    // Locked when the login session says so; an active screen saver alone does not count (it may
    // only blank). Answers at once from what logind last reported and asks it again in the
    // background.
    virtual bool isLocked() = 0;

    // Tells the screen savers that the user did something, as input would; does not wait.
    virtual void declareUserActivity() = 0;
};

// logind on the system bus, org.freedesktop.ScreenSaver and org.gnome.ScreenSaver on the session
// bus. Services are never started for this, and each call waits at most a second.
std::unique_ptr<DesktopSession> openDBusDesktopSession();

}  // namespace kv::session
