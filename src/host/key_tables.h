#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/input/input_device.h"
#include "protocol/messages/input_event.h"
#include "protocol/messages/key_codes.h"

// How the remote keyboard's names and codes become X keysyms. Devices send Mac virtual key codes;
// a code names a key position, so each maps to the symbol that position carries on a US layout.
namespace kv::keys {

// Keysym of a virtual key code; nothing for codes without an X counterpart (the fn key).
std::optional<KeySym> forVirtualKey(std::uint16_t code);

// Named keys have the same keysyms as in the VNC client.
using key_codes::forSpecialKey;

// The modifier key pressed for a modifier of a key or text event. Command is the Super key: the
// same position on the keyboard, and distinct from control so no shortcut collapses into another.
KeySym forModifier(KeyModifier m);

// The virtual key codes that count as that modifier being held (left and right keys).
std::span<const std::uint16_t> virtualKeysOf(KeyModifier m);

// The modifier a held virtual key code stands for, if it is one of the eight modifier keys.
std::optional<KeyModifier> modifierOfVirtualKey(std::uint16_t code);

inline constexpr std::uint16_t kCapsLockVirtualKey = 57;

// The characters that can be typed with modifiers held: lowercase letters, digits and the
// unshifted punctuation of a US keyboard, space, tab and line feed. Nothing for the others.
std::optional<KeySym> forShortcutCharacter(char32_t c);

}  // namespace kv::keys
