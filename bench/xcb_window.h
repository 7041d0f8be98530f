#pragma once

// A mapped window of one colour on the benchmarks' X display.

#include <xcb/xcb.h>

#include <cstdint>

namespace kv::bench {

// Override-redirect keeps a window manager from moving or decorating it.
inline xcb_window_t mapWindow(xcb_connection_t* c, const xcb_screen_t* s, int x, int y, int w,
                              int h, std::uint32_t rgb, bool overrideRedirect = true) {
    const xcb_window_t id = xcb_generate_id(c);
    const std::uint32_t values[] = {rgb, 1};
    xcb_create_window(
        c, XCB_COPY_FROM_PARENT, id, s->root, static_cast<std::int16_t>(x),
        static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
        0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
        XCB_CW_BACK_PIXEL | (overrideRedirect ? XCB_CW_OVERRIDE_REDIRECT : 0), values);
    xcb_map_window(c, id);
    return id;
}

}  // namespace kv::bench
