#pragma once

// The update feed: one JSON document on the update site naming the newest release, and the pure
// rules the updater applies to it.

#include <QUrl>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/result.h"

namespace kv::updater {

// A dotted version, as the running system's VERSION_ID or a release's minimum.
struct SystemVersion {
    std::int64_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const SystemVersion&) const = default;
};

// Dot-separated whole numbers: empty parts and parts that are not numbers are dropped, the
// rest move up ("26.x.3" is 26.3.0); missing ones are 0.
SystemVersion parseSystemVersion(std::string_view text);
// VERSION_ID of os-release (/etc/os-release, else /usr/lib/os-release); 0.0.0 when unreadable,
// which no release with a minimum accepts.
SystemVersion runningSystemVersion();

// What a feed may announce. A feed comes from the network: a hostile or broken one must not hold
// the window, the memory or the disk to ransom.
inline constexpr std::size_t kMaxVersionLength = 64;                    // bytes
inline constexpr std::int64_t kMaxReleaseSize = std::int64_t{1} << 30;  // the archive, 1 GiB
inline constexpr std::size_t kMaxNotesLanguages = 64;
// More than a window shows: longer notes are cut there and end with kNotesContinue.
inline constexpr std::size_t kMaxNotesLength = 64 * 1024;  // bytes of one text
inline constexpr std::string_view kNotesContinue =
    "Le note continuano sulla pagina della versione.";

// The text within kMaxNotesLength bytes, kNotesContinue included on a paragraph of its own: cut
// where a paragraph ends, else a line, else a word, else a character, so that no Markdown is
// left open mid-link; shorter texts as they are.
std::string boundedNotes(std::string text);

struct UpdateRelease {
    std::string version;
    std::int64_t build = 0;
    std::optional<std::string> date;
    std::optional<std::string> minimumSystemVersion;
    std::string url;
    std::string sha256;
    std::int64_t size = 0;
    // In the document's order; a key given twice keeps its last text.
    std::optional<std::vector<std::pair<std::string, std::string>>> notes;

    // All fields equal; notes compared as maps (order does not matter).
    bool operator==(const UpdateRelease& other) const;

    // build and size above 0, a non-empty version, and a digest of 64 hexadecimal digits once
    // lower-cased and trimmed of blanks and tabs (line breaks stay and make it invalid); within
    // the bounds above.
    bool isValid() const { return !problem(); }
    // Why the release is not valid, for the log; nothing when it is.
    std::optional<std::string> problem() const;
    // The notes for these language preferences (most preferred first: the program's own
    // localizations, then the user's languages); absent when there are none.
    std::optional<std::string> localizedNotes(const std::vector<std::string>& preferred) const;
    std::optional<std::string> localizedNotes() const;
    bool isSupportedBySystem(const SystemVersion& running) const;
    bool isSupportedBySystem() const;
    // `url` resolved against the base (the address the feed was read from); absent unless the
    // result is an absolute https address.
    std::optional<QUrl> downloadURL(const QUrl& relativeTo) const;
};

// A feed digest as compared: lower case, blanks and tabs around it removed (not line breaks).
std::string normalizedDigest(std::string_view sha256);

struct UpdateFeed {
    std::int64_t schema = 0;
    std::optional<std::string> bundleIdentifier;
    UpdateRelease latest;
};

// The document decoded; absent when a required key is missing, null or of the wrong type.
// Unknown keys are ignored; notes longer than kMaxNotesLength are cut (boundedNotes).
std::optional<UpdateFeed> decodeFeed(std::string_view body);
// Schema 1, a valid latest release, and when the feed names a bundle identifier, the running
// program's own (exact case).
bool acceptsFeed(const UpdateFeed& feed, const std::optional<std::string>& ownBundleIdentifier);
// Why acceptsFeed refuses the feed, for the log; nothing when it accepts it.
std::optional<std::string> feedProblem(const UpdateFeed& feed,
                                       const std::optional<std::string>& ownBundleIdentifier);
// Both steps: the feed, or why the body is not an acceptable one.
Result<UpdateFeed, std::string> acceptFeed(std::string_view body,
                                           const std::optional<std::string>& ownBundleIdentifier);

// The program's localizations ("it"), then the user's languages from the environment
// (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) as tags such as "pt-BR".
std::vector<std::string> preferredLanguages();

// The folder on the update site, an absolute https address ending in "/": the build's value
// (KV_UPDATE_BASE_URL), or KORVALINE_UPDATE_BASE_URL when that is such an address.
const QUrl& updateBaseURL();
// updateBaseURL + "updates/linux.json".
QUrl feedURL();

}  // namespace kv::updater
