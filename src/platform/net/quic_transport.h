#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/transport.h"
#include "platform/runtime/result.h"

namespace kv {
class Clock;
}

namespace kv::net {

namespace quic {
class StreamCore;
}

// The application protocol both ends of a peer-protocol QUIC connection insist on.
inline constexpr std::string_view kQuicAlpn = "korvaline/1";

// QUIC v1 over TLS 1.3.
struct QuicOptions {
    // Silence after which the connection closes (the smaller of both ends' values applies).
    Duration idleTimeout = std::chrono::seconds(20);
    // The handshake must finish within this, or the connection fails with ETIMEDOUT.
    Duration handshakeTimeout = std::chrono::seconds(8);
    // Flow-control windows granted to the peer: room for 64 KiB video records at high rates.
    std::uint64_t streamWindow = 16u << 20;
    std::uint64_t connectionWindow = 32u << 20;
    // Zero: no keep-alive packets.
    Duration keepAlive = Duration::zero();
    // Segmentation offload for bursts of packets, when the kernel has it.
    bool segmentationOffload = true;
};

// The server's TLS identity: its certificate (X.509, DER) and private key (PKCS#8 or SEC1 DER,
// or the bare 32-byte P-256 scalar of the certificate's key).
struct QuicServerCredentials {
    Bytes certificateDer;
    Bytes privateKey;
};

// How the failures of a QUIC stream read in its state handler:
//   waiting  ECONNREFUSED  nothing listens at the server's address (ICMP port unreachable)
//   failed   ETIMEDOUT     handshake limit or idle timeout
//   failed   EACCES        the server's certificate does not match the pinned hash
//   failed   EPROTO        TLS or QUIC protocol failure (no common ALPN, ...)
//   failed   ECONNRESET    the peer closed the connection with an error, or reset the stream
//   failed   ECONNABORTED  the listener carrying the connection went away
// The peer closing its stream, or its whole connection without an error, reaches the receive
// handler as `end`. cancel() sends what was queued, ends the stream and closes the connection
// once the peer has it (or after a short linger).

// One peer-protocol stream to a QUIC server: one connection with one bidirectional stream,
// opened by this side once the handshake is done. The UDP socket and the connection live on the
// queue given to start(); timers use that queue and `clock` (which must outlive the transport).
class QuicClientTransport final : public StreamTransport {
  public:
    // `pinnedCertificateHash`: SHA-256 of the server's certificate (DER); any other certificate
    // fails the connection. Without it any certificate is accepted: the peer protocol
    // authenticates the server itself.
    QuicClientTransport(std::string host, std::uint16_t port,
                        std::optional<Bytes> pinnedCertificateHash, const Clock& clock,
                        QuicOptions options = {});
    ~QuicClientTransport() override;
    QuicClientTransport(const QuicClientTransport&) = delete;
    QuicClientTransport& operator=(const QuicClientTransport&) = delete;

    void setStateHandler(StateHandler handler) override;
    void setReceiveHandler(ReceiveHandler handler) override;
    void start(std::shared_ptr<Queue> queue) override;
    void send(Bytes data, Completion completion = {}) override;
    void cancel() override;
    std::string remoteHost() const override;
    std::uint16_t remotePort() const override;

    struct Engine;

  private:
    friend struct QuicTestAccess;
    std::shared_ptr<quic::StreamCore> stream_;
    std::shared_ptr<Engine> engine_;
    mutable std::mutex mutex_;
    std::shared_ptr<Queue> queue_;
};

// QUIC listener on a UDP port: each connection's first bidirectional stream opened by the
// client becomes a StreamTransport; later streams of that connection are reset, and each one
// reset gives the client room for another, so no number of them breaks the connection. All
// connections, the socket and the handlers live on the listener's queue; the streams handed
// out run on the queues their owners start them on.
class QuicListener {
  public:
    using ConnectionId = std::uint64_t;
    struct Handlers {
        // A client began a connection (its handshake is under way).
        std::function<void(ConnectionId, const std::string& host, std::uint16_t port)> connection;
        // The connection's first stream, not started yet.
        std::function<void(ConnectionId, std::unique_ptr<StreamTransport>)> stream;
        // No stream came within `streamDeadline`; the connection has been closed.
        std::function<void(ConnectionId, const std::string& host, std::uint16_t port)> noStream;
        // The connection failed (handshake, idle timeout, peer error); its stream, if it was
        // handed out, reports the failure too. The peer's address comes along, since its
        // session may have ended (and been forgotten) first.
        std::function<void(ConnectionId, const std::string& host, std::uint16_t port,
                           const NetError&)>
            failed;
    };
    struct Config {
        std::uint16_t port = 0;
        // Numeric local address; IPv4 "any" by default.
        std::string address = "0.0.0.0";
        QuicServerCredentials credentials;
        QuicOptions options;
        Duration streamDeadline = std::chrono::seconds(8);
    };

    // Binds at once (no other port is tried) and serves on `queue`; call it on that queue.
    // `clock` must outlive the listener.
    static Result<std::unique_ptr<QuicListener>, NetError> listen(std::shared_ptr<Queue> queue,
                                                                  const Clock& clock, Config config,
                                                                  Handlers handlers);
    // Closes every connection at once; on the listener's queue.
    ~QuicListener();
    QuicListener(const QuicListener&) = delete;
    QuicListener& operator=(const QuicListener&) = delete;

    std::uint16_t port() const;
    // Closes one connection without an error to the peer; its stream, if handed out, reports
    // `cancelled`.
    void closeConnection(ConnectionId id);

    struct Engine;

  private:
    QuicListener() = default;
    std::shared_ptr<Engine> engine_;
};

}  // namespace kv::net
