#pragma once

// A live session that lost its connection and is being reconnected in the background.

#include <optional>
#include <string>
#include <variant>

#include "platform/runtime/time.h"

namespace kv::client {

struct SessionInterruption {
    enum class Cause { networkOff, wifiOff, cellularOff, networkChanged, macSilent, closed };
    enum class Route { localNetwork, peerToPeer, cellular, internet, vpn };

    struct Reconnecting {
        Route route = Route::localNetwork;
        bool operator==(const Reconnecting&) const = default;
    };
    struct Waiting {
        Route route = Route::localNetwork;
        Date until;
        bool operator==(const Waiting&) const = default;
    };
    struct Stopped {
        std::string text;
        bool operator==(const Stopped&) const = default;
    };
    struct Unreachable {
        std::string text;
        bool operator==(const Unreachable&) const = default;
    };
    struct WaitingForNetwork {
        bool operator==(const WaitingForNetwork&) const = default;
    };
    using Stage = std::variant<Reconnecting, Waiting, Stopped, Unreachable, WaitingForNetwork>;

    // Attempts of one interruption before the reconnection gives up.
    static constexpr int kMaxAttempts = 5;

    Cause cause = Cause::closed;
    Stage stage;
    int attempts = 0;
    std::optional<std::string> lastError;

    bool operator==(const SessionInterruption&) const = default;

    // For the session's trace.
    static std::string description(Cause cause);
    static std::string description(Route route);

    // What the client's windows tell the user, in the same words everywhere: a headline (the
    // page and the tray), the headline with the loss's cause (the remote window), and what the
    // reconnection is doing. Given `now`, a wait counts down to its next attempt, for a view
    // that ticks; without, it says the attempt comes soon.
    std::string headline() const;
    std::string title() const;
    std::string detail(std::optional<Date> now = std::nullopt) const;
    // The reconnection gave up, or cannot reach the computer from here: only a new connection
    // or a new network brings the session back.
    bool ended() const;
};

}  // namespace kv::client
