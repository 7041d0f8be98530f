#pragma once

#include <cstdint>
#include <string>

struct xcb_connection_t;

namespace kv {

// The text a key gives at its base level (no modifiers) in the keyboard's current layout and
// group, read through xkbcommon-x11 at each call so a layout switch applies at once; empty when
// the key gives no character or the X server has no XKB.
std::string baseKeyText(xcb_connection_t* connection, std::uint32_t keycode);

}  // namespace kv
