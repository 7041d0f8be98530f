// A live session to the real program in the server role over loopback, held by a connection
// manager built the way the client role builds it, while that program is stopped, continued and
// killed under it.

#include <gtest/gtest.h>
#include <signal.h>

#include <QProcess>
#include <QTest>
#include <cstdlib>
#include <filesystem>

#include "client/connection_manager.h"
#include "platform/defaults/user_defaults.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/net/netlink_path_monitor.h"
#include "platform/notifications/dbus_notification_center.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/storage/storage.h"
#include "platform/storage/temp_dir.h"
#include "platform/syslog/system_log.h"
#include "security/fakes.h"
#include "server/server_role_setup.h"
#include "viewer/frame_store.h"

namespace kv::client {
namespace {

using Interruption = SessionInterruption;
using Phase = ConnectionManager::Phase;

// Starts the server program as a child process, connects a manager to it and watches the session
// survive a pause and then give up after a kill. The order of the setup matters: trust for this
// device is stored before the process starts, and its fingerprint is pinned before connecting, so
// no pairing is needed. The waits run the Qt event loop, without which neither the manager nor its
// timers would advance, and each has a time limit so a stuck step fails the test.
bool waitFor(const std::function<bool()>& done, int ms = 30000) {
    return QTest::qWaitFor(done, ms);
}

// A file that cannot be read gives an empty string, so the poll below simply tries again until the
// server has written its log.
std::string readText(const std::filesystem::path& file) {
    auto bytes = readWholeFile(file);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

bool serverListens() {
    return readText(storageDirectory() / "remote-access.log").find("annuncio mDNS (Avahi): ") !=
           std::string::npos;
}

TEST(ReconnectEndToEnd, AStoppedServerIsResumedInTheSameModeAndAKilledOneGivenUp) {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under scripts/with-desktop.sh";
    QtScheduler scheduler;
    test::TempDir home;
    UserDefaults defaults(home / "defaults.json");
    SecretServiceKeychain keychain;
    DBusNotificationCenter notifications;
    test::RecordingLog log;
    NetlinkPathMonitor pathMonitor(scheduler);
    // Created after the services it is given, so it is destroyed before them.
    auto manager = std::make_unique<ConnectionManager>(ConnectionManager::Services{
        scheduler, defaults, keychain, notifications, log, nullptr, &pathMonitor, nullptr});
    ConnectionManager& m = *manager;

    // The server trusts this device's own identity, as after a pairing.
    const auto identity = m.deviceIdentity();
    ASSERT_NE(identity, nullptr) << "no device identity in the keyring";
    const Bytes serverFingerprint = test::storeServerRoleTrustingTheDevice(
        scheduler.clock(), identity->publicKey().fingerprint());
    ASSERT_FALSE(serverFingerprint.empty());
    QProcess korvaline;
    korvaline.setProcessChannelMode(QProcess::ForwardedChannels);
    korvaline.start(KV_KORVALINE_PATH, {});
    ASSERT_TRUE(korvaline.waitForStarted());
    // QProcess can kill its child but not pause it, so the stop and continue signals need the
    // process id.
    const pid_t server = static_cast<pid_t>(korvaline.processId());
    ASSERT_TRUE(waitFor(serverListens)) << "the server never listened";

    m.addProfile("Banco di prova", "127.0.0.1");
    MacProfile profile = m.profiles().at(0);
    profile.pinnedFingerprint = serverFingerprint;
    m.saveProfile(profile);
    m.connect();
    ASSERT_TRUE(waitFor([&] { return m.phase() == Phase::connected(); }))
        << "no welcome: " << m.phase().message;

    m.startStream(StreamMode::fullScreenCrop, std::nullopt);
    ASSERT_TRUE(waitFor([&] { return m.streamInfo().has_value(); })) << "no stream";
    // Stream information alone does not prove that a picture arrived; the generation has to move
    // on from this value.
    const auto pictures = m.frames()->generation();
    ASSERT_TRUE(waitFor([&] { return m.frames()->generation() != pictures; })) << "no picture";

    // A stopped server sends nothing: the session is interrupted, then resumed once it goes on.
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    ASSERT_TRUE(waitFor([&] { return m.interruption().has_value(); }, 15000))
        << "silence never interrupted the session";
    EXPECT_EQ(m.interruption()->cause, Interruption::Cause::macSilent);
    // The phase stays connected during an interruption, which is a separate state beside it.
    EXPECT_EQ(m.phase(), Phase::connected());
    // Waits until an attempt is running before the server goes on, so the session comes back
    // through a reconnection.
    ASSERT_TRUE(waitFor([&] { return m.resuming(); }, 5000)) << "no reconnection attempt";
    ASSERT_EQ(::kill(server, SIGCONT), 0);
    ASSERT_TRUE(waitFor([&] { return !m.interruption(); }, 40000))
        << "not resumed: " << testing::PrintToString(m.interruption()->lastError);
    EXPECT_EQ(m.phase(), Phase::connected());
    EXPECT_EQ(m.activeMode(), StreamMode::fullScreenCrop);
    EXPECT_TRUE(m.isStreamRequested());
    // Taken after the session is back, so the picture left from before the pause cannot satisfy
    // the check.
    const auto resumed = m.frames()->generation();
    EXPECT_TRUE(waitFor([&] { return m.frames()->generation() != resumed; }))
        << "the resumed stream shows nothing";

    // A killed server is tried five times, then given up with the last attempt's text.
    korvaline.kill();
    ASSERT_TRUE(korvaline.waitForFinished(10000));
    ASSERT_TRUE(waitFor([&] { return m.interruption().has_value(); }, 15000));
    // The system closes a killed process's sockets, so the loss shows as a close instead of as
    // silence.
    EXPECT_EQ(m.interruption()->cause, Interruption::Cause::closed);
    ASSERT_TRUE(waitFor(
        [&] {
            // The optional is tested first because the stage can be read only while an
            // interruption exists.
            return m.interruption() &&
                   std::holds_alternative<Interruption::Stopped>(m.interruption()->stage);
        },
        60000))
        << "the reconnection never gave up";
    // Copied so the same value can be compared after the wait below, where one more attempt would
    // change it.
    const Interruption stopped = *m.interruption();
    EXPECT_EQ(stopped.attempts, 5);
    ASSERT_TRUE(stopped.lastError.has_value());
    EXPECT_EQ(std::get<Interruption::Stopped>(stopped.stage).text, *stopped.lastError);
    EXPECT_EQ(*stopped.lastError, m.failureText(std::nullopt));
    // Longer than the 8 s before the fifth attempt, the longest pause in the series, so a sixth on
    // that schedule would show.
    QTest::qWait(10000);
    EXPECT_EQ(m.interruption(), stopped) << "an attempt after the fifth";

    m.disconnect();
    EXPECT_FALSE(m.interruption());
    EXPECT_EQ(m.phase(), Phase::idle());
}

}  // namespace
}  // namespace kv::client
