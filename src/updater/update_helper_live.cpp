// The install helper bound to the real system, and the application's side that starts it.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/storage/storage.h"
#include "updater/bundle.h"
#include "updater/update_helper.h"
#include "updater/update_verifier.h"

namespace kv::updater {

namespace fs = std::filesystem;

HelperSystem liveHelperSystem() {
    HelperSystem s;
    s.clock = &SystemClock::shared();
    s.sleep = [](Duration d) {
        timespec left{static_cast<time_t>(d.count() / 1'000'000'000),
                      static_cast<long>(d.count() % 1'000'000'000)};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {}
    };
    s.probe = [](pid_t pid) { return ::kill(pid, 0) == 0 ? 0 : errno; };
    s.verify = [](const fs::path& bundle, const std::string& teamID, const std::string& bundleID,
                  std::int64_t build) -> std::optional<std::string> {
        auto verified = UpdateVerifier::verify(bundle, teamID, bundleID, build);
        if (verified) return std::nullopt;
        return verified.error().text();
    };
    s.rename = [](const fs::path& from, const fs::path& to, unsigned flags) {
        return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
    };
    s.launch = [](const fs::path& executable) { return spawnDetached(executable, {}); };
    s.pid = ::getpid();
    return s;
}

std::optional<int> UpdateHelper::runIfRequested(int argc, const char* const* argv) {
    auto plan = requestedPlan(argc, argv);
    if (!plan) return std::nullopt;
    return run(*plan, liveHelperSystem());
}

Result<void, UpdateError> spawnInstallHelper(const Prepared& prepared, const std::string& teamID,
                                             const fs::path& logFile) {
    const auto helperFailure = fail(UpdateError::of(UpdateError::Kind::helper));
    if (!prepared.stagedApp || !prepared.stagingDir) return helperFailure;
    const auto target = UpdateInstaller::installTarget();
    if (!target) return helperFailure;
    // The installed copy's own executable: the helper swaps the bundle it runs from, which Linux
    // allows, and the new copy's program never runs before it is verified.
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return helperFailure;

    UpdatePlan plan;
    plan.parentPID = ::getpid();
    plan.stagedApp = prepared.stagedApp->string();
    plan.targetApp = target->string();
    plan.cleanup = {prepared.workDir.string(), prepared.stagingDir->string()};
    plan.logFile = logFile.string();
    plan.teamID = teamID;
    plan.bundleID = Bundle::main().identifierOrDefault();
    plan.build = prepared.release.build;
    const fs::path planPath = prepared.workDir / "plan.json";
    auto bytes = json::encode(plan);
    if (!bytes) return helperFailure;
    if (!writeFileAtomically(planPath, *bytes, 0600)) return helperFailure;
    if (spawnDetached(executable, {std::string(UpdateHelper::kSwitch), planPath.string()}) != 0)
        return helperFailure;
    return {};
}

}  // namespace kv::updater
