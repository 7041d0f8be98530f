// Pushes 1 GiB of 64 KiB records through TcpTransport and through QUIC on loopback and prints the
// rate. The sender keeps a bounded number of records in flight, refilling on each completion,
// as the video path does.
//
//   net_bench [megabytes] [records in flight] [tcp|quic|quic1]

#include <sys/resource.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/net/quic_transport.h"
#include "platform/net/tcp_transport.h"
#include "platform/runtime/qt_scheduler.h"
#include "test_identity.h"

using namespace kv;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::size_t kRecord = 64 * 1024;

// Runs the Qt event loop on the calling thread until done() holds or the limit passes. The
// condition is tested before the clock, so one that already holds succeeds whatever the limit. The
// 1 ms sleep does not blur the measured rate, since the receiver stamps the end time itself.
bool pump(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto end = Steady::now() + limit;
    while (!done()) {
        if (Steady::now() > end) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Feeds `total` bytes into a transport, `window` records at a time, from the transport's queue.
struct Sender {
    // Not owned: the transport has to outlive the sends started through this pointer.
    net::StreamTransport* transport = nullptr;
    std::shared_ptr<Queue> queue;
    Bytes record = Bytes(kRecord, 0x5a);
    std::uint64_t total = 0, queued = 0;
    // Atomic because the completion callback sets it while the main thread polls it.
    std::atomic<bool> failed{false};

    // Starts `window` chains, each of which sends its next record when the previous one completes,
    // so at most that many are in flight. With the default 64 that is 64 * 64 KiB = 4 MiB. The
    // work is posted to the queue because `queued` has no lock of its own.
    void start(int window) {
        queue->post([this, window] {
            for (int i = 0; i < window; ++i) next();
        });
    }
    void next() {
        // Counts bytes handed over, not bytes completed, so the last records are still in flight
        // when the chains begin to stop here. For 1 MiB, 16 records are sent; with a window of 64
        // the other 48 initial calls return at once.
        if (queued >= total) return;
        queued += record.size();
        transport->send(record, [this](std::optional<net::NetError> e) {
            if (e)
                failed = true;
            else
                next();
        });
    }
};

struct Receiver {
    std::atomic<std::uint64_t> bytes{0};
    // Steady clock ticks at which the last expected byte arrived; 0 means not yet.
    std::atomic<std::int64_t> doneAt{0};
    std::uint64_t total = 0;

    void attach(net::StreamTransport& t) {
        t.setReceiveHandler([this](ByteView chunk, bool) {
            // fetch_add returns the count before this chunk, so the chunk is added again to get
            // the new total. The test for 0 keeps the first finishing time if more bytes follow.
            if (bytes.fetch_add(chunk.size()) + chunk.size() >= total && doneAt == 0)
                doneAt = Steady::now().time_since_epoch().count();
        });
    }
};

// CPU time of the whole process (all threads), which a loaded machine distorts less than the
// wall clock.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

void report(const char* name, std::uint64_t total, Steady::time_point start, double cpuStart,
            const Receiver& r) {
    // doneAt holds a bare tick count, so it is turned back into a duration and measured against
    // the same clock's epoch as start. The rate uses decimal gigabytes while the size is shown in
    // MiB: 1024 MiB in 0.5 s prints as 2.15 GB/s.
    double seconds =
        std::chrono::duration<double>(Steady::duration(r.doneAt.load()) - start.time_since_epoch())
            .count();
    double cpu = cpuSeconds() - cpuStart;
    std::printf("%-30s %6.2f GB/s  (%llu MiB in %.3f s; %.2f CPU-s per GB)\n", name,
                total / seconds / 1e9, static_cast<unsigned long long>(total >> 20), seconds,
                cpu / (total / 1e9));
    std::fflush(stdout);
}

bool benchTcp(QtScheduler& scheduler, std::uint64_t total, int window) {
    auto senderQueue = scheduler.makeSerialQueue("bench.sender");
    auto receiverQueue = scheduler.makeSerialQueue("bench.receiver");
    std::unique_ptr<net::TcpTransport> accepted;
    Receiver receiver;
    receiver.total = total;
    // Port 0 lets the system choose a free port, which the client then reads from the listener.
    // The receive handler is attached before start so that no chunk can arrive without one.
    auto listener = net::TcpListener::listen(0, [&](std::unique_ptr<net::TcpTransport> t) {
        accepted = std::move(t);
        receiver.attach(*accepted);
        accepted->start(receiverQueue);
    });
    if (!listener) return false;
    auto client = net::TcpTransport::connect("127.0.0.1", (*listener)->port(), false);
    std::atomic<bool> ready{false};
    client->setStateHandler([&](net::TransportState s, std::optional<net::NetError>) {
        if (s == net::TransportState::ready) ready = true;
    });
    client->start(senderQueue);
    // Both ends are needed: the client can report ready before the accept handler has stored the
    // server's end.
    if (!pump([&] { return ready.load() && accepted; }, std::chrono::seconds(5))) return false;
    Sender sender;
    sender.transport = client.get();
    sender.queue = senderQueue;
    sender.total = total;
    auto start = Steady::now();
    double cpuStart = cpuSeconds();
    sender.start(window);
    if (!pump([&] { return receiver.doneAt != 0 || sender.failed; }, std::chrono::seconds(120)))
        return false;
    report("TCP", total, start, cpuStart, receiver);
    client.reset();
    accepted.reset();
    // On a serial queue an empty synchronous task returns once the tasks ahead of it have run.
    // This lets queued callbacks finish before the sender and receiver they refer to go out of
    // scope.
    senderQueue->runSync([] {});
    receiverQueue->runSync([] {});
    return true;
}

// `toClient`: the server's stream sends (the direction of video), else the client's.
bool benchQuic(QtScheduler& scheduler, std::uint64_t total, int window, bool toClient,
               bool segmentation) {
    auto listenerQueue = scheduler.makeSerialQueue("bench.quic");
    auto serverQueue = scheduler.makeSerialQueue("bench.server");
    auto clientQueue = scheduler.makeSerialQueue("bench.client");
    auto identity = test::makeTestIdentity();
    std::mutex mutex;
    std::unique_ptr<net::StreamTransport> serverStream;
    std::atomic<bool> serverReady{false};
    Receiver receiver;
    receiver.total = total;

    net::QuicListener::Config config;
    config.address = "127.0.0.1";
    config.credentials = identity.pkcs8;
    config.options.segmentationOffload = segmentation;
    net::QuicListener::Handlers handlers;
    handlers.stream = [&](auto, std::unique_ptr<net::StreamTransport> s) {
        if (!toClient) receiver.attach(*s);
        s->start(serverQueue);
        // The flag is set after the pointer has been moved in, so once the main thread sees
        // serverReady it finds the stream in place. The mutex guards the pointer itself.
        std::lock_guard lock(mutex);
        serverStream = std::move(s);
        serverReady = true;
    };
    auto listener =
        net::QuicListener::listen(listenerQueue, scheduler.clock(), config, std::move(handlers));
    if (!listener) return false;
    net::QuicOptions options;
    options.segmentationOffload = segmentation;
    auto client = std::make_unique<net::QuicClientTransport>(
        "127.0.0.1", (*listener)->port(), identity.certificateHash, scheduler.clock(), options);
    if (toClient) receiver.attach(*client);
    client->start(clientQueue);
    client->send(Bytes{1});  // the server learns of the stream with its first bytes
    if (!pump([&] { return serverReady.load(); }, std::chrono::seconds(5))) return false;

    Sender sender;
    sender.total = total;
    {
        std::lock_guard lock(mutex);
        sender.transport = toClient ? serverStream.get() : client.get();
    }
    sender.queue = toClient ? serverQueue : clientQueue;
    // The client's opening byte also reaches this receiver and must be counted on top of the
    // payload. Without the extra one, a 1 GiB run would be stamped as done one byte early.
    if (!toClient) receiver.total = total + 1;
    auto start = Steady::now();
    double cpuStart = cpuSeconds();
    sender.start(window);
    if (!pump([&] { return receiver.doneAt != 0 || sender.failed; }, std::chrono::seconds(300)))
        return false;
    std::string name = std::string("QUIC ") + (toClient ? "server->client" : "client->server") +
                       (segmentation ? "" : " (no GSO)");
    report(name.c_str(), total, start, cpuStart, receiver);
    client.reset();
    {
        std::lock_guard lock(mutex);
        serverStream.reset();
    }
    // The arrow reaches the owning pointer inside the result, so this destroys the listener
    // itself. The queues are drained only after both streams and the listener are gone.
    listener->reset();
    for (auto& q : {listenerQueue, serverQueue, clientQueue}) q->runSync([] {});
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    int window = argc > 2 ? std::atoi(argv[2]) : 64;
    std::uint64_t total = megabytes << 20;
    std::string only = argc > 3 ? argv[3] : "";
    QtScheduler scheduler;
    bool ok = true;
    // The benchmark stands to the left of && so that it runs even when an earlier one has failed.
    if (only.empty() || only == "tcp") ok = benchTcp(scheduler, total, window) && ok;
    // Runs just the server-to-client direction with segmentation offload. The plain "quic" choice
    // below adds the other direction and a run without offload.
    if (only == "quic1") ok = benchQuic(scheduler, total, window, true, true) && ok;
    if (only.empty() || only == "quic") {
        ok = benchQuic(scheduler, total, window, true, true) && ok;
        ok = benchQuic(scheduler, total, window, false, true) && ok;
        ok = benchQuic(scheduler, total, window, true, false) && ok;
    }
    if (!ok) std::printf("a run failed or timed out\n");
    return ok ? 0 : 1;
}
