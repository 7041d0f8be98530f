#include "platform/input/x11_modifiers.h"

// xkb.h names a structure field "explicit", which C++ reserves.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wkeyword-macro"
#endif
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

#include <cstdint>
#include <vector>

#include "platform/input/keysyms.h"
#include "platform/x11/xcb_util.h"

namespace kv {

namespace {

using x11::Reply;

// Which of the eight X modifier bits carry Alt and Super differs between keymaps: the keys
// mapped to each bit tell.
struct ModifierBits {
    std::uint8_t alt = 0, super = 0;
};

ModifierBits modifierBits(xcb_connection_t* c) {
    ModifierBits bits;
    Reply<xcb_get_modifier_mapping_reply_t> modmap(
        xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> keymap(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, std::uint8_t(count)), nullptr));
    if (!modmap || !keymap) return bits;
    const int perModifier = modmap->keycodes_per_modifier;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modmap.get());
    const int perKeycode = keymap->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(keymap.get());
    const int symCount = xcb_get_keyboard_mapping_keysyms_length(keymap.get());
    // Shift, Lock and Control are fixed; Mod1 to Mod5 are whatever their keys say.
    for (int mod = 3; mod < 8; ++mod) {
        for (int i = 0; i < perModifier; ++i) {
            const xcb_keycode_t code = codes[mod * perModifier + i];
            if (code < setup->min_keycode) continue;
            const int row = (code - setup->min_keycode) * perKeycode;
            for (int level = 0; level < perKeycode && row + level < symCount; ++level) {
                const xcb_keysym_t sym = syms[row + level];
                using namespace keysym;
                if (sym == Alt_L || sym == Alt_R || sym == Meta_L || sym == Meta_R)
                    bits.alt |= std::uint8_t(1u << mod);
                if (sym == Super_L || sym == Super_R) bits.super |= std::uint8_t(1u << mod);
            }
        }
    }
    return bits;
}

}  // namespace

std::unique_ptr<X11ModifierReader> X11ModifierReader::open(const std::string& displayName) {
    xcb_screen_t* screen = nullptr;
    x11::Connection c = x11::connect(displayName, &screen);
    if (!c) return nullptr;
    Reply<xcb_xkb_use_extension_reply_t> xkb(xcb_xkb_use_extension_reply(
        c.get(), xcb_xkb_use_extension(c.get(), XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION),
        nullptr));
    if (!xkb || !xkb->supported) return nullptr;
    return std::unique_ptr<X11ModifierReader>(new X11ModifierReader(c.release()));
}

X11ModifierReader::~X11ModifierReader() { xcb_disconnect(c_); }

std::optional<ModifierKeys> X11ModifierReader::read() {
    Reply<xcb_xkb_get_state_reply_t> state(
        xcb_xkb_get_state_reply(c_, xcb_xkb_get_state(c_, XCB_XKB_ID_USE_CORE_KBD), nullptr));
    if (!state) return std::nullopt;
    // The keymap may have changed since the last look; a click's log line is rare enough to ask.
    const ModifierBits bits = modifierBits(c_);
    const std::uint8_t mods = state->mods;
    ModifierKeys keys;
    keys.shift = mods & XCB_MOD_MASK_SHIFT;
    keys.control = mods & XCB_MOD_MASK_CONTROL;
    keys.alt = mods & bits.alt;
    keys.super = mods & bits.super;
    return keys;
}

}  // namespace kv
