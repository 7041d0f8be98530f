#pragma once

// A bundle's signed manifest and the inventory of a tree (a folder on disk or the entries of a
// release archive) that it is compared with. docs/UPDATES.md describes the format.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/bytes.h"
#include "platform/runtime/result.h"
#include "updater/update_verifier.h"

namespace kv::updater {

inline constexpr std::string_view kManifestPath = "signature/manifest.json";
inline constexpr std::string_view kSignaturePath = "signature/manifest.json.sig";
inline constexpr std::string_view kSignatureFolder = "signature";
inline constexpr std::string_view kInfoPath = "Info.json";
// The manifest, its signature and Info.json are read whole; nothing larger is accepted.
inline constexpr std::size_t kMaxSmallFile = 1 << 20;

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

enum class EntryType { file, directory, symlink };

struct TreeEntry {
    EntryType type = EntryType::file;
    unsigned mode = 0;      // permission bits (files and folders)
    std::int64_t size = 0;  // files
    std::string sha256;     // files: 64 lower-case hexadecimal digits
    std::string target;     // symbolic links
    bool operator==(const TreeEntry&) const = default;
};

// Paths relative to the bundle folder, "/"-separated.
using Inventory = std::map<std::string, TreeEntry>;

// A tree as read: its entries and the bytes of the three small files the checks need (absent
// when missing, not a regular file or over kMaxSmallFile).
struct TreeReading {
    Inventory entries;
    std::optional<Bytes> manifest, signature, info;
    // Keeps the bytes of a small file when `path` is one of the three.
    void keep(const std::string& path, Bytes bytes);
};

// Why a relative path may not be used (absolute, empty, "." or ".." parts, NUL); none when fine.
std::optional<std::string> pathProblem(std::string_view path);
// Link targets by path, relative to the same folder as the link being checked.
using LinkTargets = std::map<std::string, std::string, std::less<>>;
// Whether a link at linkPath with this target stays inside the bundle (relative, and never
// climbing above its folder on the way). The path is followed through the other links named in
// `links`, as the system would follow it: "c -> a/b/.." leaves the folder when "a/b -> ..".
bool linkStaysInside(std::string_view linkPath, std::string_view target,
                     const LinkTargets& links = {});

struct Manifest {
    Bytes publicKey;  // 32 bytes
    Inventory entries;
};
std::optional<Manifest> parseManifest(std::string_view json);

// The whole check of a tree: signed by teamID's key (hexadecimal), entries exactly the
// manifest's (the signature folder aside), Info.json's identifier and build.
Result<void, VerifyFailure> checkReading(const TreeReading& reading, std::string_view teamID,
                                         std::string_view bundleID, std::int64_t build);
// The manifest's key when the manifest is signed by it and lists the tree; used for the
// running copy, whose key is the anchor.
std::optional<std::string> selfSignedKey(const TreeReading& reading);

// The tree under a folder, never following links; a kind of file other than file, folder or
// link, or one that cannot be read, is a failure with its reason.
Result<TreeReading, VerifyFailure> readTree(const std::filesystem::path& folder);

}  // namespace kv::updater
