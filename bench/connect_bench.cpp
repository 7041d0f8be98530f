// Connecting to a paired computer: the client model from startConnection() to `welcome`, beside a
// bare PeerConnection doing the knock, the handshake and the hello with the same identity and key,
// both against the program in the server role on loopback. The two alternate, the order swapped
// every round, so that the machine's load falls on both alike; prints both medians and the ratio
// with its spread over the rounds.
// Each connection waits for the server to have closed the one before, so neither meets a computer
// still in use.
//
// Run under scripts/with-desktop.sh with KV_KEYRING=1:  connect_bench [rounds]

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/bare_device.h"
#include "client/connection_manager.h"
#include "client/server_process.h"
#include "figures.h"
#include "platform/defaults/user_defaults.h"
#include "platform/discovery/avahi_service_discovery.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/net/netlink_path_monitor.h"
#include "platform/net/tcp_transport.h"
#include "platform/notifications/dbus_notification_center.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/syslog/system_log.h"
#include "protocol/knock.h"
#include "support/pump.h"

using namespace kv;
using client::ConnectionManager;

namespace {

constexpr auto kLimit = std::chrono::seconds(30);
constexpr auto kPause = std::chrono::milliseconds(300);

double millisecondsSince(const Clock& clock, MonoTime start) {
    return std::chrono::duration<double, std::milli>(clock.monotonicNow() - start).count();
}

// Runs the main thread's event loop, as the program does, until `done` holds after one of the
// wake-ups the caller wires; polling with sleeps would add its own delay to every hop between
// threads, and the model makes more of them than the bare connection.
class Waiter {
  public:
    Waiter() {
        limit_.setSingleShot(true);
        QObject::connect(&limit_, &QTimer::timeout, &loop_, &QEventLoop::quit);
    }
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        if (done()) return true;
        done_ = done;
        // One timer, stopped after each wait: a limit left pending would end a later wait early.
        limit_.start(limit);
        loop_.exec();
        limit_.stop();
        done_ = nullptr;
        return done();
    }
    void wake() {
        if (done_ && done_()) loop_.quit();
    }

  private:
    QEventLoop loop_;
    QTimer limit_;
    std::function<bool()> done_;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = std::max(bench::kMinRounds, argc > 1 ? std::atoi(argv[1]) : 40);
    QApplication app(argc, argv);
    QtScheduler scheduler;
    const Clock& clock = scheduler.clock();

    // The client role's model with the program's own services.
    UserDefaults defaults;
    SecretServiceKeychain keychain;
    DBusNotificationCenter notifications;
    NetlinkPathMonitor pathMonitor(scheduler);
    AvahiServiceDiscovery discovery(scheduler.mainQueue(), clock, SyslogSystemLog::shared());
    ConnectionManager manager(ConnectionManager::Services{scheduler, defaults, keychain,
                                                          notifications, SyslogSystemLog::shared(),
                                                          nullptr, &pathMonitor, &discovery});
    const auto identity = manager.deviceIdentity();
    if (!identity) {
        std::fprintf(stderr, "connect_bench: no device identity (run with KV_KEYRING=1)\n");
        return 1;
    }
    const std::string name = ConnectionManager::deviceName();

    test::ServerProcess server(clock);
    if (!server.ready() || !server.trust(name, identity->publicKey().fingerprint()) ||
        !server.start()) {
        std::fprintf(stderr, "connect_bench: the server role did not start\n");
        return 1;
    }
    manager.addProfile("Banco di prova", "127.0.0.1");
    auto profile = *manager.selectedProfile();
    profile.port = server.port();
    profile.pinnedFingerprint = server.fingerprint();
    manager.saveProfile(profile);

    const std::string closedLine = "sessione di «" + name + "» chiusa";
    const auto closedSessions = [&] {
        const std::string log = server.log();
        int n = 0;
        for (auto at = log.find(closedLine); at != std::string::npos;
             at = log.find(closedLine, at + 1))
            ++n;
        return n;
    };
    int closed = 0;
    // The server admits 20 connections a second and each round of the model dials every
    // address the computer announced: a pause after each close keeps both under that limit.
    const auto waitForClose = [&] {
        const bool ok = test::pumpUntil([&] { return closedSessions() > closed; }, kLimit);
        closed = closedSessions();
        test::pumpUntil([] { return false; }, kPause);
        return ok;
    };

    Waiter waiter;
    QObject::connect(&manager, &ConnectionManager::changed, [&waiter] { waiter.wake(); });
    const auto viaManager = [&]() -> std::optional<double> {
        const MonoTime start = clock.monotonicNow();
        manager.startConnection();
        if (!waiter.runUntil(
                [&] { return manager.phase().kind != ConnectionManager::Phase::Kind::connecting; },
                kLimit) ||
            manager.phase().kind != ConnectionManager::Phase::Kind::connected) {
            std::fprintf(stderr, "connect_bench: the model did not connect: %s\n",
                         manager.phase().message.c_str());
            return std::nullopt;
        }
        const double ms = millisecondsSince(clock, start);
        manager.disconnect();
        if (!waitForClose()) return std::nullopt;
        return ms;
    };

    // The first connection brings the access key the knocks of both sides use.
    if (!viaManager()) return 1;
    const auto key = manager.accessKey(server.fingerprint());
    if (!key) {
        std::fprintf(stderr, "connect_bench: the server sent no access key\n");
        return 1;
    }

    const auto bare = [&]() -> std::optional<double> {
        const MonoTime start = clock.monotonicNow();
        PeerConnection::ClientSecurity security;
        security.identity = identity;
        security.deviceName = name;
        security.pinnedServer = server.fingerprint();
        security.knock = [k = *key, &clock]() -> std::optional<Bytes> {
            return Knock::make(k, clock.wallNow());
        };
        auto peer = PeerConnection::create(
            net::TcpTransport::connect("127.0.0.1", server.port(), true), security, scheduler);
        // Welcome is heard on the main thread, where the model hears it too.
        auto welcomed = std::make_shared<bool>(false);
        auto closedEarly = std::make_shared<std::atomic<bool>>(false);
        auto closeError = std::make_shared<std::string>();
        Queue* main = &scheduler.mainQueue();
        test::actAsDevice(peer, msg::Hello{{name, kProtocolVersion, {}}});
        peer->onControl = [main, welcomed, &waiter](ControlMessage m) {
            if (std::holds_alternative<msg::Welcome>(m))
                main->post([welcomed, &waiter] {
                    *welcomed = true;
                    waiter.wake();
                });
        };
        peer->onClose = [main, closedEarly, closeError, &waiter](std::optional<PeerError> e) {
            *closedEarly = true;
            main->post([closeError, text = e ? e->description() : std::string(), &waiter] {
                if (!text.empty()) *closeError = text;
                waiter.wake();
            });
        };
        peer->start();
        if (!waiter.runUntil([&] { return *welcomed || *closedEarly; }, kLimit) || !*welcomed) {
            std::fprintf(stderr, "connect_bench: the bare connection got no welcome: %s\n",
                         closeError->c_str());
            return std::nullopt;
        }
        const double ms = millisecondsSince(clock, start);
        peer->sendControl(msg::Goodbye{});
        if (!waitForClose()) return std::nullopt;
        peer->cancel();
        return ms;
    };

    std::vector<double> model;
    std::vector<double> reference;
    for (int i = 0; i < rounds; ++i) {
        std::optional<double> a;
        std::optional<double> b;
        if (i % 2 == 0) {
            a = viaManager();
            b = bare();
        } else {
            b = bare();
            a = viaManager();
        }
        if (!a || !b) {
            // What the server made of it: refusals and blocks are in its log.
            std::fprintf(stderr, "connect_bench: round %d failed; the server's log:\n%s", i,
                         server.log().c_str());
            return 1;
        }
        model.push_back(*a);
        reference.push_back(*b);
    }
    const double m = bench::median(model);
    const double r = bench::median(reference);
    std::printf("connect to welcome, %d rounds on loopback (median):\n", rounds);
    std::printf("  client model (startConnection)    %8.2f ms\n", m);
    std::printf("  bare PeerConnection (knock+hello) %8.2f ms\n", r);
    bench::printRatio("client model / bare PeerConnection", model, reference, " (goal <= 1.15)");
    server.stop();
    return 0;
}
