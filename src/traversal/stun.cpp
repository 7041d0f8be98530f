/*
 * Asks two STUN servers which public address and port they see for one UDP port, and judges from
 * their answers whether that mapping is stable. mapping starts two stun queries over the same port
 * and condense joins the results. Each query resolves its server on a queue of its own, registers
 * for the reply, sends the request and repeats it once if still waiting. Reply, failed lookup and
 * deadline all race into one finish step, guarded by the query's lock.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <mutex>

#include "platform/crypto/crypto.h"
#include "platform/system/host_helpers.h"
#include "traversal/hole_punch.h"
#include "traversal/queue_release.h"

namespace kv::traversal::HolePunch {

namespace {

// Used twice: sent in the request header, and as the key that unmasks the address in the answer.
// The 0x2112 applied to the port is its first two bytes.
constexpr std::uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};
constexpr std::size_t kHeaderSize = 20;
constexpr std::size_t kTransactionIDSize = 12;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr Duration kResend = std::chrono::milliseconds(400);
constexpr Seconds kQueryTimeout{2.0};

// The first IPv4 address of a name (numeric text passes as it is). Blocks: run it on a queue of
// its own.
std::optional<std::string> resolveIPv4(const std::string& host) {
    in_addr numeric{};
    if (::inet_pton(AF_INET, host.c_str(), &numeric) == 1) return host;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    ::freeaddrinfo(list);
    return std::string(text);
}

}  // namespace

// Builds a header without attributes: type (2 bytes), length 0 (2), cookie (4) and ID (12) make 20
// bytes. The ID's size is not checked here, so callers must pass 12.
Bytes bindingRequest(ByteView transactionID) {
    Bytes out;
    appendBE16(out, 0x0001);
    appendBE16(out, 0);
    out.insert(out.end(), std::begin(kCookie), std::end(kCookie));
    append(out, transactionID);
    return out;
}

std::optional<Candidate> parseBindingResponse(ByteView d, ByteView transactionID) {
    if (d.size() < kHeaderSize || transactionID.size() != kTransactionIDSize) return std::nullopt;
    if (d[0] != 0x01 || d[1] != 0x01) return std::nullopt;
    if (!std::equal(transactionID.begin(), transactionID.end(), d.begin() + 8)) return std::nullopt;
    std::size_t p = kHeaderSize;
    while (true) {
        if (p + 4 > d.size()) return std::nullopt;
        const std::uint16_t type = static_cast<std::uint16_t>(d[p] << 8 | d[p + 1]);
        const std::size_t length = static_cast<std::size_t>(d[p + 2] << 8 | d[p + 3]);
        if (p + 4 + length > d.size()) return std::nullopt;
        // With the check above, a length of at least 8 keeps reads up to p + 11 inside the
        // datagram. Another address family is passed over and the walk goes on.
        if (type == kXorMappedAddress && length >= 8 && d[p + 5] == 0x01) {
            // Port and address travel XORed with the cookie. Bytes E2 42 give 0xE242 ^ 0x2112 =
            // 0xC350, port 50000; a first address byte EA gives 0xEA ^ 0x21 = 0xCB, or 203.
            const std::uint16_t port =
                static_cast<std::uint16_t>((d[p + 6] << 8 | d[p + 7]) ^ 0x2112);
            std::string host;
            for (int i = 0; i < 4; ++i) {
                if (i) host += '.';
                host += std::to_string(d[p + 8 + i] ^ kCookie[i]);
            }
            // What the Internet saw is a public address and a real port, or the answer is no
            // use: it would reach the published card and the punches.
            if (port == 0 || !isUsableUnicastAddress(host)) return std::nullopt;
            return Candidate{std::move(host), port};
        }
        // Values are padded to a multiple of 4, while length counts the bare value: length 5 moves
        // p by 4 + 8 = 12.
        p += 4 + ((length + 3) & ~std::size_t(3));
    }
}

std::optional<Mapping> condense(const std::optional<Candidate>& first,
                                const std::optional<Candidate>& second) {
    if (!first && !second) return std::nullopt;
    Mapping m;
    m.candidate = first ? *first : *second;
    // One answer alone counts as stable, since nothing contradicts it. The same address with ports
    // 5000 and 5001 gives false, and observed then holds both, the first server's in front.
    m.isStable = !(first && second) || *first == *second;
    m.observed.push_back(m.candidate);
    if (second && !(*second == m.candidate)) m.observed.push_back(*second);
    return m;
}

void stun(Scheduler& scheduler, std::shared_ptr<net::DatagramPort> port, std::string server,
          std::uint16_t serverPort, Seconds timeout, Queue& caller, CandidateCompletion done) {
    struct Query {
        std::mutex lock;
        CandidateCompletion done;
        TimerHandle expectation;
        bool finished = false;
        std::shared_ptr<Queue> queue;  // kept until the query ends
    };
    auto query = std::make_shared<Query>();
    query->done = std::move(done);
    Queue* callerQueue = &caller;
    auto finish = [query, callerQueue](std::optional<Candidate> value) {
        // Both are moved out under the lock but used after it, so the queue's release and the
        // posting happen with the lock free.
        CandidateCompletion taken;
        std::shared_ptr<Queue> own;
        {
            std::lock_guard guard(query->lock);
            if (query->finished) return;
            query->finished = true;
            taken = std::move(query->done);
            query->expectation.cancel();
            own = std::move(query->queue);
        }
        releaseOnItself(std::move(own));
        callerQueue->post([taken = std::move(taken), value = std::move(value)] { taken(value); });
    };
    // The deadline runs on the caller's queue so that a slow name lookup cannot hold it back.
    caller.postAfter(std::chrono::duration_cast<Duration>(timeout),
                     [finish] { finish(std::nullopt); });

    auto queue = scheduler.makeSerialQueue("korvaline.stun");
    std::weak_ptr<Queue> weakQueue = queue;
    {
        std::lock_guard guard(query->lock);
        // With a short timeout the deadline may already have fired on another thread. finish has
        // then had its one run and would not release a queue stored now.
        if (!query->finished) query->queue = queue;
    }
    queue->post([query, finish, port, server, serverPort, weakQueue] {
        auto address = resolveIPv4(server);
        if (!address) {
            finish(std::nullopt);
            return;
        }
        const Bytes transactionID = crypto::randomBytes(kTransactionIDSize);
        const Bytes request = bindingRequest(transactionID);
        {
            std::lock_guard guard(query->lock);
            // The deadline may have won during the lookup, and an expectation registered now would
            // stay uncancelled. The lock is held until the handle is stored, so finish cannot slip
            // in between. Registering before the send keeps a quick reply from being missed.
            if (query->finished) return;
            // The first datagram from the server decides, whatever it holds.
            query->expectation = port->expect(
                *address, serverPort, [finish, transactionID, weakQueue](Bytes datagram) {
                    auto q = weakQueue.lock();
                    if (!q) return;
                    // Posting keeps finish, which takes query->lock, out of the expect call made
                    // under that lock.
                    q->post([finish, transactionID, datagram = std::move(datagram)] {
                        finish(parseBindingResponse(datagram, transactionID));
                    });
                });
        }
        port->send(*address, serverPort, request);
        if (auto q = weakQueue.lock())
            q->postAfter(kResend, [query, port, address = *address, serverPort, request] {
                {
                    std::lock_guard guard(query->lock);
                    if (query->finished) return;
                }
                port->send(address, serverPort, request);
            });
    });
}

void mapping(Scheduler& scheduler, std::shared_ptr<net::DatagramPort> port,
             const StunServers& servers, Queue& caller, MappingCompletion done) {
    struct Pair {
        std::optional<Candidate> first, second;
        int pending = 2;
        MappingCompletion done;
    };
    auto pair = std::make_shared<Pair>();
    pair->done = std::move(done);
    // Both completions run on the caller's queue, one after the other.
    auto settle = [pair] {
        if (--pair->pending == 0) pair->done(condense(pair->first, pair->second));
    };
    // Sharing one port makes the answers comparable. As the queries run side by side, two silent
    // servers cost about 2 seconds, not 4.
    stun(scheduler, port, servers.first, servers.firstPort, kQueryTimeout, caller,
         [pair, settle](std::optional<Candidate> c) {
             pair->first = std::move(c);
             settle();
         });
    stun(scheduler, port, servers.second, servers.secondPort, kQueryTimeout, caller,
         [pair, settle](std::optional<Candidate> c) {
             pair->second = std::move(c);
             settle();
         });
}

}  // namespace kv::traversal::HolePunch
