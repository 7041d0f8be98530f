#pragma once

// The install helper: a second run of the same executable that waits for the application to quit,
// checks the staged new copy once more, writes it to disk, swaps it with the installed one in one
// rename, reopens the application and removes the leftovers. The old copy stays in the staging
// folder until the new one has started once (the pending marker names it). It runs before any
// application object exists, on its one thread, and answers with its exit status.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/result.h"
#include "updater/update_error.h"
#include "updater/update_installer.h"

namespace kv::updater {

// "plan.json" in the update's work folder, written 0600 by the application.
struct UpdatePlan {
    std::int32_t parentPID = 0;
    std::string stagedApp;
    std::string targetApp;
    std::vector<std::string> cleanup;
    std::string logFile;
    std::string teamID;
    std::string bundleID;
    std::int64_t build = 0;
    // Absent means reopen; false is for tests that must not start a second application.
    std::optional<bool> relaunch;
};

}  // namespace kv::updater

namespace kv::json {
template <>
struct Codec<updater::UpdatePlan> {
    static Json encode(const updater::UpdatePlan& p);
    static updater::UpdatePlan decode(const Json& j);
};
}  // namespace kv::json

namespace kv::updater {

inline constexpr std::string_view kWorkFolderPrefix = "Korvaline-Update-";
// The staging folder is made by mkdtemp beside the installed bundle under this name.
inline constexpr std::string_view kStagingFolderPrefix = ".Korvaline-staging-";

// Why a plan may not be acted on, or nothing when it may: every path absolute and normal, the
// staged copy in its own staging folder beside the target, a target ending ".app", and a clean-up
// list of only that staging folder and the plan's own work folder. A plan is the user's own file,
// but it names what gets deleted and swapped, so a damaged one must not reach beyond the update.
std::optional<std::string> planProblem(const UpdatePlan& plan,
                                       const std::filesystem::path& planPath);

// Reads and checks the plan: a regular file (not a link) of this user with permissions 0600.
Result<UpdatePlan, std::string> readPlan(const std::filesystem::path& planPath);

// What the helper needs of the system; the program binds the real ones (liveHelperSystem), tests
// their own.
struct HelperSystem {
    const Clock* clock = nullptr;
    std::function<void(Duration)> sleep;
    // probeProcess: 0 or the errno.
    std::function<int(pid_t)> probe;
    // The verifier's failure text, or nothing when the copy passes.
    std::function<std::optional<std::string>(const std::filesystem::path& bundle,
                                             const std::string& teamID, const std::string& bundleID,
                                             std::int64_t build)>
        verify;
    // renameat2(2) on two paths: 0 or the errno.
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to,
                      unsigned flags)>
        rename;
    // fsync(2) of the folder, and first of every file and folder below it when `below`: 0 or
    // the first errno.
    std::function<int(const std::filesystem::path& folder, bool below)> sync;
    // Starts the program detached: 0 or the errno.
    std::function<int(const std::filesystem::path& executable)> launch;
    pid_t pid = 0;
};

HelperSystem liveHelperSystem();

// kill(pid, 0), except that a process that has exited and waits for its parent to reap it (a
// zombie) answers ESRCH: it runs nothing and holds nothing. 0 or EPERM mean it is there.
int probeProcess(pid_t pid);

struct UpdateHelper {
    static constexpr std::string_view kSwitch = "--korvaline-install-update";
    static constexpr Duration kParentWait = std::chrono::seconds(180);
    static constexpr Duration kPollInterval = std::chrono::milliseconds(200);

    enum Status : int { installed = 0, unchanged = 1, badPlan = 2 };

    // The plan path when the command line asks for a helper run: the switch in second place and a
    // third argument; later arguments are ignored.
    static std::optional<std::string> requestedPlan(int argc, const char* const* argv);

    // The program's first call: the helper run's exit status when the command line asks for one;
    // nothing, and the application starts, otherwise.
    static std::optional<int> runIfRequested(int argc, const char* const* argv);

    static int run(const std::filesystem::path& planPath, const HelperSystem& system);

    // The executable inside an installed bundle.
    static std::filesystem::path executableIn(const std::filesystem::path& bundle) {
        return bundle / "bin" / "korvaline";
    }
};

// "<UTC time> [helper] <message>" appended to the file, which is made 0600 when missing. A log
// that cannot be written must not stop the install, so failures are dropped.
void appendHelperLog(const std::filesystem::path& file, std::string_view message,
                     const Clock& clock);

// Swaps the two paths in one rename. Where the file system cannot exchange (EINVAL), the old copy
// goes aside into `asideDir`, the new one in, and the old one back when that fails. 0 or the
// errno.
int swapPaths(const std::filesystem::path& staged, const std::filesystem::path& target,
              const std::filesystem::path& asideDir, const HelperSystem& system);

// Writes "plan.json" (0600) into the work folder and starts the helper from this executable; the
// caller then quits. The staged copy must be there.
Result<void, UpdateError> spawnInstallHelper(const Prepared& prepared, const std::string& teamID,
                                             const std::filesystem::path& logFile);

// posix_spawn in a new session with stdin, stdout and stderr on /dev/null and every other
// descriptor closed, the environment unchanged. 0 or the errno.
int spawnDetached(const std::filesystem::path& executable, const std::vector<std::string>& args);

}  // namespace kv::updater
