/*
 * Turns socket addresses between Qt's form, the kernel's sockaddr and text, and provides the
 * traffic marking and the owner object that sockets need. SocketAddress holds either family in one
 * zeroed buffer with its real length, and its methods branch on the stored family. Ports and IPv4
 * addresses are kept in network byte order and converted at the edges.
 */
#include "platform/net/socket_util.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <QHostAddress>
#include <QObject>
#include <QThread>
#include <cstring>

#include "platform/runtime/qt_scheduler.h"

namespace kv::net {

NetError errnoError(int code, const std::string& what) {
    return NetError{code, what + ": " + std::strerror(code)};
}

// Both options are tried whatever the socket's family, and the results are ignored, so the one
// that does not apply may fail without harm.
void applyServiceClass(int fd) {
    // 34 shifted by two gives 136, or 0x88.
    const int tos = kInteractiveVideoDscp << 2;  // the low two bits belong to ECN
    ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
}

SocketAddress SocketAddress::fromQt(const QHostAddress& address, std::uint16_t port) {
    SocketAddress a;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        // Qt returns the IPv4 address in host byte order, whereas the IPv6 bytes below are copied
        // as they are.
        in->sin_addr.s_addr = htonl(address.toIPv4Address());
        a.length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        Q_IPV6ADDR raw = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &raw, sizeof raw);
        QString scope = address.scopeId();
        if (!scope.isEmpty()) {
            bool numeric = false;
            // A scope of "3" is used as index 3, while an interface name is looked up; an unknown
            // name yields 0, which means no scope.
            unsigned index = scope.toUInt(&numeric);
            if (!numeric) index = if_nametoindex(scope.toUtf8().constData());
            in6->sin6_scope_id = index;
        }
        a.length = sizeof(sockaddr_in6);
    }
    return a;
}

SocketAddress SocketAddress::fromRaw(const ::sockaddr* address, socklen_t length) {
    SocketAddress a;
    // Limits the copy to the buffer, so a longer length is cut off.
    if (length > sizeof a.storage) length = sizeof a.storage;
    std::memcpy(&a.storage, address, length);
    a.length = length;
    return a;
}

std::optional<SocketAddress> SocketAddress::peerOf(int fd) {
    SocketAddress a;
    // Going in, the length is the buffer's capacity; the call replaces it with the address's real
    // size.
    a.length = sizeof a.storage;
    if (::getpeername(fd, a.sockaddr(), &a.length) != 0) return std::nullopt;
    return a;
}

std::optional<SocketAddress> SocketAddress::localOf(int fd) {
    SocketAddress a;
    a.length = sizeof a.storage;
    if (::getsockname(fd, a.sockaddr(), &a.length) != 0) return std::nullopt;
    return a;
}

bool SocketAddress::isAny() const {
    if (family() == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr == INADDR_ANY;
    if (family() == AF_INET6)
        return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr);
    // An address with no known family, such as a default-constructed one, counts as unspecified.
    return true;
}

std::string SocketAddress::host() const {
    char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
    if (family() == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text,
                    sizeof text);
        return text;
    }
    if (family() == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        std::string out = text;
        if (in6->sin6_scope_id != 0) {
            char name[IF_NAMESIZE] = {};
            out += '%';
            // The interface may have gone since, so its number stands in for the name.
            out += if_indextoname(in6->sin6_scope_id, name) ? std::string(name)
                                                            : std::to_string(in6->sin6_scope_id);
        }
        return out;
    }
    return {};
}

std::uint16_t SocketAddress::port() const {
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (family() == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

void SocketAddress::setPort(std::uint16_t port) {
    if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
    if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
}

std::string SocketAddress::toString() const {
    std::string out;
    if (family() == AF_INET6) {
        // Brackets set the colons of an IPv6 host apart from the port: [host]:443, but host:443
        // for IPv4.
        out += '[';
        out += host();
        out += ']';
    } else {
        out += host();
    }
    out += ':';
    out += std::to_string(port());
    return out;
}

bool SocketAddress::operator==(const SocketAddress& other) const {
    // Compares raw bytes, so port and scope count too, and an IPv4 address differs from its
    // IPv4-mapped form. The zeroed storage keeps unused bytes equal.
    return length == other.length && std::memcmp(&storage, &other.storage, length) == 0;
}

QObject* makeQueueContext(Queue& queue) {
    auto* context = new QObject;
    if (auto* qt = dynamic_cast<QtQueue*>(&queue)) {
        // Qt allows a parent only on the same thread. Otherwise the object stays without one, and
        // the caller has to delete it.
        if (qt->context()->thread() == QThread::currentThread()) context->setParent(qt->context());
    }
    return context;
}

}  // namespace kv::net
