/*
 * Runs a byte stream over non-blocking TCP sockets watched by Qt notifiers on one queue's thread,
 * and accepts incoming connections through a QTcpServer. The transport object is a thin handle:
 * its calls store data under a mutex and post work to a shared core, which owns the sockets. An
 * outgoing connection goes from name lookup through its addresses in turn to an open socket, while
 * an adopted one starts at the open socket; reading, writing and teardown are then the same.
 * Handlers have to be set before start, since later ones are ignored. Data sent before the
 * connection opens waits in the outbox.
 */
#include "platform/net/tcp_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QHostAddress>
#include <QHostInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/net/socket_util.h"

namespace kv::net {

namespace {

// Size of the reusable read buffer and so the most one receive callback can get: 262144 bytes.
constexpr std::size_t kReadChunk = 256 * 1024;

// Decides how an exhausted address list is reported: ECONNREFUSED gives `waiting`, while ETIMEDOUT
// or EACCES gives `failed`.
bool isUnreachable(int code) {
    return code == ECONNREFUSED || code == ENETUNREACH || code == EHOSTUNREACH ||
           code == EHOSTDOWN || code == ENETDOWN;
}

// Best effort: an option the kernel rejects does not stop the connection. With 5 s idle, 2 s
// between probes and 3 probes, an idle connection whose peer has vanished breaks after about 5 + 3
// * 2 = 11 s.
void applyTcpParameters(int fd) {
    auto set = [fd](int level, int name, int value) {
        ::setsockopt(fd, level, name, &value, sizeof value);
    };
    set(IPPROTO_TCP, TCP_NODELAY, 1);
    set(SOL_SOCKET, SO_KEEPALIVE, 1);
    set(IPPROTO_TCP, TCP_KEEPIDLE, TcpParameters::keepAliveIdleSeconds);
    set(IPPROTO_TCP, TCP_KEEPINTVL, TcpParameters::keepAliveIntervalSeconds);
    set(IPPROTO_TCP, TCP_KEEPCNT, TcpParameters::keepAliveCount);
    applyServiceClass(fd);
}

// QTcpServer reports Qt's error enum while NetError carries an errno, so the listener's errors are
// translated here. The mapping is coarse: a value without its own case becomes EIO, and the text
// from Qt carries the detail.
int errnoFromQt(QAbstractSocket::SocketError e) {
    switch (e) {
        case QAbstractSocket::ConnectionRefusedError:
            return ECONNREFUSED;
        case QAbstractSocket::RemoteHostClosedError:
            return ECONNRESET;
        case QAbstractSocket::HostNotFoundError:
            return EHOSTUNREACH;
        case QAbstractSocket::SocketAccessError:
            return EACCES;
        case QAbstractSocket::SocketResourceError:
            return EMFILE;
        case QAbstractSocket::SocketTimeoutError:
            return ETIMEDOUT;
        case QAbstractSocket::AddressInUseError:
            return EADDRINUSE;
        case QAbstractSocket::SocketAddressNotAvailableError:
            return EADDRNOTAVAIL;
        case QAbstractSocket::UnsupportedSocketOperationError:
            return EOPNOTSUPP;
        default:
            return EIO;
    }
}

}  // namespace

// Keeps writing what a gracefully closed connection still had queued, then closes the socket; a
// peer that takes more than a few seconds to read it is cut off.
struct LingeringSocket final : QObject {
    // Owned by this object once start() has stored it, and closed by the destructor, whether the
    // data ran out or the time did.
    int fd = -1;
    std::deque<Bytes> data;
    std::size_t offset = 0;  // into data.front()

    ~LingeringSocket() override {
        if (fd >= 0) ::close(fd);
    }

    // Takes over `fd`, so the caller must not close it afterwards. `offset` counts the bytes of
    // the first buffer that were already sent: with a 1000-byte buffer and offset 300, the first
    // send covers the last 700. Nothing is written here; the notifier triggers write() when the
    // socket has room.
    static void start(int fd, std::deque<Bytes> data, std::size_t offset, QObject* parent,
                      Queue& queue) {
        auto* self = new LingeringSocket;
        self->setParent(parent);
        self->fd = fd;
        self->data = std::move(data);
        self->offset = offset;
        auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Write, self);
        QObject::connect(notifier, &QSocketNotifier::activated, self, [self] { self->write(); });
        // The object may have finished and been deleted before the five seconds pass; the guard is
        // null then and the callback does nothing.
        QPointer<LingeringSocket> guard(self);
        queue.postAfter(std::chrono::seconds(5), [guard] {
            if (guard) guard->deleteLater();
        });
    }

    void write() {
        while (!data.empty()) {
            const Bytes& front = data.front();
            ssize_t n = ::send(fd, front.data() + offset, front.size() - offset, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            // The notifier stays enabled, so this runs again from the same offset when the socket
            // has room.
            if (n < 0 && errno == EAGAIN) return;
            // Any other error means the peer can no longer be served, so the remaining data is
            // given up.
            if (n < 0) break;
            offset += static_cast<std::size_t>(n);
            if (offset == front.size()) {
                data.pop_front();
                offset = 0;
            }
        }
        // After an error there is still data here. Clearing it keeps another activation before the
        // deferred deletion from sending again.
        data.clear();
        deleteLater();  // closes the socket: a FIN after the last byte
    }
};

// Everything of one transport. Handlers, the socket and the bookkeeping of writes belong to the
// queue's thread; the outbox, the queue pointer and the peer's address are shared under `mutex`.
// The socket is read and written directly, not through Qt, so that a reset, a keepalive timeout
// or any other failure reaches the owner with its errno.
struct TcpTransport::Core : std::enable_shared_from_this<Core> {
    // Buffer and callback travel together from the outbox to `unsent`, so each completion stays
    // with its own bytes.
    struct Pending {
        Bytes data;
        Completion completion;
    };
    // Moves forward only. An adopted socket skips `connecting`, and nothing leaves `closed`.
    enum class Phase { idle, connecting, open, closed };

    std::string host;
    std::uint16_t port = 0;
    bool ipv4Only = false;
    // A descriptor taken over by adopt() and not yet opened, or -1. It is owned here until begin()
    // passes it on.
    int adopted = -1;

    // Written under the mutex and only before start; the queue's thread then reads both without
    // locking.
    StateHandler onState;
    ReceiveHandler onReceive;

    mutable std::mutex mutex;
    std::shared_ptr<Queue> queue;
    std::vector<Pending> outbox;
    // True while a drain is on its way, so that three quick sends post one drain that takes all
    // three buffers.
    bool drainPosted = false;
    bool started = false;
    // Empty until a peer address is known; remoteHost() and remotePort() fall back to the
    // requested target while it is.
    std::string peerHost;
    std::uint16_t peerPort = 0;

    // Set from any thread ahead of the posted teardown, so received data stops reaching the owner
    // before the queue gets to it.
    std::atomic<bool> cancelled{false};
    // Set when the transport object is destroyed. The core can outlive it through posted tasks,
    // and from then on it starts no handler or completion.
    std::atomic<bool> detached{false};

    Phase phase = Phase::idle;
    // Parent of the notifiers and receiver of the lookup result. Deleting it removes the notifiers
    // too, which is why they are held as QPointers.
    QPointer<QObject> context;
    int lookupId = -1;  // a name lookup under way
    int fd = -1;        // the open connection
    QPointer<QSocketNotifier> readNotifier;
    QPointer<QSocketNotifier> writeNotifier;
    QPointer<QSocketNotifier> connectNotifier;
    // The socket of the attempt in progress, kept apart from `fd` so that teardown can close
    // either one.
    int connectFd = -1;
    std::vector<QHostAddress> candidates;
    // Index of the address to try next; the one being tried is at nextCandidate - 1.
    std::size_t nextCandidate = 0;
    std::optional<NetError> lastConnectError;
    TimerHandle connectTimer;
    std::deque<Pending> unsent;    // handed to us, not yet all to the kernel
    std::size_t unsentOffset = 0;  // into unsent.front()
    // Set once `failed` or `cancelled` is reported; no state is reported after that.
    bool finalReported = false;
    // Set when the peer ends the stream. Both directions count as finished then: later sends fail
    // and later socket errors are not reported.
    bool endDelivered = false;
    Bytes readBuffer;

    // Releases whatever no teardown has released, as each of these is reset once it is closed or
    // handed on. The context is deleted through its own event loop because the last reference may
    // be dropped on another thread.
    ~Core() {
        abortLookup();
        if (adopted >= 0) ::close(adopted);
        if (connectFd >= 0) ::close(connectFd);
        if (fd >= 0) ::close(fd);
        if (context) context->deleteLater();
    }

    // For callbacks stored in notifiers, the timer and the lookup: a strong reference there would
    // keep the core alive for as long as they exist.
    std::weak_ptr<Core> weak() { return weak_from_this(); }

    // A lookup nobody waits for any more is dropped, so its callback does not linger in Qt's
    // lookup pool (until the exit, for a slow name).
    void abortLookup() {
        if (lookupId < 0) return;
        QHostInfo::abortHostLookup(lookupId);
        lookupId = -1;
    }

    // Takes a pointer rather than an optional: copying an empty optional<NetError> trips GCC
    // 12's maybe-uninitialized warning.
    void report(TransportState state, const NetError* error = nullptr) {
        if (detached || !onState) return;
        if (error)
            onState(state, *error);
        else
            onState(state, std::nullopt);
    }

    // First step on the queue's thread. A cancel() that came earlier ends here with `cancelled`,
    // without `preparing` being reported.
    void begin() {
        if (cancelled) {
            finish(TransportState::cancelled, nullptr);
            return;
        }
        context = makeQueueContext(*queue);
        report(TransportState::preparing);
        if (adopted >= 0) {
            int descriptor = adopted;
            // Cleared before the hand-over, so the descriptor has one owner and is not closed
            // twice.
            adopted = -1;
            applyTcpParameters(descriptor);
            openSocket(descriptor);
            return;
        }
        phase = Phase::connecting;
        // One limit covers the lookup and all attempts together: if the lookup takes 3 s, the
        // addresses share the remaining 5 s.
        connectTimer = queue->postAfter(TcpParameters::connectTimeout, [w = weak()] {
            if (auto self = w.lock()) self->connectTimedOut();
        });
        // A numeric address needs no lookup but still passes the IPv4 filter, so an IPv6 literal
        // with `ipv4Only` ends as "no IPv4 address".
        QHostAddress numeric;
        if (numeric.setAddress(QString::fromStdString(host))) {
            addressesFound({numeric});
            return;
        }
        lookupId = QHostInfo::lookupHost(QString::fromStdString(host), context.data(),
                                         [w = weak()](const QHostInfo& info) {
                                             if (auto self = w.lock()) self->resolved(info);
                                         });
    }

    void resolved(const QHostInfo& info) {
        // The lookup is over, so a later teardown must not try to abort this id.
        lookupId = -1;
        if (phase != Phase::connecting) return;
        if (info.error() != QHostInfo::NoError) {
            finishWith(TransportState::waiting,
                       NetError{EHOSTUNREACH, "cannot resolve " + host + ": " +
                                                  info.errorString().toStdString()});
            return;
        }
        auto list = info.addresses();
        addressesFound(std::vector<QHostAddress>(list.begin(), list.end()));
    }

    // Keeps the order in which the addresses were found. An empty result ends the attempt here, so
    // tryNextAddress() starts with at least one candidate.
    void addressesFound(std::vector<QHostAddress> found) {
        for (auto& a : found) {
            if (!ipv4Only || a.protocol() == QAbstractSocket::IPv4Protocol) candidates.push_back(a);
        }
        if (candidates.empty()) {
            finishWith(TransportState::waiting,
                       NetError{EHOSTUNREACH, "no " + std::string(ipv4Only ? "IPv4 " : "") +
                                                  "address for " + host});
            return;
        }
        tryNextAddress();
    }

    // Goes through the candidates until one connects or is under way. An immediate error moves on
    // within the loop; a pending attempt returns, and connectFinished() calls this again if it
    // fails. With two addresses where the first refuses, the second is tried with nextCandidate
    // going from 1 to 2. When none is left, the last error picks the reported state.
    void tryNextAddress() {
        while (nextCandidate < candidates.size()) {
            const QHostAddress& address = candidates[nextCandidate++];
            auto target = SocketAddress::fromQt(address, port);
            int descriptor =
                ::socket(target.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (descriptor < 0) {
                lastConnectError = errnoError(errno, "socket");
                continue;
            }
            applyTcpParameters(descriptor);
            if (::connect(descriptor, target.sockaddr(), target.length) == 0) {
                openSocket(descriptor);
                return;
            }
            // The usual case for a non-blocking connect: the outcome is signalled later by the
            // socket becoming writable.
            if (errno == EINPROGRESS) {
                connectFd = descriptor;
                connectNotifier =
                    new QSocketNotifier(descriptor, QSocketNotifier::Write, context.data());
                QObject::connect(connectNotifier.data(), &QSocketNotifier::activated,
                                 context.data(), [w = weak()] {
                                     if (auto self = w.lock()) self->connectFinished();
                                 });
                return;
            }
            lastConnectError = errnoError(errno, "connect to " + target.toString());
            ::close(descriptor);
        }
        NetError error = lastConnectError.value_or(NetError{EHOSTUNREACH, "nothing to connect"});
        finishWith(isUnreachable(error.code) ? TransportState::waiting : TransportState::failed,
                   std::move(error));
    }

    // Writable means the attempt is over, not that it succeeded; SO_ERROR tells which. The
    // notifier goes first, since the descriptor is then either closed or given new notifiers by
    // openSocket().
    void connectFinished() {
        dropNotifier(connectNotifier);
        int descriptor = connectFd;
        // Released before anything else runs, because tryNextAddress() may store the next
        // attempt's descriptor here.
        connectFd = -1;
        if (descriptor < 0 || phase != Phase::connecting) return;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error == 0) {
            openSocket(descriptor);
            return;
        }
        lastConnectError = errnoError(
            error, "connect to " + candidates[nextCandidate - 1].toString().toStdString());
        ::close(descriptor);
        tryNextAddress();
    }

    // The phase check covers a timer that fires although the connection has just opened or closed.
    // The message spells out the limit, so it has to change along with connectTimeout.
    void connectTimedOut() {
        if (phase != Phase::connecting) return;
        finishWith(TransportState::failed,
                   NetError{ETIMEDOUT, "connection to " + host + " timed out after 8 s"});
    }

    // Can be called from inside the notifier's own signal, as connectFinished() does, so the
    // deletion is deferred. Disabling it first keeps it from firing for a descriptor that is about
    // to be closed.
    static void dropNotifier(QPointer<QSocketNotifier>& notifier) {
        if (!notifier) return;
        notifier->setEnabled(false);
        notifier->deleteLater();
        notifier = nullptr;
    }

    // Where outgoing and adopted connections meet. The phase and the notifiers are in place before
    // `ready` is reported, and drain() then sends what was queued while connecting.
    void openSocket(int descriptor) {
        connectTimer.cancel();
        ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
        fd = descriptor;
        phase = Phase::open;
        // Locked because remoteHost() and remotePort() may read the address from other threads.
        if (auto peer = SocketAddress::peerOf(fd)) {
            std::lock_guard lock(mutex);
            peerHost = peer->host();
            peerPort = peer->port();
        }
        readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, context.data());
        QObject::connect(readNotifier.data(), &QSocketNotifier::activated, context.data(),
                         [w = weak()] {
                             if (auto self = w.lock()) self->readAvailable();
                         });
        writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, context.data());
        // A socket with room counts as writable all the time, so this would fire endlessly if
        // enabled with nothing to send; writeOut() turns it on when needed.
        writeNotifier->setEnabled(false);
        QObject::connect(writeNotifier.data(), &QSocketNotifier::activated, context.data(),
                         [w = weak()] {
                             if (auto self = w.lock()) self->writeOut();
                         });
        report(TransportState::ready);
        drain();
    }

    std::string peerText() const {
        std::lock_guard lock(mutex);
        return peerHost + ":" + std::to_string(peerPort);
    }

    // Moves the shared outbox into `unsent`, behind what is already waiting there, which keeps the
    // order of the send() calls.
    void drain() {
        std::vector<Pending> batch;
        {
            std::lock_guard lock(mutex);
            // Cleared under the same lock as the swap: a send() that comes later sees false and
            // posts a new drain, so its data is not left behind.
            drainPosted = false;
            // Too early to send: the data stays in the outbox until openSocket() drains it.
            if (phase == Phase::idle || phase == Phase::connecting) return;
            batch.swap(outbox);
        }
        for (auto& p : batch) {
            if (phase != Phase::open || endDelivered) {
                complete(p.completion, NetError{EPIPE, "the connection is closed"});
                continue;
            }
            unsent.push_back(std::move(p));
        }
        writeOut();
    }

    // To the kernel now, as much as it takes; the rest when the socket has room.
    void writeOut() {
        while (phase == Phase::open && !unsent.empty()) {
            Pending& front = unsent.front();
            const std::size_t left = front.data.size() - unsentOffset;
            // An empty buffer skips the send and completes at once, in its turn.
            if (left > 0) {
                ssize_t n = ::send(fd, front.data.data() + unsentOffset, left, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && errno == EAGAIN) break;
                if (n < 0) {
                    // The failed entry is still in `unsent`, so the teardown that follows runs its
                    // completion with an error.
                    socketFailed(errno);
                    return;
                }
                unsentOffset += static_cast<std::size_t>(n);
                // The kernel took only a part; try the rest until it reports EAGAIN. If 600 of
                // 1000 bytes went out, the offset stays at 600 and the next turn sends the last
                // 400.
                if (unsentOffset < front.data.size()) continue;
            }
            // The entry is removed and the offset reset before the callback runs, so the callback
            // finds consistent state.
            Completion done = std::move(front.completion);
            unsent.pop_front();
            unsentOffset = 0;
            complete(done);
        }
        // Watch for room only while something is waiting for it.
        if (writeNotifier) writeNotifier->setEnabled(phase == Phase::open && !unsent.empty());
    }

    // A pointer for the same reason as report().
    void complete(Completion& completion, const NetError* error = nullptr) {
        if (!completion || detached) return;
        if (error)
            completion(*error);
        else
            completion(std::nullopt);
    }
    void complete(Completion& completion, const NetError& error) { complete(completion, &error); }

    void readAvailable() {
        if (phase != Phase::open || endDelivered) return;
        // Allocated at the first read and reused after that, so the view passed to onReceive is
        // valid only during the call.
        if (readBuffer.empty()) readBuffer.resize(kReadChunk);
        // One chunk per turn: what the owner makes of it may take long (a burst of video to
        // decode), and the sends waiting on this queue go out between turns. The notifier fires
        // again for the rest.
        ssize_t n;
        do {
            n = ::recv(fd, readBuffer.data(), readBuffer.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EAGAIN) return;
        if (n < 0) {
            socketFailed(errno);
            return;
        }
        if (n == 0) {
            peerClosed();
            return;
        }
        // Data that arrives between cancel() and the teardown is read but not delivered.
        if (!cancelled && !detached && onReceive)
            onReceive(ByteView(readBuffer.data(), static_cast<std::size_t>(n)), false);
    }

    // ECONNRESET, ETIMEDOUT (keepalive), EPIPE, ...: the owner learns which.
    void socketFailed(int code) {
        // Once the end was delivered or the connection closed, a late socket error is no news to
        // the owner.
        if (phase != Phase::open || endDelivered) return;
        finishWith(TransportState::failed, errnoError(code, "connection with " + peerText()));
    }

    // Queued sends fail before the owner hears of the end. The descriptor stays open until the
    // transport is cancelled or destroyed.
    void peerClosed() {
        if (phase != Phase::open || endDelivered) return;
        endDelivered = true;
        // The socket stays readable at its end: stop asking.
        if (readNotifier) readNotifier->setEnabled(false);
        failUnsent(NetError{EPIPE, "the peer closed the connection"});
        if (!cancelled && !detached && onReceive) onReceive(ByteView(), true);
    }

    // The list is moved aside before the callbacks run, so they see no unsent data and a zero
    // offset.
    void failUnsent(const NetError& error) {
        auto pending = std::move(unsent);
        unsent.clear();
        unsentOffset = 0;
        for (auto& p : pending) complete(p.completion, error);
        if (writeNotifier) writeNotifier->setEnabled(false);
    }

    void teardown() { teardownSocket(true); }

    // May run more than once, since each resource is reset after its release. Notifiers go before
    // their descriptors are closed. With `graceful`, unsent bytes move to a LingeringSocket that
    // takes over `fd`; their completions still report ECANCELED, although the bytes may yet reach
    // the peer.
    void teardownSocket(bool graceful) {
        phase = Phase::closed;
        connectTimer.cancel();
        dropNotifier(connectNotifier);
        dropNotifier(readNotifier);
        dropNotifier(writeNotifier);
        if (connectFd >= 0) {
            ::close(connectFd);
            connectFd = -1;
        }
        if (adopted >= 0) {
            ::close(adopted);
            adopted = -1;
        }
        NetError error{ECANCELED, "the connection is closed"};
        if (fd >= 0) {
            // Bytes still waiting for room leave before the FIN, as a graceful close sends them.
            std::deque<Bytes> left;
            for (auto& p : unsent) left.push_back(std::move(p.data));
            // Saved first, because failUnsent() resets it to zero.
            const std::size_t offset = unsentOffset;
            failUnsent(error);
            if (graceful && !endDelivered && !left.empty())
                LingeringSocket::start(fd, std::move(left), offset,
                                       context ? context->parent() : nullptr, *queue);
            else
                ::close(fd);
            fd = -1;
        }
        abortLookup();
        if (context) {
            context->deleteLater();
            context = nullptr;
        }
        // Sends that never left the outbox are dropped with an error. Their completions run
        // outside the lock, since one that calls send() would otherwise deadlock on the mutex.
        std::vector<Pending> left;
        {
            std::lock_guard lock(mutex);
            left.swap(outbox);
        }
        for (auto& p : left) complete(p.completion, error);
    }

    // Releases everything first and reports afterwards. `waiting` is not final: a later cancel()
    // still reports `cancelled`. Only a cancel closes gracefully; a failure closes the socket at
    // once.
    void finish(TransportState state, const NetError* error) {
        // Read before the teardown, which sets the phase to `closed` in any case.
        bool wasClosed = phase == Phase::closed;
        teardownSocket(state == TransportState::cancelled);
        if (state == TransportState::waiting) {
            if (!wasClosed && !finalReported) report(state, error);
            return;
        }
        if (finalReported) return;
        finalReported = true;
        report(state, error);
    }

    void finishWith(TransportState state, NetError error) { finish(state, &error); }

    void cancelNow() { finish(TransportState::cancelled, nullptr); }

    // Runs a member function on the queue with a strong reference, so the core lives until the
    // task has run. Without a queue, before start, it does nothing.
    void post(void (Core::*method)()) {
        std::shared_ptr<Queue> q;
        {
            std::lock_guard lock(mutex);
            q = queue;
        }
        if (q) q->post([self = shared_from_this(), method] { ((*self).*method)(); });
    }
};

TcpTransport::TcpTransport(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Only stores the target; the lookup and the connection begin with start().
std::unique_ptr<TcpTransport> TcpTransport::connect(std::string host, std::uint16_t port,
                                                    bool ipv4Only) {
    auto core = std::make_shared<Core>();
    core->host = std::move(host);
    core->port = port;
    core->ipv4Only = ipv4Only;
    return std::unique_ptr<TcpTransport>(new TcpTransport(std::move(core)));
}

std::unique_ptr<TcpTransport> TcpTransport::adopt(int descriptor) {
    auto core = std::make_shared<Core>();
    core->adopted = descriptor;
    // Read now so that the owner can ask for the peer's address before starting the transport. No
    // lock is needed, as nobody else has the core yet.
    if (auto peer = SocketAddress::peerOf(descriptor)) {
        core->peerHost = peer->host();
        core->peerPort = peer->port();
    }
    return std::unique_ptr<TcpTransport>(new TcpTransport(std::move(core)));
}

// The flags are set first so that the queue's thread starts no further callbacks. Once started,
// the sockets belong to that thread and the teardown is posted there; otherwise only an adopted
// descriptor needs closing, which can happen here.
TcpTransport::~TcpTransport() {
    core_->detached = true;
    core_->cancelled = true;
    bool started;
    {
        std::lock_guard lock(core_->mutex);
        started = core_->started;
    }
    if (started) {
        core_->post(&Core::teardown);
    } else if (core_->adopted >= 0) {
        ::close(core_->adopted);
        core_->adopted = -1;
    }
}

void TcpTransport::setStateHandler(StateHandler handler) {
    std::lock_guard lock(core_->mutex);
    if (!core_->started) core_->onState = std::move(handler);
}

void TcpTransport::setReceiveHandler(ReceiveHandler handler) {
    std::lock_guard lock(core_->mutex);
    if (!core_->started) core_->onReceive = std::move(handler);
}

// A null queue or a second call is ignored. The task holds the core and not the transport, which
// may be destroyed before the task runs.
void TcpTransport::start(std::shared_ptr<Queue> queue) {
    if (!queue) return;
    {
        std::lock_guard lock(core_->mutex);
        if (core_->started) return;
        core_->started = true;
        core_->queue = queue;
    }
    queue->post([core = core_] { core->begin(); });
}

void TcpTransport::send(Bytes data, Completion completion) {
    bool post = false;
    {
        std::lock_guard lock(core_->mutex);
        core_->outbox.push_back({std::move(data), std::move(completion)});
        // Before start there is no queue to post to; the data waits and openSocket() drains it.
        if (core_->queue && !core_->drainPosted) {
            core_->drainPosted = true;
            post = true;
        }
    }
    // Outside the lock, because post() takes the same mutex.
    if (post) core_->post(&Core::drain);
}

// Only the first call posts anything. Before start there is no queue, and the flag alone makes
// begin() finish with `cancelled`.
void TcpTransport::cancel() {
    if (core_->cancelled.exchange(true)) return;
    core_->post(&Core::cancelNow);
}

std::string TcpTransport::remoteHost() const {
    std::lock_guard lock(core_->mutex);
    return core_->peerHost.empty() ? core_->host : core_->peerHost;
}

std::uint16_t TcpTransport::remotePort() const {
    std::lock_guard lock(core_->mutex);
    // Tests the host rather than the port, so that both getters answer from the same source.
    return core_->peerHost.empty() ? core_->port : core_->peerPort;
}

// ---- listener ----

struct TcpListener::Server final : QTcpServer {
    ConnectionHandler onConnection;
    FailureHandler onFailure;

  protected:
    // Hands over the bare descriptor so the connection can live on another thread.
    void incomingConnection(qintptr descriptor) override {
        // The transport owns the descriptor from here on; without a connection handler it is
        // destroyed on return and closes it.
        auto transport = TcpTransport::adopt(static_cast<int>(descriptor));
        if (onConnection) onConnection(std::move(transport));
    }
};

// Falls back to a port of the system's choice when the requested one fails. Port 0 already asks
// for that, so its failure is final.
Result<std::unique_ptr<TcpListener>, NetError> TcpListener::listen(std::uint16_t port,
                                                                   ConnectionHandler onConnection,
                                                                   FailureHandler onFailure) {
    auto server = std::make_unique<Server>();
    server->onConnection = std::move(onConnection);
    server->onFailure = std::move(onFailure);
    std::unique_ptr<TcpListener> listener(new TcpListener);
    if (server->listen(QHostAddress::Any, port)) {
        listener->gotRequestedPort_ = true;
    } else {
        // Saved before the second attempt, which would overwrite the server's error.
        NetError first{errnoFromQt(server->serverError()), server->errorString().toStdString()};
        if (port == 0 || !server->listen(QHostAddress::Any, 0)) return fail(first);
    }
    Server* raw = server.get();
    QObject::connect(raw, &QTcpServer::acceptError, raw, [raw](QAbstractSocket::SocketError e) {
        if (raw->onFailure)
            raw->onFailure(NetError{errnoFromQt(e), raw->errorString().toStdString()});
    });
    listener->server_ = server.release();
    return listener;
}

TcpListener::~TcpListener() { delete server_; }

std::uint16_t TcpListener::port() const { return server_->serverPort(); }

}  // namespace kv::net
