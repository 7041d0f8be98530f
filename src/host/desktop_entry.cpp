/*
 * Turns the text of a .desktop file into a DesktopEntry, decides whether a menu shows it, and
 * turns its Exec value into an argument list and its program name into a path. Parsing first
 * collects the raw values of the one group in a map, then unescapes each as it fills the entry, so
 * Exec reaches execArguments with one layer of escapes already removed and only its own quoting
 * left. The functions share no state. Only the program lookup touches the file system and the
 * environment.
 */
#include "host/desktop_entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace kv::desktop {

namespace {

// The result is a view into the caller's text, so it lives only as long as that text. Newlines are
// not stripped, since the parser has already cut the text at them; '\r' is, which lets files with
// CRLF line ends parse.
std::string_view trim(std::string_view s) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// The escapes of string values: \s \n \t \r \\. Other backslashes are kept for the consumer of
// the value (Exec quoting and list separators have rules of their own).
std::string unescapeString(std::string_view raw) {
    std::string out;
    // Each escape shrinks or keeps its length, so the result never outgrows the raw text.
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            out += raw[i];
            continue;
        }
        switch (raw[i + 1]) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                out += '\\';
                out += raw[i + 1];
                break;
        }
        // Both characters of the pair are used up here. In a\\sb the two backslashes become one
        // and the s that follows is an ordinary letter, giving a\sb and not a space.
        ++i;
    }
    return out;
}

// Splits before unescaping, and unescapes each item by itself. "GNOME;KDE;" gives two items,
// because the closing ';' leaves an empty rest that is not added; an empty item in the middle, as
// in "A;;B", is kept.
std::vector<std::string> splitList(std::string_view raw) {
    std::vector<std::string> items;
    std::string current;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == ';') {
            current += ';';
            ++i;
        } else if (raw[i] == ';') {
            items.push_back(unescapeString(current));
            current.clear();
        } else {
            current += raw[i];
        }
    }
    if (!current.empty()) items.push_back(unescapeString(current));
    return items;
}

// A missing key counts as false, and so does every value but the exact lower-case "true". The
// map's std::less<> lets a string_view be looked up without building a string.
bool isTrue(const std::map<std::string, std::string, std::less<>>& keys, std::string_view key) {
    auto it = keys.find(key);
    return it != keys.end() && trim(it->second) == "true";
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    // Directories usually carry the execute bit too, so access() alone would accept them; the
    // regular-file test rules them out. stat() follows symbolic links, so a link to a program
    // passes.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> localeVariants(std::string_view locale) {
    if (locale.empty() || locale == "C" || locale == "POSIX") return {};
    std::string_view modifier;
    // The modifier comes off first because it stands after the encoding: "it_IT.UTF-8@euro" gives
    // "euro" and "it_IT.UTF-8", then "it_IT". Cutting at the dot first would throw the modifier
    // away with the encoding.
    if (auto at = locale.find('@'); at != std::string_view::npos) {
        modifier = locale.substr(at + 1);
        locale = locale.substr(0, at);
    }
    if (auto dot = locale.find('.'); dot != std::string_view::npos) locale = locale.substr(0, dot);
    std::string_view lang = locale, country;
    if (auto us = locale.find('_'); us != std::string_view::npos) {
        lang = locale.substr(0, us);
        country = locale.substr(us + 1);
    }
    // A locale with nothing before its '_' or '.' has no language to look up.
    if (lang.empty()) return {};
    const std::string base(lang);
    std::vector<std::string> out;
    if (!country.empty() && !modifier.empty())
        out.push_back(base + "_" + std::string(country) + "@" + std::string(modifier));
    if (!country.empty()) out.push_back(base + "_" + std::string(country));
    if (!modifier.empty()) out.push_back(base + "@" + std::string(modifier));
    out.push_back(base);
    return out;
}

std::optional<DesktopEntry> parseDesktopEntry(std::string_view contents, std::string id,
                                              std::string path,
                                              const std::vector<std::string>& locales) {
    // Raw values of the group, localized keys under "Key[locale]"; the first of a key wins.
    std::map<std::string, std::string, std::less<>> keys;
    bool inGroup = false, sawGroup = false;
    while (!contents.empty()) {
        const auto nl = contents.find('\n');
        std::string_view line = trim(contents.substr(0, nl));
        // Moves past the newline, or empties the rest after a last line that has none, which ends
        // the loop.
        contents = nl == std::string_view::npos ? std::string_view{} : contents.substr(nl + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any group header after the wanted group ends the reading, so keys of later groups,
            // such as actions with a Name and Exec of their own, can't mix with these.
            if (sawGroup && inGroup) break;  // only the one group matters
            inGroup = line == "[Desktop Entry]";
            sawGroup = sawGroup || inGroup;
            continue;
        }
        if (!inGroup) continue;
        const auto eq = line.find('=');
        // A line without '=' is skipped; one malformed line doesn't reject the file.
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, eq));
        if (key.empty()) continue;
        // Only the first '=' separates, so a value may hold more of them: "Exec=env A=B prog"
        // keeps "env A=B prog". try_emplace leaves an earlier value of the same key in place.
        keys.try_emplace(std::string(key), std::string(trim(line.substr(eq + 1))));
    }
    if (!sawGroup) return std::nullopt;

    // Takes the first locale in the caller's order that has a translation, then the key without a
    // locale. The list must therefore run from most to least specific, as localeVariants returns
    // it.
    auto localized = [&](std::string_view key) -> std::optional<std::string> {
        for (const auto& l : locales) {
            auto it = keys.find(std::string(key) + "[" + l + "]");
            if (it != keys.end()) return unescapeString(it->second);
        }
        auto it = keys.find(key);
        if (it == keys.end()) return std::nullopt;
        return unescapeString(it->second);
    };
    auto plain = [&](std::string_view key) -> std::optional<std::string> {
        auto it = keys.find(key);
        if (it == keys.end()) return std::nullopt;
        return unescapeString(it->second);
    };
    // Makes an empty value the same as a missing key, so users of the entry need only test whether
    // the optional is set.
    auto nonEmpty = [](std::optional<std::string> v) {
        return v && !v->empty() ? v : std::nullopt;
    };

    auto name = localized("Name");
    if (!name || name->empty()) return std::nullopt;

    DesktopEntry e;
    e.id = std::move(id);
    e.path = std::move(path);
    // A missing Type becomes an empty string, which isShown turns away because it isn't
    // "Application".
    e.type = plain("Type").value_or("");
    e.name = std::move(*name);
    e.icon = nonEmpty(localized("Icon"));
    e.exec = nonEmpty(plain("Exec"));
    e.tryExec = nonEmpty(plain("TryExec"));
    e.workingDirectory = nonEmpty(plain("Path"));
    e.startupWMClass = nonEmpty(plain("StartupWMClass"));
    e.noDisplay = isTrue(keys, "NoDisplay");
    e.hidden = isTrue(keys, "Hidden");
    e.terminal = isTrue(keys, "Terminal");
    // splitList gets the raw value because it unescapes each item itself; going through plain()
    // would unescape twice.
    if (auto it = keys.find("OnlyShowIn"); it != keys.end()) e.onlyShowIn = splitList(it->second);
    if (auto it = keys.find("NotShowIn"); it != keys.end()) e.notShowIn = splitList(it->second);
    return e;
}

// For example "kde4/konsole.desktop" becomes "kde4-konsole". Without the suffix the path is only
// converted, not refused.
std::string desktopFileId(std::string_view relativePath) {
    constexpr std::string_view kSuffix = ".desktop";
    if (relativePath.ends_with(kSuffix)) relativePath.remove_suffix(kSuffix.size());
    std::string id(relativePath);
    std::replace(id.begin(), id.end(), '/', '-');
    return id;
}

// An empty onlyShowIn sets no limit, while a filled one needs at least one of the current desktops
// in it. notShowIn is tested afterwards and wins when a desktop is in both lists. Names are
// compared exactly, case included.
bool isShown(const DesktopEntry& entry, const std::vector<std::string>& currentDesktops) {
    if (entry.type != "Application" || entry.noDisplay || entry.hidden) return false;
    auto listed = [&](const std::vector<std::string>& list) {
        return std::any_of(currentDesktops.begin(), currentDesktops.end(), [&](const auto& d) {
            return std::find(list.begin(), list.end(), d) != list.end();
        });
    };
    if (!entry.onlyShowIn.empty() && !listed(entry.onlyShowIn)) return false;
    if (listed(entry.notShowIn)) return false;
    return true;
}

// Walks the line once with a small quoting state, gathering characters in arg and closing the word
// at each unquoted blank. For instance, foo "a b" %U gives "foo" and "a b": %U adds nothing and
// doesn't set started, so its word vanishes instead of becoming an empty argument.
Result<std::vector<std::string>, ExecError> execArguments(const DesktopEntry& entry) {
    if (!entry.exec) return fail(ExecError::missing);
    const std::string& line = *entry.exec;

    std::vector<std::string> args;
    std::string arg;
    bool started = false;  // a character or a pair of quotes makes an argument, even ""
    bool icon = false;     // the word is a standalone %i
    auto finish = [&] {
        // The standalone %i yields two arguments, or none when the entry has no icon. Anything
        // else that was neither started nor an icon, such as a run of blanks, adds nothing.
        if (icon && !started) {
            if (entry.icon) {
                args.push_back("--icon");
                args.push_back(*entry.icon);
            }
        } else if (started) {
            args.push_back(arg);
        }
        arg.clear();
        started = icon = false;
    };
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    // Expands the field code at line[i] (the letter after '%'); false for an unknown one.
    auto fieldCode = [&](std::size_t i) {
        switch (line[i]) {
            case '%':
                arg += '%';
                started = true;
                return true;
            case 'f':
            case 'F':
            case 'u':
            case 'U':
            case 'd':
            case 'D':
            case 'n':
            case 'N':
            case 'v':
            case 'm':
                // Removed without setting started. Inside a word the rest stays, so --file=%f
                // becomes "--file=".
                return true;
            case 'i':
                // Only a word of its own means the icon; inside a word it is dropped.
                icon = !started && (i + 1 == line.size() || isBlank(line[i + 1]));
                return true;
            case 'c':
                // The text joins the current argument after splitting, so blanks or quotes in it
                // have no effect: the name "Text Editor" stays one argument.
                arg += entry.name;
                started = true;
                return true;
            case 'k':
                arg += entry.path;
                started = true;
                return true;
            default:
                return false;
        }
    };

    enum { outside, doubleQuoted, singleQuoted } state = outside;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        const bool last = i + 1 == line.size();
        // Tested before the quoting states, so field codes also expand inside double quotes;
        // between single quotes '%' is an ordinary character. The check of last comes before ++i,
        // which keeps fieldCode from reading past the end.
        if (c == '%' && state != singleQuoted) {
            if (last || !fieldCode(++i)) return fail(ExecError::badFieldCode);
        } else if (state == doubleQuoted) {
            if (c == '"') {
                // Only the quoting ends here, not the word: a"b c"d is the single argument "ab
                // cd".
                state = outside;
            } else if (c == '\\' && !last &&
                       std::string_view("\"`$\\").find(line[i + 1]) != std::string_view::npos) {
                // Inside double quotes a backslash escapes only the four characters listed. Before
                // any other it is kept, and the next character is read on the following turn.
                arg += line[++i];
            } else {
                arg += c;
            }
        } else if (state == singleQuoted) {
            if (c == '\'')
                state = outside;
            else
                arg += c;
        } else if (isBlank(c)) {
            finish();
        } else if (c == '"' || c == '\'') {
            state = c == '"' ? doubleQuoted : singleQuoted;
            started = true;
        } else if (c == '\\' && !last) {
            arg += line[++i];
            started = true;
        } else {
            arg += c;
            started = true;
        }
    }
    if (state != outside) return fail(ExecError::unterminatedQuote);
    // The last word has no blank after it to close it.
    finish();
    if (args.empty()) return fail(ExecError::missing);
    return args;
}

std::optional<std::string> resolveProgram(const std::string& program) {
    if (program.empty()) return std::nullopt;
    if (program.front() == '/') {
        if (isExecutableFile(program)) return program;
        return std::nullopt;
    }
    // A path such as "bin/tool" would depend on the working directory, so it isn't resolved.
    if (program.find('/') != std::string::npos) return std::nullopt;
    const char* env = std::getenv("PATH");
    std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = path.find(':');
        std::string dir(path.substr(0, colon));
        // Empty and relative PATH entries are passed over, since they too would depend on the
        // current directory. A PATH that is set but empty therefore finds nothing; the default
        // list serves only when it is unset.
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate = dir + "/" + program;
            if (isExecutableFile(candidate)) return candidate;
        }
        // The last entry has no colon after it, so the loop ends here, after that entry was tried,
        // and not at its top.
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace kv::desktop
