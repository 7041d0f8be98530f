/*
 * Reads the account key from the keychain, or makes and saves one when there is none and creation
 * is allowed; either way the stored text goes through decode, which accepts only a key of the
 * right length.
 */
#include "platform/cloud/keychain_account_key.h"

#include "platform/crypto/crypto.h"

namespace kv::cloud {

Result<Bytes, AccountKeyProvider::Failure> KeychainAccountKey::decode(
    const std::string& text) const {
    auto key = base64Decode(text);
    // Something else under our name is left alone: replacing it could lose the real key.
    if (!key || key->size() != crypto::AesGcm256::kKeySize) return fail(Failure::unavailable);
    return std::move(*key);
}

Result<Bytes, AccountKeyProvider::Failure> KeychainAccountKey::accountKey() {
    // Two layers: an empty outer result is a failed read, an empty inner one means no entry.
    auto text = keychain_.read(kAccount);
    if (!text) return fail(Failure::unavailable);
    if (*text) return decode(**text);
    if (!create_) return fail(Failure::noAccount);
    const Bytes fresh = crypto::randomBytes(crypto::AesGcm256::kKeySize);
    if (!keychain_.save(base64Encode(fresh), kAccount, /*synchronizable=*/true)) {
        return fail(Failure::unavailable);
    }
    auto stored = keychain_.read(kAccount);
    if (!stored || !*stored) return fail(Failure::unavailable);
    return decode(**stored);
}

}  // namespace kv::cloud
