/*
 * Checks a knock with the cheap tests first and the MAC last, and remembers a nonce only once
 * everything has passed.
 */
#include "server/knock_verifier.h"

#include <cmath>

#include "platform/crypto/crypto.h"

namespace kv {

void KnockVerifier::setKeys(const std::vector<Bytes>& keys) {
    std::map<Bytes, Bytes> table;
    for (const auto& key : keys) table.emplace(Knock::keyID(key), key);
    std::lock_guard guard(lock_);
    keys_ = std::move(table);
}

std::optional<Bytes> KnockVerifier::verify(const Knock::Parsed& knock) {
    const Date now = clock_.wallNow();
    std::erase_if(seen_, [&](const auto& entry) { return !(entry.second > now); });

    auto key = keys_.find(knock.keyID);
    if (key == keys_.end()) return std::nullopt;
    if (seen_.contains(knock.nonce)) return std::nullopt;
    // The negated comparison also refuses a NaN. With now at 1000, timestamps from 910 to 1090
    // pass and 1091 is refused.
    if (!(std::fabs((knock.timestamp - now).count()) <= kMaxSkewSeconds)) return std::nullopt;
    if (!constantTimeEqual(crypto::hmacSha256(key->second, knock.body), knock.mac))
        return std::nullopt;

    seen_[knock.nonce] = now + Seconds(kRememberSeconds);
    return knock.keyID;
}

}  // namespace kv
