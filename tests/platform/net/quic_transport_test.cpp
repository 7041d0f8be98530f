/*
 * Runs the QUIC client against the QUIC listener over loopback and checks data, endings and errors
 * as both sides see them. The fixture starts a listener whose handlers log connections and keep
 * the server's stream; a test then makes a client, attaches a recorder, starts it and polls until
 * the expected event shows. Callbacks run on serial queues while the test thread waits, so shared
 * logs are read under their mutexes, and teardown drains the queues before the fixture goes.
 */
#include "platform/net/quic_transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "net_test_support.h"
#include "platform/net/quic_adapter.h"
#include "platform/runtime/qt_scheduler.h"
#include "test_identity.h"

using namespace kv;
using namespace std::chrono_literals;
using net::TransportState;

namespace {

// Made on first use and then shared, so the listener's credentials and the hash a client pins
// belong to the same certificate.
const test::TestIdentity& identity() {
    static const test::TestIdentity id = test::makeTestIdentity();
    return id;
}

// What the listener reported, from its queue's thread.
struct ListenerLog {
    // Guards the fields below. The counting methods take it themselves, so they must not be called
    // with it held: std::mutex is not recursive.
    std::mutex mutex;
    std::vector<std::string> connections;
    std::vector<net::QuicListener::ConnectionId> ids;
    std::vector<net::QuicListener::ConnectionId> noStream;
    // Keyed by connection, so a second failure of the same one would replace the first and leave
    // the count unchanged.
    std::map<net::QuicListener::ConnectionId, net::NetError> failures;
    int streams = 0;

    std::size_t failureCount() {
        std::lock_guard lock(mutex);
        return failures.size();
    }
    int streamCount() {
        std::lock_guard lock(mutex);
        return streams;
    }
};

struct QuicFixture : ::testing::Test {
    // Declared first and so destroyed last, after the queues it made and the listener that uses
    // its clock.
    QtScheduler scheduler;
    std::shared_ptr<Queue> listenerQueue = scheduler.makeSerialQueue("korvaline.test.quic");
    std::shared_ptr<Queue> serverQueue = scheduler.makeSerialQueue("korvaline.test.server");
    std::shared_ptr<Queue> clientQueue = scheduler.makeSerialQueue("korvaline.test.client");
    std::unique_ptr<net::QuicListener> listener;
    ListenerLog log;
    // Guards `serverStream`, which the listener's handler sets and the test thread uses and
    // resets.
    std::mutex streamMutex;
    std::unique_ptr<net::StreamTransport> serverStream;
    test::Recorder serverSide;

    // A listener on a free loopback port; the first stream of a connection is recorded and, when
    // `echo` is set, sends back what it receives.
    void listen(bool echo, net::QuicListener::Config config = {}) {
        // A test that brings its own certificate keeps its credentials; an otherwise default
        // config gets the PKCS#8 form.
        if (config.credentials.certificateDer.empty()) config.credentials = identity().pkcs8;
        config.address = "127.0.0.1";
        net::QuicListener::Handlers h;
        h.connection = [this](auto id, const std::string& host, std::uint16_t) {
            std::lock_guard lock(log.mutex);
            log.connections.push_back(host);
            log.ids.push_back(id);
        };
        h.stream = [this, echo](auto, std::unique_ptr<net::StreamTransport> s) {
            {
                std::lock_guard lock(log.mutex);
                ++log.streams;
            }
            // Sets both handlers. With `echo` the receive handler is set again below, and the new
            // one calls `record` itself so that the log stays complete.
            serverSide.attach(*s);
            if (echo) {
                // A bare pointer, because `s` is moved away below. The stream holds the handler,
                // so the pointer is good for as long as the handler is.
                net::StreamTransport* self = s.get();
                s->setReceiveHandler([this, self](ByteView chunk, bool end) {
                    serverSide.record(chunk, end);
                    if (!chunk.empty()) self->send(Bytes(chunk.begin(), chunk.end()));
                });
            }
            // Stored before it starts, so a test that saw its first bytes can always reach it.
            net::StreamTransport* stream = s.get();
            {
                std::lock_guard lock(streamMutex);
                // The fixture follows one server stream: that of a second connection would
                // replace, and so destroy, the first.
                serverStream = std::move(s);
            }
            stream->start(serverQueue);
        };
        h.noStream = [this](auto id, const std::string&, std::uint16_t) {
            std::lock_guard lock(log.mutex);
            log.noStream.push_back(id);
        };
        h.failed = [this](auto id, const std::string&, std::uint16_t, const net::NetError& e) {
            std::lock_guard lock(log.mutex);
            log.failures[id] = e;
        };
        auto l = net::QuicListener::listen(listenerQueue, scheduler.clock(), std::move(config),
                                           std::move(h));
        ASSERT_TRUE(l) << l.error().message;
        listener = std::move(*l);
    }

    // Needs `listen` to have run, since the port is read from the listener. The transport is
    // returned unstarted, so that a recorder can be attached before its first state.
    std::unique_ptr<net::QuicClientTransport> client(std::optional<Bytes> pin,
                                                     net::QuicOptions options = {}) {
        return std::make_unique<net::QuicClientTransport>(
            "127.0.0.1", listener->port(), std::move(pin), scheduler.clock(), options);
    }

    // Holds the lock while `f` runs, so the stream cannot be replaced or reset under it; `f` must
    // not call this method again.
    void withServerStream(const std::function<void(net::StreamTransport&)>& f) {
        std::lock_guard lock(streamMutex);
        ASSERT_TRUE(serverStream);
        f(*serverStream);
    }

    void serverEndsClient(bool viaListener);

    // The stream and the listener go first, then the queues are drained, because handlers still
    // queued refer to this fixture. An empty `runSync` on a serial queue returns after the work
    // queued before it. The second round catches work that one queue posted to another already
    // drained, such as from the client's queue to the listener's.
    void TearDown() override {
        {
            std::lock_guard lock(streamMutex);
            serverStream.reset();
        }
        listener.reset();
        for (int i = 0; i < 2; ++i)
            for (auto& q : {listenerQueue, serverQueue, clientQueue}) q->runSync([] {});
    }
};

TEST_F(QuicFixture, ExchangesMegabytesBothWaysInOrderWithCompletions) {
    listen(true);
    auto c = client(identity().certificateHash);
    test::Recorder rec;
    rec.attach(*c);
    c->start(clientQueue);

    Bytes expected;
    std::mutex mutex;
    std::vector<int> completed;
    for (int i = 0; i < 80; ++i) {
        // Every fifth chunk is 65536 bytes and the others vary: i = 1 gives 7920, i = 8 gives
        // 3353. Using `i` as the seed makes the chunks differ, so swapped ones would show. Sending
        // begins right after `start`, without waiting for `ready`, so early chunks have to survive
        // the handshake.
        Bytes chunk = test::pattern(i % 5 == 0 ? 65536 : 1 + (i * 7919) % 60000, i);
        expected.insert(expected.end(), chunk.begin(), chunk.end());
        c->send(std::move(chunk), [&, i](std::optional<net::NetError> e) {
            std::lock_guard lock(mutex);
            // An error is stored as -1, so the comparison with the index further down catches
            // failed and misordered completions alike.
            completed.push_back(e ? -1 : i);
        });
    }
    ASSERT_TRUE(test::pumpUntil([&] { return rec.receivedSize() >= expected.size(); }, 30s))
        << rec.receivedSize() << " of " << expected.size();
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of bytes.
    EXPECT_TRUE(rec.received() == expected);
    EXPECT_TRUE(serverSide.received() == expected);
    ASSERT_TRUE(test::pumpUntil([&] {
        std::lock_guard lock(mutex);
        return completed.size() == 80;
    }));
    // All 80 completions have been seen under the mutex, so the list is read without it here.
    for (int i = 0; i < 80; ++i) EXPECT_EQ(completed[i], i);
    auto states = rec.states();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0].state, TransportState::preparing);
    EXPECT_EQ(states[1].state, TransportState::ready);
    EXPECT_EQ(c->remoteHost(), "127.0.0.1");
    withServerStream([](net::StreamTransport& s) { EXPECT_EQ(s.remoteHost(), "127.0.0.1"); });
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.connections, std::vector<std::string>{"127.0.0.1"});
}

TEST_F(QuicFixture, CertificateOtherThanThePinnedOneFailsTheConnection) {
    listen(false);
    Bytes wrong = identity().certificateHash;
    // One flipped bit keeps the hash at its proper length, so the refusal comes from the
    // comparison and not from a malformed pin.
    wrong[0] ^= 1;
    auto c = client(wrong);
    test::Recorder rec;
    rec.attach(*c);
    c->start(clientQueue);
    ASSERT_TRUE(test::pumpUntil([&] { return rec.reached(TransportState::failed); }));
    auto last = rec.last();
    ASSERT_TRUE(last->error);
    EXPECT_EQ(last->error->code, EACCES) << last->error->message;
    EXPECT_FALSE(rec.reached(TransportState::ready));
    // The server must hear of the refusal as well: one failed connection, and no stream handed
    // out.
    ASSERT_TRUE(test::pumpUntil([&] { return log.failureCount() == 1; }));
    EXPECT_EQ(log.streamCount(), 0);
}

TEST_F(QuicFixture, OnlyTheFirstStreamIsHandedOutAndLaterOnesAreReset) {
    listen(true);
    auto c = client(std::nullopt);  // no pin: any certificate will do
    test::Recorder rec;
    rec.attach(*c);
    c->start(clientQueue);
    c->send(toBytes("first"));
    // Waiting for the echo settles which stream is the first before others are opened.
    ASSERT_TRUE(test::pumpUntil([&] { return rec.receivedSize() == 5; }));

    // More streams than the server's limit of 4 at a time: each refusal makes room for the next.
    for (int n = 2; n <= 7; ++n) {
        SCOPED_TRACE("stream " + std::to_string(n));
        auto extra = net::QuicTestAccess::openSecondStream(*c);
        test::Recorder extraRec;
        extraRec.attach(*extra);
        extra->start(clientQueue);
        extra->send(toBytes("more"));
        ASSERT_TRUE(test::pumpUntil([&] { return extraRec.reached(TransportState::failed); }));
        EXPECT_EQ(extraRec.last()->error->code, ECONNRESET) << extraRec.last()->error->message;
        // The listener echoes on the stream it hands out, so any byte here would mean that an
        // extra stream had been accepted.
        EXPECT_EQ(extraRec.receivedSize(), 0u);
    }

    // The first stream carries on.
    c->send(toBytes("again"));
    // Ten bytes are the two echoes together, "first" and "again", five each.
    ASSERT_TRUE(test::pumpUntil([&] { return rec.receivedSize() == 10; }));
    EXPECT_EQ(asString(rec.received()), "firstagain");
    EXPECT_EQ(log.streamCount(), 1);
    EXPECT_FALSE(rec.reached(TransportState::failed));
}

TEST_F(QuicFixture, CancelDeliversWhatWasSentThenEndsThePeer) {
    listen(false);
    auto c = client(identity().certificateHash);
    test::Recorder rec;
    rec.attach(*c);
    c->start(clientQueue);
    ASSERT_TRUE(test::pumpUntil([&] { return rec.reached(TransportState::ready); }));
    Bytes last = test::pattern(300000, 3);
    // Large enough that much of it is likely still unsent when `cancel` follows at once;
    // cancelling has to flush it, not drop it.
    c->send(last);
    c->cancel();
    // Cancelling twice must act as once: the state is counted below and has to appear a single
    // time.
    c->cancel();
    ASSERT_TRUE(test::pumpUntil([&] { return serverSide.ends() == 1; }));
    EXPECT_TRUE(serverSide.received() == last);
    EXPECT_FALSE(serverSide.reached(TransportState::failed));
    ASSERT_TRUE(test::pumpUntil([&] { return rec.reached(TransportState::cancelled); }));
    EXPECT_EQ(rec.count(TransportState::cancelled), 1);
    // A cancel by the client is an orderly end, so the listener reports no failure.
    EXPECT_EQ(log.failureCount(), 0u);

    // A send after the peer's end still completes (the connection may not have closed yet).
    std::atomic<bool> completed{false};
    withServerStream([&](net::StreamTransport& s) {
        s.send(toBytes("late"), [&](std::optional<net::NetError>) { completed = true; });
    });
    // Success and error both count, as long as the callback runs. The wait also keeps `completed`
    // alive until then, since the callback refers to it.
    ASSERT_TRUE(test::pumpUntil([&] { return completed.load(); }));
}

// The server ends the connection by cancelling its stream, or through the listener.
void QuicFixture::serverEndsClient(bool viaListener) {
    listen(false);
    auto c = client(identity().certificateHash);
    test::Recorder rec;
    rec.attach(*c);
    c->start(clientQueue);
    // The client has to speak first: a QUIC stream becomes known to the peer when something
    // arrives on it.
    c->send(toBytes("hello"));
    // Once these five bytes are in, the connection's id is logged and the server's stream is
    // stored; the two branches below rely on that.
    ASSERT_TRUE(test::pumpUntil([&] { return serverSide.receivedSize() == 5; }));
    if (viaListener) {
        std::lock_guard lock(log.mutex);
        listener->closeConnection(log.ids.at(0));
    } else {
        withServerStream([](net::StreamTransport& s) {
            s.send(toBytes("bye"));
            s.cancel();
        });
    }
    ASSERT_TRUE(test::pumpUntil([&] { return rec.ends() == 1; }));
    // Closing through the listener sends no data first, so nothing is received; cancelling the
    // stream must still deliver "bye" before the end.
    EXPECT_EQ(asString(rec.received()), viaListener ? "" : "bye");
    ASSERT_TRUE(test::pumpUntil([&] { return serverSide.reached(TransportState::cancelled); }));
    // Either way the client sees an end of stream, not an error, and the listener counts no
    // failure.
    EXPECT_FALSE(rec.reached(TransportState::failed));
    EXPECT_EQ(log.failureCount(), 0u);
}

TEST_F(QuicFixture, ServerCancelEndsTheClientStreamAfterItsLastBytes) { serverEndsClient(false); }
TEST_F(QuicFixture, ListenerClosingTheConnectionEndsTheClientStream) { serverEndsClient(true); }

TEST_F(QuicFixture, IdleTimeoutFailsBothEndsWithEtimedout) {
    net::QuicListener::Config config;
    // The key is given in its scalar form here, so this test also covers credentials other than
    // the PKCS#8 default.
    config.credentials = identity().scalar;
    config.options.idleTimeout = 400ms;
    listen(false, config);
    net::QuicOptions options;
    // In QUIC the lower of the two ends' idle timeouts applies; with both at 400 ms neither end's
    // default plays a part.
    options.idleTimeout = 400ms;
    auto c = client(identity().certificateHash, options);
    test::Recorder rec;
    rec.attach(*c);
    c->start(clientQueue);
    // One byte gives the server a stream, without which there would be nothing on its side to
    // report the timeout.
    c->send(toBytes("x"));
    ASSERT_TRUE(test::pumpUntil([&] { return serverSide.receivedSize() == 1; }));
    ASSERT_TRUE(test::pumpUntil([&] { return rec.reached(TransportState::failed); }));
    EXPECT_EQ(rec.last()->error->code, ETIMEDOUT);
    ASSERT_TRUE(test::pumpUntil([&] { return serverSide.reached(TransportState::failed); }));
    EXPECT_EQ(serverSide.last()->error->code, ETIMEDOUT);
    // The listener reports through its own handler, apart from the stream's state, so this is
    // waited for separately.
    ASSERT_TRUE(test::pumpUntil([&] { return log.failureCount() == 1; }));
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.failures.begin()->second.code, ETIMEDOUT);
}

TEST_F(QuicFixture, ConnectionWithoutAStreamIsClosedAfterTheDeadline) {
    net::QuicListener::Config config;
    config.streamDeadline = 300ms;
    listen(false, config);
    auto c = client(identity().certificateHash);
    test::Recorder rec;
    rec.attach(*c);
    c->start(clientQueue);  // ready, but nothing sent: the server sees no stream
    ASSERT_TRUE(test::pumpUntil([&] { return rec.reached(TransportState::ready); }));
    // The client sees the deadline as an ordinary end of its stream, not as a failure.
    ASSERT_TRUE(test::pumpUntil([&] { return rec.ends() == 1; }));
    ASSERT_TRUE(test::pumpUntil([&] {
        std::lock_guard lock(log.mutex);
        return log.noStream.size() == 1;
    }));
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.streams, 0);
    // A missed deadline is reported through `noStream` alone; it must not be counted as a failed
    // connection too.
    EXPECT_TRUE(log.failures.empty());
}

TEST_F(QuicFixture, NothingListeningReportsWaitingWithEconnrefused) {
    // Finds a port with no listener: binding to port 0 lets the kernel choose one, `getsockname`
    // reads it back, and closing the socket leaves it unused. A datagram sent there is answered on
    // loopback with an ICMP error, which the sender sees as ECONNREFUSED.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ::close(fd);
    net::QuicClientTransport c("127.0.0.1", ntohs(a.sin_port), std::nullopt, scheduler.clock());
    test::Recorder rec;
    rec.attach(c);
    c.start(clientQueue);
    // A refusal puts the client in `waiting`, with the error attached, and not in `failed`.
    ASSERT_TRUE(test::pumpUntil([&] { return rec.reached(TransportState::waiting); }));
    EXPECT_EQ(rec.last()->error->code, ECONNREFUSED);
}

TEST_F(QuicFixture, BindingATakenPortIsAnErrorAndCredentialsAreChecked) {
    listen(false);
    net::QuicListener::Config taken;
    taken.port = listener->port();
    taken.address = "127.0.0.1";
    taken.credentials = identity().pkcs8;
    // The first listener is still alive on this address and port, so the bind has to fail, and the
    // error comes back from `listen` itself.
    auto second = net::QuicListener::listen(listenerQueue, scheduler.clock(), taken, {});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, EADDRINUSE);

    net::QuicListener::Config bad;
    // A real certificate with 40 bytes that form no private key: the credentials must be refused
    // when listening starts, not at the first handshake.
    bad.credentials = {identity().pkcs8.certificateDer, Bytes(40, 7)};
    auto third = net::QuicListener::listen(listenerQueue, scheduler.clock(), bad, {});
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().code, EINVAL);
}

}  // namespace
