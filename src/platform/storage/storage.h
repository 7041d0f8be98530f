#pragma once

// The application's private files: the storage directory, whole-file writes that replace a file
// atomically, bounded reads, setting a damaged file aside, and the plain-text log files.
//
// Nothing here follows a symbolic link planted at a file's place, and nothing throws.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/bytes.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/result.h"

namespace kv {

// Why a file or folder could not be read or written: the errno and a text naming the path, for
// logs.
struct StorageError {
    int code = 0;
    std::string message;
};

inline constexpr std::string_view kBundleIdentifier = "it.korvaline.mac";
inline constexpr std::size_t kMaxReadSize = 16 * 1024 * 1024;

// $XDG_DATA_HOME, or ~/.local/share when it is unset or not absolute.
std::filesystem::path applicationSupportDirectory();

// $XDG_CONFIG_HOME, or ~/.config when it is unset or not absolute.
std::filesystem::path configDirectory();

// applicationSupportDirectory()/Korvaline, worked out once per process. The first call creates it
// (and missing parents) with permissions 0700 and tightens an existing one that group or others
// can reach; a failure goes to stderr (the system log may not be set up yet), and writes into
// the folder then fail and report on their own.
const std::filesystem::path& storageDirectory();

// Creates the folder and missing parents with 0700; an existing folder that group or others can
// reach is set to 0700. Fails when the folder cannot be made, is not a folder, belongs to another
// user, or stays reachable by others.
[[nodiscard]] Result<void, StorageError> ensurePrivateDirectory(const std::filesystem::path& dir);

// Replaces the file with exactly these bytes, or leaves the old one as it was: the bytes go to a
// new file beside it (never an existing one), are flushed to disk and renamed over the target.
// A symbolic link at the target is replaced, not followed.
[[nodiscard]] Result<void, StorageError> writeFileAtomically(const std::filesystem::path& path,
                                                             ByteView bytes, mode_t mode = 0600);

// The whole content of a regular file of at most maxSize bytes. ENOENT when nothing has the
// name; another error when something is there that cannot be read: a symbolic link (ELOOP),
// anything but a regular file, a file larger than maxSize (EFBIG), or a failed read.
Result<Bytes, StorageError> readFile(const std::filesystem::path& path,
                                     std::size_t maxSize = kMaxReadSize);
// The same, absent on any failure, for files whose absence and damage mean the same.
std::optional<Bytes> readWholeFile(const std::filesystem::path& path,
                                   std::size_t maxSize = kMaxReadSize);

// True when something (a file, a folder, a dangling link) has this name.
bool pathExists(const std::filesystem::path& path);

// All of `bytes` to `fd`, through interrupted and short writes; false with errno set otherwise.
[[nodiscard]] bool writeAll(int fd, ByteView bytes);

// The names in the open folder `dirFd`, without "." and ".."; 0 or the errno of the failure.
// The descriptor stays open and its position is untouched.
int folderEntryNames(int dirFd, std::vector<std::string>& names);

// Deletes what has this name, a folder with everything below it. A symbolic link is deleted
// itself, never followed, also when one replaces a folder during the walk. Nothing there is a
// success; the first failure is reported once the rest has been tried.
[[nodiscard]] Result<void, StorageError> removeTree(const std::filesystem::path& path);

// Renames a file that could not be decoded to "<name>.unreadable-<unix time>" (with "-2", "-3",
// ... when that name is taken) so that the next write does not destroy it. Returns the new path.
std::optional<std::filesystem::path> setAside(const std::filesystem::path& path,
                                              const Clock& clock = SystemClock::shared());

// "2026-12-15T11:59:27Z": ISO 8601 in UTC, whole seconds.
std::string iso8601(Date date);

// Messages often carry text from peers (device names, addresses), so each one is kept to a single
// physical line: line feed, carriage return and tab become \n, \r and \t; every other C0 control
// character, DEL, and the C1 controls U+0080 to U+009F become \u{XX} with two upper-case hex
// digits (ESC is \u{1B}, NEL is \u{85}). Everything else, backslashes included, is unchanged.
std::string escapeLogMessage(std::string_view message);

// How far a log file grows before it is set aside, and how many set-aside files are kept
// ("<name>.1" the newest of them).
struct LogRotation {
    std::size_t maxBytes = 2 * 1024 * 1024;
    int keptFiles = 2;
};

// Appends "<time> [it.korvaline.mac pid <pid>] <escaped message>\n" to the file, creating it with
// 0600. Appends only, never truncates; one write per line so lines from several threads or
// processes do not interleave. A line that would take a non-empty file past `maxBytes` first
// renames it to "<name>.1" (an older "<name>.1" to "<name>.2" and so on, the oldest kept one
// replaced) and starts the file afresh. Fails when the line could not be written, or when the
// full file could not be set aside (the line then still goes into it).
[[nodiscard]] Result<void, StorageError> writeLogLine(const std::filesystem::path& file,
                                                      std::string_view message,
                                                      const Clock& clock = SystemClock::shared(),
                                                      LogRotation rotation = {});

// writeLogLine into the file of that name in the storage directory. A failure goes to stderr,
// once until a line reaches that file again.
void appendLog(std::string_view message, std::string_view fileName,
               const Clock& clock = SystemClock::shared());
// The same, into a file given by its full path.
void appendLogAt(const std::filesystem::path& file, std::string_view message,
                 const Clock& clock = SystemClock::shared());

}  // namespace kv
