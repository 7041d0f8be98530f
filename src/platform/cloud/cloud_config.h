#pragma once

// Which store the program's cloud database uses. The embedded SQLite file is the default; the
// user default "cloudDatabaseURL" (a libpq URI without the password) points this device at a
// PostgreSQL server that the user's devices share, with the role's password in the keychain.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cloud/storage.h"
#include "platform/keychain/keychain.h"
#include "platform/runtime/clock.h"

namespace kv::cloud {

inline constexpr std::string_view kCloudDatabaseURLKey = "cloudDatabaseURL";
// Keychain account of the database role's password.
inline constexpr std::string_view kCloudPasswordAccount = "cloud-database-password";

// The URL as the device will use it (checkPostgresTransport), or invalidArguments for one that
// libpq cannot read, that carries a password (it belongs in the keychain) or that would reach
// another computer without verified TLS. Our own parameter listen_dbname is not in it.
Result<std::string, Error> checkCloudDatabaseURL(const std::string& url);

// Takes the parameter listen_dbname (the database a watcher LISTENs on: a pooler's session-mode
// alias) off a URL or conninfo, which libpq would refuse, and returns its value ("" when absent).
std::string takeListenDatabase(std::string& url);

// The configured store: PostgreSQL when a URL is set (notAuthenticated when the keychain holds
// no password for it), else the SQLite file of the default container.
Result<std::shared_ptr<Storage>, Error> openConfiguredStorage(const std::optional<std::string>& url,
                                                              const Keychain& keychain,
                                                              const Clock& clock);

}  // namespace kv::cloud
