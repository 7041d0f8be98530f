/*
 * Sends and receives UDP datagrams in batches on a non-blocking socket, letting the kernel split
 * and join them where it can. Opening binds the socket, optionally connects it, and probes for
 * both offloads, which decides the buffer layout and the send path. Receiving fills reusable
 * arrays and returns views into them that hold until the next receive. Sending passes a run of
 * equal-sized datagrams as one buffer, or one by one when the kernel or device cannot split it.
 * Notifiers on the context's thread signal when to read, and when there is room again if that was
 * asked for.
 */
#include "platform/net/udp_socket.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <array>
#include <cerrno>
#include <cstring>

namespace kv::net {

namespace {

// Room for an address, an int and a 16-bit value: receiving needs the address and the GRO size,
// sending the address and the segment size. The IPv6 structure is the larger one, so IPv4 fits as
// well.
constexpr std::size_t kControlSize =
    CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(std::uint16_t));

// msg_controllen doubles as the write position: it starts at 0 and each added message advances it
// by its CMSG_SPACE, which keeps the next header aligned. The caller's buffer has to have the
// room.
cmsghdr* nextControl(msghdr& msg) {
    return reinterpret_cast<cmsghdr*>(static_cast<char*>(msg.msg_control) + msg.msg_controllen);
}

// Asks for `local` as the source address, for a socket bound to "any" with several addresses.
void addSourceAddress(msghdr& msg, const SocketAddress& local) {
    cmsghdr* c = nextControl(msg);
    if (local.family() == AF_INET) {
        in_pktinfo info{};
        // The interface index stays 0, so only the source address is fixed and routing still picks
        // the interface.
        info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&local.storage)->sin_addr;
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        msg.msg_controllen += CMSG_SPACE(sizeof info);
    } else {
        in6_pktinfo info{};
        info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(&local.storage)->sin6_addr;
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        msg.msg_controllen += CMSG_SPACE(sizeof info);
    }
}

// Has the kernel cut the buffer into datagrams of this size, the last one possibly shorter: 3000
// bytes with segment 1200 leave as 1200, 1200 and 600. The option is 16 bits wide, so the segment
// must not exceed 65535.
void addSegmentSize(msghdr& msg, std::size_t segment) {
    cmsghdr* c = nextControl(msg);
    std::uint16_t size = static_cast<std::uint16_t>(segment);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof size);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
    msg.msg_controllen += CMSG_SPACE(sizeof size);
}

}  // namespace

// Slot i of each array describes the same message. The headers point into the other arrays, so
// this has to stay in place during a receive.
struct UdpSocket::Receive {
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> iov{};
    std::array<sockaddr_storage, kBatch> names{};
    std::array<std::array<char, kControlSize>, kBatch> controls{};
};

// Without `remote` the socket stays unconnected and can serve many peers. The new object owns the
// descriptor as soon as it is stored, so each later error return closes it.
Result<std::unique_ptr<UdpSocket>, NetError> UdpSocket::open(const SocketAddress& local,
                                                             const SocketAddress* remote,
                                                             QObject* context) {
    int fd = ::socket(local.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return fail(errnoError(errno, "socket"));
    std::unique_ptr<UdpSocket> s(new UdpSocket);
    s->fd_ = fd;
    // Bursts of a fast stream overrun the default buffers long before the CPU is the limit.
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    applyServiceClass(fd);
    int one = 1;
    // An unconnected socket may be bound to "any", so each datagram has to tell which local
    // address it was sent to. Asked for before bind, so that no datagram arrives without it.
    if (!remote) {
        if (local.family() == AF_INET)
            ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        else
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    }
    if (::bind(fd, local.sockaddr(), local.length) != 0)
        return fail(errnoError(errno, "bind UDP " + local.toString()));
    if (remote) {
        if (::connect(fd, remote->sockaddr(), remote->length) != 0)
            return fail(errnoError(errno, "connect UDP " + remote->toString()));
        s->connected_ = true;
    }
    // Reads back the address actually bound: with port 0 the kernel has chosen the port.
    s->local_ = SocketAddress::localOf(fd).value_or(local);
    int segment = 0;
    socklen_t length = sizeof segment;
    // Only shows that the kernel knows the option; the device may still refuse, which send() finds
    // out.
    s->gso_ = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &length) == 0;
    // The kernel then hands over a burst of datagrams as one buffer (on loopback the sender's
    // burst is never even split), which saves most of the per-datagram cost.
    s->gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;

    // One fixed-size slot per message, slot i starting at i times the slot size; receive() relies
    // on the same choice of count and size.
    s->buffers_.resize(s->gro_ ? kGroBatch * kGroBuffer : kBatch * kMaxDatagram);
    s->rx_ = std::make_unique<Receive>();
    s->received_.reserve(kBatch);

    // The callbacks use a plain pointer; the destructor deletes the notifiers, so they cannot fire
    // for a socket that is gone.
    UdpSocket* raw = s.get();
    s->readNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, context);
    QObject::connect(s->readNotifier_.data(), &QSocketNotifier::activated, context, [raw] {
        if (raw->onRead_) raw->onRead_();
    });
    s->writeNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Write, context);
    s->writeNotifier_->setEnabled(false);
    QObject::connect(s->writeNotifier_.data(), &QSocketNotifier::activated, context, [raw] {
        // One shot: a socket with room would otherwise fire again and again. Turned off before the
        // handler, which may turn it on again.
        raw->watchWritable(false);
        if (raw->onWritable_) raw->onWritable_();
    });
    return s;
}

// The notifiers are children of the context, which may outlive this socket, so they are deleted
// here and before the descriptor is closed. If the context went first, the pointers are already
// null.
UdpSocket::~UdpSocket() {
    delete readNotifier_.data();
    delete writeNotifier_.data();
    if (fd_ >= 0) ::close(fd_);
}

void UdpSocket::setReadHandler(std::function<void()> handler) { onRead_ = std::move(handler); }

void UdpSocket::setWritableHandler(std::function<void()> handler) {
    onWritable_ = std::move(handler);
}

void UdpSocket::watchWritable(bool on) {
    if (writeNotifier_) writeNotifier_->setEnabled(on);
}

// The datagrams point into the shared buffer and are overwritten by the next call. An empty result
// with `error` 0 means that nothing usable was waiting.
const std::vector<UdpSocket::Datagram>& UdpSocket::receive(int& error) {
    error = 0;
    full_ = false;
    received_.clear();
    Receive& r = *rx_;
    const std::size_t count = gro_ ? kGroBatch : kBatch;
    const std::size_t size = gro_ ? kGroBuffer : kMaxDatagram;
    // Set up anew each time, because the kernel overwrites the name length, control length and
    // flags with what it received.
    for (std::size_t i = 0; i < count; ++i) {
        r.iov[i] = {buffers_.data() + i * size, size};
        msghdr& h = r.messages[i].msg_hdr;
        h.msg_name = &r.names[i];
        h.msg_namelen = sizeof r.names[i];
        h.msg_iov = &r.iov[i];
        h.msg_iovlen = 1;
        h.msg_control = r.controls[i].data();
        h.msg_controllen = kControlSize;
        h.msg_flags = 0;
    }
    int n;
    do {
        n = ::recvmmsg(fd_, r.messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
        return received_;
    }
    // Every slot was used, so more datagrams may be waiting.
    full_ = static_cast<std::size_t>(n) == count;
    for (int i = 0; i < n; ++i) {
        msghdr& h = r.messages[i].msg_hdr;
        // The datagram did not fit its slot; it is dropped rather than passed on incomplete.
        if (h.msg_flags & MSG_TRUNC) continue;
        SocketAddress remote =
            SocketAddress::fromRaw(reinterpret_cast<sockaddr*>(&r.names[i]), h.msg_namelen);
        // Starts as the bound address and keeps its port; a packet-info message replaces only the
        // IP address.
        SocketAddress local = local_;
        std::size_t segment = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                reinterpret_cast<sockaddr_in*>(&local.storage)->sin_addr = info.ipi_addr;
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                reinterpret_cast<sockaddr_in6*>(&local.storage)->sin6_addr = info.ipi6_addr;
            } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int value = 0;
                std::memcpy(&value, CMSG_DATA(c), sizeof value);
                segment = value > 0 ? static_cast<std::size_t>(value) : 0;
            }
        }
        const std::uint8_t* data = buffers_.data() + i * size;
        std::size_t length = r.messages[i].msg_len;
        // Without a GRO size the buffer is a single datagram.
        if (segment == 0) segment = length;
        // Cuts a joined buffer back into datagrams: 3000 bytes with segment 1200 give offsets 0,
        // 1200 and 2400 with sizes 1200, 1200 and 600. A datagram of length 0 yields no entry.
        for (std::size_t offset = 0; offset < length; offset += segment)
            received_.push_back({data + offset, std::min(segment, length - offset), remote, local});
    }
    return received_;
}

// Returns the number of bytes sent and an errno, 0 for success. A segment of 0, or one larger than
// the data, means one datagram. On a connected socket `remote` and `local` are not used.
UdpSocket::SendResult UdpSocket::send(const SocketAddress& remote, const SocketAddress& local,
                                      const std::uint8_t* data, std::size_t length,
                                      std::size_t segment) {
    if (length == 0) return {};
    if (segment == 0 || segment > length) segment = length;
    if (segment < length && !gso_) return sendEach(remote, local, data, length, segment);

    alignas(cmsghdr) char control[kControlSize] = {};
    iovec iov{const_cast<std::uint8_t*>(data), length};
    msghdr msg{};
    if (!connected_) {
        msg.msg_name = const_cast<::sockaddr*>(remote.sockaddr());
        msg.msg_namelen = remote.length;
    }
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = 0;
    // A source address is requested only if it is a specific one of the same family as the
    // destination; otherwise the kernel chooses.
    if (!connected_ && !local.isAny() && local.family() == remote.family())
        addSourceAddress(msg, local);
    if (segment < length) addSegmentSize(msg, segment);
    if (msg.msg_controllen == 0) msg.msg_control = nullptr;

    ssize_t n;
    do {
        n = ::sendmsg(fd_, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return {length, 0};
    int error = errno;
    // Only a segmented send falls back; the same codes for a single datagram are real errors and
    // go to the caller.
    if (segment < length && (error == EIO || error == EINVAL || error == ENOPROTOOPT)) {
        // The device cannot segment: send the datagrams one by one from now on.
        gso_ = false;
        return sendEach(remote, local, data, length, segment);
    }
    return {0, error == EWOULDBLOCK ? EAGAIN : error};
}

// Sends up to 64 datagrams per system call. `sent` grows by whole datagrams, so a caller can
// resume at data + sent. For 100 datagrams of 1200 bytes, the first full round brings it to 76800
// and the second sends the other 36.
UdpSocket::SendResult UdpSocket::sendEach(const SocketAddress& remote, const SocketAddress& local,
                                          const std::uint8_t* data, std::size_t length,
                                          std::size_t segment) {
    constexpr std::size_t kMax = 64;
    std::array<mmsghdr, kMax> messages{};
    std::array<iovec, kMax> iov{};
    alignas(cmsghdr) char control[kControlSize] = {};
    // Destination and control data are the same for every datagram, so they are built once and
    // copied into each header.
    msghdr templateMsg{};
    if (!connected_) {
        templateMsg.msg_name = const_cast<::sockaddr*>(remote.sockaddr());
        templateMsg.msg_namelen = remote.length;
    }
    templateMsg.msg_control = control;
    if (!connected_ && !local.isAny() && local.family() == remote.family())
        addSourceAddress(templateMsg, local);
    if (templateMsg.msg_controllen == 0) templateMsg.msg_control = nullptr;

    SendResult result;
    while (result.sent < length) {
        std::size_t count = 0;
        for (std::size_t offset = result.sent; offset < length && count < kMax;
             offset += segment, ++count) {
            iov[count] = {const_cast<std::uint8_t*>(data + offset),
                          std::min(segment, length - offset)};
            messages[count].msg_hdr = templateMsg;
            messages[count].msg_hdr.msg_iov = &iov[count];
            messages[count].msg_hdr.msg_iovlen = 1;
        }
        int n;
        do {
            n = ::sendmmsg(fd_, messages.data(), static_cast<unsigned>(count), 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            // Earlier rounds may have gone out, so `sent` can be above 0 along with an error.
            result.error = errno == EWOULDBLOCK ? EAGAIN : errno;
            return result;
        }
        for (int i = 0; i < n; ++i) result.sent += iov[i].iov_len;
        // sendmmsg tells how many datagrams went out but not why it stopped, so a short count is
        // reported as a full socket. A lasting error shows up on the next attempt.
        if (static_cast<std::size_t>(n) < count) {
            result.error = EAGAIN;
            return result;
        }
    }
    return result;
}

}  // namespace kv::net
