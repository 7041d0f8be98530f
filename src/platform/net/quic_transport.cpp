/*
 * Carries streams over QUIC for both ends: a listener that sorts the datagrams of one UDP socket
 * among many connections, and a client transport that drives one connection on its own socket.
 * Each end keeps its working state in an Engine run on one queue, and the connection calls back
 * into it to send, to wait for a writable socket and to announce its close. Packets are handed
 * over one by one, then afterReceive() follows once per batch. A closed connection is released by
 * a posted task, since the close can arrive from inside the connection's own calls.
 */
#include "platform/net/quic_transport.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QPointer>
#include <cerrno>
#include <unordered_map>

#include "platform/net/datagram_dispatch.h"
#include "platform/net/quic_adapter.h"

namespace kv::net {

namespace {

std::string routeKey(ByteView id) {
    return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

// Runs `task` on `queue` now: inline when already there.
void onQueue(Queue& queue, const Task& task) {
    if (queue.isCurrent())
        task();
    else
        queue.runSync(task);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Listener

struct QuicListener::Engine final : quic::ConnectionHost, std::enable_shared_from_this<Engine> {
    std::shared_ptr<Queue> queue;
    const Clock* clock = nullptr;
    Config config;
    Handlers handlers;
    std::shared_ptr<quic::ServerTls> tls;
    QPointer<QObject> context;
    std::unique_ptr<UdpSocket> socket;
    std::shared_ptr<SocketPort> datagrams;
    std::uint16_t port = 0;
    // Keyed by the raw bytes of a connection id; one connection can have several entries. The
    // pointers do not own: connectionClosed() removes them before the owner in `connections` is
    // dropped.
    std::unordered_map<std::string, quic::Connection*> routes;
    std::unordered_map<ConnectionId, std::shared_ptr<quic::Connection>> connections;
    // Weak, so a connection that ends while the socket is blocked is simply skipped in writable().
    std::vector<std::weak_ptr<quic::Connection>> waitingToWrite;
    // Connections that got a packet in the current batch, each listed once.
    std::vector<std::shared_ptr<quic::Connection>> touched;
    ConnectionId nextId = 1;
    bool shutDown = false;

    quic::ConnectionConfig connectionConfig() {
        return quic::ConnectionConfig{queue, clock, this, config.options};
    }

    // Posts a user handler: it never runs inside the engine, and not after the listener ended.
    template <class F>
    void notify(F f) {
        // The weak reference lets a queued handler outlive the engine harmlessly, and testing
        // shutDown when the task runs also drops handlers posted before shutdown().
        queue->post([w = weak_from_this(), f = std::move(f)]() mutable {
            auto self = w.lock();
            if (self && !self->shutDown) f(*self);
        });
    }

    void readable() {
        // A bounded number of batches per turn, so timers and posted work are not starved.
        for (int round = 0; round < 16 && !shutDown; ++round) {
            int error = 0;
            const auto& batch = socket->receive(error);
            if (batch.empty()) break;
            touched.clear();
            for (const auto& d : batch) handle(d);
            // Taken out of the member first, so the loop walks a list that no callback can change.
            // With ten datagrams, seven for one connection and three for another, receive() runs
            // ten times but afterReceive() only twice.
            auto list = std::move(touched);
            touched.clear();
            for (auto& c : list) c->afterReceive();
            if (!socket->mayHaveMore()) break;
        }
    }

    void touch(const std::shared_ptr<quic::Connection>& c) {
        if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
    }

    // Sorts one datagram: known connection ids go to their connection, non-QUIC data goes to the
    // datagram port, and the rest may begin a new connection.
    void handle(const UdpSocket::Datagram& d) {
        Bytes dcid = quic::Connection::destinationId(d.data, d.length);
        auto route = dcid.empty() ? routes.end() : routes.find(routeKey(dcid));
        // A known connection's packets go to it first: peers may grease the fixed bit.
        if (route == routes.end() && !isQuicDatagram(d.data, d.length)) {
            datagrams->deliver(d.remote, d.data, d.length);
            return;
        }
        // It looks like QUIC, but no destination id could be read from it, so there is nothing to
        // route by.
        if (dcid.empty()) return;
        if (route != routes.end()) {
            // The route leads to the owning shared_ptr through the tag. The tag is read at this
            // point, not when the route is stored, so a route may be registered before accept()
            // returns and the tag is set.
            auto it = connections.find(route->second->tag);
            if (it == connections.end()) return;
            it->second->receive(d.local, d.remote, d.data, d.length);
            touch(it->second);
            return;
        }
        auto unknown = quic::Connection::inspectUnknown(d.data, d.length);
        if (unknown.action == quic::UnknownPacket::Action::negotiateVersion) {
            // Answered without creating a connection or using up an id.
            socket->send(d.remote, d.local, unknown.versionNegotiation.data(),
                         unknown.versionNegotiation.size(), unknown.versionNegotiation.size());
            return;
        }
        if (unknown.action != quic::UnknownPacket::Action::accept) return;
        // Taken before accept() can fail, so ids may have gaps but are not reused. Late timers and
        // closeConnection() calls rely on that: an old id finds nothing rather than another
        // connection.
        ConnectionId id = nextId++;
        auto made =
            quic::Connection::accept(connectionConfig(), *tls, d.local, d.remote, d.data, d.length);
        if (!made) return;
        auto c = std::move(*made);
        // Must be set before receive(), because streamAccepted() and connectionClosed() report
        // under this tag.
        c->tag = id;
        connections[id] = c;
        // Posted before the first packet is processed, so it is queued ahead of any stream or
        // failure that this packet brings about.
        notify([id, host = d.remote.host(), port = d.remote.port()](Engine& e) {
            if (e.handlers.connection) e.handlers.connection(id, host, port);
        });
        // Timed from the first packet, so the handshake counts too: with the default of 8 seconds,
        // a connection that has no stream 8 seconds after its first packet is closed.
        queue->postAfter(config.streamDeadline, [w = weak_from_this(), id] {
            if (auto self = w.lock()) self->deadline(id);
        });
        c->receive(d.local, d.remote, d.data, d.length);
        touch(c);
    }

    void deadline(ConnectionId id) {
        auto it = connections.find(id);
        if (shutDown || it == connections.end()) return;
        // A copy of the owner, since the connection is still asked for its remote address after
        // close().
        auto c = it->second;
        if (c->isClosed() || c->hasStream()) return;
        c->close();
        // Called directly rather than through notify(): this already runs as a task of its own,
        // and the timer's lambda keeps the engine alive even if the handler destroys the listener.
        if (handlers.noStream) handlers.noStream(id, c->remote().host(), c->remote().port());
    }

    void writable() {
        // A connection that blocks again calls wantWritable(), which appends to waitingToWrite.
        // Moving the list out keeps this loop's iterators valid and saves the new entry for the
        // next round.
        auto list = std::move(waitingToWrite);
        waitingToWrite.clear();
        for (auto& w : list)
            if (auto c = w.lock()) c->socketWritable();
    }

    void closeConnection(ConnectionId id) {
        auto it = connections.find(id);
        if (it == connections.end()) return;
        auto c = it->second;
        c->close();
    }

    // The order matters. The flag goes first to silence user handlers, including the failures the
    // aborts report; the socket goes last, so the connections can still send while they abort.
    void shutdown() {
        shutDown = true;
        // The local map keeps every connection alive until the loop is done, while
        // connectionClosed() runs for them.
        auto all = std::move(connections);
        connections.clear();
        for (auto& [id, c] : all) c->abort(NetError{ECONNABORTED, "the QUIC listener closed"});
        routes.clear();
        datagrams->close();
        socket.reset();
        // The context may already have gone with the queue that owned it, in which case the
        // QPointer is null.
        if (context) context->deleteLater();
    }

    // ---- ConnectionHost ----

    UdpSocket::SendResult send(const SocketAddress& local, const SocketAddress& remote,
                               const std::uint8_t* data, std::size_t length,
                               std::size_t segment) override {
        if (!socket) return {0, EBADF};
        return socket->send(remote, local, data, length, segment);
    }

    void wantWritable(quic::Connection& c) override {
        waitingToWrite.push_back(c.weak_from_this());
        if (socket) socket->watchWritable(true);
    }

    void connectionIdIssued(quic::Connection& c, ByteView id) override {
        routes[routeKey(id)] = &c;
    }

    void connectionIdRetired(quic::Connection& c, ByteView id) override {
        // Erased only if the entry still belongs to this connection, because a later
        // connectionIdIssued() with the same bytes would have replaced it.
        auto it = routes.find(routeKey(id));
        if (it != routes.end() && it->second == &c) routes.erase(it);
    }

    void streamAccepted(quic::Connection& c, std::shared_ptr<quic::StreamCore> core) override {
        // Wrapped at once: a stream never handed out (the listener shut down first, or nobody
        // takes streams) is detached when the last copy of this task goes.
        auto stream = std::make_shared<std::unique_ptr<StreamTransport>>(
            std::make_unique<quic::StreamHandle>(std::move(core)));
        notify([id = c.tag, stream](Engine& e) {
            if (e.handlers.stream && *stream) e.handlers.stream(id, std::move(*stream));
        });
    }

    void connectionClosed(quic::Connection& c, quic::CloseKind kind,
                          const std::optional<NetError>& error) override {
        // Sweeps the whole table, as a connection may hold several ids, and does so now: after the
        // posted erase below these pointers would dangle.
        for (auto it = routes.begin(); it != routes.end();)
            it = it->second == &c ? routes.erase(it) : std::next(it);
        ConnectionId id = c.tag;
        // Released later: the connection is still on the call stack.
        queue->post([w = weak_from_this(), id] {
            if (auto self = w.lock()) self->connections.erase(id);
        });
        // Only failures reach the handler; other kinds of close end without a report. Address and
        // error are copied, since the connection may be gone when the task runs.
        if (kind == quic::CloseKind::failed && error)
            notify([id, host = c.remote().host(), port = c.remote().port(),
                    error = *error](Engine& e) {
                if (e.handlers.failed) e.handlers.failed(id, host, port, error);
            });
    }
};

// Checks the queue, the credentials and the address before opening anything. The socket is then
// opened on the queue, and its error is carried back through `error`.
Result<std::unique_ptr<QuicListener>, NetError> QuicListener::listen(std::shared_ptr<Queue> queue,
                                                                     const Clock& clock,
                                                                     Config config,
                                                                     Handlers handlers) {
    if (!queue) return fail(NetError{EINVAL, "no queue"});
    auto tls = quic::ServerTls::load(config.credentials);
    if (!tls) return fail(tls.error());
    QHostAddress address;
    if (!address.setAddress(QString::fromStdString(config.address)))
        return fail(NetError{EINVAL, "not a numeric address: " + config.address});

    auto engine = std::make_shared<Engine>();
    engine->queue = queue;
    engine->clock = &clock;
    engine->tls = std::move(*tls);
    engine->handlers = std::move(handlers);
    engine->config = std::move(config);
    // The TLS object has been loaded by now, so the engine does not keep another copy of the
    // private key.
    engine->config.credentials = {};
    std::optional<NetError> error;
    onQueue(*queue, [&] {
        engine->context = makeQueueContext(*queue);
        auto local = SocketAddress::fromQt(address, engine->config.port);
        auto socket = UdpSocket::open(local, nullptr, engine->context.data());
        if (!socket) {
            error = socket.error();
            // Without a socket the engine is never shut down, so the context has to be deleted
            // here.
            delete engine->context.data();
            return;
        }
        engine->socket = std::move(*socket);
        engine->socket->setSegmentationOffload(engine->config.options.segmentationOffload);
        // Read back from the socket, because a configured port of 0 lets the system choose one.
        engine->port = engine->socket->localAddress().port();
        // The engine owns the socket and the port that hold these lambdas; a strong reference in
        // them would form a cycle and keep the engine alive for good.
        std::weak_ptr<Engine> w = engine;
        engine->datagrams = std::make_shared<SocketPort>(
            queue, engine->port,
            [w](const SocketAddress& to, const std::uint8_t* data, std::size_t length) {
                auto e = w.lock();
                if (!e || !e->socket) return UdpSocket::SendResult{0, EBADF};
                // The segment size equals the length, so the data leaves as a single datagram.
                return e->socket->send(to, SocketAddress{}, data, length, length);
            });
        engine->socket->setReadHandler([w] {
            if (auto e = w.lock()) e->readable();
        });
        engine->socket->setWritableHandler([w] {
            if (auto e = w.lock()) e->writable();
        });
    });
    if (error) return fail(*error);
    std::unique_ptr<QuicListener> listener(new QuicListener);
    listener->engine_ = std::move(engine);
    return listener;
}

QuicListener::~QuicListener() {
    // The copy keeps the engine alive through shutdown(). The destructor waits for it, so no user
    // handler starts through notify() afterwards.
    auto engine = engine_;
    onQueue(*engine->queue, [engine] { engine->shutdown(); });
}

std::uint16_t QuicListener::port() const { return engine_->port; }

std::shared_ptr<DatagramPort> QuicListener::datagramPort() const { return engine_->datagrams; }

void QuicListener::closeConnection(ConnectionId id) {
    // Posted, so the call may come from inside a handler; if the listener ends first, the task
    // does nothing.
    engine_->queue->post([w = std::weak_ptr<Engine>(engine_), id] {
        if (auto e = w.lock()) e->closeConnection(id);
    });
}

// ---------------------------------------------------------------------------------------------
// Client

struct QuicClientTransport::Engine final : quic::ConnectionHost,
                                           std::enable_shared_from_this<Engine> {
    std::string host;
    std::uint16_t port = 0;
    quic::ClientTls tls;
    const Clock* clock = nullptr;
    QuicOptions options;
    std::shared_ptr<Queue> queue;
    std::shared_ptr<quic::StreamCore> stream;
    // Streams asked for before the connection exists; connectTo() opens them, or a failure is
    // reported to each.
    std::vector<std::shared_ptr<quic::StreamCore>> moreStreams;
    QPointer<QObject> context;
    std::unique_ptr<UdpSocket> socket;
    std::shared_ptr<quic::Connection> connection;
    // A deliberate reference to itself, so the connection can finish sending after the transport
    // is destroyed. end() breaks the cycle.
    std::shared_ptr<Engine> keepAlive;
    std::shared_ptr<UdpPort> adopted;
    bool ended = false;

    void begin() {
        if (stream->cancelRequested()) {
            end();
            return;
        }
        // Also marks that begin() has got this far: cancelled() ends the engine by itself only
        // once a context exists.
        context = makeQueueContext(*queue);
        QHostAddress numeric;
        if (numeric.setAddress(QString::fromStdString(host))) {
            connectTo(numeric);
            return;
        }
        if (adopted) {
            // A punched path's address comes from the peer: never looked up.
            failWith(NetError{EINVAL, "not a numeric address: " + host});
            return;
        }
        // Set only for names; a numeric host has already branched off above.
        tls.serverName = host;
        // The lookup callback holds only a weak reference, so without this the engine could vanish
        // before the answer arrives.
        keepAlive = shared_from_this();
        QHostInfo::lookupHost(QString::fromStdString(host), context.data(),
                              [w = weak_from_this()](const QHostInfo& info) {
                                  if (auto self = w.lock()) self->resolved(info);
                              });
    }

    void resolved(const QHostInfo& info) {
        auto all = info.addresses();
        if (info.error() != QHostInfo::NoError || all.isEmpty()) {
            unreachable(NetError{EHOSTUNREACH, "cannot resolve " + host});
            return;
        }
        // Prefers the first IPv4 address and otherwise takes the first of all. From IPv6, IPv4,
        // IPv6 the second is used; the others are not tried if it fails.
        QHostAddress chosen = all.front();
        for (const auto& a : all)
            if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                chosen = a;
                break;
            }
        connectTo(chosen);
    }

    // The main stream reports `waiting` rather than `failed`, yet the engine ends here: this
    // transport makes no further attempt, as start() works only once.
    void unreachable(const NetError& error) {
        stream->closeForSending(error);
        stream->reportState(TransportState::waiting, error);
        for (auto& s : moreStreams) s->reportState(TransportState::failed, error);
        end();
    }

    void failWith(const NetError& error) {
        stream->closeForSending(error);
        stream->reportState(TransportState::failed, error);
        for (auto& s : moreStreams) s->reportState(TransportState::failed, error);
        end();
    }

    void connectTo(const QHostAddress& address) {
        // Checked again because a cancel may have come in during the lookup.
        if (stream->cancelRequested()) {
            end();
            return;
        }
        auto remote = SocketAddress::fromQt(address, port);
        // The wildcard address must be of the remote's family; port 0 lets the system pick a free
        // one.
        auto local = SocketAddress::fromQt(address.protocol() == QAbstractSocket::IPv4Protocol
                                               ? QHostAddress(QHostAddress::AnyIPv4)
                                               : QHostAddress(QHostAddress::AnyIPv6),
                                           0);
        auto opened = adopted ? UdpSocket::adopt(adopted->takeDescriptor(), &remote, context.data())
                              : UdpSocket::open(local, &remote, context.data());
        adopted.reset();
        if (!opened) {
            failWith(opened.error());
            return;
        }
        // Needed before the connection exists, since send() answers EBADF without a socket.
        socket = std::move(*opened);
        socket->setSegmentationOffload(options.segmentationOffload);
        std::weak_ptr<Engine> w = weak_from_this();
        socket->setReadHandler([w] {
            if (auto e = w.lock()) e->readable();
        });
        socket->setWritableHandler([w] {
            if (auto e = w.lock())
                if (e->connection) e->connection->socketWritable();
        });
        // Replaces the host name set in the constructor with the numeric address in use.
        stream->setRemote(remote.host(), remote.port());
        quic::ConnectionConfig config{queue, clock, this, options};
        auto made = quic::Connection::connect(config, tls, socket->localAddress(), remote, stream);
        if (!made) {
            failWith(made.error());
            return;
        }
        connection = std::move(*made);
        keepAlive = shared_from_this();
        for (auto& s : moreStreams) connection->openStream(s);
        moreStreams.clear();
        // Comes after the waiting streams are opened, so they are known to the connection at its
        // first flush here.
        connection->flush();
    }

    void readable() {
        // The state is tested again each round, since a received packet or afterReceive() can
        // close the connection.
        for (int round = 0; round < 16 && connection && !connection->isClosed(); ++round) {
            int error = 0;
            const auto& batch = socket->receive(error);
            // The client socket has a single peer, so a receive error concerns this connection and
            // is passed to it; the listener's loop does not do this.
            if (error) {
                connection->socketFailed(error);
                return;
            }
            if (batch.empty()) break;
            for (const auto& d : batch)
                if (d.length > 0) connection->receive(d.local, d.remote, d.data, d.length);
            connection->afterReceive();
            if (!socket->mayHaveMore()) break;
        }
    }

    void openExtra(std::shared_ptr<quic::StreamCore> s) {
        if (connection)
            connection->openStream(std::move(s));
        else
            moreStreams.push_back(std::move(s));
    }

    // With a stream open this does nothing, and the stream finishes by its own cancel or detach.
    // Without a connection it ends a pending lookup; before begin() has made a context it leaves
    // the matter to begin().
    void cancelled() {
        // Before the stream exists there is nothing to finish sending.
        if (connection && !connection->hasStream()) connection->close();
        if (!connection && !ended && context) end();
    }

    // Reached from failures, cancels and the connection's close, so only the first call counts.
    // The release is posted because the socket or connection may be on the call stack, and `keep`
    // holds the engine until keepAlive is cleared.
    void end() {
        if (ended) return;
        ended = true;
        queue->post([keep = shared_from_this()] {
            keep->socket.reset();
            keep->connection.reset();
            if (keep->context) keep->context->deleteLater();
            keep->keepAlive.reset();
        });
    }

    UdpSocket::SendResult send(const SocketAddress& local, const SocketAddress& remote,
                               const std::uint8_t* data, std::size_t length,
                               std::size_t segment) override {
        if (!socket) return {0, EBADF};
        return socket->send(remote, local, data, length, segment);
    }

    void wantWritable(quic::Connection&) override {
        if (socket) socket->watchWritable(true);
    }

    void connectionClosed(quic::Connection&, quic::CloseKind,
                          const std::optional<NetError>&) override {
        end();
    }
};

QuicClientTransport::QuicClientTransport(std::string host, std::uint16_t port,
                                         std::optional<Bytes> pinnedCertificateHash,
                                         const Clock& clock, QuicOptions options)
    : stream_(std::make_shared<quic::StreamCore>()), engine_(std::make_shared<Engine>()) {
    stream_->setRemote(host, port);
    engine_->host = std::move(host);
    engine_->port = port;
    engine_->tls.pinnedCertificateHash = std::move(pinnedCertificateHash);
    engine_->clock = &clock;
    engine_->options = options;
    engine_->stream = stream_;
}

QuicClientTransport::QuicClientTransport(std::shared_ptr<UdpPort> socket, std::string host,
                                         std::uint16_t port,
                                         std::optional<Bytes> pinnedCertificateHash,
                                         const Clock& clock, QuicOptions options)
    : QuicClientTransport(std::move(host), port, std::move(pinnedCertificateHash), clock, options) {
    engine_->adopted = std::move(socket);
}

// The engine may outlive this object through the posted task and keepAlive. A transport that was
// never started has no queue and nothing to wind down.
QuicClientTransport::~QuicClientTransport() {
    stream_->detach();
    std::shared_ptr<Queue> queue;
    {
        std::lock_guard lock(mutex_);
        queue = queue_;
    }
    if (queue) queue->post([e = engine_] { e->cancelled(); });
}

void QuicClientTransport::setStateHandler(StateHandler handler) {
    stream_->setStateHandler(std::move(handler));
}

void QuicClientTransport::setReceiveHandler(ReceiveHandler handler) {
    stream_->setReceiveHandler(std::move(handler));
}

void QuicClientTransport::start(std::shared_ptr<Queue> queue) {
    if (!queue) return;
    {
        std::lock_guard lock(mutex_);
        // Only the first start counts; the lock also lets cancel() read queue_ from another
        // thread.
        if (queue_) return;
        queue_ = queue;
    }
    engine_->queue = queue;
    // The stream is started before begin() is posted, because begin() may report a failure through
    // it.
    stream_->start(queue);
    queue->post([e = engine_] { e->begin(); });
}

void QuicClientTransport::send(Bytes data, Completion completion) {
    stream_->send(std::move(data), std::move(completion));
}

void QuicClientTransport::cancel() {
    // Comes before the post, since begin() and connectTo() ask the stream whether a cancel was
    // requested.
    stream_->cancel();
    std::shared_ptr<Queue> queue;
    {
        std::lock_guard lock(mutex_);
        queue = queue_;
    }
    if (queue) queue->post([e = engine_] { e->cancelled(); });
}

std::string QuicClientTransport::remoteHost() const { return stream_->remoteHost(); }
std::uint16_t QuicClientTransport::remotePort() const { return stream_->remotePort(); }

// Call it after start(): the core reaches the engine only through the queue. If the connection is
// not there yet, openExtra() keeps the core until it is.
std::unique_ptr<StreamTransport> QuicTestAccess::openSecondStream(QuicClientTransport& t) {
    auto core = std::make_shared<quic::StreamCore>();
    std::shared_ptr<Queue> queue;
    {
        std::lock_guard lock(t.mutex_);
        queue = t.queue_;
    }
    if (queue) queue->post([e = t.engine_, core] { e->openExtra(core); });
    return std::make_unique<quic::StreamHandle>(core);
}

}  // namespace kv::net
