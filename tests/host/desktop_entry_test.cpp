/*
 * Checks the desktop entry functions one by one, mostly on strings and entries built in memory.
 * The tests follow an entry's path: locale variants choose the name while a file is parsed, the
 * relative path becomes an id, isShown() filters by desktop, and execArguments() turns the Exec
 * line into an argument list whose program resolveProgram() can look up. Most are tables of cases,
 * each with its expected result. The last test uses the real file system and PATH.
 */
#include "host/desktop_entry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kv::desktop {
namespace {

using Args = std::vector<std::string>;

// Name, icon and path are filled in because the field codes %c, %i and %k expand to them.
DesktopEntry entryWithExec(std::string exec) {
    DesktopEntry e;
    e.id = "org.example.Editor";
    e.path = "/usr/share/applications/org.example.Editor.desktop";
    e.type = "Application";
    e.name = "Editor di testo";
    e.icon = "accessories-text-editor";
    e.exec = std::move(exec);
    return e;
}

TEST(DesktopEntry, LocaleVariantsFollowTheLookupOrder) {
    // The encoding is dropped, and the variants run from most to least specific, since the first
    // one with a translation wins.
    EXPECT_EQ(localeVariants("it_IT.UTF-8@euro"), (Args{"it_IT@euro", "it_IT", "it@euro", "it"}));
    EXPECT_EQ(localeVariants("it_IT.UTF-8"), (Args{"it_IT", "it"}));
    EXPECT_EQ(localeVariants("de"), (Args{"de"}));
    // C has no translations, so no variants are tried and the plain key is used.
    EXPECT_TRUE(localeVariants("C").empty());
    EXPECT_TRUE(localeVariants("").empty());
}

TEST(DesktopEntry, ParsesTheDesktopEntryGroupOnly) {
    // The text holds several traps: two translations of Name, a second plain Name with spaces
    // around its equals sign, escapes, and a later group that repeats keys.
    const std::string file =
        "# comment\n"
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Text Editor\n"
        "Name[it]=Editor di testo\n"
        "Name[it_IT]=Editor (Italia)\n"
        "Name = Second Name ignored\n"
        "Icon=org.example.Editor\n"
        "Exec=editor\\s--new-window %U\n"
        "TryExec=editor\n"
        "Path=/tmp\n"
        "StartupWMClass=Editor\n"
        "OnlyShowIn=GNOME;X\\;Y;\n"
        "NoDisplay=false\n"
        "\n"
        "[Desktop Action new]\n"
        "Name=New window\n"
        "NoDisplay=true\n";
    auto e = parseDesktopEntry(file, "org.example.Editor", "/p", localeVariants("it_IT.UTF-8"));
    ASSERT_TRUE(e);
    // The variants are it_IT and then it, so Name[it_IT] beats Name[it] although it comes later in
    // the file.
    EXPECT_EQ(e->name, "Editor (Italia)");
    EXPECT_EQ(e->type, "Application");
    EXPECT_EQ(e->icon, "org.example.Editor");
    // The escape \s is decoded to a space while parsing, before the line is ever split into
    // arguments.
    EXPECT_EQ(e->exec, "editor --new-window %U");
    EXPECT_EQ(e->tryExec, "editor");
    EXPECT_EQ(e->workingDirectory, "/tmp");
    EXPECT_EQ(e->startupWMClass, "Editor");
    // An escaped semicolon belongs to the item, so X\;Y is one desktop, and the closing semicolon
    // adds no empty item.
    EXPECT_EQ(e->onlyShowIn, (Args{"GNOME", "X;Y"}));
    EXPECT_FALSE(e->noDisplay);  // the action group's key does not leak in

    auto plain = parseDesktopEntry(file, "id", "/p", localeVariants("fr_FR.UTF-8"));
    ASSERT_TRUE(plain);
    // No French name exists, so the plain Name is used, and the first of the two wins.
    EXPECT_EQ(plain->name, "Text Editor");

    // Refused for want of the Desktop Entry group; the next one has the group but no Name.
    EXPECT_FALSE(parseDesktopEntry("[Other]\nName=x\n", "id", "/p", {}));
    EXPECT_FALSE(parseDesktopEntry("[Desktop Entry]\nType=Application\n", "id", "/p", {}));
}

TEST(DesktopEntry, IdsJoinSubfoldersWithDashes) {
    EXPECT_EQ(desktopFileId("org.gnome.gedit.desktop"), "org.gnome.gedit");
    EXPECT_EQ(desktopFileId("kde4/konsole.desktop"), "kde4-konsole");
}

TEST(DesktopEntry, ShownOnlyForApplicationsOfThisDesktop) {
    DesktopEntry e = entryWithExec("editor");
    const Args gnome{"ubuntu", "GNOME"};
    EXPECT_TRUE(isShown(e, gnome));
    // With no current desktop known, an entry without OnlyShowIn or NotShowIn is still shown.
    EXPECT_TRUE(isShown(e, {}));

    struct Case {
        const char* what;
        void (*change)(DesktopEntry&);
        bool shown;
    };
    const Case cases[] = {
        {"link", [](DesktopEntry& d) { d.type = "Link"; }, false},
        {"NoDisplay", [](DesktopEntry& d) { d.noDisplay = true; }, false},
        {"Hidden", [](DesktopEntry& d) { d.hidden = true; }, false},
        {"OnlyShowIn other", [](DesktopEntry& d) { d.onlyShowIn = {"KDE"}; }, false},
        {"OnlyShowIn ours",
         [](DesktopEntry& d) {
             // One match is enough: GNOME is among the current desktops, so KDE in the list does
             // no harm.
             d.onlyShowIn = {"KDE", "GNOME"};
         },
         true},
        {"NotShowIn ours", [](DesktopEntry& d) { d.notShowIn = {"GNOME"}; }, false},
        {"NotShowIn other", [](DesktopEntry& d) { d.notShowIn = {"KDE"}; }, true},
    };
    for (const auto& c : cases) {
        // Each case changes a fresh copy, so one case's change cannot reach the next.
        DesktopEntry d = e;
        c.change(d);
        EXPECT_EQ(isShown(d, gnome), c.shown) << c.what;
    }
}

TEST(DesktopEntry, ExecLinesBecomeLiteralArguments) {
    struct Case {
        const char* exec;
        Args args;
    };
    // Inside double quotes a backslash is dropped before a quote, a dollar sign or another
    // backslash, but "\q" keeps it. An argument emptied by a field code disappears, while a
    // written "" stays as an empty argument. Standing alone, %i becomes two arguments, --icon and
    // the name; inside a word, as in x%iy, it adds nothing.
    const Case cases[] = {
        {"editor", {"editor"}},
        {"  editor   --a\t--b  ", {"editor", "--a", "--b"}},
        // Shell syntax stays literal: nothing here is ever given to a shell.
        {"prog ; touch /tmp/x", {"prog", ";", "touch", "/tmp/x"}},
        {"prog $(id) `id` | cat > out && x",
         {"prog", "$(id)", "`id`", "|", "cat", ">", "out", "&&", "x"}},
        {R"(prog "a b" "say \"hi\"" "\$HOME" "back\\slash" "\q")",
         {"prog", "a b", "say \"hi\"", "$HOME", "back\\slash", "\\q"}},
        {"prog 'single quoted $x' \"\"", {"prog", "single quoted $x", ""}},
        {R"(prog a\ b)", {"prog", "a b"}},
        // Field codes for files and URLs disappear, with their argument when they are all of it.
        {"editor %U", {"editor"}},
        {"editor %f --x %F %u", {"editor", "--x"}},
        {"editor --file=%f", {"editor", "--file="}},
        {"editor %i --title %c %k 100%%",
         {"editor", "--icon", "accessories-text-editor", "--title", "Editor di testo",
          "/usr/share/applications/org.example.Editor.desktop", "100%"}},
        {"editor \"%c\"", {"editor", "Editor di testo"}},
        {"editor x%iy", {"editor", "xy"}},
        {"editor %d %D %n %N %v %m", {"editor"}},
    };
    for (const auto& c : cases) {
        auto args = execArguments(entryWithExec(c.exec));
        ASSERT_TRUE(args.ok()) << c.exec;
        EXPECT_EQ(*args, c.args) << c.exec;
    }

    DesktopEntry noIcon = entryWithExec("editor %i");
    // Without an icon %i must vanish altogether, not leave --icon with no value behind it.
    noIcon.icon.reset();
    EXPECT_EQ(*execArguments(noIcon), (Args{"editor"}));
}

TEST(DesktopEntry, MalformedExecLinesAreRefused) {
    struct Case {
        std::optional<std::string> exec;
        ExecError error;
    };
    // A line that holds only %U or blanks counts as missing, since no program is left once it is
    // expanded.
    const Case cases[] = {
        {std::nullopt, ExecError::missing},
        {"%U", ExecError::missing},
        {"   ", ExecError::missing},
        {"prog \"open", ExecError::unterminatedQuote},
        {"prog 'open", ExecError::unterminatedQuote},
        {"prog %z", ExecError::badFieldCode},
        {"prog %", ExecError::badFieldCode},
    };
    for (const auto& c : cases) {
        DesktopEntry e = entryWithExec("");
        // Set afterwards because the helper takes a plain string and could not express an entry
        // with no Exec at all.
        e.exec = c.exec;
        auto args = execArguments(e);
        ASSERT_FALSE(args.ok()) << c.exec.value_or("(none)");
        EXPECT_EQ(args.error(), c.error) << c.exec.value_or("(none)");
    }
}

TEST(DesktopEntry, ProgramsResolveThroughPathOnly) {
    EXPECT_EQ(resolveProgram("/bin/sh"), "/bin/sh");
    // Where sh lies differs between systems, so check only that PATH leads to one.
    EXPECT_TRUE(resolveProgram("sh").has_value());
    const auto plainFile = std::filesystem::temp_directory_path() / "kv-not-executable";
    // The temporary stream closes at the end of this statement, so the file exists before its
    // permissions are changed.
    std::ofstream(plainFile) << "data";
    std::filesystem::permissions(
        plainFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The file exists under an absolute path, so it is the missing execute permission that makes
    // it fail.
    EXPECT_FALSE(resolveProgram(plainFile.string()));
    std::filesystem::remove(plainFile);
    EXPECT_FALSE(resolveProgram("bin/sh"));  // relative paths are not looked up
    EXPECT_FALSE(resolveProgram("no-such-program-kv"));
    EXPECT_FALSE(resolveProgram(""));
}

}  // namespace
}  // namespace kv::desktop
