#pragma once

namespace kv {
class UserDefaults;

// `korvaline cloud-setup --url <libpq URI>`: points this computer at a PostgreSQL server shared
// by the user's devices. The role's password and the account passphrase are read from the
// terminal (or, without one, from standard input, one per line), never from the command line.
// Nothing is stored unless the server answers and the passphrase opens the account.
int runCloudSetup(int argc, char** argv, UserDefaults& defaults);

}  // namespace kv
