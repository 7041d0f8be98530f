#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/input/input_device.h"

struct xcb_connection_t;

namespace kv {

// Reads the keyboard's modifier state from the X server's keyboard extension (XKB), on a
// connection of its own. One thread at a time.
class X11ModifierReader {
  public:
    // Null when the display cannot be reached or has no XKB. displayName: "" for $DISPLAY.
    static std::unique_ptr<X11ModifierReader> open(const std::string& displayName = {});
    ~X11ModifierReader();
    X11ModifierReader(const X11ModifierReader&) = delete;
    X11ModifierReader& operator=(const X11ModifierReader&) = delete;

    // Which modifiers are in effect now (held, latched or locked); nothing when the server does
    // not answer.
    std::optional<ModifierKeys> read();

  private:
    explicit X11ModifierReader(xcb_connection_t* c) : c_(c) {}
    xcb_connection_t* c_;
};

}  // namespace kv
