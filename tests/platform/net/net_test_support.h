/*
 * Gives transport tests a thread-safe log of what a stream transport reports, and repeatable byte
 * blocks to send through it. Handlers append on the transport's queue while the test thread polls,
 * so readers and writers share one mutex, and the readers hand out copies, not references.
 */
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/transport.h"
#include "support/pump.h"

namespace kv::test {

// What a transport reported, gathered from whatever thread its queue runs on.
class Recorder {
  public:
    struct State {
        net::TransportState state;
        std::optional<net::NetError> error;
    };

    // The handlers keep a bare `this`, so the recorder has to outlive their last call. Attach
    // before `start`, or the first states can be missed.
    void attach(net::StreamTransport& t) {
        t.setStateHandler([this](net::TransportState s, std::optional<net::NetError> e) {
            std::lock_guard lock(mutex_);
            states_.push_back({s, std::move(e)});
        });
        t.setReceiveHandler([this](ByteView chunk, bool end) { record(chunk, end); });
    }

    // Public so that a test with its own receive handler can still log what arrives. The end flag
    // may come with an empty chunk.
    void record(ByteView chunk, bool end) {
        std::lock_guard lock(mutex_);
        received_.insert(received_.end(), chunk.begin(), chunk.end());
        if (end) ++ends_;
    }

    std::vector<State> states() const {
        std::lock_guard lock(mutex_);
        return states_;
    }
    // Looks through the whole history, so once true it stays true and can be polled without
    // missing a short-lived state.
    bool reached(net::TransportState s) const {
        std::lock_guard lock(mutex_);
        for (auto& x : states_)
            if (x.state == s) return true;
        return false;
    }
    int count(net::TransportState s) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (auto& x : states_) n += x.state == s;
        return n;
    }
    std::optional<State> last() const {
        std::lock_guard lock(mutex_);
        if (states_.empty()) return std::nullopt;
        return states_.back();
    }
    Bytes received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::size_t receivedSize() const {
        std::lock_guard lock(mutex_);
        return received_.size();
    }
    int ends() const {
        std::lock_guard lock(mutex_);
        return ends_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<State> states_;
    Bytes received_;
    int ends_ = 0;
};

// Bytes whose content depends on their position, so reordering or loss shows.
inline Bytes pattern(std::size_t size, std::uint32_t seed) {
    Bytes b(size);
    // The `+ 1` keeps seed 0 off the zero state, which the shifts below could never leave. Seed 0
    // starts at 1, becomes 0x42021 after one round and yields 0x21 as its first byte.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<std::uint8_t>(x);
    }
    return b;
}

}  // namespace kv::test
