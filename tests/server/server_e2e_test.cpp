// The program in the server role on a private desktop (run under scripts/with-desktop.sh, which
// gives it its own HOME, X display, session bus and unlocked keyring): a trusted device reaches
// `welcome` over TCP and over QUIC and streams the screen as HEVC that a decoder we did not write
// accepts, a refused attempt reaches the user's cloud database, and a local process of the same
// user gets an invite through the session bus. With a window manager and the accessibility bus, the
// text focus and the keyboard's modifiers of that desktop reach the device and the log.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <variant>

#include "host/gtk_fields.h"
#include "platform/cloud/database.h"
#include "platform/cloud/keychain_account_key.h"
#include "platform/codec/hevc_probe.h"
#include "platform/defaults/launch_at_login.h"
#include "platform/defaults/user_defaults.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/net/net_test_support.h"
#include "platform/net/quic_transport.h"
#include "platform/net/tcp_transport.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/storage/storage.h"
#include "protocol/peer_test_support.h"
#include "protocol/quic_identity.h"
#include "security/security_event.h"
#include "server/korvaline_server.h"
#include "server/local_invite_service.h"
#include "server/preferences.h"
#include "server/server_role_setup.h"
#include "support/command.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// A whole program starting up takes longer than the usual limit.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return test::pumpUntil(done, limit);
}

std::string readText(const std::filesystem::path& file) {
    auto bytes = readWholeFile(file);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The port of the newest advertisement in the log, 0 before there is one.
std::uint16_t advertisedPort() {
    const std::string log = readText(storageDirectory() / "remote-access.log");
    static const std::regex line("annuncio mDNS \\(Avahi\\): .* porta ([0-9]+)");
    std::uint16_t port = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it)
        port = static_cast<std::uint16_t>(std::stoi((*it)[1].str()));
    return port;
}

using test::run;

// Video records in arrival order: a format must come before the frames it describes.
struct VideoRecords {
    std::mutex mutex;
    std::vector<std::variant<VideoFormat, VideoFrame>> items;

    std::vector<std::variant<VideoFormat, VideoFrame>> copy() {
        std::lock_guard g(mutex);
        return items;
    }
};

// A trusted device over `transport`: `welcome`, then a couple of seconds of the whole screen,
// which must decode as HEVC at the size `streamStarted` announced.
void welcomeAndStream(std::unique_ptr<net::StreamTransport> transport, const Bytes& macFingerprint,
                      std::uint16_t advertisedTcpPort, Scheduler& scheduler) {
    const auto& ids = test::Identities::shared();
    PeerConnection::ClientSecurity security;
    security.identity = ids.client;
    security.deviceName = test::kDeviceName;
    security.pinnedServer = macFingerprint;
    test::PeerRecorder events;
    events.attach(security);
    auto client = PeerConnection::create(std::move(transport), security, scheduler);
    events.attach(*client);
    // In place of the recorder's video callbacks, which lose the order of formats and frames.
    // Every frame is acknowledged, as a protocol 2 client does, so the stream keeps flowing.
    VideoRecords video;
    std::weak_ptr<PeerConnection> weak = client;
    client->onVideoFormat = [&video](VideoFormat f) {
        std::lock_guard g(video.mutex);
        video.items.emplace_back(std::move(f));
    };
    client->onVideoFrame = [&video, weak](VideoFrame f) {
        if (auto c = weak.lock()) c->sendControl(msg::FrameAck{f.timestamp});
        std::lock_guard g(video.mutex);
        video.items.emplace_back(std::move(f));
    };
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
    EXPECT_EQ(welcome->port, advertisedTcpPort);
    EXPECT_EQ(welcome->protocolVersion, 2);
    EXPECT_FALSE(welcome->macName.empty());

    StreamRequest request;
    request.mode = StreamMode::fullScreen;
    request.fps = 30;
    request.maxLongEdge = 1280;
    request.bitrateMbps = 8;
    request.targetAspect = 16.0 / 9.0;
    client->sendControl(msg::StartStream{request});
    std::optional<StreamInfo> info;
    std::optional<std::string> refused;
    ASSERT_TRUE(waitFor([&] {
        for (const auto& m : events.controls()) {
            if (auto* s = std::get_if<msg::StreamStarted>(&m)) info = s->info;
            // A start that fails ends the stream with its reason.
            if (auto* e = std::get_if<msg::StreamEnded>(&m); e && !info)
                refused = e->reason.value_or("ended without a reason");
        }
        return info || refused;
    })) << "no answer to startStream";
    ASSERT_FALSE(refused) << *refused;
    EXPECT_EQ(info->mode, StreamMode::fullScreen);
    EXPECT_GT(info->width, 0);
    EXPECT_GT(info->height, 0);
    EXPECT_LE(std::max(info->width, info->height), 1280);

    // The pointer moves so the picture changes.
    ASSERT_TRUE(waitFor([&] { return !video.copy().empty(); })) << "no video arrived";
    for (int i = 0; i < 10; ++i) {
        std::system(("xdotool mousemove " + std::to_string(200 + 100 * i) + " " +
                     std::to_string(150 + 60 * i))
                        .c_str());
        waitFor([] { return false; }, 200ms);
    }
    client->sendControl(msg::StopStream{});
    ASSERT_TRUE(waitFor([&] {
        for (const auto& m : events.controls())
            if (std::holds_alternative<msg::StreamEnded>(m)) return true;
        return false;
    })) << "the stream did not end";
    // Every picture and frame buffer of the stream went back to the streamer's pools, which let
    // them all go.
    const std::string released =
        "streaming terminato: immagini video ancora in memoria 0, pacchetti video ancora in "
        "memoria 0";
    EXPECT_TRUE(waitFor([&] {
        return readText(storageDirectory() / "remote-access.log").find(released) !=
               std::string::npos;
    })) << readText(storageDirectory() / "remote-access.log");

    const auto records = video.copy();
    ASSERT_TRUE(std::holds_alternative<VideoFormat>(records.front()))
        << "the first video record is a format";
    test::AnnexBStream annexB;
    int frames = 0;
    for (const auto& item : records) {
        if (auto* f = std::get_if<VideoFormat>(&item)) {
            EXPECT_EQ(f->width, info->width);
            EXPECT_EQ(f->height, info->height);
            annexB.addParameterSets(f->parameterSets);
        } else {
            EXPECT_TRUE(annexB.addFrame(std::get<VideoFrame>(item).data));
            ++frames;
        }
    }
    EXPECT_GE(frames, 1);
    const auto file = std::filesystem::temp_directory_path() /
                      ("kv-server-e2e-" + std::to_string(::getpid()) + ".h265");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(annexB.bytes().data()),
               static_cast<std::streamsize>(annexB.bytes().size()));
    const std::string probe =
        run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " +
            file.string() + " 2>&1");
    EXPECT_EQ(probe,
              "hevc," + std::to_string(info->width) + "," + std::to_string(info->height) + "\n")
        << frames << " frames";
    std::filesystem::remove(file);

    client->sendControl(msg::Goodbye{});
    waitFor([&] { return events.closeCount() == 1; }, 5s);
}

// With a window manager and the accessibility bus: the text field focused on this desktop
// reaches the device, and a click's log line carries the modifier held on this keyboard.
TEST(ServerRoleDesktop, FocusedGtkEntryReachesTheDeviceAndClicksLogTheHeldModifier) {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under scripts/with-desktop.sh";
    const auto& ids = test::Identities::shared();
    QtScheduler scheduler;
    const Bytes macFingerprint = test::storeServerRoleTrustingTheDevice(scheduler.clock());
    ASSERT_FALSE(macFingerprint.empty());
    test::GtkFields app;
    ASSERT_TRUE(app.ready());
    ASSERT_TRUE(app.send("focus entry"));

    QProcess korvaline;
    korvaline.setProcessChannelMode(QProcess::ForwardedChannels);
    korvaline.start(KV_KORVALINE_PATH, {});
    ASSERT_TRUE(korvaline.waitForStarted());
    ASSERT_TRUE(waitFor([] { return advertisedPort() != 0; })) << "the server never listened";

    PeerConnection::ClientSecurity security;
    security.identity = ids.client;
    security.deviceName = test::kDeviceName;
    security.pinnedServer = macFingerprint;
    test::PeerRecorder events;
    events.attach(security);
    auto client = PeerConnection::create(
        net::TcpTransport::connect("127.0.0.1", advertisedPort(), true), security, scheduler);
    events.attach(*client);
    std::weak_ptr<PeerConnection> weak = client;
    client->onTransportReady = [weak] {
        if (auto p = weak.lock()) p->beginHandshake();
    };
    client->start();
    ASSERT_TRUE(waitFor([&] { return events.ready() == 1; })) << test::describe(events.closes());
    client->sendControl(msg::Hello{{test::kDeviceName, 2}});
    auto told = [&](auto predicate) {
        for (const auto& m : events.controls())
            if (predicate(m)) return true;
        return false;
    };
    ASSERT_TRUE(waitFor([&] {
        return told(
            [](const ControlMessage& m) { return std::holds_alternative<msg::Welcome>(m); });
    }));
    EXPECT_TRUE(waitFor([&] {
        return told([](const ControlMessage& m) {
            auto* focus = std::get_if<msg::TextFocus>(&m);
            return focus && focus->focused;
        });
    })) << "the focused entry never reached the device";

    // Shift held on this keyboard while the device clicks.
    ASSERT_EQ(std::system("xdotool keydown shift"), 0);
    client->sendControl(msg::Input{input::Click{MouseButton::left}});
    const auto log = storageDirectory() / "remote-access.log";
    EXPECT_TRUE(waitFor([&] {
        return readText(log).find("modificatori di sistema 20000\n") != std::string::npos;
    })) << readText(log);
    std::system("xdotool keyup shift");

    client->sendControl(msg::Goodbye{});
    waitFor([&] { return events.closeCount() == 1; }, 5s);
    korvaline.terminate();
    EXPECT_TRUE(korvaline.waitForFinished(10'000));
}

TEST(ServerRole, TrustedDeviceStreamsOverTcpAndQuicAndALocalInviteIsWritten) {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under scripts/with-desktop.sh";
    QtScheduler scheduler;

    const Bytes macFingerprint = test::storeServerRoleTrustingTheDevice(scheduler.clock());
    ASSERT_FALSE(macFingerprint.empty());

    QProcess korvaline;
    korvaline.setProcessChannelMode(QProcess::ForwardedChannels);
    korvaline.start(KV_KORVALINE_PATH, {});
    ASSERT_TRUE(korvaline.waitForStarted());
    ASSERT_TRUE(waitFor([] { return advertisedPort() != 0; })) << "the server never listened";
    const std::uint16_t port = advertisedPort();

    {
        SCOPED_TRACE("TCP");
        welcomeAndStream(net::TcpTransport::connect("127.0.0.1", port, true), macFingerprint, port,
                         scheduler);
    }

    {
        SCOPED_TRACE("QUIC");
        // The server made its QUIC identity in the keychain of this session; the client pins
        // the certificate it finds there, as it would the one published for this computer.
        SecretServiceOptions options;
        options.service = std::string(QUICIdentity::kLabel);
        SecretServiceKeychain keychain(options);
        std::optional<QUICIdentity::Loaded> identity;
        ASSERT_TRUE(waitFor([&] {
            identity = QUICIdentity(keychain, scheduler.clock()).load();
            return identity.has_value();
        })) << "the server made no QUIC identity";
        ASSERT_TRUE(waitFor([] {
            return readText(storageDirectory() / "remote-access.log").find("QUIC: in ascolto") !=
                   std::string::npos;
        })) << "QUIC never listened\n"
            << readText(storageDirectory() / "remote-access.log");
        welcomeAndStream(
            std::make_unique<net::QuicClientTransport>(
                "127.0.0.1", KorvalineServer::kPort, identity->certificateHash, scheduler.clock()),
            macFingerprint, port, scheduler);
    }

    {
        SCOPED_TRACE("security event in the cloud database");
        // A client hello that is no hello: a failed attempt, which the server records and uploads
        // to the user's private database for the user's other devices.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const unsigned char hello[] = {10, 0, 0, 0, 4, 'a', 'b', 'c', 'd'};
        ASSERT_EQ(::write(fd, hello, sizeof hello), static_cast<ssize_t>(sizeof hello));
        // Until the server hangs up.
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char ignored[256];
        while (::read(fd, ignored, sizeof ignored) > 0) {}
        ::close(fd);

        SecretServiceKeychain accountKeychain;
        cloud::CloudDatabase database(
            scheduler, cloud::makeSqliteStorage(*cloud::defaultDatabasePath()),
            std::make_shared<cloud::KeychainAccountKey>(accountKeychain, false));
        // The trusted device's sessions were recorded too; the attempt comes after them.
        std::vector<SecurityEvent> uploaded;
        auto attempt = [&] {
            for (const auto& e : uploaded)
                if (e.kind == SecurityEvent::Kind::authFailed) return &e;
            return static_cast<const SecurityEvent*>(nullptr);
        };
        ASSERT_TRUE(waitFor([&] {
            bool answered = false;
            uploaded.clear();
            database.recordZoneChanges(
                securityZoneID(), std::nullopt, {}, scheduler.mainQueue(),
                [&](Result<cloud::ZoneChanges, cloud::Error> changes) {
                    answered = true;
                    if (!changes) return;
                    for (const auto& [id, record] : changes->modifications)
                        if (record)
                            if (auto e = SecurityEvent::fromRecord(*record, Date{}))
                                uploaded.push_back(*e);
                });
            waitFor([&] { return answered; }, 5s);
            return attempt() != nullptr;
        })) << "the attempt never reached the cloud database; the log:\n"
            << readText(storageDirectory() / "remote-access.log");
        EXPECT_EQ(attempt()->sources, std::vector<std::string>{"127.0.0.1"});
        EXPECT_EQ(attempt()->title, "Tentativo di accesso bloccato");
    }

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

    korvaline.terminate();
    EXPECT_TRUE(korvaline.waitForFinished(10'000));
}

// Remote access switched on before: the server role starts it with the program, and its
// signalling loop and maintenance run in the real process.
TEST(ServerRole, RemoteAccessLeftOnStartsWithTheProgram) {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under scripts/with-desktop.sh";
    {
        UserDefaults defaults;
        ASSERT_TRUE(defaults.setString("macRole", "server"));
        ASSERT_TRUE(defaults.setBool("remoteAccess", true));
    }
    QProcess korvaline;
    korvaline.setProcessChannelMode(QProcess::ForwardedChannels);
    korvaline.start(KV_KORVALINE_PATH, {});
    ASSERT_TRUE(korvaline.waitForStarted());
    const auto log = storageDirectory() / "remote-access.log";
    EXPECT_TRUE(waitFor([&] {
        return readText(log).find("in ascolto delle richieste di collegamento (computer ") !=
               std::string::npos;
    })) << readText(log);
    korvaline.terminate();
    EXPECT_TRUE(korvaline.waitForFinished(10'000));
    UserDefaults defaults;
    EXPECT_TRUE(defaults.setBool("remoteAccess", false));
    // The external port was drawn once and kept.
    const auto port = defaults.integer("remoteExternalPort");
    ASSERT_TRUE(port);
    EXPECT_GE(*port, 40000);
    EXPECT_LT(*port, 61000);
}

}  // namespace
}  // namespace kv
