/*
 * Turns the two roles into stored text, labels and symbol names, and keeps the chosen one in the
 * user defaults. save writes the text that raw gives and stored reads it back through fromRaw, so
 * those two must agree on spelling. A missing or unknown value reads as no role.
 */
#include "app/mac_role.h"

#include "platform/defaults/user_defaults.h"

namespace kv {

std::optional<MacRole> MacRoles::fromRaw(std::string_view raw) {
    if (raw == "server") return MacRole::server;
    if (raw == "client") return MacRole::client;
    return std::nullopt;
}

// Whatever is not server falls to the client side, here and in the three functions below, so a
// further role would need its own branch in each.
std::string_view MacRoles::raw(MacRole role) {
    return role == MacRole::server ? "server" : "client";
}

QString MacRoles::title(MacRole role) {
    return role == MacRole::server ? QStringLiteral("Server") : QStringLiteral("Client");
}

QString MacRoles::detail(MacRole role) {
    return role == MacRole::server
               ? QStringLiteral(
                     "Controlla questo computer da un altro dispositivo. "
                     "Korvaline vive nell\u2019area di notifica.")
               : QStringLiteral(
                     "Usa questo computer per controllarne un altro, con mouse, "
                     "trackpad e tastiera veri.");
}

std::string_view MacRoles::symbol(MacRole role) {
    return role == MacRole::server ? "menubar.dock.rectangle" : "macbook.and.iphone";
}

std::optional<MacRole> MacRoles::stored(const UserDefaults& defaults) {
    const auto raw = defaults.string(kKey);
    return raw ? fromRaw(*raw) : std::nullopt;
}

bool MacRoles::save(MacRole role, UserDefaults& defaults, const std::function<void()>& relaunch) {
    if (!defaults.setString(kKey, std::string(raw(role)))) return false;
    relaunch();
    return true;
}

}  // namespace kv
