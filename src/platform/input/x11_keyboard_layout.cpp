/*
 * Turns a keycode into UTF-8 text by building an xkbcommon keymap and state from the X server's
 * core keyboard and looking up the key's unshifted symbol. The steps depend on each other in
 * order, and a failure in one returns an empty string. Nothing is kept between calls, so each
 * successful one pays for several round trips to the server.
 */
#include "platform/input/x11_keyboard_layout.h"

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <memory>

namespace kv {

namespace {
struct ContextFree {
    void operator()(xkb_context* p) const { xkb_context_unref(p); }
};
struct KeymapFree {
    void operator()(xkb_keymap* p) const { xkb_keymap_unref(p); }
};
struct StateFree {
    void operator()(xkb_state* p) const { xkb_state_unref(p); }
};
}  // namespace

std::string baseKeyText(xcb_connection_t* connection, std::uint32_t keycode) {
    if (connection == nullptr || xcb_connection_has_error(connection) != 0) return {};
    if (xkb_x11_setup_xkb_extension(
            connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
            XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr) == 0) {
        return {};
    }
    const std::int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
    if (device < 0) return {};
    std::unique_ptr<xkb_context, ContextFree> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!context) return {};
    std::unique_ptr<xkb_keymap, KeymapFree> keymap(xkb_x11_keymap_new_from_device(
        context.get(), connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) return {};
    std::unique_ptr<xkb_state, StateFree> state(
        xkb_x11_state_new_from_device(keymap.get(), connection, device));
    if (!state) return {};
    // The state picks the layout in effect for this key, which matters when several are loaded.
    const xkb_layout_index_t layout = xkb_state_key_get_layout(state.get(), keycode);
    if (layout == XKB_LAYOUT_INVALID) return {};
    const xkb_keysym_t* syms = nullptr;
    const int count = xkb_keymap_key_get_syms_by_level(keymap.get(), keycode, layout, 0, &syms);
    // A key with no symbol at this level, or with several at once, has no single character to
    // report.
    if (count != 1) return {};
    std::array<char, 16> text{};
    const int size = xkb_keysym_to_utf8(syms[0], text.data(), text.size());
    // The size counts the terminating zero; control characters give nothing a person typed.
    if (size <= 1 || static_cast<unsigned char>(text[0]) < 0x20 || text[0] == 0x7f) return {};
    // For "é" the size is 3, two bytes and the zero, so two are returned.
    return {text.data(), static_cast<std::size_t>(size - 1)};
}

}  // namespace kv
