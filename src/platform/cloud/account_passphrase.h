#pragma once

// The account key made from a passphrase, so that every device of the user opens the same
// encrypted fields without a keychain that syncs. The first device stores a random salt and the
// scrypt parameters in the account's key record and seals a known value in the key-check record
// with the key; the others derive the key from what the key record says and try it on the
// key-check record before they write anything (CloudDatabase::unlockWithPassphrase).

#include <cstdint>
#include <string_view>

#include "platform/cloud/types.h"

namespace kv::cloud {

struct ScryptParams {
    std::uint64_t n = std::uint64_t{1} << 17;
    std::uint32_t r = 8;
    std::uint32_t p = 1;
};

inline constexpr std::string_view kAccountZone = "Account";
inline constexpr std::string_view kAccountKeyType = "AccountKey";
inline constexpr std::string_view kAccountKeyRecord = "account-key";
inline constexpr std::string_view kKeyCheckType = "AccountKeyCheck";
inline constexpr std::string_view kKeyCheckRecord = "key-check";
inline constexpr std::string_view kKeyCheckField = "check";
inline constexpr std::string_view kKeyCheckValue = "korvaline account key check 1";

// Parameters a device accepts from a key record: N a power of two from 2^17 (weaker would make
// the passphrase cheap to guess) to 2^22, r from 8 to 32, p from 1 to 16 (more would let a
// damaged record stall the device).
bool acceptableScrypt(const ScryptParams& params);

// The 32-byte key of the passphrase and salt (scrypt through OpenSSL's EVP_KDF).
// invalidArguments for parameters that are not acceptable or an empty passphrase.
Result<Bytes, Error> derivePassphraseKey(std::string_view passphrase, ByteView salt,
                                         const ScryptParams& params);

}  // namespace kv::cloud
