// The catalog over a fixture data tree and scripted windows, on virtual time.

#include "host/app_catalog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QImage>
#include <QProcess>
#include <QThread>
#include <fstream>

#include "catalog_fixture.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Stands in for the window system. The list function is asked again on every windows() call, so a
// test can let a window appear later by what that function reads at the time.
class ScriptedWindows final : public AppWindows {
public:
    // An empty std::function throws when called, so a test that sets no list gets no windows
    // instead.
    std::vector<AppWindow> windows() override { return list ? list() : std::vector<AppWindow>{}; }
    std::optional<std::int32_t> activePid() override { return std::nullopt; }
    bool activate(std::uint32_t window) override {
        activated.push_back(window);
        return true;
    }
    std::function<std::vector<AppWindow>()> list;
    std::vector<std::uint32_t> activated;
};

// The one class string fills both names. It is copied into instanceName before it is moved into
// className; the other way round, the copy would read a moved-from string.
AppWindow window(std::int32_t pid, std::string cls, int w, int h, bool ordinary = true) {
    AppWindow win;
    win.pid = pid;
    win.instanceName = cls;
    win.className = std::move(cls);
    win.width = w;
    win.height = h;
    win.ordinary = ordinary;
    return win;
}

// A missing icon and bytes that are not a PNG both give a null QImage, so callers test isNull() or
// compare the size.
QImage decode(const std::optional<Bytes>& png) {
    if (!png) return {};
    return QImage::fromData(png->data(), static_cast<int>(png->size()), "PNG");
}

// An application without an id shows up as its name in parentheses, such as "(Unknown)", so one
// list comparison checks the order of both kinds.
std::vector<std::string> idsOf(const std::vector<RemoteApp>& apps) {
    std::vector<std::string> out;
    for (const auto& a : apps) out.push_back(a.bundleID.value_or("(" + a.name + ")"));
    return out;
}

// The result points into the given vector and is good only as long as that vector lives unchanged.
// An application without an id never matches, since an empty optional equals no string.
const RemoteApp* find(const std::vector<RemoteApp>& apps, const std::string& id) {
    for (const auto& a : apps)
        if (a.bundleID == id) return &a;
    return nullptr;
}

// Members are built in the order they are declared, and the catalog's initializer uses the other
// three, so it has to stay last.
class AppCatalogTest : public ::testing::Test {
protected:
    test::VirtualScheduler scheduler;
    test::CatalogFixture fixture;
    std::shared_ptr<ScriptedWindows> windows = std::make_shared<ScriptedWindows>();
    AppCatalog catalog{scheduler, windows, fixture.environment()};
};

// The ids follow the Italian names: Annidata, dormiglione, Editor di testo, Finestra, Senza icona,
// Vettori. Plain byte order would put the lower-case dormiglione at the end.
TEST_F(AppCatalogTest, ListsShownEntriesWithPngIcons) {
    const auto apps = catalog.installedApps();
    // Sorted by the localized name, case aside; NoDisplay, Hidden (also masking the system's
    // entry of the same id), another desktop's and a missing TryExec are left out.
    EXPECT_EQ(idsOf(apps),
              (std::vector<std::string>{"sub-org.example.Nested", "org.example.Sleeper",
                                        "org.example.Editor", "org.example.Window",
                                        "org.example.NoIcon", "org.example.Vector"}));

    const RemoteApp* editor = find(apps, "org.example.Editor");
    ASSERT_NE(editor, nullptr);
    // The fixture's locale is it_IT, so Name[it] wins over the plain Name, "Text Editor".
    EXPECT_EQ(editor->name, "Editor di testo");
    EXPECT_EQ(editor->pid, 0);
    EXPECT_EQ(editor->isRunning, false);
    EXPECT_EQ(editor->hasWindows, false);
    EXPECT_EQ(editor->path,
              fixture.path("share/applications/org.example.Editor.desktop").toStdString());
    const QImage png = decode(editor->icon);
    ASSERT_FALSE(png.isNull());
    EXPECT_EQ(png.size(), QSize(48, 48));
    EXPECT_EQ(png.pixelColor(24, 24), QColor(Qt::red));

    // The SVG declares 16 by 16, so a size of 48 shows that it was scaled to the icon size, not
    // taken as it is.
    const QImage svg = decode(find(apps, "org.example.Vector")->icon);
    ASSERT_FALSE(svg.isNull());
    EXPECT_EQ(svg.size(), QSize(48, 48));
    EXPECT_EQ(svg.pixelColor(24, 24), QColor(Qt::blue));

    EXPECT_FALSE(find(apps, "org.example.NoIcon")->icon.has_value());
}

TEST_F(AppCatalogTest, InstalledListIsCachedForFiveMinutes) {
    EXPECT_EQ(catalog.installedApps().size(), 6u);
    // Written after the first listing, so it can show up only once the data tree is read again.
    fixture.entry("share", "org.example.Late", "Name=Arrivata dopo\nExec=true\n");
    // 299 s is still inside the 300 s the list is kept; the 2 s that follow make 301 s, and the
    // next call reads the tree anew.
    scheduler.advance(299s);
    EXPECT_EQ(catalog.installedApps().size(), 6u);
    scheduler.advance(2s);
    const auto apps = catalog.installedApps();
    EXPECT_EQ(apps.size(), 7u);
    EXPECT_NE(find(apps, "org.example.Late"), nullptr);
}

TEST_F(AppCatalogTest, RunningAppsAreMatchedToTheirEntries) {
    // A real process, so that its executable's name can be read.
    QProcess sleeper;
    sleeper.start("sleep", {"30"});
    ASSERT_TRUE(sleeper.waitForStarted());
    const auto sleeperPid = static_cast<std::int32_t>(sleeper.processId());
    const std::int32_t self = static_cast<std::int32_t>(getpid());
    // The function captures locals by reference, so the catalog may ask for windows only while
    // this test body runs. The sizes sit on both sides of the limit: 81 by 81 counts as having a
    // window, 80 by 200 does not.
    windows->list = [&] {
        return std::vector<AppWindow>{
            window(self, "Korvaline", 800, 600),  // this program: never listed
            window(4000001, "KvEditor", 81, 81),  // StartupWMClass
            window(4000002, "Unknown", 80, 200),  // no entry; too narrow to count
            window(4000002, "Unknown", 20, 20),
            window(4000003, "Panel", 1920, 30, false),  // only a dock: not an application
            window(sleeperPid, "", 300, 300),           // matched by its executable
            window(0, "NoPid", 300, 300),
        };
    };

    const auto running = catalog.runningApps();
    // Seven windows become three applications: this program, the dock and the window with pid 0
    // drop out, and the two windows of 4000002 are one application.
    ASSERT_EQ(running.size(), 3u);
    EXPECT_EQ(running[0].name, "dormiglione");
    // The window's class is empty, so the match comes from the process's executable, sleep, which
    // the entry's "Exec=sleep 1" names too.
    EXPECT_EQ(running[0].bundleID, "org.example.Sleeper");
    EXPECT_EQ(running[0].pid, sleeperPid);
    EXPECT_EQ(running[1].name, "Editor di testo");
    EXPECT_EQ(running[1].pid, 4000001);
    EXPECT_EQ(running[1].isRunning, true);
    EXPECT_EQ(running[1].hasWindows, true);
    EXPECT_EQ(running[1].path,
              fixture.path("share/applications/org.example.Editor.desktop").toStdString());
    // Running applications carry 64 pixel icons, installed ones 48, so the 48 pixel red PNG is
    // enlarged here.
    EXPECT_EQ(decode(running[1].icon).size(), QSize(64, 64));
    EXPECT_EQ(running[2].name, "Unknown");
    // A program with no entry is still listed, under its window class, but has neither id nor
    // path.
    EXPECT_FALSE(running[2].bundleID.has_value());
    EXPECT_FALSE(running[2].path.has_value());
    EXPECT_EQ(running[2].hasWindows, false);

    // Unlike runningApps(), this set includes the test's own process. 4000002 is missing because
    // both its windows are too small.
    EXPECT_EQ(catalog.windowedPIDs(), (std::set<std::int32_t>{self, 4000001, sleeperPid}));

    // All applications: the running first, then the installed ones not running.
    std::optional<std::vector<RemoteApp>> all;
    catalog.allApps([&](std::vector<RemoteApp> apps) { all = std::move(apps); });
    EXPECT_FALSE(all);  // never inside the call
    scheduler.runUntilIdle();
    ASSERT_TRUE(all);
    // The running three keep their order; Sleeper and Editor are then left out of the installed
    // part, so no application is listed twice.
    EXPECT_EQ(idsOf(*all),
              (std::vector<std::string>{"org.example.Sleeper", "org.example.Editor", "(Unknown)",
                                        "sub-org.example.Nested", "org.example.Window",
                                        "org.example.NoIcon", "org.example.Vector"}));
    sleeper.kill();
    // Waits for the killed process to end, as QProcess warns when it is destroyed with its process
    // still running.
    sleeper.waitForFinished();
}

TEST_F(AppCatalogTest, LaunchRefusesWhatIsNotInTheCatalog) {
    // A desktop file outside the catalog: its path is only a key, so nothing runs.
    const std::string marker = fixture.markerFile();
    fixture.write("evil.desktop",
                  "[Desktop Entry]\nType=Application\nName=Evil\nExec=touch " + marker + "\n");
    // Each request misses in its own way: a path outside the data folders, an id nobody has, an
    // entry with NoDisplay, and a name with neither id nor path.
    RemoteApp byPath;
    byPath.name = "Evil";
    byPath.path = fixture.path("evil.desktop").toStdString();
    RemoteApp unknownID;
    unknownID.bundleID = "org.example.Nope";
    RemoteApp hidden;
    hidden.bundleID = "org.example.Hidden";
    RemoteApp nothing;
    nothing.name = "Niente";

    for (const RemoteApp& request : {byPath, unknownID, hidden, nothing}) {
        // Kept apart from the result, because an empty result alone could also mean that the
        // callback never ran.
        bool called = false;
        std::optional<RemoteApp> result;
        catalog.launch(request, [&](std::optional<RemoteApp> r) {
            called = true;
            result = std::move(r);
        });
        scheduler.runUntilIdle();
        EXPECT_TRUE(called) << request.id();
        EXPECT_FALSE(result) << request.id();
    }
    // A launched touch would run in real time, which the virtual scheduler does not drive, so give
    // it a moment to leave its marker.
    QThread::msleep(200);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(marker)));
}

TEST_F(AppCatalogTest, LaunchGivesUpAfterTenSecondsWithoutAWindow) {
    RemoteApp request;
    request.bundleID = "org.example.Editor";  // runs `true`, which opens no window
    bool called = false;
    std::optional<RemoteApp> result;
    catalog.launch(request, [&](std::optional<RemoteApp> r) {
        called = true;
        result = std::move(r);
    });
    // 9.9 s is just short of the limit; the next 100 ms reach exactly 10 s, when the callback must
    // report failure.
    scheduler.advance(9900ms);
    EXPECT_FALSE(called);
    scheduler.advance(100ms);
    EXPECT_TRUE(called);
    EXPECT_FALSE(result);
}

TEST_F(AppCatalogTest, LaunchRunsTheExecLineWithoutAShell) {
    const std::string argsFile = fixture.argsFile();
    // The window appears for the process that wrote its arguments.
    windows->list = [&] {
        std::ifstream in(argsFile);
        int pid = 0;
        // The file's first line is the writer's pid. Until it can be read there is no window, so
        // the launch has to keep asking.
        if (!(in >> pid)) return std::vector<AppWindow>{};
        return std::vector<AppWindow>{window(pid, "KvTestWindow", 200, 150)};
    };
    // With --no-window the helper just records its arguments and exits.
    fixture.entry("share", "org.example.Window",
                  "Name=Finestra\nExec=" + std::string(KV_TEST_WINDOW) + " --no-window " +
                      "--args-out " + argsFile + " \"two words\" ; touch " + fixture.markerFile() +
                      " %F\n");
    RemoteApp request;
    // Name and icon differ from the entry's, to show which side wins: the result takes the name
    // from the entry and keeps the icon from the request.
    request.name = "Finestra richiesta";
    request.bundleID = "org.example.Window";
    request.icon = Bytes{1, 2, 3};
    std::optional<RemoteApp> result;
    bool called = false;
    catalog.launch(request, [&](std::optional<RemoteApp> r) {
        called = true;
        result = std::move(r);
    });
    scheduler.runUntilIdle();
    // The helper is a real process, so wait in real time, at most 500 times 10 ms or 5 s, before
    // virtual time moves on to the next look at the windows.
    for (int i = 0; i < 500 && !QFile::exists(QString::fromStdString(argsFile)); ++i)
        QThread::msleep(10);
    scheduler.advance(250ms);
    ASSERT_TRUE(called);
    ASSERT_TRUE(result);

    std::ifstream in(argsFile);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(result->pid, std::stoi(lines[0]));
    // The quoted words arrive as one argument, %F vanishes, and the semicolon and touch are plain
    // words passed to the helper.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{"--no-window", "--args-out", argsFile, "two words", ";",
                                        "touch", fixture.markerFile()}));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(fixture.markerFile())));
    EXPECT_EQ(result->name, "Finestra");
    EXPECT_EQ(result->bundleID, "org.example.Window");
    EXPECT_EQ(result->icon, (Bytes{1, 2, 3}));
    EXPECT_EQ(result->isRunning, true);
    EXPECT_EQ(result->hasWindows, true);
    EXPECT_EQ(result->path,
              fixture.path("share/applications/org.example.Window.desktop").toStdString());
}

}  // namespace
}  // namespace kv
