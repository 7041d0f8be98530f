#pragma once

// A device dialled by hand, without the client model, for checks and references beside it.

#include <memory>
#include <optional>
#include <utility>

#include "protocol/messages/control_message.h"
#include "protocol/peer_connection.h"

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

}  // namespace kv::test
