#pragma once

#include <optional>

#include "platform/input/input_device.h"

// The X keysyms this code base names. Values are fixed by the X protocol (keysymdef.h).
namespace kv::keysym {

inline constexpr KeySym BackSpace = 0xff08;
inline constexpr KeySym Tab = 0xff09;
inline constexpr KeySym Clear = 0xff0b;
inline constexpr KeySym Pause = 0xff13;
inline constexpr KeySym Return = 0xff0d;
inline constexpr KeySym Hiragana_Katakana = 0xff27;
inline constexpr KeySym Eisu_toggle = 0xff30;
inline constexpr KeySym Escape = 0xff1b;
inline constexpr KeySym Home = 0xff50;
inline constexpr KeySym Left = 0xff51;
inline constexpr KeySym Up = 0xff52;
inline constexpr KeySym Right = 0xff53;
inline constexpr KeySym Down = 0xff54;
inline constexpr KeySym Prior = 0xff55;  // page up
inline constexpr KeySym Next = 0xff56;   // page down
inline constexpr KeySym End = 0xff57;
inline constexpr KeySym Insert = 0xff63;
inline constexpr KeySym Menu = 0xff67;
inline constexpr KeySym KP_Enter = 0xff8d;
inline constexpr KeySym KP_Multiply = 0xffaa;
inline constexpr KeySym KP_Add = 0xffab;
inline constexpr KeySym KP_Separator = 0xffac;
inline constexpr KeySym KP_Subtract = 0xffad;
inline constexpr KeySym KP_Decimal = 0xffae;
inline constexpr KeySym KP_Divide = 0xffaf;
inline constexpr KeySym KP_0 = 0xffb0;  // KP_1 ... KP_9 follow
inline constexpr KeySym KP_Equal = 0xffbd;
inline constexpr KeySym F1 = 0xffbe;  // F2 ... F35 follow
inline constexpr KeySym Shift_L = 0xffe1;
inline constexpr KeySym Shift_R = 0xffe2;
inline constexpr KeySym Control_L = 0xffe3;
inline constexpr KeySym Control_R = 0xffe4;
inline constexpr KeySym Caps_Lock = 0xffe5;
inline constexpr KeySym Meta_L = 0xffe7;
inline constexpr KeySym Meta_R = 0xffe8;
inline constexpr KeySym Alt_L = 0xffe9;
inline constexpr KeySym Alt_R = 0xffea;
inline constexpr KeySym Super_L = 0xffeb;
inline constexpr KeySym Super_R = 0xffec;
inline constexpr KeySym Delete = 0xffff;
inline constexpr KeySym AudioLowerVolume = 0x1008ff11;
inline constexpr KeySym AudioMute = 0x1008ff12;
inline constexpr KeySym AudioRaiseVolume = 0x1008ff13;

// The keysym that types a code point: Latin-1 characters have their own value, everything else
// the Unicode form 0x01000000 + code point. Tab, line feed and carriage return become Tab and
// Return; other control characters, surrogates and values past U+10FFFF have none.
inline std::optional<KeySym> forCodePoint(char32_t c) {
    if (c == U'\t') return Tab;
    if (c == U'\n' || c == U'\r') return Return;
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return std::nullopt;
    if (c <= 0xff) return KeySym(c);
    if ((c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff) return std::nullopt;
    return 0x01000000u + KeySym(c);
}

// The code point a keysym types, the inverse of forCodePoint for printable symbols.
inline std::optional<char32_t> toCodePoint(KeySym s) {
    if (s == Return || s == KP_Enter) return U'\n';
    if (s == Tab) return U'\t';
    if ((s >= 0x20 && s <= 0x7e) || (s >= 0xa0 && s <= 0xff)) return char32_t(s);
    if (s >= 0x01000100u && s <= 0x0110ffffu) return char32_t(s - 0x01000000u);
    return std::nullopt;
}

}  // namespace kv::keysym
