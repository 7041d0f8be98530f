#pragma once

// The DatagramPort of a socket that lives on one queue (the QUIC listener's, or a UdpPort's);
// internal to this folder.

#include <mutex>
#include <vector>

#include "platform/net/datagram_port.h"
#include "platform/net/socket_util.h"
#include "platform/net/udp_socket.h"

namespace kv::net {

class SocketPort final : public DatagramPort, public std::enable_shared_from_this<SocketPort> {
  public:
    using Sender = std::function<UdpSocket::SendResult(
        const SocketAddress& to, const std::uint8_t* data, std::size_t length)>;
    SocketPort(std::shared_ptr<Queue> queue, std::uint16_t localPort, Sender sender)
        : queue_(std::move(queue)), localPort_(localPort), sender_(std::move(sender)) {}

    std::uint16_t localPort() const override { return localPort_; }
    void send(const std::string& host, std::uint16_t port, Bytes datagram,
              SendCompletion done = {}) override;
    TimerHandle expect(const std::string& host, std::uint16_t port, Receiver receiver) override;

    // On the queue: a datagram that is not QUIC arrived.
    void deliver(const SocketAddress& from, const std::uint8_t* data, std::size_t length);
    // On the queue: the socket is gone; sends fail from now on.
    void close();

  private:
    struct Waiter {
        SocketAddress from;
        std::shared_ptr<std::atomic<bool>> cancelled;
        Receiver receiver;
    };
    std::shared_ptr<Queue> queue_;
    std::uint16_t localPort_;
    // Queue only.
    Sender sender_;
    std::vector<Waiter> waiters_;
};

// A numeric IPv4 or IPv6 address and a port; none for anything else (no name lookups).
std::optional<SocketAddress> numericAddress(const std::string& host, std::uint16_t port);

}  // namespace kv::net
