#pragma once

// The installed program as a bundle folder "Korvaline.app": bin/korvaline, its resources,
// Info.json (CFBundleIdentifier, CFBundleVersion, CFBundleShortVersionString) and
// signature/manifest.json with its .sig. A build-tree run has no bundle and takes the build's
// own values.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kv::updater {

inline constexpr std::string_view kDefaultBundleIdentifier = "it.korvaline.remote";

// An optional sign and digits only, within 64 bits; absent otherwise ("1.2", "", " 4").
std::optional<std::int64_t> parseWholeNumber(std::string_view text);

class Bundle {
  public:
    // The running program's bundle: the folder two levels above /proc/self/exe when that is
    // <name>.app/bin/korvaline, else the build's values. Read once.
    static const Bundle& main();
    // The bundle at this folder, from its Info.json; missing or unreadable keys take the
    // defaults below.
    static Bundle at(const std::filesystem::path& folder);
    // The build's own values, without a folder.
    static Bundle built();

    // CFBundleShortVersionString, "1.0.0" when absent.
    const std::string& shortVersion() const { return shortVersion_; }
    // CFBundleVersion, "0" when absent or not text.
    const std::string& buildVersion() const { return buildVersion_; }
    // CFBundleVersion as a whole number, 0 when it is not one.
    std::int64_t buildNumber() const { return parseWholeNumber(buildVersion_).value_or(0); }
    // CFBundleIdentifier when present.
    const std::optional<std::string>& identifier() const { return identifier_; }
    // The identifier, or kDefaultBundleIdentifier: what verification expects.
    std::string identifierOrDefault() const;
    // The bundle folder; absent for a build-tree run.
    const std::optional<std::filesystem::path>& path() const { return path_; }

  private:
    std::string shortVersion_ = "1.0.0";
    std::string buildVersion_ = "0";
    std::optional<std::string> identifier_;
    std::optional<std::filesystem::path> path_;
};

// Reads the Info dictionary of a bundle folder (at most 1 MiB); absent when unreadable or not
// a JSON object. Used by Bundle::at and by verification.
struct BundleInfo {
    std::optional<std::string> identifier;
    std::optional<std::string> version;       // CFBundleVersion when text
    std::optional<std::string> shortVersion;  // CFBundleShortVersionString when text
};
std::optional<BundleInfo> parseBundleInfo(std::string_view json);
std::optional<BundleInfo> readBundleInfo(const std::filesystem::path& folder);

}  // namespace kv::updater
