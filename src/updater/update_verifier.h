#pragma once

// Proof that a bundle folder is a release of the same developer as the running copy and is the
// announced build. The developer is an Ed25519 key: the installed copy's own manifest names it
// and a new copy must be signed with the same one. There is no outside authority (no
// notarization) on this system: the key of the installed copy is the anchor.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/result.h"

namespace kv::updater {

struct VerifyFailure {
    enum class Kind { invalid, mismatch, notSigned };
    Kind kind = Kind::invalid;
    std::string detail;  // invalid: why; mismatch: the whole text

    // "firma non valida (<detail>)", the mismatch text, or "firma assente".
    std::string text() const;
    bool operator==(const VerifyFailure&) const = default;
};

class UpdateVerifier {
  public:
    using Failure = VerifyFailure;

    // The hexadecimal public key of the running bundle when its own manifest verifies under
    // it; absent for a build-tree run or a damaged or unsigned bundle.
    static std::optional<std::string> ownTeamIdentifier();
    // The same for the bundle at this folder.
    static std::optional<std::string> teamIdentifierOf(const std::filesystem::path& bundle);

    // The manifest signed by teamID's key, the tree exactly what it lists, Info.json's identifier
    // bundleID and its build `build`. Never follows links, writes nothing. Slow: it hashes the
    // whole bundle; call it off the main thread.
    static Result<void, VerifyFailure> verify(const std::filesystem::path& bundle,
                                              std::string_view teamID, std::string_view bundleID,
                                              std::int64_t build);
};

}  // namespace kv::updater
