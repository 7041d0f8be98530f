#pragma once

// Freedesktop desktop entries: the "[Desktop Entry]" group of a .desktop file, the rules that
// decide whether an application is shown, and its Exec line turned into a program and arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/result.h"

namespace kv::desktop {

// Lookup order of a localized key for a locale such as "it_IT.UTF-8@euro": it_IT@euro, it_IT,
// it@euro, it. The encoding never takes part. "C", "POSIX" and empty give nothing.
std::vector<std::string> localeVariants(std::string_view locale);

struct DesktopEntry {
    std::string id;    // desktop file id without ".desktop", e.g. "org.gnome.gedit"
    std::string path;  // the file it was read from
    std::string type;
    std::string name;  // localized
    std::optional<std::string> icon;
    std::optional<std::string> exec;
    std::optional<std::string> tryExec;
    std::optional<std::string> workingDirectory;  // the "Path" key
    std::optional<std::string> startupWMClass;
    bool noDisplay = false;
    bool hidden = false;
    bool terminal = false;
    std::vector<std::string> onlyShowIn;
    std::vector<std::string> notShowIn;
};

// Reads the "[Desktop Entry]" group. Absent when the group or its Name is missing.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view contents, std::string id,
                                              std::string path,
                                              const std::vector<std::string>& locales);

// The id of a file found under an "applications" folder: the relative path without ".desktop",
// with every "/" turned into "-".
std::string desktopFileId(std::string_view relativePath);

// Whether an entry belongs in a menu of this desktop ($XDG_CURRENT_DESKTOP, split on ':').
// TryExec is checked apart, since it needs the file system.
bool isShown(const DesktopEntry& entry, const std::vector<std::string>& currentDesktops);

enum class ExecError {
    missing,            // no Exec key, or nothing but field codes
    unterminatedQuote,  // a quote without its closing quote
    badFieldCode,       // '%' followed by a letter that is not a field code, or at the end
};

// The Exec line as arguments, quoting and escapes resolved and field codes expanded for a launch
// without files or URLs: %f %F %u %U (and the deprecated %d %D %n %N %v %m) are removed, %i
// becomes "--icon <Icon>", %c the name, %k the file's path, %% a '%'. Characters a shell would
// act on (; | & $ > and so on) stay literal: the result is never given to a shell.
Result<std::vector<std::string>, ExecError> execArguments(const DesktopEntry& entry);

// The executable a program name stands for: an absolute path as is, a bare name looked up in
// $PATH. Absent when it is not an executable file, or when a relative path is given.
std::optional<std::string> resolveProgram(const std::string& program);

}  // namespace kv::desktop
