/*
 * Builds an inventory of a folder tree, parses the JSON manifest that lists such a tree, and
 * decides whether the two agree under an Ed25519 signature. readTree walks the disk into a
 * TreeReading, which holds entries by relative path plus the raw bytes of three small files;
 * checkReading and selfSignedKey take such a reading, whatever filled it. Both first go through
 * signedManifest, which parses and verifies the manifest, then sameTree, which compares entries in
 * both directions. Info.json is looked at only after that, so its values are already covered by
 * the signature. A reading is a snapshot: later changes on disk are not noticed.
 */
#include "updater/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/storage/storage.h"
#include "updater/bundle.h"

namespace kv::updater {
namespace {

constexpr std::size_t kChunk = 1 << 20;

// Keeps empty parts, so "a//b" gives "a", "", "b" and "a/" gives "a", "". Even an empty path
// yields one part, so the result is never empty. The views point into the caller's text and must
// not outlive it.
std::vector<std::string_view> parts(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const auto end = path.find('/', start);
        out.push_back(path.substr(start, end == std::string_view::npos ? path.npos : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

// Matches these three names exactly, not the whole folder: "signature/other" is not reserved and
// has to be listed in the manifest like other entries.
bool reserved(std::string_view path) {
    return path == kSignatureFolder || path == kManifestPath || path == kSignaturePath;
}

std::string describe(const std::string& path, const TreeEntry& e) {
    switch (e.type) {
        case EntryType::file:
            return path;
        case EntryType::directory:
            return path + "/";
        case EntryType::symlink:
            return path + " -> " + e.target;
    }
    return path;
}

VerifyFailure invalid(std::string why) { return {VerifyFailure::Kind::invalid, std::move(why)}; }

std::string errnoText(int e) { return std::strerror(e); }  // NOLINT(concurrency-mt-unsafe)

// Hashes an open file to its end; the bytes are kept when `keep` and within kMaxSmallFile.
std::optional<std::string> hashFd(int fd, std::int64_t& size, Bytes* keep) {
    crypto::Sha256Stream hash;
    std::vector<std::uint8_t> buffer(kChunk);
    size = 0;
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        hash.update(buffer.data(), static_cast<std::size_t>(n));
        // A chunk that would pass the limit is not kept, and since size still grows by it, no
        // later chunk is kept either. The hash covers the whole file regardless.
        if (keep && size + n <= static_cast<std::int64_t>(kMaxSmallFile))
            keep->insert(keep->end(), buffer.begin(), buffer.begin() + n);
        size += n;
    }
    // Drops the partial beginning of an oversized file, so a truncated copy can't be taken for the
    // content.
    if (keep && size > static_cast<std::int64_t>(kMaxSmallFile)) keep->clear();
    return toHex(hash.finish());
}

// Records everything below dirFd in reading.entries, with prefix as the path so far ("" at the
// root). Each name is opened relative to its parent's descriptor, so a folder renamed higher up
// during the walk can't redirect it. The first failure ends the walk.
Result<void, VerifyFailure> walk(int dirFd, const std::string& prefix, TreeReading& reading,
                                 int depth) {
    // The root is depth 0. Each level keeps a descriptor and a stack frame alive until its subtree
    // is done, hence a bound.
    if (depth > 256) return fail(invalid("cartelle troppo profonde: " + prefix));
    std::vector<std::string> names;
    if (const int e = folderEntryNames(dirFd, names); e != 0)
        return fail(invalid("lettura di " + prefix + ": " + errnoText(e)));
    // Directory order is arbitrary; sorting makes the first reported problem the same on each run
    // over the same tree.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(invalid("lettura di " + path + ": " + errnoText(errno)));
        TreeEntry e;
        if (S_ISLNK(st.st_mode)) {
            e.type = EntryType::symlink;
            // The spare byte reveals a target that grew after fstatat: for a size of 5 the buffer
            // holds 6, and a result of 6 may be cut short, so it is refused. The mode stays 0 for
            // links, as in a parsed manifest.
            std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
            const ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<std::size_t>(n) >= target.size())
                return fail(invalid("lettura del collegamento " + path));
            target.resize(static_cast<std::size_t>(n));
            e.target = std::move(target);
        } else if (S_ISDIR(st.st_mode)) {
            e.type = EntryType::directory;
            e.mode = st.st_mode & 07777;
            Fd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.fd < 0) return fail(invalid("lettura di " + path + ": " + errnoText(errno)));
            // The folder is recorded before its contents, and the continue below skips the shared
            // emplace at the end of the loop.
            reading.entries.emplace(path, e);
            auto r = walk(sub.fd, path, reading, depth + 1);
            if (!r) return r;
            continue;
        } else if (S_ISREG(st.st_mode)) {
            e.type = EntryType::file;
            e.mode = st.st_mode & 07777;
            // The name may be replaced between fstatat and openat. O_NOFOLLOW refuses a link put
            // there, O_NONBLOCK keeps a FIFO from blocking the open, and the device and inode
            // comparison below catches a different file.
            Fd file(::openat(dirFd, name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
            struct stat opened {};
            if (file.fd < 0 || ::fstat(file.fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
                opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
                return fail(invalid("lettura di " + path));
            // Taken again from the descriptor, so that the mode belongs to the same open file
            // whose bytes are hashed.
            e.mode = opened.st_mode & 07777;
            Bytes kept;
            const bool small = path == kManifestPath || path == kSignaturePath || path == kInfoPath;
            auto digest = hashFd(file.fd, e.size, small ? &kept : nullptr);
            if (!digest) return fail(invalid("lettura di " + path + ": " + errnoText(errno)));
            e.sha256 = std::move(*digest);
            if (small && e.size <= static_cast<std::int64_t>(kMaxSmallFile))
                reading.keep(path, std::move(kept));
        } else {
            return fail(invalid("tipo di file non ammesso: " + path));
        }
        reading.entries.emplace(path, std::move(e));
    }
    return {};
}

}  // namespace

// Paths other than the three are ignored. An empty file still sets its field, which keeps "present
// but empty" apart from "absent".
void TreeReading::keep(const std::string& path, Bytes bytes) {
    if (path == kManifestPath)
        manifest = std::move(bytes);
    else if (path == kSignaturePath)
        signature = std::move(bytes);
    else if (path == kInfoPath)
        info = std::move(bytes);
}

// A returned text means refusal, so callers test it as a condition for failure. A trailing slash
// is refused too, because "a/" ends in an empty part.
std::optional<std::string> pathProblem(std::string_view path) {
    if (path.empty()) return "percorso vuoto";
    if (path.find('\0') != std::string_view::npos) return "carattere nullo nel percorso";
    if (path.front() == '/') return "percorso assoluto";
    for (auto part : parts(path)) {
        if (part.empty()) return "parte vuota nel percorso";
        if (part == "." || part == "..") return "\".\" o \"..\" nel percorso";
    }
    return std::nullopt;
}

// Simulates path resolution with two stacks, without touching the disk. For "c -> a/b/.." with
// "a/b -> ..": at grows to a, then a/b; that link is replaced by its target "..", which empties
// at; the remaining ".." finds nothing to pop and the answer is false.
bool linkStaysInside(std::string_view linkPath, std::string_view target, const LinkTargets& links) {
    // More hops than the system itself follows is a loop, or made to cost: refused.
    constexpr int kMaxHops = 40;
    if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos)
        return false;
    std::vector<std::string> at;  // the folder reached so far
    for (auto part : parts(linkPath)) at.emplace_back(part);
    // Safe because parts returns at least one element.
    at.pop_back();  // the link's own folder
    std::vector<std::string> left;  // still to walk, the next one last
    auto push = [&left](std::string_view path) {
        auto p = parts(path);
        for (auto it = p.rbegin(); it != p.rend(); ++it) left.emplace_back(*it);
    };
    push(target);
    int hops = 0;
    std::string joined;
    while (!left.empty()) {
        const std::string part = std::move(left.back());
        left.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        at.push_back(part);
        // Without other links the check is purely textual: only ".." parts can make it fail.
        if (links.empty()) continue;
        joined.clear();
        for (const auto& a : at) joined += (joined.empty() ? "" : "/") + a;
        const auto link = links.find(joined);
        if (link == links.end()) continue;
        const std::string_view next = link->second;
        // A link "a -> a" keeps finding itself and is refused at the 41st hop. An absolute target
        // met on the way is refused as well, not only one in the link being checked.
        if (++hops > kMaxHops || next.empty() || next.front() == '/') return false;
        // A link's target is relative to the folder holding the link, so the link's own name comes
        // off before its target is walked.
        at.pop_back();
        push(next);
    }
    return true;
}

// Accepts a manifest whole or not at all: wrong types, missing keys and bad JSON throw and end in
// the catch. The key comes from the manifest itself, so a successful parse says nothing about who
// made it.
std::optional<Manifest> parseManifest(std::string_view json) {
    try {
        const auto j = nlohmann::json::parse(json);
        if (!j.is_object() || j.value("format", 0) != 1) return std::nullopt;
        Manifest m;
        auto key = fromHex(j.at("publicKey").get<std::string>());
        if (!key || key->size() != 32) return std::nullopt;
        m.publicKey = std::move(*key);
        for (const auto& item : j.at("entries")) {
            const auto path = item.at("path").get<std::string>();
            // The manifest can't list itself or its signature: its own hash would have to be part
            // of the bytes being hashed.
            if (pathProblem(path) || reserved(path)) return std::nullopt;
            TreeEntry e;
            const auto type = item.at("type").get<std::string>();
            if (type == "file" || type == "directory") {
                e.type = type == "file" ? EntryType::file : EntryType::directory;
                const auto mode = item.at("mode").get<std::string>();
                // Exactly four octal digits with a leading zero: "0755" becomes 493. Set-id and
                // sticky bits therefore can't be listed, and since walk keeps them in the mode, a
                // file carrying one never matches.
                if (mode.size() != 4 || mode[0] != '0' ||
                    !std::all_of(mode.begin(), mode.end(),
                                 [](char c) { return c >= '0' && c <= '7'; }))
                    return std::nullopt;
                e.mode = static_cast<unsigned>(std::stoul(mode, nullptr, 8));
                if (e.type == EntryType::file) {
                    e.size = item.at("size").get<std::int64_t>();
                    e.sha256 = item.at("sha256").get<std::string>();
                    auto digest = fromHex(e.sha256);
                    // The round trip through toHex refuses other spellings of the same digest,
                    // such as upper case, because sameTree compares the digests as text.
                    if (e.size < 0 || !digest || digest->size() != 32 || toHex(*digest) != e.sha256)
                        return std::nullopt;
                }
            } else if (type == "symlink") {
                e.type = EntryType::symlink;
                e.target = item.at("target").get<std::string>();
            } else {
                return std::nullopt;
            }
            // emplace doesn't overwrite, so a path listed twice is refused instead of one entry
            // silently winning.
            if (!m.entries.emplace(path, std::move(e)).second) return std::nullopt;
        }
        // Each link is followed through all the others, whatever their order in the list.
        LinkTargets links;
        for (const auto& [path, e] : m.entries)
            if (e.type == EntryType::symlink) links.emplace(path, e.target);
        for (const auto& [path, target] : links)
            if (!linkStaysInside(path, target, links)) return std::nullopt;
        return m;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

// Proves that the manifest was signed by the key it names, not whose key that is; callers must
// judge the key. Parsing comes first because the key is inside, and the signature is checked over
// the raw bytes as read, not over re-serialized JSON.
Result<Manifest, VerifyFailure> signedManifest(const TreeReading& reading) {
    if (!reading.manifest || !reading.signature)
        return fail(VerifyFailure{VerifyFailure::Kind::notSigned, {}});
    auto manifest = parseManifest(std::string_view(
        reinterpret_cast<const char*>(reading.manifest->data()), reading.manifest->size()));
    if (!manifest) return fail(invalid("manifesto illeggibile"));
    if (!crypto::ed25519Verify(manifest->publicKey, *reading.signature, *reading.manifest))
        return fail(invalid("la firma non corrisponde al manifesto"));
    return std::move(*manifest);
}

// The first loop finds extra or altered entries, the second finds missing ones; either alone would
// let a difference through.
Result<void, VerifyFailure> sameTree(const Manifest& manifest, const TreeReading& reading) {
    for (const auto& [path, entry] : reading.entries) {
        if (reserved(path)) {
            // Only the type is checked here, as the manifest has no entry to compare these with;
            // their modes are left out of the comparison.
            const auto expected = path == kSignatureFolder ? EntryType::directory : EntryType::file;
            if (entry.type != expected)
                return fail(invalid("non ammesso: " + describe(path, entry)));
            continue;
        }
        auto it = manifest.entries.find(path);
        if (it == manifest.entries.end())
            return fail(invalid("non elencato nel manifesto: " + describe(path, entry)));
        if (it->second.type != entry.type)
            return fail(invalid("tipo diverso dal manifesto: " + path));
        if (it->second.mode != entry.mode)
            return fail(invalid("permessi diversi dal manifesto: " + path));
        // For folders and links both sides hold the defaults, size 0 and an empty digest, so this
        // test matters only for files. The target test below likewise matters only for links.
        if (it->second.size != entry.size || it->second.sha256 != entry.sha256)
            return fail(invalid("contenuto diverso dal manifesto: " + path));
        if (it->second.target != entry.target)
            return fail(invalid("collegamento diverso dal manifesto: " + path));
    }
    for (const auto& [path, entry] : manifest.entries) {
        if (!reading.entries.contains(path))
            return fail(invalid("mancante: " + describe(path, entry)));
    }
    return {};
}

}  // namespace

// Failures of signature, key or tree are reported as invalid or notSigned; a properly signed tree
// that is the wrong program or build is a mismatch. teamID is compared as text and must be spelled
// as toHex writes it.
Result<void, VerifyFailure> checkReading(const TreeReading& reading, std::string_view teamID,
                                         std::string_view bundleID, std::int64_t build) {
    auto manifest = signedManifest(reading);
    if (!manifest) return fail(manifest.error());
    if (toHex(manifest->publicKey) != teamID)
        return fail(invalid("firmato con la chiave di un altro sviluppatore"));
    auto same = sameTree(*manifest, reading);
    if (!same) return same;
    const auto separator = std::string(" \u2260 ");
    std::optional<BundleInfo> info;
    if (reading.info)
        info = parseBundleInfo(std::string_view(reinterpret_cast<const char*>(reading.info->data()),
                                                reading.info->size()));
    if (!info) return fail(VerifyFailure{VerifyFailure::Kind::mismatch, "Info.json illeggibile"});
    // An absent identifier compares unequal to any bundleID, so it fails here and is shown as "?".
    if (info->identifier != bundleID)
        return fail(VerifyFailure{VerifyFailure::Kind::mismatch,
                                  "bundle identifier " + info->identifier.value_or("?") +
                                      separator + std::string(bundleID)});
    // A missing or non-numeric version leaves found empty, which never equals build. With version
    // "41" and build 42 the text is "build 41 ≠ 42"; with "1.2" it is "build ? ≠ 42".
    const auto found = info->version ? parseWholeNumber(*info->version) : std::nullopt;
    if (found != build)
        return fail(VerifyFailure{VerifyFailure::Kind::mismatch,
                                  "build " + (found ? std::to_string(*found) : std::string("?")) +
                                      separator + std::to_string(build)});
    return {};
}

// Accepts whatever key the manifest names and doesn't look at Info.json, so the result shows
// consistency only; trusting the key is up to the caller.
std::optional<std::string> selfSignedKey(const TreeReading& reading) {
    auto manifest = signedManifest(reading);
    if (!manifest || !sameTree(*manifest, reading)) return std::nullopt;
    return toHex(manifest->publicKey);
}

// The folder itself may not be a symbolic link. Its own mode isn't recorded, since the entries
// begin with its children.
Result<TreeReading, VerifyFailure> readTree(const std::filesystem::path& folder) {
    Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.fd < 0) {
        if (errno == ENOENT) return fail(invalid("cartella assente: " + folder.string()));
        return fail(invalid("lettura di " + folder.string() + ": " + errnoText(errno)));
    }
    TreeReading reading;
    auto r = walk(root.fd, "", reading, 0);
    if (!r) return fail(r.error());
    return reading;
}

}  // namespace kv::updater
