// The connection over real sockets on loopback, TCP and QUIC alike: each connection on its own
// queue thread, the test on the main thread.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "peer_test_support.h"
#include "platform/keychain/memory_keychain.h"
#include "platform/net/net_test_support.h"
#include "platform/net/quic_transport.h"
#include "platform/net/tcp_transport.h"
#include "platform/runtime/qt_scheduler.h"
#include "protocol/peer_connection.h"
#include "protocol/quic_identity.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::Identities;
using test::pumpUntil;
using test::RawPeer;
using Client = PeerConnection::ClientSecurity;
using Server = PeerConnection::ServerSecurity;

// Chooses the transport for a whole case: the listener in SetUp, the client's dial and the socket
// type of the refused port all depend on it.
enum class Net { tcp, quic };

const Identities& ids() { return Identities::shared(); }

// A port on loopback with nothing behind it.
std::uint16_t closedPort(int type) {
    // The port field stays zero, so bind lets the system pick a free port and getsockname reads
    // back which one. Closing the socket then leaves that number without an owner.
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0;
    // The ASSERT_ macros work only in functions returning void, so a failure is recorded here and
    // the caller gets port 0.
    EXPECT_TRUE(bound) << "no loopback port: " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return bound ? ntohs(a.sin_port) : 0;
}

// Holds one listener and at most one current connection of each role. The listener's callback
// stores the server connection from another thread than the one running the cases, which is why
// they read it through serverPeer(). Cases act on the connections directly and learn the outcome
// by pumping until the recorders have seen it.
class PeerOverSockets : public testing::TestWithParam<Net> {
  protected:
    // clientSecurity, serverSecurity and the wrong-pin case use these pointers without checking
    // them again.
    static void SetUpTestSuite() { ASSERT_TRUE(ids().client && ids().server && ids().stranger); }

    void SetUp() override {
        scheduler = std::make_unique<QtScheduler>();
        // Has to be set before a listener exists, because accept reads it for each incoming
        // connection. A case that wants another role assigns it before it connects.
        serverRole = serverSecurity(true);
        if (GetParam() == Net::tcp) {
            // Port 0 lets the system choose, so cases do not collide on a fixed number; the chosen
            // port is read back below for dial.
            auto listener = net::TcpListener::listen(
                0, [this](std::unique_ptr<net::TcpTransport> t) { accept(std::move(t)); });
            ASSERT_TRUE(listener);
            tcpListener = std::move(*listener);
            port = tcpListener->port();
            return;
        }
        test::MemoryKeychain keychain;
        auto identity = QUICIdentity(keychain, scheduler->clock()).loadOrCreate();
        ASSERT_TRUE(identity);
        // dial hands this hash to the QUIC client, so it has to come from the same identity as the
        // listener's credentials.
        certificateHash = identity->certificateHash;
        net::QuicListener::Config config;
        config.address = "127.0.0.1";
        config.credentials = {identity->certificateDer, identity->privateKey};
        net::QuicListener::Handlers handlers;
        handlers.stream = [this](auto, std::unique_ptr<net::StreamTransport> s) {
            accept(std::move(s));
        };
        listenerQueue = scheduler->makeSerialQueue("test.quic");
        // The listener is created on its own queue, and runSync returns only once that is done, so
        // the result can be checked here. The assertion stays outside because inside the lambda it
        // would leave only the lambda.
        listenerQueue->runSync([&] {
            auto listener = net::QuicListener::listen(listenerQueue, scheduler->clock(), config,
                                                      std::move(handlers));
            if (listener) quicListener = std::move(*listener);
        });
        ASSERT_TRUE(quicListener);
        port = quicListener->port();
    }

    void TearDown() override {
        std::vector<std::shared_ptr<Queue>> queues;
        for (const auto& peer : {client, serverPeer()}) {
            if (!peer) continue;
            // Holding the queues keeps them alive after the connections are released, so teardown
            // work still has somewhere to run.
            queues.push_back(peer->queue());
            peer->cancel();
        }
        raw.reset();
        client.reset();
        {
            std::lock_guard lock(mutex);
            server.reset();
        }
        // Lets the transports' teardown run before their queues go.
        for (int i = 0; i < 3; ++i) {
            // On a serial queue the empty task runs after everything queued before it. The false
            // condition below just keeps the main thread served for 10 ms. Several rounds are
            // needed because work on one side can post more to the other.
            for (auto& q : queues) q->runSync([] {});
            pumpUntil([] { return false; }, 10ms);
        }
        queues.clear();
        tcpListener.reset();
        // The QUIC listener is destroyed on the queue it was created on. With TCP there is no such
        // queue and this is skipped.
        if (listenerQueue) listenerQueue->runSync([this] { quicListener.reset(); });
    }

    // Without a pinned fingerprint the client asks to pair, which makes the server seek approval
    // even for a device it trusts. The recorder must be attached before the value is moved into
    // the connection.
    Client clientSecurity(bool pinned) {
        Client c;
        c.identity = ids().client;
        c.deviceName = test::kDeviceName;
        if (pinned) c.pinnedServer = ids().server->publicKey().fingerprint();
        clientEvents.attach(c);
        return c;
    }
    Server serverSecurity(bool trusted) {
        Server s;
        s.identity = ids().server;
        s.macName = test::kMacName;
        // Gives the same answer for every identity: true grants a pinned client at once, false
        // makes the server ask for a decision.
        s.isTrusted = [trusted](const IdentityPublic&) { return trusted; };
        serverEvents.attach(s);
        return s;
    }

    std::unique_ptr<net::StreamTransport> dial(std::uint16_t to) {
        if (GetParam() == Net::tcp) return net::TcpTransport::connect("127.0.0.1", to, true);
        return std::make_unique<net::QuicClientTransport>("127.0.0.1", to, certificateHash,
                                                          scheduler->clock());
    }

    // The server side of every accepted connection: what a session does, in miniature:
    // it hands every acknowledgement to the connection.
    void accept(std::unique_ptr<net::StreamTransport> transport) {
        auto peer = PeerConnection::create(std::move(transport), serverRole, *scheduler);
        serverEvents.attach(*peer);
        // The recorder's callback is copied and wrapped, so an acknowledgement reaches the
        // connection before it is recorded. A case that has counted the acknowledgements therefore
        // knows that they were all applied.
        auto record = peer->onControl;
        // A raw pointer, because a shared one inside the connection's own callback would keep the
        // connection alive through itself.
        PeerConnection* self = peer.get();
        peer->onControl = [record, self](ControlMessage m) {
            if (auto* ack = std::get_if<msg::FrameAck>(&m)) self->frameAcknowledged(ack->timestamp);
            record(std::move(m));
        };
        // All callbacks are in place before this call, since events can arrive on the connection's
        // thread from here on.
        peer->start();
        std::lock_guard lock(mutex);
        server = peer;
    }
    std::shared_ptr<PeerConnection> serverPeer() {
        std::lock_guard lock(mutex);
        return server;
    }

    void connectClient(Client security, std::optional<std::uint16_t> to = std::nullopt) {
        client = PeerConnection::create(dial(to.value_or(port)), std::move(security), *scheduler);
        clientEvents.attach(*client);
        // Comes after attach, which would otherwise put the recorder's frame callback back in its
        // place.
        if (clientVideo) client->onVideoFrame = clientVideo;
        // The handshake does not begin by itself: the client has to ask for it once its transport
        // is ready. The lambda goes through the member, which is already assigned when start runs.
        client->onTransportReady = [this] { client->beginHandshake(); };
        client->start();
    }
    void establish() {
        // A pinned client and a trusting server need no approval, so both become ready without a
        // decision from the case.
        connectClient(clientSecurity(true));
        ASSERT_TRUE(pumpUntil([&] { return clientEvents.ready() && serverEvents.ready(); }))
            << test::describe(clientEvents.closes()) << " / "
            << test::describe(serverEvents.closes());
    }

    std::unique_ptr<QtScheduler> scheduler;
    std::unique_ptr<net::TcpListener> tcpListener;
    std::shared_ptr<Queue> listenerQueue;
    std::unique_ptr<net::QuicListener> quicListener;
    std::optional<Bytes> certificateHash;
    std::uint16_t port = 0;
    Server serverRole;
    test::PeerRecorder clientEvents, serverEvents;
    std::mutex mutex;
    std::shared_ptr<PeerConnection> server;  // under mutex
    std::shared_ptr<PeerConnection> client;
    std::unique_ptr<RawPeer> raw;
    // Replaces the recorder's frame callback of the next client.
    std::function<void(VideoFrame)> clientVideo;
};

TEST_P(PeerOverSockets, PairingThenControlAndVideoBothWays) {
    // Neither side knows the other: the device is untrusted and the client has no pin, so access
    // waits for the decision below.
    serverRole = serverSecurity(false);
    connectClient(clientSecurity(false));
    ASSERT_TRUE(pumpUntil([&] { return !serverEvents.authorizations().empty(); }))
        << test::describe(clientEvents.closes());
    auto authorization = serverEvents.authorizations()[0];
    ASSERT_TRUE(pumpUntil([&] { return !clientEvents.pairingCodes().empty(); }));
    // Each side reports the code on its own, and a person can compare the two only if they match.
    EXPECT_EQ(clientEvents.pairingCodes()[0], authorization.pairingCode);
    authorization.decide(true);  // from the main thread
    ASSERT_TRUE(pumpUntil([&] { return clientEvents.ready() && serverEvents.ready(); }));
    auto peer = serverPeer();
    EXPECT_EQ(peer->peerName(), test::kDeviceName);
    EXPECT_EQ(client->peerName(), test::kMacName);

    // These three take places 0 to 2 in the server's list, so the acknowledgement of frame i is
    // expected at 3 + i.
    client->sendControl(msg::Ping{1.5});
    client->sendControl(msg::Diagnostic{"uno"});
    client->sendControl(msg::RequestKeyframe{});

    // Video from a thread of its own, as the encoder's output would send it, paced by the
    // client's acknowledgements.
    peer->setAcknowledgesFrames(true);
    VideoFormat format{1280, 720, {Bytes{0x40, 1, 2}, Bytes{0x42, 1, 3}, Bytes{0x44, 1}}};
    constexpr int kFrames = 24;
    std::vector<VideoFrame> sent;
    // The 9 bytes left out are the frame's own header, so each serialized frame is exactly 64 KiB.
    for (int i = 0; i < kFrames; ++i)
        sent.push_back({i == 0, 1000u + static_cast<std::uint64_t>(i),
                        test::pattern(64 * 1024 - 9, static_cast<std::uint32_t>(i))});
    // If delivery stalls, the wait below gives up and this flag frees the encoder from its pacing
    // loop; without it the join would hang.
    std::atomic<bool> stop{false};
    std::thread encoder([&] {
        for (int i = 0; i < kFrames && !stop; ++i) {
            while (peer->isVideoBackpressured() && !stop) std::this_thread::sleep_for(200us);
            peer->sendVideo(i == 0 ? std::optional(format) : std::nullopt, sent[i]);
        }
    });
    // Done when the client has all 24 frames and the server has 27 controls, the 3 above plus one
    // acknowledgement for each frame.
    bool delivered = pumpUntil([&] {
        return clientEvents.frames().size() == kFrames &&
               serverEvents.controls().size() == 3 + kFrames;
    });
    stop = true;
    encoder.join();
    ASSERT_TRUE(delivered) << clientEvents.frames().size() << " frames, "
                           << test::describe(clientEvents.closes());

    EXPECT_EQ(clientEvents.formats(), std::vector{format});
    EXPECT_TRUE(clientEvents.frames() == sent);
    auto controls = serverEvents.controls();
    EXPECT_TRUE(std::holds_alternative<msg::Ping>(controls[0]));
    EXPECT_TRUE(std::holds_alternative<msg::Diagnostic>(controls[1]));
    EXPECT_TRUE(std::holds_alternative<msg::RequestKeyframe>(controls[2]));
    for (int i = 0; i < kFrames; ++i)
        EXPECT_EQ(std::get<msg::FrameAck>(controls[3 + i]).timestamp, sent[i].timestamp);
    EXPECT_TRUE(peer->frameRTT().has_value());
    EXPECT_FALSE(peer->isVideoBackpressured());
    // Polled, because the counters belong to two connections that run on different threads.
    EXPECT_TRUE(pumpUntil([&] {
        return client->bytesSent() == peer->bytesReceived() &&
               peer->bytesSent() == client->bytesReceived();
    }));
    EXPECT_TRUE(clientEvents.closes().empty() && serverEvents.closes().empty());
}

// Four threads send 150 records each through one connection. A record the server could not open
// would close it, so the absence of closes and the 600 arrivals together show that concurrent
// sends do not disturb each other.
TEST_P(PeerOverSockets, RecordsFromManyThreadsAllOpen) {
    establish();
    constexpr int kThreads = 4, kEach = 150;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                client->sendControl(msg::Diagnostic{std::to_string(t) + ":" + std::to_string(i)});
        });
    }
    for (auto& s : senders) s.join();
    ASSERT_TRUE(pumpUntil([&] {
        // A close also ends the wait, so a failure shows its reason at once instead of running
        // into the timeout.
        return serverEvents.controls().size() == kThreads * kEach || !serverEvents.closes().empty();
    }));
    EXPECT_TRUE(serverEvents.closes().empty()) << test::describe(serverEvents.closes());
    // Each thread's records arrive in the order that thread sent them.
    std::vector<int> next(kThreads, 0);
    // Threads may interleave freely, but each counts up by itself: after "2:16" the next note from
    // thread 2 has to be "2:17".
    for (auto& m : serverEvents.controls()) {
        const auto& note = std::get<msg::Diagnostic>(m).note;
        const int t = std::stoi(note.substr(0, note.find(':')));
        EXPECT_EQ(note, std::to_string(t) + ":" + std::to_string(next[t]++));
    }
}

// A burst of video never holds back what the client sends: a record it hands over leaves while
// the receive side takes a few more frames at most, however far behind its decoding is. Counted
// in frames on the client's own queue, so a busy machine changes nothing.
TEST_P(PeerOverSockets, ControlRecordsLeaveDuringAVideoFlood) {
    constexpr std::size_t kFrameBytes = 64 * 1024;
    // 1 MiB: a few receive chunks.
    constexpr std::int64_t kMostFramesBehind = 16;
    // Shared with the callback, because the client lives until TearDown and may still take frames
    // after the case's locals are gone.
    auto taken = std::make_shared<std::atomic<std::int64_t>>(0);
    clientVideo = [taken](VideoFrame) {
        // Decoding is slower than the network: the socket stays full behind it.
        std::this_thread::sleep_for(1ms);
        ++*taken;
    };
    // connectClient reads clientVideo, so the slow callback has to be set before this.
    establish();
    auto peer = serverPeer();
    const Bytes data = test::pattern(kFrameBytes - VideoFrame::kHeaderSize, 1);
    std::atomic<bool> stop{false};
    std::thread encoder([&] {
        for (std::uint64_t t = 1; !stop; ++t) {
            // Some megabytes on the way, whatever the client made of them yet.
            while (!stop && peer->bytesSent() - client->bytesReceived() > (8 << 20))
                std::this_thread::sleep_for(100us);
            peer->sendVideo(std::nullopt, t == 1, t, data);
        }
    });
    std::vector<std::int64_t> behind;
    for (int i = 0; i < 8; ++i) {
        // Waiting for 32 more frames spreads the eight samples over the flood and makes sure that
        // video is flowing at each one.
        const std::int64_t from = *taken + 32;
        if (!pumpUntil([&] { return *taken >= from; })) break;
        // -1 means not sent yet. The completion stores how many frames had been taken by then:
        // with 40 before the send and 43 at completion, the record was 3 frames behind.
        auto left = std::make_shared<std::atomic<std::int64_t>>(-1);
        const std::int64_t at = *taken;
        client->sendControl(msg::Ping{static_cast<double>(i)},
                            [taken, left](auto) { *left = taken->load(); });
        // A timeout breaks out instead of asserting, because returning while the encoder is still
        // joinable would terminate the program. The missing sample fails the count check after the
        // join.
        if (!pumpUntil([&] { return *left >= 0; })) break;
        behind.push_back(*left - at);
    }
    stop = true;
    encoder.join();
    ASSERT_EQ(behind.size(), 8u) << *taken << " frames, " << test::describe(clientEvents.closes());
    EXPECT_LE(*std::max_element(behind.begin(), behind.end()), kMostFramesBehind)
        << testing::PrintToString(behind);
    EXPECT_TRUE(clientEvents.closes().empty()) << test::describe(clientEvents.closes());
}

TEST_P(PeerOverSockets, OversizedHandshakeHeaderClosesBeforeItsPayload) {
    raw = std::make_unique<RawPeer>(dial(port));
    auto rawQueue = scheduler->makeSerialQueue("test.raw");
    raw->start(rawQueue);
    // Frame kind 10 followed by a length of 65537, one more than a hello may have. As no payload
    // follows, the close can only come from the header.
    Bytes header{10};
    appendBE32(header, 65537);
    raw->sendBytes(header);  // and no payload at all
    ASSERT_TRUE(pumpUntil([&] { return serverEvents.closeCount() > 0; }));
    auto e = serverEvents.closes()[0];
    ASSERT_TRUE(e && e->isNetwork() && e->networkError) << test::describe(serverEvents.closes());
    EXPECT_EQ(e->networkError->code, EMSGSIZE);
    // The refused frame's header is not counted as received.
    EXPECT_EQ(serverPeer()->bytesReceived(), 0);
    raw.reset();
    // Waits for what the raw peer left on its queue before the queue goes out of scope.
    rawQueue->runSync([] {});
}

TEST_P(PeerOverSockets, WrongPinnedFingerprintIsAnUntrustedServer) {
    auto security = clientSecurity(false);
    // The server's own key is valid but is not the pinned one, so the client ends the handshake
    // itself.
    security.pinnedServer = ids().stranger->publicKey().fingerprint();
    connectClient(std::move(security));
    ASSERT_TRUE(pumpUntil([&] { return clientEvents.closeCount() > 0; }));
    EXPECT_TRUE(test::closedWith(clientEvents.closes()[0], SecureChannelError::untrustedServer));
    // Waiting for the server to close as well means that neither side can still become ready when
    // the sum is checked.
    ASSERT_TRUE(pumpUntil([&] { return serverEvents.closeCount() > 0; }));
    EXPECT_EQ(serverEvents.ready() + clientEvents.ready(), 0);
}

TEST_P(PeerOverSockets, TamperedRecordFailsToOpen) {
    raw = std::make_unique<RawPeer>(dial(port));
    auto rawQueue = scheduler->makeSerialQueue("test.raw");
    raw->start(rawQueue);
    raw->sendClientHello(false);
    // The first frame is the server hello, which finishClient needs; the second is the access
    // result, where 4 is the record type and 1 means granted.
    ASSERT_TRUE(pumpUntil([&] { return raw->frameCount() == 1; }));
    ASSERT_TRUE(raw->finishClient());
    ASSERT_TRUE(pumpUntil([&] { return raw->frameCount() == 2; }));
    EXPECT_EQ(raw->nextRecord(), Bytes({4, 1}));
    // The grant goes out before onReady runs on the server's queue.
    ASSERT_TRUE(pumpUntil([&] { return serverEvents.ready() == 1; }));

    Bytes frame = *raw->keys->send.sealFrame(Bytes{1, '{', '}'});
    // The flipped bit lies behind the frame header. Kind and length stay valid, so the frame is
    // read whole and fails only when it is opened.
    frame[kFrameHeaderSize + 1] ^= 0x80;
    raw->sendBytes(frame);
    ASSERT_TRUE(pumpUntil([&] { return serverEvents.closeCount() > 0; }));
    EXPECT_TRUE(test::closedWith(serverEvents.closes()[0], SecureChannelError::decryptFailed));
    EXPECT_TRUE(serverEvents.controls().empty());
    raw.reset();
    rawQueue->runSync([] {});
}

TEST_P(PeerOverSockets, RefusedTransportIsANetworkError) {
    // QUIC runs over UDP, so its unused port has to be found with a datagram socket; a port free
    // for TCP may be taken for UDP.
    connectClient(clientSecurity(true),
                  closedPort(GetParam() == Net::tcp ? SOCK_STREAM : SOCK_DGRAM));
    ASSERT_TRUE(pumpUntil([&] { return clientEvents.closeCount() > 0; }));
    auto e = clientEvents.closes()[0];
    ASSERT_TRUE(e && e->isNetwork() && e->networkError) << test::describe(clientEvents.closes());
    EXPECT_EQ(e->networkError->code, ECONNREFUSED);
    // The transport was not reported ready, so the handshake was not begun either.
    EXPECT_EQ(clientEvents.transportReady(), 0);
}

TEST_P(PeerOverSockets, CancelClosesOnceWithoutError) {
    establish();
    client->cancel();
    ASSERT_TRUE(pumpUntil([&] { return clientEvents.closeCount() && serverEvents.closeCount(); }));
    // Keeps the main thread served a little longer, so that a second close would be in the lists
    // before they are checked.
    pumpUntil([] { return false; }, 200ms);
    EXPECT_TRUE(test::closedCleanly(clientEvents.closes()))
        << test::describe(clientEvents.closes());
    EXPECT_TRUE(test::closedCleanly(serverEvents.closes()))
        << test::describe(serverEvents.closes());
}

// Runs every case once for each transport and ends its name in TCP or QUIC, so a failure shows
// which one it concerns.
INSTANTIATE_TEST_SUITE_P(Transports, PeerOverSockets, testing::Values(Net::tcp, Net::quic),
                         [](const auto& info) { return info.param == Net::tcp ? "TCP" : "QUIC"; });

}  // namespace
}  // namespace kv
