/*
 * Finds the program's folders, reads, replaces and removes files in them, and appends to logs.
 * Whole files are replaced through a synced temporary beside the target, while logs grow by one
 * escaped line at a time and are rotated by renaming. A log message goes from appendLog through
 * appendLogAt to writeLogLine, which opens and closes the file on each call. What outlasts a call
 * is the storage folder, worked out once, a counter for temporary names and the set of logs that
 * are failing.
 */
#include "platform/storage/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kv {

namespace fs = std::filesystem;

namespace {

std::string homeDirectory() {
    // An unset and an empty HOME are treated alike: the password entry of the effective user is
    // asked next, and the root folder is the last resort.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit, hence the fallback size. The entry's
    // strings point into this buffer, so pw_dir has to be copied into the result before the buffer
    // goes.
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        return found->pw_dir;
    return "/";
}

// A rename is recorded in the folder, not in the file, so the folder needs its own fsync for the
// new name to survive a power cut. This is best effort: the file is already in place, and a
// failure is not reported.
void syncDirectory(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Renames without replacing anything already at `to`.
bool renameNoReplace(const fs::path& from, const fs::path& to, int& error) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    error = errno;
    // Only these two codes mean that the flag is unsupported. Others, EEXIST among them, are the
    // real answer and go back to the caller, since setAside picks its next name by them.
    if (error != EINVAL && error != ENOSYS) return false;
    // File systems without RENAME_NOREPLACE: a hard link fails on an existing name just the same.
    if (::link(from.c_str(), to.c_str()) != 0) {
        error = errno;
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

// The process id keeps temporary names apart between processes, this counter between threads and
// calls of one process.
std::atomic<unsigned> tempCounter{0};

StorageError errnoFailure(int code, const std::string& what) {
    return StorageError{code, what + ": " + std::strerror(code)};
}

}  // namespace

// A single write may take only part of the buffer, so the rest is offered again until nothing is
// left. On false, errno still holds the cause for the caller to read, and some of the bytes may
// already be in the file.
bool writeAll(int fd, ByteView bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

fs::path applicationSupportDirectory() {
    // The XDG rules have relative paths ignored, so a value such as "data" falls through to the
    // default just as an unset one does.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
    return fs::path(homeDirectory()) / ".local" / "share";
}

fs::path configDirectory() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
    return fs::path(homeDirectory()) / ".config";
}

const fs::path& storageDirectory() {
    // Runs once, on first use, and later changes to the environment have no effect. A folder that
    // cannot be prepared is reported but its path is still returned, so the operations that use it
    // then fail with their own errors.
    static const fs::path dir = [] {
        fs::path d = applicationSupportDirectory() / "Korvaline";
        if (auto made = ensurePrivateDirectory(d); !made)
            std::fprintf(stderr, "korvaline: storage folder: %s\n", made.error().message.c_str());
        return d;
    }();
    return dir;
}

Result<void, StorageError> ensurePrivateDirectory(const fs::path& dir) {
    if (dir.empty()) return fail(StorageError{EINVAL, "no folder given"});
    fs::path prefix;
    // Creates the path from the top down: for /a/b it tries "/", "/a", then "/a/b". Parts that
    // exist answer EEXIST and keep their mode; the checks after the loop look at the last folder
    // only.
    for (const auto& part : dir) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        if (errno != EEXIST) return fail(errnoFailure(errno, "cannot create " + prefix.string()));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return fail(errnoFailure(errno, "cannot read " + dir.string()));
    // EEXIST above is also the answer for a plain file at this name, so the type still has to be
    // checked.
    if (!S_ISDIR(st.st_mode)) return fail(errnoFailure(ENOTDIR, dir.string()));
    // Another user's folder could be read, or its files swapped, by that user.
    if (st.st_uid != ::geteuid())
        return fail(StorageError{EPERM, dir.string() + " belongs to another user (uid " +
                                            std::to_string(st.st_uid) + ")"});
    // Any group or other bit leads to a chmod: 0755 leaves 055 under the mask and becomes 0700,
    // while 0700 is left alone.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return fail(errnoFailure(errno, "cannot make " + dir.string() + " private"));
    return {};
}

Result<void, StorageError> writeFileAtomically(const fs::path& path, ByteView bytes, mode_t mode) {
    // A path ending in a slash has an empty file name and is refused here along with the dot
    // names, before anything is created.
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..")
        return fail(StorageError{EINVAL, "not a file name: " + path.string()});
    // The temporary must be in the target's own folder, because rename cannot cross file systems
    // and only a rename swaps old content for new in one step.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");

    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = dir / ("." + name.string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                      std::to_string(tempCounter.fetch_add(1)));
        // O_EXCL guarantees a file that this call created. A name left over from an earlier
        // process with the same id gives EEXIST, and the loop moves on to the next counter value.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            return fail(errnoFailure(errno, "cannot write " + path.string()));
    }
    if (fd < 0) return fail(errnoFailure(EEXIST, "cannot write " + path.string()));

    // The umask must not widen or narrow what the caller asked for.
    int error = 0;
    if (::fchmod(fd, mode) != 0 || !writeAll(fd, bytes) || ::fsync(fd) != 0) error = errno;
    // Some file systems report a failed write only at close. The descriptor is closed even after
    // an earlier error, and that first error is the one kept.
    if (::close(fd) != 0 && error == 0) error = errno;
    // Comes after the fsync, so that a crash cannot leave the final name on content that never
    // reached the disk. Until this succeeds the old file is untouched.
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return fail(errnoFailure(error, "cannot write " + path.string()));
    }
    syncDirectory(dir);
    return {};
}

Result<Bytes, StorageError> readFile(const fs::path& path, std::size_t maxSize) {
    auto failure = [&](int code) {
        return fail(errnoFailure(code, "cannot read " + path.string()));
    };
    // O_NONBLOCK keeps a FIFO planted at the path from blocking the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return failure(errno);
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0)
        error = errno;
    else if (S_ISDIR(st.st_mode))
        error = EISDIR;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    else if (static_cast<std::uint64_t>(st.st_size) > maxSize)
        error = EFBIG;
    if (error != 0) {
        ::close(fd);
        return failure(error);
    }
    // The reported size is only a first guess; the loop below goes on to the real end of the file.
    // With a size of 0 the buffer starts at 64 bytes.
    Bytes out(static_cast<std::size_t>(st.st_size));
    std::size_t used = 0;
    for (;;) {
        // One byte beyond the limit tells a file that grew while being read.
        if (used == out.size())
            out.resize(std::min(maxSize + 1, std::max<std::size_t>(64, used * 2)));
        // Reached when the buffer is already maxSize + 1 long and full. With maxSize 100, a file
        // that grew to 150 stops at used = 101 and is refused as too big, without reading the
        // rest.
        if (used == out.size()) break;
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            ::close(fd);
            return failure(error);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (used > maxSize) return failure(EFBIG);
    out.resize(used);
    return out;
}

std::optional<Bytes> readWholeFile(const fs::path& path, std::size_t maxSize) {
    auto read = readFile(path, maxSize);
    if (!read) return std::nullopt;
    return std::move(*read);
}

// Looks at the name itself, so a link with a missing target counts as present. Any failure of
// lstat, not just a missing name, gives false.
bool pathExists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

int folderEntryNames(int dirFd, std::vector<std::string>& names) {
    // closedir closes the descriptor that its stream was given, so the stream gets a duplicate and
    // the caller's dirFd stays open.
    const int copy = ::dup(dirFd);
    if (copy < 0) return errno;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        const int e = errno;
        ::close(copy);
        return e;
    }
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be zero before the loop.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): own stream
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int e = errno;
    ::closedir(dir);
    return e;
}

namespace {

// Empties the open folder; the first errno, or 0.
int emptyDirectory(int dirFd) {
    std::vector<std::string> names;
    // Names are collected before anything is deleted, so the listing does not run over a folder
    // that is changing. One failed entry does not stop the others; the first error is remembered.
    int first = folderEntryNames(dirFd, names);
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished in the meantime is what was wanted, so ENOENT is not an
            // error.
            if (errno != ENOENT && first == 0) first = errno;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW: a folder swapped for a link after the stat fails here instead.
            const int child =
                ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                if (first == 0) first = errno;
                continue;
            }
            const int inner = emptyDirectory(child);
            ::close(child);
            if (inner != 0 && first == 0) first = inner;
            if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && first == 0) first = errno;
        } else if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT && first == 0) {
            first = errno;
        }
    }
    return first;
}

}  // namespace

Result<void, StorageError> removeTree(const fs::path& path) {
    auto failure = [&](int code) {
        return fail(StorageError{code, path.string() + ": " + std::strerror(code)});
    };
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return failure(errno);
    }
    // A link is removed as a link, and what it points to is not touched.
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failure(errno);
        return {};
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failure(errno);
    const int inner = emptyDirectory(fd);
    ::close(fd);
    // When the contents could not be cleared, rmdir fails merely because the folder is not empty;
    // the inner error names the actual cause.
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return failure(inner != 0 ? inner : errno);
    if (inner != 0) return failure(inner);
    return {};
}

std::optional<fs::path> setAside(const fs::path& path, const Clock& clock) {
    const double now = std::floor(clock.wallNow().since1970());
    // At 1700000000 seconds since 1970, "a.json" becomes "a.json.unreadable-1700000000"; if that
    // is taken, "-2" is added, then "-3", up to "-1000". A clock value that is not finite counts
    // as 0.
    const std::string base = path.filename().string() + ".unreadable-" +
                             std::to_string(std::isfinite(now) ? static_cast<long long>(now) : 0);
    for (int n = 1; n <= 1000; ++n) {
        fs::path candidate = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
        int error = 0;
        if (renameNoReplace(path, candidate, error)) return candidate;
        if (error != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

std::string iso8601(Date date) {
    // Rounds down rather than towards zero, so half a second before 1970 gives 23:59:59 of the day
    // before. A value that is not finite is written as the start of 1970.
    double seconds = std::floor(date.since1970());
    if (!std::isfinite(seconds)) seconds = 0;
    time_t t = static_cast<time_t>(seconds);
    tm parts{};
    char text[64] = "?";
    if (::gmtime_r(&t, &parts)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string escapeLogMessage(std::string_view message) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto escaped = [](std::string& out, unsigned char c) {
        out += "\\u{";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        out += '}';
    };
    std::string out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        const auto c = static_cast<unsigned char>(message[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            escaped(out, c);
        } else if (c == 0xC2 && i + 1 < message.size() &&
                   static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(message[i + 1]) <= 0x9F) {
            // U+0080 to U+009F in UTF-8; NEL among them ends a line for some readers.
            escaped(out, static_cast<unsigned char>(message[++i]));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void appendLog(std::string_view message, std::string_view fileName, const Clock& clock) {
    appendLogAt(storageDirectory() / fs::path(std::string(fileName)), message, clock);
}

namespace {

// The full log becomes "<name>.1", each older copy moves one place up and the oldest kept one is
// replaced. A name that is not there is skipped.
Result<void, StorageError> setLogAside(const fs::path& file, int kept) {
    // Appends to the whole name: for "app.log", aside(1) is "app.log.1".
    auto aside = [&file](int n) {
        fs::path p = file;
        p += "." + std::to_string(n);
        return p;
    };
    if (kept < 1) {
        if (::unlink(file.c_str()) != 0)
            return fail(errnoFailure(errno, "cannot rotate " + file.string()));
        return {};
    }
    // Goes from the oldest down so that no copy is overwritten before it has moved: with kept = 3,
    // .2 goes to .3, .1 to .2, and then the log itself to .1.
    for (int n = kept - 1; n >= 1; --n)
        if (::rename(aside(n).c_str(), aside(n + 1).c_str()) != 0 && errno != ENOENT)
            return fail(errnoFailure(errno, "cannot rotate " + aside(n).string()));
    if (::rename(file.c_str(), aside(1).c_str()) != 0)
        return fail(errnoFailure(errno, "cannot rotate " + file.string()));
    return {};
}

// O_NONBLOCK keeps a FIFO planted at the path from blocking; anything but a regular file is left
// alone.
int openLog(const fs::path& file, struct stat& st, int& error) {
    int fd = ::open(file.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    if (::fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    else
        return fd;
    ::close(fd);
    return -1;
}

// The logs whose last write failed, so that a failing log is reported once, not at every line.
std::mutex failingLogsLock;
// Guarded by failingLogsLock and keyed by path, so each log has its own failing state.
std::set<std::string> failingLogs;

}  // namespace

Result<void, StorageError> writeLogLine(const fs::path& file, std::string_view message,
                                        const Clock& clock, LogRotation rotation) {
    std::string line = iso8601(clock.wallNow());
    line += " [";
    line += kBundleIdentifier;
    line += " pid ";
    line += std::to_string(::getpid());
    line += "] ";
    line += escapeLogMessage(message);
    line += '\n';

    struct stat st {};
    int error = 0;
    int fd = openLog(file, st, error);
    if (fd < 0) return fail(errnoFailure(error, "cannot write " + file.string()));
    std::optional<StorageError> notRotated;
    const auto size = static_cast<std::size_t>(st.st_size);
    // A line that fits exactly does not rotate. An empty log takes its line whatever the length,
    // since rotating would not make more room.
    if (size > 0 && size + line.size() > rotation.maxBytes) {
        struct stat named {};
        // Only the file this descriptor holds: another writer may have set it aside already.
        if (::lstat(file.c_str(), &named) == 0 && named.st_ino == st.st_ino &&
            named.st_dev == st.st_dev) {
            if (auto aside = setLogAside(file, rotation.keptFiles); !aside.ok())
                notRotated = aside.error();
        }
        if (!notRotated) {
            ::close(fd);
            // The old descriptor still refers to the file that was set aside, so the log is opened
            // again by name. This also covers the case where another writer did the renaming.
            fd = openLog(file, st, error);
            if (fd < 0) return fail(errnoFailure(error, "cannot write " + file.string()));
        }
    }
    if (!writeAll(fd, asBytes(line))) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return fail(errnoFailure(error, "cannot write " + file.string()));
    // A failed rotation does not cost the line: it went into the full log first, and the failure
    // is reported afterwards.
    if (notRotated) return fail(std::move(*notRotated));
    return {};
}

void appendLogAt(const fs::path& file, std::string_view message, const Clock& clock) {
    auto written = writeLogLine(file, message, clock);
    std::lock_guard guard(failingLogsLock);
    if (written.ok()) {
        // A success forgets the failure, so a later one is reported again; insert gives true only
        // for the first failure in a row.
        failingLogs.erase(file.string());
    } else if (failingLogs.insert(file.string()).second) {
        // The log itself cannot tell: stderr, which the session's journal keeps.
        std::fprintf(stderr, "korvaline: log: %s\n", written.error().message.c_str());
    }
}
}  // namespace kv
