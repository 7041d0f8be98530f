// The program in the server role on a private desktop (run under scripts/with-desktop.sh, which
// gives it its own HOME, X display and session bus): a trusted device reaches `welcome` over TCP,
// and a local process of the same user gets an invite through the session bus.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <fstream>
#include <regex>

#include "platform/defaults/launch_at_login.h"
#include "platform/defaults/user_defaults.h"
#include "platform/net/tcp_transport.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/storage/storage.h"
#include "protocol/peer_test_support.h"
#include "server/local_invite_service.h"
#include "server/preferences.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

template <class Done>
bool waitFor(Done done, std::chrono::milliseconds limit = 20s) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

std::string readText(const std::filesystem::path& file) {
    auto bytes = readWholeFile(file);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The port of the newest advertisement in the log, 0 before there is one.
std::uint16_t advertisedPort() {
    const std::string log = readText(storageDirectory() / "remote-access.log");
    static const std::regex line("annuncio Bonjour: .* porta ([0-9]+)");
    std::uint16_t port = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it)
        port = static_cast<std::uint16_t>(std::stoi((*it)[1].str()));
    return port;
}

TEST(ServerRole, TrustedDeviceGetsWelcomeAndALocalInviteIsWritten) {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under scripts/with-desktop.sh";
    const auto& ids = test::Identities::shared();
    QtScheduler scheduler;

    Bytes macFingerprint;
    {
        UserDefaults defaults;
        ASSERT_TRUE(defaults.setString("macRole", "server"));
        LaunchAtLogin launch;
        Preferences prefs(scheduler.clock(), defaults, launch);
        prefs.addTrustedDevice(test::kDeviceName, ids.client->publicKey().fingerprint());
        ASSERT_TRUE(prefs.saveTrustedDevices());
        macFingerprint = prefs.identity()->publicKey().fingerprint();
    }

    QProcess korvaline;
    korvaline.setProcessChannelMode(QProcess::ForwardedChannels);
    korvaline.start(KV_KORVALINE_PATH, {});
    ASSERT_TRUE(korvaline.waitForStarted());
    ASSERT_TRUE(waitFor([] { return advertisedPort() != 0; })) << "the server never listened";
    const std::uint16_t port = advertisedPort();

    PeerConnection::ClientSecurity security;
    security.identity = ids.client;
    security.deviceName = test::kDeviceName;
    security.pinnedServer = macFingerprint;
    test::PeerRecorder events;
    events.attach(security);
    auto client = PeerConnection::create(net::TcpTransport::connect("127.0.0.1", port, true),
                                         security, scheduler);
    events.attach(*client);
    std::weak_ptr<PeerConnection> weak = client;
    client->onTransportReady = [weak] {
        if (auto p = weak.lock()) p->beginHandshake();
    };
    client->start();
    ASSERT_TRUE(waitFor([&] { return events.ready() == 1; })) << test::describe(events.closes());
    client->sendControl(msg::Hello{{test::kDeviceName, 2}});
    std::optional<ServerWelcome> welcome;
    ASSERT_TRUE(waitFor([&] {
        for (const auto& m : events.controls())
            if (auto* w = std::get_if<msg::Welcome>(&m)) welcome = w->welcome;
        return welcome.has_value();
    }));
    EXPECT_EQ(welcome->port, port);
    EXPECT_EQ(welcome->protocolVersion, 2);
    EXPECT_FALSE(welcome->macName.empty());

    // A local process of the same user asks for an invite.
    QDBusInterface service(LocalInviteService::kService, LocalInviteService::kPath,
                           LocalInviteService::kInterface, QDBusConnection::sessionBus());
    ASSERT_TRUE(service.isValid()) << service.lastError().message().toStdString();
    QDBusReply<void> reply = service.call("CreateInvite");
    ASSERT_TRUE(reply.isValid()) << reply.error().message().toStdString();
    const auto inviteFile = storageDirectory() / "invite.txt";
    ASSERT_TRUE(waitFor([&] { return !readText(inviteFile).empty(); }));
    const std::string text = readText(inviteFile);
    EXPECT_TRUE(std::regex_match(text, std::regex("[A-Z2-9]{5}-[A-Z2-9]{5}\n[^\n]+\n"))) << text;
    struct stat st {};
    ASSERT_EQ(::stat(inviteFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    client->sendControl(msg::Goodbye{});
    waitFor([&] { return events.closeCount() == 1; }, 5s);
    client.reset();
    korvaline.terminate();
    EXPECT_TRUE(korvaline.waitForFinished(10'000));
}

}  // namespace
}  // namespace kv
