/*
 * Records outgoing datagrams with their virtual time and hands injected ones to the receivers
 * waiting for their source. Send completions and received datagrams are posted to a queue of the
 * scheduler, so they arrive only once the test runs virtual time, not inside send() or deliver().
 * The onSend hook is the exception: it runs within send(), so a test can react the moment a
 * datagram goes out.
 */
#pragma once

#include <vector>

#include "platform/net/datagram_port.h"
#include "support/virtual_scheduler.h"

namespace kv::test {

// A datagram port on virtual time: records what is sent and delivers what the test injects.
class FakePort final : public net::DatagramPort {
  public:
    struct Sent {
        Duration at;
        std::string host;
        std::uint16_t port;
        Bytes data;
    };
    explicit FakePort(VirtualScheduler& s) : s_(s), queue_(s.makeSerialQueue("port")) {}

    std::uint16_t localPort() const override { return 51920; }
    void send(const std::string& host, std::uint16_t port, Bytes datagram,
              SendCompletion done) override {
        sent.push_back({s_.elapsed(), host, port, datagram});
        std::optional<net::NetError> error;
        // A send that fails is still recorded in sent; the error reaches the completion alone.
        if (failSendsTo == host) error = net::NetError{ENETUNREACH, "unreachable"};
        if (done) queue_->post([done, error] { done(error); });
        // The hook's argument refers into sent, so a hook that sends again must not use it
        // afterwards: the vector may have moved.
        if (onSend) onSend(sent.back());
    }
    TimerHandle expect(const std::string& host, std::uint16_t port, Receiver receiver) override {
        // Shared with the handle: cancelling does not remove the waiter, and deliver() and
        // liveWaiters() skip it by this flag.
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        waiters.push_back({host, port, cancelled, std::move(receiver)});
        return TimerHandle(cancelled);
    }
    // Delivers to the first live waiter for that source, as the real port does.
    bool deliver(const std::string& host, std::uint16_t port, Bytes datagram) {
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
            if (*it->cancelled || it->host != host || it->port != port) continue;
            auto r = std::move(it->receiver);
            // A waiter takes one datagram: two from the same source need two expect() calls,
            // served in the order they were made.
            waiters.erase(it);
            // The flag is not looked at again, so a cancel after this point does not stop the
            // receiver.
            queue_->post([r, datagram] { r(datagram); });
            return true;
        }
        // Nobody was waiting: the datagram is not kept for a later expect().
        return false;
    }
    std::size_t liveWaiters() const {
        std::size_t n = 0;
        for (auto& w : waiters) n += !*w.cancelled;
        return n;
    }

    struct Waiter {
        std::string host;
        std::uint16_t port;
        std::shared_ptr<std::atomic<bool>> cancelled;
        Receiver receiver;
    };
    std::vector<Sent> sent;
    std::vector<Waiter> waiters;
    std::string failSendsTo;
    std::function<void(const Sent&)> onSend;

  private:
    VirtualScheduler& s_;
    std::shared_ptr<Queue> queue_;
};

}  // namespace kv::test
