/*
 * Exercises the settings store and the launch-at-login entry against real files in temporary
 * directories. The store tests write through one UserDefaults and read back through a new one on
 * the same path, so they check what reached the disk and not what is held in memory. Two of them
 * start from hand-written files that are broken as a whole or in part.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/defaults/launch_at_login.h"
#include "platform/defaults/user_defaults.h"
#include "platform/storage/storage.h"
#include "platform/storage/temp_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::permissions;
using test::readText;
using test::writeText;
using test::TempDir;


// Needs XDG_CONFIG_HOME to be set, because the result of getenv goes straight into fs::path, which
// must not be given null.
TEST(UserDefaults, DefaultFileIsUnderXdgConfigHome) {
    EXPECT_EQ(UserDefaults::defaultFile(),
              fs::path(std::getenv("XDG_CONFIG_HOME")) / "korvaline" / "defaults.json");
    EXPECT_EQ(LaunchAtLogin::defaultEntryFile(),
              fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" / "korvaline.desktop");
}

TEST(UserDefaults, KeepsEveryTypeAcrossARestart) {
    TempDir tmp;
    const fs::path file = tmp / "korvaline/defaults.json";
    const json::Json list = json::Json::array({1, "two", 3.5});
    {
        UserDefaults d(file);
        EXPECT_TRUE(d.setBool("flag", false));
        // The magnitude is 2^53 + 1; a trip through a double would come back as -9007199254740992.
        EXPECT_TRUE(d.setInteger("count", -9007199254740993));  // not exact as a double
        // A whole number on purpose: it must come back as a double, and integer("ratio") below
        // must find nothing.
        EXPECT_TRUE(d.setDouble("ratio", 2.0));
        EXPECT_TRUE(d.setString("name", "Mac di «Anna»"));
        EXPECT_TRUE(d.setData("blob", {0, 0xFF}));
        EXPECT_TRUE(d.setDate("when", Date{123.25}));
        EXPECT_TRUE(d.setJson("list", list));
        // JSON has no way to write NaN, so the setter refuses it and no entry is left behind.
        EXPECT_FALSE(d.setDouble("nan", std::nan("")));
        EXPECT_FALSE(d.contains("nan"));
    }
    EXPECT_EQ(permissions(file), 0600u);
    EXPECT_EQ(permissions(file.parent_path()), 0700u);

    UserDefaults d(file);
    // Compared with false and not merely negated, since a missing value passes EXPECT_FALSE too,
    // as the last check of the group below shows.
    EXPECT_EQ(d.boolValue("flag"), false);
    EXPECT_EQ(d.integer("count"), -9007199254740993);
    EXPECT_EQ(d.doubleValue("ratio"), 2.0);
    EXPECT_EQ(d.string("name"), "Mac di «Anna»");
    EXPECT_EQ(d.data("blob"), (Bytes{0, 0xFF}));
    EXPECT_EQ(d.date("when"), Date{123.25});
    EXPECT_EQ(d.jsonValue("list"), list);

    // A value of another type is absent, so the caller's default applies.
    EXPECT_FALSE(d.boolValue("count"));
    EXPECT_FALSE(d.integer("ratio"));
    EXPECT_FALSE(d.doubleValue("when"));
    EXPECT_FALSE(d.string("blob"));
    EXPECT_FALSE(d.boolValue("missing"));

    EXPECT_TRUE(d.remove("flag"));
    EXPECT_FALSE(UserDefaults(file).contains("flag"));
}

// The unreadable file is moved away on loading, before anything is written, so the later setBool
// creates a new file and cannot destroy the old text.
TEST(UserDefaults, DamagedFileIsSetAsideNotOverwritten) {
    TempDir tmp;
    const fs::path file = tmp / "defaults.json";
    writeText(file, "{not json");
    UserDefaults d(file);
    EXPECT_FALSE(d.contains("allowVPN"));
    EXPECT_FALSE(pathExists(file));
    d.setBool("allowVPN", false);

    int asideCount = 0;
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
        if (entry.path().filename().string().starts_with("defaults.json.unreadable-")) {
            ++asideCount;
            EXPECT_EQ(readText(entry.path()), "{not json");
        }
    }
    EXPECT_EQ(asideCount, 1);
    EXPECT_EQ(UserDefaults(file).boolValue("allowVPN"), false);
}

// On disk an entry is an object whose key names the type. Here "bad" has a known type with a value
// that does not fit it, and "odd" has an unknown type.
TEST(UserDefaults, OneBadEntryKeepsTheOthers) {
    TempDir tmp;
    const fs::path file = tmp / "defaults.json";
    writeText(file, R"({"good":{"bool":true},"bad":{"date":"yesterday"},"odd":{"kind":1}})");
    {
        UserDefaults d(file);
        EXPECT_EQ(d.boolValue("good"), true);
        EXPECT_FALSE(d.contains("bad"));
        EXPECT_FALSE(d.contains("odd"));
    }
    EXPECT_EQ(UserDefaults(file).boolValue("good"), true);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tmp.path())) ++files;
    EXPECT_EQ(files, 2u) << "the original is kept beside the rewritten file";
}

TEST(UserDefaults, AnEqualValueIsNotRewrittenUnlessTheLastSaveFailed) {
    TempDir tmp;
    const fs::path file = tmp / "defaults.json";
    // Every save replaces the file with a new one.
    const auto inode = [&] {
        // Gives 0 when the file is missing; otherwise a changed number means that a save took
        // place.
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    UserDefaults d(file);
    ASSERT_TRUE(d.setData("profiles", {1, 2}));
    const auto first = inode();
    ASSERT_TRUE(d.setData("profiles", {1, 2}));
    EXPECT_EQ(inode(), first) << "the same value was written again";

    // A directory where the file goes makes the save fail; the value lives on in memory.
    fs::remove(file);
    // The child directory makes the file's own path a non-empty directory, which a new file cannot
    // replace.
    fs::create_directories(file / "in-the-way");
    EXPECT_FALSE(d.setData("profiles", {3}));
    fs::remove_all(file);
    EXPECT_TRUE(d.setData("profiles", {3})) << "equal in memory, but never stored";
    EXPECT_EQ(UserDefaults(file).data("profiles"), (Bytes{3}));
}

TEST(LaunchAtLogin, RegistersAndRemovesOnlyItsOwnEntry) {
    TempDir tmp;
    LaunchAtLogin launch(tmp / "autostart/korvaline.desktop");
    EXPECT_FALSE(launch.isEnabled());
    EXPECT_TRUE(launch.unregisterEntry());

    ASSERT_TRUE(launch.registerEntry("/opt/Korvaline 1%/bin/korvaline\"$x"));
    EXPECT_TRUE(launch.isEnabled());
    const std::string entry = readText(launch.entryFile());
    // The percent sign is doubled because a single one starts a field code in Exec. The quote and
    // the dollar each get two backslashes: one for quoting the argument, itself escaped once more
    // for the desktop file's string format.
    EXPECT_NE(entry.find("Exec=\"/opt/Korvaline 1%%/bin/korvaline\\\\\"\\\\$x\"\n"),
              std::string::npos)
        << entry;

    EXPECT_TRUE(launch.unregisterEntry());
    EXPECT_FALSE(launch.isEnabled());
    EXPECT_FALSE(pathExists(launch.entryFile()));

    // The user's own entry of that name is neither ours nor ours to remove.
    writeText(launch.entryFile(), "[Desktop Entry]\nExec=/usr/bin/other\n");
    EXPECT_FALSE(launch.isEnabled());
    // True means that no entry of ours remains, not that something was deleted.
    EXPECT_TRUE(launch.unregisterEntry());
    EXPECT_TRUE(pathExists(launch.entryFile()));

    EXPECT_FALSE(launch.registerEntry("relative/korvaline"));
    // A newline would end the Exec line and let the rest of the path start a line of its own.
    EXPECT_FALSE(launch.registerEntry("/bin/with\nnewline"));
    EXPECT_TRUE(LaunchAtLogin::currentExecutable().has_value());
}

}  // namespace
}  // namespace kv
