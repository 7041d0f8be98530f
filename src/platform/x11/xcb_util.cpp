/*
 * Opens X connections and looks up atoms, with Connection and Reply owning what xcb hands back.
 */
#include "platform/x11/xcb_util.h"

namespace kv::x11 {

Connection connect(const std::string& name, xcb_screen_t** screen) {
    int screenNumber = 0;
    Connection c(xcb_connect(name.empty() ? nullptr : name.c_str(), &screenNumber));
    // xcb_connect reports failure through an error state rather than null, and that object still
    // needs the disconnect Connection gives it.
    if (!c || xcb_connection_has_error(c.get())) return nullptr;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    // Stops early if the list runs out before screenNumber.
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return nullptr;
    *screen = it.data;
    return c;
}

xcb_atom_t internAtom(xcb_connection_t* c, std::string_view name, bool onlyIfExists) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, onlyIfExists, static_cast<std::uint16_t>(name.size()), name.data()),
        nullptr));
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace kv::x11
