#pragma once

#include <string>

#include "platform/cloud/database.h"
#include "platform/keychain/keychain.h"

namespace kv::cloud {

// The account key kept in the keychain as Base64 text under the account "cloud-account-key",
// marked synchronizable: it is what makes the user's devices one account.
//
// With createIfMissing a process that finds no key makes one (the sign-in); without it, no key
// means no account. A key is made only after the keychain answered that there is none: a read
// that failed is `unavailable`, never a reason to make a key that would seal every field anew.
// The key used is the one read back after the save, so two processes creating at once end up
// with the same key.
class KeychainAccountKey final : public AccountKeyProvider {
  public:
    static constexpr std::string_view kAccount = "cloud-account-key";

    KeychainAccountKey(Keychain& keychain, bool createIfMissing)
        : keychain_(keychain), create_(createIfMissing) {}

    Result<Bytes, Failure> accountKey() override;

  private:
    Result<Bytes, Failure> decode(const std::string& text) const;

    Keychain& keychain_;
    const bool create_;
};

}  // namespace kv::cloud
