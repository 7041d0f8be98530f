#pragma once

// The platform pieces the program's models run on (the X desktop, the keychains, the cloud,
// Avahi, notifications), made when the role first needs them and kept for the life of the
// process. Main thread only; create it after the application object.

#include <memory>

#include "app/app_delegate.h"

namespace kv {
class QtScheduler;

class LiveServices {
  public:
    LiveServices(QtScheduler& scheduler, UserDefaults& defaults);
    ~LiveServices();
    LiveServices(const LiveServices&) = delete;
    LiveServices& operator=(const LiveServices&) = delete;

    // Opens the X display the server drives (the window system, input injection with XTEST
    // where the X server has it); false, with the reason on standard error, when there is none.
    bool openDesktop();

    // The delegate's environment with these services behind its factories.
    AppDelegate::Environment delegateEnvironment();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv
