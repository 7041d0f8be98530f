#include "app/relaunch.h"

#include <spawn.h>

#include <cstdlib>
#include <cstring>

#include <string>
#include <vector>

#include "platform/storage/storage.h"

extern char** environ;

namespace kv {
namespace {

// $0 is the executable, $1 the pid to outlive. A zombie counts as gone: it holds no sockets,
// and a parent that never reaps it must not keep the new copy from starting.
constexpr const char* kScript =
    "sleep 0.8; n=0; "
    "while kill -0 \"$1\" 2>/dev/null; do "
    "s=; { read -r s < \"/proc/$1/stat\"; } 2>/dev/null; "
    "case \"$s\" in *') Z '*) break ;; esac; "
    "n=$((n+1)); [ \"$n\" -gt 300 ] && exit 1; "
    "sleep 0.1; done; "
    "KORVALINE_RELAUNCHED=1; export KORVALINE_RELAUNCHED; exec \"$0\"";

}  // namespace

RelaunchSpawn spawnRelaunch(const std::filesystem::path& executable, pid_t waitFor,
                            const std::filesystem::path& log) {
    RelaunchSpawn spawned;
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::string shell = "/bin/sh";
    std::string dashC = "-c";
    std::string script = kScript;
    std::string path = executable.string();
    std::string pid = std::to_string(waitFor);
    std::vector<char*> argv{shell.data(), dashC.data(), script.data(),
                            path.data(),  pid.data(),   nullptr};
    spawned.result =
        posix_spawn(&spawned.pid, shell.c_str(), &actions, &attributes, argv.data(), environ);
    if (spawned.result != 0) spawned.pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);

    appendLogAt(log, "Riavvio richiesto (posix_spawn = " + std::to_string(spawned.result) +
                         ", pid " + std::to_string(spawned.pid) + ")");
    return spawned;
}

bool takeRelaunchedMark() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): at start-up, before any thread.
    const char* mark = std::getenv(kRelaunchedVariable);
    const bool relaunched = mark != nullptr && std::strcmp(mark, "1") == 0;
    ::unsetenv(kRelaunchedVariable);  // NOLINT(concurrency-mt-unsafe)
    return relaunched;
}

}  // namespace kv
