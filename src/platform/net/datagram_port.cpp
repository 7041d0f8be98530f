/*
 * Carries raw UDP datagrams on a serial queue, either through a long-lived port or as a single
 * query and reply. A port's calls hop to its queue, where one list of waiters is matched by source
 * address and a sender function stands between the port and the real socket. Closing a port
 * empties both, so work still queued finds nothing to use. A one-shot exchange runs from lookup to
 * reply on its queue, and a flag under a mutex settles whether its result or a cancellation came
 * first. Socket callbacks hold their owner weakly, because the owner holds the socket.
 */
#include "platform/net/datagram_port.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QObject>
#include <QPointer>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/net/datagram_dispatch.h"

namespace kv::net {

// An empty datagram counts as not QUIC, which also keeps data[0] from being read when there is
// none. For example, a first byte of 0xC3 has the 0x40 bit and is QUIC, while 0x01 lacks it and
// goes to the waiters.
bool isQuicDatagram(const std::uint8_t* data, std::size_t length) {
    return length > 0 && (data[0] & 0x40) != 0;
}

std::optional<SocketAddress> numericAddress(const std::string& host, std::uint16_t port) {
    SocketAddress a;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    // inet_pton returns 1 only for a well-formed address of the family asked for, so a host name
    // fails both attempts and ends in nullopt without touching the network.
    if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        a.length = sizeof(sockaddr_in);
        return a;
    }
    SocketAddress b;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&b.storage);
    if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        b.length = sizeof(sockaddr_in6);
        return b;
    }
    return std::nullopt;
}

// The address is parsed on the caller's thread, but a bad one is reported from the queued task
// like the other errors, so the completion has a single place to run. The task holds the port
// alive until it is done.
void SocketPort::send(const std::string& host, std::uint16_t port, Bytes datagram,
                      SendCompletion done) {
    auto to = numericAddress(host, port);
    queue_->post([self = shared_from_this(), to, host, datagram = std::move(datagram),
                  done = std::move(done)] {
        std::optional<NetError> error;
        if (!to)
            error = NetError{EINVAL, "not a numeric address: " + host};
        else if (!self->sender_)
            error = NetError{EBADF, "the port is closed"};
        else if (auto r = self->sender_(*to, datagram.data(), datagram.size()); r.error != 0)
            error = errnoError(r.error, "send to " + to->toString());
        if (done) done(std::move(error));
    });
}

// The waiter is added by a queued task, so a datagram handled before that task runs does not reach
// it. The handle shares the cancelled flag with the waiter, which makes cancelling work even while
// the task is still queued.
TimerHandle SocketPort::expect(const std::string& host, std::uint16_t port, Receiver receiver) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto from = numericAddress(host, port);
    if (!from) return TimerHandle(cancelled);  // nothing can come from a name
    queue_->post([self = shared_from_this(), from = *from, cancelled,
                  receiver = std::move(receiver)]() mutable {
        // Cancelled waiters stay in the list, skipped by deliver(), until the next expect() sweeps
        // them out here.
        std::erase_if(self->waiters_, [](const Waiter& w) { return w.cancelled->load(); });
        self->waiters_.push_back({from, cancelled, std::move(receiver)});
    });
    return TimerHandle(cancelled);
}

void SocketPort::deliver(const SocketAddress& from, const std::uint8_t* data, std::size_t length) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        // Waiters are tried in the order they were added. Two for the same source therefore take
        // one datagram each, the older one first; a datagram that matches none is dropped.
        if (it->cancelled->load() || !(it->from == from)) continue;
        // The receiver is moved out and its entry erased before the call, since the receiver may
        // close the port and clear the list. Nothing touches the iterator afterwards.
        Receiver receiver = std::move(it->receiver);
        waiters_.erase(it);
        receiver(Bytes(data, data + length));
        return;
    }
}

// Receivers still waiting are dropped without being called. A second close changes nothing, which
// the destructor relies on after takeDescriptor().
void SocketPort::close() {
    sender_ = nullptr;
    waiters_.clear();
}

// ---------------------------------------------------------------------------------------------

struct UdpPort::Core {
    std::shared_ptr<SocketPort> port;
    QPointer<QObject> context;
    std::unique_ptr<UdpSocket> socket;

    void readable() {
        // At most 16 batches are read for one notification, so a busy socket cannot keep the queue
        // from its other tasks.
        for (int round = 0; round < 16 && socket; ++round) {
            int error = 0;
            const auto& batch = socket->receive(error);
            if (batch.empty()) break;
            for (const auto& d : batch)
                if (!isQuicDatagram(d.data, d.length)) port->deliver(d.remote, d.data, d.length);
            if (!socket->mayHaveMore()) break;
        }
    }
};

namespace {
// Runs the task in place when already on the queue, where waiting for the queue would mean waiting
// for itself. Callers capture locals by reference and read them afterwards, so the task must have
// finished when this returns.
void onQueue(Queue& queue, const Task& task) {
    if (queue.isCurrent())
        task();
    else
        queue.runSync(task);
}
}  // namespace

Result<std::shared_ptr<UdpPort>, NetError> UdpPort::open(std::shared_ptr<Queue> queue,
                                                         std::uint16_t localPort) {
    if (!queue) return fail(NetError{EINVAL, "no queue"});
    auto core = std::make_shared<Core>();
    std::optional<NetError> error;
    onQueue(*queue, [&] {
        // The context object is made on the queue, and is deleted there too.
        core->context = makeQueueContext(*queue);
        auto local = *numericAddress("0.0.0.0", localPort);
        auto socket = UdpSocket::open(local, nullptr, core->context.data());
        if (!socket) {
            error = socket.error();
            // No UdpPort exists yet whose destructor would delete the context, so the failure path
            // does it.
            delete core->context.data();
            return;
        }
        core->socket = std::move(*socket);
        std::weak_ptr<Core> weak = core;
        core->socket->setReadHandler([weak] {
            if (auto c = weak.lock()) c->readable();
        });
        core->port = std::make_shared<SocketPort>(
            queue, core->socket->localAddress().port(),
            [weak](const SocketAddress& to, const std::uint8_t* data, std::size_t length) {
                auto c = weak.lock();
                // Covers a core that is gone or has given its socket away; SocketPort::send()
                // turns the EBADF into an error for the completion.
                if (!c || !c->socket) return UdpSocket::SendResult{0, EBADF};
                return c->socket->send(to, SocketAddress{}, data, length, length);
            });
    });
    if (error) return fail(*error);
    std::shared_ptr<UdpPort> port(new UdpPort);
    port->queue_ = std::move(queue);
    // Taken from the bound socket, so a caller that asked for port 0 sees the port the system
    // chose.
    port->localPort_ = core->port->localPort();
    port->core_ = std::move(core);
    return port;
}

UdpPort::~UdpPort() {
    // The port is closed first, so sends still queued report an error instead of reaching for the
    // socket. The socket then goes before the context it was opened with.
    onQueue(*queue_, [core = core_] {
        core->port->close();
        core->socket.reset();
        delete core->context.data();
    });
}

void UdpPort::send(const std::string& host, std::uint16_t port, Bytes datagram,
                   SendCompletion done) {
    core_->port->send(host, port, std::move(datagram), std::move(done));
}

TimerHandle UdpPort::expect(const std::string& host, std::uint16_t port, Receiver receiver) {
    return core_->port->expect(host, port, std::move(receiver));
}

int UdpPort::takeDescriptor() {
    int fd = -1;
    onQueue(*queue_, [&] {
        // Sending and waiting end before the descriptor leaves, so this port no longer competes
        // with the new owner. The context stays until the destructor.
        core_->port->close();
        if (core_->socket) fd = core_->socket->releaseDescriptor();
        core_->socket.reset();
    });
    return fd;
}

// ---------------------------------------------------------------------------------------------

struct UdpExchange::State : std::enable_shared_from_this<State> {
    std::shared_ptr<Queue> queue;
    std::mutex lock;
    bool over = false;  // under lock
    Completion done;
    // Queue only.
    QPointer<QObject> context;
    std::unique_ptr<UdpSocket> socket;
    std::optional<std::string> acceptFrom;

    void finish(Result<Bytes, NetError> result) {
        // The completion is called after the lock is released; the mutex is not recursive, and a
        // completion that calls cancel() would otherwise deadlock.
        Completion taken;
        {
            std::lock_guard guard(lock);
            if (over) return;
            over = true;
            taken = std::move(done);
        }
        // Not from inside the socket's own notification.
        queue->post([self = shared_from_this()] { self->close(); });
        taken(std::move(result));
    }

    void close() {
        // The exchange may end before begin() made a socket or context; resetting or deleting a
        // null pointer does nothing.
        socket.reset();
        delete context.data();
        // The owner may be waiting for the queue to end; nothing runs on it after this.
        queue.reset();
    }

    void begin(const std::string& host, std::uint16_t port, const Bytes& payload) {
        {
            // A cancellation that came before this task ran leaves nothing to open.
            std::lock_guard guard(lock);
            if (over) return;
        }
        auto remote = numericAddress(host, port);
        if (!remote) {
            // The lookup blocks the queue while it runs and asks for IPv4 only, so a name never
            // leads to an IPv6 target. The first result is used.
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_DGRAM;
            addrinfo* list = nullptr;
            if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0 && list) {
                remote = SocketAddress::fromRaw(list->ai_addr, list->ai_addrlen);
                // No service was given to getaddrinfo, so its result carries no port.
                remote->setPort(port);
                ::freeaddrinfo(list);
            }
        }
        if (!remote) {
            finish(fail(NetError{EHOSTUNREACH, "cannot resolve " + host}));
            return;
        }
        context = makeQueueContext(*queue);
        // The local wildcard must be of the target's family; port 0 lets the system choose.
        SocketAddress local = *numericAddress(remote->family() == AF_INET ? "0.0.0.0" : "::", 0);
        auto opened = UdpSocket::open(local, acceptFrom ? nullptr : &*remote, context.data());
        if (!opened) {
            finish(fail(opened.error()));
            return;
        }
        socket = std::move(*opened);
        std::weak_ptr<State> weak = weak_from_this();
        socket->setReadHandler([weak] {
            if (auto s = weak.lock()) s->readable();
        });
        auto sent =
            socket->send(*remote, SocketAddress{}, payload.data(), payload.size(), payload.size());
        // With an empty payload a send error is ignored and the exchange goes on waiting.
        if (sent.error != 0 && !payload.empty())
            finish(fail(errnoError(sent.error, "send to " + remote->toString())));
    }

    void readable() {
        while (socket) {
            int error = 0;
            const auto& batch = socket->receive(error);
            if (error) {
                finish(fail(errnoError(error, "receive")));
                return;
            }
            if (batch.empty()) return;
            for (const auto& d : batch) {
                // Only the host is compared, so a reply from another port of the same host is
                // accepted.
                if (acceptFrom && d.remote.host() != *acceptFrom) continue;
                finish(Bytes(d.data, d.data + d.length));
                return;
            }
            if (!socket->mayHaveMore()) return;
        }
    }
};

std::shared_ptr<UdpExchange> UdpExchange::start(std::shared_ptr<Queue> queue, std::string host,
                                                std::uint16_t port, Bytes payload,
                                                std::optional<std::string> acceptFrom,
                                                Completion done) {
    std::shared_ptr<UdpExchange> exchange(new UdpExchange);
    auto state = std::make_shared<State>();
    state->queue = queue;
    state->done = std::move(done);
    state->acceptFrom = std::move(acceptFrom);
    exchange->state_ = state;
    queue->post([state, host = std::move(host), port, payload = std::move(payload)] {
        state->begin(host, port, payload);
    });
    return exchange;
}

// Does nothing once finish() has won, in which case the completion may still be about to run or
// running.
void UdpExchange::cancel() {
    {
        std::lock_guard guard(state_->lock);
        if (state_->over) return;
        state_->over = true;
        state_->done = nullptr;
    }
    state_->queue->post([state = state_] { state->close(); });
}

}  // namespace kv::net
