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

void stop(QProcess& korvaline) {
    ::kill(static_cast<pid_t>(korvaline.processId()), SIGTERM);
    EXPECT_TRUE(korvaline.waitForFinished(15000));
    EXPECT_EQ(korvaline.exitStatus(), QProcess::NormalExit);
}

TEST(ServerRoleOnboarding, ShowsWhenAPermissionIsMissing) {
    ASSERT_TRUE(UserDefaults().setString("macRole", "server"));
    QProcess korvaline;
    korvaline.setProcessChannelMode(QProcess::ForwardedChannels);
    korvaline.start(QStringLiteral(KV_KORVALINE_PATH), {});
    ASSERT_TRUE(korvaline.waitForStarted());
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
    const QString dir = QString::fromLocal8Bit(qgetenv("KV_SCREENSHOT_DIR"));
    const QString folder = dir.isEmpty() ? QStringLiteral(KV_DEFAULT_SCREENSHOT_DIR) : dir;
    QDir().mkpath(folder);
    EXPECT_TRUE(shot.save(QDir(folder).filePath(QStringLiteral("onboarding-e2e.png"))));
    stop(korvaline);
}

constexpr qint64 kBytesPerSecond = 22050 * 2;

// Runs of 100 ms windows louder than a whisper.
int bursts(const QByteArray& raw) {
    const auto* samples = reinterpret_cast<const qint16*>(raw.constData());
    const int count = static_cast<int>(raw.size() / 2);
    const int window = 2205;
    int runs = 0;
    bool loud = false;
    for (int start = 0; start + window <= count; start += window) {
        double sum = 0;
        for (int i = start; i < start + window; ++i) sum += double(samples[i]) * samples[i];
        const bool now = std::sqrt(sum / window) > 300;
        if (now && !loud) ++runs;
        loud = now;
    }
    return runs;
}

TEST(ClientRoleSplash, OpensBehindTheSplashAndSoundsOnce) {
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("PULSE_SERVER")) << "run under scripts/with-pulse.sh";
    ASSERT_TRUE(UserDefaults().setString("macRole", "client"));
    QTemporaryDir dir;
    const QString file = QDir(dir.path()).filePath(QStringLiteral("monitor.raw"));
    QProcess keeper;
    keeper.start(
        QStringLiteral("pacat"),
        {QStringLiteral("--raw"), QStringLiteral("--format=s16le"), QStringLiteral("--rate=22050"),
         QStringLiteral("--channels=1"), QStringLiteral("/dev/zero")});
    ASSERT_TRUE(keeper.waitForStarted());
    QProcess recorder;
    recorder.setStandardOutputFile(file);
    recorder.start(QStringLiteral("parec"),
                   {QStringLiteral("--device=korvaline_null.monitor"), QStringLiteral("--raw"),
                    QStringLiteral("--format=s16le"), QStringLiteral("--rate=22050"),
                    QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=20")});
    ASSERT_TRUE(recorder.waitForStarted());
    auto recorded = [&] { return QFileInfo(file).size(); };
    QTRY_VERIFY_WITH_TIMEOUT(recorded() > kBytesPerSecond / 4, 20000);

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
    qint64 until = recorded() + 5 * kBytesPerSecond;
    QTRY_VERIFY_WITH_TIMEOUT(recorded() > until, 30000);
    stop(korvaline);

    ::kill(static_cast<pid_t>(recorder.processId()), SIGINT);
    ASSERT_TRUE(recorder.waitForFinished(10000));
    keeper.kill();
    keeper.waitForFinished();
    QFile raw(file);
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    EXPECT_EQ(bursts(raw.readAll()), 1);
}

}  // namespace
}  // namespace kv
