#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/bytes.h"
#include "platform/runtime/queue.h"

namespace kv::net {

// A transport failure: the POSIX errno when there is one (ECONNREFUSED, ETIMEDOUT, EMSGSIZE, ...)
// and a text for logs.
struct NetError {
    int code = 0;
    std::string message;
};

// The states a stream reports, in the order a healthy one passes through them. `waiting` means the
// transport could not reach the peer now (refused, unreachable); the peer protocol treats it as a
// failure and never waits for a better path.
enum class TransportState { setup, preparing, waiting, ready, failed, cancelled };

// One reliable, ordered byte stream to a peer: a TCP connection or one bidirectional QUIC stream.
// All handlers run on the queue given to start(); send() and cancel() may be called from any
// thread. Bytes given to send() leave in the order of the calls.
class StreamTransport {
public:
    using StateHandler = std::function<void(TransportState, std::optional<NetError>)>;
    // A chunk of received bytes (any size; frames are cut by the caller). `end` is true once when
    // the peer ended the stream; a receive failure comes through the state handler instead.
    using ReceiveHandler = std::function<void(ByteView chunk, bool end)>;
    using Completion = std::function<void(std::optional<NetError>)>;

    virtual ~StreamTransport() = default;

    // Set both handlers before start(); they are not replaced afterwards.
    virtual void setStateHandler(StateHandler handler) = 0;
    virtual void setReceiveHandler(ReceiveHandler handler) = 0;
    virtual void start(std::shared_ptr<Queue> queue) = 0;

    // The completion runs on the transport's queue once the bytes were handed to the kernel (or
    // failed to be). After cancel() pending completions run with an error or not at all.
    virtual void send(Bytes data, Completion completion = {}) = 0;
    // Idempotent; reports `cancelled` once through the state handler (unless already failed).
    virtual void cancel() = 0;

    // The peer's numeric address as the socket reports it (an IPv4-mapped IPv6 address stays as
    // reported; callers normalise) and its port.
    virtual std::string remoteHost() const = 0;
    virtual std::uint16_t remotePort() const = 0;
};

}  // namespace kv::net
