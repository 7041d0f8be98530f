/*
 * Drives the TCP transport and its listener over real loopback sockets. The fixture runs the
 * listener's side and the client's side on two serial queues, while the test thread polls with
 * pumpUntil until a Recorder, attached before start, has seen the awaited state or data. Plain
 * descriptors stand in for a peer where a test needs a reset or a full backlog. Objects that
 * callbacks point to must outlive the transport, so several tests reset or cancel it and let the
 * queues run dry before they end. The connect limit is tested on virtual time.
 */
#include "platform/net/tcp_transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "net_test_support.h"
#include "platform/runtime/qt_scheduler.h"
#include "support/virtual_scheduler.h"

using namespace kv;
using namespace std::chrono_literals;
using net::TransportState;

namespace {

// Lets every task already posted to the queues run, deferred deletions included.
void settle(std::initializer_list<std::shared_ptr<Queue>> queues) {
    // runSync returns once the work queued ahead of it on that serial queue has run. The second
    // round catches what the first one set off, such as a task on the client queue that posts to
    // the server queue after its turn has passed.
    for (int round = 0; round < 2; ++round)
        for (auto& q : queues) q->runSync([] {});
}

// A port nothing listens on: bound once, then released.
std::uint16_t closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so sin_port is 0 and bind lets the kernel choose a free port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    // Reads the chosen port back into the same structure. It stays in network byte order until the
    // ntohs at the return.
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The scheduler is declared first and so destroyed last, after the queues it made. The recorder is
// declared after the accepted transport and would be destroyed before it, which is why TearDown
// drops the transport by hand.
struct TcpFixture : ::testing::Test {
    QtScheduler scheduler;
    std::shared_ptr<Queue> serverQueue = scheduler.makeSerialQueue("korvaline.test.server");
    std::shared_ptr<Queue> clientQueue = scheduler.makeSerialQueue("korvaline.test.client");
    std::unique_ptr<net::TcpListener> listener;
    std::unique_ptr<net::TcpTransport> accepted;
    test::Recorder serverSide;

    // Listens on a free port; each accepted connection is kept in `accepted`, recorded, and,
    // when `echo` is set, sends back whatever it receives.
    void listen(bool echo) {
        auto l = net::TcpListener::listen(0, [this, echo](std::unique_ptr<net::TcpTransport> t) {
            // There is one slot: a second connection would destroy the transport of the first. The
            // tests here open one connection per listener.
            accepted = std::move(t);
            serverSide.attach(*accepted);
            if (echo) {
                // A plain pointer is enough, since the handler belongs to the transport it sends
                // on. Capturing the owner itself is not possible, as it stays in the fixture.
                net::StreamTransport* self = accepted.get();
                accepted->setReceiveHandler([self](ByteView chunk, bool) {
                    // The handler can be called with an empty chunk, which carries nothing to
                    // echo. The bytes are copied because the view belongs to the caller and send
                    // takes a buffer of its own.
                    if (!chunk.empty()) self->send(Bytes(chunk.begin(), chunk.end()));
                });
            }
            // Started last, with the recorder and the echo handler already in place, so that the
            // first state and the first bytes find them.
            accepted->start(serverQueue);
        });
        ASSERT_TRUE(l) << l.error().message;
        listener = std::move(*l);
    }

    // The transport and the listener go first, then both queues are drained, so that work they
    // left behind still finds the recorder and the queues alive.
    void TearDown() override {
        accepted.reset();
        listener.reset();
        settle({serverQueue, clientQueue});
    }
};

// Checks two orders separately: that of the bytes that come back through the echo, and that of the
// completion callbacks of the sends.
TEST_F(TcpFixture, EchoesManyChunksInOrderAndCompletesEachSendInOrder) {
    listen(true);
    auto client = net::TcpTransport::connect("127.0.0.1", listener->port(), false);
    test::Recorder rec;
    rec.attach(*client);
    client->start(clientQueue);

    // Queued before the connection exists, then more once it does.
    Bytes expected;
    std::mutex mutex;
    std::vector<int> completed;
    auto sendChunk = [&](int i) {
        // Sizes jump about between 1 and 70000 bytes: i = 0 gives 1, i = 1 gives 7920, and i = 9
        // gives 1 + 71271 % 70000 = 1272. The index also seeds the content, so swapped chunks show
        // up in the comparison.
        Bytes chunk = test::pattern(1 + (i * 7919) % 70000, i);
        // Must come before the send, which moves the chunk away.
        expected.insert(expected.end(), chunk.begin(), chunk.end());
        client->send(std::move(chunk), [&, i](std::optional<net::NetError> e) {
            std::lock_guard lock(mutex);
            // A failed send is stored as -1, which can match no index in the loop further down.
            completed.push_back(e ? -1 : i);
        });
    };
    for (int i = 0; i < 100; ++i) sendChunk(i);
    ASSERT_TRUE(test::pumpUntil([&] { return rec.reached(TransportState::ready); }));
    for (int i = 100; i < 300; ++i) sendChunk(i);

    // With >= rather than ==, surplus bytes end the wait and fail the comparison below instead of
    // running into the time limit.
    ASSERT_TRUE(test::pumpUntil([&] { return rec.receivedSize() >= expected.size(); }));
    // Compared inside EXPECT_TRUE, so a mismatch does not print several megabytes of buffer.
    EXPECT_TRUE(rec.received() == expected);
    // Having the echoed bytes does not mean that the last callbacks have run. The wait also keeps
    // the mutex and the vector alive until the callbacks that refer to them are done.
    ASSERT_TRUE(test::pumpUntil([&] {
        std::lock_guard lock(mutex);
        return completed.size() == 300;
    }));
    for (int i = 0; i < 300; ++i) EXPECT_EQ(completed[i], i);
    EXPECT_EQ(rec.states().front().state, TransportState::preparing);
    EXPECT_EQ(rec.count(TransportState::ready), 1);
    EXPECT_EQ(client->remoteHost(), "127.0.0.1");
    EXPECT_EQ(client->remotePort(), listener->port());
    // The recorder is declared after the client and would be destroyed before it, so the client is
    // dropped here while its handlers still have a target.
    client.reset();
}

// Covers the orderly end: data queued before a cancel still arrives, followed by one end, and a
// repeated cancel adds no second report.
TEST_F(TcpFixture, PeerCancelEndsTheOtherSideAndCancelReportsOnce) {
    listen(false);
    auto client = net::TcpTransport::connect("localhost", listener->port(), false);
    test::Recorder rec;
    rec.attach(*client);
    client->start(clientQueue);
    ASSERT_TRUE(test::pumpUntil([&] { return serverSide.reached(TransportState::ready); }));

    Bytes last = test::pattern(100000, 9);
    accepted->send(last);
    // Called straight after a send of 100000 bytes, so the cancel has to let the queued data out
    // before it closes the stream.
    accepted->cancel();
    accepted->cancel();
    ASSERT_TRUE(test::pumpUntil([&] { return rec.ends() == 1; }));
    EXPECT_EQ(rec.received(), last);
    EXPECT_FALSE(rec.reached(TransportState::failed));

    client->cancel();
    ASSERT_TRUE(test::pumpUntil([&] { return rec.reached(TransportState::cancelled); }));
    // Drains both queues before counting, so that a duplicate report still waiting there would be
    // seen.
    settle({serverQueue, clientQueue});
    EXPECT_EQ(serverSide.count(TransportState::cancelled), 1);
    EXPECT_EQ(rec.count(TransportState::cancelled), 1);
    EXPECT_EQ(rec.ends(), 1);

    // Sends after the end complete with an error rather than never.
    std::atomic<bool> failed{false};
    client->send(test::pattern(10, 1),
                 [&](std::optional<net::NetError> e) { failed = e.has_value(); });
    ASSERT_TRUE(test::pumpUntil([&] { return failed.load(); }));
}

// A connection that cannot be made is reported as waiting, with an errno, and not as failed. The
// three cases are a closed port, an IPv6 address when just IPv4 is allowed, and a name that cannot
// resolve because the .invalid domain is reserved.
TEST_F(TcpFixture, RefusedAndUnreachableReportWaitingWithTheErrno) {
    struct Case {
        std::string host;
        bool ipv4Only;
        int code;
    };
    std::uint16_t port = closedPort();
    for (const Case& c : {Case{"127.0.0.1", false, ECONNREFUSED}, Case{"::1", true, EHOSTUNREACH},
                          Case{"no-such-host.invalid", false, EHOSTUNREACH}}) {
        auto t = net::TcpTransport::connect(c.host, port, c.ipv4Only);
        test::Recorder rec;
        rec.attach(*t);
        t->start(clientQueue);
        ASSERT_TRUE(test::pumpUntil([&] { return rec.reached(TransportState::waiting); }))
            << c.host;
        auto s = rec.last();
        ASSERT_TRUE(s->error) << c.host;
        EXPECT_EQ(s->error->code, c.code) << c.host << ": " << s->error->message;
        t->cancel();
        // Waits for the cancel to be reported before the transport and its recorder leave scope,
        // and before the next case starts on the same queue.
        ASSERT_TRUE(test::pumpUntil([&] { return rec.reached(TransportState::cancelled); }));
        EXPECT_EQ(rec.count(TransportState::waiting), 1);
    }
}

// The second listener asks for the port the first one holds. It must still succeed, on another
// port, and say that it did not get its wish.
TEST_F(TcpFixture, ListenerFallsBackToAFreePortWhenItsPortIsTaken) {
    listen(false);
    auto second =
        net::TcpListener::listen(listener->port(), [](std::unique_ptr<net::TcpTransport>) {});
    ASSERT_TRUE(second) << second.error().message;
    // The first listener asked for port 0, and whatever port it is given counts as the requested
    // one.
    EXPECT_TRUE(listener->gotRequestedPort());
    EXPECT_FALSE((*second)->gotRequestedPort());
    EXPECT_NE((*second)->port(), listener->port());
    EXPECT_NE((*second)->port(), 0);
}

TEST_F(TcpFixture, DualStackListenerSeesAnIpv4ClientAsMappedAddress) {
    listen(false);
    auto client = net::TcpTransport::connect("127.0.0.1", listener->port(), true);
    test::Recorder rec;
    rec.attach(*client);
    client->start(clientQueue);
    ASSERT_TRUE(test::pumpUntil([&] { return serverSide.reached(TransportState::ready); }));
    // An IPv6 socket that also accepts IPv4 shows such a peer in the mapped form ::ffff:a.b.c.d,
    // so code that compares remote hosts must expect that prefix.
    EXPECT_EQ(accepted->remoteHost(), "::ffff:127.0.0.1");
    ASSERT_TRUE(test::pumpUntil([&] { return rec.reached(TransportState::ready); }));
    EXPECT_NE(accepted->remotePort(), 0);
}

// A plain loopback pair: the transport adopts the accepted end (as the listener hands it over),
// while the test keeps a duplicate descriptor to look at that socket and the other end to break
// the connection with.
TEST_F(TcpFixture, AResetReportsEconnresetAndTheSocketCarriesTheVideoClass) {
    // Both families are run because the traffic class is a different socket option in each: IP_TOS
    // for IPv4 and IPV6_TCLASS for IPv6.
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        sockaddr_storage storage{};
        socklen_t len;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        }
        auto* address = reinterpret_cast<sockaddr*>(&storage);
        int listenFd = ::socket(family, SOCK_STREAM, 0);
        ASSERT_EQ(::bind(listenFd, address, len), 0);
        // Overwrites the address with the port the kernel chose, which the connect below then
        // uses.
        ASSERT_EQ(::getsockname(listenFd, address, &len), 0);
        ASSERT_EQ(::listen(listenFd, 1), 0);
        int peer = ::socket(family, SOCK_STREAM, 0);
        // Returns before accept is called, because the kernel completes the handshake into the
        // backlog. One thread can therefore play both ends.
        ASSERT_EQ(::connect(peer, address, len), 0);
        int adopted = ::accept(listenFd, nullptr, nullptr);
        ASSERT_GE(adopted, 0);
        // Options belong to the socket, not to the descriptor, so the duplicate shows what the
        // transport sets. The test closes this copy itself and leaves the adopted one to the
        // transport.
        int mine = ::dup(adopted);

        auto t = net::TcpTransport::adopt(adopted);
        test::Recorder rec;
        rec.attach(*t);
        t->start(serverQueue);
        ASSERT_TRUE(test::pumpUntil([&] { return rec.reached(TransportState::ready); }));

        int tos = -1;
        socklen_t size = sizeof tos;
        if (family == AF_INET)
            ASSERT_EQ(::getsockopt(mine, IPPROTO_IP, IP_TOS, &tos, &size), 0);
        else
            ASSERT_EQ(::getsockopt(mine, IPPROTO_IPV6, IPV6_TCLASS, &tos, &size), 0);
        // The code point fills the upper six bits of the byte, above two bits for congestion
        // marks: 34 << 2 = 136.
        EXPECT_EQ(tos, 34 << 2) << "DSCP AF41";

        // An abortive close: the peer's stack sends a reset, not a FIN.
        linger abortive{1, 0};
        ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
        ::close(peer);
        ASSERT_TRUE(test::pumpUntil([&] { return rec.reached(TransportState::failed); }));
        auto last = rec.last();
        ASSERT_TRUE(last && last->error);
        EXPECT_EQ(last->error->code, ECONNRESET) << last->error->message;
        EXPECT_EQ(rec.ends(), 0) << "a reset is not an orderly end";

        // The transport goes before the recorder it reports to, and the queue is drained before
        // the next family begins.
        t.reset();
        settle({serverQueue});
        ::close(mine);
        ::close(listenFd);
    }
}

// The connect limit runs on the queue's clock: with virtual time it fires at once. A listener
// whose backlog is full drops the handshake, so the connection stays pending until then.
TEST(TcpTransportTimeout, ConnectLimitReportsFailedWithEtimedout) {
    int listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
    // With a backlog of 0, the filler connection, which is never accepted, takes the one place
    // there is.
    ASSERT_EQ(::listen(listenFd, 0), 0);
    int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    test::VirtualScheduler s;
    auto queue = s.makeSerialQueue("korvaline.test");
    auto t = net::TcpTransport::connect("127.0.0.1", ntohs(a.sin_port), false);
    test::Recorder rec;
    rec.attach(*t);
    t->start(queue);
    s.runUntilIdle();
    // The condition is never true, so this spends 50 ms of real time in which socket events may
    // arrive. The virtual clock does not move meanwhile.
    test::pumpUntil([] { return false; }, 50ms);
    // Two steps bracket the limit: nothing has failed at 7.9 s, and the failure is there at 7.9 +
    // 0.1 = 8.0 s.
    s.advance(7900ms);
    EXPECT_FALSE(rec.reached(TransportState::failed));
    s.advance(100ms);
    auto last = rec.last();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->state, TransportState::failed);
    ASSERT_TRUE(last->error);
    EXPECT_EQ(last->error->code, ETIMEDOUT);
    t.reset();
    s.runUntilIdle();
    ::close(filler);
    ::close(listenFd);
}

}  // namespace
