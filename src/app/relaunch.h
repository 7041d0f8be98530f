#pragma once

#include <sys/types.h>

#include <filesystem>

namespace kv {

struct RelaunchSpawn {
    int result = 0;  // posix_spawn's answer; 0 when the shell started
    pid_t pid = 0;   // the shell's, 0 when none started
};

// Starts a shell in a session of its own that waits 0.8 s, then until the process `waitFor` has
// ended (checked every 0.1 s, at most 30 s: a process that is still there after that keeps
// running alone), and then executes `executable`. The path and pid reach the shell as arguments,
// never as script text. Inherits no descriptor above standard error, so the old process's
// listening sockets do not outlive it in the shell. Appends "Riavvio richiesto (posix_spawn = R,
// pid P)" to "permissions.log".
RelaunchSpawn spawnRelaunch(const std::filesystem::path& executable, pid_t waitFor);

}  // namespace kv
