#pragma once

// The QUIC engine behind QuicListener and QuicClientTransport. ngtcp2 and GnuTLS appear only in
// quic_adapter.cpp; this header is internal to the folder (and its tests).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/quic_transport.h"
#include "platform/net/socket_util.h"
#include "platform/net/udp_socket.h"

namespace kv::net::quic {

class Connection;

// One QUIC stream as its owner sees it. The owner's calls come from any thread; the engine's
// calls come from the engine's queue; the owner's handlers run on the queue given to start(),
// in the order the engine produced the events (events before start() wait for it).
class StreamCore : public std::enable_shared_from_this<StreamCore> {
  public:
    using StateHandler = StreamTransport::StateHandler;
    using ReceiveHandler = StreamTransport::ReceiveHandler;
    using Completion = StreamTransport::Completion;
    struct Outgoing {
        Bytes data;
        Completion completion;
    };

    // ---- owner side ----
    void setStateHandler(StateHandler handler);
    void setReceiveHandler(ReceiveHandler handler);
    void start(std::shared_ptr<Queue> queue);
    void send(Bytes data, Completion completion);
    void cancel();
    // The owner let go: nothing reaches it any more, and the stream ends as on cancel().
    void detach();
    std::string remoteHost() const;
    std::uint16_t remotePort() const;
    void setRemote(std::string host, std::uint16_t port);

    // ---- engine side, on the engine's queue ----
    void bind(std::shared_ptr<Queue> engineQueue, std::weak_ptr<Connection> connection,
              std::int64_t streamId);
    std::vector<Outgoing> takeOutbox();
    bool cancelRequested() const { return cancelled_; }
    void reportState(TransportState state, std::optional<NetError> error = std::nullopt);
    void deliver(Bytes data);
    void deliverEnd();
    void complete(Completion completion, std::optional<NetError> error);
    // Sends from now on complete at once with `error`.
    void closeForSending(NetError error);

  private:
    void dispatch(std::function<void()> task);
    void postToEngine(void (Connection::*method)(std::int64_t));

    mutable std::mutex mutex_;
    StateHandler onState_;
    ReceiveHandler onReceive_;
    std::shared_ptr<Queue> queue_;
    bool started_ = false;
    std::vector<std::function<void()>> early_;
    std::vector<Outgoing> outbox_;
    bool writePosted_ = false;
    std::shared_ptr<Queue> engineQueue_;
    std::weak_ptr<Connection> connection_;
    std::int64_t streamId_ = -1;
    std::optional<NetError> sendError_;
    std::string remoteHost_;
    std::uint16_t remotePort_ = 0;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> detached_{false};
    // Owner's queue only.
    bool finalReported_ = false;
};

// A StreamTransport over a StreamCore: what the listener hands out.
class StreamHandle final : public StreamTransport {
  public:
    explicit StreamHandle(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}
    ~StreamHandle() override { core_->detach(); }
    void setStateHandler(StateHandler handler) override {
        core_->setStateHandler(std::move(handler));
    }
    void setReceiveHandler(ReceiveHandler handler) override {
        core_->setReceiveHandler(std::move(handler));
    }
    void start(std::shared_ptr<Queue> queue) override { core_->start(std::move(queue)); }
    void send(Bytes data, Completion completion = {}) override {
        core_->send(std::move(data), std::move(completion));
    }
    void cancel() override { core_->cancel(); }
    std::string remoteHost() const override { return core_->remoteHost(); }
    std::uint16_t remotePort() const override { return core_->remotePort(); }

  private:
    std::shared_ptr<StreamCore> core_;
};

// The server's certificate and key, loaded once and shared by its connections.
class ServerTls {
  public:
    static Result<std::shared_ptr<ServerTls>, NetError> load(const QuicServerCredentials& c);
    ~ServerTls();
    struct Impl;
    std::unique_ptr<Impl> impl;
};

struct ClientTls {
    std::optional<Bytes> pinnedCertificateHash;
    std::string serverName;  // empty for a numeric host
};

enum class CloseKind {
    peerEnded,    // the peer closed without an error
    local,        // this side closed it
    unreachable,  // nothing answered at the address
    failed,
};

// What a connection needs from the socket owner. Calls come on the engine's queue; all but the
// connection-ID ones come from outside ngtcp2. The owner must not destroy the connection from
// within them.
class ConnectionHost {
  public:
    virtual ~ConnectionHost() = default;
    virtual UdpSocket::SendResult send(const SocketAddress& local, const SocketAddress& remote,
                                       const std::uint8_t* data, std::size_t length,
                                       std::size_t segment) = 0;
    virtual void wantWritable(Connection& connection) = 0;
    virtual void connectionIdIssued(Connection&, ByteView) {}
    virtual void connectionIdRetired(Connection&, ByteView) {}
    virtual void streamAccepted(Connection&, std::shared_ptr<StreamCore>) {}
    virtual void connectionClosed(Connection& connection, CloseKind kind,
                                  const std::optional<NetError>& error) = 0;
};

struct ConnectionConfig {
    std::shared_ptr<Queue> queue;
    const Clock* clock = nullptr;
    ConnectionHost* host = nullptr;
    QuicOptions options;
};

// What the server does with a datagram whose destination connection ID it does not know.
struct UnknownPacket {
    enum class Action { drop, accept, negotiateVersion } action = Action::drop;
    Bytes dcid;
    Bytes versionNegotiation;  // the reply, for negotiateVersion
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    static constexpr std::size_t kConnectionIdLength = 16;

    // The destination connection ID of a datagram, as a routing key; empty when unreadable.
    static Bytes destinationId(const std::uint8_t* data, std::size_t length);
    static UnknownPacket inspectUnknown(const std::uint8_t* data, std::size_t length);

    static Result<std::shared_ptr<Connection>, NetError> accept(
        const ConnectionConfig& config, const ServerTls& tls, const SocketAddress& local,
        const SocketAddress& remote, const std::uint8_t* packet, std::size_t length);
    static Result<std::shared_ptr<Connection>, NetError> connect(
        const ConnectionConfig& config, const ClientTls& tls, const SocketAddress& local,
        const SocketAddress& remote, std::shared_ptr<StreamCore> firstStream);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::uint64_t tag = 0;
    const SocketAddress& remote() const;
    bool isClosed() const;
    bool hasStream() const;

    // Feed datagrams, then call afterReceive() once for the batch.
    void receive(const SocketAddress& local, const SocketAddress& remote, const std::uint8_t* data,
                 std::size_t length);
    void afterReceive();
    void flush();
    void socketWritable() { flush(); }
    // A socket error such as an ICMP refusal.
    void socketFailed(int error);
    // Client: opens another stream once the handshake allows it.
    void openStream(std::shared_ptr<StreamCore> stream);
    // Closes without an error to the peer; streams report `cancelled`.
    void close();
    // Closes with `kind` (failed: an internal error to the peer); streams report `error`.
    void abort(const NetError& error);

    // From StreamCore, on the engine's queue.
    void streamHasData(std::int64_t id);
    void streamCancelled(std::int64_t id);
    // The owner has the bytes of `data`; the buffer itself comes back for reuse.
    void streamConsumed(std::int64_t id, Bytes data);

    struct Impl;

  private:
    Connection();
    std::unique_ptr<Impl> d_;
};

}  // namespace kv::net::quic

namespace kv::net {

// Lets tests reach what the public interface hides.
struct QuicTestAccess {
    // A second stream on the client's connection, started on the transport's queue.
    static std::unique_ptr<StreamTransport> openSecondStream(QuicClientTransport& transport);
};

}  // namespace kv::net
