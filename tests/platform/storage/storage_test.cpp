/*
 * Checks private folders, atomic replacement, bounded reads, setting files aside and log writing
 * on real files in temporary folders. Outcomes are mostly read back with the plain helpers from
 * temp_dir.h, so the tested reader does not vouch for the tested writer. Tests whose expected
 * names or lines contain a time use a virtual clock. The umask, the file-size limit and signal
 * handling belong to the whole process, so the tests that change them restore them right after the
 * tested call.
 */
#include "platform/storage/storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/storage/temp_dir.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::permissions;
using test::readText;
using test::writeText;
using test::TempDir;

// Looks at one level and includes hidden names, so a leftover temporary file is counted whatever
// it is called.
std::size_t entryCount(const fs::path& dir) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(StorageDirectory, IsCreatedPrivateUnderXdgDataHome) {
    // The variable is set during static initialisation by scratchHome in temp_dir.h, so getenv
    // does not return null here.
    const fs::path expected = fs::path(std::getenv("XDG_DATA_HOME")) / "Korvaline";
    EXPECT_EQ(storageDirectory(), expected);
    // Equal addresses show that one stored path is handed out by reference and not worked out
    // anew.
    EXPECT_EQ(&storageDirectory(), &storageDirectory());
    EXPECT_EQ(permissions(expected), 0700u);
    EXPECT_EQ(permissions(expected.parent_path()), 0700u);
    EXPECT_EQ(applicationSupportDirectory(), expected.parent_path());
}

TEST(EnsurePrivateDirectory, CreatesParentsAndTightensLooseFolder) {
    TempDir tmp;
    const fs::path nested = tmp / "a/b/c";
    ASSERT_TRUE(ensurePrivateDirectory(nested));
    EXPECT_EQ(permissions(tmp / "a"), 0700u);
    EXPECT_EQ(permissions(nested), 0700u);

    // chmod ignores the umask, so the folder is certain to be open to others before the second
    // call.
    ASSERT_EQ(::chmod(nested.c_str(), 0755), 0);
    ASSERT_TRUE(ensurePrivateDirectory(nested));
    EXPECT_EQ(permissions(nested), 0700u);

    writeText(tmp / "file", "x");
    // An existing regular file is neither turned into a folder nor accepted as a parent of one.
    EXPECT_FALSE(ensurePrivateDirectory(tmp / "file"));
    EXPECT_FALSE(ensurePrivateDirectory(tmp / "file/below"));
}

TEST(EnsurePrivateDirectory, FailsForAFolderItCannotMakePrivate) {
    TempDir tmp;
    // Another user's folder: root hands one over; anyone else finds one in /usr.
    fs::path foreign = "/usr";
    // For root, /usr is its own folder and would not count as foreign, so one has to be given
    // away.
    if (::geteuid() == 0) {
        foreign = tmp / "theirs";
        fs::create_directory(foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
        // The mode is already private, which leaves the owner as the one reason to refuse.
        ASSERT_EQ(::chmod(foreign.c_str(), 0700), 0);
    }
    auto theirs = ensurePrivateDirectory(foreign);
    ASSERT_FALSE(theirs);
    EXPECT_EQ(theirs.error().code, EPERM);
    EXPECT_NE(theirs.error().message.find("another user"), std::string::npos);

    // Our own process folder is open to all and refuses chmod, for root too.
    auto open = ensurePrivateDirectory("/proc/self");
    ASSERT_FALSE(open);
    EXPECT_NE(open.error().message.find("cannot make /proc/self private"), std::string::npos)
        << open.error().message;
}

TEST(WriteFileAtomically, WritesExactBytesWithTheModeWhateverTheUmask) {
    TempDir tmp;
    const fs::path file = tmp / "identity";
    // With an empty umask the kernel removes no permission bits, so the 0600 below has to come
    // from the writer itself. umask() returns the previous value for restoring.
    const mode_t oldMask = ::umask(0);
    // The zero byte, 0xFF and line feed would expose handling as a C string or as text.
    const Bytes bytes = {0, 1, 2, 0xFF, '\n'};
    EXPECT_TRUE(writeFileAtomically(file, bytes));
    ::umask(oldMask);
    EXPECT_EQ(toBytes(readText(file)), bytes);
    EXPECT_EQ(permissions(file), 0600u);

    // Replacing a looser file leaves a 0600 one; the temporary file is gone.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    EXPECT_TRUE(writeFileAtomically(file, toBytes("second")));
    EXPECT_EQ(readText(file), "second");
    EXPECT_EQ(permissions(file), 0600u);
    EXPECT_EQ(entryCount(tmp.path()), 1u);

    // Empty content is a valid file, and the third argument replaces the default mode of 0600.
    EXPECT_TRUE(writeFileAtomically(tmp / "shared", toBytes(""), 0644));
    EXPECT_EQ(permissions(tmp / "shared"), 0644u);
}

TEST(WriteFileAtomically, FailureMidwayKeepsTheOldFile) {
    TempDir tmp;
    const fs::path file = tmp / "trusted-devices.json";
    writeText(file, "old content");

    // A file-size limit makes the write stop part of the way through, even for root.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
    // write fail with EFBIG.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Lowering the soft limit alone lets an ordinary user raise it again afterwards. At 4096
    // bytes, the 64 KiB below stop after a sixteenth.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto written = writeFileAtomically(file, Bytes(64 * 1024, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);

    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, EFBIG);
    EXPECT_NE(written.error().message.find(file.string()), std::string::npos);
    EXPECT_EQ(readText(file), "old content");
    EXPECT_EQ(entryCount(tmp.path()), 1u) << "the partial temporary file is removed";

    // A folder that cannot take the new file also leaves the old one alone.
    EXPECT_FALSE(writeFileAtomically(tmp / "missing/file", toBytes("x")));
    // Root is not held back by permission bits, so this part would not fail for it.
    if (::geteuid() != 0) {
        // The old file stays writable itself, but a folder with mode 0500 takes no new entry, so
        // the replacement cannot be put beside it.
        ASSERT_EQ(::chmod(tmp.path().c_str(), 0500), 0);
        EXPECT_FALSE(writeFileAtomically(file, toBytes("new")));
        ::chmod(tmp.path().c_str(), 0700);
        EXPECT_EQ(readText(file), "old content");
    }
}

TEST(Storage, SymbolicLinkAtTheTargetIsNeverFollowed) {
    TempDir tmp;
    const fs::path victim = tmp / "victim";
    writeText(victim, "precious\n");
    const fs::path link = tmp / "identity";
    fs::create_symlink(victim, link);

    EXPECT_FALSE(readWholeFile(link));
    // appendLogAt returns nothing, so the unchanged victim is the evidence that the link was not
    // followed.
    appendLogAt(link, "planted");
    EXPECT_EQ(readText(victim), "precious\n");

    // Replacing works on the name: the link gives way to a regular file and its target keeps its
    // content.
    EXPECT_TRUE(writeFileAtomically(link, toBytes("mine")));
    EXPECT_EQ(readText(victim), "precious\n");
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(readText(link), "mine");
}

TEST(ReadWholeFile, ReadsOnlyBoundedRegularFiles) {
    TempDir tmp;
    writeText(tmp / "small", "12345");
    EXPECT_EQ(readWholeFile(tmp / "small"), toBytes("12345"));
    EXPECT_EQ(readWholeFile(tmp / "small", 5), toBytes("12345"));
    // The limit is inclusive: five bytes pass with a limit of 5 and fail with 4.
    EXPECT_FALSE(readWholeFile(tmp / "small", 4));
    writeText(tmp / "empty", "");
    // An empty file is a success with no bytes, distinct from a failed read.
    EXPECT_EQ(readWholeFile(tmp / "empty"), Bytes{});

    // Opening a FIFO for reading normally blocks until a writer comes, so a reader that did not
    // guard against it would hang here.
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    fs::create_directory(tmp / "dir");
    for (const char* name : {"missing", "fifo", "dir"})
        EXPECT_FALSE(readWholeFile(tmp / name)) << name;

    // Only a name that is not there at all reads as missing.
    fs::create_symlink(tmp / "small", tmp / "link");
    // readFile gives the reason for a failure as an errno value. A caller can thus tell a file
    // that was never there from one that exists but cannot be used.
    const std::pair<const char*, int> cases[] = {
        {"missing", ENOENT}, {"fifo", EINVAL}, {"dir", EISDIR}, {"link", ELOOP}};
    for (const auto& [name, code] : cases) {
        auto read = readFile(tmp / name);
        ASSERT_FALSE(read) << name;
        EXPECT_EQ(read.error().code, code) << name;
    }
    EXPECT_EQ(readFile(tmp / "small", 4).error().code, EFBIG);
}

TEST(SetAside, RenamesBesideWithoutReplacingEarlierCopies) {
    TempDir tmp;
    test::VirtualScheduler clock;
    // The fraction is dropped, not rounded: .7 still gives 1797335967 in the name.
    clock.setWallStart(Date::fromSince1970(1797335967.7));
    const fs::path file = tmp / "trusted-devices.json";

    writeText(file, "first");
    auto aside = setAside(file, clock);
    ASSERT_TRUE(aside);
    EXPECT_EQ(*aside, tmp / "trusted-devices.json.unreadable-1797335967");
    EXPECT_FALSE(pathExists(file));

    // The clock has not moved, so the second copy wants the same name and gets "-2" instead of
    // overwriting the first.
    writeText(file, "second");
    aside = setAside(file, clock);
    ASSERT_TRUE(aside);
    EXPECT_EQ(*aside, tmp / "trusted-devices.json.unreadable-1797335967-2");
    EXPECT_EQ(readText(tmp / "trusted-devices.json.unreadable-1797335967"), "first");
    EXPECT_EQ(readText(*aside), "second");

    EXPECT_FALSE(setAside(tmp / "missing", clock));
}

TEST(LogWriter, FormatsTimeStampInUtcWholeSeconds) {
    // Cut, not rounded: .999 stays in second 27.
    EXPECT_EQ(iso8601(Date::fromSince1970(1797335967.999)), "2026-12-15T11:59:27Z");
    EXPECT_EQ(iso8601(Date::fromSince1970(0)), "1970-01-01T00:00:00Z");
    // A plain Date counts from the start of 2001, unlike fromSince1970, so the two zeros lie 31
    // years apart.
    EXPECT_EQ(iso8601(Date{0}), "2001-01-01T00:00:00Z");
}

TEST(LogWriter, EscapesControlCharactersSoOneCallIsOneLine) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain «iPhone» → ok", "plain «iPhone» → ok"},
        {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
        {std::string("nul\0x", 5), "nul\\u{00}x"},
        {"\x1b[31mred\x7f", "\\u{1B}[31mred\\u{7F}"},
        {"nel\xc2\x85"
         "end \xc2\x9f \xc2\xa0",
         "nel\\u{85}end \\u{9F} \xc2\xa0"},
        {"back\\slash \\n", "back\\slash \\n"},
        {"trailing \xc2", "trailing \xc2"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeLogMessage(c.in), c.out) << c.in;
}

TEST(LogWriter, AppendsPrivateLinesAndNeverTruncates) {
    TempDir tmp;
    test::VirtualScheduler clock;
    clock.setWallStart(Date::fromSince1970(1797335967.25));
    const fs::path log = tmp / "remote-access.log";
    // The quarter second set on the clock does not show, and the pid is that of the test process.
    const std::string prefix =
        "2026-12-15T11:59:27Z [it.korvaline.mac pid " + std::to_string(::getpid()) + "] ";

    appendLogAt(log, "first", clock);
    EXPECT_EQ(permissions(log), 0600u);
    EXPECT_EQ(readText(log), prefix + "first\n");

    appendLogAt(log, "«evil»\nforged line\r", clock);
    // The line feed inside the message comes out as two visible characters, so the forged text
    // cannot start a line that looks like an entry.
    EXPECT_EQ(readText(log), prefix + "first\n" + prefix + "«evil»\\nforged line\\r\n");

    // Content that was already there (even without a final line feed) is kept.
    const fs::path other = tmp / "update.log";
    writeText(other, "older text");
    ::chmod(other.c_str(), 0600);
    appendLogAt(other, "next", clock);
    // No line feed is added to the old text, so the new entry continues its last line.
    EXPECT_EQ(readText(other), "older text" + prefix + "next\n");

    // The line is lost without creating the folder.
    appendLogAt(tmp / "missing-folder/x.log", "lost", clock);
    EXPECT_FALSE(pathExists(tmp / "missing-folder"));
}

TEST(LogWriter, AFullLogIsSetAsideAndTheOldestGoes) {
    TempDir tmp;
    test::VirtualScheduler clock;
    const fs::path log = tmp / "remote-access.log";
    auto aside = [&log](int n) {
        fs::path p = log;
        p += "." + std::to_string(n);
        return p;
    };
    const std::string prefix =
        iso8601(clock.wallNow()) + " [it.korvaline.mac pid " + std::to_string(::getpid()) + "] ";
    // "line NN" has 7 characters and its line feed makes 8, so the limit is exactly three lines.
    // The 2 is the number of older copies kept.
    const LogRotation rotation{3 * (prefix.size() + 8), 2};  // three lines of "line NN"
    // Ten lines fill the files as 10-12, 13-15, 16-18 and 19. A file at exactly the limit stays;
    // the next line moves it aside, and the third move drops 10-12.
    for (int n = 10; n < 20; ++n)
        ASSERT_TRUE(writeLogLine(log, "line " + std::to_string(n), clock, rotation).ok());
    auto lines = [&prefix](std::initializer_list<int> numbers) {
        std::string out;
        for (int n : numbers) out += prefix + "line " + std::to_string(n) + "\n";
        return out;
    };
    EXPECT_EQ(readText(log), lines({19}));
    EXPECT_EQ(readText(aside(1)), lines({16, 17, 18}));
    EXPECT_EQ(readText(aside(2)), lines({13, 14, 15}));
    EXPECT_FALSE(pathExists(aside(3))) << "the oldest lines went";
    EXPECT_EQ(permissions(log), 0600u);

    // One line longer than the limit still goes out whole, in a file of its own.
    const std::string big(rotation.maxBytes, 'x');
    ASSERT_TRUE(writeLogLine(log, big, clock, rotation).ok());
    EXPECT_EQ(readText(log), prefix + big + "\n");
    EXPECT_EQ(readText(aside(1)), lines({19}));

    // A link planted where a copy goes is replaced, never followed.
    const fs::path victim = tmp / "victim";
    writeText(victim, "precious\n");
    // The log now holds the oversized line, so the next write must rotate, which moves .1 onto the
    // planted link.
    fs::remove(aside(2));
    fs::create_symlink(victim, aside(2));
    ASSERT_TRUE(writeLogLine(log, "line 20", clock, rotation).ok());
    EXPECT_EQ(readText(victim), "precious\n");
    EXPECT_FALSE(fs::is_symlink(aside(2)));

    // A copy that cannot be moved: the line is kept in the full file and the failure told.
    fs::remove(aside(1));
    // A folder cannot be renamed onto the regular file at .2, nor the log onto a folder, so the
    // rotation is stuck.
    fs::create_directories(aside(1) / "occupied");
    const auto before = readText(log);
    const std::string filler(rotation.maxBytes, 'y');
    auto failed = writeLogLine(log, filler, clock, rotation);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message.find("cannot rotate"), std::string::npos)
        << failed.error().message;
    // Keeping the line wins over the size limit when the two conflict.
    EXPECT_EQ(readText(log), before + prefix + filler + "\n");
}

TEST(LogWriter, TheProgramsLogsRotateAndAFailedWriteIsToldOnce) {
    TempDir tmp;
    test::VirtualScheduler clock;
    const fs::path log = tmp / "remote-access.log";
    fs::path first = log;
    first += ".1";
    const std::string chunk(64 * 1024, 'r');
    // 40 times 64 KiB is 2.5 MiB before prefixes, enough to exceed the default limit that both
    // files are checked against below.
    for (int i = 0; i < 40; ++i) appendLogAt(log, chunk, clock);
    EXPECT_TRUE(pathExists(first)) << "2.5 MiB of lines";
    EXPECT_LE(fs::file_size(log), LogRotation{}.maxBytes);
    EXPECT_LE(fs::file_size(first), LogRotation{}.maxBytes);

    const fs::path lost = tmp / "missing-folder" / "x.log";
    testing::internal::CaptureStderr();
    appendLogAt(lost, "lost", clock);
    appendLogAt(lost, "lost again", clock);
    // The successful write in between ends the first run of failures, so the fourth call is
    // reported again. That makes two messages for three lost lines.
    fs::create_directory(tmp / "missing-folder");
    appendLogAt(lost, "kept", clock);
    fs::remove_all(tmp / "missing-folder");
    appendLogAt(lost, "lost once more", clock);
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 2) << told;
    EXPECT_NE(told.find("cannot write " + lost.string()), std::string::npos) << told;
}

TEST(LogWriter, AppendLogWritesIntoTheStorageDirectory) {
    const fs::path log = storageDirectory() / "permissions.log";
    std::error_code ignored;
    // The scratch storage folder is shared by the whole process, so an earlier log would spoil the
    // count of one line. Failure is ignored because the file is normally absent.
    fs::remove(log, ignored);
    appendLog("richiesta", "permissions.log");
    const std::string text = readText(log);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    // This call uses the real clock, so the time stamp is left out of the comparison.
    EXPECT_TRUE(text.ends_with("] richiesta\n")) << text;
    EXPECT_EQ(permissions(log), 0600u);
}

}  // namespace
}  // namespace kv
