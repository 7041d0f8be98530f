/*
 * Turns the bytes of the feed document into an UpdateFeed and applies the rules that decide
 * whether its release may be offered. acceptFeed runs the whole path: decodeFeed checks shape and
 * types and cuts long notes, then feedProblem judges the values, so a decoded feed is not yet an
 * accepted one. The decoding helpers report failure by throwing Missing, which decodeFeed turns
 * into an absent result. The other functions answer questions about a release from the
 * environment, os-release and the base address, which is worked out once and then kept.
 */
#include "updater/update_release.h"

#include <QLocale>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/storage/storage.h"
#include "updater/bundle.h"

namespace kv::updater {
namespace {

using Json = nlohmann::ordered_json;

// The lambda takes unsigned char because std::tolower is undefined for negative values, and bytes
// of UTF-8 text are negative where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Blanks as the digest rule means them: tab and the Unicode space separators (U+0020, U+00A0,
// U+1680, U+2000-U+200A, U+202F, U+205F, U+3000), never line breaks.
std::size_t blankAt(std::string_view s, std::size_t i) {
    // The result is the blank's length in bytes, 0 for anything else, so that a caller can step
    // over it whole. i must be below s.size().
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t') return 1;
    auto rest = s.substr(i);
    if (rest.starts_with("\xC2\xA0")) return 2;
    if (rest.starts_with("\xE1\x9A\x80")) return 3;
    // U+2000 to U+200A end in the bytes 0x80 to 0x8A and U+202F in 0xAF. The line separator U+2028
    // ends in 0xA8 and so does not count as blank.
    if (rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80') {
        const auto c2 = static_cast<unsigned char>(rest[2]);
        if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xAF) return 3;
    }
    if (rest.starts_with("\xE2\x81\x9F") || rest.starts_with("\xE3\x80\x80")) return 3;
    return 0;
}

std::string trimBlanks(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        const auto n = blankAt(s, start);
        if (n == 0) break;
        start += n;
    }
    // Scan forward so multi-byte blanks at the end are recognised whole.
    std::size_t end = start, i = start;
    // end is moved just past each byte that is not blank, so blanks between words stay and those
    // after the last word fall away. For "ab" followed by a space and U+00A0, i runs to 5 while
    // end stays 2. Text of blanks only leaves end at start, which gives an empty string.
    while (i < s.size()) {
        const auto n = blankAt(s, i);
        if (n == 0) {
            ++i;
            end = i;
        } else {
            i += n;
        }
    }
    return std::string(s.substr(start, end - start));
}

// Each accessor throws on a missing, null or mistyped required key; caught in decodeFeed.
struct Missing {};

const Json& required(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) throw Missing{};
    return *it;
}

std::string requiredString(const Json& object, const char* key) {
    const Json& v = required(object, key);
    if (!v.is_string()) throw Missing{};
    return v.get<std::string>();
}

std::int64_t requiredInteger(const Json& object, const char* key) {
    const Json& v = required(object, key);
    // The parser stores negative integers as signed and the others as unsigned, so this branch
    // takes the negative ones. A number with a fraction or exponent is neither and ends in
    // Missing.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // A larger value would turn negative in the cast, so it is refused here.
        if (u > static_cast<std::uint64_t>(INT64_MAX)) throw Missing{};
        return static_cast<std::int64_t>(u);
    }
    throw Missing{};
}

// An absent key and a null one mean the same, but a value of another type fails the whole
// document.
std::optional<std::string> optionalString(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw Missing{};
    return it->get<std::string>();
}

UpdateRelease decodeRelease(const Json& j) {
    if (!j.is_object()) throw Missing{};
    UpdateRelease r;
    r.version = requiredString(j, "version");
    r.build = requiredInteger(j, "build");
    r.date = optionalString(j, "date");
    r.minimumSystemVersion = optionalString(j, "minimumSystemVersion");
    r.url = requiredString(j, "url");
    r.sha256 = requiredString(j, "sha256");
    r.size = requiredInteger(j, "size");
    auto notes = j.find("notes");
    if (notes != j.end() && !notes->is_null()) {
        if (!notes->is_object()) throw Missing{};
        std::vector<std::pair<std::string, std::string>> list;
        // ordered_json keeps the keys in document order, on which localizedNotes relies when it
        // falls back to the first entry. One text that is not a string rejects the release, not
        // just that language.
        for (const auto& [key, value] : notes->items()) {
            if (!value.is_string()) throw Missing{};
            list.emplace_back(key, boundedNotes(value.get<std::string>()));
        }
        r.notes = std::move(list);
    }
    return r;
}

std::vector<std::string> splitNonEmpty(std::string_view s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The last part sets start to s.size() + 1, which ends the loop. "26..3" gives "26" and "3",
    // and an empty string gives no parts.
    while (start <= s.size()) {
        auto end = s.find(sep, start);
        if (end == std::string_view::npos) end = s.size();
        if (end > start) parts.emplace_back(s.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::optional<std::string> environment(const char* name) {
    const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
    // A variable set to nothing counts as unset, so the callers go on to their next source.
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// "pt_BR.UTF-8@euro" → "pt-BR"; "C" and "POSIX" name no language.
std::optional<std::string> languageTag(std::string_view posix) {
    auto cut = posix.find_first_of(".@");
    std::string tag(posix.substr(0, cut));
    if (tag.empty() || tag == "C" || tag == "POSIX") return std::nullopt;
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

// The line feed is left out because notesCut has to tell it from other blanks; the carriage return
// is in, so that a blank line ending in CR LF still reads as blank.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Where text longer than `budget` bytes stops: after the last paragraph that ends within it
// (a blank line follows), else the last line, else the last word. Each is looked for in the
// budget's second half only, so that a cut never keeps just a little; failing all three, at the
// start of a character.
std::size_t notesCut(std::string_view text, std::size_t budget) {
    // text must be longer than budget, since text[budget] is read. A cut at i keeps the bytes
    // before i, so a break lying exactly at budget still counts and leaves budget bytes.
    const std::size_t least = budget / 2;
    auto lastFrom = [&](auto&& isCut) -> std::optional<std::size_t> {
        for (std::size_t i = budget; i > least; --i)
            if (isCut(i)) return i;
        return std::nullopt;
    };
    // True on the line feed that ends a paragraph. In "one\n \ntwo" that is i = 3: j steps over
    // the space at 4 and finds the next line feed at 5. The look ahead may pass the budget, as
    // only the cut itself has to lie within it.
    auto paragraphEnd = [&](std::size_t i) {
        if (text[i] != '\n') return false;
        std::size_t j = i + 1;
        while (j < text.size() && isBlank(text[j])) ++j;
        return j < text.size() && text[j] == '\n';
    };
    if (auto cut = lastFrom(paragraphEnd)) return *cut;
    if (auto cut = lastFrom([&](std::size_t i) { return text[i] == '\n'; })) return *cut;
    if (auto cut = lastFrom([&](std::size_t i) { return isBlank(text[i]); })) return *cut;
    // UTF-8 continuation bytes have the form 10xxxxxx, which the mask below tests. If the cut
    // falls on the second byte of "é", it moves back one and drops the character whole.
    std::size_t cut = budget;
    // Back to the first byte of a character, never into the middle of one.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

}  // namespace

std::string normalizedDigest(std::string_view sha256) { return lower(trimBlanks(sha256)); }

std::string boundedNotes(std::string text) {
    // The result never exceeds the limit, so a second call returns it unchanged; setReleaseNotes
    // depends on that.
    if (text.size() <= kMaxNotesLength) return text;
    static constexpr std::string_view kBreak = "\n\n";
    // Room for the break and the notice is taken off first: 65536 - 2 - 47 leaves 65487 bytes, and
    // notesCut looks for a break from there down to 32744.
    std::size_t cut = notesCut(text, kMaxNotesLength - kBreak.size() - kNotesContinue.size());
    while (cut > 0 && (isBlank(text[cut - 1]) || text[cut - 1] == '\n')) --cut;
    text.resize(cut);
    // When trimming leaves nothing, the notice stands alone without a blank line before it.
    if (!text.empty()) text += kBreak;
    text += kNotesContinue;
    return text;
}

SystemVersion parseSystemVersion(std::string_view text) {
    std::vector<std::int64_t> numbers;
    for (const auto& part : splitNonEmpty(text, '.')) {
        if (auto n = parseWholeNumber(part)) numbers.push_back(*n);
    }
    SystemVersion v;
    if (!numbers.empty()) v.major = numbers[0];
    if (numbers.size() > 1) v.minor = numbers[1];
    if (numbers.size() > 2) v.patch = numbers[2];
    return v;
}

SystemVersion runningSystemVersion() {
    // The first file that can be read decides: if it has no VERSION_ID line the result is 0.0.0,
    // and the second file is not tried.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        auto bytes = readWholeFile(file, 64 * 1024);
        if (!bytes) continue;
        std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        for (const auto& line : splitNonEmpty(text, '\n')) {
            if (!line.starts_with("VERSION_ID=")) continue;
            std::string value = line.substr(11);
            // os-release allows the value in single or double quotes. The size test keeps a lone
            // quote from being taken as both ends of a pair.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            return parseSystemVersion(value);
        }
        return {};
    }
    return {};
}

bool UpdateRelease::operator==(const UpdateRelease& o) const {
    // Absent notes and an empty list stay different here, because the optional is compared along
    // with the map.
    auto asMap = [](const auto& notes) {
        std::optional<std::map<std::string, std::string>> m;
        if (notes) m.emplace(notes->begin(), notes->end());
        return m;
    };
    return version == o.version && build == o.build && date == o.date &&
           minimumSystemVersion == o.minimumSystemVersion && url == o.url && sha256 == o.sha256 &&
           size == o.size && asMap(notes) == asMap(o.notes);
}

// Only the first broken rule is reported. The address is not judged here: downloadURL does that
// when it resolves it.
std::optional<std::string> UpdateRelease::problem() const {
    if (build <= 0) return "build " + std::to_string(build);
    if (size <= 0 || size > kMaxReleaseSize)
        return "dimensione " + std::to_string(size) + " byte, da 1 a " +
               std::to_string(kMaxReleaseSize);
    if (version.empty()) return std::string("versione vuota");
    if (version.size() > kMaxVersionLength)
        return "versione lunga " + std::to_string(version.size()) + " byte, al massimo " +
               std::to_string(kMaxVersionLength);
    if (notes && notes->size() > kMaxNotesLanguages)
        return "note in " + std::to_string(notes->size()) + " lingue, al massimo " +
               std::to_string(kMaxNotesLanguages);
    const std::string digest = normalizedDigest(sha256);
    if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(),
                                            [](unsigned char c) { return std::isxdigit(c); }))
        return std::string("sha256 non valido");
    return std::nullopt;
}

std::optional<std::string> UpdateRelease::localizedNotes(
    const std::vector<std::string>& preferred) const {
    if (!notes || notes->empty()) return std::nullopt;
    // Keys only: the window asks again on every change, and the texts can be long.
    std::vector<std::pair<std::string, const std::string*>> lowered;
    // Keys that differ only in case count as one language, and the first in document order wins.
    // The pointers lead into notes, which must not change while lowered is in use.
    for (const auto& [key, text] : *notes) {
        std::string k = lower(key);
        const bool seen = std::any_of(lowered.begin(), lowered.end(),
                                      [&](const auto& e) { return e.first == k; });
        if (!seen) lowered.emplace_back(std::move(k), &text);
    }
    std::vector<std::string> candidates;
    // Each preference is followed by its bare language: "pt-BR" gives "pt-br" and "pt". English
    // and then Italian come after all of them, and the document's first entry is the last resort.
    for (const auto& entry : preferred) {
        const std::string l = lower(entry);
        candidates.push_back(l);
        auto parts = splitNonEmpty(l, '-');
        if (!parts.empty()) candidates.push_back(parts.front());
    }
    candidates.emplace_back("en");
    candidates.emplace_back("it");
    for (const auto& c : candidates) {
        for (const auto& [k, text] : lowered) {
            if (k == c) return *text;
        }
        // Either side may be the more specific: "en" finds "en-us", and "en-gb" finds "en". The
        // hyphen keeps "it" from matching a key such as "ita".
        for (const auto& [k, text] : lowered) {
            if (k.starts_with(c + "-") || c.starts_with(k + "-")) return *text;
        }
    }
    return notes->front().second;
}

std::optional<std::string> UpdateRelease::localizedNotes() const {
    // preferredLanguages puts "it" first, so Italian notes win over the user's own languages
    // whenever the feed has them.
    return localizedNotes(preferredLanguages());
}

bool UpdateRelease::isSupportedBySystem(const SystemVersion& running) const {
    if (!minimumSystemVersion) return true;
    // Compared number by number, major first, so 22.4 is below 22.10.
    return running >= parseSystemVersion(*minimumSystemVersion);
}

bool UpdateRelease::isSupportedBySystem() const {
    return isSupportedBySystem(runningSystemVersion());
}

std::optional<QUrl> UpdateRelease::downloadURL(const QUrl& relativeTo) const {
    const QUrl reference(QString::fromStdString(url), QUrl::StrictMode);
    if (!reference.isValid()) return std::nullopt;
    const QUrl resolved = relativeTo.resolved(reference);
    // The check is made on the result because an absolute reference replaces the base's scheme and
    // host. The host may therefore differ from the base's, but the scheme must still be https.
    if (!resolved.isValid() || resolved.isRelative() || resolved.scheme() != "https" ||
        resolved.host().isEmpty())
        return std::nullopt;
    return resolved;
}

std::optional<UpdateFeed> decodeFeed(std::string_view body) {
    try {
        const Json j = Json::parse(body);
        if (!j.is_object()) return std::nullopt;
        UpdateFeed feed;
        // The number is only read here and compared in feedProblem, so a document with another
        // schema is reported as unsupported only if it still decodes.
        feed.schema = requiredInteger(j, "schema");
        feed.bundleIdentifier = optionalString(j, "bundleIdentifier");
        feed.latest = decodeRelease(required(j, "latest"));
        return feed;
    } catch (const Missing&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> feedProblem(const UpdateFeed& feed,
                                       const std::optional<std::string>& ownBundleIdentifier) {
    if (feed.schema != 1) return "schema " + std::to_string(feed.schema) + " non supportato";
    if (auto problem = feed.latest.problem()) return problem;
    // When the running program has no identifier, a feed that names one is refused, since an
    // absent value equals no present one.
    if (feed.bundleIdentifier && feed.bundleIdentifier != ownBundleIdentifier)
        return "feed per " + *feed.bundleIdentifier;
    return std::nullopt;
}

bool acceptsFeed(const UpdateFeed& feed, const std::optional<std::string>& ownBundleIdentifier) {
    return !feedProblem(feed, ownBundleIdentifier);
}

Result<UpdateFeed, std::string> acceptFeed(std::string_view body,
                                           const std::optional<std::string>& ownBundleIdentifier) {
    auto feed = decodeFeed(body);
    if (!feed) return fail(std::string("documento non decodificabile"));
    if (auto problem = feedProblem(*feed, ownBundleIdentifier)) return fail(std::move(*problem));
    return std::move(*feed);
}

std::vector<std::string> preferredLanguages() {
    // The program ships one localization, Italian.
    std::vector<std::string> list{"it"};
    if (auto language = environment("LANGUAGE")) {
        for (const auto& part : splitNonEmpty(*language, ':')) {
            if (auto tag = languageTag(part)) list.push_back(*tag);
        }
    }
    // The first variable that is set ends the search even if it names no language: with LC_ALL=C,
    // a LANG of "de_DE" adds nothing.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto value = environment(name)) {
            if (auto tag = languageTag(*value)) list.push_back(*tag);
            break;
        }
    }
    return list;
}

const QUrl& updateBaseURL() {
    // Worked out on the first call and kept, so a later change of the environment has no effect.
    static const QUrl url = [] {
        auto acceptable = [](const QUrl& u) {
            // Resolving replaces whatever follows the last slash of the base path: "/app/" leads
            // to "/app/updates/linux.json", but "/app" would lead to "/updates/linux.json".
            return u.isValid() && u.scheme() == "https" && !u.host().isEmpty() &&
                   u.path().endsWith('/');
        };
        if (auto chosen = environment("KORVALINE_UPDATE_BASE_URL")) {
            QUrl u(QString::fromStdString(*chosen), QUrl::StrictMode);
            if (acceptable(u)) return u;
        }
        return QUrl(QStringLiteral(KV_UPDATE_BASE_URL), QUrl::StrictMode);
    }();
    return url;
}

QUrl feedURL() { return updateBaseURL().resolved(QUrl(QStringLiteral("updates/linux.json"))); }

}  // namespace kv::updater
