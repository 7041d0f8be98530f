#pragma once

// Socket helpers shared by the transports of this folder; not part of its interface.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/net/transport.h"

class QHostAddress;
class QObject;

namespace kv {
class Queue;
}

namespace kv::net {

NetError errnoError(int code, const std::string& what);

// Interactive video (DSCP AF41, multimedia conferencing in RFC 4594): the service class of every
// peer-protocol socket.
inline constexpr int kInteractiveVideoDscp = 34;
// Marks the socket's IPv4 and IPv6 traffic (IPv4-mapped included) with that class. Best effort:
// a network that ignores the mark still carries the packets.
void applyServiceClass(int fd);

// An IPv4 or IPv6 socket address.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    static SocketAddress fromQt(const QHostAddress& address, std::uint16_t port);
    static SocketAddress fromRaw(const ::sockaddr* address, socklen_t length);
    static std::optional<SocketAddress> peerOf(int fd);
    static std::optional<SocketAddress> localOf(int fd);

    int family() const { return storage.ss_family; }
    const ::sockaddr* sockaddr() const { return reinterpret_cast<const ::sockaddr*>(&storage); }
    ::sockaddr* sockaddr() { return reinterpret_cast<::sockaddr*>(&storage); }
    bool isAny() const;
    // The numeric host as the socket reports it (IPv4-mapped addresses stay mapped; a zone
    // index becomes "%name").
    std::string host() const;
    std::uint16_t port() const;
    void setPort(std::uint16_t port);
    std::string toString() const;

    bool operator==(const SocketAddress& other) const;
};

// A QObject on the calling thread (which must be the queue's) to own a transport's Qt objects.
// It hangs under the queue's own context when the queue has one, so the end of the queue also
// ends the sockets left on it.
QObject* makeQueueContext(Queue& queue);

}  // namespace kv::net
