#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv {

// Small texts kept in the user's keychain, one per account under a service name. An item may be
// marked synchronizable; nothing on this platform syncs, but the mark is kept so that an account
// holds one item whichever way it was last saved.
//
// Callers may ignore the Booleans (a failed save or remove leaves no trace); code that must not go
// on without its secret checks them. Nothing here throws.
class Keychain {
public:
    static constexpr std::string_view kService = "it.korvaline";

    virtual ~Keychain() = default;

    // The stored text; absent when there is none, it is not valid UTF-8, or no keychain answered.
    virtual std::optional<std::string> read(std::string_view account) const = 0;
    // Replaces the account's item, in either variant, by one holding the text. True once stored.
    virtual bool save(std::string_view text, std::string_view account, bool synchronizable) = 0;
    // Removes the account's item in both variants. True when none remains.
    virtual bool remove(std::string_view account) = 0;
};

}  // namespace kv
