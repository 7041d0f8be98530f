// Streams video records through a real PeerConnection pair on loopback, over TCP and over QUIC:
// the server seals and sends 64 KiB video records from a thread of its own, as the encoder's
// output does, holding back whenever the connection is back-pressured; the client receives, opens,
// parses and acknowledges them. Prints the rate at which records arrive.
//
//   peer_bench [megabytes] [window] [tcp|quic] [acks|noacks] [runs]
//
// window: the unacknowledged-frame window while acknowledgements pace the stream (the stream's
// adaptation sets it; 3 when a stream starts). noacks: the pacing of clients without
// acknowledgements, at most 2 incomplete sends. runs: each setting is measured this many times on
// fresh connections (3 by default) and the median is printed too, as a shared machine's load makes
// single runs noisy.

#include <sys/resource.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/keychain/memory_keychain.h"
#include "platform/net/quic_transport.h"
#include "platform/net/tcp_transport.h"
#include "platform/runtime/qt_scheduler.h"
#include "protocol/peer_connection.h"
#include "protocol/quic_identity.h"

using namespace kv;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::size_t kRecord = 64 * 1024;  // the video record: 9-byte header and the data

// Drives the Qt event loop on the calling thread until done() holds, or gives up after the limit.
// It polls more often than the callbacks need, but the end of a stream is stamped in onVideoFrame,
// so the polling interval does not enter the rate.
bool pump(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto end = Steady::now() + limit;
    while (!done()) {
        if (Steady::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// User plus system time of the whole process, so the figure covers the sealing and the opening end
// together, along with the polling in pump.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

struct Setup {
    std::uint64_t total = 0;
    std::int64_t window = 3;
    bool acks = true;
};

// One connected pair and the stream through it.
class Run {
  public:
    Run(QtScheduler& scheduler, Setup setup) : scheduler_(scheduler), setup_(setup) {
        auto generated = DeviceIdentity::generate();
        auto generatedServer = DeviceIdentity::generate();
        clientIdentity_ = generated->first;
        serverIdentity_ = generatedServer->first;
    }

    // Sets up the server's end for a transport the listener has accepted. All callbacks and pacing
    // settings are in place before start, so nothing the connection reports can be missed.
    void accept(std::unique_ptr<net::StreamTransport> transport) {
        PeerConnection::ServerSecurity security;
        security.identity = serverIdentity_;
        security.macName = "Mac";
        // Accepts whatever key the client presents, as its identity was generated for this run and
        // is recorded nowhere.
        security.isTrusted = [](const IdentityPublic&) { return true; };
        auto peer = PeerConnection::create(std::move(transport), security, scheduler_);
        // A raw pointer for the callback below. Capturing the shared pointer there would make the
        // connection own itself, and it would never be destroyed.
        PeerConnection* self = peer.get();
        peer->onReady = [this] { serverReady_ = true; };
        // As a session does: each acknowledgement goes to the connection; it also wakes the sender.
        peer->onControl = [this, self](ControlMessage m) {
            if (auto* ack = std::get_if<msg::FrameAck>(&m)) {
                // The connection takes in the acknowledgement before the wake-up, so the encoder
                // thread sees the new state when it checks for back-pressure again.
                self->frameAcknowledged(ack->timestamp);
                std::lock_guard lock(mutex_);
                wake_.notify_one();
            }
        };
        peer->setAcknowledgesFrames(setup_.acks);
        peer->setMaxUnacknowledged(setup_.window);
        peer->start();
        std::lock_guard lock(mutex_);
        server_ = peer;
    }

    // Connects the client's end and waits up to 10 s for both ends to finish the handshake. The
    // listener must already be able to call accept, since success also depends on serverReady_.
    bool connect(std::unique_ptr<net::StreamTransport> transport) {
        PeerConnection::ClientSecurity security;
        security.identity = clientIdentity_;
        security.deviceName = "bench";
        // Both identities are made in this process, so the client can be told the server's
        // fingerprint in advance.
        security.pinnedServer = serverIdentity_->publicKey().fingerprint();
        client_ = PeerConnection::create(std::move(transport), security, scheduler_);
        PeerConnection* self = client_.get();
        // The handshake is begun from this callback because it needs a transport that is already
        // up.
        client_->onTransportReady = [self] { self->beginHandshake(); };
        client_->onReady = [this] { clientReady_ = true; };
        client_->onClose = [this](std::optional<PeerError> e) {
            if (e) std::printf("client closed: %s\n", e->description().c_str());
            // Set on every close, with or without an error, so that a waiting pump ends early
            // instead of running to its limit.
            failed_ = true;
        };
        client_->onVideoFrame = [this](VideoFrame frame) {
            // The header is added back so that received bytes match what the encoder counts: 65527
            // bytes of data plus 9 of header make one 65536-byte record. fetch_add returns the old
            // count, hence the second addition.
            auto got = received_.fetch_add(frame.data.size() + VideoFrame::kHeaderSize) +
                       frame.data.size() + VideoFrame::kHeaderSize;
            if (got >= setup_.total && doneAt_ == 0)
                doneAt_ = Steady::now().time_since_epoch().count();
        };
        client_->start();
        // pump also returns true when failed_ ends the wait, so the flag has to be tested again
        // afterwards.
        return pump([&] { return (clientReady_ && serverReady_) || failed_; },
                    std::chrono::seconds(10)) &&
               !failed_;
    }

    // The rate in GB/s; absent when the stream did not complete.
    std::optional<double> stream(const char* name) {
        // This copy keeps the server alive for the encoder thread. The lock is dropped straight
        // away because the acknowledgement callback needs the same mutex.
        std::shared_ptr<PeerConnection> server;
        {
            std::lock_guard lock(mutex_);
            server = server_;
        }
        if (!server) return std::nullopt;
        Bytes data(kRecord - VideoFrame::kHeaderSize, 0x5a);
        std::atomic<bool> stop{false};
        std::uint64_t held = 0;
        const auto start = Steady::now();
        const double cpuStart = cpuSeconds();
        // The thread uses locals of this method by reference, so it must be joined before any
        // return below this point.
        std::thread encoder([&] {
            std::uint64_t sent = 0;
            for (std::uint64_t ts = 1; sent < setup_.total && !stop; ++ts) {
                while (server->isVideoBackpressured() && !stop) {
                    // Counts waits, not separate stalls: one stall that lasts through five waits
                    // adds five.
                    ++held;
                    std::unique_lock lock(mutex_);
                    // Back-pressure is checked outside the mutex, so a notification can slip in
                    // between the check and the wait; the timeout bounds that delay to about 1 ms.
                    // Without acknowledgements nothing signals wake_, so it polls every 20
                    // microseconds.
                    wake_.wait_for(lock, std::chrono::microseconds(setup_.acks ? 1000 : 20));
                }
                // Timestamps simply count 1, 2, 3 and come back in the acknowledgements. The flag
                // is true for the first record alone.
                server->sendVideo(std::nullopt, ts == 1, ts, data);
                sent += kRecord;
            }
        });
        bool ok = pump([&] { return doneAt_ != 0 || failed_; }, std::chrono::seconds(300));
        // Releases an encoder still held back when the wait has timed out or the connection has
        // closed; otherwise join could block.
        stop = true;
        encoder.join();
        // A close before the last byte also ends the wait with ok true, so doneAt_ decides whether
        // there is a rate to report.
        if (!ok || doneAt_ == 0) return std::nullopt;
        const double seconds = std::chrono::duration<double>(Steady::duration(doneAt_.load()) -
                                                             start.time_since_epoch())
                                   .count();
        const double cpu = cpuSeconds() - cpuStart;
        const auto rtt = server->frameRTT();
        std::printf(
            "%-34s %6.2f GB/s  (%llu MiB in %.3f s; %.2f CPU-s per GB; held back %llu "
            "times; frame RTT %s)\n",
            name, setup_.total / seconds / 1e9, static_cast<unsigned long long>(setup_.total >> 20),
            seconds, cpu / (setup_.total / 1e9), static_cast<unsigned long long>(held),
            rtt ? (std::to_string(*rtt * 1e3) + " ms").c_str() : "-");
        std::fflush(stdout);
        return setup_.total / seconds / 1e9;
    }

    // Ends both connections and lets their transports finish on their queues.
    void finish() {
        std::vector<std::shared_ptr<Queue>> queues;
        std::shared_ptr<PeerConnection> server;
        {
            std::lock_guard lock(mutex_);
            // Taking the pointer out under the lock lets the connection be destroyed outside it,
            // where its callbacks can still take the mutex.
            server.swap(server_);
        }
        // The braces copy both pointers, and those copies are gone once the loop ends. The resets
        // below can then drop the references held here.
        for (auto& peer : {client_, server}) {
            if (!peer) continue;
            // Closing on purpose should neither print a message nor set failed_.
            peer->onClose = nullptr;
            // Kept because the queues are still needed for draining once the connections have been
            // released.
            queues.push_back(peer->queue());
        }
        client_.reset();
        server.reset();
        // Repeated so that a task which posts more work to either queue has that work drained in a
        // later round.
        for (int i = 0; i < 3; ++i) {
            for (auto& q : queues) q->runSync([] {});
            pump([] { return false; }, std::chrono::seconds(0));
        }
    }

  private:
    QtScheduler& scheduler_;
    Setup setup_;
    std::shared_ptr<const DeviceIdentity> clientIdentity_, serverIdentity_;
    // Guards server_, which accept stores and the measuring side reads, and serves as the mutex
    // for waits on wake_.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::shared_ptr<PeerConnection> server_;
    std::shared_ptr<PeerConnection> client_;
    std::atomic<bool> clientReady_{false}, serverReady_{false}, failed_{false};
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::int64_t> doneAt_{0};
};

std::string label(const char* transport, const Setup& s) {
    return std::string(transport) +
           (s.acks ? ", acks, window " + std::to_string(s.window) : ", no acks (3 sends)");
}

std::optional<double> benchTcp(QtScheduler& scheduler, Setup setup) {
    // Declared before the listener, whose handler refers to it, so that the listener is destroyed
    // first.
    Run run(scheduler, setup);
    auto listener = net::TcpListener::listen(
        0, [&](std::unique_ptr<net::TcpTransport> t) { run.accept(std::move(t)); });
    if (!listener) return std::nullopt;
    std::optional<double> rate;
    if (run.connect(net::TcpTransport::connect("127.0.0.1", (*listener)->port(), true)))
        rate = run.stream(label("TCP", setup).c_str());
    run.finish();
    return rate;
}

std::optional<double> benchQuic(QtScheduler& scheduler, Setup setup) {
    Run run(scheduler, setup);
    test::MemoryKeychain keychain;
    // The keychain is new for each call and lives in memory, so an identity is created for this
    // run. Its certificate hash is later given to the client, which has no other way to know this
    // server.
    auto identity = QUICIdentity(keychain, scheduler.clock()).loadOrCreate();
    if (!identity) return std::nullopt;
    auto listenerQueue = scheduler.makeSerialQueue("bench.quic");
    net::QuicListener::Config config;
    config.address = "127.0.0.1";
    config.credentials = {identity->certificateDer, identity->privateKey};
    net::QuicListener::Handlers handlers;
    handlers.stream = [&](auto, std::unique_ptr<net::StreamTransport> s) {
        run.accept(std::move(s));
    };
    std::unique_ptr<net::QuicListener> listener;
    // The listener is created on its own queue and, after finish has ended both connections,
    // destroyed there too.
    listenerQueue->runSync([&] {
        auto l = net::QuicListener::listen(listenerQueue, scheduler.clock(), config, handlers);
        if (l) listener = std::move(*l);
    });
    if (!listener) return std::nullopt;
    std::optional<double> rate;
    if (run.connect(std::make_unique<net::QuicClientTransport>(
            "127.0.0.1", listener->port(), identity->certificateHash, scheduler.clock())))
        rate = run.stream(label("QUIC", setup).c_str());
    run.finish();
    listenerQueue->runSync([&] { listener.reset(); });
    return rate;
}

// Runs one setting `runs` times and prints the median; false when a run failed.
bool measure(const std::string& name, int runs,
             const std::function<std::optional<double>()>& once) {
    std::vector<double> rates;
    for (int i = 0; i < runs; ++i) {
        auto rate = once();
        // One failed run abandons the setting, and no median is printed from the runs that did
        // succeed.
        if (!rate) return false;
        rates.push_back(*rate);
    }
    // Sorting puts the median at index size / 2 and the best rate last. Three runs take index 1;
    // with four, index 2 is the upper of the two middle rates.
    std::sort(rates.begin(), rates.end());
    std::printf("%-34s %6.2f GB/s median of %d (best %.2f)\n\n", name.c_str(),
                rates[rates.size() / 2], runs, rates.back());
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const std::int64_t window = argc > 2 ? std::atoll(argv[2]) : 16;
    const std::string only = argc > 3 ? argv[3] : "";
    const std::string pacing = argc > 4 ? argv[4] : "";
    // At least one run, as measure reads the middle and last of its rates. Text that is not a
    // number becomes 0 in atoi and is raised to 1 here.
    const int runs = std::max(1, argc > 5 ? std::atoi(argv[5]) : 3);
    QtScheduler scheduler;
    bool ok = true;
    for (bool acks : {true, false}) {
        // Naming one pacing skips the other; an absent or different word measures both.
        if ((acks && pacing == "noacks") || (!acks && pacing == "acks")) continue;
        Setup setup{megabytes << 20, window, acks};
        if (only.empty() || only == "tcp")
            ok = measure(label("TCP", setup), runs, [&] { return benchTcp(scheduler, setup); }) &&
                 ok;
        if (only.empty() || only == "quic")
            ok = measure(label("QUIC", setup), runs, [&] { return benchQuic(scheduler, setup); }) &&
                 ok;
    }
    if (!ok) std::printf("a run failed or timed out\n");
    return ok ? 0 : 1;
}
