#pragma once

#include <string>

namespace kv::updater {

// What an update step reports. The first nine kinds have fixed user texts; `cancelled` is the
// user dismissing or a task being cancelled (no message shown); `other` carries the text of a
// file-system or tool failure as it is shown. An invalidFeed may say why in `detail`, for the log
// only.
struct UpdateError {
    enum class Kind {
        unsupportedSystem,  // detail: the required system version
        network,
        invalidFeed,
        notSignedLocally,
        corruptDownload,
        diskImage,
        badSignature,
        helper,
        diskFull,
        cancelled,
        other,  // detail: the text
    };
    Kind kind = Kind::network;
    std::string detail;

    static UpdateError of(Kind k) { return {k, {}}; }
    static UpdateError unsupportedSystem(std::string version) {
        return {Kind::unsupportedSystem, std::move(version)};
    }
    static UpdateError other(std::string text) { return {Kind::other, std::move(text)}; }

    // The user-facing text (empty for `cancelled`).
    std::string text() const;
    bool operator==(const UpdateError&) const = default;
};

}  // namespace kv::updater
