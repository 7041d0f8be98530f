#pragma once

#include <sys/types.h>

#include <filesystem>

#include "platform/storage/storage.h"

namespace kv {

struct RelaunchSpawn {
    int result = 0;  // posix_spawn's answer; 0 when the shell started
    pid_t pid = 0;   // the shell's, 0 when none started
};

// Set in the environment of the copy that spawnRelaunch starts.
inline constexpr const char* kRelaunchedVariable = "KORVALINE_RELAUNCHED";

// Starts a shell in a session of its own that waits 0.8 s, then until the process `waitFor` has
// ended (checked every 0.1 s, at most 30 s: a process that is still there after that keeps
// running alone), and then executes `executable` with kRelaunchedVariable set to "1". The path and
// pid reach the shell as arguments, never as script text. Inherits no descriptor above standard
// error, so the old process's listening sockets do not outlive it in the shell. Appends "Riavvio
// richiesto (posix_spawn = R, pid P)" to `log`.
RelaunchSpawn spawnRelaunch(const std::filesystem::path& executable, pid_t waitFor,
                            const std::filesystem::path& log = storageDirectory() /
                                                               "permissions.log");

// Whether this process was started by spawnRelaunch: the user has just asked for it (a role
// chosen, "Riavvia Korvaline"), so its first window may take the focus. Removes the variable,
// which the programs this one starts must not inherit; call it before any thread starts.
bool takeRelaunchedMark();

}  // namespace kv
