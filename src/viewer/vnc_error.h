#pragma once

#include <optional>
#include <string>

namespace kv {

// Why a VNC session failed, as the person connecting is told.
struct VNCError {
    enum class Kind { authFailed, unsupported, protocolError, closed, needsUsername };
    Kind kind = Kind::closed;
    // authFailed: the server's reason, when it gave one; unsupported and protocolError: what.
    std::optional<std::string> payload;

    static VNCError authFailed(std::optional<std::string> reason = std::nullopt) {
        return {Kind::authFailed, std::move(reason)};
    }
    static VNCError unsupported(std::string what) { return {Kind::unsupported, std::move(what)}; }
    static VNCError protocolError(std::string what) {
        return {Kind::protocolError, std::move(what)};
    }
    static VNCError closed() { return {Kind::closed, std::nullopt}; }
    static VNCError needsUsername() { return {Kind::needsUsername, std::nullopt}; }

    std::string description() const;
    bool operator==(const VNCError&) const = default;
};

}  // namespace kv
