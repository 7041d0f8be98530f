/*
 * Answers two questions about a bundle folder, which key it is signed with and whether it is the
 * expected build, by reading the tree once and handing that reading to the manifest checks.
 */
#include "updater/update_verifier.h"

#include "updater/bundle.h"
#include "updater/manifest.h"

namespace kv::updater {

std::string VerifyFailure::text() const {
    switch (kind) {
        case Kind::invalid:
            return "firma non valida (" + detail + ")";
        case Kind::mismatch:
            return detail;
        case Kind::notSigned:
            return "firma assente";
    }
    // Each enumerator returns above; this serves a value outside the enum.
    return detail;
}

std::optional<std::string> UpdateVerifier::ownTeamIdentifier() {
    const auto& folder = Bundle::main().path();
    if (!folder) return std::nullopt;
    return teamIdentifierOf(*folder);
}

std::optional<std::string> UpdateVerifier::teamIdentifierOf(const std::filesystem::path& bundle) {
    auto reading = readTree(bundle);
    // The reason for a failed reading is dropped: callers learn only that there is no identifier,
    // whereas verify passes it on.
    if (!reading) return std::nullopt;
    return selfSignedKey(*reading);
}

Result<void, VerifyFailure> UpdateVerifier::verify(const std::filesystem::path& bundle,
                                                   std::string_view teamID,
                                                   std::string_view bundleID, std::int64_t build) {
    auto reading = readTree(bundle);
    if (!reading) return fail(reading.error());
    return checkReading(*reading, teamID, bundleID, build);
}

}  // namespace kv::updater
