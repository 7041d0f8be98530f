#include <xcb/dpms.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/capture/cursor_image.h"
#include "platform/capture/display_server.h"
#include "platform/x11/xcb_util.h"

namespace kv::capture {

bool CursorImage::isEmpty() const {
    if (width <= 0 || height <= 0 || pixels.empty()) return true;
    return std::all_of(pixels.begin(), pixels.end(),
                       [](std::uint32_t p) { return (p >> 24) == 0; });
}

std::optional<DisplayInfo> displayAt(const std::vector<DisplayInfo>& displays, Point p) {
    for (const auto& d : displays) {
        if (d.bounds.contains(p)) return d;
    }
    if (displays.empty()) return std::nullopt;
    return displays.front();
}

namespace {

using x11::Reply;

// Its own connection, so that reading its events never takes another caller's replies.
class X11PointerWatch final : public PointerWatch {
  public:
    // Null when the server lacks raw motion (XInput 2) or cursor notification (XFixes).
    static std::unique_ptr<X11PointerWatch> open(const std::string& name,
                                                 std::function<void(PointerChange)> onChange) {
        xcb_screen_t* screen = nullptr;
        auto c = x11::connect(name, &screen);
        if (!c) return nullptr;
        xcb_connection_t* c0 = c.get();
        const auto* xi = xcb_get_extension_data(c0, &xcb_input_id);
        const auto* xfixes = xcb_get_extension_data(c0, &xcb_xfixes_id);
        if (!xi || !xi->present || !xfixes || !xfixes->present) return nullptr;
        Reply<xcb_input_xi_query_version_reply_t> xiVersion(
            xcb_input_xi_query_version_reply(c0, xcb_input_xi_query_version(c0, 2, 2), nullptr));
        Reply<xcb_xfixes_query_version_reply_t> fixesVersion(
            xcb_xfixes_query_version_reply(c0, xcb_xfixes_query_version(c0, 4, 0), nullptr));
        if (!xiVersion || xiVersion->major_version < 2 || !fixesVersion) return nullptr;
        // Raw motion reaches every client that asks, grab or not, wherever the pointer is.
        struct {
            xcb_input_event_mask_t head;
            std::uint32_t mask;
        } motion{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
        if (!x11::accepted(c0,
                           xcb_input_xi_select_events_checked(c0, screen->root, 1, &motion.head)) ||
            !x11::accepted(c0, xcb_xfixes_select_cursor_input_checked(
                                   c0, screen->root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR)))
            return nullptr;
        return std::unique_ptr<X11PointerWatch>(new X11PointerWatch(
            std::move(c), xi->major_opcode, xfixes->first_event, std::move(onChange)));
    }

  private:
    X11PointerWatch(x11::Connection c, std::uint8_t xiOpcode, std::uint8_t xfixesEvent,
                    std::function<void(PointerChange)> onChange)
        : c_(std::move(c)),
          xiOpcode_(xiOpcode),
          xfixesEvent_(xfixesEvent),
          onChange_(std::move(onChange)),
          notifier_(xcb_get_file_descriptor(c_.get()), QSocketNotifier::Read) {
        QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { read(); });
    }

    void read() {
        xcb_connection_t* c = c_.get();
        PointerChange change;
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            const std::uint8_t type = e->response_type & 0x7f;
            if (type == XCB_GE_GENERIC &&
                reinterpret_cast<xcb_ge_generic_event_t*>(e)->extension == xiOpcode_)
                change.moved = true;
            else if (type == xfixesEvent_ + XCB_XFIXES_CURSOR_NOTIFY)
                change.shapeChanged = true;
            std::free(e);
        }
        // A server gone quiet for good would wake the notifier for ever.
        if (xcb_connection_has_error(c)) notifier_.setEnabled(false);
        if (change.moved || change.shapeChanged) onChange_(change);
    }

    x11::Connection c_;
    std::uint8_t xiOpcode_;
    std::uint8_t xfixesEvent_;
    std::function<void(PointerChange)> onChange_;
    QSocketNotifier notifier_;
};

class X11DisplayServer final : public DisplayServer {
  public:
    X11DisplayServer(std::string name, x11::Connection c, xcb_screen_t* screen)
        : name_(std::move(name)), c_(std::move(c)), screen_(screen), root_(screen->root) {
        xcb_connection_t* c0 = c_.get();
        // Extensions must be told which version the client speaks before their first use.
        if (xcb_get_extension_data(c0, &xcb_randr_id)->present) {
            Reply<xcb_randr_query_version_reply_t> v(
                xcb_randr_query_version_reply(c0, xcb_randr_query_version(c0, 1, 5), nullptr));
            randrMonitors_ = v && (v->major_version > 1 || v->minor_version >= 5);
        }
        if (xcb_get_extension_data(c0, &xcb_xfixes_id)->present) {
            Reply<xcb_xfixes_query_version_reply_t> v(
                xcb_xfixes_query_version_reply(c0, xcb_xfixes_query_version(c0, 4, 0), nullptr));
            xfixes_ = v != nullptr;
        }
        if (xcb_get_extension_data(c0, &xcb_dpms_id)->present) {
            Reply<xcb_dpms_get_version_reply_t> v(
                xcb_dpms_get_version_reply(c0, xcb_dpms_get_version(c0, 1, 1), nullptr));
            Reply<xcb_dpms_capable_reply_t> cap(
                xcb_dpms_capable_reply(c0, xcb_dpms_capable(c0), nullptr));
            dpms_ = v && cap && cap->capable;
        }
        clientListStacking_ = x11::internAtom(c0, "_NET_CLIENT_LIST_STACKING");
        clientList_ = x11::internAtom(c0, "_NET_CLIENT_LIST");
        wmPid_ = x11::internAtom(c0, "_NET_WM_PID");
        wmName_ = x11::internAtom(c0, "_NET_WM_NAME");
        utf8_ = x11::internAtom(c0, "UTF8_STRING");
        wmType_ = x11::internAtom(c0, "_NET_WM_WINDOW_TYPE");
        typeNormal_ = x11::internAtom(c0, "_NET_WM_WINDOW_TYPE_NORMAL");
        typeDialog_ = x11::internAtom(c0, "_NET_WM_WINDOW_TYPE_DIALOG");
        wmState_ = x11::internAtom(c0, "WM_STATE");
    }

    std::vector<DisplayInfo> displays() override {
        std::vector<DisplayInfo> out;
        xcb_connection_t* c = c_.get();
        if (xcb_connection_has_error(c)) return out;
        if (randrMonitors_) {
            Reply<xcb_randr_get_monitors_reply_t> r(
                xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root_, 1), nullptr));
            if (r) {
                for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem;
                     xcb_randr_monitor_info_next(&it)) {
                    const auto* m = it.data;
                    out.push_back({atomName(m->name), Rect{m->x, m->y, m->width, m->height},
                                   m->primary != 0});
                }
            }
        }
        if (out.empty()) {
            // The connection's setup holds the size at connect time; RandR may have changed it.
            Reply<xcb_get_geometry_reply_t> g(
                xcb_get_geometry_reply(c, xcb_get_geometry(c, root_), nullptr));
            out.push_back({"screen",
                           g ? Rect{0, 0, g->width, g->height}
                             : Rect{0, 0, screen_->width_in_pixels, screen_->height_in_pixels},
                           true});
        }
        return out;
    }

    std::optional<Point> pointerPosition() override {
        xcb_connection_t* c = c_.get();
        Reply<xcb_query_pointer_reply_t> r(
            xcb_query_pointer_reply(c, xcb_query_pointer(c, root_), nullptr));
        if (!r) return std::nullopt;
        return Point{static_cast<double>(r->root_x), static_cast<double>(r->root_y)};
    }

    std::optional<CursorImage> cursorImage() override {
        if (!xfixes_) return std::nullopt;
        return readCursorImage(c_.get());
    }

    std::vector<WindowInfo> windows() override {
        xcb_connection_t* c = c_.get();
        std::vector<xcb_window_t> stack = propertyWindows(root_, clientListStacking_);
        if (stack.empty()) stack = propertyWindows(root_, clientList_);
        if (stack.empty()) stack = topLevelClients();
        // Ask for everything first and read the answers after: one round trip, not one per window.
        struct Pending {
            xcb_window_t id;
            xcb_get_window_attributes_cookie_t attributes;
            xcb_get_geometry_cookie_t geometry;
            xcb_translate_coordinates_cookie_t origin;
            xcb_get_property_cookie_t pid, name, legacyName, type;
        };
        std::vector<Pending> pending;
        pending.reserve(stack.size());
        for (xcb_window_t w : stack) {
            pending.push_back({w, xcb_get_window_attributes(c, w), xcb_get_geometry(c, w),
                               xcb_translate_coordinates(c, w, root_, 0, 0),
                               xcb_get_property(c, 0, w, wmPid_, XCB_ATOM_CARDINAL, 0, 1),
                               xcb_get_property(c, 0, w, wmName_, utf8_, 0, 1024),
                               xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 1024),
                               xcb_get_property(c, 0, w, wmType_, XCB_ATOM_ATOM, 0, 16)});
        }
        std::vector<WindowInfo> out;
        for (auto& p : pending) {
            Reply<xcb_get_window_attributes_reply_t> a(
                xcb_get_window_attributes_reply(c, p.attributes, nullptr));
            Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, p.geometry, nullptr));
            Reply<xcb_translate_coordinates_reply_t> o(
                xcb_translate_coordinates_reply(c, p.origin, nullptr));
            Reply<xcb_get_property_reply_t> pid(xcb_get_property_reply(c, p.pid, nullptr));
            Reply<xcb_get_property_reply_t> name(xcb_get_property_reply(c, p.name, nullptr));
            Reply<xcb_get_property_reply_t> legacy(
                xcb_get_property_reply(c, p.legacyName, nullptr));
            Reply<xcb_get_property_reply_t> type(xcb_get_property_reply(c, p.type, nullptr));
            if (!a || !g || !o || a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
            WindowInfo info;
            info.id = p.id;
            info.frame = Rect{o->dst_x, o->dst_y, g->width, g->height};
            if (pid && pid->format == 32 && xcb_get_property_value_length(pid.get()) >= 4) {
                std::uint32_t v;
                std::memcpy(&v, xcb_get_property_value(pid.get()), 4);
                info.pid = static_cast<std::int32_t>(v);
            }
            info.title = propertyText(name.get());
            if (info.title.empty()) info.title = propertyText(legacy.get());
            if (type && type->format == 32 && xcb_get_property_value_length(type.get()) >= 4) {
                // The first type the window lists is its preferred one.
                xcb_atom_t first;
                std::memcpy(&first, xcb_get_property_value(type.get()), 4);
                info.normal = first == typeNormal_ || first == typeDialog_;
            }
            out.push_back(std::move(info));
        }
        std::reverse(out.begin(), out.end());
        return out;
    }

    std::optional<Rect> windowFrame(std::uint32_t window) override {
        xcb_connection_t* c = c_.get();
        auto gc = xcb_get_geometry(c, window);
        auto oc = xcb_translate_coordinates(c, window, root_, 0, 0);
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, gc, nullptr));
        Reply<xcb_translate_coordinates_reply_t> o(xcb_translate_coordinates_reply(c, oc, nullptr));
        if (!g || !o) return std::nullopt;
        return Rect{o->dst_x, o->dst_y, g->width, g->height};
    }

    void wakeDisplays() override {
        xcb_connection_t* c = c_.get();
        resetIdleTimer();
        if (dpms_) x11::accepted(c, xcb_dpms_force_level_checked(c, XCB_DPMS_DPMS_MODE_ON));
    }

    void resetIdleTimer() override {
        xcb_connection_t* c = c_.get();
        x11::accepted(c, xcb_force_screen_saver_checked(c, XCB_SCREEN_SAVER_RESET));
    }

    int activeDisplayCount() override {
        xcb_connection_t* c = c_.get();
        if (xcb_connection_has_error(c)) return 0;
        if (dpms_) {
            Reply<xcb_dpms_info_reply_t> info(xcb_dpms_info_reply(c, xcb_dpms_info(c), nullptr));
            if (info && info->state && info->power_level != XCB_DPMS_DPMS_MODE_ON) return 0;
        }
        return static_cast<int>(displays().size());
    }

    std::unique_ptr<PointerWatch> watchPointer(
        Queue& queue, std::function<void(PointerChange)> onChange) override {
        // The notifier wakes the thread it was made on, and only an event loop wakes it.
        if (QCoreApplication::instance() == nullptr || !queue.isCurrent()) return nullptr;
        return X11PointerWatch::open(name_, std::move(onChange));
    }

  private:
    std::string atomName(xcb_atom_t atom) {
        xcb_connection_t* c = c_.get();
        Reply<xcb_get_atom_name_reply_t> r(
            xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
        if (!r) return {};
        return std::string(xcb_get_atom_name_name(r.get()),
                           static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get())));
    }

    static std::string propertyText(xcb_get_property_reply_t* r) {
        if (!r || r->format != 8) return {};
        const auto* v = static_cast<const char*>(xcb_get_property_value(r));
        return std::string(v, static_cast<std::size_t>(xcb_get_property_value_length(r)));
    }

    std::vector<xcb_window_t> propertyWindows(xcb_window_t w, xcb_atom_t property) {
        std::vector<xcb_window_t> out;
        if (property == XCB_ATOM_NONE) return out;
        xcb_connection_t* c = c_.get();
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
            c, xcb_get_property(c, 0, w, property, XCB_ATOM_WINDOW, 0, 4096), nullptr));
        if (!r || r->format != 32) return out;
        const auto* v = static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
        out.assign(v, v + xcb_get_property_value_length(r.get()) / 4);
        return out;
    }

    // Without a window manager that lists its clients: the root's mapped children, or for a frame
    // that holds a client (WM_STATE), that client. Bottom to top, as the tree lists them.
    std::vector<xcb_window_t> topLevelClients() {
        std::vector<xcb_window_t> out;
        xcb_connection_t* c = c_.get();
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(c, xcb_query_tree(c, root_), nullptr));
        if (!tree) return out;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int n = xcb_query_tree_children_length(tree.get());
        for (int i = 0; i < n; ++i) {
            Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(
                c, xcb_get_window_attributes(c, children[i]), nullptr));
            if (!a || a->override_redirect || a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
            out.push_back(clientOf(children[i]));
        }
        return out;
    }

    xcb_window_t clientOf(xcb_window_t frame) {
        xcb_connection_t* c = c_.get();
        if (hasProperty(frame, wmState_)) return frame;
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(c, xcb_query_tree(c, frame), nullptr));
        if (!tree) return frame;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            if (hasProperty(children[i], wmState_)) return children[i];
        }
        return frame;
    }

    bool hasProperty(xcb_window_t w, xcb_atom_t property) {
        if (property == XCB_ATOM_NONE) return false;
        xcb_connection_t* c = c_.get();
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
            c, xcb_get_property(c, 0, w, property, XCB_ATOM_ANY, 0, 0), nullptr));
        return r && r->type != XCB_ATOM_NONE;
    }

    std::string name_;
    x11::Connection c_;
    xcb_screen_t* screen_;
    xcb_window_t root_;
    bool randrMonitors_ = false;
    bool xfixes_ = false;
    bool dpms_ = false;
    xcb_atom_t clientListStacking_, clientList_, wmPid_, wmName_, utf8_, wmType_, typeNormal_,
        typeDialog_, wmState_;
};

}  // namespace

Result<std::shared_ptr<DisplayServer>, DisplayServerError> openX11DisplayServer(
    const std::string& name) {
    xcb_screen_t* screen = nullptr;
    auto c = x11::connect(name, &screen);
    if (!c) return fail(DisplayServerError::unavailable);
    return std::shared_ptr<DisplayServer>(
        std::make_shared<X11DisplayServer>(name, std::move(c), screen));
}

}  // namespace kv::capture
