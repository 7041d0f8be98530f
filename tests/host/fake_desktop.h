/*
 * Plays both the input device and the window system in memory, so a test can drive code that moves
 * the pointer, types or arranges windows and then compare what it did. Calls that act append a
 * line of text to one shared log, so the order between input and window actions is kept, while
 * queries leave no trace. Tests set up the state through the public fields and addWindow(), and
 * read the log directly or through take().
 */
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/input/input_device.h"
#include "platform/input/keysyms.h"
#include "platform/windows/window_system.h"

namespace kv::test {

// A desktop that records what is done to it, one line per action, in order.
class FakeDesktop final : public InputDevice, public WindowSystem {
  public:
    struct Window {
        std::int32_t pid = 0;
        bool onScreen = true;
        bool minimized = false;
        bool fullScreen = false;
        Rect frame;
        FrameExtents extents;
    };

    std::vector<std::string> log;
    // Reset this to play a desktop where the pointer's position is unknown.
    std::optional<RootPoint> pointer = RootPoint{0, 0};
    std::map<WindowId, Window> windowMap;
    std::vector<WindowId> stacking;  // bottom to top
    std::optional<WindowId> active;
    std::vector<Monitor> monitorList{Monitor{{0, 0, 1920, 1080}, true}};
    std::optional<Rect> area;
    // While this is unset, currentDesktop() has no answer either, whatever the field below holds.
    std::optional<std::uint32_t> desktops;
    std::uint32_t desktop = 0;

    // Puts the window on top of the stack without logging it. Each id should be added once: a
    // repeat replaces the window but lists its id twice.
    void addWindow(WindowId id, Window w) {
        windowMap[id] = w;
        stacking.push_back(id);
    }
    // Hands over the log and leaves it empty, so the next comparison sees only what was done
    // since.
    std::vector<std::string> take() { return std::exchange(log, {}); }

    // Gives readable key names for the log. Table names come first, then printable ASCII, whose
    // keysyms equal their character codes, so 0x61 is "a". Anything else is written in hex,
    // including the space, as "0x20".
    static std::string name(KeySym s) {
        static const std::map<KeySym, std::string> names{
            {keysym::Shift_L, "Shift_L"},     {keysym::Shift_R, "Shift_R"},
            {keysym::Control_L, "Control_L"}, {keysym::Alt_L, "Alt_L"},
            {keysym::Super_L, "Super_L"},     {keysym::Super_R, "Super_R"},
            {keysym::Caps_Lock, "Caps_Lock"}, {keysym::Next, "Next"},
            {keysym::Return, "Return"},       {keysym::Tab, "Tab"},
            {keysym::BackSpace, "BackSpace"}, {keysym::Escape, "Escape"}};
        if (auto it = names.find(s); it != names.end()) return it->second;
        if (s > 0x20 && s < 0x7f) return std::string(1, char(s));
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%x", unsigned(s));
        return buf;
    }

    // InputDevice
    std::optional<RootPoint> pointerPosition() override { return pointer; }
    void movePointer(RootPoint p) override {
        pointer = p;
        log.push_back("move " + std::to_string(p.x) + "," + std::to_string(p.y));
    }
    void button(unsigned n, bool down) override {
        log.push_back("button " + std::to_string(n) + (down ? " down" : " up"));
    }
    bool key(KeySym s, bool down) override {
        log.push_back("key " + name(s) + (down ? " down" : " up"));
        return true;
    }
    // Logs the whole text as one line, encoded as UTF-8 by hand. The length grows with the code
    // point: U+00E9 gives the bytes c3 a9, U+20AC gives e2 82 ac, and U+1F600 gives f0 9f 98 80.
    void type(std::u32string_view text) override {
        std::string utf8;
        for (char32_t c : text) {
            if (c < 0x80) {
                utf8 += char(c);
            } else if (c < 0x800) {
                utf8 += char(0xc0 | (c >> 6));
                utf8 += char(0x80 | (c & 0x3f));
            } else if (c < 0x10000) {
                utf8 += char(0xe0 | (c >> 12));
                utf8 += char(0x80 | ((c >> 6) & 0x3f));
                utf8 += char(0x80 | (c & 0x3f));
            } else {
                utf8 += char(0xf0 | (c >> 18));
                utf8 += char(0x80 | ((c >> 12) & 0x3f));
                utf8 += char(0x80 | ((c >> 6) & 0x3f));
                utf8 += char(0x80 | (c & 0x3f));
            }
        }
        log.push_back("type " + utf8);
    }

    // WindowSystem
    std::vector<WindowId> windows(WindowOrder) override { return stacking; }
    std::optional<std::string> title(WindowId) override { return std::nullopt; }
    std::optional<std::int32_t> processId(WindowId w) override {
        auto it = windowMap.find(w);
        if (it == windowMap.end()) return std::nullopt;
        return it->second.pid;
    }
    std::optional<WindowId> activeWindow() override { return active; }
    // An unknown window is still logged and becomes the active one; only the result, false, tells
    // it apart. Stacking and the minimized state stay as they were.
    bool activate(WindowId w) override {
        log.push_back("activate " + std::to_string(w));
        active = w;
        return windowMap.count(w) > 0;
    }
    // Only logged: the stacking list does not change, so a later windows() call gives the old
    // order.
    bool raise(WindowId w) override {
        log.push_back("raise " + std::to_string(w));
        return true;
    }
    // count() is asked first because operator[] would add a default window for an unknown id.
    bool isOnScreen(WindowId w) override { return windowMap.count(w) && windowMap[w].onScreen; }
    bool isMinimized(WindowId w) override { return windowMap.count(w) && windowMap[w].minimized; }
    // Changes the minimized flag but not onScreen, so a test that needs both must set the other
    // itself. An unknown id gets a default entry in the map, though not in the stack.
    bool setMinimized(WindowId w, bool m) override {
        log.push_back(std::string(m ? "minimize " : "unminimize ") + std::to_string(w));
        windowMap[w].minimized = m;
        return true;
    }
    bool isFullScreen(WindowId w) override { return windowMap.count(w) && windowMap[w].fullScreen; }
    bool setFullScreen(WindowId w, bool f) override {
        log.push_back(std::string(f ? "fullscreen " : "unfullscreen ") + std::to_string(w));
        windowMap[w].fullScreen = f;
        return true;
    }
    std::optional<Rect> frame(WindowId w) override {
        if (!windowMap.count(w)) return std::nullopt;
        return windowMap[w].frame;
    }
    std::optional<FrameExtents> frameExtents(WindowId w) override {
        if (!windowMap.count(w)) return std::nullopt;
        return windowMap[w].extents;
    }
    // %g leaves out trailing zeros, so window 5 at 10,20 with size 800 by 600 is logged as "frame
    // 5 10,20 800x600". The frame is stored exactly as asked, with no limit from the monitor or
    // work area.
    bool setFrame(WindowId w, const Rect& r) override {
        char buf[128];
        std::snprintf(buf, sizeof buf, "frame %u %g,%g %gx%g", unsigned(w), r.x, r.y, r.width,
                      r.height);
        log.push_back(buf);
        windowMap[w].frame = r;
        return true;
    }
    std::vector<Monitor> monitors() override { return monitorList; }
    std::optional<Rect> workArea() override { return area; }
    std::optional<std::uint32_t> desktopCount() override { return desktops; }
    std::optional<std::uint32_t> currentDesktop() override {
        if (!desktops) return std::nullopt;
        return desktop;
    }
    // The index is stored without comparing it to the desktop count.
    bool setCurrentDesktop(std::uint32_t i) override {
        log.push_back("desktop " + std::to_string(i));
        desktop = i;
        return true;
    }
    // Every window is on desktop 0, so after a switch to another desktop none of them is on the
    // current one.
    std::optional<std::uint32_t> desktopOf(WindowId) override { return 0; }
};

}  // namespace kv::test
