#pragma once

// The 76-byte token a client sends ahead of the handshake to prove it holds an access key this Mac
// issued, without revealing the key: magic "KVK1" || key ID (16) || issue time (seconds since
// 1970, 8, big-endian) || nonce (16) || HMAC-SHA256(key, the first 44 bytes).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/runtime/bytes.h"
#include "platform/runtime/time.h"

namespace kv {

struct Knock {
    static constexpr std::size_t kSize = 76, kBodySize = 44, kKeyIDSize = 16, kNonceSize = 16,
                                 kMacSize = 32;
    static constexpr std::array<std::uint8_t, 4> magic = {'K', 'V', 'K', '1'};

    struct Parsed {
        Bytes keyID;     // 16 bytes
        Date timestamp;  // the issue time, whole seconds
        Bytes nonce;     // 16 bytes
        Bytes body;      // the 44 bytes the MAC covers
        Bytes mac;       // 32 bytes
    };

    // The first 16 bytes of SHA-256(access-key-ID label || key): names a key without revealing it.
    static Bytes keyID(ByteView key);
    // The issue time is truncated to whole seconds; times before 1970 count as 1970.
    static Bytes make(ByteView key, Date issueTime);
    // Splits a knock into its fields; absent unless it is 76 bytes starting with the magic. Checks
    // nothing else: the key, the time and the MAC are the verifier's business.
    static std::optional<Parsed> parse(ByteView data);
};

}  // namespace kv
