#pragma once

#include <chrono>
#include <string>

#include "platform/keychain/keychain.h"

namespace kv {

struct SecretServiceOptions {
    // The service attribute of every item, also shown as the item's label.
    std::string service{Keychain::kService};
    // Bounds each call, including an unlock prompt the keyring may show; as long as D-Bus's own
    // default, which leaves a person time to type a password.
    std::chrono::milliseconds timeout{25'000};
};

// The Secret Service (gnome-keyring, KWallet, ...) over libsecret. It speaks only D-Bus: when no
// service answers, reads are `unavailable` and saves fail, and nothing is ever written to a file
// instead.
// Safe to use from any thread; each call blocks its thread until the service answers or the
// timeout passes.
class SecretServiceKeychain final : public Keychain {
public:
    explicit SecretServiceKeychain(SecretServiceOptions options = {});

    Result<std::optional<std::string>, KeychainError> read(std::string_view account) const override;
    bool save(std::string_view text, std::string_view account, bool synchronizable) override;
    bool remove(std::string_view account) override;

private:
    SecretServiceOptions options_;
};

}  // namespace kv
