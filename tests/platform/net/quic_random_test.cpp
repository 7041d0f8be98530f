// Connection IDs and stateless-reset tokens come from the system's random generator; when it fails
// nothing may be made from the untouched buffer. This binary puts its own gnutls_rnd in front of
// GnuTLS's, failing on one chosen thread while armed.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "net_test_support.h"
#include "platform/net/quic_transport.h"
#include "platform/runtime/qt_scheduler.h"
#include "test_identity.h"

namespace {

std::atomic<bool> armed{false};
std::mutex threadMutex;
std::thread::id failingThread;

bool failsHere() {
    if (!armed) return false;
    std::lock_guard lock(threadMutex);
    return std::this_thread::get_id() == failingThread;
}

}  // namespace

extern "C" int gnutls_rnd(gnutls_rnd_level_t level, void* data, size_t length) {
    using Real = int (*)(gnutls_rnd_level_t, void*, size_t);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "gnutls_rnd"));
    if (failsHere()) return GNUTLS_E_RANDOM_FAILED;
    return real(level, data, length);
}

namespace kv {
namespace {

using namespace std::chrono_literals;
using net::TransportState;

void failOn(Queue& queue) {
    queue.runSync([] {
        std::lock_guard lock(threadMutex);
        failingThread = std::this_thread::get_id();
    });
    armed = true;
}

TEST(QuicRandom, NoConnectionIsMadeFromRandomBytesThatWereNotProduced) {
    QtScheduler scheduler;
    auto listenerQueue = scheduler.makeSerialQueue("korvaline.test.quic");
    auto clientQueue = scheduler.makeSerialQueue("korvaline.test.client");
    const auto identity = test::makeTestIdentity();

    std::atomic<int> connections{0};
    net::QuicListener::Config config;
    config.credentials = identity.pkcs8;
    config.address = "127.0.0.1";
    net::QuicListener::Handlers handlers;
    handlers.connection = [&](auto, const std::string&, std::uint16_t) { ++connections; };
    auto listener =
        net::QuicListener::listen(listenerQueue, scheduler.clock(), config, std::move(handlers));
    ASSERT_TRUE(listener) << listener.error().message;
    const std::uint16_t port = (*listener)->port();

    net::QuicOptions quick;
    quick.handshakeTimeout = 1s;
    auto connect = [&] {
        auto c = std::make_unique<net::QuicClientTransport>(
            "127.0.0.1", port, identity.certificateHash, scheduler.clock(), quick);
        auto rec = std::make_unique<test::Recorder>();
        rec->attach(*c);
        c->start(clientQueue);
        return std::make_pair(std::move(c), std::move(rec));
    };

    // The server cannot make its connection ID: the client's initial is dropped.
    failOn(*listenerQueue);
    {
        const auto dial = connect();
        const auto& rec = dial.second;
        ASSERT_TRUE(test::pumpUntil([&] { return rec->reached(TransportState::failed); }));
        EXPECT_EQ(rec->last()->error->code, ETIMEDOUT);
        EXPECT_EQ(connections.load(), 0);
    }

    // The client cannot make its own: it fails at once instead of dialling.
    failOn(*clientQueue);
    {
        const auto dial = connect();
        const auto& rec = dial.second;
        ASSERT_TRUE(test::pumpUntil([&] { return rec->reached(TransportState::failed); }));
        EXPECT_EQ(rec->last()->error->code, EIO) << rec->last()->error->message;
        EXPECT_FALSE(rec->reached(TransportState::ready));
    }

    armed = false;
    {
        const auto dial = connect();
        const auto& rec = dial.second;
        EXPECT_TRUE(test::pumpUntil([&] { return rec->reached(TransportState::ready); }));
        dial.first->cancel();
        test::pumpUntil([&] { return rec->reached(TransportState::cancelled); });
    }
    listener->reset();
    for (auto& q : {listenerQueue, clientQueue}) q->runSync([] {});
}

}  // namespace
}  // namespace kv
