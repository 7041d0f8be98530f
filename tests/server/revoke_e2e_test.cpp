// The real program in the server role, a trusted device in control, and "Revoca" pressed on that
// device in the program's own Preferenze, reached from its tray icon as a person does and read
// through the accessibility bus: the device's connection ends at once and what it sends after
// that moves nothing on this desktop. Runs under scripts/with-desktop.sh with the window manager,
// the tray, the accessibility bus and the keyring.

#include <gtest/gtest.h>

#include <QProcess>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/bare_device.h"
#include "client/client_role.h"
#include "client/server_process.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/net/quic_transport.h"
#include "platform/runtime/qt_scheduler.h"
#include "protocol/quic_identity.h"
#include "server/korvaline_server.h"
#include "support/command.h"
#include "support/program_tray.h"
#include "support/pump.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::run;

// One object on show, as the accessibility bus shows it (program_windows.py's lines).
struct Shown {
    std::string window, role, name;
    int x = 0, y = 0, width = 0, height = 0;
};

std::vector<Shown> shownBy(qint64 pid) {
    std::vector<Shown> out;
    std::istringstream lines(
        run("/usr/bin/python3 " KV_PROGRAM_WINDOWS " " + std::to_string(pid) + " 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, '\t')) f.push_back(field);
        if (f.size() < 7) continue;
        out.push_back({f[0], f[1], f[2], std::atoi(f[3].c_str()), std::atoi(f[4].c_str()),
                       std::atoi(f[5].c_str()), std::atoi(f[6].c_str())});
    }
    return out;
}

bool clickAt(int x, int y) {
    return std::system(("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) +
                        " click 1")
                           .c_str()) == 0;
}

std::optional<Shown> button(qint64 pid, const std::string& window, const std::string& label) {
    for (const auto& item : shownBy(pid))
        if (item.window == window && item.role == "push button" && item.name == label &&
            item.width > 0)
            return item;
    return std::nullopt;
}

// "x y" of the pointer on this desktop.
std::pair<int, int> pointer() {
    std::istringstream shell(run("xdotool getmouselocation --shell"));
    std::pair<int, int> at{-1, -1};
    std::string line;
    while (std::getline(shell, line)) {
        if (line.rfind("X=", 0) == 0) at.first = std::atoi(line.c_str() + 2);
        if (line.rfind("Y=", 0) == 0) at.second = std::atoi(line.c_str() + 2);
    }
    return at;
}

bool near(std::pair<int, int> a, std::pair<int, int> b) {
    return std::abs(a.first - b.first) <= 2 && std::abs(a.second - b.second) <= 2;
}

// "Revoca" on the one trusted device, in Preferenze opened from the tray menu: its first item
// that can be chosen (the lines above it are status texts, and every permission is there).
void pressRevoke(qint64 pid) {
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            const auto icon = test::trayIconOf(pid);
            if (!icon || !clickAt(icon->x + icon->width / 2, icon->y + icon->height / 2) ||
                !test::pumpUntil([&] { return test::trayMenuShownBy(pid); }, 3s))
                return false;
            std::system("xdotool key --delay 150 Down Return");
            return test::pumpUntil([&] { return button(pid, "Preferenze", "Revoca").has_value(); },
                                   5s);
        },
        60s))
        << "no Preferenze with a Revoca button";
    const auto revoke = button(pid, "Preferenze", "Revoca");
    ASSERT_TRUE(revoke);
    ASSERT_TRUE(clickAt(revoke->x + revoke->width / 2, revoke->y + revoke->height / 2));
}

// The program's pairing panel, when it shows: its texts.
std::vector<std::string> pairingPanel(qint64 pid) {
    std::vector<std::string> texts;
    for (const auto& item : shownBy(pid))
        if (item.window == "Nuovo dispositivo") texts.push_back(item.name);
    return texts;
}

TEST(RevokeEndToEnd, RevokingTheDeviceInControlEndsItsConnectionAndItsInput) {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under scripts/with-desktop.sh";
    QtScheduler scheduler;
    test::ServerProcess server{scheduler.clock()};
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(server.trust(test::kDeviceName,
                             test::Identities::shared().client->publicKey().fingerprint()));
    ASSERT_TRUE(server.start()) << server.log();
    const qint64 pid = server.pid();

    // The device in control over QUIC, pinned to the certificate the server made in this
    // session's keyring, as the client pins the one published for the computer.
    SecretServiceOptions options;
    options.service = std::string(QUICIdentity::kLabel);
    SecretServiceKeychain keychain(options);
    std::optional<QUICIdentity::Loaded> quic;
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            quic = QUICIdentity(keychain, scheduler.clock()).load();
            return quic && server.log().find("QUIC: in ascolto") != std::string::npos;
        },
        30s))
        << "QUIC never listened\n"
        << server.log();
    test::Controller device(
        scheduler,
        std::make_unique<net::QuicClientTransport>("127.0.0.1", KorvalineServer::kPort,
                                                   quic->certificateHash, scheduler.clock()),
        server.fingerprint());
    ASSERT_TRUE(test::pumpUntil([&] { return device.welcomed(); }, 30s))
        << "the device never got in\n"
        << server.log();
    // And a second connection of the same device over TCP, authenticated, not yet greeting.
    PeerConnection::ClientSecurity security;
    security.identity = test::Identities::shared().client;
    security.deviceName = test::kDeviceName;
    security.pinnedServer = server.fingerprint();
    test::PeerRecorder second;
    second.attach(security);
    auto other = PeerConnection::create(
        net::TcpTransport::connect("127.0.0.1", server.port(), true), security, scheduler);
    second.attach(*other);
    test::actAsDevice(other);
    other->start();
    ASSERT_TRUE(test::pumpUntil([&] { return second.ready() == 1; }, 30s));

    // Its input reaches this desktop while it is trusted.
    device.send(msg::Input{input::MoveTo{0.25, 0.25}});
    ASSERT_TRUE(test::pumpUntil(
        [] {
            return near(pointer(), {480, 270});
        },
        20s))
        << "the device's input never moved the pointer";

    // A stream running, as a device in control has.
    StreamRequest request;
    request.fps = 30;
    request.maxLongEdge = 1280;
    request.bitrateMbps = 8;
    request.targetAspect = 16.0 / 9.0;
    device.send(msg::StartStream{request});
    ASSERT_TRUE(test::pumpUntil([&] { return device.streaming(); }, 20s)) << "no video";

    ASSERT_NO_FATAL_FAILURE(pressRevoke(pid));

    // The connection ends now, not when the device falls silent or its socket times out.
    EXPECT_TRUE(test::pumpUntil([&] { return device.closed(); }, 8s))
        << "the revoked device's QUIC connection stayed open\n"
        << server.log();
    EXPECT_TRUE(test::pumpUntil([&] { return second.closeCount() > 0; }, 8s))
        << "the revoked device's TCP connection stayed open";
    EXPECT_TRUE(
        test::pumpUntil([&] { return !button(pid, "Preferenze", "Revoca").has_value(); }, 10s))
        << "the device's row stayed";

    // What it sends now moves nothing.
    device.send(msg::Input{input::MoveTo{0.75, 0.75}});
    test::pumpUntil([] { return false; }, 2s);
    EXPECT_FALSE(near(pointer(), {1440, 810})) << "the revoked device's input was applied";
}

// The client's own model in control, revoked: its reconnection finds a computer that asks for a
// new pairing and stops at once, saying so, instead of leaving the computer's user a request
// nobody made; the user's own connect then pairs as the first time did, the code on both ends.
TEST(RevokeEndToEnd, ARevokedClientStopsReconnectingAndPairsAgainOnlyWhenItsUserConnects) {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under scripts/with-desktop.sh";
    using Kind = client::ConnectionManager::Phase::Kind;
    QtScheduler scheduler;
    test::ClientRole client(scheduler);
    auto& m = client.manager();
    ASSERT_NE(m.deviceIdentity(), nullptr) << "no device identity in the keyring";
    test::ServerProcess server{scheduler.clock()};
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(server.trust("Banco", m.deviceIdentity()->publicKey().fingerprint()));
    ASSERT_TRUE(server.start()) << server.log();
    const qint64 pid = server.pid();
    client.pointAt("127.0.0.1", server.port(), server.fingerprint());
    ASSERT_EQ(client.connectAndWait().kind, Kind::connected) << m.phase().message;

    ASSERT_NO_FATAL_FAILURE(pressRevoke(pid));
    ASSERT_TRUE(test::pumpUntil([&] { return m.interruption() && m.interruption()->ended(); }, 30s))
        << (m.interruption() ? m.interruption()->detail() : "the session was never lost");
    EXPECT_EQ(m.interruption()->detail(), client::ConnectionManager::kNewPairingNeededText);
    EXPECT_FALSE(m.pairingCode());
    EXPECT_TRUE(test::pumpUntil([&] { return pairingPanel(pid).empty(); }, 10s))
        << "a request nobody made waits on the computer";

    // "Riconnetti": a pairing the user asked for, its code shown here and on the computer.
    m.disconnect();
    m.connect();
    ASSERT_TRUE(test::pumpUntil([&] { return m.pairingCode().has_value(); }, 30s))
        << m.phase().message;
    const std::string code = *m.pairingCode();
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            const auto texts = pairingPanel(pid);
            return std::find(texts.begin(), texts.end(), code) != texts.end();
        },
        30s))
        << "the computer never showed the code " << code;
    m.disconnect();
}

}  // namespace
}  // namespace kv
