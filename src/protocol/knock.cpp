/*
 * Builds and splits the fixed-size token. make appends the fields in wire order and ends with an
 * HMAC over everything before it; parse cuts the same offsets back out and leaves the HMAC to its
 * caller.
 */
#include "protocol/knock.h"

#include <algorithm>
#include <cmath>

#include "platform/crypto/crypto.h"
#include "protocol/labels.h"

namespace kv {

Bytes Knock::keyID(ByteView key) {
    Bytes digest = crypto::sha256(concat({asBytes(labels::kAccessKeyID), key}));
    digest.resize(kKeyIDSize);
    return digest;
}

Bytes Knock::make(ByteView key, Date issueTime) {
    const double since1970 = issueTime.since1970();
    std::uint64_t seconds = 0;
    // Casting a double outside the integer's range is undefined; clamp before it.
    if (since1970 >= 18446744073709551616.0)
        seconds = UINT64_MAX;
    else if (since1970 > 0)
        seconds = static_cast<std::uint64_t>(since1970);

    Bytes knock(magic.begin(), magic.end());
    knock.reserve(kSize);
    append(knock, keyID(key));
    appendBE64(knock, seconds);
    append(knock, crypto::randomBytes(kNonceSize));
    // The HMAC is computed before append grows the buffer, so it covers exactly 4 + 16 + 8 + 16 =
    // 44 bytes.
    append(knock, crypto::hmacSha256(key, knock));
    return knock;
}

std::optional<Knock::Parsed> Knock::parse(ByteView data) {
    if (data.size() != kSize || !std::equal(magic.begin(), magic.end(), data.begin()))
        return std::nullopt;
    auto slice = [&](std::size_t at, std::size_t n) {
        auto s = data.subspan(at, n);
        return Bytes(s.begin(), s.end());
    };
    Parsed p;
    p.keyID = slice(4, kKeyIDSize);
    // Seconds above 2^53 may round as a double, so the MAC has to be checked over body, not over a
    // re-encoded timestamp.
    p.timestamp = Date::fromSince1970(static_cast<double>(readBE64(data.data() + 20)));
    p.nonce = slice(28, kNonceSize);
    p.body = slice(0, kBodySize);
    p.mac = slice(kBodySize, kMacSize);
    return p;
}

}  // namespace kv
