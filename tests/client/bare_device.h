#pragma once

// A device dialled by hand, without the client model, for checks and references beside it, and
// a device that holds a computer as a live client does.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "platform/net/tcp_transport.h"
#include "platform/runtime/queue.h"
#include "protocol/messages/control_message.h"
#include "protocol/peer_connection.h"
#include "protocol/peer_test_support.h"

namespace kv::test {

// Starts the handshake once the transport is up and, given a hello, says it once the channel is.
// Set after anything else that claims these two callbacks (a recorder) and before start().
inline void actAsDevice(const std::shared_ptr<PeerConnection>& peer,
                        std::optional<msg::Hello> hello = std::nullopt) {
    std::weak_ptr<PeerConnection> weak = peer;
    peer->onTransportReady = [weak] {
        if (auto p = weak.lock()) p->beginHandshake();
    };
    if (hello) {
        peer->onReady = [weak, hello = std::move(*hello)] {
            if (auto p = weak.lock()) p->sendControl(hello);
        };
    }
}

// The device in control: the tests' own identity, greeting the server and then pinging it every
// second as a live client does.
class Controller {
  public:
    Controller(Scheduler& scheduler, std::uint16_t port, const Bytes& pinned)
        : Controller(scheduler, net::TcpTransport::connect("127.0.0.1", port, true), pinned) {}
    Controller(Scheduler& scheduler, std::unique_ptr<net::StreamTransport> transport,
               const Bytes& pinned) {
        PeerConnection::ClientSecurity security;
        security.identity = Identities::shared().client;
        security.deviceName = kDeviceName;
        security.pinnedServer = pinned;
        events_.attach(security);
        peer_ = PeerConnection::create(std::move(transport), security, scheduler);
        events_.attach(*peer_);
        actAsDevice(peer_, msg::Hello{{kDeviceName, 2}});
        peer_->start();
        std::weak_ptr<PeerConnection> weak = peer_;
        pings_.start(scheduler.mainQueue(), std::chrono::seconds(1), [weak] {
            if (auto p = weak.lock()) p->sendControl(msg::Ping{0});
        });
    }
    ~Controller() { peer_->cancel(); }
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    bool welcomed() const {
        for (const auto& m : events_.controls())
            if (std::holds_alternative<msg::Welcome>(m)) return true;
        return false;
    }
    bool streaming() const { return !events_.frames().empty(); }
    // The computer ended the connection (or it broke).
    bool closed() const { return events_.closeCount() > 0; }
    void send(const ControlMessage& message) { peer_->sendControl(message); }

  private:
    PeerRecorder events_;
    std::shared_ptr<PeerConnection> peer_;
    RepeatingTimer pings_;
};

}  // namespace kv::test
