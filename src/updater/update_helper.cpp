/*
 * Runs the install helper from its command line to its exit status. A plan is read from disk,
 * decoded and checked before anything in it is used; the run then waits for the application to
 * exit, verifies and syncs the staged copy, swaps it in, reopens the application and removes
 * leftovers. The order matters: the swap comes after the wait, the verification and the sync.
 * Process, rename and sync steps go through HelperSystem, while plan reading, logging and tree
 * removal work on the file system directly.
 */
#include "updater/update_helper.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/storage/storage.h"

// POSIX leaves this declaration to the program; spawnDetached hands it on so the child gets the
// same environment.
extern char** environ;

namespace kv::json {

// The application writes these keys and the helper run reads them back, so a key renamed here must
// be renamed in decode too.
Json Codec<updater::UpdatePlan>::encode(const updater::UpdatePlan& p) {
    return ObjectWriter()
        .set("parentPID", p.parentPID)
        .set("stagedApp", p.stagedApp)
        .set("targetApp", p.targetApp)
        .set("cleanup", p.cleanup)
        .set("logFile", p.logFile)
        .set("teamID", p.teamID)
        .set("bundleID", p.bundleID)
        .set("build", p.build)
        .set("relaunch", p.relaunch)
        .take();
}

updater::UpdatePlan Codec<updater::UpdatePlan>::decode(const Json& j) {
    ObjectReader r(j);
    updater::UpdatePlan p;
    p.parentPID = r.get<std::int32_t>("parentPID");
    p.stagedApp = r.get<std::string>("stagedApp");
    p.targetApp = r.get<std::string>("targetApp");
    p.cleanup = r.get<std::vector<std::string>>("cleanup");
    p.logFile = r.get<std::string>("logFile");
    p.teamID = r.get<std::string>("teamID");
    p.bundleID = r.get<std::string>("bundleID");
    p.build = r.get<std::int64_t>("build");
    // Read as optional so that a plan without the key leaves it unset, which run() takes as a
    // request to reopen. Ranges and paths are not checked while decoding; planProblem does that
    // afterwards.
    p.relaunch = r.optional<bool>("relaunch");
    return p;
}

}  // namespace kv::json

namespace kv::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxPlanSize = 64 * 1024;

// Absolute, already in normal form (no ".", "..", doubled or trailing slash), not the root.
bool isCleanAbsolute(const std::string& text) {
    // A NUL inside the text would end the path early at a system call, so the path acted on would
    // differ from the one checked.
    if (text.empty() || text.find('\0') != std::string::npos) return false;
    const fs::path p(text);
    if (!p.is_absolute() || !p.has_filename()) return false;
    // The comparison is on text: "/a/../b" normalises to "/b" and "/a//b" to "/a/b", so both are
    // refused. It is purely lexical and resolves no links.
    return p.lexically_normal().string() == text;
}

std::string describe(int error) { return std::strerror(error); }

}  // namespace

// The first problem found is returned. The path form is checked before the folder comparisons,
// which are lexical and mean something only for normal paths.
std::optional<std::string> planProblem(const UpdatePlan& plan, const fs::path& planPath) {
    // For kill(2), zero and negative numbers address process groups, so the wait would no longer
    // be about one process.
    if (plan.parentPID <= 0) return "parentPID non valido";
    if (plan.teamID.empty() || plan.bundleID.empty() || plan.build <= 0)
        return "identità attesa incompleta";
    for (const auto* text : {&plan.stagedApp, &plan.targetApp, &plan.logFile})
        if (!isCleanAbsolute(*text)) return "percorso non valido: " + *text;
    const fs::path staged(plan.stagedApp);
    const fs::path target(plan.targetApp);
    const fs::path stagingDir = staged.parent_path();
    if (target.extension() != ".app" || target.stem().empty())
        return "destinazione non .app: " + plan.targetApp;
    // For example, target "/opt/K.app" with staged "/opt/.Korvaline-staging-x1/K.app" passes,
    // since both parents come to "/opt". A sibling folder normally shares the target's file
    // system, which a rename needs.
    if (stagingDir.parent_path() != target.parent_path() ||
        !stagingDir.filename().string().starts_with(kStagingFolderPrefix))
        return "la copia nuova non è in una cartella accanto alla destinazione";
    const fs::path workDir = planPath.parent_path();
    // Entries must equal one of two folders exactly, so a path above or below either is refused.
    // An empty list passes and removes nothing.
    for (const auto& entry : plan.cleanup) {
        if (!isCleanAbsolute(entry)) return "percorso non valido: " + entry;
        const fs::path p(entry);
        const bool isStaging = p == stagingDir;
        // The work folder is taken from where the plan lies, and must also carry the prefix: a
        // plan at "/home/u/plan.json" cannot get "/home/u" deleted.
        const bool isWork = p == workDir && p.filename().string().starts_with(kWorkFolderPrefix);
        if (!isStaging && !isWork) return "pulizia fuori dall'aggiornamento: " + entry;
    }
    return std::nullopt;
}

Result<UpdatePlan, std::string> readPlan(const fs::path& planPath) {
    if (!isCleanAbsolute(planPath.string())) return fail("percorso del piano non valido");
    // O_NOFOLLOW makes a link in the last component fail, and O_NONBLOCK keeps a FIFO from holding
    // up the open until the file type check refuses it.
    const int fd = ::open(planPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail("piano illeggibile: " + describe(errno));
    struct stat st {};
    const bool statOK = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!statOK || !S_ISREG(st.st_mode)) return fail(std::string("il piano non è un file"));
    if (st.st_uid != ::geteuid()) return fail(std::string("il piano è di un altro utente"));
    // The mask includes the setuid, setgid and sticky bits, and the match is exact: 0644 is
    // refused, and so is the stricter 0400.
    if ((st.st_mode & 07777) != 0600) return fail(std::string("il piano non ha i permessi 0600"));
    // readFile opens again without following links and bounds the size.
    auto bytes = readFile(planPath, kMaxPlanSize);
    if (!bytes) return fail("piano illeggibile: " + bytes.error().message);
    auto plan = json::decode<UpdatePlan>(*bytes);
    if (!plan) return fail("piano non decodificabile: " + plan.error().message);
    if (auto problem = planProblem(*plan, planPath)) return fail(*problem);
    return std::move(*plan);
}

void appendHelperLog(const fs::path& file, std::string_view message, const Clock& clock) {
    std::string line = iso8601(clock.wallNow());
    line += " [helper] ";
    line += escapeLogMessage(message);
    line += '\n';
    // O_APPEND puts each write at the file's current end, so lines added by another process in the
    // meantime are not overwritten.
    const int fd = ::open(
        file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const char* data = line.data();
        std::size_t left = line.size();
        // A write may take only part of the line: after 60 of 100 bytes the next round sends the
        // remaining 40. An interrupted call is retried; any other failure drops the rest.
        while (left > 0) {
            const ssize_t n = ::write(fd, data, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
}

int swapPaths(const fs::path& staged, const fs::path& target, const fs::path& asideDir,
              const HelperSystem& system) {
    const int exchanged = system.rename(staged, target, RENAME_EXCHANGE);
    // Only EINVAL leads to the two-step way. Success and every other errno go straight back to the
    // caller.
    if (exchanged != EINVAL) return exchanged;
    // No exchange on this file system: for a moment the target is missing, and a failure puts
    // the old copy back.
    const fs::path aside = asideDir / (target.filename().string() + ".previous");
    // NOREPLACE fails with EEXIST rather than overwrite something already there. The ".previous"
    // suffix keeps the name apart from the staged copy, which run() has in this same folder.
    if (const int e = system.rename(target, aside, RENAME_NOREPLACE); e != 0) return e;
    if (const int e = system.rename(staged, target, RENAME_NOREPLACE); e != 0) {
        (void)system.rename(aside, target, RENAME_NOREPLACE);
        // The caller gets the errno of the move that failed, not the result of putting the old
        // copy back.
        return e;
    }
    return 0;
}

// The posix_spawn family returns its error number instead of setting errno. `result` carries the
// first failure past the remaining steps, so both destroy calls still run once the two objects
// exist.
int spawnDetached(const fs::path& executable, const std::vector<std::string>& args) {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    if (int e = ::posix_spawnattr_init(&attr); e != 0) return e;
    if (int e = ::posix_spawn_file_actions_init(&actions); e != 0) {
        ::posix_spawnattr_destroy(&attr);
        return e;
    }
    // A session of its own detaches the child from the caller's terminal and process group.
    int result = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    if (result == 0)
        result = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (result == 0)
        result = ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (result == 0)
        result = ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Linux has no close-on-exec default for the child: every inherited descriptor is closed.
    if (result == 0) result = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (result == 0) {
        std::vector<char*> argv;
        std::string path = executable.string();
        argv.push_back(path.data());
        // argv needs writable pointers, so `path` and `copies` own the strings. `copies` is
        // complete before its addresses are taken and does not grow afterwards, which keeps them
        // valid through the spawn.
        std::vector<std::string> copies(args);
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        result = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    }
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    return result;
}

std::optional<std::string> UpdateHelper::requestedPlan(int argc, const char* const* argv) {
    // Program name, switch and path make three arguments; the count is tested first so that
    // argv[1] and argv[2] are read only when present.
    if (argc < 3 || argv == nullptr || argv[1] == nullptr || argv[2] == nullptr) return {};
    if (std::string_view(argv[1]) != kSwitch) return {};
    return std::string(argv[2]);
}

int UpdateHelper::run(const fs::path& planPath, const HelperSystem& system) {
    auto read = readPlan(planPath);
    if (!read) {
        // Nothing is logged: the log named in a plan that fails its checks is not to be trusted.
        std::fprintf(stderr, "korvaline: %s\n", read.error().c_str());
        return badPlan;
    }
    const UpdatePlan& plan = *read;
    const Clock& clock = *system.clock;
    const fs::path target(plan.targetApp);
    const fs::path staged(plan.stagedApp);
    auto log = [&](std::string_view message) { appendHelperLog(plan.logFile, message, clock); };
    // For the paths that return `unchanged`: it also removes the staging folder if listed, which
    // the clean-up after a successful swap spares. A failed removal is logged and the next entry
    // is still tried.
    auto cleanup = [&] {
        for (const auto& entry : plan.cleanup)
            if (auto removed = removeTree(entry); !removed)
                log("pulizia di " + entry + ": " + removed.error().message);
    };
    auto relaunch = [&] {
        // An unset optional does not equal false, so only an explicit false stops here. Testing
        // `!plan.relaunch` instead would confuse absent with false.
        if (plan.relaunch == false) {
            log("riapertura disattivata (prova)");
            return;
        }
        // The program does not wait for its own second instance: the start itself is the outcome.
        const int e = system.launch(executableIn(target));
        if (e != 0) {
            log("riapertura non riuscita: " + describe(e));
            return;
        }
        log("riapertura di " + plan.targetApp + ": codice 0");
    };

    log("helper avviato (pid " + std::to_string(system.pid) + "), attendo l'uscita del processo " +
        std::to_string(plan.parentPID));
    // The monotonic clock keeps the limit at 180 seconds even when the wall clock is changed; at
    // one probe each 200 ms that is about 900 probes.
    const MonoTime deadline = clock.monotonicNow() + kParentWait;
    for (;;) {
        const int probe = system.probe(plan.parentPID);
        // EPERM still means the process exists, so the wait goes on; any other errno ends it.
        if (probe != 0 && probe != EPERM) break;
        if (clock.monotonicNow() > deadline) {
            log("l'app non si è chiusa: aggiornamento annullato, nessuna modifica");
            // There is no reopening on this path, because the application is still running.
            cleanup();
            return unchanged;
        }
        system.sleep(kPollInterval);
    }

    // Checked after the wait, close to the swap, so that changes to the staged copy made while the
    // application was quitting are seen. A returned text means failure; nothing means it passed.
    if (auto failure = system.verify(staged, plan.teamID, plan.bundleID, plan.build)) {
        log("verifica fallita prima dello scambio: " + *failure +
            " — resta la versione installata");
        // The target has not been touched, so this reopens the installed version, before the
        // clean-up so that deleting files does not delay it.
        relaunch();
        cleanup();
        return unchanged;
    }
    // The new copy is on disk before any name points at it: a power cut after the swap must not
    // leave an installed copy of empty files.
    int swapped = system.sync(staged, true);
    // A failed sync skips the swap and is handled like a failed one, with its errno in the log.
    if (swapped == 0) swapped = swapPaths(staged, target, staged.parent_path(), system);
    if (swapped != 0) {
        log("scambio non riuscito (" + describe(swapped) + ") — resta la versione installata");
        relaunch();
        cleanup();
        return unchanged;
    }
    log("bundle scambiato: " + plan.targetApp + " ora è la build " + std::to_string(plan.build));
    // The renames changed entries in both folders, and syncing the folders is what makes them last
    // through a power cut. The swap has already happened, so a failure is only logged.
    for (const auto& folder : {target.parent_path(), staged.parent_path()})
        if (const int e = system.sync(folder, false); e != 0)
            log("sincronizzazione di " + folder.string() + ": " + describe(e));
    (void)::utimensat(AT_FDCWD, target.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    // The target path now names the new copy, so the same call that reopens the old version after
    // a failure starts the new one here.
    relaunch();
    // The old copy, now in the staging folder, stays until the new one has started once: the
    // new one's first start removes it.
    const fs::path previous = staged.parent_path();
    // planProblem admits only the staging and work folders, so with the first spared only the work
    // folder can go. It holds the plan file, which is already in memory.
    for (const auto& entry : plan.cleanup)
        if (entry != previous.string())
            if (auto removed = removeTree(entry); !removed)
                log("pulizia di " + entry + ": " + removed.error().message);
    log("versione precedente conservata in " + previous.string() + " fino al primo avvio");
    log("aggiornamento completato");
    return installed;
}

}  // namespace kv::updater
