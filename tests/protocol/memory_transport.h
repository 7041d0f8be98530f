#pragma once

// An in-memory pair of stream transports for connection tests: what one end sends, the other
// receives, in order, on its own queue. The test keeps a Probe on each end to inject bytes,
// failures and state reports, to stall sends, and to read what was sent.

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/net/transport.h"
#include "platform/runtime/queue.h"

namespace kv::test {

class MemoryEnd : public std::enable_shared_from_this<MemoryEnd> {
  public:
    using TransportState = net::TransportState;

    // Received bytes reach the handler in chunks of at most this size (0: as sent), so frames
    // are split across chunks.
    void setChunkSize(std::size_t size) {
        std::lock_guard lock(mutex_);
        chunkSize_ = size;
    }
    // When set before start, the end stays in `preparing` until report(ready).
    void setManualReady(bool manual) {
        std::lock_guard lock(mutex_);
        manualReady_ = manual;
    }
    // While stalled, sends are held: neither delivered nor completed (a full socket).
    void setStalled(bool stalled) {
        std::vector<std::pair<Bytes, net::StreamTransport::Completion>> held;
        {
            std::lock_guard lock(mutex_);
            stalled_ = stalled;
            if (!stalled) held.swap(held_);
        }
        for (auto& [data, completion] : held) transmit(std::move(data), std::move(completion));
    }

    // As if the peer had sent these bytes.
    void inject(Bytes bytes) { deliver(std::move(bytes)); }
    // As if the peer had ended the stream.
    void injectEnd() { deliverEnd(); }
    // A state report from the transport (waiting and failed normally come with an error).
    void report(TransportState state, std::optional<net::NetError> error = std::nullopt) {
        onQueue([self = shared_from_this(), state, error] { self->reportNow(state, error); });
    }

    Bytes sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::size_t sendCount() const {
        std::lock_guard lock(mutex_);
        return sendCount_;
    }
    int cancelCalls() const {
        std::lock_guard lock(mutex_);
        return cancelCalls_;
    }

    // ---- the transport's side ----
    void setStateHandler(net::StreamTransport::StateHandler h) {
        std::lock_guard lock(mutex_);
        if (!queue_) onState_ = std::move(h);
    }
    void setReceiveHandler(net::StreamTransport::ReceiveHandler h) {
        std::lock_guard lock(mutex_);
        if (!queue_) onReceive_ = std::move(h);
    }
    void start(std::shared_ptr<Queue> queue) {
        std::vector<Task> early;
        bool manual;
        {
            std::lock_guard lock(mutex_);
            if (queue_ || !queue) return;
            queue_ = queue;
            early.swap(early_);
            manual = manualReady_;
        }
        queue->post([self = shared_from_this(), manual] {
            self->reportNow(TransportState::preparing, std::nullopt);
            if (!manual) self->reportNow(TransportState::ready, std::nullopt);
        });
        for (auto& task : early) queue->post(std::move(task));
    }
    void send(Bytes data, net::StreamTransport::Completion completion) {
        {
            std::lock_guard lock(mutex_);
            ++sendCount_;
            sent_.insert(sent_.end(), data.begin(), data.end());
            if (stalled_ && !cancelled_) {
                held_.emplace_back(std::move(data), std::move(completion));
                return;
            }
        }
        transmit(std::move(data), std::move(completion));
    }
    void cancel() {
        {
            std::lock_guard lock(mutex_);
            ++cancelCalls_;
            if (cancelled_) return;
            cancelled_ = true;
        }
        report(TransportState::cancelled);
        if (auto peer = peer_.lock()) peer->deliverEnd();
    }
    void detach() {
        std::lock_guard lock(mutex_);
        detached_ = true;
    }

    static std::pair<std::shared_ptr<MemoryEnd>, std::shared_ptr<MemoryEnd>> makePair() {
        auto a = std::make_shared<MemoryEnd>();
        auto b = std::make_shared<MemoryEnd>();
        a->peer_ = b;
        b->peer_ = a;
        return {a, b};
    }

  private:
    void transmit(Bytes data, net::StreamTransport::Completion completion) {
        bool dead;
        {
            std::lock_guard lock(mutex_);
            dead = cancelled_ || finalReported_;
        }
        if (!dead) {
            if (auto peer = peer_.lock()) peer->deliver(data);
        }
        if (completion) {
            std::optional<net::NetError> error;
            if (dead) error = net::NetError{EPIPE, "closed"};
            onQueue([completion = std::move(completion), error] { completion(error); });
        }
    }

    void deliver(Bytes data) {
        onQueue([self = shared_from_this(), data = std::move(data)] {
            std::size_t chunk;
            {
                std::lock_guard lock(self->mutex_);
                if (self->cancelled_ || self->detached_ || !self->onReceive_) return;
                chunk = self->chunkSize_ ? self->chunkSize_ : std::max<std::size_t>(data.size(), 1);
            }
            for (std::size_t at = 0; at < data.size(); at += chunk) {
                self->onReceive_(ByteView(data).subspan(at, std::min(chunk, data.size() - at)),
                                 false);
            }
        });
    }

    void deliverEnd() {
        onQueue([self = shared_from_this()] {
            {
                std::lock_guard lock(self->mutex_);
                if (self->cancelled_ || self->detached_ || self->ended_ || !self->onReceive_)
                    return;
                self->ended_ = true;
            }
            self->onReceive_(ByteView(), true);
        });
    }

    void reportNow(TransportState state, std::optional<net::NetError> error) {
        {
            std::lock_guard lock(mutex_);
            if (detached_ || finalReported_ || !onState_) return;
            if (state == TransportState::failed || state == TransportState::cancelled)
                finalReported_ = true;
        }
        onState_(state, error);
    }

    // Tasks for an end that has not started yet run once it starts.
    void onQueue(Task task) {
        std::shared_ptr<Queue> queue;
        {
            std::lock_guard lock(mutex_);
            if (!queue_) {
                early_.push_back(std::move(task));
                return;
            }
            queue = queue_;
        }
        queue->post(std::move(task));
    }

    mutable std::mutex mutex_;
    std::weak_ptr<MemoryEnd> peer_;
    std::shared_ptr<Queue> queue_;
    std::vector<Task> early_;
    net::StreamTransport::StateHandler onState_;
    net::StreamTransport::ReceiveHandler onReceive_;
    std::vector<std::pair<Bytes, net::StreamTransport::Completion>> held_;
    Bytes sent_;
    std::size_t sendCount_ = 0;
    std::size_t chunkSize_ = 0;
    int cancelCalls_ = 0;
    bool manualReady_ = false;
    bool stalled_ = false;
    bool cancelled_ = false;
    bool finalReported_ = false;
    bool ended_ = false;
    bool detached_ = false;
};

// The StreamTransport over one end; the end outlives it for the test's probe.
class MemoryTransport final : public net::StreamTransport {
  public:
    explicit MemoryTransport(std::shared_ptr<MemoryEnd> end) : end_(std::move(end)) {}
    ~MemoryTransport() override { end_->detach(); }

    void setStateHandler(StateHandler h) override { end_->setStateHandler(std::move(h)); }
    void setReceiveHandler(ReceiveHandler h) override { end_->setReceiveHandler(std::move(h)); }
    void start(std::shared_ptr<Queue> queue) override { end_->start(std::move(queue)); }
    void send(Bytes data, Completion completion) override {
        end_->send(std::move(data), std::move(completion));
    }
    void cancel() override { end_->cancel(); }
    std::string remoteHost() const override { return "192.0.2.1"; }
    std::uint16_t remotePort() const override { return 51920; }

  private:
    std::shared_ptr<MemoryEnd> end_;
};

}  // namespace kv::test
