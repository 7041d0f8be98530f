// The catalog on a real X desktop (scripts/with-desktop.sh with a window manager): a launch by id
// waits for the new window, the running program is then listed as running, and launching it
// again brings that window back rather than a second copy.

#include <gtest/gtest.h>
#include <signal.h>

#include <QFile>
#include <QImage>
#include <QTest>
#include <fstream>

#include "catalog_fixture.h"
#include "host/app_catalog.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/windows/x11_window_system.h"

namespace kv {
namespace {

TEST(AppCatalogX11, LaunchWaitsForTheWindowAndListsItAsRunning) {
    auto ws = X11WindowSystem::open();
    ASSERT_TRUE(ws.ok());
    std::shared_ptr<WindowSystem> windows = std::move(*ws);
    QtScheduler scheduler;
    test::CatalogFixture fixture;
    AppCatalog catalog(scheduler, makeAppWindows(windows), fixture.environment());

    RemoteApp request;
    request.name = "Finestra";
    request.bundleID = "org.example.Window";
    std::optional<std::optional<RemoteApp>> result;
    catalog.launch(request, [&](std::optional<RemoteApp> r) { result = std::move(r); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 15000));
    ASSERT_TRUE(*result);
    const RemoteApp launched = **result;
    EXPECT_EQ(launched.bundleID, "org.example.Window");
    EXPECT_EQ(launched.hasWindows, true);

    // The program got the Exec line's words as they are; no shell ran the rest.
    std::ifstream in(fixture.argsFile());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(launched.pid, std::stoi(lines[0]));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{"--args-out", fixture.argsFile(), "two words", ";", "touch",
                                        fixture.markerFile()}));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(fixture.markerFile())));

    std::optional<std::vector<RemoteApp>> all;
    catalog.allApps([&](std::vector<RemoteApp> apps) { all = std::move(apps); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return all.has_value(); }, 15000));
    ASSERT_FALSE(all->empty());
    const RemoteApp& first = all->front();  // the only running application comes first
    EXPECT_EQ(first.pid, launched.pid);
    EXPECT_EQ(first.name, "Finestra");
    EXPECT_EQ(first.bundleID, "org.example.Window");
    EXPECT_EQ(first.isRunning, true);
    EXPECT_EQ(first.hasWindows, true);
    ASSERT_TRUE(first.icon);
    EXPECT_EQ(
        QImage::fromData(first.icon->data(), static_cast<int>(first.icon->size()), "PNG").size(),
        QSize(64, 64));
    for (std::size_t i = 1; i < all->size(); ++i)
        EXPECT_NE((*all)[i].bundleID, "org.example.Window");  // listed once, as running

    // Launching it again brings the running copy back instead of starting a second one.
    const std::vector<WindowId> own = windowsOfProcess(*windows, launched.pid);
    ASSERT_EQ(own.size(), 1u);
    windows->setMinimized(own[0], true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return windows->isMinimized(own[0]); }, 5000));
    result.reset();
    catalog.launch(request, [&](std::optional<RemoteApp> r) { result = std::move(r); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 15000));
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->pid, launched.pid);
    EXPECT_EQ((*result)->name, "Finestra");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return !windows->isMinimized(own[0]) && windows->activeWindow() == own[0]; }, 5000));
    QTest::qWait(500);  // time for a second copy to show itself, were one started
    EXPECT_EQ(windowsOfProcess(*windows, launched.pid).size(), 1u);
    std::size_t others = 0;
    for (WindowId w : windows->windows(WindowOrder::creation))
        if (windows->processId(w) != launched.pid) ++others;
    EXPECT_EQ(others, 0u) << "a second copy was started";

    ::kill(launched.pid, SIGTERM);
}

}  // namespace
}  // namespace kv
