#pragma once

// What the server role's menu, status window and help window say about the server: one snapshot of
// the observable server and the texts, colours and symbols made from it. Pure, so that the tables
// of texts are checked without a window.

#include <QColor>
#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "server/korvaline_server.h"

namespace kv::app {

struct ServerStatus {
    KorvalineServer::State state;
    std::optional<std::string> clientName;
    bool clientViaVPN = false;
    bool isSuspended = false;
    bool blinkOn = true;
    std::optional<std::string> accessRequester;
    std::optional<std::string> streamTitle;
    double fps = 0;
    double mbps = 0;
    int port = KorvalineServer::kPort;
    std::vector<std::string> addresses;

    static ServerStatus of(const KorvalineServer& server);
};

// The first line of the menu.
QString menuStatusLine(const ServerStatus& status);
// The second line of the status window's header.
QString stateText(const ServerStatus& status);

enum class BadgeColour { red, orange, green, blue };
BadgeColour badgeColour(const ServerStatus& status);
QColor colourOf(BadgeColour colour);

// The symbol on the badge: the pair of devices while one is in control, else this machine's kind.
const char* deviceSymbol(const ServerStatus& status, const std::string& macModel);

// "30 fps · 12.3 Mbps"
QString performanceText(double fps, double mbps);

// The help window's last line.
QString addressLine(const std::vector<std::string>& addresses, int port);

// The three flags of the live tray image; none while the plain icon is due (the setting is off,
// or no device is in control or asking).
struct TrayFlags {
    bool connected = false;
    bool blinkPhase = true;
    bool requesting = false;
    bool operator==(const TrayFlags&) const = default;
};
std::optional<TrayFlags> trayFlags(const ServerStatus& status, bool showStatusInMenubar);

}  // namespace kv::app
