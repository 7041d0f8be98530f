/*
 * Feeds small JSON bodies, release records and bundle folders to the updater's pure functions and
 * compares what comes back. Most tests are tables: a local Case holds the input and the expected
 * answer, and one loop walks the rows, naming the row when an expectation fails. Feed bodies come
 * from feedWith and releases are built in place, both around the same digest, so a row differs
 * from a valid input by what it is about. No archive is hashed or downloaded here. The test of the
 * feed address depends on process state, since it must set its environment variable before the
 * address is first asked for.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "updater/bundle.h"
#include "updater/update_error.h"
#include "updater/update_release.h"

namespace kv::updater {
namespace {

// Sixty-four hexadecimal digits, the length of a SHA-256 in text form; it belongs to no real file,
// which is enough where just its shape is judged.
const std::string kDigest(64, 'a');

// latestExtra lands right after the last member of "latest", so it has to start with a comma; top
// replaces the members before "latest" and must not end with one. With both left at their plain
// values the result is a feed that decodes and is accepted.
std::string feedWith(const std::string& latestExtra, const std::string& top = "\"schema\": 1") {
    return "{" + top +
           ", \"latest\": {\"version\": \"2.1\", \"build\": 42, \"url\": \"dl/app.tar.xz\", "
           "\"sha256\": \"" +
           kDigest + "\", \"size\": 10" + latestExtra + "}}";
}

// Decoding and acceptance are asked separately because they fail for different reasons: schema 2
// is well formed and decodes but is refused, while schema "1" is a string and does not even
// decode.
TEST(UpdateFeedTest, DecodingAndAcceptance) {
    const std::optional<std::string> own = "it.korvaline.remote";
    struct Case {
        std::string body;
        bool decodes;
        bool accepted;
        // The default spares most rows an identifier. A row that ends in nullopt plays a program
        // without one: it refuses a feed that names an identifier, but takes one whose identifier
        // is null, which counts as absent.
        std::optional<std::string> ownId = std::optional<std::string>("it.korvaline.remote");
    };
    // Unknown members are ignored, and null is fine for optional members such as date and notes
    // but not for version. A build must be a JSON whole number, so "42" and 4.5 both fail.
    // Identifiers are compared with case, so IT.korvaline.remote is another program.
    const Case cases[] = {
        {feedWith(""), true, true},
        {feedWith(", \"channel\": \"beta\"", "\"schema\": 1, \"extra\": [1]"), true, true},
        {feedWith("", "\"schema\": 2"), true, false},
        {feedWith("", "\"schema\": \"1\""), false, false},
        {feedWith("", "\"schema\": 1, \"bundleIdentifier\": \"it.korvaline.remote\""), true, true},
        {feedWith("", "\"schema\": 1, \"bundleIdentifier\": \"IT.korvaline.remote\""), true, false},
        {feedWith("", "\"schema\": 1, \"bundleIdentifier\": \"it.korvaline.remote\""), true, false,
         std::nullopt},
        {feedWith("", "\"schema\": 1, \"bundleIdentifier\": null"), true, true, std::nullopt},
        {"{\"schema\": 1, \"latest\": {\"version\": \"2\", \"build\": \"42\", \"url\": \"u\", "
         "\"sha256\": \"" +
             kDigest + "\", \"size\": 1}}",
         false, false},
        {"{\"schema\": 1, \"latest\": {\"version\": \"2\", \"build\": 4.5, \"url\": \"u\", "
         "\"sha256\": \"" +
             kDigest + "\", \"size\": 1}}",
         false, false},
        {"{\"schema\": 1, \"latest\": {\"version\": null, \"build\": 4, \"url\": \"u\", "
         "\"sha256\": \"" +
             kDigest + "\", \"size\": 1}}",
         false, false},
        {feedWith(", \"notes\": {\"it\": 3}"), false, false},
        {feedWith(", \"date\": null, \"notes\": null"), true, true},
        {"<html><body>Not found</body></html>", false, false},
        {"[]", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(decodeFeed(c.body).has_value(), c.decodes);
        EXPECT_EQ(acceptFeed(c.body, c.ownId).ok(), c.accepted);
    }
}

TEST(UpdateFeedTest, ReleaseValidity) {
    // The fields are given by position, so a new field in UpdateRelease shifts the values in this
    // list and in the similar ones below. The fourth is the minimum system version.
    UpdateRelease base{"2.1", 42, {}, {}, "u", kDigest, 10, {}};
    struct Case {
        const char* what;
        std::function<void(UpdateRelease&)> change;
        bool valid;
    };
    // Around the digest, blanks, tabs and the no-break space (bytes C2 A0) are tolerated, but a
    // line break is not. Both upper limits are inclusive: 64 bytes of version pass and 65 fail,
    // 1073741824 bytes of size pass and one more fails.
    const Case cases[] = {
        {"as is", [](UpdateRelease&) {}, true},
        {"upper case, blanks and tabs",
         [](UpdateRelease& r) { r.sha256 = " \t" + std::string(64, 'A') + "\xC2\xA0 "; }, true},
        {"trailing line break", [](UpdateRelease& r) { r.sha256 += "\n"; }, false},
        {"a g", [](UpdateRelease& r) { r.sha256[10] = 'g'; }, false},
        {"63 digits", [](UpdateRelease& r) { r.sha256.pop_back(); }, false},
        {"build 0", [](UpdateRelease& r) { r.build = 0; }, false},
        {"build -3", [](UpdateRelease& r) { r.build = -3; }, false},
        {"size 0", [](UpdateRelease& r) { r.size = 0; }, false},
        {"empty version", [](UpdateRelease& r) { r.version.clear(); }, false},
        {"blank version", [](UpdateRelease& r) { r.version = " "; }, true},
        {"version of 64 bytes", [](UpdateRelease& r) { r.version = std::string(64, '9'); }, true},
        {"version of 65 bytes", [](UpdateRelease& r) { r.version = std::string(65, '9'); }, false},
        {"size of 1 GiB", [](UpdateRelease& r) { r.size = std::int64_t{1} << 30; }, true},
        {"size over 1 GiB", [](UpdateRelease& r) { r.size = (std::int64_t{1} << 30) + 1; }, false},
        {"notes in 65 languages",
         [](UpdateRelease& r) {
             // emplace() turns the absent notes into an empty list first. The 65 tags, l0 to l64,
             // all differ and their texts are empty, so the number of languages is what gets
             // refused.
             r.notes.emplace();
             for (int i = 0; i < 65; ++i) r.notes->emplace_back("l" + std::to_string(i), "");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each row, so that one row's change does not carry over into the next.
        UpdateRelease r = base;
        c.change(r);
        EXPECT_EQ(r.isValid(), c.valid);
    }
}

TEST(UpdateFeedTest, LongNotesStopAtTheEndOfAParagraphLineOrWordAndSaySo) {
    // Well within the feed's 1 MiB, far more than a window shows.
    constexpr std::size_t kLong = 645 * 1024;
    // Each text lacks the best break of the one before: the first has paragraphs, lines and words,
    // the second lines and words, the third words, the last none. The cut must therefore take the
    // largest break there is. The blank line between paragraphs holds a space and CRLF endings,
    // and must still count as blank.
    std::string paragraphs, lines, words, letters;
    for (int i = 0; paragraphs.size() < kLong; ++i)
        paragraphs += "Correzione " + std::to_string(i) + ": [dettagli](https://esempio.it/" +
                      std::to_string(i) + ").\r\n \r\n";
    for (int i = 0; lines.size() < kLong; ++i)
        lines += "- [problema " + std::to_string(i) + "](https://esempio.it/" + std::to_string(i) +
                 ")\n";
    while (words.size() < kLong) words += "è **nuovo** ";
    while (letters.size() < kLong) letters += "è";
    const struct {
        const char* what;
        const std::string& notes;
        std::string next;  // what follows the kept text in the notes
    } cases[] = {
        {"paragraphs", paragraphs, "\r\n \r\n"},
        {"lines without a blank one", lines, "\n"},
        {"one line of words", words, " "},
        {"one word", letters, "è"},
    };
    const std::string tail = "\n\n" + std::string(kNotesContinue);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // JSON strings may not hold raw control characters, so line breaks are escaped here; the
        // texts contain no quote or backslash that would need it too.
        std::string escaped;
        for (char ch : c.notes)
            escaped += ch == '\n' ? std::string("\\n") : ch == '\r' ? "\\r" : std::string(1, ch);
        auto feed = decodeFeed(feedWith(", \"notes\": {\"it\": \"" + escaped + "\"}"));
        ASSERT_TRUE(feed);
        const std::string shown = feed->latest.localizedNotes({"it"}).value_or("");
        EXPECT_LE(shown.size(), kMaxNotesLength);
        ASSERT_TRUE(shown.ends_with(tail)) << shown.substr(shown.size() - 80);
        const std::string kept = shown.substr(0, shown.size() - tail.size());
        // Without this a cut at the very first break would pass as well, although it throws nearly
        // everything away.
        EXPECT_GT(kept.size(), kMaxNotesLength / 2);
        EXPECT_TRUE(c.notes.starts_with(kept));
        // The kept text is an exact prefix, and what follows it is the break itself. For the
        // single long word this shows that the cut falls between characters: è takes two bytes in
        // UTF-8, and both must still be there.
        EXPECT_EQ(c.notes.substr(kept.size(), c.next.size()), c.next);
        // Bounding twice changes nothing: the closing remark is counted within the limit, so text
        // already cut is not cut again.
        EXPECT_EQ(boundedNotes(shown), shown);
    }
    EXPECT_EQ(boundedNotes("breve"), "breve");
    EXPECT_EQ(boundedNotes(std::string(kMaxNotesLength, 'x')), std::string(kMaxNotesLength, 'x'));
}

TEST(UpdateFeedTest, AHostileFeedStaysWithinBounds) {
    // A too-long version is refused, and the refusal says why.
    std::string body = feedWith("");
    // The 5 is the length of "2.1" with its quotes. The new version has 65 bytes, one over the
    // limit.
    body.replace(body.find("\"2.1\""), 5, "\"" + std::string(65, '2') + "\"");
    auto refused = acceptFeed(body, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "versione lunga 65 byte, al massimo 64");
    EXPECT_EQ(acceptFeed("{", std::nullopt).error(), "documento non decodificabile");
}

TEST(UpdateFeedTest, NotesChoice) {
    using Notes = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::vector<std::string> preferred;
        std::optional<Notes> notes;
        std::optional<std::string> expected;
    };
    // The rows give the order of choice: a tag that matches without regard to case or region
    // (it-IT takes IT), then English, then the first entry. Of two tags that differ in case alone
    // the earlier wins. An empty list gives nothing, like absent notes.
    const Case cases[] = {
        {{"it-IT"}, Notes{{"IT", "A"}, {"en", "B"}}, "A"},
        {{"pt"}, Notes{{"pt-BR", "C"}, {"en", "D"}}, "C"},
        {{"fr-FR"}, Notes{{"de", "E"}, {"en", "F"}}, "F"},
        {{"fr"}, Notes{{"de", "E"}}, "E"},
        {{"fr"}, Notes{{"EN", "G"}, {"en", "H"}}, "G"},
        {{"fr"}, Notes{}, std::nullopt},
        {{"fr"}, std::nullopt, std::nullopt},
        // The program's own localization comes first.
        {{"it", "en-US"}, Notes{{"en", "I"}, {"it", "J"}}, "J"},
    };
    for (const auto& c : cases) {
        UpdateRelease r{"1", 1, {}, {}, "u", kDigest, 1, c.notes};
        EXPECT_EQ(r.localizedNotes(c.preferred), c.expected) << c.preferred.front();
    }
}

TEST(UpdateFeedTest, MinimumSystemVersion) {
    struct Case {
        std::optional<std::string> minimum;
        SystemVersion parsed;
    };
    // Pieces that are empty or not numbers are dropped, not read as 0, so later ones move up:
    // 26.x.3 becomes 26.3.0 and ..12..4 becomes 12.4.0. A fourth number is ignored, and signs are
    // read.
    const Case cases[] = {
        {"26", {26, 0, 0}},  {"26.1.2.9", {26, 1, 2}}, {"26.x.3", {26, 3, 0}}, {"", {0, 0, 0}},
        {"beta", {0, 0, 0}}, {"..12..4", {12, 4, 0}},  {"+3.-1", {3, -1, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseSystemVersion(*c.minimum), c.parsed) << *c.minimum;
    }
    UpdateRelease r{"1", 1, {}, std::string("12.1"), "u", kDigest, 1, {}};
    EXPECT_TRUE(r.isSupportedBySystem({12, 1, 0}));
    EXPECT_TRUE(r.isSupportedBySystem({13, 0, 0}));
    // The comparison goes from the major number down, so 12.0.9 stays below 12.1 despite its
    // larger last part.
    EXPECT_FALSE(r.isSupportedBySystem({12, 0, 9}));
    r.minimumSystemVersion.reset();
    EXPECT_TRUE(r.isSupportedBySystem({0, 0, 0}));
}

TEST(UpdateFeedTest, DownloadAddress) {
    const QUrl feed("https://up.example/base/updates/linux.json");
    struct Case {
        const char* url;
        std::optional<const char*> expected;
    };
    // A relative address replaces linux.json, the last part of the feed's path; one with a leading
    // slash keeps just the host. Other schemes than https, an address without a host and malformed
    // text give no address.
    const Case cases[] = {
        {"dl/app.tar.xz", "https://up.example/base/updates/dl/app.tar.xz"},
        {"/abs/app.tar.xz", "https://up.example/abs/app.tar.xz"},
        {"https://cdn.example/k.tar.xz", "https://cdn.example/k.tar.xz"},
        {"http://cdn.example/k.tar.xz", std::nullopt},
        {"ftp://cdn.example/k.tar.xz", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"https://", std::nullopt},
        {"ht tp://x", std::nullopt},
    };
    for (const auto& c : cases) {
        UpdateRelease r{"1", 1, {}, {}, c.url, kDigest, 1, {}};
        auto got = r.downloadURL(feed);
        if (c.expected) {
            ASSERT_TRUE(got) << c.url;
            EXPECT_EQ(got->toString().toStdString(), *c.expected);
        } else {
            EXPECT_FALSE(got) << c.url;
        }
    }
}

TEST(UpdateFeedTest, EqualityComparesNotesAsMaps) {
    using Notes = std::vector<std::pair<std::string, std::string>>;
    UpdateRelease a{"1", 1, {}, {}, "u", kDigest, 1, Notes{{"it", "x"}, {"en", "y"}}};
    UpdateRelease b = a;
    b.notes = Notes{{"en", "y"}, {"it", "x"}};
    EXPECT_EQ(a, b);
    b.notes = Notes{{"en", "y"}};
    EXPECT_NE(a, b);
    b = a;
    // A date that is present but empty is not the same as no date. Resetting b from a before this
    // leaves the date as the sole difference.
    b.date = "";
    EXPECT_NE(a, b);
    b = a;
    b.notes.reset();
    EXPECT_NE(a, b);
}

TEST(BundleTest, BuildNumbersAndInfo) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> number;
    };
    // The text must be a number from end to end, with one optional sign. The limits of 64 bits are
    // still read, and one beyond them gives nothing instead of wrapping round.
    const Case cases[] = {{"42", 42},
                          {"+7", 7},
                          {"-3", -3},
                          {"1.2", std::nullopt},
                          {"", std::nullopt},
                          {" 4", std::nullopt},
                          {"+", std::nullopt},
                          {"9223372036854775807", INT64_MAX},
                          {"-9223372036854775808", INT64_MIN},
                          {"9223372036854775808", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parseWholeNumber(c.text), c.number) << c.text;

    const auto dir = std::filesystem::path(testing::TempDir()) / "bundle-test.app";
    // The path is the same in every run, so an Info.json left by an interrupted run would spoil
    // the check of the defaults.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // No Info.json: the defaults.
    auto empty = Bundle::at(dir);
    EXPECT_EQ(empty.buildVersion(), "0");
    EXPECT_EQ(empty.buildNumber(), 0);
    EXPECT_EQ(empty.shortVersion(), "1.0.0");
    EXPECT_FALSE(empty.identifier());
    EXPECT_EQ(empty.identifierOrDefault(), "it.korvaline.remote");
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read. The build text 1.2 is kept as it is but counts as number 0, and a short version
    // that is not a string falls back to the default.
    std::ofstream(dir / "Info.json")
        << R"({"CFBundleVersion": "1.2", "CFBundleShortVersionString": 3,
        "CFBundleIdentifier": "it.korvaline.remote"})";
    auto odd = Bundle::at(dir);
    EXPECT_EQ(odd.buildVersion(), "1.2");
    EXPECT_EQ(odd.buildNumber(), 0);
    EXPECT_EQ(odd.shortVersion(), "1.0.0");
    EXPECT_EQ(odd.identifier(), "it.korvaline.remote");
    std::ofstream(dir / "Info.json")
        << R"({"CFBundleVersion": 42, "CFBundleShortVersionString": "2.1"})";
    EXPECT_EQ(Bundle::at(dir).buildVersion(), "0");
    EXPECT_EQ(Bundle::at(dir).shortVersion(), "2.1");
    // A build-tree run (the test binary is no bundle) takes the build's values.
    EXPECT_FALSE(Bundle::main().path());
    EXPECT_EQ(Bundle::main().identifier(), "it.korvaline.remote");
    EXPECT_GT(Bundle::main().buildNumber(), 0);
    std::filesystem::remove_all(dir);
}

TEST(UpdateFeedTest, TheSiteCanBeChosenBySetting) {
    // Read once, on first use: nothing in this binary reads it before.
    ::setenv("KORVALINE_UPDATE_BASE_URL", "https://updates.example/korvaline/", 1);
    // The base address keeps its own path, and its closing slash is not doubled.
    EXPECT_EQ(feedURL().toString().toStdString(),
              "https://updates.example/korvaline/updates/linux.json");
    ::unsetenv("KORVALINE_UPDATE_BASE_URL");
}

TEST(UpdateErrorTest, Texts) {
    EXPECT_EQ(UpdateError::unsupportedSystem("13").text(),
              "Questa versione richiede il sistema 13 o successivo.");
    EXPECT_EQ(UpdateError::of(UpdateError::Kind::corruptDownload).text(),
              "Il file scaricato non corrisponde all'aggiornamento pubblicato: nessuna modifica è "
              "stata fatta.");
    // Cancelling has an empty text, so there is nothing to show for it.
    EXPECT_EQ(UpdateError::of(UpdateError::Kind::cancelled).text(), "");
    EXPECT_EQ(UpdateError::other("x").text(), "x");
}

}  // namespace
}  // namespace kv::updater
