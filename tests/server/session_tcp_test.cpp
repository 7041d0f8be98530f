// One session over real loopback TCP on the production scheduler: the trust check crosses from
// the connection's thread to the main thread, and everything else reaches the session there.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <chrono>

#include "platform/net/net_test_support.h"
#include "platform/net/tcp_transport.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/system/host_helpers.h"
#include "protocol/peer_test_support.h"
#include "server/client_session.h"
#include "session_fakes.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

using test::pumpUntil;

// Runs the same handshake as the in-memory session tests, but through real sockets and threads, so
// each step waits with pumpUntil on a condition instead of moving a clock.
TEST(SessionOverTcp, TrustedDeviceTakesControlOverLoopback) {
    const auto& ids = test::Identities::shared();
    ASSERT_TRUE(ids.client);
    QtScheduler scheduler;
    test::TempDir tmp;
    auto server = std::make_unique<test::FakeServer>(scheduler, tmp.path());
    server->desktop.display.locked = true;
    server->desktop.host.pathUsesTunnel = {};  // the routing table decides
    server->preferences.addTrustedDevice(test::kDeviceName, ids.client->publicKey().fingerprint());

    // Port 0 lets the system choose a free port, which the client reads back through port(), so
    // test runs on one machine don't collide.
    auto listener = net::TcpListener::listen(0, [&](std::unique_ptr<net::TcpTransport> t) {
        // The address has to be read first: the next statement moves t away and leaves it null.
        const std::string address = normalizeHost(t->remoteHost());
        auto session = ClientSession::create(std::move(t), *server, address);
        // The local pointer dies with this callback, so the server's list must hold the session
        // before it starts.
        server->sessions.push_back(session);
        session->start();
    });
    ASSERT_TRUE(listener);

    PeerConnection::ClientSecurity security;
    security.identity = ids.client;
    security.deviceName = test::kDeviceName;
    // With the server pinned here and the client's key trusted above, neither side has to ask for
    // pairing.
    security.pinnedServer = server->preferences.identity()->publicKey().fingerprint();
    test::PeerRecorder events;
    events.attach(security);
    auto client = PeerConnection::create(
        net::TcpTransport::connect("127.0.0.1", (*listener)->port(), true), security, scheduler);
    events.attach(*client);
    // The callback is stored inside the connection itself; a strong pointer would form a cycle and
    // client.reset() would free nothing.
    std::weak_ptr<PeerConnection> weak = client;
    client->onTransportReady = [weak] {
        if (auto p = weak.lock()) p->beginHandshake();
    };
    client->start();

    ASSERT_TRUE(pumpUntil([&] { return events.ready() == 1 && !events.controls().empty(); }))
        << test::describe(events.closes());
    ASSERT_EQ(server->sessions.size(), 1u);
    auto session = server->sessions[0];
    EXPECT_EQ(session->address(), "127.0.0.1");
    EXPECT_EQ(session->connectionRoute(), "rete locale");

    client->sendControl(msg::Hello{{test::kDeviceName, 2}});
    client->sendControl(msg::Ping{7.25});
    // Four messages: the accessKey already received, screenLocked and welcome for the hello, pong
    // for the ping.
    ASSERT_TRUE(pumpUntil([&] { return events.controls().size() >= 4; }));
    EXPECT_EQ(test::messageNames(events.controls()),
              (std::vector<std::string>{"accessKey", "screenLocked", "welcome", "pong"}));
    EXPECT_TRUE(session->controlling());

    client->sendControl(msg::Goodbye{});
    ASSERT_TRUE(pumpUntil([&] { return events.closeCount() == 1; }));
    // The local pointer keeps the session readable after the server has dropped it from its list.
    EXPECT_TRUE(session->isClosed());
    EXPECT_TRUE(server->sessions.empty());
    EXPECT_TRUE(server->called("sessionEnded"));

    // The session refers to *server, so it is released before the server is destroyed.
    session.reset();
    client.reset();
    listener->reset();
    server.reset();
    // Let the connections' threads wind down.
    pumpUntil([] { return false; }, 300ms);
}

}  // namespace
}  // namespace kv
