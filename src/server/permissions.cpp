#include "server/permissions.h"

#include <xcb/xcb.h>

#include <QAtomicInteger>
#include <QDBusConnection>
#include <QDBusMessage>
#include <cstdlib>
#include <cstring>

#include "platform/storage/storage.h"
#include "platform/x11/xcb_util.h"

namespace kv {

namespace {

class X11PermissionProbe final : public PermissionProbe {
  public:
    explicit X11PermissionProbe(std::string displayName) : display_(std::move(displayName)) {}

    bool displayReachable() override {
        xcb_screen_t* screen = nullptr;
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
        static QAtomicInteger<int> counter;
        const QString name = QStringLiteral("kv-a11y-probe-%1").arg(counter.fetchAndAddRelaxed(1));
        bool connected = false;
        {
            QDBusConnection bus = QDBusConnection::connectToBus(address, name);
            connected = bus.isConnected();
        }
        QDBusConnection::disconnectFromBus(name);
        return connected;
    }

  private:
    static constexpr int kCallTimeoutMs = 1000;
    std::string display_;
};

const char* text(bool b) { return b ? "true" : "false"; }

}  // namespace

std::unique_ptr<PermissionProbe> makeX11PermissionProbe(std::string displayName) {
    return std::make_unique<X11PermissionProbe>(std::move(displayName));
}

const QString Permissions::kScreenGuidance = QStringLiteral(
    "Korvaline non riesce a leggere lo schermo: serve una sessione X11 (Wayland non è "
    "supportato) e la variabile DISPLAY deve indicare il display di questa sessione.");
const QString Permissions::kAccessibilityGuidance = QStringLiteral(
    "Il bus di accessibilità non risponde: avvia at-spi-bus-launcher (pacchetto at-spi2-core) "
    "e attiva l'accessibilità delle applicazioni, per esempio con «gsettings set "
    "org.gnome.desktop.interface toolkit-accessibility true»; poi esci e rientra nella "
    "sessione.");
const QString Permissions::kInputGuidance = QStringLiteral(
    "Il server X non offre l'estensione XTEST: senza, clic e movimenti non arrivano. Avvia il "
    "server X senza disattivarla (niente «-extension XTEST»).");

Permissions::Permissions(std::unique_ptr<PermissionProbe> probe, Scheduler& scheduler,
                         QObject* parent)
    : QObject(parent),
      probe_(std::move(probe)),
      scheduler_(scheduler),
      self_(std::make_shared<Permissions*>(this)) {
    screenRecording_ = probe_->readScreen().ok;
    accessibility_ = probe_->accessibilityBus();
    canPostEvents_ = probe_->inputInjection();
}

Permissions::~Permissions() { *self_ = nullptr; }

void Permissions::refresh() {
    const bool screen = probe_->readScreen().ok;
    const bool a11y = probe_->accessibilityBus();
    const bool input = probe_->inputInjection();
    if (screen != screenRecording_) {
        screenRecording_ = screen;
        emit screenRecordingChanged(screen);
    }
    if (a11y != accessibility_) {
        accessibility_ = a11y;
        emit accessibilityChanged(a11y);
    }
    if (input != canPostEvents_) {
        canPostEvents_ = input;
        emit canPostEventsChanged(input);
    }
}

void Permissions::requestScreenCapture() {
    appendLog(std::string("xcb_connect → ") + text(probe_->displayReachable()), kLogFile,
              scheduler_.clock());
    std::weak_ptr<Permissions*> weak = self_;
    scheduler_.mainQueue().post([weak] {
        auto self = weak.lock();
        if (self && *self) (*self)->followUpScreenCapture();
    });
}

void Permissions::followUpScreenCapture() {
    const PermissionProbe::Outcome read = probe_->readScreen();
    appendLog("GetImage → " + (read.ok ? std::string("consentito") : read.description), kLogFile,
              scheduler_.clock());
    refresh();
    if (screenRecording_) return;
    std::weak_ptr<Permissions*> weak = self_;
    scheduler_.mainQueue().postAfter(kGuidanceDelay, [weak] {
        auto self = weak.lock();
        if (self && *self) emit(*self)->guidance(kScreenGuidance);
    });
}

void Permissions::requestAccessibility() {
    const bool bus = probe_->accessibilityBus();
    const bool input = probe_->inputInjection();
    appendLog(std::string("org.a11y.Bus → ") + text(bus), kLogFile, scheduler_.clock());
    appendLog(std::string("XTEST → ") + text(input), kLogFile, scheduler_.clock());
    refresh();
    if (!canPostEvents_) emit guidance(kInputGuidance);
    if (!accessibility_) emit guidance(kAccessibilityGuidance);
}

}  // namespace kv
