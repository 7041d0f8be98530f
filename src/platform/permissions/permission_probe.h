#pragma once

// What this X11 session lets a program do: read the screen, inject input, reach the
// accessibility bus. X11 asks no one, so these are plain checks, each a fresh look.

#include <memory>
#include <string>

namespace kv {

// The checks behind the permissions, each a fresh look at the session.
class PermissionProbe {
  public:
    struct Outcome {
        bool ok = false;
        std::string description;  // why not, in Italian, when !ok
    };

    virtual ~PermissionProbe() = default;
    // The X display can be reached.
    virtual bool displayReachable() = 0;
    // The X display can be reached and a 1x1 image of its root window can be read.
    virtual Outcome readScreen() = 0;
    // The X server has the XTEST extension.
    virtual bool inputInjection() = 0;
    // The accessibility bus's address comes from org.a11y.Bus and that bus accepts a connection.
    virtual bool accessibilityBus() = 0;
};

// displayName: the X display to check, $DISPLAY when empty.
std::unique_ptr<PermissionProbe> makeX11PermissionProbe(std::string displayName = {});

}  // namespace kv
