/*
 * Caches three yes-or-no answers from the probe and turns differences between two readings into
 * change signals. Both request methods log what the probe says, refresh the cache and then judge
 * by the cached values whether guidance is due. The accessibility request does all this before it
 * returns, while the screen request hands over to tasks on the main queue, which hold a weak
 * reference and do nothing once the object is gone.
 */
#include "server/permissions.h"

#include "platform/storage/storage.h"

namespace kv {

namespace {

const char* text(bool b) { return b ? "true" : "false"; }

}  // namespace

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
    : QObject(parent), probe_(std::move(probe)), scheduler_(scheduler) {
    // The fields are set directly, without signals. The reads go through `probe_`, because the
    // parameter `probe` was emptied by the move above.
    screenRecording_ = probe_->readScreen().ok;
    accessibility_ = probe_->accessibilityBus();
    canPostEvents_ = probe_->inputInjection();
}

Permissions::~Permissions() = default;

// All three values are read before the first signal goes out, so they come from one pass whatever
// the slots do. Each field is stored before its own signal, so a slot that calls the matching
// getter sees the new value.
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
    // This read supplies the description for the log; refresh() then reads the screen again, and
    // that second result decides whether guidance follows.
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
    // Judged after the refresh, so change signals come before any guidance. When both are missing,
    // the XTEST text comes first.
    if (!canPostEvents_) emit guidance(kInputGuidance);
    if (!accessibility_) emit guidance(kAccessibilityGuidance);
}

}  // namespace kv
