#pragma once

#include <optional>
#include <string>

#include "platform/json/json.h"
#include "platform/runtime/bytes.h"
#include "platform/runtime/time.h"

namespace kv {

// A device that completed pairing. Its fingerprint is its identity wherever devices are listed.
struct TrustedDevice {
    std::string name;
    Bytes fingerprint;  // 32 bytes
    Date addedAt;
    std::optional<Bytes> accessKey;  // 32 bytes: the device's key for knocking from the Internet

    bool operator==(const TrustedDevice&) const = default;
};

}  // namespace kv

namespace kv::json {

// {"name", "fingerprint" (Base64), "addedAt" (seconds since 2001), "accessKey" (Base64, left out
// when absent)}.
template <>
struct Codec<TrustedDevice> {
    static Json encode(const TrustedDevice& d);
    static TrustedDevice decode(const Json& j);
};

}  // namespace kv::json
