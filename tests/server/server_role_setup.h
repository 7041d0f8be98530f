#pragma once
// What an end-to-end test stores before it starts the program as a server: the role, and the
// tests' device among the trusted ones.

#include "platform/defaults/launch_at_login.h"
#include "platform/defaults/user_defaults.h"
#include "protocol/peer_test_support.h"
#include "server/preferences.h"

namespace kv::test {

// The server's fingerprint; empty when a step could not be stored. The device trusted is the
// tests' own client unless its fingerprint is given.
inline Bytes storeServerRoleTrustingTheDevice(
    const Clock& clock,
    const Bytes& device = Identities::shared().client->publicKey().fingerprint()) {
    UserDefaults defaults;
    if (!defaults.setString("macRole", "server")) return {};
    LaunchAtLogin launch;
    Preferences prefs(clock, defaults, launch);
    prefs.addTrustedDevice(kDeviceName, device);
    if (!prefs.saveTrustedDevices()) return {};
    return prefs.identity()->publicKey().fingerprint();
}

}  // namespace kv::test
