// Checking a downloaded release archive and staging the bundle inside it beside the installed
// copy. Nothing is written until the archive's every entry has been read, hashed and checked
// against the manifest signed by the running copy's key; only then is it unpacked, into a fresh
// folder, and the unpacked copy is verified once more.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "platform/crypto/crypto.h"
#include "updater/bundle.h"
#include "updater/manifest.h"
#include "updater/update_installer.h"

namespace kv::updater {
namespace {

constexpr std::size_t kChunk = 1 << 20;
const std::string kSeparator = " \u2260 ";

std::string errnoText(int e) { return std::strerror(e); }  // NOLINT(concurrency-mt-unsafe)

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::string archiveText(archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "errore sconosciuto";
}

// Tar, xz-compressed or not (the caller refuses the latter); no other format or filter.
Result<ArchivePtr, std::string> openArchive(const std::filesystem::path& file) {
    ArchivePtr a(archive_read_new(), archive_read_free);
    if (!a) return fail(std::string("memoria esaurita"));
    archive_read_support_filter_xz(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), file.c_str(), kChunk) != ARCHIVE_OK)
        return fail("archivio illeggibile: " + archiveText(a.get()));
    return a;
}

// One entry's name inside the archive: no trailing "/" of a folder.
std::optional<std::string> entryName(archive_entry* e) {
    const char* raw = archive_entry_pathname(e);
    if (!raw) return std::nullopt;
    std::string name = raw;
    if (name.size() > 1 && name.back() == '/') name.pop_back();
    return name;
}

// What pass 1 learns of one top-level bundle folder.
struct AppReading {
    std::string name;
    TreeReading reading;
};

struct ArchiveCheck {
    std::vector<AppReading> apps;  // in order of first appearance
    std::set<std::string> linkTops;
};

struct EntryRules {
    std::set<std::string> seen;
    std::set<std::string> links;

    // Why an entry may not be unpacked; none when it may.
    std::optional<std::string> problem(archive_entry* e, const std::string& name) {
        if (auto p = pathProblem(name)) return p;
        if (archive_entry_hardlink(e)) return "collegamento fisso";
        const auto type = archive_entry_filetype(e);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return "tipo non ammesso";
        if (archive_entry_mode(e) & (S_ISUID | S_ISGID)) return "bit set-id";
        if (archive_entry_sparse_count(e) > 0) return "file sparso";
        if (!seen.insert(name).second) return "voce ripetuta";
        // Nothing may lie below a link: it would be written wherever the link points.
        for (auto slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1)) {
            if (links.contains(name.substr(0, slash))) return "voce sotto un collegamento";
        }
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(e);
            const auto slash = name.find('/');
            // Links inside a bundle stay inside it; top-level ones inside the archive.
            const std::string inner = slash == std::string::npos ? name : name.substr(slash + 1);
            if (!target || !linkStaysInside(slash == std::string::npos ? name : inner, target))
                return "collegamento verso l'esterno";
            links.insert(name);
        }
        return std::nullopt;
    }
};

std::string topOf(const std::string& name) { return name.substr(0, name.find('/')); }
bool isAppName(const std::string& top) { return top.size() > 4 && top.ends_with(".app"); }

// Pass 1: reads every entry, writes nothing.
Result<ArchiveCheck, std::string> readArchive(const std::filesystem::path& file) {
    auto opened = openArchive(file);
    if (!opened) return fail(opened.error());
    archive* a = opened->get();
    ArchiveCheck check;
    EntryRules rules;
    std::vector<std::uint8_t> none;
    bool first = true;
    while (true) {
        archive_entry* e = nullptr;
        const int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return fail("archivio illeggibile: " + archiveText(a));
        if (first) {
            first = false;
            if (archive_filter_code(a, 0) != ARCHIVE_FILTER_XZ)
                return fail(std::string("l'archivio non è compresso con xz"));
        }
        auto name = entryName(e);
        if (!name) return fail(std::string("voce senza nome"));
        if (auto p = rules.problem(e, *name))
            return fail("voce rifiutata: " + *name + " (" + *p + ")");
        const std::string top = topOf(*name);
        const auto type = archive_entry_filetype(e);
        if (*name == top && type == AE_IFLNK) check.linkTops.insert(top);
        AppReading* app = nullptr;
        if (isAppName(top) && !check.linkTops.contains(top)) {
            auto it = std::find_if(check.apps.begin(), check.apps.end(),
                                   [&](const AppReading& x) { return x.name == top; });
            if (it == check.apps.end()) {
                check.apps.push_back({top, {}});
                it = std::prev(check.apps.end());
            }
            app = &*it;
        }
        TreeEntry entry;
        entry.mode = archive_entry_perm(e) & 07777;
        if (type == AE_IFREG) {
            crypto::Sha256Stream hash;
            const std::string inner = *name == top ? "" : name->substr(top.size() + 1);
            const bool small =
                inner == kManifestPath || inner == kSignaturePath || inner == kInfoPath;
            Bytes kept;
            std::int64_t offset = 0;
            while (true) {
                const void* block = nullptr;
                std::size_t size = 0;
                la_int64_t at = 0;
                const int d = archive_read_data_block(a, &block, &size, &at);
                if (d == ARCHIVE_EOF) break;
                if (d != ARCHIVE_OK) return fail("archivio illeggibile: " + archiveText(a));
                if (at != offset) return fail("voce rifiutata: " + *name + " (file sparso)");
                hash.update(block, size);
                if (small && offset + static_cast<std::int64_t>(size) <=
                                 static_cast<std::int64_t>(kMaxSmallFile)) {
                    const auto* p = static_cast<const std::uint8_t*>(block);
                    kept.insert(kept.end(), p, p + size);
                }
                offset += static_cast<std::int64_t>(size);
            }
            if (archive_entry_size_is_set(e) && archive_entry_size(e) != offset)
                return fail("voce troncata: " + *name);
            entry.type = EntryType::file;
            entry.size = offset;
            entry.sha256 = toHex(hash.finish());
            if (app && small && offset <= static_cast<std::int64_t>(kMaxSmallFile))
                app->reading.keep(inner, std::move(kept));
        } else if (type == AE_IFDIR) {
            entry.type = EntryType::directory;
        } else {
            entry.type = EntryType::symlink;
            entry.mode = 0;
            entry.target = archive_entry_symlink(e);
        }
        if (app && *name != top) app->reading.entries.emplace(name->substr(top.size() + 1), entry);
    }
    if (first) return fail(std::string("archivio vuoto"));
    return check;
}

struct CwdGuard {
    int saved = -1;
    bool ok = false;
    explicit CwdGuard(const std::filesystem::path& to) {
        saved = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = saved >= 0 && ::chdir(to.c_str()) == 0;
    }
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;
    ~CwdGuard() {
        if (saved >= 0) {
            if (::fchdir(saved) != 0) {
                // The process keeps working with absolute paths only; nothing more to do.
            }
            ::close(saved);
        }
    }
};

// Pass 2: unpacks the chosen bundle's entries, as `stagedName`, into the staging folder.
Result<void, std::string> unpack(const std::filesystem::path& file, const std::string& app,
                                 const std::filesystem::path& staging,
                                 const std::string& stagedName) {
    auto opened = openArchive(file);
    if (!opened) return fail(opened.error());
    archive* a = opened->get();
    std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(),
                                                                archive_write_free);
    if (!out) return fail(std::string("memoria esaurita"));
    archive_write_disk_set_options(
        out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                       ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_NO_OVERWRITE |
                       ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
    // libarchive resolves relative names against the working directory, and refuses absolute
    // ones (SECURE_NOABSOLUTEPATHS): the names stay relative to the staging folder.
    CwdGuard cwd(staging);
    if (!cwd.ok) return fail("cartella di staging: " + errnoText(errno));
    EntryRules rules;
    while (true) {
        archive_entry* e = nullptr;
        const int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return fail("archivio illeggibile: " + archiveText(a));
        auto name = entryName(e);
        if (!name) return fail(std::string("voce senza nome"));
        // The file may have changed since pass 1: the rules hold again here.
        if (auto p = rules.problem(e, *name))
            return fail("voce rifiutata: " + *name + " (" + *p + ")");
        if (topOf(*name) != app) {
            if (archive_read_data_skip(a) != ARCHIVE_OK)
                return fail("archivio illeggibile: " + archiveText(a));
            continue;
        }
        const std::string renamed = stagedName + name->substr(app.size());
        archive_entry_set_pathname(e, renamed.c_str());
        // The manifest lists what is inside the bundle, not the bundle folder itself: its mode
        // comes from no signature, so it is ours to set.
        if (*name == app) archive_entry_set_perm(e, 0755);
        archive_entry_set_uid(e, ::getuid());
        archive_entry_set_gid(e, ::getgid());
        if (archive_write_header(out.get(), e) != ARCHIVE_OK)
            return fail(renamed + ": " + archiveText(out.get()));
        if (archive_entry_filetype(e) == AE_IFREG) {
            while (true) {
                const void* block = nullptr;
                std::size_t size = 0;
                la_int64_t at = 0;
                const int d = archive_read_data_block(a, &block, &size, &at);
                if (d == ARCHIVE_EOF) break;
                if (d != ARCHIVE_OK) return fail("archivio illeggibile: " + archiveText(a));
                if (archive_write_data_block(out.get(), block, size, at) != ARCHIVE_OK)
                    return fail(renamed + ": " + archiveText(out.get()));
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return fail(renamed + ": " + archiveText(out.get()));
    }
    // Folder permissions are applied here, after their content was written.
    if (archive_write_close(out.get()) != ARCHIVE_OK) return fail(archiveText(out.get()));
    return {};
}

void removeQuietly(const std::optional<std::filesystem::path>& path) {
    if (!path) return;
    std::error_code ec;
    std::filesystem::remove_all(*path, ec);  // removes links, never what they point to
}

}  // namespace

Result<std::string, UpdateError> UpdateInstaller::sha256Hex(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return fail(
            UpdateError::other("Impossibile leggere " + file.string() + ": " + errnoText(errno)));
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    crypto::Sha256Stream hash;
    std::vector<std::uint8_t> buffer(kChunk);
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return fail(
                UpdateError::other("Impossibile leggere " + file.string() + ": " + errnoText(e)));
        }
        if (n == 0) break;
        hash.update(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return toHex(hash.finish());
}

std::optional<std::filesystem::path> UpdateInstaller::installTarget() {
    const auto& folder = Bundle::main().path();
    if (!folder) return std::nullopt;
    return installTargetFor(*folder);
}

std::optional<std::filesystem::path> UpdateInstaller::installTargetFor(
    const std::filesystem::path& bundle) {
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(bundle, ec);
    if (ec || resolved.extension() != ".app") return std::nullopt;
    struct statvfs fs {};
    if (::statvfs(resolved.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY)) return std::nullopt;
    if (::access(resolved.parent_path().c_str(), W_OK) != 0) return std::nullopt;
    if (::access(resolved.c_str(), W_OK) != 0) return std::nullopt;
    return resolved;
}

Result<Prepared, UpdateError> UpdateInstaller::prepareNow(
    const Prepared& prepared, const std::string& teamID, const std::string& bundleID,
    const std::optional<std::filesystem::path>& target, const LogLine& log) {
    using Kind = UpdateError::Kind;
    const auto& release = prepared.release;
    struct stat st {};
    const bool sized = ::lstat(prepared.archive.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!sized || st.st_size != release.size) {
        log("dimensione " + (sized ? std::to_string(st.st_size) : std::string("?")) + kSeparator +
            std::to_string(release.size));
        return fail(UpdateError::of(Kind::corruptDownload));
    }
    auto digest = sha256Hex(prepared.archive);
    if (!digest) return fail(digest.error());
    const std::string expected = normalizedDigest(release.sha256);
    if (*digest != expected) {
        log("sha256 " + *digest + kSeparator + expected);
        return fail(UpdateError::of(Kind::corruptDownload));
    }
    log("sha256 verificato");

    auto check = readArchive(prepared.archive);
    if (!check) {
        log(check.error());
        return fail(UpdateError::of(Kind::diskImage));
    }
    if (check->apps.empty()) {
        log("nessun .app nell'archivio");
        return fail(UpdateError::of(Kind::diskImage));
    }
    const AppReading& app = check->apps.front();
    if (auto verified = checkReading(app.reading, teamID, bundleID, release.build); !verified) {
        log("verifica del .app nell'archivio: " + verified.error().text());
        return fail(UpdateError::of(Kind::badSignature));
    }
    log("firma di rilascio (chiave " + teamID + ") verificata");

    if (!target) {
        log("posizione non scrivibile: installazione manuale");
        return prepared;
    }
    std::string pattern = (target->parent_path() / ".Korvaline-staging-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return fail(UpdateError::other("Impossibile creare la cartella di staging in " +
                                       target->parent_path().string() + ": " + errnoText(errno)));
    Prepared staged = prepared;
    staged.stagingDir = std::filesystem::path(pattern);
    const auto stagedApp = *staged.stagingDir / target->filename();
    auto unpacked = unpack(prepared.archive, app.name, *staged.stagingDir, target->filename());
    std::string failure;
    if (!unpacked) {
        failure = unpacked.error();
    } else if (auto again = UpdateVerifier::verify(stagedApp, teamID, bundleID, release.build);
               !again) {
        failure = again.error().text();
    }
    if (!failure.empty()) {
        log("copia di staging: " + failure);
        removeQuietly(staged.stagingDir);
        return fail(UpdateError::of(Kind::badSignature));
    }
    staged.stagedApp = stagedApp;
    log("nuova versione pronta in " + stagedApp.string());
    return staged;
}

}  // namespace kv::updater
