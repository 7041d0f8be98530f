/*
 * Reads window state from X properties and changes it in one of two ways: a client message to the
 * root window when the window manager takes such requests, or a plain X request on the window
 * itself. Names are resolved through a cache of atoms, and values come back through two property
 * readers that turn a missing or wrongly typed property into nullopt. Queries block until the
 * server replies. Changes are sent unchecked, so their errors arrive later in the event queue,
 * which the public calls empty before they do their own work.
 */
#include "platform/windows/x11_window_system.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "platform/x11/xcb_util.h"

namespace kv {

namespace {

template <class T>
using Reply = x11::Reply<T>;

// The ICCCM value for an iconic window, both read from WM_STATE and sent in WM_CHANGE_STATE.
constexpr std::uint32_t kIconicState = 3;
// Source indication "pager": window managers honour such requests without focus-stealing
// checks, which is what a remote user's explicit action deserves.
constexpr std::uint32_t kSourcePager = 2;
// Counted in 32-bit units, as the length of a property request is. A longer list is cut off there,
// not rejected.
constexpr std::uint32_t kMaxListLength = 65536;
constexpr std::uint32_t kMaxTitleWords = 16384;  // 64 KiB

// X positions are signed 16-bit values. Clamping before rounding keeps the result in range: 40000
// becomes 32767. NaN would pass through the clamp, so callers must rule it out first.
int clampCoordinate(double v) { return int(std::lround(std::clamp(v, -32768.0, 32767.0))); }
// The lower bound is 1 because X refuses a window of zero width or height. A client width of 20 -
// 30 = -10 becomes 1.
int clampSize(double v) { return int(std::lround(std::clamp(v, 1.0, 32767.0))); }

// WM_NAME in STRING is ISO 8859-1.
std::string latin1ToUtf8(const std::string& s) {
    std::string out;
    for (unsigned char ch : s) {
        if (ch < 0x80) {
            out += char(ch);
        } else {
            // Two-byte UTF-8: the top two bits go into the first byte, the low six into the
            // second. For 0xe9, 0xc0 | 3 gives 0xc3 and 0x80 | 0x29 gives 0xa9.
            out += char(0xc0 | (ch >> 6));
            out += char(0x80 | (ch & 0x3f));
        }
    }
    return out;
}

}  // namespace

// Names already resolved on this connection. An atom keeps its value for as long as the server
// runs, so entries need no expiry.
struct X11WindowSystem::Atoms {
    std::unordered_map<std::string, std::uint32_t> byName;
};

Result<std::unique_ptr<X11WindowSystem>, X11WindowSystem::OpenError> X11WindowSystem::open() {
    xcb_screen_t* screen = nullptr;
    x11::Connection c = x11::connect({}, &screen);
    if (!c) return fail(OpenError::noDisplay);
    // release() hands the connection over to the new object, whose destructor then closes it. The
    // root size is the one reported at connection time.
    return std::unique_ptr<X11WindowSystem>(new X11WindowSystem(
        c.release(), screen->root, screen->width_in_pixels, screen->height_in_pixels));
}

X11WindowSystem::X11WindowSystem(xcb_connection_t* c, std::uint32_t root, int rootWidth,
                                 int rootHeight)
    : c_(c),
      root_(root),
      rootWidth_(rootWidth),
      rootHeight_(rootHeight),
      atoms_(std::make_unique<Atoms>()) {}

X11WindowSystem::~X11WindowSystem() {
    sync();  // requests the server has not read yet are lost when the connection closes
    xcb_disconnect(c_);
}

// Polling does not block, and each event is malloc'ed memory that the caller must free. Without
// regular draining the queue would grow for as long as the connection lives.
void X11WindowSystem::drainEvents() {
    // Only errors of unchecked requests come here (no events are selected); drop them.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) std::free(ev);
}

// A round trip whose answer is thrown away. The server handles one connection's requests in order,
// so once this reply is back, everything sent earlier has been processed. On a broken connection
// the reply is null, which free() accepts.
void X11WindowSystem::sync() {
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

// A failed lookup returns XCB_ATOM_NONE and is not cached, so the next call asks again. The
// property readers and clientMessage() check for that value.
std::uint32_t X11WindowSystem::atom(const char* name) {
    auto found = atoms_->byName.find(name);
    if (found != atoms_->byName.end()) return found->second;
    const xcb_atom_t a = x11::internAtom(c_, name);
    if (a != XCB_ATOM_NONE) atoms_->byName.emplace(name, a);
    return a;
}

// Reads at most `max` 32-bit values of a property. A missing property is reported with type None
// and so gives nullopt, while one that exists but holds nothing gives an empty vector. Callers
// therefore have to check for both before they index.
std::optional<std::vector<std::uint32_t>> X11WindowSystem::cardinals(WindowId w,
                                                                     std::uint32_t property,
                                                                     std::uint32_t type,
                                                                     std::uint32_t max) {
    if (w == 0 || property == XCB_ATOM_NONE) return std::nullopt;
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, property, type, 0, max), nullptr));
    if (!r || r->type != type || r->format != 32) return std::nullopt;
    const int bytesLength = xcb_get_property_value_length(r.get());
    if (bytesLength < 0) return std::nullopt;
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    // The length is in bytes and each value takes four in the reply: 16 bytes make 4 values.
    return std::vector<std::uint32_t>(values, values + bytesLength / 4);
}

// The counterpart of cardinals() for 8-bit data. The result is built from the reported length,
// since the property need not end in a zero byte.
std::optional<std::string> X11WindowSystem::bytes(WindowId w, std::uint32_t property,
                                                  std::uint32_t type) {
    if (w == 0 || property == XCB_ATOM_NONE) return std::nullopt;
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, w, property, type, 0, kMaxTitleWords), nullptr));
    if (!r || r->type != type || r->format != 8) return std::nullopt;
    const int length = xcb_get_property_value_length(r.get());
    if (length < 0) return std::nullopt;
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())), std::size_t(length));
}

// The manager stores the id of a window of its own on the root and the same id on that window, and
// both must agree. If the window is gone, the second read fails and the answer is false. Nothing
// is cached, because a manager can start or stop at any time.
bool X11WindowSystem::managerRunning() {
    drainEvents();
    const std::uint32_t check = atom("_NET_SUPPORTING_WM_CHECK");
    auto onRoot = cardinals(root_, check, XCB_ATOM_WINDOW, 1);
    if (!onRoot || onRoot->empty()) return false;
    // A stale check window left by a window manager that has gone away has no self-reference.
    auto onChild = cardinals((*onRoot)[0], check, XCB_ATOM_WINDOW, 1);
    return onChild && !onChild->empty() && (*onChild)[0] == (*onRoot)[0];
}

// The running check comes first because _NET_SUPPORTED stays on the root window after the manager
// that wrote it has exited.
bool X11WindowSystem::managerSupports(const char* atomName) {
    if (!managerRunning()) return false;
    auto supported = cardinals(root_, atom("_NET_SUPPORTED"), XCB_ATOM_ATOM, kMaxListLength);
    if (!supported) return false;
    return std::find(supported->begin(), supported->end(), atom(atomName)) != supported->end();
}

// Sends a request in the EWMH form: the event names window `w` but is delivered to the root, with
// the event masks under which a window manager listens there. No reply comes back, so true says
// only that the message was sent.
bool X11WindowSystem::clientMessage(WindowId w, std::uint32_t type, std::uint32_t d0,
                                    std::uint32_t d1, std::uint32_t d2, std::uint32_t d3,
                                    std::uint32_t d4) {
    if (type == XCB_ATOM_NONE) return false;
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = type;
    ev.data.data32[0] = d0;
    ev.data.data32[1] = d1;
    ev.data.data32[2] = d2;
    ev.data.data32[3] = d3;
    ev.data.data32[4] = d4;
    xcb_send_event(c_, 0, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&ev));
    // xcb buffers requests. Without the flush the message could wait until some later call needs a
    // reply.
    xcb_flush(c_);
    return true;
}

// The server answers an unknown id with an error, which shows up here as a null reply. The window
// may still disappear right after the check; errors from later requests then end up in
// drainEvents().
bool X11WindowSystem::exists(WindowId w) {
    if (w == 0) return false;
    Reply<xcb_get_window_attributes_reply_t> r(
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr));
    return bool(r);
}

// Viewable is stricter than mapped: the ancestors have to be mapped as well.
bool X11WindowSystem::isViewable(WindowId w) {
    if (w == 0) return false;
    Reply<xcb_get_window_attributes_reply_t> r(
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr));
    return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
}

// A window without the property simply has no states, so callers can search the result without a
// separate check.
std::vector<std::uint32_t> X11WindowSystem::states(WindowId w) {
    return cardinals(w, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 64)
        .value_or(std::vector<std::uint32_t>{});
}

std::vector<WindowId> X11WindowSystem::windows(WindowOrder order) {
    drainEvents();
    const char* name =
        order == WindowOrder::stacking ? "_NET_CLIENT_LIST_STACKING" : "_NET_CLIENT_LIST";
    // The manager's list is returned even when it is empty. The fallback below gives stacking
    // order whichever order was asked for.
    if (auto list = cardinals(root_, atom(name), XCB_ATOM_WINDOW, kMaxListLength)) return *list;
    // No window manager: the mapped top-level windows, bottom to top.
    std::vector<WindowId> out;
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr));
    if (!tree) return out;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int n = xcb_query_tree_children_length(tree.get());
    for (int i = 0; i < n; ++i) {
        Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(
            c_, xcb_get_window_attributes(c_, children[i]), nullptr));
        // Override-redirect windows are typically menus and tooltips that bypass window
        // management, and input-only windows show nothing. A window closed since the tree was read
        // has a null reply and is skipped.
        if (a && a->map_state == XCB_MAP_STATE_VIEWABLE && !a->override_redirect &&
            a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT)
            out.push_back(children[i]);
    }
    return out;
}

std::optional<std::string> X11WindowSystem::title(WindowId w) {
    drainEvents();
    // The UTF-8 name is preferred. The older property counts only when its type is STRING, since
    // the conversion assumes Latin-1.
    if (auto t = bytes(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"))) return t;
    if (auto t = bytes(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING)) return latin1ToUtf8(*t);
    return std::nullopt;
}

std::optional<std::int32_t> X11WindowSystem::processId(WindowId w) {
    drainEvents();
    auto v = cardinals(w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 1);
    // Zero and anything above the int32 range are refused, so the cast cannot yield a negative id:
    // 0xffffffff would otherwise become -1.
    if (!v || v->empty() || (*v)[0] == 0 || (*v)[0] > 0x7fffffffu) return std::nullopt;
    return std::int32_t((*v)[0]);
}

std::optional<WindowId> X11WindowSystem::activeWindow() {
    drainEvents();
    // When the manager publishes this property its answer is final: 0 means that no window is
    // active, and the input focus is not consulted. The focus serves only when the property cannot
    // be read.
    if (auto v = cardinals(root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 1)) {
        if (v->empty() || (*v)[0] == 0) return std::nullopt;
        return (*v)[0];
    }
    Reply<xcb_get_input_focus_reply_t> f(
        xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    // None and PointerRoot are special focus modes, not window ids.
    if (!f || f->focus == XCB_NONE || f->focus == XCB_INPUT_FOCUS_POINTER_ROOT || f->focus == root_)
        return std::nullopt;
    return f->focus;
}

// The order matters: first the window's desktop, then the activation or the map and raise, then
// the keyboard focus, and last a sync.
bool X11WindowSystem::activate(WindowId w) {
    drainEvents();
    if (!exists(w)) return false;
    if (managerSupports("_NET_ACTIVE_WINDOW")) {
        // Some window managers (openbox among them) only flag a window on another desktop
        // instead of activating it; going to its desktop first works with all of them.
        const auto desktop = desktopOf(w);
        const auto current = currentDesktop();
        // A window shown on all desktops needs no switch, and its marker value is not a usable
        // index.
        if (desktop && current && *desktop != kAllDesktops && *desktop != *current)
            setCurrentDesktop(*desktop);
        clientMessage(w, atom("_NET_ACTIVE_WINDOW"), kSourcePager, XCB_CURRENT_TIME,
                      activeWindow().value_or(0));
    } else {
        // Mapping comes before raising, so a window that was unmapped is shown too. Mapping one
        // that is already mapped changes nothing.
        xcb_map_window(c_, w);
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    }
    // The window manager focuses the window in its own time; input posted right after must
    // not go to the previous window.
    if (isViewable(w)) xcb_set_input_focus(c_, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME);
    // Input may be posted over another connection, and the server promises no order between
    // connections. Waiting here makes sure the focus request has been processed first.
    sync();
    return true;
}

bool X11WindowSystem::raise(WindowId w) {
    drainEvents();
    if (!exists(w)) return false;
    // No sibling is named, so "above" means above all the others in the stack. Neither path asks
    // for focus or a change of desktop.
    if (managerSupports("_NET_RESTACK_WINDOW"))
        return clientMessage(w, atom("_NET_RESTACK_WINDOW"), kSourcePager, XCB_NONE,
                             XCB_STACK_MODE_ABOVE);
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(c_);
    return true;
}

bool X11WindowSystem::isOnScreen(WindowId w) {
    drainEvents();
    if (!isViewable(w)) return false;
    auto s = states(w);
    // Being viewable is not enough: a manager may keep a minimised window mapped and mark it only
    // with the hidden state.
    return std::find(s.begin(), s.end(), atom("_NET_WM_STATE_HIDDEN")) == s.end();
}

bool X11WindowSystem::isMinimized(WindowId w) {
    drainEvents();
    auto s = states(w);
    if (std::find(s.begin(), s.end(), atom("_NET_WM_STATE_HIDDEN")) != s.end()) return true;
    const std::uint32_t wmState = atom("WM_STATE");
    // WM_STATE uses its own atom as its type, and its first value is the state. This covers
    // managers that do not set the hidden state.
    auto v = cardinals(w, wmState, wmState, 2);
    return v && !v->empty() && (*v)[0] == kIconicState;
}

bool X11WindowSystem::setMinimized(WindowId w, bool minimized) {
    drainEvents();
    if (!exists(w)) return false;
    if (minimized) {
        // WM_CHANGE_STATE belongs to ICCCM, not EWMH, so a running manager is enough and the list
        // of supported atoms is not consulted.
        if (managerRunning()) return clientMessage(w, atom("WM_CHANGE_STATE"), kIconicState);
        xcb_unmap_window(c_, w);
    } else {
        // Mapping an iconic window is the ICCCM request to make it normal again.
        xcb_map_window(c_, w);
    }
    xcb_flush(c_);
    return true;
}

bool X11WindowSystem::isFullScreen(WindowId w) {
    drainEvents();
    auto s = states(w);
    return std::find(s.begin(), s.end(), atom("_NET_WM_STATE_FULLSCREEN")) != s.end();
}

bool X11WindowSystem::setFullScreen(WindowId w, bool fullScreen) {
    drainEvents();
    // Full screen has no plain X fallback: without a manager that announces the state the call
    // fails.
    if (!exists(w) || !managerSupports("_NET_WM_STATE_FULLSCREEN")) return false;
    // The first value is the action, 1 to add the state and 0 to remove it. The 0 after the state
    // atom means there is no second state to change.
    return clientMessage(w, atom("_NET_WM_STATE"), fullScreen ? 1 : 0,
                         atom("_NET_WM_STATE_FULLSCREEN"), 0, kSourcePager);
}

std::optional<FrameExtents> X11WindowSystem::frameExtents(WindowId w) {
    drainEvents();
    auto v = cardinals(w, atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 4);
    if (!v || v->size() < 4) return std::nullopt;
    // The cap keeps the int arithmetic in frame() and setFrame() from overflowing on absurd
    // property values.
    auto side = [](std::uint32_t x) { return int(std::min<std::uint32_t>(x, 32767)); };
    return FrameExtents{side((*v)[0]), side((*v)[1]), side((*v)[2]), side((*v)[3])};
}

std::optional<Rect> X11WindowSystem::frame(WindowId w) {
    drainEvents();
    if (w == 0) return std::nullopt;
    // Both requests go out before either reply is awaited, so the two answers cost one round trip.
    auto geometryCookie = xcb_get_geometry(c_, w);
    auto translateCookie = xcb_translate_coordinates(c_, w, root_, 0, 0);
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, geometryCookie, nullptr));
    Reply<xcb_translate_coordinates_reply_t> t(
        xcb_translate_coordinates_reply(c_, translateCookie, nullptr));
    if (!g || !t) return std::nullopt;
    const FrameExtents e = frameExtents(w).value_or(FrameExtents{});
    const int border = g->border_width;
    // The translated point is the client's origin inside its border, so border and decorations are
    // taken off the position and added to the size. A borderless 800x600 client at 105,130 with
    // extents 5, 5, 30, 5 (left, right, top, bottom) has its frame at 100,100, sized 810x635.
    return Rect{double(t->dst_x - border - e.left), double(t->dst_y - border - e.top),
                double(g->width + 2 * border + e.left + e.right),
                double(g->height + 2 * border + e.top + e.bottom)};
}

bool X11WindowSystem::setFrame(WindowId w, const Rect& outer) {
    drainEvents();
    // Non-finite values have to be refused before the clamping and rounding below, which give no
    // meaningful integer for NaN.
    if (!std::isfinite(outer.x) || !std::isfinite(outer.y) || !std::isfinite(outer.width) ||
        !std::isfinite(outer.height) || outer.isEmpty() || !exists(w))
        return false;
    const FrameExtents e = frameExtents(w).value_or(FrameExtents{});
    const int x = clampCoordinate(outer.x);
    const int y = clampCoordinate(outer.y);
    // The manager and X both take the client's size, so the decorations come off: 810 - 5 - 5
    // leaves 800.
    const int width = clampSize(outer.width - e.left - e.right);
    const int height = clampSize(outer.height - e.top - e.bottom);
    if (managerSupports("_NET_MOVERESIZE_WINDOW")) {
        // North-west gravity: x and y place the outer frame's corner; sizes are the client's.
        constexpr std::uint32_t kNorthWest = 1;
        // Bits 8 to 11 mark x, y, width and height as present, and the source sits from bit 12 up.
        // Together with the gravity the word is 0x2f01.
        constexpr std::uint32_t kAllFields = 0xf << 8;
        return clientMessage(w, atom("_NET_MOVERESIZE_WINDOW"),
                             kNorthWest | kAllFields | (kSourcePager << 12), std::uint32_t(x),
                             std::uint32_t(y), std::uint32_t(width), std::uint32_t(height));
    }
    // A plain configure request places the client itself, so the left and top decorations are
    // added: 100,100 becomes 105,130. The values must follow the order of the mask bits: x, y,
    // width, height.
    const std::uint32_t values[] = {std::uint32_t(x + e.left), std::uint32_t(y + e.top),
                                    std::uint32_t(width), std::uint32_t(height)};
    xcb_configure_window(c_, w,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    xcb_flush(c_);
    return true;
}

std::vector<Monitor> X11WindowSystem::monitors() {
    drainEvents();
    std::vector<Monitor> out;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_randr_id);
    if (ext && ext->present) {
        Reply<xcb_randr_query_version_reply_t> v(
            xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
        // The monitor list arrived with RandR 1.5. A server that answers 1.4 is left to the root
        // window fallback.
        if (v && (v->major_version > 1 || v->minor_version >= 5)) {
            // The last argument asks for active monitors only.
            Reply<xcb_randr_get_monitors_reply_t> r(
                xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, root_, 1), nullptr));
            if (r) {
                for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem;
                     xcb_randr_monitor_info_next(&it)) {
                    if (it.data->width == 0 || it.data->height == 0) continue;
                    out.push_back(Monitor{Rect{double(it.data->x), double(it.data->y),
                                               double(it.data->width), double(it.data->height)},
                                          it.data->primary != 0});
                }
            }
        }
    }
    // Keeps the promise of at least one entry, whichever step above failed.
    if (out.empty())
        out.push_back(Monitor{Rect{0, 0, double(rootWidth_), double(rootHeight_)}, true});
    return out;
}

std::optional<Rect> X11WindowSystem::workArea() {
    drainEvents();
    auto v = cardinals(root_, atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL, 4 * 1024);
    if (!v || v->size() < 4) return std::nullopt;
    // The property holds four values per desktop, so desktop 2 starts at index 8. If the list is
    // too short for that, the first area is used: with only 4 values, 8 + 4 exceeds 4 and the
    // index returns to 0.
    std::size_t at = 4 * std::size_t(currentDesktop().value_or(0));
    if (at + 4 > v->size()) at = 0;
    // Signed: a work area may start left of or above the root window's origin.
    auto coord = [](std::uint32_t u) { return double(std::int32_t(u)); };
    const Rect r{coord((*v)[at]), coord((*v)[at + 1]), double((*v)[at + 2]), double((*v)[at + 3])};
    if (r.isEmpty()) return std::nullopt;
    return r;
}

std::optional<std::uint32_t> X11WindowSystem::desktopCount() {
    drainEvents();
    auto v = cardinals(root_, atom("_NET_NUMBER_OF_DESKTOPS"), XCB_ATOM_CARDINAL, 1);
    if (!v || v->empty()) return std::nullopt;
    return (*v)[0];
}

std::optional<std::uint32_t> X11WindowSystem::currentDesktop() {
    drainEvents();
    auto v = cardinals(root_, atom("_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL, 1);
    if (!v || v->empty()) return std::nullopt;
    return (*v)[0];
}

bool X11WindowSystem::setCurrentDesktop(std::uint32_t index) {
    auto count = desktopCount();
    // With 4 desktops the indices 0 to 3 pass. When the count cannot be read, nothing is sent.
    if (!count || index >= *count) return false;
    return clientMessage(root_, atom("_NET_CURRENT_DESKTOP"), index, XCB_CURRENT_TIME);
}

std::optional<std::uint32_t> X11WindowSystem::desktopOf(WindowId w) {
    drainEvents();
    auto v = cardinals(w, atom("_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 1);
    if (!v || v->empty()) return std::nullopt;
    // 0xffffffff passes through unchanged and equals kAllDesktops, so compare before using the
    // result as an index.
    return (*v)[0];
}

}  // namespace kv
