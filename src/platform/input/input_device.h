#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kv {

// An X keysym: the symbol a key produces, independent of which key carries it.
using KeySym = std::uint32_t;

// A position on the root window, in pixels, origin at the top left, y downwards.
struct RootPoint {
    int x = 0;
    int y = 0;
    bool operator==(const RootPoint&) const = default;
};

// The modifier keys in effect on the keyboard, by what they mean rather than by X's Mod1…Mod5.
struct ModifierKeys {
    bool shift = false;
    bool control = false;
    bool alt = false;
    bool super = false;
    bool operator==(const ModifierKeys&) const = default;
};

// Synthesised pointer and keyboard input that the session's applications cannot tell from the
// machine's own devices. Not thread-safe: use an instance only on the thread that created it.
class InputDevice {
  public:
    virtual ~InputDevice() = default;

    // Where the pointer is now; nothing when it cannot be read.
    virtual std::optional<RootPoint> pointerPosition() = 0;
    virtual void movePointer(RootPoint p) = 0;
    // X button numbers: 1 left, 2 middle, 3 right, 4 and 5 wheel up and down, 6 and 7 wheel
    // left and right. Other numbers are ignored.
    virtual void button(unsigned number, bool down) = 0;
    // Presses or releases the key that carries the keysym in the current keyboard mapping,
    // whatever its level; a keysym no key carries is put on a spare key for as long as needed.
    // False when no key could be found or borrowed.
    virtual bool key(KeySym sym, bool down) = 0;
    // Types the code points in order, each producing exactly that character whatever modifiers
    // or caps lock are in effect. Code points without a key symbol (most control characters)
    // are skipped.
    virtual void type(std::u32string_view text) = 0;
};

}  // namespace kv
