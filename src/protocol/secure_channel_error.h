#pragma once

#include <string_view>

namespace kv {

// Why the secure channel ended a connection. Plain kinds without text: the client role picks its
// own wording for the user.
enum class SecureChannelError {
    protocolViolation,
    badSignature,
    untrustedServer,
    rejected,
    pairingTimeout,
    decryptFailed,
};

inline std::string_view secureChannelErrorName(SecureChannelError e) {
    switch (e) {
        case SecureChannelError::protocolViolation:
            return "protocolViolation";
        case SecureChannelError::badSignature:
            return "badSignature";
        case SecureChannelError::untrustedServer:
            return "untrustedServer";
        case SecureChannelError::rejected:
            return "rejected";
        case SecureChannelError::pairingTimeout:
            return "pairingTimeout";
        case SecureChannelError::decryptFailed:
            return "decryptFailed";
    }
    return "?";
}

}  // namespace kv
