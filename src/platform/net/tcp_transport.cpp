#include "platform/net/tcp_transport.h"

#include <arpa/inet.h>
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
#include <QTcpSocket>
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

constexpr std::size_t kReadChunk = 256 * 1024;

bool isUnreachable(int code) {
    return code == ECONNREFUSED || code == ENETUNREACH || code == EHOSTUNREACH ||
           code == EHOSTDOWN || code == ENETDOWN;
}

void applyTcpParameters(int fd) {
    auto set = [fd](int level, int name, int value) {
        ::setsockopt(fd, level, name, &value, sizeof value);
    };
    set(IPPROTO_TCP, TCP_NODELAY, 1);
    set(SOL_SOCKET, SO_KEEPALIVE, 1);
    set(IPPROTO_TCP, TCP_KEEPIDLE, TcpParameters::keepAliveIdleSeconds);
    set(IPPROTO_TCP, TCP_KEEPINTVL, TcpParameters::keepAliveIntervalSeconds);
    set(IPPROTO_TCP, TCP_KEEPCNT, TcpParameters::keepAliveCount);
}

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

// Everything of one transport. Handlers, the socket and the bookkeeping of writes belong to the
// queue's thread; the outbox, the queue pointer and the peer's address are shared under `mutex`.
struct TcpTransport::Core : std::enable_shared_from_this<Core> {
    struct Pending {
        Bytes data;
        Completion completion;
    };
    // Bytes handed to Qt stay here until Qt reports them written: Qt's buffer only refers to
    // them.
    struct InFlight {
        std::uint64_t end;
        Bytes data;
        Completion completion;
    };
    // Keeps bytes alive for as long as the socket whose buffer may still refer to them.
    struct Retained : QObject {
        std::deque<Bytes> data;
    };
    enum class Phase { idle, connecting, open, closed };

    std::string host;
    std::uint16_t port = 0;
    bool ipv4Only = false;
    int adopted = -1;

    StateHandler onState;
    ReceiveHandler onReceive;

    mutable std::mutex mutex;
    std::shared_ptr<Queue> queue;
    std::vector<Pending> outbox;
    bool drainPosted = false;
    bool started = false;
    std::string peerHost;
    std::uint16_t peerPort = 0;

    std::atomic<bool> cancelled{false};
    std::atomic<bool> detached{false};

    Phase phase = Phase::idle;
    QPointer<QObject> context;
    QPointer<QTcpSocket> socket;
    QPointer<Retained> retained;
    QPointer<QSocketNotifier> connectNotifier;
    int connectFd = -1;
    std::vector<QHostAddress> candidates;
    std::size_t nextCandidate = 0;
    std::optional<NetError> lastConnectError;
    TimerHandle connectTimer;
    std::deque<InFlight> inFlight;
    std::uint64_t bytesQueued = 0;
    std::uint64_t bytesWritten = 0;
    bool finalReported = false;
    bool endDelivered = false;
    bool closing = false;
    Bytes readBuffer;

    ~Core() {
        if (adopted >= 0) ::close(adopted);
        if (connectFd >= 0) ::close(connectFd);
        if (context) context->deleteLater();
    }

    std::weak_ptr<Core> weak() { return weak_from_this(); }

    // Takes a pointer rather than an optional: copying an empty optional<NetError> trips GCC
    // 12's maybe-uninitialized warning.
    void report(TransportState state, const NetError* error = nullptr) {
        if (detached || !onState) return;
        if (error)
            onState(state, *error);
        else
            onState(state, std::nullopt);
    }

    void begin() {
        if (cancelled) {
            finish(TransportState::cancelled, nullptr);
            return;
        }
        context = makeQueueContext(*queue);
        report(TransportState::preparing);
        if (adopted >= 0) {
            int fd = adopted;
            adopted = -1;
            applyTcpParameters(fd);
            openSocket(fd);
            return;
        }
        phase = Phase::connecting;
        connectTimer = queue->postAfter(TcpParameters::connectTimeout, [w = weak()] {
            if (auto self = w.lock()) self->connectTimedOut();
        });
        QHostAddress numeric;
        if (numeric.setAddress(QString::fromStdString(host))) {
            addressesFound({numeric});
            return;
        }
        QHostInfo::lookupHost(QString::fromStdString(host), context.data(),
                              [w = weak()](const QHostInfo& info) {
                                  if (auto self = w.lock()) self->resolved(info);
                              });
    }

    void resolved(const QHostInfo& info) {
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

    void tryNextAddress() {
        while (nextCandidate < candidates.size()) {
            const QHostAddress& address = candidates[nextCandidate++];
            auto target = SocketAddress::fromQt(address, port);
            int fd = ::socket(target.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                lastConnectError = errnoError(errno, "socket");
                continue;
            }
            applyTcpParameters(fd);
            if (::connect(fd, target.sockaddr(), target.length) == 0) {
                openSocket(fd);
                return;
            }
            if (errno == EINPROGRESS) {
                connectFd = fd;
                connectNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, context.data());
                QObject::connect(connectNotifier.data(), &QSocketNotifier::activated,
                                 context.data(), [w = weak()] {
                                     if (auto self = w.lock()) self->connectFinished();
                                 });
                return;
            }
            lastConnectError = errnoError(errno, "connect to " + target.toString());
            ::close(fd);
        }
        NetError error = lastConnectError.value_or(NetError{EHOSTUNREACH, "nothing to connect"});
        finishWith(isUnreachable(error.code) ? TransportState::waiting : TransportState::failed,
                   std::move(error));
    }

    void connectFinished() {
        if (connectNotifier) {
            connectNotifier->setEnabled(false);
            connectNotifier->deleteLater();
            connectNotifier = nullptr;
        }
        int fd = connectFd;
        connectFd = -1;
        if (fd < 0 || phase != Phase::connecting) return;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error == 0) {
            openSocket(fd);
            return;
        }
        lastConnectError = errnoError(
            error, "connect to " + candidates[nextCandidate - 1].toString().toStdString());
        ::close(fd);
        tryNextAddress();
    }

    void connectTimedOut() {
        if (phase != Phase::connecting) return;
        finishWith(TransportState::failed,
                   NetError{ETIMEDOUT, "connection to " + host + " timed out after 8 s"});
    }

    void openSocket(int fd) {
        connectTimer.cancel();
        auto* s = new QTcpSocket(context.data());
        if (!s->setSocketDescriptor(fd, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
            ::close(fd);
            NetError error{EBADF, "cannot use the socket: " + s->errorString().toStdString()};
            delete s;
            finishWith(TransportState::failed, std::move(error));
            return;
        }
        socket = s;
        phase = Phase::open;
        {
            std::lock_guard lock(mutex);
            peerHost = s->peerAddress().toString().toStdString();
            peerPort = s->peerPort();
        }
        QObject* ctx = context.data();
        QObject::connect(s, &QTcpSocket::readyRead, ctx, [w = weak()] {
            if (auto self = w.lock()) self->readAvailable();
        });
        // Unlike bytesWritten, this one is not skipped when Qt writes from inside a handler.
        QObject::connect(s, &QTcpSocket::channelBytesWritten, ctx, [w = weak()](int, qint64 n) {
            if (auto self = w.lock()) self->written(n);
        });
        QObject::connect(s, &QTcpSocket::errorOccurred, ctx,
                         [w = weak()](QAbstractSocket::SocketError e) {
                             if (auto self = w.lock()) self->socketError(e);
                         });
        QObject::connect(s, &QTcpSocket::disconnected, ctx, [w = weak()] {
            if (auto self = w.lock()) self->peerClosed();
        });
        report(TransportState::ready);
        drain();
    }

    void drain() {
        std::vector<Pending> batch;
        {
            std::lock_guard lock(mutex);
            drainPosted = false;
            if (phase == Phase::idle || phase == Phase::connecting) return;
            batch.swap(outbox);
        }
        for (auto& p : batch) {
            const auto size = static_cast<qint64>(p.data.size());
            qint64 n = -1;
            if (phase == Phase::open && socket && !endDelivered &&
                socket->state() == QAbstractSocket::ConnectedState)
                // A QByteArray write makes Qt keep a reference instead of a copy (Qt 6).
                n = socket->write(
                    QByteArray::fromRawData(reinterpret_cast<const char*>(p.data.data()), size));
            if (n != size) {
                complete(p.completion, NetError{EPIPE, "the connection is closed"});
                continue;
            }
            bytesQueued += p.data.size();
            inFlight.push_back({bytesQueued, std::move(p.data), std::move(p.completion)});
        }
        // To the kernel now rather than on the next turn of the loop; completions may run from
        // inside.
        if (socket && socket->bytesToWrite() > 0) socket->flush();
        completeWritten();
    }

    void complete(Completion& completion, const NetError& error) {
        if (completion && !detached) completion(error);
    }

    void written(qint64 n) {
        bytesWritten += static_cast<std::uint64_t>(n);
        completeWritten();
    }

    void completeWritten() {
        while (!inFlight.empty() && inFlight.front().end <= bytesWritten) {
            Completion c = std::move(inFlight.front().completion);
            inFlight.pop_front();
            if (c && !detached) c(std::nullopt);
        }
    }

    void readAvailable() {
        if (readBuffer.empty()) readBuffer.resize(kReadChunk);
        // Bounded, so one busy connection leaves the queue's other work its turn; the notifier
        // fires again for the rest.
        for (int round = 0; round < 64 && socket; ++round) {
            qint64 n = socket->read(reinterpret_cast<char*>(readBuffer.data()),
                                    static_cast<qint64>(readBuffer.size()));
            if (n == 0) return;
            if (n < 0) {
                if (socket->error() == QAbstractSocket::RemoteHostClosedError)
                    peerClosed();
                else
                    socketError(socket->error());
                return;
            }
            if (!cancelled && !detached && onReceive)
                onReceive(ByteView(readBuffer.data(), static_cast<std::size_t>(n)), false);
        }
    }

    void socketError(QAbstractSocket::SocketError e) {
        if (phase != Phase::open || endDelivered) return;
        // Qt reports an orderly close and a reset alike as RemoteHostClosedError.
        if (e == QAbstractSocket::RemoteHostClosedError) {
            peerClosed();
            return;
        }
        NetError error{errnoFromQt(e),
                       socket ? socket->errorString().toStdString() : "socket error"};
        finishWith(TransportState::failed, std::move(error));
    }

    void peerClosed() {
        if (phase != Phase::open || endDelivered || closing) return;
        closing = true;
        readAvailable();  // what Qt still holds comes before the end
        closing = false;
        if (endDelivered || phase != Phase::open) return;
        endDelivered = true;
        failInFlight(NetError{EPIPE, "the peer closed the connection"});
        if (!cancelled && !detached && onReceive) onReceive(ByteView(), true);
    }

    // The bytes stay with the socket; only their completions are settled.
    void failInFlight(const NetError& error) {
        auto pending = std::move(inFlight);
        inFlight.clear();
        for (auto& f : pending) {
            complete(f.completion, error);
            retain(std::move(f.data));
        }
    }

    void retain(Bytes data) {
        if (!socket || data.empty()) return;
        if (!retained) {
            retained = new Retained;
            retained->setParent(socket.data());
        }
        retained->data.push_back(std::move(data));
    }

    // Bytes still in Qt's buffer leave before the FIN, as a graceful close would send them; a
    // peer that takes more than a few seconds to read them is cut off.
    void lingerClose(QTcpSocket* s) {
        s->setParent(context ? context->parent() : nullptr);
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        QPointer<QTcpSocket> guard(s);
        queue->postAfter(std::chrono::seconds(5), [guard] {
            if (!guard) return;
            guard->abort();
            guard->deleteLater();
        });
        s->disconnectFromHost();
    }

    void teardown() { teardownSocket(true); }

    void teardownSocket(bool graceful) {
        phase = Phase::closed;
        connectTimer.cancel();
        if (connectNotifier) {
            connectNotifier->setEnabled(false);
            connectNotifier->deleteLater();
            connectNotifier = nullptr;
        }
        if (connectFd >= 0) {
            ::close(connectFd);
            connectFd = -1;
        }
        if (adopted >= 0) {
            ::close(adopted);
            adopted = -1;
        }
        NetError error{ECANCELED, "the connection is closed"};
        failInFlight(error);
        if (socket) {
            QObject::disconnect(socket.data(), nullptr, context.data(), nullptr);
            if (graceful && socket->state() == QAbstractSocket::ConnectedState &&
                socket->bytesToWrite() > 0) {
                lingerClose(socket.data());
            } else {
                socket->abort();
                socket->deleteLater();
            }
            socket = nullptr;
        }
        if (context) {
            context->deleteLater();
            context = nullptr;
        }
        std::vector<Pending> left;
        {
            std::lock_guard lock(mutex);
            left.swap(outbox);
        }
        for (auto& p : left) complete(p.completion, error);
    }

    void finish(TransportState state, const NetError* error) {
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
    if (auto peer = SocketAddress::peerOf(descriptor)) {
        core->peerHost = peer->host();
        core->peerPort = peer->port();
    }
    return std::unique_ptr<TcpTransport>(new TcpTransport(std::move(core)));
}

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
        if (core_->queue && !core_->drainPosted) {
            core_->drainPosted = true;
            post = true;
        }
    }
    if (post) core_->post(&Core::drain);
}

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
    return core_->peerHost.empty() ? core_->port : core_->peerPort;
}

// ---- listener ----

struct TcpListener::Server final : QTcpServer {
    ConnectionHandler onConnection;
    FailureHandler onFailure;

  protected:
    // Hands over the bare descriptor so the connection can live on another thread.
    void incomingConnection(qintptr descriptor) override {
        auto transport = TcpTransport::adopt(static_cast<int>(descriptor));
        if (onConnection) onConnection(std::move(transport));
    }
};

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
