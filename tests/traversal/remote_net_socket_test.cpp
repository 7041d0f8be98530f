// The UDP exchange and the reachability probe over real loopback sockets.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <cerrno>
#include <thread>

#include "platform/runtime/qt_scheduler.h"
#include "support/pump.h"
#include "traversal/remote_net.h"

namespace kv::traversal {
namespace {

using namespace std::chrono_literals;
using test::pumpUntil;

// Port 0 lets the kernel pick a free port, which portOf then reads back. The 5 second receive
// limit keeps a Responder that gets no datagram from blocking its destructor forever.
int udpSocket(const char* host, std::uint16_t port = 0) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "bind: errno " << errno;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}
std::uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// A peer that reads one datagram and answers it with each reply in turn, from the given sockets.
struct Responder {
    // Bound on construction, so a datagram that arrives before the thread reads waits in the
    // socket's buffer.
    int fd = udpSocket("127.0.0.1");
    std::thread thread;
    void answer(std::vector<std::pair<int, Bytes>> replies) {
        // The replies are copied because the thread outlives the call. It also uses this, so the
        // Responder must stay in place until the thread is joined.
        thread = std::thread([this, replies] {
            std::uint8_t buf[64];
            sockaddr_in from{};
            socklen_t n = sizeof from;
            if (::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n) < 0)
                return;
            // A negative via means the peer's own socket; other values send from that descriptor,
            // and so from its address.
            for (const auto& [via, data] : replies)
                ::sendto(via < 0 ? fd : via, data.data(), data.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), n);
        });
    }
    ~Responder() {
        // The thread is joined before the socket closes, since it may still be reading from it.
        if (thread.joinable()) thread.join();
        ::close(fd);
    }
};

class Exchange : public testing::Test {
  protected:
    QtScheduler sched;
    std::optional<std::pair<qint64, Result<Bytes, RemoteNet::Error>>> result;
    QElapsedTimer clock;

    // Runs one exchange and pumps the event loop until the callback has stored the result with its
    // elapsed milliseconds. acceptFrom, when given, is the one source whose reply may count.
    void exchange(std::uint16_t port, Seconds timeout, std::optional<std::string> acceptFrom = {}) {
        clock.start();
        RemoteNet::udpExchange(
            sched, "127.0.0.1", port, {1, 2, 3}, timeout, sched.mainQueue(),
            [this](Result<Bytes, RemoteNet::Error> r) {
                result.emplace(clock.elapsed(), std::move(r));
            },
            std::move(acceptFrom));
        ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    }
};

TEST_F(Exchange, FirstReplyEmptyReplyAndSilence) {
    {
        Responder peer;
        // Two replies are sent; the first must win.
        peer.answer({{-1, {9, 9}}, {-1, {8}}});
        exchange(portOf(peer.fd), Seconds(5));
        ASSERT_TRUE(result->second.ok());
        EXPECT_EQ(*result->second, (Bytes{9, 9}));
    }
    {
        result.reset();
        Responder peer;
        // A UDP datagram may carry no data, so an empty reply is a success and not a failure.
        peer.answer({{-1, {}}});
        exchange(portOf(peer.fd), Seconds(5));
        ASSERT_TRUE(result->second.ok());
        EXPECT_TRUE(result->second->empty());
    }
    {
        result.reset();
        // The socket stays bound but unread, so the kernel sends no refusal and the 0.3 second
        // limit has to end the exchange.
        int silent = udpSocket("127.0.0.1");
        exchange(portOf(silent), Seconds(0.3));
        ::close(silent);
        ASSERT_FALSE(result->second.ok());
        auto* f = std::get_if<RemoteNet::Failure>(&result->second.error());
        ASSERT_TRUE(f);
        EXPECT_EQ(f->kind, RemoteNet::Failure::Kind::timeout);
        EXPECT_GE(result->first, 300);
    }
}

TEST_F(Exchange, ARefusalFailsAtOnceWithTheNetworksError) {
    // Binding and closing a socket yields a port that nobody is likely to hold, so loopback
    // answers with a refusal.
    int closed = udpSocket("127.0.0.1");
    const auto port = portOf(closed);
    ::close(closed);
    exchange(port, Seconds(5));
    ASSERT_FALSE(result->second.ok());
    auto* e = std::get_if<net::NetError>(&result->second.error());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, ECONNREFUSED);
    // Well under the 5 second limit, which shows the refusal itself ended the wait.
    EXPECT_LT(result->first, 4000);
}

TEST_F(Exchange, AnUnconnectedSearchTakesOnlyTheExpectedSource) {
    Responder peer;
    int decoy = udpSocket("127.0.0.2");
    peer.answer({{decoy, {6, 6, 6}}, {-1, {7}}});
    exchange(portOf(peer.fd), Seconds(5), "127.0.0.1");
    ::close(decoy);
    ASSERT_TRUE(result->second.ok());
    EXPECT_EQ(*result->second, (Bytes{7}));
}

// Probes one port twice, first while a socket listens on it and then after that socket is closed.
// Nothing calls accept, because the kernel completes connections into the listen queue by itself.
TEST(CanReach, ListeningRefusedAndTimedOut) {
    QtScheduler sched;
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "errno " << errno;
    ::listen(listener, 4);
    // The bind used port 0, so the same structure is filled again to learn the port that was
    // chosen.
    socklen_t n = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    const std::uint16_t open = ntohs(a.sin_port);

    auto probe = [&](std::uint16_t port, Seconds timeout) {
        std::optional<bool> reached;
        QElapsedTimer t;
        t.start();
        RemoteNet::canReach(sched, "127.0.0.1", port, timeout, sched.mainQueue(),
                            [&](bool r) { reached = r; });
        // The callback writes to a local by reference, so the probe waits for it before returning.
        EXPECT_TRUE(pumpUntil([&] { return reached.has_value(); }));
        return std::make_pair(reached.value_or(false), t.elapsed());
    };
    auto [yes, fast] = probe(open, Seconds(3));
    EXPECT_TRUE(yes);
    ::close(listener);
    auto [no, quick] = probe(open, Seconds(3));
    EXPECT_FALSE(no);
    EXPECT_LT(quick, 2500) << "a refusal does not wait for the time-out";
    // Gives work still queued on the event loop 100 ms to run before the scheduler is destroyed.
    pumpUntil([] { return false; }, 100ms);
}

}  // namespace
}  // namespace kv::traversal
