#pragma once

// The X keysyms of the remote keyboard's codes and named keys, where the two sides of this
// program that turn them into X keys agree: the server's input injection and the VNC client.
// Devices send Mac virtual key codes; a code names a key position, which maps to the symbol that
// position carries on a US layout. Each side adds the rows where it differs (the command keys,
// help, the keys only the server knows) over these.

#include <array>
#include <cstdint>
#include <span>

#include "platform/input/input_device.h"
#include "protocol/messages/input_event.h"

namespace kv::key_codes {

struct Row {
    std::uint16_t code;
    KeySym sym;
};

// Every virtual key code a table names is below this; 0 marks a code without a keysym.
inline constexpr std::size_t kCodeCount = 128;
using Table = std::array<KeySym, kCodeCount>;

// The shared rows, then `own` over them.
Table tableWith(std::span<const Row> own);

KeySym forSpecialKey(SpecialKey key);

// The code of a modifier's left key, the one pressed for it.
std::uint16_t forModifier(KeyModifier m);

}  // namespace kv::key_codes
