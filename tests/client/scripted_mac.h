#pragma once

// A computer in the server role that a test drives, at the far end of the client's connection
// attempts, on virtual time: a real server-role PeerConnection over an in-memory transport,
// with the decisions (trust, approval, knock) and the messages it sends left to the test.
//
//   ScriptedNetwork net;                        // Services::attemptFactory
//   ScriptedMac mac(sched);
//   net.route("192.168.1.20:51920", mac);       // dialling that address reaches the computer
//   manager->connect(); sched.runUntilIdle();
//   mac.decide(true);                           // the user at the computer approves
//   manager->confirmPairingCode(); sched.runUntilIdle();
//   mac.welcome(); sched.runUntilIdle();        // connected

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/attempt_factory.h"
#include "protocol/knock.h"
#include "protocol/memory_transport.h"
#include "protocol/peer_connection.h"
#include "protocol/peer_test_support.h"

namespace kv::client::test {

// An in-memory transport that reports the peer address a test chose and tells when it starts.
class AddressedTransport final : public net::StreamTransport {
  public:
    AddressedTransport(std::shared_ptr<kv::test::MemoryEnd> end, std::string host,
                       std::function<void()> onStart = {})
        : inner_(std::move(end)), host_(std::move(host)), onStart_(std::move(onStart)) {}
    void setStateHandler(StateHandler h) override { inner_.setStateHandler(std::move(h)); }
    void setReceiveHandler(ReceiveHandler h) override { inner_.setReceiveHandler(std::move(h)); }
    void start(std::shared_ptr<Queue> queue) override {
        started_ = true;
        if (onStart_) onStart_();
        inner_.start(std::move(queue));
    }
    void send(Bytes data, Completion completion) override {
        inner_.send(std::move(data), std::move(completion));
    }
    // An end that never started holds its reports until it starts: nothing to cancel then.
    void cancel() override {
        if (started_) inner_.cancel();
    }
    std::string remoteHost() const override { return host_; }
    std::uint16_t remotePort() const override { return 51920; }

  private:
    kv::test::MemoryTransport inner_;
    std::string host_;
    std::function<void()> onStart_;
    bool started_ = false;
};

class ScriptedMac {
  public:
    static constexpr const char* kName = "Mac di Marco";

    explicit ScriptedMac(Scheduler& s, std::shared_ptr<const DeviceIdentity> identity =
                                           kv::test::Identities::shared().server)
        : s_(s), identity_(std::move(identity)) {}

    Bytes fingerprint() const { return identity_->publicKey().fingerprint(); }

    // ---- decisions, taken as the connection asks ----
    // Devices the computer trusts already are let in without approval.
    bool trusts = false;
    // With a key, a knock made with it must come before the hello.
    std::optional<Bytes> knockKey;
    // Pings are answered with pongs (the server's session does so).
    bool answersPings = true;
    // Takes connections and never says a word.
    bool silent = false;
    // Takes a connection and ends it at once.
    bool hangsUp = false;

    // ---- what it saw ----
    std::optional<std::string> pairingCode;  // shown on its approval panel
    std::vector<ControlMessage> received;
    int connections = 0;
    int knocks = 0;
    // The newest, or the one the hello came over; every accepted one is kept, as the server
    // keeps the sessions it admits.
    std::shared_ptr<PeerConnection> connection;
    std::vector<std::shared_ptr<PeerConnection>> accepted;

    template <class M>
    int count() const {
        int n = 0;
        for (const auto& m : received) n += std::holds_alternative<M>(m) ? 1 : 0;
        return n;
    }
    template <class M>
    std::optional<M> last() const {
        for (auto it = received.rbegin(); it != received.rend(); ++it)
            if (const auto* m = std::get_if<M>(&*it)) return *m;
        return std::nullopt;
    }

    // The user at the computer answers the approval panel.
    bool awaitingDecision() const { return static_cast<bool>(decision_); }
    void decide(bool approve) {
        auto decision = std::exchange(decision_, {});
        if (decision) decision(approve);
    }

    void send(const ControlMessage& m) {
        if (connection) connection->sendControl(m);
    }
    void welcome(std::vector<std::string> addresses = {"192.168.1.20"},
                 std::int64_t protocolVersion = 2) {
        ServerWelcome w;
        w.macName = kName;
        w.addresses = std::move(addresses);
        w.port = 51920;
        w.protocolVersion = protocolVersion;
        w.model = "Linux PC";
        w.osVersion = "Debian 12";
        send(msg::Welcome{w});
    }
    // The connection breaks (no goodbye).
    void drop() {
        if (connection) connection->cancel();
    }

    // The client end of a new connection to this computer.
    std::unique_ptr<net::StreamTransport> accept(const std::string& address, bool manualReady,
                                                 std::function<void()> onStart = {}) {
        auto [client, server] = kv::test::MemoryEnd::makePair();
        client->setManualReady(manualReady);
        lastClientEnd = client;
        ++connections;
        if (silent) {
            server->setReceiveHandler([](ByteView, bool) {});
            server->start(s_.makeSerialQueue("test.silent"));
            return std::make_unique<AddressedTransport>(client, address, std::move(onStart));
        }
        connection = PeerConnection::create(std::make_unique<kv::test::MemoryTransport>(server),
                                            security(), s_);
        std::weak_ptr<PeerConnection> weak = connection;
        accepted.push_back(connection);
        connection->onControl = [this, weak](ControlMessage m) {
            if (const auto* ping = std::get_if<msg::Ping>(&m); ping && answersPings)
                if (auto c = weak.lock()) c->sendControl(msg::Pong{ping->sent});
            if (std::holds_alternative<msg::Hello>(m))
                if (auto c = weak.lock()) connection = c;
            received.push_back(std::move(m));
        };
        connection->start();
        if (hangsUp) connection->cancel();
        return std::make_unique<AddressedTransport>(client, address, std::move(onStart));
    }
    std::shared_ptr<kv::test::MemoryEnd> lastClientEnd;

  private:
    PeerConnection::ServerSecurity security() {
        PeerConnection::ServerSecurity sec;
        sec.identity = identity_;
        sec.macName = kName;
        sec.isTrusted = [this](const IdentityPublic&) { return trusts; };
        sec.authorize = [this](const std::string&, const IdentityPublic&, const std::string& code,
                               PeerConnection::ServerSecurity::Decision decision) {
            pairingCode = code;
            decision_ = std::move(decision);
        };
        sec.requireKnock = knockKey.has_value();
        sec.verifyKnock = [this](ByteView data) {
            ++knocks;
            auto parsed = Knock::parse(data);
            return knockKey && parsed && parsed->keyID == Knock::keyID(*knockKey);
        };
        return sec;
    }

    Scheduler& s_;
    std::shared_ptr<const DeviceIdentity> identity_;
    PeerConnection::ServerSecurity::Decision decision_;
};

// Where the manager's attempts lead, by the target's description ("host:port", or the
// advertised service "name.type"): a scripted computer, or nothing (refused at once).
class ScriptedNetwork final : public AttemptFactory {
  public:
    struct Route {
        ScriptedMac* mac = nullptr;
        std::string address;
        // The transport waits for the test (lastClientEnd->report(ready)) before it opens.
        bool manualReady = false;
    };
    std::map<std::string, Route> routes;
    // The targets whose transports started, in that order.
    std::vector<std::string> dialled;
    // What STUN sees of a local port (none: no server answers), delivered on `stunQueue`.
    std::function<std::optional<traversal::HolePunch::Mapping>(std::uint16_t)> stun;
    Queue* stunQueue = nullptr;
    Duration stunDelay{};
    std::vector<std::uint16_t> stunPorts;

    void route(const std::string& target, ScriptedMac& mac, bool manualReady = false) {
        routes[target] = Route{&mac, target.substr(0, target.rfind(':')), manualReady};
    }

    std::unique_ptr<net::StreamTransport> makeTransport(const AttemptTarget& target) override {
        const std::string name = target.description();
        auto started = [this, name] { dialled.push_back(name); };
        if (auto it = routes.find(name); it != routes.end() && it->second.mac)
            return it->second.mac->accept(it->second.address, it->second.manualReady, started);
        return std::make_unique<RefusedTransport>(started);
    }

    void mapping(std::uint16_t localPort, MappingCompletion done) override {
        stunPorts.push_back(localPort);
        if (!stun || !stunQueue) {
            done(std::nullopt, nullptr);
            return;
        }
        stunQueue->postAfter(
            stunDelay, [done = std::move(done), found = stun(localPort)] { done(found, nullptr); });
    }

  private:
    // Nothing listens there: refused as soon as it starts.
    class RefusedTransport final : public net::StreamTransport {
      public:
        explicit RefusedTransport(std::function<void()> onStart) : onStart_(std::move(onStart)) {}
        void setStateHandler(StateHandler h) override { state_ = std::move(h); }
        void setReceiveHandler(ReceiveHandler) override {}
        void start(std::shared_ptr<Queue> queue) override {
            onStart_();
            queue->post([state = state_] {
                if (state)
                    state(net::TransportState::waiting, net::NetError{ECONNREFUSED, "refused"});
            });
        }
        void send(Bytes, Completion) override {}
        void cancel() override {}
        std::string remoteHost() const override { return {}; }
        std::uint16_t remotePort() const override { return 0; }

      private:
        std::function<void()> onStart_;
        StateHandler state_;
    };
};

}  // namespace kv::client::test
