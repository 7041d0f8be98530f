// Traversal across real NATs: started by netns_test.sh inside host A's namespace, with host B's
// namespace, the gateways, coturn and miniupnpd set up around it (see the script). Skipped when
// run on its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <QProcess>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/net/net_test_support.h"
#include "platform/net/quic_transport.h"
#include "platform/net/tcp_transport.h"
#include "platform/net/test_identity.h"
#include "platform/runtime/qt_scheduler.h"
#include "protocol/peer_connection.h"
#include "protocol/peer_test_support.h"
#include "support/pump.h"
#include "traversal/hole_punch.h"
#include "traversal/remote_net.h"

namespace kv::traversal {
namespace {

using namespace std::chrono_literals;
using HolePunch::Candidate;
using test::awaitResult;
using test::pumpUntil;

// An unset variable reads as an empty string, because building a std::string from the null pointer
// getenv returns would be undefined. Callers can't tell unset from empty.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Runs a command line; its exit code and output.
std::pair<int, std::string> run(const QString& program, const QStringList& args) {
    // The program starts without a shell, so arguments taken from the environment need no quoting.
    QProcess p;
    // Error text joins the normal output, so an assertion that prints the output also shows why
    // the command failed.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    // -1 stands for a command that did not start or that crashed. A normal exit on Linux gives 0
    // to 255, so the two can't be confused.
    if (!p.waitForStarted(5'000)) return {-1, "cannot start " + program.toStdString()};
    p.waitForFinished(15'000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAll().toStdString()};
}

// Gives each test a scheduler, queues that live in other namespaces and a blocking STUN query. The
// test thread itself stays in host A's namespace, so a socket belongs to host B only if a queue
// from queueIn opens it.
class Netns : public testing::Test {
  protected:
    // A fatal failure in SetUp keeps gtest from running the test body, so without KV_NS_B no test
    // goes on to change the gateways or stop the router.
    void SetUp() override { ASSERT_FALSE(env("KV_NS_B").empty()) << "run by netns_test.sh"; }
    // A queue whose thread lives in another network namespace: the sockets it opens are there.
    std::shared_ptr<Queue> queueIn(const std::string& ns, const char* label) {
        auto q = sched.makeSerialQueue(label);
        bool ok = false;
        // setns moves the calling thread alone, which is why it runs on the queue's own thread.
        // The thread stays in the namespace after the descriptor is closed.
        q->runSync([&] {
            int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) ::close(fd);
        });
        EXPECT_TRUE(ok) << "cannot enter " << ns;
        return q;
    }
    // One host on two ports gives the NAT two destinations to translate for. If both ports see the
    // same external address and port, the mapping is stable; if they differ, another peer can't
    // rely on what STUN reported.
    HolePunch::StunServers stunServers() const {
        return {env("KV_STUN"), HolePunch::kFirstStunPort, env("KV_STUN"),
                HolePunch::kSecondStunPort};
    }
    // Joins two kinds of absence into one: awaitResult having no result to give, and
    // HolePunch::mapping answering with nothing.
    std::optional<HolePunch::Mapping> mapping(std::shared_ptr<net::DatagramPort> port) {
        auto m = awaitResult<std::optional<HolePunch::Mapping>>([&](auto done) {
            HolePunch::mapping(sched, port, stunServers(), sched.mainQueue(), done);
        });
        return m ? *m : std::nullopt;
    }

    // As a fixture member it outlives the queues, ports and peers a test body holds as locals.
    QtScheduler sched;
};

// Measures host B's mapping twice, with the gateway's ruleset swapped in between. The first run
// must see one external address from both STUN ports, the second must see two.
TEST_F(Netns, StableAndPortChangingNatsAsStunSeesThem) {
    auto b = queueIn(env("KV_NS_B"), "host-b");
    auto port = net::UdpPort::open(b, 40100);
    ASSERT_TRUE(port) << port.error().message;
    auto stable = mapping(*port);
    ASSERT_TRUE(stable);
    EXPECT_EQ(stable->candidate.host, env("KV_GW_B_WAN"));
    EXPECT_TRUE(stable->isStable);
    EXPECT_EQ(stable->observed.size(), 1u);

    auto [code, out] = run("ip", {"netns", "exec", QString::fromStdString(env("KV_NS_GB")), "nft",
                                  "-f", QString::fromStdString(env("KV_RANDOM_FULLY"))});
    ASSERT_EQ(code, 0) << out;
    // A new local port makes flows the gateway has not tracked yet. Flows from 40100 to the same
    // STUN ports could keep the translation that connection tracking already holds.
    auto changing = net::UdpPort::open(b, 40200);
    ASSERT_TRUE(changing);
    auto unstable = mapping(*changing);
    ASSERT_TRUE(unstable);
    EXPECT_FALSE(unstable->isStable);
    EXPECT_EQ(unstable->observed.size(), 2u);
    // The gateway's namespace outlives this test, and the punched-path test maps and dials through
    // the same gateway, so the ruleset from KV_STABLE is loaded before leaving.
    run("ip", {"netns", "exec", QString::fromStdString(env("KV_NS_GB")), "nft", "-f",
               QString::fromStdString(env("KV_STABLE"))});
}

// Host A listens for QUIC and learns its external address, then host B dials that address after A
// has punched towards B. The first dial pins the right certificate and both peers must become
// ready; the second pins a wrong one and must close without becoming ready.
TEST_F(Netns, QuicOverAPunchedPathPinnedToTheListenersCertificate) {
    const auto& ids = test::Identities::shared();
    // Certificate of the QUIC layer, separate from ids, which the peer handshake above it uses.
    // The two layers are pinned separately, so the test can break one and leave the other intact.
    const auto identity = test::makeTestIdentity();
    auto a = sched.makeSerialQueue("host-a");  // this process is in host A's namespace
    std::unique_ptr<net::QuicListener> listener;
    std::mutex mutex;
    std::shared_ptr<PeerConnection> serverPeer;
    test::PeerRecorder serverEvents, clientEvents;
    PeerConnection::ServerSecurity server;
    server.identity = ids.server;
    server.macName = test::kMacName;
    // Any client identity is accepted, so trust on the server side can't decide the outcome here.
    server.isTrusted = [](const IdentityPublic&) { return true; };
    serverEvents.attach(server);
    net::QuicListener::Config config;
    config.port = 51920;
    config.credentials = identity.pkcs8;
    net::QuicListener::Handlers handlers;
    // Runs for an incoming stream, possibly off the test thread, hence the lock around serverPeer.
    // The recorder is attached before start() so that it can't miss the first events.
    handlers.stream = [&](auto, std::unique_ptr<net::StreamTransport> s) {
        auto peer = PeerConnection::create(std::move(s), server, sched);
        serverEvents.attach(*peer);
        peer->start();
        std::lock_guard lock(mutex);
        serverPeer = peer;
    };
    a->runSync([&] {
        auto l = net::QuicListener::listen(a, sched.clock(), config, handlers);
        if (l) listener = std::move(*l);
    });
    // Checked out here because a fatal assertion inside the lambda would return from the lambda
    // and let the test go on.
    ASSERT_TRUE(listener);
    // The query leaves through the listener's own socket. A NAT mapping belongs to its source
    // port, so asking from another socket would describe a mapping the listener doesn't have.
    auto mapA = mapping(listener->datagramPort());
    ASSERT_TRUE(mapA);
    EXPECT_EQ(mapA->candidate, (Candidate{env("KV_GW_A_WAN"), 51920}));

    auto b = queueIn(env("KV_NS_B"), "host-b");
    // Opens a port on host B, learns its mapping, lets A punch towards it and then dials A from
    // that same port. Failures return null for the caller to assert on, since gtest's ASSERT
    // macros need a function that returns void.
    auto dialFrom = [&](std::uint16_t localPort, const Bytes& pin,
                        test::PeerRecorder& events) -> std::shared_ptr<PeerConnection> {
        auto port = net::UdpPort::open(b, localPort);
        EXPECT_TRUE(port);
        if (!port) return nullptr;
        auto mapB = mapping(*port);
        EXPECT_TRUE(mapB);
        if (!mapB) return nullptr;
        // The listener punches ±3 around B's candidate from its own socket.
        std::vector<Candidate> targets;
        // Seven ports: a mapped port of 40300 gives 40297 to 40303.
        for (int d = -3; d <= 3; ++d)
            targets.push_back(
                {mapB->candidate.host, static_cast<std::uint16_t>(mapB->candidate.port + d)});
        // Waits for the punching to end before B dials, so A's gateway has already seen traffic
        // going out to B's mapping and can let B's packets in.
        auto sent = awaitResult<int>([&](auto done) {
            HolePunch::punch(sched, listener->datagramPort(), targets, 3, {}, sched.mainQueue(),
                             done);
        });
        // 7 targets times 3 bursts, with no send failing.
        EXPECT_EQ(sent, 21);
        PeerConnection::ClientSecurity client;
        client.identity = ids.client;
        client.deviceName = test::kDeviceName;
        client.pinnedServer = ids.server->publicKey().fingerprint();
        events.attach(client);
        // Dialling reuses the port that was mapped above; another local port could get an external
        // port outside the punched range.
        auto transport =
            HolePunch::dial(*port, mapA->candidate, HolePunch::quicParameters(pin), sched.clock());
        auto peer = PeerConnection::create(std::move(transport), client, sched);
        events.attach(*peer);
        // The callback is stored in the peer itself, so capturing a shared pointer would make a
        // cycle that keeps the peer alive.
        std::weak_ptr<PeerConnection> weak = peer;
        // The handshake waits for the QUIC connection, and the callback is set before start() so
        // that the signal can't come too early.
        peer->onTransportReady = [weak] {
            if (auto p = weak.lock()) p->beginHandshake();
        };
        peer->start();
        return peer;
    };

    auto client = dialFrom(40300, identity.certificateHash, clientEvents);
    ASSERT_TRUE(client);
    EXPECT_TRUE(pumpUntil([&] { return clientEvents.ready() && serverEvents.ready(); }, 20s))
        << test::describe(clientEvents.closes()) << " / " << test::describe(serverEvents.closes());

    test::PeerRecorder wrongEvents;
    // 32 bytes of 0x55 don't match the listener's certificate, while the peer-level pin in
    // dialFrom stays right. The close must therefore come from the transport.
    auto wrong = dialFrom(40400, Bytes(32, 0x55), wrongEvents);
    ASSERT_TRUE(wrong);
    EXPECT_TRUE(pumpUntil([&] { return !wrongEvents.closes().empty(); }, 20s));
    EXPECT_EQ(wrongEvents.ready(), 0);

    // Nothing but the listener holds the QUIC port.
    std::ifstream udp("/proc/net/udp");
    // /proc/net/udp prints ports in hexadecimal, and 51920 is CAD0. It lists the sockets of host
    // A's namespace, so B's ports don't appear.
    std::string line;
    int holders = 0;
    while (std::getline(udp, line))
        if (line.find(":CAD0 ") != std::string::npos && line.find(":CAD0 ") < 30) ++holders;
    EXPECT_EQ(holders, 1);

    for (auto& p : {client, wrong}) p->cancel();
    {
        std::lock_guard lock(mutex);
        if (serverPeer) serverPeer->cancel();
    }
    // The condition is never true, so this runs the event loop for the full 300 ms and lets the
    // cancelled peers finish.
    pumpUntil([] { return false; }, 300ms);
    // The handlers refer to locals declared after the listener, which would be destroyed before
    // it. Ending the listener here, on its own queue, keeps those references valid.
    a->runSync([&] { listener.reset(); });
}

TEST_F(Netns, GatewayAndSourceAddressOnAWideLan) {
    auto b = queueIn(env("KV_NS_B"), "host-b");
    std::optional<std::string> gateway, local;
    // Both lookups run on b's thread because routes and addresses belong to a namespace.
    b->runSync([&] {
        gateway = RemoteNet::defaultGateway();
        if (gateway) local = RemoteNet::localAddress(*gateway);
    });
    EXPECT_EQ(gateway, "10.0.0.1");
    EXPECT_EQ(local, "10.1.2.3");
}

// Walks through NAT-PMP, then UPnP, then a router that answers neither. The order matters: the
// last part stops the daemon that the earlier parts talk to.
TEST_F(Netns, RouterControlThroughNatPmpAndUpnp) {
    const std::string gateway = env("KV_GW_A_LAN");
    EXPECT_EQ(RemoteNet::defaultGateway(), gateway);
    auto external = awaitResult<Result<std::string, RemoteNet::Error>>([&](auto done) {
        RemoteNet::natPMPExternalAddress(sched, gateway, sched.mainQueue(), done);
    });
    ASSERT_TRUE(external && external->ok());
    EXPECT_EQ(**external, "100.128.0.1");

    auto mapped = awaitResult<Result<RemoteNet::Mapping, RemoteNet::Error>>([&](auto done) {
        RemoteNet::natPMPMap(sched, gateway, 51920, 45000, 3600, sched.mainQueue(), done);
    });
    ASSERT_TRUE(mapped && mapped->ok());
    EXPECT_EQ(**mapped, (RemoteNet::Mapping{RemoteNet::Mapping::Method::natPMP, 45000, 3600}));
    // A separate client lists the router's mappings, so the check doesn't rest on the reply
    // natPMPMap parsed.
    auto [code, listed] = run("upnpc", {"-l"});
    EXPECT_NE(listed.find("45000"), std::string::npos) << listed;
    auto removed = awaitResult<Result<RemoteNet::Mapping, RemoteNet::Error>>([&](auto done) {
        // A lifetime of 0 is how NAT-PMP asks for a mapping to be deleted.
        RemoteNet::natPMPMap(sched, gateway, 51920, 45000, 0, sched.mainQueue(), done);
    });
    ASSERT_TRUE(removed && removed->ok());
    listed = run("upnpc", {"-l"}).second;
    EXPECT_EQ(listed.find("45000"), std::string::npos) << listed;

    // UPnP; a LAN responder answers the search first, from its own address.
    auto service = awaitResult<Result<RemoteNet::IGDService, RemoteNet::Error>>(
        [&](auto done) { RemoteNet::discoverIGD(sched, gateway, sched.mainQueue(), done); });
    ASSERT_TRUE(service && service->ok());
    EXPECT_EQ((*service)->controlURL.host().toStdString(), gateway);
    // Without proof that the decoy replied, the host check above could pass with no competing
    // answer at all.
    std::ifstream responderLog(env("KV_RESPONDER_LOG"));
    std::string answered((std::istreambuf_iterator<char>(responderLog)), {});
    EXPECT_NE(answered.find("answered"), std::string::npos) << "the decoy must have spoken";

    auto ip = awaitResult<Result<std::string, RemoteNet::Error>>([&](auto done) {
        RemoteNet::externalIPAddress(sched, **service, sched.mainQueue(), done);
    });
    ASSERT_TRUE(ip && ip->ok());
    EXPECT_EQ(**ip, "100.128.0.1");

    // A listener here, reached from the wan through the mapping.
    auto tcp = net::TcpListener::listen(51920, [](std::unique_ptr<net::TcpTransport>) {});
    ASSERT_TRUE(tcp);
    const std::string local = *RemoteNet::localAddress(gateway);
    auto added = awaitResult<Result<std::string, RemoteNet::Error>>([&](auto done) {
        // The external port 45000 differs from the internal 51920, so a connection to 45000 gets
        // through only if the router translates it.
        RemoteNet::soap(sched, **service, "AddPortMapping",
                        {{"NewRemoteHost", ""},
                         {"NewExternalPort", "45000"},
                         {"NewProtocol", "TCP"},
                         {"NewInternalPort", "51920"},
                         {"NewInternalClient", local},
                         {"NewEnabled", "1"},
                         {"NewPortMappingDescription", "Korvaline"},
                         {"NewLeaseDuration", "3600"}},
                        sched.mainQueue(), done);
    });
    ASSERT_TRUE(added && added->ok());
    // Opening bash's /dev/tcp path makes a TCP connection, and the exit code is 0 only if that
    // works. The 3 second limit turns silently dropped packets into a failure too.
    auto fromWan = [&] {
        return run("ip",
                   {"netns", "exec", QString::fromStdString(env("KV_NS_W")), "timeout", "3", "bash",
                    "-c",
                    QString::fromStdString("exec 3<>/dev/tcp/" + env("KV_GW_A_WAN") + "/45000")})
                   .first == 0;
    };
    EXPECT_TRUE(fromWan());
    // The callback carries no outcome, so true means no more than that the call ended. The failed
    // connection afterwards is what shows the mapping is gone.
    auto deleted = awaitResult<bool>([&](auto done) {
        RemoteNet::deletePortMapping(sched, **service, 45000, sched.mainQueue(),
                                     [done] { done(true); });
    });
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(fromWan());

    // Names a fixed address as the internal client instead of local, which the router is expected
    // to turn down.
    auto refused = awaitResult<Result<std::string, RemoteNet::Error>>([&](auto done) {
        RemoteNet::soap(sched, **service, "AddPortMapping",
                        {{"NewRemoteHost", ""},
                         {"NewExternalPort", "45001"},
                         {"NewProtocol", "TCP"},
                         {"NewInternalPort", "51920"},
                         {"NewInternalClient", "198.18.20.99"},
                         {"NewEnabled", "1"},
                         {"NewPortMappingDescription", "x"},
                         {"NewLeaseDuration", "3600"}},
                        sched.mainQueue(), done);
    });
    ASSERT_TRUE(refused && !refused->ok());
    // std::get throws if the error holds the other alternative, so this also checks that the
    // router's answer was read as a Failure.
    EXPECT_EQ(std::get<RemoteNet::Failure>(refused->error()).kind,
              RemoteNet::Failure::Kind::refused);

    // The router with both off.
    ASSERT_EQ(run("kill", {QString::fromStdString(env("KV_MINIUPNPD_PID"))}).first, 0);
    // kill returns once the signal is sent, so the daemon gets 500 ms to exit.
    pumpUntil([] { return false; }, 500ms);
    auto off = awaitResult<Result<std::string, RemoteNet::Error>>([&](auto done) {
        RemoteNet::natPMPExternalAddress(sched, gateway, sched.mainQueue(), done);
    });
    ASSERT_TRUE(off && !off->ok());
    // The gateway may answer with an ICMP refusal (a network error) or stay silent (timeout).
    if (auto* f = std::get_if<RemoteNet::Failure>(&off->error())) {
        EXPECT_EQ(f->kind, RemoteNet::Failure::Kind::timeout);
    }
    auto none = awaitResult<Result<RemoteNet::IGDService, RemoteNet::Error>>(
        [&](auto done) { RemoteNet::discoverIGD(sched, gateway, sched.mainQueue(), done); });
    ASSERT_TRUE(none && !none->ok());
    // With the daemon stopped, a reply from the decoy must not pass for the gateway's, so the
    // search has to run out of time.
    EXPECT_EQ(std::get<RemoteNet::Failure>(none->error()).kind, RemoteNet::Failure::Kind::timeout);
}

}  // namespace
}  // namespace kv::traversal
