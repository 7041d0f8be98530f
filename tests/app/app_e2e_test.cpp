// The real program on a private desktop (scripts/with-desktop.sh with KV_KEYRING=1): the server
// role shows the onboarding when the session lacks a permission (this desktop has no
// accessibility bus); the client role opens its window behind the splash, and the intro sound
// reaches the sound server once (under scripts/with-pulse.sh too).

#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <optional>

#include "app/brand.h"
#include "app/screenshots.h"
#include "app/sound_recording.h"
#include "platform/defaults/user_defaults.h"

namespace kv {
namespace {

// A top-level window of that role on the display, by its X id.
std::optional<WId> windowWithRole(const QString& role) {
    QProcess search;
    search.start(QStringLiteral("xdotool"),
                 {QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("Korvaline")});
    if (!search.waitForFinished(5000)) return std::nullopt;
    for (const QByteArray& line : search.readAllStandardOutput().split('\n')) {
        if (line.trimmed().isEmpty()) continue;
        QProcess prop;
        prop.start(QStringLiteral("xprop"),
                   {QStringLiteral("-id"), QString::fromLatin1(line.trimmed()),
                    QStringLiteral("WM_WINDOW_ROLE")});
        if (!prop.waitForFinished(5000)) continue;
        if (prop.readAllStandardOutput().contains("\"" + role.toLatin1() + "\"")) {
            return static_cast<WId>(line.trimmed().toULongLong());
        }
    }
    return std::nullopt;
}

// Shown windows whose title matches the regular expression, by X id.
QList<WId> shownWindows(const QString& title) {
    QProcess search;
    search.start(QStringLiteral("xdotool"),
                 {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                  QStringLiteral("--name"), title});
    QList<WId> found;
    if (!search.waitForFinished(5000)) return found;
    for (const QByteArray& line : search.readAllStandardOutput().split('\n'))
        if (!line.trimmed().isEmpty()) found.append(line.trimmed().toULongLong());
    return found;
}

std::optional<WId> activeWindow() {
    QProcess active;
    active.start(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")});
    if (!active.waitForFinished(5000) || active.exitCode() != 0) return std::nullopt;
    return static_cast<WId>(active.readAllStandardOutput().trimmed().toULongLong());
}

// Starts the real program in that role, its output beside the test's.
bool startInRole(QProcess& korvaline, const char* role) {
    if (!UserDefaults().setString("macRole", role)) return false;
    korvaline.setProcessChannelMode(QProcess::ForwardedChannels);
    korvaline.start(QStringLiteral(KV_KORVALINE_PATH), {});
    return korvaline.waitForStarted();
}

void stop(QProcess& korvaline) {
    ::kill(static_cast<pid_t>(korvaline.processId()), SIGTERM);
    EXPECT_TRUE(korvaline.waitForFinished(15000));
    EXPECT_EQ(korvaline.exitStatus(), QProcess::NormalExit);
}

TEST(ServerRoleOnboarding, ShowsWhenAPermissionIsMissing) {
    QProcess korvaline;
    ASSERT_TRUE(startInRole(korvaline, "server"));
    std::optional<WId> window;
    QTRY_VERIFY_WITH_TIMEOUT((window = windowWithRole(QStringLiteral("onboarding"))).has_value(),
                             30000);
    // Drawn by now? Wait until the window shows the brand blue of its globe.
    QImage shot;
    auto blueShown = [&] {
        shot = QGuiApplication::primaryScreen()->grabWindow(*window).toImage();
        for (int y = 0; y < shot.height(); ++y) {
            for (int x = 0; x < shot.width() / 3; ++x) {
                const QColor c = shot.pixelColor(x, y);
                if (std::abs(c.red() - brandBlue().red()) < 12 &&
                    std::abs(c.green() - brandBlue().green()) < 12 && c.blue() > 240)
                    return true;
            }
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(blueShown(), 20000);
    EXPECT_EQ(shot.width(), 520);
    EXPECT_TRUE(shot.save(QDir(screenshotDir()).filePath(QStringLiteral("onboarding-e2e.png"))));
    stop(korvaline);
}

// An X server without XTEST (run with KV_XVFB_ARGS="-extension XTEST"): the server keeps running
// for viewing, and its onboarding says why clicks and keys do not arrive.
TEST(ServerRoleWithoutXTest, KeepsRunningAndShowsWhatToDo) {
    QProcess korvaline;
    ASSERT_TRUE(startInRole(korvaline, "server"));
    std::optional<WId> window;
    QTRY_VERIFY_WITH_TIMEOUT((window = windowWithRole(QStringLiteral("onboarding"))).has_value() ||
                                 korvaline.state() == QProcess::NotRunning,
                             30000);
    ASSERT_EQ(korvaline.state(), QProcess::Running) << "exit status " << korvaline.exitCode();
    // The note's warning sign is the window's one orange.
    QImage shot;
    auto noteShown = [&] {
        shot = QGuiApplication::primaryScreen()->grabWindow(*window).toImage();
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width() / 6; ++x) {
                const QColor c = shot.pixelColor(x, y);
                if (c.red() > 240 && std::abs(c.green() - 149) < 12 && c.blue() < 20) return true;
            }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(noteShown(), 20000);
    EXPECT_TRUE(
        shot.save(QDir(screenshotDir()).filePath(QStringLiteral("onboarding-no-xtest-e2e.png"))));
    EXPECT_EQ(korvaline.state(), QProcess::Running);
    stop(korvaline);
}

// A second start of the program, as from the desktop's menu, while the role's main window is
// hidden or behind: the running copy shows it and the second one ends at once.
struct SecondStartCase {
    const char* role;
    const char* window;  // the main window's title
};

void PrintTo(const SecondStartCase& c, std::ostream* os) { *os << c.role; }

class SecondStart : public testing::TestWithParam<SecondStartCase> {};

TEST_P(SecondStart, BringsTheRunningCopysWindowForwardAndEnds) {
    const SecondStartCase c = GetParam();
    ASSERT_TRUE(UserDefaults().setBool("automaticUpdates", false));
    QProcess first;
    ASSERT_TRUE(startInRole(first, c.role));
    const QString title = QStringLiteral("^%1$").arg(QString::fromUtf8(c.window));
    if (std::string_view(c.role) == "client") {
        // Up at launch; put away as a user would.
        QTRY_VERIFY_WITH_TIMEOUT(shownWindows(title).size() == 1, 30000);
        QProcess::execute(QStringLiteral("xdotool"),
                          {QStringLiteral("windowminimize"), QStringLiteral("--sync"),
                           QString::number(shownWindows(title).first())});
    } else {
        // Up once the onboarding (this desktop lacks a permission) is.
        QTRY_VERIFY_WITH_TIMEOUT(windowWithRole(QStringLiteral("onboarding")).has_value(), 30000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(shownWindows(title).isEmpty(), 10000);

    QProcess second;
    second.start(QStringLiteral(KV_KORVALINE_PATH), {});
    ASSERT_TRUE(second.waitForFinished(30000)) << "the second start kept running";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    EXPECT_TRUE(second.readAllStandardOutput().contains("already running"));

    QList<WId> shown;
    QTRY_VERIFY_WITH_TIMEOUT((shown = shownWindows(title)).size() == 1, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(activeWindow() == shown.first(), 10000);
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(shown.first()).toImage();
    EXPECT_TRUE(shot.save(
        QDir(screenshotDir()).filePath(QStringLiteral("second-start-%1.png").arg(c.role))));
    // The program's own picture for the task bar and the window switcher, in its sizes (a
    // window without one shows the desktop's 48-pixel default).
    QProcess icon;
    icon.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(shown.first()),
                                         QStringLiteral("_NET_WM_ICON")});
    ASSERT_TRUE(icon.waitForFinished(5000));
    const QByteArray icons = icon.readAllStandardOutput();
    EXPECT_TRUE(icons.contains("Icon (16 x 16)") && icons.contains("Icon (128 x 128)"))
        << icons.left(200).toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);
    stop(first);
}

INSTANTIATE_TEST_SUITE_P(Roles, SecondStart,
                         testing::Values(SecondStartCase{"client", "Korvaline"},
                                         SecondStartCase{"server", "Stato di Korvaline"}),
                         [](const auto& info) { return std::string(info.param.role); });

TEST(ClientRoleSplash, OpensBehindTheSplashAndSoundsOnce) {
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("PULSE_SERVER")) << "run under scripts/with-pulse.sh";
    ASSERT_TRUE(UserDefaults().setString("macRole", "client"));
    test::SoundRecording recording;
    ASSERT_TRUE(recording.started());

    QProcess korvaline;
    korvaline.setProcessChannelMode(QProcess::ForwardedChannels);
    korvaline.start(QStringLiteral(KV_KORVALINE_PATH), {});
    ASSERT_TRUE(korvaline.waitForStarted());
    // The window opens behind the splash's dark backdrop; the content shows after it.
    std::optional<WId> window;
    QTRY_VERIFY_WITH_TIMEOUT((window = windowWithRole(QStringLiteral("client"))).has_value(),
                             30000);
    auto middle = [&] {
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(*window).toImage();
        return shot.isNull() ? QColor() : shot.pixelColor(shot.width() / 2, shot.height() * 9 / 10);
    };
    QTRY_VERIFY_WITH_TIMEOUT(middle().isValid() && middle().lightness() < 60, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(middle().lightness() > 150, 20000);
    ASSERT_TRUE(recording.recordFor(3));
    stop(korvaline);
    EXPECT_EQ(test::SoundRecording::sounds(recording.stop()), 1);
}

}  // namespace
}  // namespace kv
