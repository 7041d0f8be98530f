#pragma once

// A window of the test's own on the X display that records the input it receives, and turns
// key presses into text through the keyboard mapping as it stands when each press is read,
// the way an ordinary client does.

#include <unistd.h>
#include <xcb/xcb.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/input/keysyms.h"

namespace kv::test {

// Polls `done` until it holds or the timeout passes; for waiting on the X server and the window
// manager, which act in their own time.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5),
                      const std::function<void()>& meanwhile = {}) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (meanwhile) meanwhile();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class XRecorder {
  public:
    struct Event {
        std::uint8_t type = 0;  // XCB_BUTTON_PRESS, ...
        std::uint8_t detail = 0;
        std::uint32_t time = 0;
        int rootX = 0;
        int rootY = 0;
        std::uint16_t state = 0;
    };

    XRecorder(int x, int y, int width, int height, const std::string& title,
              std::uint32_t pid = std::uint32_t(getpid())) {
        c_ = xcb_connect(nullptr, nullptr);
        const xcb_setup_t* setup = xcb_get_setup(c_);
        xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
        root_ = screen->root;
        window_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {
            screen->white_pixel, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                     XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                     XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_FOCUS_CHANGE};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, std::int16_t(x),
                          std::int16_t(y), std::uint16_t(width), std::uint16_t(height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        // Ask the window manager to keep the requested position (WM_NORMAL_HINTS, USPosition).
        std::uint32_t hints[18] = {};
        hints[0] = 1 | 2;  // USPosition | USSize
        hints[1] = std::uint32_t(x);
        hints[2] = std::uint32_t(y);
        hints[3] = std::uint32_t(width);
        hints[4] = std::uint32_t(height);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NORMAL_HINTS,
                            XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_PID"),
                            XCB_ATOM_CARDINAL, 32, 1, &pid);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_NAME"),
                            atom("UTF8_STRING"), 8, std::uint32_t(title.size()), title.data());
        xcb_map_window(c_, window_);
        xcb_flush(c_);
        // The window manager maps it in its own time: seconds on a loaded machine, the first
        // window after it started the slowest. Input sent before then goes to the root window.
        waitUntil(
            [&] {
                pump();
                return mapped_;
            },
            std::chrono::seconds(30));
        refreshMapping();
    }
    ~XRecorder() {
        xcb_destroy_window(c_, window_);
        xcb_disconnect(c_);
    }
    XRecorder(const XRecorder&) = delete;
    XRecorder& operator=(const XRecorder&) = delete;

    xcb_window_t window() const { return window_; }
    // Whether the window is on the screen, so that input can reach it.
    bool shown() const { return mapped_; }
    xcb_connection_t* connection() const { return c_; }

    // Reads every event that has arrived.
    void pump() {
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
            handle(ev);
            std::free(ev);
        }
    }

    // Reads every event the server sent before now. Call it after a round trip on the
    // connection that caused the events, so the server has carried out those requests.
    void sync() {
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        pump();
    }

    // Gives the window the keyboard focus and waits until it has it. The request goes through
    // the window manager too: one still busy with earlier windows would otherwise move the
    // focus elsewhere afterwards.
    bool focus() {
        // Asked again now and then: a request made before the window manager has taken the
        // window on is dropped (and a focus change on an unmapped window fails).
        // The window manager can lag by seconds on a loaded machine after a run of keyboard
        // mapping changes (it grabs its keys again after each).
        int polls = 0;
        return waitUntil(
            [&] {
                if (polls++ % 40 == 0) requestFocus();
                auto* f = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
                const bool here = f && f->focus == window_;
                std::free(f);
                pump();
                return here && focused;
            },
            std::chrono::seconds(30));
    }

    // The window's top left corner on the root window.
    std::pair<int, int> origin() {
        xcb_translate_coordinates_reply_t* r = xcb_translate_coordinates_reply(
            c_, xcb_translate_coordinates(c_, window_, root_, 0, 0), nullptr);
        std::pair<int, int> out{r ? int(r->dst_x) : 0, r ? int(r->dst_y) : 0};
        std::free(r);
        return out;
    }

    std::u32string text;
    std::vector<Event> events;
    bool focused = false;

    std::vector<Event> ofType(std::uint8_t type) const {
        std::vector<Event> out;
        for (const Event& e : events)
            if (e.type == type) out.push_back(e);
        return out;
    }
    void clear() {
        text.clear();
        events.clear();
    }

  private:
    void requestFocus() {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = window_;
        ev.type = atom("_NET_ACTIVE_WINDOW");
        ev.data.data32[0] = 2;  // from a pager: no focus-stealing checks
        xcb_send_event(c_, 0, root_,
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&ev));
        xcb_set_input_focus(c_, XCB_INPUT_FOCUS_PARENT, window_, XCB_CURRENT_TIME);
        xcb_flush(c_);
    }

    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        return a;
    }

    void refreshMapping() {
        const xcb_setup_t* setup = xcb_get_setup(c_);
        min_ = setup->min_keycode;
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto* r = xcb_get_keyboard_mapping_reply(
            c_, xcb_get_keyboard_mapping(c_, min_, std::uint8_t(count)), nullptr);
        if (!r) return;
        per_ = r->keysyms_per_keycode;
        const xcb_keysym_t* s = xcb_get_keyboard_mapping_keysyms(r);
        syms_.assign(s, s + xcb_get_keyboard_mapping_keysyms_length(r));
        std::free(r);
    }

    KeySym translate(std::uint8_t keycode, std::uint16_t state) const {
        const std::size_t at = std::size_t(keycode - min_) * std::size_t(per_);
        if (per_ == 0 || at + std::size_t(per_) > syms_.size()) return 0;
        const bool shift = state & XCB_MOD_MASK_SHIFT;
        KeySym sym = syms_[at + (shift && per_ > 1 ? 1 : 0)];
        if (sym == 0) sym = syms_[at];
        // Caps lock inverts the case of letters (the XKB alphabetic rule).
        if ((state & XCB_MOD_MASK_LOCK) && sym < 0x80 && std::isalpha(int(sym)))
            sym = std::isupper(int(sym)) ? KeySym(std::tolower(int(sym)))
                                         : KeySym(std::toupper(int(sym)));
        return sym;
    }

    void handle(xcb_generic_event_t* ev) {
        switch (ev->response_type & 0x7f) {
            case XCB_MAP_NOTIFY:
                mapped_ = true;
                break;
            case XCB_UNMAP_NOTIFY:
                mapped_ = false;
                break;
            case XCB_FOCUS_IN:
                focused = true;
                break;
            case XCB_FOCUS_OUT:
                focused = false;
                break;
            case XCB_MAPPING_NOTIFY:
                if (reinterpret_cast<xcb_mapping_notify_event_t*>(ev)->request ==
                    XCB_MAPPING_KEYBOARD)
                    refreshMapping();
                break;
            case XCB_KEY_PRESS:
            case XCB_KEY_RELEASE:
            case XCB_BUTTON_PRESS:
            case XCB_BUTTON_RELEASE: {
                // Key and button events share one layout.
                auto* e = reinterpret_cast<xcb_key_press_event_t*>(ev);
                events.push_back(Event{std::uint8_t(ev->response_type & 0x7f), e->detail, e->time,
                                       e->root_x, e->root_y, e->state});
                if ((ev->response_type & 0x7f) == XCB_KEY_PRESS) {
                    const KeySym sym = translate(e->detail, e->state);
                    const bool modified =
                        e->state & (XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4);
                    if (auto c = keysym::toCodePoint(sym); c && !modified) text += *c;
                }
                break;
            }
            default:
                break;
        }
    }

    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_window_t window_ = 0;
    bool mapped_ = false;
    std::uint8_t min_ = 8;
    int per_ = 0;
    std::vector<KeySym> syms_;
};

}  // namespace kv::test
