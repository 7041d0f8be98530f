// The relaunch shell as real processes: the next copy starts only once the old process has gone,
// from a path with spaces, and the request is logged.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "app/relaunch.h"
#include "platform/storage/temp_dir.h"

extern char** environ;

namespace kv {
namespace {

using namespace std::chrono_literals;

std::string read(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls real processes; the limit only bounds a failure.
template <class Condition>
bool waitFor(Condition condition, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

pid_t spawnSleeper() {
    pid_t pid = 0;
    char sleep[] = "/bin/sleep";
    char seconds[] = "120";
    char* argv[] = {sleep, seconds, nullptr};
    EXPECT_EQ(posix_spawn(&pid, sleep, nullptr, nullptr, argv, environ), 0);
    return pid;
}

TEST(Relaunch, TheNextCopyStartsFromItsPathOnlyAfterTheOldProcessHasEnded) {
    test::TempDir tmp;
    const auto folder = tmp.path() / "Programmi di prova" / "korvaline $HOME `id`";
    std::filesystem::create_directories(folder);
    const auto program = folder / "next copy";
    const auto marker = tmp.path() / "started";
    {
        std::ofstream script(program);
        // What the next copy sees of itself: its pid, how it was named and that it is the next.
        script << "#!/bin/sh\nprintf '%s\\n%s\\n%s\\n' \"$$\" \"$0\" \"$" << kRelaunchedVariable
               << "\" > '" << marker.string() << "'\n";
    }
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const auto log = tmp.path() / "permissions.log";

    const pid_t old = spawnSleeper();
    const RelaunchSpawn spawned = spawnRelaunch(program, old, log);
    ASSERT_EQ(spawned.result, 0);
    ASSERT_GT(spawned.pid, 0);
    EXPECT_NE(read(log).find("Riavvio richiesto (posix_spawn = 0, pid " +
                             std::to_string(spawned.pid) + ")"),
              std::string::npos)
        << read(log);

    // Well past the shell's first wait, the old process still runs: nothing has started.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(kill(spawned.pid, 0), 0) << "the shell still waits";

    // Ended but not yet reaped (a zombie) counts as gone.
    ASSERT_EQ(kill(old, SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(marker) && !read(marker).empty(); }));
    std::istringstream seen(read(marker));
    std::string pid, path, mark;
    std::getline(seen, pid);
    std::getline(seen, path);
    std::getline(seen, mark);
    EXPECT_EQ(pid, std::to_string(spawned.pid)) << "the shell became the next copy";
    EXPECT_EQ(path, program.string());
    EXPECT_EQ(mark, "1");

    int status = 0;
    EXPECT_EQ(waitpid(spawned.pid, &status, 0), spawned.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(waitpid(old, &status, 0), old);
}

TEST(Relaunch, TheShellInheritsNoDescriptorAboveStandardError) {
    test::TempDir tmp;
    // Something of the old process (a socket, say) without close-on-exec: a pipe, whose
    // identity no other descriptor shares.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_GE(ends[0], 3);
    const std::filesystem::path heldTarget =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(ends[0]));
    const pid_t old = spawnSleeper();
    const RelaunchSpawn spawned = spawnRelaunch("/bin/true", old, tmp.path() / "log");
    ASSERT_EQ(spawned.result, 0);
    // What the waiting shell holds. Its own redirections open descriptors for a moment; what
    // matters is that none of the old process's came along.
    const auto fds = std::filesystem::path("/proc") / std::to_string(spawned.pid) / "fd";
    std::vector<std::filesystem::path> targets;
    ASSERT_TRUE(waitFor([&] {
        targets.clear();
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
            std::error_code unreadable;
            auto target = std::filesystem::read_symlink(entry.path(), unreadable);
            if (!unreadable) targets.push_back(std::move(target));
        }
        return !error && !targets.empty();
    }));
    for (const auto& target : targets) EXPECT_NE(target, heldTarget);
    ::close(ends[0]);
    ::close(ends[1]);
    kill(old, SIGKILL);
    int status = 0;
    waitpid(old, &status, 0);
    waitpid(spawned.pid, &status, 0);
}

}  // namespace
}  // namespace kv
