#pragma once

// The role of this computer, chosen once by the user and kept in the user defaults: it is
// controlled (server) or controls others (client). A process keeps the role it started with;
// a change is stored and the program relaunched.

#include <QString>
#include <array>
#include <functional>
#include <optional>
#include <string_view>

namespace kv {
class UserDefaults;

enum class MacRole { server, client };

struct MacRoles {
    static constexpr std::string_view kKey = "macRole";
    static constexpr std::array<MacRole, 2> kAll{MacRole::server, MacRole::client};

    // "server" or "client" exactly; anything else ("Server" included) is no role.
    static std::optional<MacRole> fromRaw(std::string_view raw);
    static std::string_view raw(MacRole role);
    static QString title(MacRole role);
    static QString detail(MacRole role);
    // The symbol on the role's card in the picker.
    static std::string_view symbol(MacRole role);

    // Read afresh on every call.
    static std::optional<MacRole> stored(const UserDefaults& defaults);
    // Stores the role, then calls `relaunch` (which ends this process). A role that cannot be
    // stored relaunches nothing, since the new process would come back in the old role: false.
    static bool save(MacRole role, UserDefaults& defaults, const std::function<void()>& relaunch);
};

}  // namespace kv
