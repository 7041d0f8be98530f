/*
 * Turns starting at login on and off by writing or deleting a desktop entry, and reads the state
 * back from that file on each query instead of caching it. A marker line ties the operations
 * together: registering appends it, and both the enabled check and the removal look for it.
 */
#include "platform/defaults/launch_at_login.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/defaults/desktop_entry_template.h"
#include "platform/storage/storage.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarker = "X-Korvaline-Managed=true";

// Matches whole lines only, so the marker inside a longer line does not count. One trailing
// carriage return is ignored.
bool hasLine(std::string_view text, std::string_view line) {
    std::size_t start = 0;
    // With <= the text after the last newline is examined too, even when empty; start then becomes
    // size + 1 and ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view current = text.substr(start, end - start);
        if (!current.empty() && current.back() == '\r') current.remove_suffix(1);
        if (current == line) return true;
        start = end + 1;
    }
    return false;
}

// The Exec key's quoting: the argument in double quotes with ", `, $ and \ escaped by a
// backslash, then the string-value escape of every backslash and the field-code escape of "%".
std::optional<std::string> execValue(const fs::path& executable) {
    std::string quoted = "\"";
    for (char c : executable.string()) {
        const auto u = static_cast<unsigned char>(c);
        // The unsigned copy keeps UTF-8 bytes from 0x80 up out of this test; as a signed char they
        // would be negative and count as below 0x20.
        if (u < 0x20 || u == 0x7F) return std::nullopt;
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    // Runs over the quoted text, so it also doubles the backslashes added above: $ becomes \$ and
    // then \\$, a backslash in the path ends up as four, and 50% becomes 50%%.
    for (char c : quoted) {
        if (c == '\\')
            value += "\\\\";
        else if (c == '%')
            value += "%%";
        else
            value += c;
    }
    return value;
}

}  // namespace

fs::path LaunchAtLogin::defaultEntryFile() {
    return configDirectory() / "autostart" / "korvaline.desktop";
}

std::optional<fs::path> LaunchAtLogin::currentExecutable() {
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error || exe.empty()) return std::nullopt;
    return exe;
}

LaunchAtLogin::LaunchAtLogin(fs::path entryFile) : file_(std::move(entryFile)) {}

bool LaunchAtLogin::isEnabled() const {
    auto bytes = readWholeFile(file_, 64 * 1024);
    if (!bytes) return false;
    std::string_view text = asString(*bytes);
    return hasLine(text, kMarker) && !hasLine(text, "Hidden=true");
}

bool LaunchAtLogin::registerEntry(const fs::path& executable) {
    if (!executable.is_absolute()) return false;
    auto exec = execValue(executable);
    if (!exec) return false;
    // The menus' entry with this executable, marked as ours.
    std::string entry(kDesktopEntryTemplate);
    const std::string execKey = "Exec=@KV_DESKTOP_EXEC@";
    // The template has to contain exactly this text: replace() throws std::out_of_range when
    // find() comes back with npos.
    entry.replace(entry.find(execKey), execKey.size(), "Exec=" + *exec);
    // Plain appending relies on the template ending in a newline and on its last group being the
    // one these keys belong to.
    entry += "X-GNOME-Autostart-enabled=true\n" + std::string(kMarker) + "\n";
    std::error_code error;
    fs::create_directories(file_.parent_path(), error);
    // The directory error is not examined; the result of the write alone decides what is returned.
    return writeFileAtomically(file_, asBytes(entry), 0644).ok();
}

bool LaunchAtLogin::unregisterEntry() {
    // A hidden entry of ours is still ours to remove; anything else is the user's.
    auto bytes = readWholeFile(file_, 64 * 1024);
    if (!bytes || !hasLine(asString(*bytes), kMarker)) return true;
    // ENOENT means the file vanished between the read and the unlink, which is the wanted outcome.
    return ::unlink(file_.c_str()) == 0 || errno == ENOENT;
}

}  // namespace kv
