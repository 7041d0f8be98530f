/*
 * Lists application windows with their process, class names, size and whether they are ordinary,
 * and activates them. Most facts come from the shared WindowSystem; class names and window kind
 * are read by WindowTraitsReader over its own X connection. windows() passes one list of ids to
 * both sources and joins the results by index, so the order of that list must not change in
 * between. The connection is opened by the first read and replaced by a later read if it broke.
 */
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "host/app_windows.h"
#include "platform/windows/window_system.h"

#include "platform/x11/xcb_util.h"

namespace kv {

namespace {

template <class T>
using XcbReply = x11::Reply<T>;

// Each value is the position of its name in kAtomNames, so both lists must change together.
// isOrdinary also scans typeDesktop to typeDnd as one range: only kinds that are not ordinary
// belong between them.
enum AtomIndex {
    netWmWindowType,
    netWmState,
    netWmStateSkipTaskbar,
    typeNormal,
    typeDialog,
    typeDesktop,
    typeDock,
    typeToolbar,
    typeMenu,
    typeUtility,
    typeSplash,
    typeDropdownMenu,
    typePopupMenu,
    typeTooltip,
    typeNotification,
    typeCombo,
    typeDnd,
    atomCount,
};

constexpr std::array<const char*, atomCount> kAtomNames = {
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_STATE",
    "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
};

// WM_CLASS and the window's kind: the few reads the window layer does not offer, on a
// connection of their own.
class WindowTraitsReader {
public:
    // The defaults are what the caller gets when nothing could be read: empty names, and a window
    // that counts as ordinary rather than being filtered out.
    struct Traits {
        std::string instanceName;
        std::string className;
        bool ordinary = true;
    };

    ~WindowTraitsReader() {
        if (c_) xcb_disconnect(c_);
    }

    // The result has one entry per id, in the same order, even when the connection fails. All
    // requests are sent before the first reply is awaited, so many windows cost about one round
    // trip instead of three each.
    std::vector<Traits> read(const std::vector<WindowId>& ids) {
        std::vector<Traits> out(ids.size());
        if (!connected()) return out;
        struct Cookies {
            xcb_get_property_cookie_t wmClass, type, state;
        };
        std::vector<Cookies> cookies;
        cookies.reserve(ids.size());
        for (WindowId w : ids) {
            // Lengths are in units of four bytes: up to 1024 bytes of WM_CLASS, and up to 32 atoms
            // for each of the other two.
            cookies.push_back({
                xcb_get_property(c_, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
                xcb_get_property(c_, 0, w, atoms_[netWmWindowType], XCB_ATOM_ATOM, 0, 32),
                xcb_get_property(c_, 0, w, atoms_[netWmState], XCB_ATOM_ATOM, 0, 32),
            });
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
            XcbReply<xcb_get_property_reply_t> cls = reply(cookies[i].wmClass);
            if (cls && cls->format == 8) {
                const char* p = static_cast<const char*>(xcb_get_property_value(cls.get()));
                const std::string raw(p, xcb_get_property_value_length(cls.get()));
                // WM_CLASS holds two strings, each ended by a NUL: "xterm\0XTerm\0" gives instance
                // "xterm" and class "XTerm". Without a NUL the whole value becomes the instance
                // name and the class stays empty.
                const auto nul = raw.find('\0');
                out[i].instanceName = raw.substr(0, nul);
                if (nul != std::string::npos) {
                    const std::string rest = raw.substr(nul + 1);
                    out[i].className = rest.substr(0, rest.find('\0'));
                }
            }
            out[i].ordinary = isOrdinary(atomValues(cookies[i].type), atomValues(cookies[i].state));
        }
        return out;
    }

private:
    // Connects on first use and again after the connection broke.
    bool connected() {
        if (c_ && !xcb_connection_has_error(c_)) return true;
        if (c_) xcb_disconnect(c_);
        c_ = xcb_connect(nullptr, nullptr);
        // xcb_connect returns an object even when it fails, so the error has to be asked for. The
        // failed object stays in c_, and the next call disconnects it and tries again.
        if (xcb_connection_has_error(c_)) return false;
        std::array<xcb_intern_atom_cookie_t, atomCount> cookies;
        // Atoms are numbered by the server, so they are looked up again for each new connection.
        // As in read, requests go out together before replies are collected.
        for (int i = 0; i < atomCount; ++i)
            cookies[i] = xcb_intern_atom(c_, 0, std::strlen(kAtomNames[i]), kAtomNames[i]);
        for (int i = 0; i < atomCount; ++i) {
            xcb_generic_error_t* error = nullptr;
            XcbReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c_, cookies[i], &error));
            std::free(error);
            atoms_[i] = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        }
        return !xcb_connection_has_error(c_);
    }

    // Errors (a window destroyed meanwhile) are taken here so they never pile up as events.
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_cookie_t cookie) {
        xcb_generic_error_t* error = nullptr;
        XcbReply<xcb_get_property_reply_t> r(xcb_get_property_reply(c_, cookie, &error));
        std::free(error);
        return r;
    }

    std::vector<xcb_atom_t> atomValues(xcb_get_property_cookie_t cookie) {
        XcbReply<xcb_get_property_reply_t> r = reply(cookie);
        // A property that is not set comes back as a reply with type none and format 0; this test
        // turns it into an empty list, as it does a failed read.
        if (!r || r->type != XCB_ATOM_ATOM || r->format != 32) return {};
        const auto* p = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
        // The value length is in bytes and an atom takes four: 12 bytes are 3 atoms.
        return std::vector<xcb_atom_t>(p, p + xcb_get_property_value_length(r.get()) / 4);
    }

    bool isOrdinary(const std::vector<xcb_atom_t>& types, const std::vector<xcb_atom_t>& state) {
        // The skip-taskbar state is tested first and so overrides the type, even for a normal
        // window or a dialog.
        for (xcb_atom_t s : state)
            if (s == atoms_[netWmStateSkipTaskbar]) return false;
        // The first type the window manager knows decides; none at all means a normal window.
        for (xcb_atom_t t : types) {
            // A type that matches neither this test nor the range below is passed over: an unknown
            // type followed by a dock gives false, and a list of unknown types only gives true.
            if (t == atoms_[typeNormal] || t == atoms_[typeDialog]) return true;
            for (int i = typeDesktop; i <= typeDnd; ++i)
                if (t == atoms_[i]) return false;
        }
        return true;
    }

    xcb_connection_t* c_ = nullptr;
    std::array<xcb_atom_t, atomCount> atoms_{};
};

class X11AppWindows final : public AppWindows {
public:
    explicit X11AppWindows(std::shared_ptr<WindowSystem> ws) : ws_(std::move(ws)) {}

    std::vector<AppWindow> windows() override {
        const std::vector<WindowId> ids = ws_->windows(WindowOrder::creation);
        const auto traits = traits_.read(ids);
        std::vector<AppWindow> out;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto frame = ws_->frame(ids[i]);
            // Skipping here does not disturb the pairing, because ids and traits share the index i
            // and only out gets shorter.
            if (!frame) continue;  // gone meanwhile
            AppWindow w;
            w.id = ids[i];
            // 0 stands for a process that could not be determined.
            w.pid = ws_->processId(ids[i]).value_or(0);
            w.instanceName = traits[i].instanceName;
            w.className = traits[i].className;
            w.ordinary = traits[i].ordinary;
            w.width = static_cast<int>(frame->width);
            w.height = static_cast<int>(frame->height);
            out.push_back(std::move(w));
        }
        return out;
    }

    std::optional<std::int32_t> activePid() override {
        auto active = ws_->activeWindow();
        if (!active) return std::nullopt;
        auto pid = ws_->processId(*active);
        if (!pid || *pid <= 0) return std::nullopt;
        return pid;
    }

    bool activate(std::uint32_t window) override { return ws_->activate(window); }

  private:
    std::shared_ptr<WindowSystem> ws_;
    WindowTraitsReader traits_;
};

}  // namespace

std::unique_ptr<AppWindows> makeAppWindows(std::shared_ptr<WindowSystem> windowSystem) {
    // Refusing null here lets X11AppWindows use ws_ without checking it.
    if (!windowSystem) return nullptr;
    return std::make_unique<X11AppWindows>(std::move(windowSystem));
}

}  // namespace kv
