#pragma once

// A non-blocking UDP socket for the QUIC engine, watched by the event loop of the thread that
// opened it. Batched receive (recvmmsg), segmentation offload on send (UDP_SEGMENT), the local
// address each datagram came to (so replies leave from it) and the errno of ICMP errors are
// what QUIC needs and QUdpSocket does not offer.

#include <QPointer>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/net/socket_util.h"
#include "platform/runtime/result.h"

class QSocketNotifier;

namespace kv::net {

class UdpSocket {
  public:
    // The largest datagram this side accepts (it says so in its QUIC transport parameters).
    static constexpr std::size_t kMaxDatagram = 2048;
    // Messages per receive call; with receive offload (GRO) each may hold many datagrams.
    static constexpr std::size_t kBatch = 64;
    static constexpr std::size_t kGroBatch = 16;
    static constexpr std::size_t kGroBuffer = 65536;

    struct Datagram {
        const std::uint8_t* data;
        std::size_t length;
        SocketAddress remote;
        SocketAddress local;
    };
    struct SendResult {
        std::size_t sent = 0;  // bytes of whole datagrams that left
        int error = 0;         // 0, EAGAIN (socket full), or another errno
    };

    // Binds to `local` (port 0: any free port) and, when `remote` is given, connects to it.
    // Notifiers are created under `context`, on the calling thread.
    static Result<std::unique_ptr<UdpSocket>, NetError> open(const SocketAddress& local,
                                                             const SocketAddress* remote,
                                                             QObject* context);
    // Takes over a bound UDP socket (from UdpPort::takeDescriptor) and, when `remote` is given,
    // connects it, so that only that peer's datagrams arrive. Closes the descriptor on failure.
    static Result<std::unique_ptr<UdpSocket>, NetError> adopt(int fd, const SocketAddress* remote,
                                                              QObject* context);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    void setReadHandler(std::function<void()> handler);
    void setWritableHandler(std::function<void()> handler);
    void watchWritable(bool on);
    void setSegmentationOffload(bool on) { gso_ = gso_ && on; }

    const SocketAddress& localAddress() const { return local_; }
    // Removes the notifiers and gives the descriptor away; the object then holds no socket.
    int releaseDescriptor();

    // The datagrams of one receive call; the views stay valid until the next call. A pending socket
    // error (an ICMP refusal on a connected socket) comes back in `error` with nothing read.
    const std::vector<Datagram>& receive(int& error);
    // The last receive filled every message: more may be waiting.
    bool mayHaveMore() const { return full_; }

    // Sends `length` bytes as datagrams of `segment` bytes (the last may be shorter) to
    // `remote` (ignored when connected), from `local` when it is a specific address.
    SendResult send(const SocketAddress& remote, const SocketAddress& local,
                    const std::uint8_t* data, std::size_t length, std::size_t segment);

  private:
    UdpSocket() = default;
    static Result<std::unique_ptr<UdpSocket>, NetError> wrap(int fd, const SocketAddress& local,
                                                             const SocketAddress* remote,
                                                             QObject* context);
    SendResult sendEach(const SocketAddress& remote, const SocketAddress& local,
                        const std::uint8_t* data, std::size_t length, std::size_t segment);

    int fd_ = -1;
    bool connected_ = false;
    bool gso_ = true;
    bool gro_ = false;
    bool full_ = false;
    SocketAddress local_;
    QPointer<QSocketNotifier> readNotifier_;
    QPointer<QSocketNotifier> writeNotifier_;
    std::function<void()> onRead_;
    std::function<void()> onWritable_;
    std::vector<std::uint8_t> buffers_;
    std::vector<Datagram> received_;
    struct Receive;
    std::unique_ptr<Receive> rx_;
};

}  // namespace kv::net
