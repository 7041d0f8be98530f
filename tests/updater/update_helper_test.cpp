/*
 * Tests a helper that puts a staged application in the place of the installed one after the parent
 * process has ended, and a function that starts a program in a session of its own. The fixture
 * works on real folders in a temporary directory, while probing, verification, syncing and
 * launching are fakes that record their calls. A test first adjusts the plan or the answers of the
 * fakes, then calls run(), then compares the status, the folders, the recorded calls and the log.
 * Renames reach the kernel unless a hook steps in, and sleeping moves a virtual clock, so a long
 * wait costs no real time.
 */
#include "updater/update_helper.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/storage/temp_dir.h"
#include "support/virtual_scheduler.h"

namespace kv::updater {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::writeText;
using testing::ElementsAre;
using testing::HasSubstr;

TEST(UpdateHelperArgs, OnlyTheSwitchInSecondPlaceWithAPlanStartsAHelperRun) {
    // The vectors hold no closing null pointer, unlike the argv of a real program. The count
    // passed along is what marks the end, so requestedPlan must check it before it reads an
    // element.
    struct Case {
        std::vector<const char*> argv;
        std::optional<std::string> plan;
    };
    // The switch counts at index 1 with the path at index 2. With two arguments there is no path,
    // in third place the switch is too late, and the "=" spelling is a different word even with
    // another argument after it. Arguments beyond the path are ignored.
    const std::vector<Case> cases = {
        {{"korvaline"}, std::nullopt},
        {{"korvaline", "--korvaline-install-update"}, std::nullopt},
        {{"korvaline", "/tmp/p.json", "--korvaline-install-update"}, std::nullopt},
        {{"korvaline", "--korvaline-install-update=/tmp/p.json", "x"}, std::nullopt},
        {{"korvaline", "--korvaline-install-update", "/tmp/p.json"}, "/tmp/p.json"},
        {{"korvaline", "--korvaline-install-update", "/tmp/p.json", "extra"}, "/tmp/p.json"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UpdateHelper::requestedPlan(static_cast<int>(c.argv.size()), c.argv.data()),
                  c.plan)
            << c.argv.size() << " arguments";
    }
}

// An installed build 41 and a staged build 42 beside it, a work folder holding the plan, and a
// canary folder that nothing may touch.
class HelperRun : public testing::Test {
  public:
    // Builds a state in which a plain run() succeeds: the parent is gone at the first probe,
    // verification passes and syncs report 0. A test therefore changes just the one thing it is
    // about.
    HelperRun() {
        fs::create_directories(apps / "Korvaline.app" / "bin");
        writeText(target / "bin" / "korvaline", "41");
        fs::create_directories(stagingDir / "Korvaline.app" / "bin");
        writeText(staged / "bin" / "korvaline", "42");
        fs::create_directories(workDir);
        writeText(workDir / "Korvaline-42.tar.xz", "archive");
        fs::create_directories(canary);
        writeText(canary / "keep", "keep");
        // A link in a folder the clean-up deletes must go without what it points to.
        fs::create_directory_symlink(canary, stagingDir / "link-out");

        plan.parentPID = 4242;
        plan.stagedApp = staged.string();
        plan.targetApp = target.string();
        // Both folders are listed, yet a successful run keeps stagingDir, because the old copy is
        // in it by then. Where the installed build stays in place, both go.
        plan.cleanup = {workDir.string(), stagingDir.string()};
        plan.logFile = logFile.string();
        plan.teamID = "team-key";
        plan.bundleID = "it.korvaline.mac";
        plan.build = 42;

        system.clock = &scheduler;
        // Sleeping advances the same scheduler that serves as the clock, so the helper sees time
        // pass and scheduler.elapsed() gives the exact total it slept.
        system.sleep = [this](Duration d) { scheduler.advance(d); };
        // Answers aliveAnswer for the first aliveProbes calls and ESRCH, no such process, from
        // then on. With aliveProbes = 3 the fourth probe is the first to report the parent gone.
        system.probe = [this](pid_t pid) {
            probed.push_back(pid);
            if (aliveProbes > 0) {
                --aliveProbes;
                return aliveAnswer;
            }
            return ESRCH;
        };
        // Records the four arguments joined by spaces, so one string comparison shows that the
        // staged bundle was checked against the plan's own team, identifier and build. An empty
        // optional as the answer means the bundle passed.
        system.verify = [this](const fs::path& bundle, const std::string& team,
                               const std::string& id, std::int64_t build) {
            verified.push_back(bundle.string() + " " + team + " " + id + " " +
                               std::to_string(build));
            return verifyFailure;
        };
        // Only the source path is recorded, and before the hook is asked, so attempts that fail
        // show up in operations too.
        system.rename = [this](const fs::path& from, const fs::path& to, unsigned flags) {
            operations.push_back("rename " + from.string());
            if (renameHook) return renameHook(from, to, flags);
            return realRename(from, to, flags);
        };
        // The flag tells a sync of a whole tree from that of a single folder. syncFailure applies
        // to the first kind alone; syncs of a single folder succeed in these tests.
        system.sync = [this](const fs::path& folder, bool below) {
            operations.push_back((below ? "sync all " : "sync ") + folder.string());
            return below ? syncFailure : 0;
        };
        system.launch = [this](const fs::path& exe) {
            launched.push_back(exe.string());
            return 0;
        };
        system.pid = 777;
    }

    // Calls renameat2 because the plain rename functions take no flags, and RENAME_EXCHANGE is
    // needed to swap two names in one step. Turns the -1 and errno convention into a single
    // result, 0 or the error number, which is the form the hook uses as well.
    static int realRename(const fs::path& from, const fs::path& to, unsigned flags) {
        return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
    }

    // The mode is set after writing, so the file ends up with exactly these bits whatever the
    // umask is. The default lets the owner alone read and write, which the helper insists on: 0644
    // is one of the refused plans.
    void writePlan(const std::string& text, mode_t mode = 0600) {
        writeText(planPath, text);
        ::chmod(planPath.c_str(), mode);
    }
    int run() {
        // Encodes the plan at this late point so that changes a test made to its fields count. A
        // file already there is left as it is, so a test that calls run() twice has to see that
        // the old one is gone.
        if (!fs::exists(planPath)) writePlan(json::dump(json::Codec<UpdatePlan>::encode(plan)));
        return UpdateHelper::run(planPath, system);
    }

    // Each log line without its time stamp.
    std::vector<std::string> logLines() const {
        std::vector<std::string> out;
        std::string text = readText(logFile);
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            // For a last line without a newline, end is npos and the length becomes huge; substr
            // cuts it at the end of the text, and start then moves to text.size() to finish the
            // loop.
            std::string line = text.substr(start, end - start);
            const auto tag = line.find(" [helper] ");
            // The tag " [helper] " is 10 characters long with its two spaces, so the message
            // starts at tag + 10. A line without the tag is kept whole and would show up in a
            // comparison.
            out.push_back(tag == std::string::npos ? line : line.substr(tag + 10));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }
    // For a refused plan: both builds stay where they were, the archive is still there and nothing
    // was launched. Not even a log file may appear, since the path for it comes from the same plan
    // that was refused.
    void expectNothingTouched() {
        EXPECT_EQ(readText(target / "bin" / "korvaline"), "41");
        EXPECT_EQ(readText(staged / "bin" / "korvaline"), "42");
        EXPECT_TRUE(fs::exists(workDir / "Korvaline-42.tar.xz"));
        EXPECT_FALSE(fs::exists(logFile));
        EXPECT_TRUE(launched.empty());
    }
    // The canary is checked along with the deleted folders because stagingDir holds a link to it.
    // A deletion that followed the link would empty it.
    void expectCleanedUp() {
        EXPECT_FALSE(fs::exists(stagingDir));
        EXPECT_FALSE(fs::exists(workDir));
        EXPECT_EQ(readText(canary / "keep"), "keep");
    }

    // Members are initialised in the order of declaration and the paths below are built from one
    // another, so dir comes first and each path after those it uses. Declared last among them, dir
    // would be read before it exists.
    test::TempDir dir;
    fs::path apps = dir / "apps";
    fs::path target = apps / "Korvaline.app";
    fs::path stagingDir = apps / ".Korvaline-staging-AbC123";
    fs::path staged = stagingDir / "Korvaline.app";
    fs::path workDir = dir / "Korvaline-Update-0F5E4E2A-1111-2222-3333-444455556666";
    fs::path planPath = workDir / "plan.json";
    fs::path logFile = dir / "update.log";
    fs::path canary = dir / "canary";

    UpdatePlan plan;
    test::VirtualScheduler scheduler;
    HelperSystem system;
    // How many probes still find the parent running, and what they answer: 0 for a process that
    // can be signalled, or an error number such as EPERM.
    int aliveProbes = 0;
    int aliveAnswer = 0;
    std::vector<pid_t> probed;
    std::optional<std::string> verifyFailure;
    std::vector<std::string> verified;
    std::vector<std::string> launched;
    // When set, it decides the result of each rename in place of realRename, and may call
    // realRename itself for the ones it lets through.
    std::function<int(const fs::path&, const fs::path&, unsigned)> renameHook;
    std::vector<std::string> operations;  // syncs and renames, in order
    int syncFailure = 0;
};

TEST_F(HelperRun, SwapsWhenTheParentIsGoneThenReopensAndCleansUp) {
    // Three probes find the parent and the fourth does not, which gives the four recorded pids and
    // the three poll intervals checked below.
    aliveProbes = 3;
    EXPECT_EQ(run(), UpdateHelper::installed);

    EXPECT_EQ(readText(target / "bin" / "korvaline"), "42");
    // The old copy stays beside the new one until the new one's first start.
    EXPECT_EQ(readText(staged / "bin" / "korvaline"), "41");
    EXPECT_FALSE(fs::exists(workDir));
    EXPECT_EQ(readText(canary / "keep"), "keep");
    EXPECT_THAT(probed, ElementsAre(4242, 4242, 4242, 4242));
    EXPECT_EQ(scheduler.elapsed(), 3 * UpdateHelper::kPollInterval);
    EXPECT_THAT(verified, ElementsAre(staged.string() + " team-key it.korvaline.mac 42"));
    EXPECT_THAT(launched, ElementsAre((target / "bin" / "korvaline").string()));
    // The new copy is on disk before the exchange, the two names after it.
    EXPECT_THAT(operations, ElementsAre("sync all " + staged.string(), "rename " + staged.string(),
                                        "sync " + apps.string(), "sync " + stagingDir.string()));
    EXPECT_THAT(logLines(),
                ElementsAre("helper avviato (pid 777), attendo l'uscita del processo 4242",
                            "bundle scambiato: " + target.string() + " ora è la build 42",
                            "riapertura di " + target.string() + ": codice 0",
                            "versione precedente conservata in " + stagingDir.string() +
                                " fino al primo avvio",
                            "aggiornamento completato"));
    EXPECT_EQ(test::permissions(logFile), 0600u);
}

// The sync of the staged tree comes before the rename, so its failure stops the run while the
// installed build is still in place. The helper then cleans up and opens that build again, as the
// user's application was closed for the update.
TEST_F(HelperRun, ANewCopyThatCannotBeWrittenToDiskIsNotSwappedIn) {
    syncFailure = EIO;
    EXPECT_EQ(run(), UpdateHelper::unchanged);
    EXPECT_EQ(readText(target / "bin" / "korvaline"), "41");
    EXPECT_THAT(operations, ElementsAre("sync all " + staged.string()));
    expectCleanedUp();
    EXPECT_THAT(launched, ElementsAre((target / "bin" / "korvaline").string()));
    EXPECT_THAT(logLines(),
                testing::Contains("scambio non riuscito (" + std::string(std::strerror(EIO)) +
                                  ") — resta la versione installata"));
}

TEST_F(HelperRun, AnExitedParentNotYetReapedCountsAsGone) {
    // A real child is needed here, since a zombie is a kernel state that the recorded probe cannot
    // show. A zombie still accepts signal 0, so a bare kill(pid, 0) would report it as running.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which skips exit handlers and stream flushing. With a normal
    // return it would go on running the tests in a second process.
    if (child == 0) ::_exit(0);
    // Wait for the exit without reaping: the child stays a zombie.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(probeProcess(child), ESRCH);
    EXPECT_EQ(probeProcess(::getpid()), 0);

    system.probe = [&](pid_t pid) {
        probed.push_back(pid);
        return probeProcess(pid);
    };
    plan.parentPID = child;
    EXPECT_EQ(run(), UpdateHelper::installed);
    // One probe and no elapsed time: the helper saw the zombie as gone at once. Had it counted as
    // running, the wait would have gone on to its limit, as nothing reaps the child until the end
    // of the test.
    EXPECT_EQ(probed.size(), 1u);
    EXPECT_EQ(scheduler.elapsed(), Duration{});
    EXPECT_EQ(readText(target / "bin" / "korvaline"), "42");
    ::waitpid(child, nullptr, 0);
}

TEST_F(HelperRun, RelaunchFalseLeavesTheApplicationClosed) {
    plan.relaunch = false;
    EXPECT_EQ(run(), UpdateHelper::installed);
    EXPECT_EQ(readText(target / "bin" / "korvaline"), "42");
    EXPECT_TRUE(launched.empty());
    EXPECT_THAT(logLines(), testing::Contains("riapertura disattivata (prova)"));
}

TEST_F(HelperRun, AParentStillThereAfterTheWaitChangesNothing) {
    // EPERM: the process id belongs to someone else's process, which still counts as running.
    for (int answer : {0, EPERM}) {
        SCOPED_TRACE(answer);
        // 1048576 probes are meant to outlast the wait. If they ran out sooner, the probe would
        // turn to ESRCH and the helper would go on to the swap.
        aliveProbes = 1 << 20;
        aliveAnswer = answer;
        launched.clear();
        // Makes run() write a fresh plan, and the two folders are made again because the round
        // before may have deleted them. The staged bundle is not restored: verified stays empty,
        // so the run ends before that copy is examined.
        fs::remove(planPath);
        fs::create_directories(stagingDir);
        fs::create_directories(workDir);
        const Duration before = scheduler.elapsed();
        EXPECT_EQ(run(), UpdateHelper::unchanged);
        // The helper gives up after the full wait but at most two polls late, so the limit is
        // tested without tying it to the order of probing and sleeping inside the loop.
        EXPECT_GT(scheduler.elapsed() - before, UpdateHelper::kParentWait);
        EXPECT_LE(scheduler.elapsed() - before,
                  UpdateHelper::kParentWait + 2 * UpdateHelper::kPollInterval);
        EXPECT_EQ(readText(target / "bin" / "korvaline"), "41");
        EXPECT_TRUE(verified.empty());
        EXPECT_TRUE(launched.empty());
        EXPECT_FALSE(fs::exists(workDir));
        // The log is not removed between the rounds, so just its last line is compared.
        EXPECT_EQ(logLines().back(),
                  "l'app non si è chiusa: aggiornamento annullato, nessuna modifica");
    }
}

TEST_F(HelperRun, AStagedCopyThatFailsVerificationKeepsTheInstalledOneAndReopensIt) {
    verifyFailure = "firma non valida (manifest.json: bin/korvaline differisce)";
    EXPECT_EQ(run(), UpdateHelper::unchanged);
    EXPECT_EQ(readText(target / "bin" / "korvaline"), "41");
    expectCleanedUp();
    EXPECT_THAT(launched, ElementsAre((target / "bin" / "korvaline").string()));
    EXPECT_THAT(logLines(), testing::Contains("verifica fallita prima dello scambio: " +
                                              *verifyFailure + " — resta la versione installata"));
}

TEST_F(HelperRun, WithoutAnExchangeTheOldCopyGoesAsideAndComesBackOnFailure) {
    struct Case {
        bool newInFails;
        int status;
        std::string installed;
    };
    for (const Case& c :
         {Case{false, UpdateHelper::installed, "42"}, Case{true, UpdateHelper::unchanged, "41"}}) {
        SCOPED_TRACE(c.newInFails);
        // Refuses the exchange with EINVAL, the kernel's answer where a file system does not
        // support the flag. The helper then needs two plain renames: old copy aside, new copy in.
        // With newInFails the second one fails too, and the old copy has to be moved back, a
        // rename that this hook lets through.
        renameHook = [&](const fs::path& from, const fs::path& to, unsigned flags) {
            if (flags & RENAME_EXCHANGE) return EINVAL;
            if (c.newInFails && from == staged) return EXDEV;
            return realRename(from, to, flags);
        };
        EXPECT_EQ(run(), c.status);
        EXPECT_EQ(readText(target / "bin" / "korvaline"), c.installed);
        if (c.newInFails) {
            expectCleanedUp();
        } else {
            // The old copy waits aside in the staging folder for the new one's first start.
            EXPECT_EQ(readText(stagingDir / "Korvaline.app.previous" / "bin" / "korvaline"), "41");
            EXPECT_FALSE(fs::exists(workDir));
            fs::remove_all(stagingDir);
        }
        if (c.newInFails) {
            EXPECT_THAT(logLines(), testing::Contains(HasSubstr("scambio non riuscito (")));
        }
        // Set up again for the next case.
        fs::remove(logFile);
        // The first round leaves build 42 as the target and has lost both folders. The plan file
        // went with workDir, so run() writes it again in the next round.
        fs::remove_all(target);
        fs::create_directories(target / "bin");
        writeText(target / "bin" / "korvaline", "41");
        fs::create_directories(staged / "bin");
        writeText(staged / "bin" / "korvaline", "42");
        fs::create_directories(workDir);
    }
}

TEST_F(HelperRun, APlanThatFailsItsChecksTouchesNothing) {
    struct Case {
        std::string name;
        std::function<void(HelperRun&)> spoil;
    };
    // Changes a copy of the valid plan, so a case has one fault and the next case starts from a
    // sound plan.
    const auto withPlan = [](std::function<void(UpdatePlan&)> change) {
        return [change](HelperRun& t) {
            UpdatePlan p = t.plan;
            change(p);
            t.writePlan(json::dump(json::Codec<UpdatePlan>::encode(p)));
        };
    };
    // Works on the encoded form, for faults an UpdatePlan cannot hold: a missing key, or text
    // where a number belongs.
    const auto withJson = [](std::function<void(json::Json&)> change) {
        return [change](HelperRun& t) {
            json::Json j = json::Codec<UpdatePlan>::encode(t.plan);
            change(j);
            t.writePlan(json::dump(j));
        };
    };
    // Each case spoils one thing. The dot-dot target even leads to the right place: from
    // apps/.Korvaline-staging-AbC123/Korvaline.app two steps up is apps, and then Korvaline.app,
    // yet the spelling alone is refused. An extra clean-up entry spoils the plan although the
    // other two entries are good, and a folder with the right prefix is refused when it belongs to
    // another update.
    const std::vector<Case> cases = {
        {"missing file", [](HelperRun& t) { t.planPath = t.workDir / "none.json"; }},
        {"not JSON", [](HelperRun& t) { t.writePlan("{\"parentPID\":"); }},
        {"no teamID", withJson([](json::Json& j) { j.erase("teamID"); })},
        {"build as text", withJson([](json::Json& j) { j["build"] = "42"; })},
        {"readable by others",
         [](HelperRun& t) {
             t.writePlan(json::dump(json::Codec<UpdatePlan>::encode(t.plan)), 0644);
         }},
        {"a link to the plan",
         [](HelperRun& t) {
             const fs::path real = t.dir / "real-plan.json";
             // The file behind the link is a valid plan with mode 0600, so the link itself is the
             // one reason left for refusing it.
             writeText(real, json::dump(json::Codec<UpdatePlan>::encode(t.plan)));
             ::chmod(real.c_str(), 0600);
             fs::create_symlink(real, t.planPath);
         }},
        {"another user's plan",
         [](HelperRun& t) {
             t.writePlan(json::dump(json::Codec<UpdatePlan>::encode(t.plan)));
             // Giving a file away needs root rights, so this case passes only when the tests run
             // with them. With those rights the file can still be read, and its owner is what must
             // get it refused.
             ASSERT_EQ(::chown(t.planPath.c_str(), 65534, 65534), 0) << std::strerror(errno);
         }},
        {"parent 0", withPlan([](UpdatePlan& p) { p.parentPID = 0; })},
        {"parent -1", withPlan([](UpdatePlan& p) { p.parentPID = -1; })},
        {"relative staged copy",
         withPlan([](UpdatePlan& p) { p.stagedApp = "staging/Korvaline.app"; })},
        {"dot-dot in the target",
         withPlan([](UpdatePlan& p) { p.targetApp = p.stagedApp + "/../../Korvaline.app"; })},
        {"target not an application", withPlan([](UpdatePlan& p) {
             p.targetApp = fs::path(p.targetApp).parent_path().string();
         })},
        {"staged copy not beside the target",
         withPlan([](UpdatePlan& p) { p.stagedApp = "/tmp/Korvaline.app"; })},
        {"staged copy is the target's own content",
         withPlan([](UpdatePlan& p) { p.stagedApp = p.targetApp + "/Korvaline.app"; })},
        {"clean-up of the target",
         withPlan([](UpdatePlan& p) { p.cleanup.push_back(p.targetApp); })},
        {"clean-up of a home folder", withPlan([](UpdatePlan& p) { p.cleanup = {"/root"}; })},
        {"clean-up of another update's folder",
         withPlan([](UpdatePlan& p) { p.cleanup = {"/tmp/Korvaline-Update-OTHER"}; })},
        {"relative log", withPlan([](UpdatePlan& p) { p.logFile = "update.log"; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the case before left, under whatever path it had set, and then restores the
        // path. For the link case this deletes the link, not the file behind it.
        fs::remove(planPath);
        planPath = workDir / "plan.json";
        c.spoil(*this);
        // Calls the helper directly: the fixture's run() would write a good plan where the file is
        // missing and so undo that case.
        EXPECT_EQ(UpdateHelper::run(planPath, system), UpdateHelper::badPlan);
        expectNothingTouched();
        EXPECT_TRUE(probed.empty());
    }
}

TEST(SpawnDetached, TheChildRunsInItsOwnSessionWithOnlyTheStandardDescriptors) {
    test::TempDir dir;
    const fs::path out = dir / "out";
    // An inherited descriptor the child must not see.
    const int opened = ::open("/dev/null", O_RDONLY);
    // A fixed, high number can be looked for in the child's list. dup2 leaves close-on-exec off
    // for the copy, so it would survive into the new program unless spawnDetached closes it.
    const int leaked = ::dup2(opened, 37);
    ::close(opened);
    ASSERT_EQ(leaked, 37);
    // The shell lists its own descriptors, then adds field 6 of its stat line, the session id,
    // then its pid. The text is built under a .tmp name and moved at the end, so once the final
    // name exists its content is complete.
    const std::string script = "ls /proc/$$/fd > '" + out.string() + ".tmp'; " +
                               "cut -d' ' -f6 /proc/$$/stat >> '" + out.string() + ".tmp'; " +
                               "echo $$ >> '" + out.string() + ".tmp'; mv '" + out.string() +
                               ".tmp' '" + out.string() + "'";
    ASSERT_EQ(spawnDetached("/bin/sh", {"-c", script}), 0);
    ::close(leaked);
    // The child is detached and cannot simply be waited for, so its file is polled: 500 times 10
    // ms, about 5 seconds at most.
    for (int i = 0; i < 500 && !fs::exists(out); ++i) ::usleep(10'000);
    ASSERT_TRUE(fs::exists(out));
    std::vector<std::string> lines;
    std::istringstream in(readText(out));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The last two lines are the session id and the pid, in this order. What remains after cutting
    // them off is the descriptor list, which may hold extra numbers of the shell's own; hence the
    // superset check.
    ASSERT_GE(lines.size(), 2u);
    const std::string pid = lines.back();
    const std::string sid = lines[lines.size() - 2];
    lines.resize(lines.size() - 2);
    // The standard three are there, the inherited one is not.
    EXPECT_THAT(lines, testing::IsSupersetOf({"0", "1", "2"}));
    EXPECT_THAT(lines, testing::Not(testing::Contains("37")));
    // Session leader: its session id is its own pid.
    EXPECT_EQ(sid, pid);
    EXPECT_NE(::getsid(0), std::stoi(pid));
    // A program that cannot be started must be reported to the caller as an error number, and not
    // pass for a success because a child process was created.
    EXPECT_EQ(spawnDetached("/nonexistent/korvaline", {}), ENOENT);
}

}  // namespace
}  // namespace kv::updater
