/*
 * Tells which version and identifier the running program has. Bundle::main settles this once: if
 * the executable sits in an .app folder of the expected layout, Info.json there is read, otherwise
 * the values built into the program are used. parseWholeNumber stands apart and turns text into a
 * 64-bit integer.
 */
#include "updater/bundle.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/storage/storage.h"

namespace kv::updater {
namespace {

constexpr std::size_t kMaxInfoSize = 1 << 20;

std::optional<std::filesystem::path> runningBundleFolder() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    const auto bin = exe.parent_path();
    const auto folder = bin.parent_path();
    // A path such as /opt/K.app/bin/korvaline gives /opt/K.app; another layout gives nothing, and
    // main falls back to built.
    if (exe.filename() != "korvaline" || bin.filename() != "bin" || folder.extension() != ".app")
        return std::nullopt;
    return folder;
}

}  // namespace

std::optional<std::int64_t> parseWholeNumber(std::string_view text) {
    std::size_t at = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        at = 1;
    }
    // The sign is split off first because from_chars takes no '+'. "+7" gives 7, while "-", "7a"
    // and a value beyond 64 bits give nothing.
    const auto digits = text.substr(at);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parsed with the sign so that INT64_MIN fits.
    std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    auto [end, ec] =
        std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    if (ec != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
    return value;
}

std::optional<BundleInfo> parseBundleInfo(std::string_view json) {
    try {
        const auto j = nlohmann::json::parse(json);
        if (!j.is_object()) return std::nullopt;
        BundleInfo info;
        auto text = [&](const char* key) -> std::optional<std::string> {
            // A missing key and a value that is not a string are treated alike, so a partly filled
            // object still gives a result.
            auto it = j.find(key);
            if (it == j.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        info.identifier = text("CFBundleIdentifier");
        info.version = text("CFBundleVersion");
        info.shortVersion = text("CFBundleShortVersionString");
        return info;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<BundleInfo> readBundleInfo(const std::filesystem::path& folder) {
    auto bytes = readWholeFile(folder / "Info.json", kMaxInfoSize);
    if (!bytes) return std::nullopt;
    return parseBundleInfo(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

const Bundle& Bundle::main() {
    // Set up once, on the first call, even with several threads; later changes to Info.json are
    // not seen.
    static const Bundle bundle = [] {
        if (auto folder = runningBundleFolder()) return at(*folder);
        return built();
    }();
    return bundle;
}

Bundle Bundle::at(const std::filesystem::path& folder) {
    Bundle b;
    b.path_ = folder;
    // If Info.json cannot be read, path_ is still set and the other members keep their defaults;
    // the values from built are not filled in.
    if (auto info = readBundleInfo(folder)) {
        if (info->shortVersion) b.shortVersion_ = *info->shortVersion;
        if (info->version) b.buildVersion_ = *info->version;
        b.identifier_ = info->identifier;
    }
    return b;
}

Bundle Bundle::built() {
    Bundle b;
    b.shortVersion_ = KV_VERSION;
    b.buildVersion_ = KV_BUILD_NUMBER;
    b.identifier_ = std::string(kDefaultBundleIdentifier);
    return b;
}

std::string Bundle::identifierOrDefault() const {
    return identifier_.value_or(std::string(kDefaultBundleIdentifier));
}

}  // namespace kv::updater
