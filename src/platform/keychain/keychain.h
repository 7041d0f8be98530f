#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/result.h"

namespace kv {

// Why a keychain read gave no text. `unavailable`: no keychain answered (no service, a timeout,
// an error), so nothing is known about the item. `notText`: the item is there but is not UTF-8.
// Neither means "no item": code that creates a secret when there is none must not create one.
enum class KeychainError { unavailable, notText };

// Small texts kept in the user's keychain, one per account under a service name. An item may be
// marked synchronizable; nothing on this platform syncs, but the mark is kept so that an account
// holds one item whichever way it was last saved.
//
// Nothing here throws.
class Keychain {
public:
    static constexpr std::string_view kService = "it.korvaline";

    virtual ~Keychain() = default;

    // The stored text, or absent when the keychain answered that there is none.
    virtual Result<std::optional<std::string>, KeychainError> read(
        std::string_view account) const = 0;
    // Replaces the account's item, in either variant, by one holding the text. True once stored.
    [[nodiscard]] virtual bool save(std::string_view text, std::string_view account,
                                    bool synchronizable) = 0;
    // Removes the account's item in both variants. True when none remains.
    [[nodiscard]] virtual bool remove(std::string_view account) = 0;
};

}  // namespace kv
