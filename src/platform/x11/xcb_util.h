#pragma once

// Small helpers over xcb shared by the X11 layers.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace kv::x11 {

// xcb hands out replies allocated with malloc.
struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

// Opens a connection ("" for $DISPLAY); null when the server cannot be reached. screen gets the
// default screen.
Connection connect(const std::string& name, xcb_screen_t** screen);

xcb_atom_t internAtom(xcb_connection_t* c, std::string_view name, bool onlyIfExists = false);

// Whether a request that has no reply was accepted (waits for the server).
inline bool accepted(xcb_connection_t* c, xcb_void_cookie_t cookie) {
    Reply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
    return !error;
}

}  // namespace kv::x11
