#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kv::session {

// A hold on system sleep, kept from creation to destruction. It owns its link to the service, so
// it may outlive the SystemSleep that took it.
class SleepHold {
  public:
    virtual ~SleepHold() = default;
    // Whether the service granted it.
    virtual bool active() const = 0;
};

// The machine's sleep as the login manager runs it. Main thread only.
class SystemSleep {
  public:
    virtual ~SystemSleep() = default;

    // Keeps the system from going to sleep when idle; the display may still blank and the user
    // may still suspend by hand. The reason is shown by the system's tools.
    virtual std::unique_ptr<SleepHold> preventIdleSleep(const std::string& reason) = 0;

    // Makes any sleep wait, up to the system's limit, until the hold is dropped: the time to say
    // goodbye before the network goes.
    virtual std::unique_ptr<SleepHold> delaySleep(const std::string& reason) = 0;

    // Called with true just before the machine sleeps and with false once it woke. One handler;
    // an empty one stops the calls.
    virtual void setSleepHandler(std::function<void(bool goingToSleep)> handler) = 0;
};

// logind on the system bus; never started for this. Without it nothing is held or reported.
std::unique_ptr<SystemSleep> openLogindSystemSleep();

}  // namespace kv::session
