/*
 * Sends the punching bursts in timed batches and sets up QUIC over the resulting path. A punch
 * lives on its own serial queue: batch() schedules the sends and one end timer, and batchEnded()
 * starts the next batch or reports the count. The position in the target list is touched only on
 * that queue, while the count of sends has a lock. Pending closures keep the state alive.
 */
#include <arpa/inet.h>

#include <mutex>

#include "platform/crypto/crypto.h"
#include "traversal/hole_punch.h"

namespace kv::traversal::HolePunch {

namespace {

// inet_pton only parses dotted decimal text and never does a name lookup; it returns 1 on success.
bool isNumericIPv4(const std::string& host) {
    in_addr a{};
    return ::inet_pton(AF_INET, host.c_str(), &a) == 1;
}

struct Punch : std::enable_shared_from_this<Punch> {
    std::shared_ptr<Queue> queue;
    std::shared_ptr<net::DatagramPort> port;
    std::vector<Candidate> targets;
    int bursts = 0;
    Cancellation stop;
    Queue* caller = nullptr;
    std::function<void(int)> done;
    Bytes token;
    std::size_t next = 0;
    std::mutex lock;
    int sent = 0;  // under lock: sends completed without an error

    void batch() {
        // Skipped targets use up places too: 600 targets make batches of 256, 256 and 88.
        const std::size_t end = std::min(targets.size(), next + kPunchBatch);
        for (; next < end; ++next) {
            const Candidate& t = targets[next];
            if (!isNumericIPv4(t.host)) continue;
            // Three bursts leave at 0, 150 and 300 ms, and the batch ends at 3 × 150 + 100 = 550
            // ms.
            for (int i = 0; i < bursts; ++i)
                queue->postAfter(i * kBurstInterval, [self = shared_from_this(), t] {
                    self->port->send(t.host, t.port, self->token,
                                     [self](std::optional<net::NetError> error) {
                                         if (error) return;
                                         // Guards the count without assuming that send completions
                                         // run on the punch's queue.
                                         std::lock_guard guard(self->lock);
                                         ++self->sent;
                                     });
                });
        }
        // Scheduled even when every target was skipped or `bursts` is 0, so the punch still
        // reaches its completion.
        queue->postAfterContinuous(bursts * kBurstInterval + kBatchSlack,
                                   [self = shared_from_this()] { self->batchEnded(); });
    }

    void batchEnded() {
        // Cancellation is looked at only here, so sends already scheduled still go out.
        if (next < targets.size() && !stop.isCancelled()) {
            batch();
            return;
        }
        int count;
        {
            std::lock_guard guard(lock);
            // A send that completes after this copy is not counted.
            count = sent;
        }
        // `done` can be moved out because no further batch is scheduled on this path.
        caller->post([done = std::move(done), count] { done(count); });
    }
};

}  // namespace

void punch(Scheduler& scheduler, std::shared_ptr<net::DatagramPort> port,
           std::vector<Candidate> targets, int bursts, Cancellation stop, Queue& caller,
           std::function<void(int sent)> done) {
    if (targets.empty() || stop.isCancelled() || !port) {
        // Posted rather than called, so `done` does not run inside punch() even with nothing to
        // do.
        caller.post([done = std::move(done)] { done(0); });
        return;
    }
    auto p = std::make_shared<Punch>();
    p->queue = scheduler.makeSerialQueue("korvaline.punch");
    p->port = std::move(port);
    p->targets = std::move(targets);
    p->bursts = std::max(bursts, 0);
    p->stop = stop;
    // Held as a plain pointer: the caller's queue must outlive the punch.
    p->caller = &caller;
    p->done = std::move(done);
    // One token per call: what matters to the receiver is that something arrives.
    p->token = crypto::randomBytes(kTokenSize);
    // Posted once all fields are set, so the first batch already runs on the serial queue.
    p->queue->post([p] { p->batch(); });
}

QuicParameters quicParameters(Bytes pinnedCertificateHash) {
    QuicParameters p;
    p.options.idleTimeout = std::chrono::seconds(20);
    p.pinnedCertificateHash = std::move(pinnedCertificateHash);
    return p;
}

std::unique_ptr<net::QuicClientTransport> dial(std::shared_ptr<net::UdpPort> socket,
                                               const Candidate& server,
                                               const QuicParameters& parameters,
                                               const Clock& clock) {
    // Takes over the given socket because a router's mapping belongs to the local port; a new
    // socket would not have the punched path.
    return std::make_unique<net::QuicClientTransport>(std::move(socket), server.host, server.port,
                                                      parameters.pinnedCertificateHash, clock,
                                                      parameters.options);
}

}  // namespace kv::traversal::HolePunch
