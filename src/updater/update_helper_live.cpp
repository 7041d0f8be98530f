// The install helper bound to the real system, and the application's side that starts it.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/storage/storage.h"
#include "updater/bundle.h"
#include "updater/update_helper.h"
#include "updater/update_verifier.h"

namespace kv::updater {

namespace fs = std::filesystem;

namespace {

// fsync of `dirFd`'s files and folders, depth first, never following links; 0 or the first
// errno.
int syncBelow(int dirFd, int depth) {
    // Each level keeps a descriptor open while its children are visited, so the bound limits both
    // recursion and open files. The folder passed in is depth 0, and a folder at depth 257 ends
    // the walk with ELOOP.
    if (depth > 256) return ELOOP;
    std::vector<std::string> names;
    if (const int e = folderEntryNames(dirFd, names); e != 0) return e;
    for (const auto& name : names) {
        // O_NOFOLLOW turns a link into ELOOP, which the loop skips. O_NONBLOCK keeps the open of a
        // pipe from waiting for a writer, and O_NOCTTY keeps a terminal device from becoming the
        // controlling one.
        const int fd = ::openat(dirFd, name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ELOOP) continue;  // a link: nothing of ours to sync
            return errno;
        }
        struct stat st {};
        int e = ::fstat(fd, &st) == 0 ? 0 : errno;
        // A folder's contents are flushed before the folder itself, so its own fsync comes last.
        // Special files are opened and closed without an fsync.
        if (e == 0 && S_ISDIR(st.st_mode)) e = syncBelow(fd, depth + 1);
        if (e == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) && ::fsync(fd) != 0) e = errno;
        ::close(fd);
        if (e != 0) return e;
    }
    return 0;
}

// With `below` false only the folder's own entry list is flushed, which is what makes a rename
// inside it durable; with true everything under it goes first. A link in place of the folder is
// refused. Returns 0 or an errno.
int syncFolder(const fs::path& folder, bool below) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    int e = below ? syncBelow(fd, 0) : 0;
    if (e == 0 && ::fsync(fd) != 0) e = errno;
    ::close(fd);
    return e;
}

}  // namespace

// 0 means running, EPERM running under another user, ESRCH gone or already dead. kill with signal
// 0 sends nothing, but it still succeeds for a zombie its parent has not reaped, hence the second
// look in /proc.
int probeProcess(pid_t pid) {
    const int there = ::kill(pid, 0) == 0 ? 0 : errno;
    if (there != 0 && there != EPERM) return there;
    // The state is the field after the command name, which may itself hold ") ".
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    // Without a readable stat entry there is nothing to refine, so the answer from kill stands.
    if (fd < 0) return there;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return there;
    const std::string_view stat(text, static_cast<std::size_t>(n));
    const auto close = stat.rfind(')');
    // For "412 (x) Z) S 1" the last ')' is the one before " S", so the state read is S; the first
    // ')' would have given Z. The length test covers a text cut short.
    if (close != std::string_view::npos && close + 2 < stat.size() &&
        (stat[close + 2] == 'Z' || stat[close + 2] == 'X'))
        return ESRCH;
    return there;
}

HelperSystem liveHelperSystem() {
    HelperSystem s;
    s.clock = &SystemClock::shared();
    s.sleep = [](Duration d) {
        // The count is split as nanoseconds: 1,500,000,000 becomes 1 s and 500,000,000 ns, since
        // nanosleep refuses a nanosecond part of a full second or more.
        timespec left{static_cast<time_t>(d.count() / 1'000'000'000),
                      static_cast<long>(d.count() % 1'000'000'000)};
        // A signal ends nanosleep early with the unslept time written back to `left`, so the loop
        // sleeps only the remainder.
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {}
    };
    s.probe = probeProcess;
    s.verify = [](const fs::path& bundle, const std::string& teamID, const std::string& bundleID,
                  std::int64_t build) -> std::optional<std::string> {
        auto verified = UpdateVerifier::verify(bundle, teamID, bundleID, build);
        if (verified) return std::nullopt;
        return verified.error().text();
    };
    s.rename = [](const fs::path& from, const fs::path& to, unsigned flags) {
        return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
    };
    s.sync = syncFolder;
    s.launch = [](const fs::path& executable) { return spawnDetached(executable, {}); };
    s.pid = ::getpid();
    return s;
}

// nullopt tells the caller that the arguments ask for no helper run and normal start-up goes on; a
// value means the helper's work has already been done in this process.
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
    // The plan must be completely written before the spawn, because the new process gets only its
    // path on the command line. Mode 0600 keeps it readable by this user alone.
    if (!writeFileAtomically(planPath, *bytes, 0600)) return helperFailure;
    if (spawnDetached(executable, {std::string(UpdateHelper::kSwitch), planPath.string()}) != 0)
        return helperFailure;
    return {};
}

}  // namespace kv::updater
