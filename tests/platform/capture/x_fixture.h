/*
 * Requests are queued on one xcb connection, and the calls that draw or move something end in
 * sync(), so the server has handled them when they return and a capture through another connection
 * can see the result. The constructor connects and picks the screen whose root the window and
 * pointer calls use, so a test checks ok() before the rest. Windows stay until destroy(), or until
 * the destructor closes the connection and the server frees what it made. Colours go to the server
 * as raw pixel values, so 0xRRGGBB holds on a visual laid out that way.
 */
#pragma once

// Draws on the test's X display with a connection of its own, as another application would.

#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/capture/geometry.h"

namespace kv::test {

class XDraw {
  public:
    XDraw() {
        // The null name takes the display from DISPLAY. xcb_connect returns an object even when it
        // fails, so the failure shows in ok() and the destructor still has something to release.
        c_ = xcb_connect(nullptr, nullptr);
        // A new iterator stands on the first screen, whatever screen number the display name
        // carries.
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    }
    ~XDraw() { xcb_disconnect(c_); }
    XDraw(const XDraw&) = delete;
    XDraw& operator=(const XDraw&) = delete;

    bool ok() const { return !xcb_connection_has_error(c_) && screen_; }
    xcb_connection_t* connection() const { return c_; }
    xcb_window_t root() const { return screen_->root; }

    // A shown window filled with rgb (0xRRGGBB).
    xcb_window_t window(capture::Rect r, std::uint32_t rgb) {
        const xcb_window_t w = xcb_generate_id(c_);
        // The values must follow the order of their mask bits, lowest first: the background pixel
        // comes before the event mask.
        const std::uint32_t values[] = {rgb, XCB_EVENT_MASK_EXPOSURE};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root,
                          static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                          static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height),
                          0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c_, w);
        sync();
        // The background pixel lets the server repaint parts uncovered later; this fill draws the
        // same colour once more as an ordinary drawing request.
        fill(w, {0, 0, r.width, r.height}, rgb);
        return w;
    }

    void fill(xcb_drawable_t d, capture::Rect r, std::uint32_t rgb) {
        const xcb_gcontext_t gc = xcb_generate_id(c_);
        xcb_create_gc(c_, gc, d, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t rect{static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                                   static_cast<std::uint16_t>(r.width),
                                   static_cast<std::uint16_t>(r.height)};
        xcb_poly_fill_rectangle(c_, d, gc, 1, &rect);
        // Requests of one connection are handled in order, so the rectangle is drawn before its
        // context goes away.
        xcb_free_gc(c_, gc);
        sync();
    }

    void setTitleAndPid(xcb_window_t w, const std::string& title, std::uint32_t pid) {
        // Format 8 counts the length in bytes, which is what size() gives for UTF-8 text; the pid
        // below is one item of format 32.
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"),
                            8, static_cast<std::uint32_t>(title.size()), title.data());
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL,
                            32, 1, &pid);
        sync();
    }

    // One of the X core cursor font's shapes (34 crosshair, 68 left_ptr, 150 watch).
    void setCursor(xcb_window_t w, std::uint16_t glyph) {
        const xcb_font_t font = xcb_generate_id(c_);
        xcb_open_font(c_, font, 6, "cursor");
        const xcb_cursor_t cursor = xcb_generate_id(c_);
        // In the cursor font the glyph after a shape is its mask, so 68 is drawn through 69. The
        // colours are black on white.
        xcb_create_glyph_cursor(c_, cursor, font, font, glyph, glyph + 1, 0, 0, 0, 0xffff, 0xffff,
                                0xffff);
        xcb_change_window_attributes(c_, w, XCB_CW_CURSOR, &cursor);
        // The window keeps the cursor in use, so its id and the font can be released at once.
        xcb_free_cursor(c_, cursor);
        xcb_close_font(c_, font);
        sync();
    }

    // Through the input devices, as a user's mouse moves it: unlike a warp, the server's raw
    // motion events tell it.
    void move(int x, int y) {
        // The detail 0 makes the coordinates absolute; 1 would make them relative to the pointer.
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root,
                            static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
        sync();
    }

    void warp(int x, int y) {
        // With no source window the warp has no condition, and x and y count from the root's
        // corner.
        xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                         static_cast<std::int16_t>(y));
        sync();
    }

    // Negative positions survive the cast: -5 becomes 0xFFFFFFFB, whose low 16 bits the server
    // reads as -5 again.
    void move(xcb_window_t w, capture::Rect r) {
        const std::uint32_t values[] = {
            static_cast<std::uint32_t>(r.x), static_cast<std::uint32_t>(r.y),
            static_cast<std::uint32_t>(r.width), static_cast<std::uint32_t>(r.height)};
        xcb_configure_window(c_, w,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             values);
        sync();
    }

    void destroy(xcb_window_t w) {
        xcb_destroy_window(c_, w);
        sync();
    }

    // Waits until the server has handled everything sent so far.
    void sync() {
        xcb_flush(c_);
        // The reply cannot come before the earlier requests are handled, so waiting for it is the
        // barrier; a flush alone would just send them.
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        // Drop the exposure events this connection asked for.
        while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) std::free(e);
    }

  private:
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        // Without a reply the atom is 0, which X reads as none.
        const xcb_atom_t a = r ? r->atom : 0;
        std::free(r);
        return a;
    }

    xcb_connection_t* c_;
    xcb_screen_t* screen_ = nullptr;
};

}  // namespace kv::test
