// The catalog on a real X desktop (scripts/with-desktop.sh with a window manager): a launch by id
// waits for the new window, and the running program is then listed as running.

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
    QtScheduler scheduler;
    test::CatalogFixture fixture;
    AppCatalog catalog(scheduler, makeAppWindows(std::shared_ptr<WindowSystem>(std::move(*ws))),
                       fixture.environment());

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

    ::kill(launched.pid, SIGTERM);
}

}  // namespace
}  // namespace kv
