// Checking a downloaded release archive and staging the bundle inside it beside the installed
// copy. Nothing is written until the archive's every entry has been read, hashed and checked
// against the manifest signed by the running copy's key; only then is it unpacked, into a fresh
// folder, and the unpacked copy is verified once more. Before the manifest is trusted, fixed
// bounds on names, entries and declared sizes keep a small hostile archive from costing much;
// the unpacking then writes only what the manifest lists, at the size it lists.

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

using Kind = UpdateError::Kind;
constexpr std::size_t kChunk = 1 << 20;
const std::string kSeparator = " \u2260 ";

std::string errnoText(int e) { return std::strerror(e); }  // NOLINT(concurrency-mt-unsafe)

bool isStopped(const std::atomic<bool>* stop) { return stop && stop->load(); }

// A failed step: the kind the caller reports and the text for the log.
struct Problem {
    Kind kind = Kind::diskImage;
    std::string text;
};
Problem problem(std::string text) { return {Kind::diskImage, std::move(text)}; }
Problem stoppedProblem() { return {Kind::cancelled, "interrotto"}; }
// A write that failed for want of room is the disk's fault, not the release's.
Problem writeProblem(const std::string& what, int e) {
    const bool full = e == ENOSPC || e == EDQUOT;
    return {full ? Kind::diskFull : Kind::badSignature, what + ": " + errnoText(e)};
}

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::string archiveText(archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "errore sconosciuto";
}
Problem unreadable(archive* a) { return problem("archivio illeggibile: " + archiveText(a)); }

// Tar, xz-compressed or not (the caller refuses the latter); no other format or filter.
Result<ArchivePtr, Problem> openArchive(const std::filesystem::path& file) {
    ArchivePtr a(archive_read_new(), archive_read_free);
    if (!a) return fail(problem("memoria esaurita"));
    archive_read_support_filter_xz(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), file.c_str(), kChunk) != ARCHIVE_OK)
        return fail(unreadable(a.get()));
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

// A name as a log line shows it: a hostile one can be long.
std::string shown(const std::string& name) {
    constexpr std::size_t kShown = 200;
    return name.size() <= kShown ? name : name.substr(0, kShown) + "\u2026";
}

Problem refused(const std::string& name, const std::string& why) {
    return problem("voce rifiutata: " + shown(name) + " (" + why + ")");
}

// Hands one entry's data to `use` block by block, in order (a hole is refused), and answers
// how many bytes there were; `use` may stop it with a problem of its own.
template <class Use>
Result<std::int64_t, Problem> eachBlock(archive* a, const std::string& name,
                                        const std::atomic<bool>* stop, Kind kind, Use&& use) {
    std::int64_t offset = 0;
    while (true) {
        if (isStopped(stop)) return fail(stoppedProblem());
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t at = 0;
        const int d = archive_read_data_block(a, &block, &size, &at);
        if (d == ARCHIVE_EOF) return offset;
        if (d != ARCHIVE_OK) return fail(Problem{kind, "archivio illeggibile: " + archiveText(a)});
        if (at != offset) return fail(Problem{kind, refused(name, "file sparso").text});
        if (auto p = use(static_cast<const std::uint8_t*>(block), size, offset)) return fail(*p);
        offset += static_cast<std::int64_t>(size);
    }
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

std::string topOf(const std::string& name) { return name.substr(0, name.find('/')); }
bool isAppName(const std::string& top) { return top.size() > 4 && top.ends_with(".app"); }

struct EntryRules {
    const StagingOptions& options;
    std::set<std::string> seen;
    std::set<std::string> links;
    // Link targets by top-level folder ("" for the archive's own top level), inside it.
    std::map<std::string, LinkTargets, std::less<>> linkTargets;
    std::size_t names = 0;
    std::int64_t declared = 0;

    // Why an entry may not be unpacked; none when it may. Runs on the header alone, before any
    // of the entry's data is read.
    std::optional<std::string> problem(archive_entry* e, const std::string& name) {
        if (name.size() > options.maxName) return "nome troppo lungo";
        names += name.size();
        const char* target = archive_entry_symlink(e);
        if (target) names += std::strlen(target);
        if (seen.size() >= options.maxEntries) return "troppe voci";
        if (names > options.maxNamesTotal) return "nomi troppo lunghi nel complesso";
        if (auto p = pathProblem(name)) return p;
        if (archive_entry_hardlink(e)) return "collegamento fisso";
        const auto type = archive_entry_filetype(e);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return "tipo non ammesso";
        if (archive_entry_mode(e) & (S_ISUID | S_ISGID)) return "bit set-id";
        if (archive_entry_sparse_count(e) > 0) return "file sparso";
        if (type == AE_IFREG) {
            if (!archive_entry_size_is_set(e) || archive_entry_size(e) < 0)
                return "dimensione assente";
            declared += archive_entry_size(e);
            if (declared > options.maxUnpackedBytes)
                return "oltre il limite di " + std::to_string(options.maxUnpackedBytes) + " byte";
        }
        if (!seen.insert(name).second) return "voce ripetuta";
        // Nothing may lie below a link: it would be written wherever the link points.
        for (auto slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1)) {
            if (links.contains(name.substr(0, slash))) return "voce sotto un collegamento";
        }
        if (type == AE_IFLNK) {
            if (target && std::strlen(target) > options.maxName) return "collegamento troppo lungo";
            const auto slash = name.find('/');
            // Links inside a bundle stay inside it; top-level ones inside the archive. Each is
            // followed through the links before it.
            const std::string top = slash == std::string::npos ? "" : name.substr(0, slash);
            const std::string inner = slash == std::string::npos ? name : name.substr(slash + 1);
            auto& earlier = linkTargets[top];
            if (!target || !linkStaysInside(inner, target, earlier))
                return "collegamento verso l'esterno";
            earlier.emplace(inner, target);
            links.insert(name);
        }
        return std::nullopt;
    }
};

// Pass 1: reads every entry, writes nothing.
Result<ArchiveCheck, Problem> readArchive(const std::filesystem::path& file,
                                          const StagingOptions& options) {
    auto opened = openArchive(file);
    if (!opened) return fail(opened.error());
    archive* a = opened->get();
    ArchiveCheck check;
    EntryRules rules{options};
    bool first = true;
    while (true) {
        if (isStopped(options.stop)) return fail(stoppedProblem());
        archive_entry* e = nullptr;
        const int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return fail(unreadable(a));
        if (first) {
            first = false;
            if (archive_filter_code(a, 0) != ARCHIVE_FILTER_XZ)
                return fail(problem("l'archivio non è compresso con xz"));
        }
        auto name = entryName(e);
        if (!name) return fail(problem("voce senza nome"));
        if (auto p = rules.problem(e, *name)) return fail(refused(*name, *p));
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
            auto read = eachBlock(a, *name, options.stop, Kind::diskImage,
                                  [&](const std::uint8_t* p, std::size_t size,
                                      std::int64_t offset) -> std::optional<Problem> {
                                      hash.update(p, size);
                                      if (small && offset + static_cast<std::int64_t>(size) <=
                                                       static_cast<std::int64_t>(kMaxSmallFile))
                                          kept.insert(kept.end(), p, p + size);
                                      return std::nullopt;
                                  });
            if (!read) return fail(read.error());
            const std::int64_t offset = *read;
            if (archive_entry_size(e) != offset)
                return fail(problem("voce troncata: " + shown(*name)));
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
    if (first) return fail(problem("archivio vuoto"));
    return check;
}

// Why an entry of the bundle may not be written as it stands in the archive: every one must be
// what the signed manifest lists (or the signature folder and its two small files).
std::optional<std::string> unlisted(const Manifest& manifest, const std::string& inner,
                                    archive_entry* e) {
    const auto type = archive_entry_filetype(e);
    if (inner == kSignatureFolder) {
        if (type == AE_IFDIR) return std::nullopt;
        return "tipo non ammesso";
    }
    if (inner == kManifestPath || inner == kSignaturePath) {
        if (type == AE_IFREG && archive_entry_size(e) <= static_cast<std::int64_t>(kMaxSmallFile))
            return std::nullopt;
        return "diverso dal manifesto";
    }
    const auto it = manifest.entries.find(inner);
    if (it == manifest.entries.end()) return "non elencato nel manifesto";
    const TreeEntry& listed = it->second;
    const auto expected = listed.type == EntryType::file        ? AE_IFREG
                          : listed.type == EntryType::directory ? AE_IFDIR
                                                                : AE_IFLNK;
    if (static_cast<unsigned>(type) != static_cast<unsigned>(expected))
        return "diverso dal manifesto";
    if (listed.type == EntryType::file && archive_entry_size(e) != listed.size)
        return "diverso dal manifesto";
    if (listed.type == EntryType::symlink && listed.target != archive_entry_symlink(e))
        return "diverso dal manifesto";
    return std::nullopt;
}

// Writes one file's data to `fd`, no more than the archive declared.
Result<void, Problem> writeData(archive* a, int fd, const std::string& shownName,
                                std::int64_t declared, const StagingOptions& options) {
    auto read = eachBlock(
        a, shownName, options.stop, Kind::badSignature,
        [&](const std::uint8_t* data, std::size_t size,
            std::int64_t offset) -> std::optional<Problem> {
            if (offset + static_cast<std::int64_t>(size) > declared)
                return Problem{Kind::badSignature, shownName + ": diverso dal manifesto"};
            const auto* p = data;
            std::size_t left = size;
            while (left > 0) {
                const ssize_t n = options.write ? options.write(fd, p, left) : ::write(fd, p, left);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return writeProblem(shownName, n < 0 ? errno : EIO);
                p += n;
                left -= static_cast<std::size_t>(n);
            }
            return std::nullopt;
        });
    if (!read) return fail(read.error());
    const std::int64_t offset = *read;
    if (offset != declared) return fail(Problem{Kind::badSignature, "voce troncata: " + shownName});
    return {};
}

// Pass 2: writes the chosen bundle's entries, as `stagedName`, into the staging folder. Only
// what the verified manifest lists is written, never through a link: the rules leave no entry
// below a link, and each folder on the way is one this pass made.
Result<void, Problem> unpack(const std::filesystem::path& file, const std::string& app,
                             const std::filesystem::path& staging, const std::string& stagedName,
                             const Manifest& manifest, const StagingOptions& options) {
    auto opened = openArchive(file);
    if (!opened) return fail(Problem{Kind::badSignature, opened.error().text});
    archive* a = opened->get();
    Fd root(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.fd < 0) return fail(writeProblem("cartella di staging", errno));
    auto bad = [](std::string text) { return Problem{Kind::badSignature, std::move(text)}; };
    EntryRules rules{options};
    // Folder modes are set last, deepest first, so that a read-only folder can still be filled.
    std::vector<std::pair<std::string, mode_t>> folders;
    while (true) {
        if (isStopped(options.stop)) return fail(stoppedProblem());
        archive_entry* e = nullptr;
        const int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return fail(bad("archivio illeggibile: " + archiveText(a)));
        auto name = entryName(e);
        if (!name) return fail(bad("voce senza nome"));
        // The file may have changed since pass 1: the rules hold again here.
        if (auto p = rules.problem(e, *name)) return fail(bad(refused(*name, *p).text));
        if (topOf(*name) != app) {
            if (archive_read_data_skip(a) != ARCHIVE_OK)
                return fail(bad("archivio illeggibile: " + archiveText(a)));
            continue;
        }
        const std::string inner = *name == app ? "" : name->substr(app.size() + 1);
        const std::string out = stagedName + (inner.empty() ? "" : "/" + inner);
        const auto type = archive_entry_filetype(e);
        if (inner.empty() && type != AE_IFDIR)
            return fail(bad(refused(*name, "non è una cartella").text));
        if (!inner.empty())
            if (auto why = unlisted(manifest, inner, e))
                return fail(bad(refused(*name, *why).text));
        const mode_t mode = archive_entry_perm(e) & 0777;
        if (type == AE_IFDIR) {
            if (::mkdirat(root.fd, out.c_str(), 0700) != 0) return fail(writeProblem(out, errno));
            // The bundle folder's own mode is signed by nobody: it is ours to set.
            folders.emplace_back(out, inner.empty() ? 0755 : mode);
        } else if (type == AE_IFLNK) {
            if (::symlinkat(archive_entry_symlink(e), root.fd, out.c_str()) != 0)
                return fail(writeProblem(out, errno));
        } else {
            Fd f(::openat(root.fd, out.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
            if (f.fd < 0) return fail(writeProblem(out, errno));
            auto written = writeData(a, f.fd, out, archive_entry_size(e), options);
            if (!written) return written;
            if (::fchmod(f.fd, mode) != 0) return fail(writeProblem(out, errno));
            const int closing = f.fd;
            f.fd = -1;
            // Some file systems report a full disk only when the file is closed.
            if (::close(closing) != 0) return fail(writeProblem(out, errno));
        }
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        if (::fchmodat(root.fd, it->first.c_str(), it->second, 0) != 0)
            return fail(writeProblem(it->first, errno));
    return {};
}

void removeQuietly(const std::optional<std::filesystem::path>& path) {
    if (!path) return;
    std::error_code ec;
    std::filesystem::remove_all(*path, ec);  // removes links, never what they point to
}

}  // namespace

Result<std::string, UpdateError> UpdateInstaller::sha256Hex(const std::filesystem::path& file,
                                                            const std::atomic<bool>* stop) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return fail(
            UpdateError::other("Impossibile leggere " + file.string() + ": " + errnoText(errno)));
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    crypto::Sha256Stream hash;
    std::vector<std::uint8_t> buffer(kChunk);
    while (true) {
        if (isStopped(stop)) {
            ::close(fd);
            return fail(UpdateError::of(Kind::cancelled));
        }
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
    const std::optional<std::filesystem::path>& target, const LogLine& log,
    const StagingOptions& options) {
    const auto& release = prepared.release;
    // Stopped: the owner is going away and nobody will discard what is left.
    auto stopped = [&](const std::optional<std::filesystem::path>& staging) {
        removeQuietly(staging);
        discard(prepared);
        return fail(UpdateError::of(Kind::cancelled));
    };
    // Only ever forward, whatever the feed says and whoever asks: an older signed release is
    // still signed, and installing it would bring back what a newer one mended.
    const std::int64_t installed =
        target ? Bundle::at(*target).buildNumber() : Bundle::main().buildNumber();
    if (release.build <= installed) {
        log("build " + std::to_string(release.build) + " non successiva alla build installata " +
            std::to_string(installed));
        return fail(UpdateError::of(Kind::invalidFeed));
    }
    struct stat st {};
    const bool sized = ::lstat(prepared.archive.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!sized || st.st_size != release.size) {
        log("dimensione " + (sized ? std::to_string(st.st_size) : std::string("?")) + kSeparator +
            std::to_string(release.size));
        return fail(UpdateError::of(Kind::corruptDownload));
    }
    auto digest = sha256Hex(prepared.archive, options.stop);
    if (!digest && digest.error().kind == Kind::cancelled) return stopped(std::nullopt);
    if (!digest) return fail(digest.error());
    const std::string expected = normalizedDigest(release.sha256);
    if (*digest != expected) {
        log("sha256 " + *digest + kSeparator + expected);
        return fail(UpdateError::of(Kind::corruptDownload));
    }
    log("sha256 verificato");

    auto check = readArchive(prepared.archive, options);
    if (!check && check.error().kind == Kind::cancelled) return stopped(std::nullopt);
    if (!check) {
        log(check.error().text);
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
    // checkReading proved it signed; the unpacking writes only what it lists.
    const auto manifest = parseManifest(std::string_view(
        reinterpret_cast<const char*>(app.reading.manifest->data()), app.reading.manifest->size()));
    log("firma di rilascio (chiave " + teamID + ") verificata");

    if (!target) {
        log("posizione non scrivibile: installazione manuale");
        return prepared;
    }
    if (isStopped(options.stop)) return stopped(std::nullopt);
    std::string pattern = (target->parent_path() / ".Korvaline-staging-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        const int e = errno;
        log("cartella di staging in " + target->parent_path().string() + ": " + errnoText(e));
        if (e == ENOSPC || e == EDQUOT) return fail(UpdateError::of(Kind::diskFull));
        return fail(UpdateError::other("Impossibile creare la cartella di staging in " +
                                       target->parent_path().string() + ": " + errnoText(e)));
    }
    Prepared staged = prepared;
    staged.stagingDir = std::filesystem::path(pattern);
    const auto stagedApp = *staged.stagingDir / target->filename();
    auto unpacked = unpack(prepared.archive, app.name, *staged.stagingDir, target->filename(),
                           *manifest, options);
    if (isStopped(options.stop)) return stopped(staged.stagingDir);
    Problem failure;
    if (!unpacked) {
        failure = unpacked.error();
    } else if (auto again = UpdateVerifier::verify(stagedApp, teamID, bundleID, release.build);
               !again) {
        failure = {Kind::badSignature, again.error().text()};
    }
    if (!failure.text.empty()) {
        log("copia di staging: " + failure.text);
        removeQuietly(staged.stagingDir);
        return fail(UpdateError::of(failure.kind));
    }
    staged.stagedApp = stagedApp;
    log("nuova versione pronta in " + stagedApp.string());
    return staged;
}

}  // namespace kv::updater
