#pragma once

#include <cstdint>
#include <optional>

#include "platform/input/input_device.h"
#include "protocol/messages/input_event.h"

// Keysyms a VNC server receives for the remote keyboard's names and codes. Devices send Mac
// virtual key codes; an RFB server wants X keysyms, which both ends agree on.
namespace kv::vnc {

// The keysym of a virtual key code on the ANSI layout, nothing for codes without one here.
// Built once, on first use, from any thread. Named keys are key_codes::forSpecialKey.
std::optional<KeySym> keysymByKeyCode(std::uint16_t code);

// Command travels as Meta: what an RFB server on the Mac maps to its command key.
KeySym keysymForModifier(KeyModifier m);

// A typed character: Latin-1 as itself, everything else as 0x01000000 + the code point. Control
// characters go as their code (a line feed as 0x0A), as the server expects of typed text.
KeySym keysymForCharacter(char32_t c);

}  // namespace kv::vnc
