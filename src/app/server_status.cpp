/*
 * Copies a server's observable state into a plain value and derives the Italian texts, colours,
 * symbol and tray flags from it. Functions given the same snapshot agree with each other even if
 * the server has changed since. The two status texts and the badge colour settle the starting and
 * failed states first, and look at the client and its suspension only while the server is
 * listening.
 */
#include "app/server_status.h"

#include "platform/system/host_helpers.h"
#include "platform/ui/symbols.h"

namespace kv::app {

// A field added to the struct needs a line here too, or it keeps its default in every snapshot.
ServerStatus ServerStatus::of(const KorvalineServer& server) {
    ServerStatus s;
    s.state = server.state();
    s.clientName = server.clientName();
    s.clientViaVPN = server.clientViaVPN();
    s.isSuspended = server.isSuspended();
    s.blinkOn = server.blinkOn();
    s.accessRequester = server.accessRequester();
    s.streamTitle = server.streamTitle();
    s.fps = server.fps();
    s.mbps = server.mbps();
    s.port = server.port();
    s.addresses = server.addresses();
    return s;
}

namespace {

using Kind = KorvalineServer::State::Kind;

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

QString menuStatusLine(const ServerStatus& s) {
    switch (s.state.kind) {
        case Kind::starting:
            return QStringLiteral("◌ Avvio in corso…");
        case Kind::failed:
            return QStringLiteral("⚠︎ Errore: ") + q(s.state.error);
        case Kind::listening:
            break;
    }
    // The server is listening from here on. This test comes first because the lines below
    // dereference the name.
    if (!s.clientName) return QStringLiteral("○ In attesa del dispositivo");
    if (s.isSuspended)
        return QStringLiteral("◐ In attesa di «") + q(*s.clientName) +
               QStringLiteral("» — app in background, la sessione resta aperta 30 secondi");
    return QStringLiteral("● Connessione attiva — ") + q(*s.clientName);
}

QString stateText(const ServerStatus& s) {
    switch (s.state.kind) {
        case Kind::starting:
            return QStringLiteral("Avvio in corso…");
        case Kind::failed:
            // The bare error, without the prefix that the menu line puts before it.
            return q(s.state.error);
        case Kind::listening:
            break;
    }
    if (!s.clientName) return QStringLiteral("In attesa del dispositivo");
    if (s.isSuspended)
        return QStringLiteral("In attesa di «") + q(*s.clientName) +
               QStringLiteral("» (app in background)");
    return QStringLiteral("Connessione attiva");
}

BadgeColour badgeColour(const ServerStatus& s) {
    switch (s.state.kind) {
        case Kind::failed:
            return BadgeColour::red;
        case Kind::starting:
            return BadgeColour::orange;
        case Kind::listening:
            break;
    }
    // Tested before the client, since a suspended session can still have one and would otherwise
    // turn green.
    if (s.isSuspended) return BadgeColour::orange;
    return s.clientName ? BadgeColour::green : BadgeColour::blue;
}

QColor colourOf(BadgeColour colour) {
    switch (colour) {
        case BadgeColour::red:
            return {255, 69, 58};
        case BadgeColour::orange:
            return {255, 159, 10};
        case BadgeColour::green:
            return {48, 209, 88};
        case BadgeColour::blue:
            break;
    }
    // Blue shares this return, so a value outside the enum gets a colour as well.
    return {10, 132, 255};
}

const char* deviceSymbol(const ServerStatus& s, const std::string& macModel) {
    if (s.clientName) return "macbook.and.iphone";
    // The pointer is handed on as a C string, so modelSymbol must return null-terminated text that
    // outlives this call, as a literal does.
    return modelSymbol(macModel).data();
}

QString performanceText(double fps, double mbps) {
    // asprintf formats without the user's locale, so the decimal sign is a point: 59.6 and 8.27
    // give "60 fps · 8.3 Mbps".
    return QString::asprintf("%.0f fps · %.1f Mbps", fps, mbps);
}

QString addressLine(const std::vector<std::string>& addresses, int port) {
    QStringList joined;
    for (const std::string& a : addresses) joined << q(a);
    return QStringLiteral("Indirizzi di questo computer: ") + joined.join(QStringLiteral(", ")) +
           QStringLiteral(" — porta ") + QString::number(port);
}

std::optional<TrayFlags> trayFlags(const ServerStatus& s, bool showStatusInMenubar) {
    // A request is enough without a client: it gives connected false, blinkPhase true and
    // requesting true.
    if (!showStatusInMenubar || (!s.clientName && !s.accessRequester)) return std::nullopt;
    // The server's blink counts only during a suspension; held at true otherwise, it makes no
    // difference between two sets of flags.
    return TrayFlags{s.clientName.has_value(), s.isSuspended ? s.blinkOn : true,
                     s.accessRequester.has_value()};
}

}  // namespace kv::app
