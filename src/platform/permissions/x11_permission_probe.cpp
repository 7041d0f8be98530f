/*
 * Each check opens what it needs, tries it and lets it go before returning, so nothing is cached
 * and a changed session shows at the next call. The X checks connect to display_ and wait for the
 * server's reply; the accessibility check goes through the session bus to a second, private bus
 * connection. The calls block their thread.
 */
#include <xcb/xcb.h>

#include <QAtomicInteger>
#include <QDBusConnection>
#include <QDBusMessage>

#include "platform/permissions/permission_probe.h"
#include "platform/x11/xcb_util.h"

namespace kv {

namespace {

class X11PermissionProbe final : public PermissionProbe {
  public:
    explicit X11PermissionProbe(std::string displayName) : display_(std::move(displayName)) {}

    bool displayReachable() override {
        xcb_screen_t* screen = nullptr;
        // The connection is a temporary and ends with this statement; the screen is not used.
        return x11::connect(display_, &screen) != nullptr;
    }

    Outcome readScreen() override {
        xcb_screen_t* screen = nullptr;
        x11::Connection x = x11::connect(display_, &screen);
        if (!x) return {false, "display X non raggiungibile"};
        xcb_generic_error_t* error = nullptr;
        auto cookie =
            xcb_get_image(x.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, 1, 1, ~0u);
        x11::Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(x.get(), cookie, &error));
        // xcb hands over the error as allocated memory, so it gets an owner before the first
        // return. The raw pointer stays valid for the message below. If the connection breaks,
        // both reply and error can be null, and the text then has no number.
        x11::Reply<xcb_generic_error_t> held(error);
        if (reply) return {true, {}};
        std::string why = "lettura dello schermo rifiutata dal server X";
        if (error) why += " (errore " + std::to_string(int(error->error_code)) + ")";
        return {false, why};
    }

    bool inputInjection() override {
        xcb_screen_t* screen = nullptr;
        x11::Connection x = x11::connect(display_, &screen);
        if (!x) return false;
        static constexpr char kName[] = "XTEST";
        // The protocol takes the name's length without the terminating zero: 6 - 1 = 5. An unknown
        // extension still gets a reply, so `present` has to be read too.
        auto cookie = xcb_query_extension(x.get(), sizeof kName - 1, kName);
        x11::Reply<xcb_query_extension_reply_t> reply(
            xcb_query_extension_reply(x.get(), cookie, nullptr));
        return reply && reply->present;
    }

    bool accessibilityBus() override {
        QDBusConnection session = QDBusConnection::sessionBus();
        if (!session.isConnected()) return false;
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
            QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
        // Only look: starting the bus is the user's choice, not a side effect of a check.
        call.setAutoStartService(false);
        const QDBusMessage reply = session.call(call, QDBus::Block, kCallTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
            return false;
        }
        const QString address = reply.arguments().first().toString();
        if (address.isEmpty()) return false;
        // connectToBus() returns the existing connection when a name is already in use, so each
        // probe takes a new one: kv-a11y-probe-0, then -1. Relaxed order is enough, as just
        // uniqueness matters.
        static QAtomicInteger<int> counter;
        const QString name = QStringLiteral("kv-a11y-probe-%1").arg(counter.fetchAndAddRelaxed(1));
        bool connected = false;
        {
            // The inner scope drops this reference before disconnectFromBus(), since Qt keeps a
            // connection open while a QDBusConnection still refers to it.
            QDBusConnection bus = QDBusConnection::connectToBus(address, name);
            connected = bus.isConnected();
        }
        QDBusConnection::disconnectFromBus(name);
        return connected;
    }

  private:
    // Limits the wait for GetAddress, not the connection to the address it returns.
    static constexpr int kCallTimeoutMs = 1000;
    std::string display_;
};

}  // namespace

std::unique_ptr<PermissionProbe> makeX11PermissionProbe(std::string displayName) {
    return std::make_unique<X11PermissionProbe>(std::move(displayName));
}

}  // namespace kv
