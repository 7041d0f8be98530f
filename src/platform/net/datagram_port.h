#pragma once

// Raw datagrams through a UDP port that also carries QUIC: STUN queries and punch bursts must
// leave from the very socket a QUIC connection uses, or the router maps another port.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/transport.h"
#include "platform/runtime/bytes.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/result.h"

namespace kv::net {

// QUIC v1 sets the fixed bit (0x40) of a packet's first byte unless both ends agreed to grease it;
// STUN (RFC 5389) clears the two top bits. Without it, and for no known connection, a datagram is
// not for the QUIC engine.
bool isQuicDatagram(const std::uint8_t* data, std::size_t length);

class DatagramPort {
  public:
    using SendCompletion = std::function<void(std::optional<NetError>)>;
    using Receiver = std::function<void(Bytes datagram)>;

    virtual ~DatagramPort() = default;
    virtual std::uint16_t localPort() const = 0;
    // One datagram to a numeric address. The completion (optional) runs on the port's queue.
    virtual void send(const std::string& host, std::uint16_t port, Bytes datagram,
                      SendCompletion done = {}) = 0;
    // Hands the first datagram that is not QUIC and comes from host:port (numeric) to `receiver`,
    // once, on the port's queue; cancelling the handle ends the wait.
    virtual TimerHandle expect(const std::string& host, std::uint16_t port, Receiver receiver) = 0;
};

class UdpSocket;
struct SocketAddress;

// A port on an IPv4 UDP socket of its own, served on a Qt queue: the client's way to learn its
// public mapping and then dial QUIC from the same socket (QuicClientTransport adopts it).
class UdpPort final : public DatagramPort, public std::enable_shared_from_this<UdpPort> {
  public:
    // Binds 0.0.0.0:localPort (0: any free port); call from any thread.
    static Result<std::shared_ptr<UdpPort>, NetError> open(std::shared_ptr<Queue> queue,
                                                           std::uint16_t localPort = 0);
    ~UdpPort() override;

    std::uint16_t localPort() const override { return localPort_; }
    void send(const std::string& host, std::uint16_t port, Bytes datagram,
              SendCompletion done = {}) override;
    TimerHandle expect(const std::string& host, std::uint16_t port, Receiver receiver) override;

    // Gives the socket away (its descriptor, with no notifier left on it); the port then sends
    // nothing and receives nothing. -1 when it was already taken. From any thread.
    int takeDescriptor();

    struct Core;

  private:
    UdpPort() = default;
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<Core> core_;
    std::uint16_t localPort_ = 0;
};

// One datagram out and the first reply back, from a fresh socket on `queue` (a Qt queue). With no
// `acceptFrom` the socket is connected, so only the target's replies arrive and an ICMP refusal
// fails the exchange; a multicast search cannot connect, and takes the first reply whose source
// host is `acceptFrom` instead. Names are looked up on the queue. The completion runs once on the
// queue, unless cancel() (from any thread) came first; cancel() also closes the socket.
class UdpExchange {
  public:
    using Completion = std::function<void(Result<Bytes, NetError>)>;
    static std::shared_ptr<UdpExchange> start(std::shared_ptr<Queue> queue, std::string host,
                                              std::uint16_t port, Bytes payload,
                                              std::optional<std::string> acceptFrom,
                                              Completion done);
    void cancel();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace kv::net
