#pragma once

// Devices that reach a server under test: real client-role connections over in-memory
// transports, from an address on the local network.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/memory_transport.h"
#include "protocol/peer_test_support.h"
#include "server/client_session.h"
#include "server/korvaline_server.h"
#include "server/preferences.h"

namespace kv::test {

inline constexpr const char* kLocalAddress = "192.168.1.20";

// A memory transport that reports a peer on the local network (no knock is asked for).
class LocalTransport final : public net::StreamTransport {
  public:
    explicit LocalTransport(std::shared_ptr<MemoryEnd> end) : inner_(std::move(end)) {}
    void setStateHandler(StateHandler h) override { inner_.setStateHandler(std::move(h)); }
    void setReceiveHandler(ReceiveHandler h) override { inner_.setReceiveHandler(std::move(h)); }
    void start(std::shared_ptr<Queue> q) override { inner_.start(std::move(q)); }
    void send(Bytes data, Completion c) override { inner_.send(std::move(data), std::move(c)); }
    void cancel() override { inner_.cancel(); }
    std::string remoteHost() const override { return std::string("::ffff:") + kLocalAddress; }
    std::uint16_t remotePort() const override { return 50000; }

  private:
    MemoryTransport inner_;
};

struct Device {
    std::shared_ptr<MemoryEnd> clientEnd, serverEnd;
    std::shared_ptr<PeerConnection> peer;
    std::unique_ptr<MemoryTransport> silent;  // a device that never says a word
    PeerRecorder events;
    // The server owns the session, as for every connection the program admits; it lets go when
    // the session ends.
    std::weak_ptr<ClientSession> weak;
    bool admitted = false;
    std::shared_ptr<ClientSession> session() const { return weak.lock(); }
    std::vector<std::string> received() const {
        std::vector<std::string> out;
        for (const auto& m : events.controls()) out.emplace_back(caseName(m));
        return out;
    }
    bool got(const std::string& name) const {
        auto r = received();
        return std::find(r.begin(), r.end(), name) != r.end();
    }
    void send(const ControlMessage& m) { peer->sendControl(m); }
};

// Connects a device to `server` and admits it; with `handshake` it pins the server and starts
// the handshake, else it stays silent. The caller runs the scheduler.
inline std::unique_ptr<Device> connectDevice(KorvalineServer& server, Scheduler& sched,
                                             const Preferences& prefs,
                                             const std::shared_ptr<const DeviceIdentity>& identity,
                                             const std::string& name, bool handshake = true) {
    auto d = std::make_unique<Device>();
    auto [a, b] = MemoryEnd::makePair();
    d->clientEnd = a;
    d->serverEnd = b;
    auto session = server.admit(std::make_unique<LocalTransport>(b));
    d->weak = session;
    d->admitted = session != nullptr;
    session.reset();
    // A refused end was never started; starting it lets its queued work go.
    if (!d->admitted) b->start(sched.makeSerialQueue("refused"));
    if (handshake) {
        PeerConnection::ClientSecurity c;
        c.identity = identity;
        c.deviceName = name;
        c.pinnedServer = prefs.identity()->publicKey().fingerprint();
        d->events.attach(c);
        d->peer = PeerConnection::create(std::make_unique<MemoryTransport>(a), c, sched);
        d->events.attach(*d->peer);
        std::weak_ptr<PeerConnection> weak = d->peer;
        d->peer->onTransportReady = [weak] {
            if (auto p = weak.lock()) p->beginHandshake();
        };
        d->peer->start();
    } else {
        d->silent = std::make_unique<MemoryTransport>(a);
        d->silent->setStateHandler([](net::TransportState, std::optional<net::NetError>) {});
        d->silent->setReceiveHandler([](ByteView, bool) {});
        d->silent->start(sched.makeSerialQueue("silent"));
    }
    return d;
}

}  // namespace kv::test
