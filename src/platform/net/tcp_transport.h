#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/net/transport.h"
#include "platform/runtime/result.h"

namespace kv::net {

// The port the peer protocol listens on, over TCP and (UDP) QUIC alike.
inline constexpr std::uint16_t kPeerPort = 51920;

// Connection parameters of the peer protocol over TCP, shared by the listener and outgoing
// connections.
struct TcpParameters {
    static constexpr int keepAliveIdleSeconds = 5;
    static constexpr int keepAliveIntervalSeconds = 2;
    static constexpr int keepAliveCount = 3;
    static constexpr Duration connectTimeout = std::chrono::seconds(8);
};

// A peer-protocol stream over TCP: no delay, keepalive 5 s / 2 s / 3 probes, an 8 s connect limit,
// the interactive-video service class.
//
// Outgoing: the host (name or numeric address) is resolved, its addresses are tried in order,
// each connection error is kept and the last one reported. Refused or unreachable reports
// `waiting` with the errno (ECONNREFUSED, EHOSTUNREACH, ENETUNREACH; a name that does not
// resolve, or has no IPv4 address when IPv4 was asked for, reports EHOSTUNREACH); the 8 s limit
// and any other error report `failed`. The other side ending the stream reaches the receive
// handler as `end`; a connection that breaks reports `failed` with the socket's errno
// (ECONNRESET for a reset, ETIMEDOUT when the keepalive probes go unanswered, ...).
class TcpTransport final : public StreamTransport {
  public:
    static std::unique_ptr<TcpTransport> connect(std::string host, std::uint16_t port,
                                                 bool ipv4Only);
    // Takes ownership of a connected socket descriptor (one accepted by TcpListener). The socket
    // gets the parameters above when the transport starts, on that queue's thread.
    static std::unique_ptr<TcpTransport> adopt(int descriptor);

    ~TcpTransport() override;
    TcpTransport(const TcpTransport&) = delete;
    TcpTransport& operator=(const TcpTransport&) = delete;

    void setStateHandler(StateHandler handler) override;
    void setReceiveHandler(ReceiveHandler handler) override;
    void start(std::shared_ptr<Queue> queue) override;
    void send(Bytes data, Completion completion = {}) override;
    void cancel() override;
    std::string remoteHost() const override;
    std::uint16_t remotePort() const override;

    struct Core;

  private:
    explicit TcpTransport(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

// Listens for peer-protocol connections on every address, IPv6 and IPv4 alike (IPv4 clients
// appear as ::ffff:a.b.c.d). Create, use and destroy it on one thread with a Qt event loop (the
// thread of the queue it serves); its handlers run there.
class TcpListener {
  public:
    // An accepted connection, not started yet: the owner starts it on the queue of its choice.
    using ConnectionHandler = std::function<void(std::unique_ptr<TcpTransport>)>;
    // The listener stopped accepting (for example the process ran out of descriptors).
    using FailureHandler = std::function<void(NetError)>;

    // Listens on `port`; when that port cannot be had, on a port the system chooses. The error
    // is the one of the first attempt when both fail.
    static Result<std::unique_ptr<TcpListener>, NetError> listen(std::uint16_t port,
                                                                 ConnectionHandler onConnection,
                                                                 FailureHandler onFailure = {});
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    std::uint16_t port() const;
    // True when the listener got the port it was asked for.
    bool gotRequestedPort() const { return gotRequestedPort_; }

    struct Server;

  private:
    TcpListener() = default;
    Server* server_ = nullptr;
    bool gotRequestedPort_ = false;
};

}  // namespace kv::net
