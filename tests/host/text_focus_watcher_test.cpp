// The watcher's reporting rules and text window over a scripted accessibility tree, on virtual
// time.

#include "host/text_focus_watcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QList>
#include <QString>
#include <map>

#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using accessibility::Element;
using accessibility::Role;
using accessibility::TextRange;

// Drives the watcher from scripted state: a test edits Field entries or the pid-to-field map
// between passes, ScriptedAccessibility looks them up afresh at each call, and the fixture's
// callbacks log what the watcher tells. Polling tests move the virtual clock, while others call
// tick(), isTextField() or readField() directly, and textWindow() is tested as a plain function.
// Field is an aggregate filled by position, so reordering its members changes the meaning of the
// initializers below; trailing members left out keep their defaults.
struct Field {
    Role role = Role::entry;
    bool editable = true;
    bool hasText = true;
    QString value;  // offsets into it are code points, as in AT-SPI
    std::optional<std::int64_t> caret;
    std::optional<TextRange> selection;
    std::optional<std::string> placeholder;
};

// An element's key is the name of its entry in fields, so changing that entry changes what an
// already focused element answers. The two logs let a test prove that a question was not asked,
// which the reported content alone could not show.
class ScriptedAccessibility final : public accessibility::Accessibility {
public:
    bool available = true;
    std::map<std::int32_t, std::string> focus;  // pid -> field name
    std::map<std::string, Field> fields;
    std::vector<std::pair<std::int64_t, std::int64_t>> reads;  // text() ranges asked for
    std::vector<std::int32_t> asked;                           // focusedElement() pids

    bool isAvailable() override { return available; }
    std::optional<Element> focusedElement(std::int32_t pid) override {
        // Logged before the lookup, so a question about a pid with nothing focused counts as asked
        // too.
        asked.push_back(pid);
        auto it = focus.find(pid);
        if (it == focus.end()) return std::nullopt;
        return Element(it->second, nullptr);
    }
    Role role(const Element& e) override { return field(e).role; }
    bool isEditable(const Element& e) override { return field(e).editable; }
    bool hasText(const Element& e) override { return field(e).hasText; }
    // Counts code points, not QString units: one emoji counts as 1 here though it takes two UTF-16
    // units in value.
    std::optional<std::int64_t> characterCount(const Element& e) override {
        if (!field(e).hasText) return std::nullopt;
        return field(e).value.toUcs4().size();
    }
    std::optional<std::string> text(const Element& e, std::int64_t start,
                                    std::int64_t end) override {
        // Logged before the range check, so a refused read shows up as well. The end is exclusive
        // and may equal the length; a range outside the value gives nullopt instead of being
        // clamped.
        reads.emplace_back(start, end);
        const auto ucs4 = field(e).value.toUcs4();
        if (!field(e).hasText || start < 0 || end > ucs4.size() || end < start) return std::nullopt;
        return QString::fromUcs4(reinterpret_cast<const char32_t*>(ucs4.data()) + start,
                                 end - start)
            .toStdString();
    }
    std::optional<std::int64_t> caretOffset(const Element& e) override { return field(e).caret; }
    std::optional<TextRange> selection(const Element& e) override { return field(e).selection; }
    std::optional<std::string> placeholder(const Element& e) override {
        return field(e).placeholder;
    }

private:
    // operator[] creates a missing entry, so a misspelt name does not fail: it behaves as an
    // empty, editable entry with the defaults of Field.
    Field& field(const Element& e) { return fields[e.key()]; }
};

class FixedWindows final : public AppWindows {
public:
    // The pid in front, which the tests use as the key into the focus map. A pid without an entry
    // there stands for an application with nothing focused.
    std::optional<std::int32_t> active = 10;
    std::vector<AppWindow> windows() override { return {}; }
    std::optional<std::int32_t> activePid() override { return active; }
    bool activate(std::uint32_t) override { return false; }
};

QString repeat(const QString& unit, int n) {
    QString s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
}

// The length is passed in UTF-16 units, so surrogate pairs are copied as two units and offsets
// stay the same as in the QString.
std::u16string u16(const QString& s) {
    return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), s.size());
}

// Plain text where every index can be told apart: index i holds the letter 'a' + i % 26.
QString letters(int n) {
    QString s;
    for (int i = 0; i < n; ++i) s += QChar('a' + i % 26);
    return s;
}

// Both callbacks append to logs, so a test can check the number and order of reports, not just the
// latest state. An empty optional in contents is a report that no text field is focused, which
// differs from no report at all.
class TextFocusWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        watcher.onChange = [this](bool focused) { changes.push_back(focused); };
        watcher.onContent = [this](const std::optional<TextFieldContent>& c) {
            contents.push_back(c);
        };
        // Neither editable nor holding text, with a role of no text field: focusing it must be
        // reported as no focus.
        a11y->fields["button"] = Field{Role::other, false, false, {}, {}, {}, {}};
        a11y->fields["name"] = Field{Role::entry, true, true, "Mario", 2, {}, "Nome"};
        // No caret on purpose: this entry exercises the fallback used when the offset is unknown.
        a11y->fields["notes"] = Field{Role::text, true, true, "una nota", {}, {}, {}};
    }

    test::VirtualScheduler scheduler;
    std::shared_ptr<ScriptedAccessibility> a11y = std::make_shared<ScriptedAccessibility>();
    std::shared_ptr<FixedWindows> windows = std::make_shared<FixedWindows>();
    // Must stay declared after the scheduler, a11y and windows, since members are built in
    // declaration order and its initializer uses all three.
    TextFocusWatcher watcher{scheduler, a11y, windows};
    std::vector<bool> changes;
    std::vector<std::optional<TextFieldContent>> contents;
};

TEST_F(TextFocusWatcherTest, FirstPassReportsThenOnlyChanges) {
    a11y->focus[10] = "button";
    watcher.start();
    watcher.start();  // already polling: no second timer
    // One millisecond short of the 200 ms period: start() itself reports nothing, and the first
    // pass comes only when the period has elapsed.
    scheduler.advance(199ms);
    EXPECT_TRUE(changes.empty());
    scheduler.advance(1ms);
    EXPECT_EQ(changes, std::vector<bool>{false});
    ASSERT_EQ(contents.size(), 1u);
    EXPECT_FALSE(contents[0]);

    // Further polls find the same element with the same content, so neither log may grow.
    scheduler.advance(1s);
    EXPECT_EQ(changes.size(), 1u);
    EXPECT_EQ(contents.size(), 1u);

    a11y->focus[10] = "name";
    scheduler.advance(200ms);
    EXPECT_EQ(changes, (std::vector<bool>{false, true}));
    ASSERT_EQ(contents.size(), 2u);
    ASSERT_TRUE(contents[1]);
    EXPECT_EQ(contents[1]->text, "Mario");
    EXPECT_EQ(contents[1]->caret, 2);
    EXPECT_EQ(contents[1]->placeholder, "Nome");
    EXPECT_FALSE(contents[1]->secure);

    // Typing changes the content only.
    a11y->fields["name"].value = "Maria";
    scheduler.advance(200ms);
    EXPECT_EQ(changes.size(), 2u);
    ASSERT_EQ(contents.size(), 3u);
    EXPECT_EQ(contents[2]->text, "Maria");

    // Another field: focused again (the element changed), with its content; caret unknown
    // means the end.
    a11y->focus[10] = "notes";
    scheduler.advance(200ms);
    EXPECT_EQ(changes, (std::vector<bool>{false, true, true}));
    ASSERT_EQ(contents.size(), 4u);
    EXPECT_EQ(contents[3]->text, "una nota");
    // "una nota" has 8 characters, so the end is offset 8.
    EXPECT_EQ(contents[3]->caret, 8);
    EXPECT_FALSE(contents[3]->placeholder);

    // Another application in front, with nothing focused.
    windows->active = 11;
    // Pid 11 has no entry in the focus map, so the lookup finds no element and the watcher reports
    // the loss of focus with empty content.
    scheduler.advance(200ms);
    EXPECT_EQ(changes.back(), false);
    EXPECT_FALSE(contents.back());
}

TEST_F(TextFocusWatcherTest, StopForgetsWhatWasReported) {
    a11y->focus[10] = "name";
    watcher.start();
    scheduler.advance(200ms);
    EXPECT_EQ(changes.size(), 1u);
    watcher.stop();
    EXPECT_FALSE(watcher.isStarted());
    scheduler.advance(1s);
    EXPECT_EQ(changes.size(), 1u);

    watcher.start();
    scheduler.advance(200ms);
    // The field and its text are unchanged, so the second true can come only from stop() having
    // cleared the remembered state.
    EXPECT_EQ(changes, (std::vector<bool>{true, true}));
    EXPECT_EQ(contents.size(), 2u);
    EXPECT_EQ(contents[0], contents[1]);
}

TEST_F(TextFocusWatcherTest, ForcedRefreshRepeatsTheFocusOnce) {
    a11y->focus[10] = "name";
    watcher.start();
    scheduler.advance(200ms);
    ASSERT_EQ(changes.size(), 1u);

    watcher.refreshSoon(true);
    // The refresh was asked for at 200 ms, so its forced pass falls at 320 ms, ahead of the next
    // poll at 400 ms. The extra report therefore cannot be the work of the poll.
    scheduler.advance(119ms);
    EXPECT_EQ(changes.size(), 1u);
    scheduler.advance(1ms);
    EXPECT_EQ(changes, (std::vector<bool>{true, true}));
    scheduler.advance(2s);  // the second, unforced pass and the polls report nothing new
    EXPECT_EQ(changes.size(), 2u);
    // Force repeats the focus report only; unchanged content is not sent again.
    EXPECT_EQ(contents.size(), 1u);

    // Without force and without polling, a refresh still notices a change.
    watcher.stop();
    changes.clear();
    a11y->focus[10] = "button";
    watcher.refreshSoon(false);
    scheduler.advance(120ms);
    EXPECT_EQ(changes, std::vector<bool>{false});
}

TEST_F(TextFocusWatcherTest, WithoutAccessibilityNothingIsFocused) {
    a11y->available = false;
    a11y->focus[10] = "name";
    // A focused field is scripted and the pass is forced, yet the unavailable service wins: one
    // false and one empty content are reported.
    watcher.tick(true);
    EXPECT_EQ(changes, std::vector<bool>{false});
    ASSERT_EQ(contents.size(), 1u);
    EXPECT_FALSE(contents[0]);
}

TEST_F(TextFocusWatcherTest, ThisProcessIsNeverAskedThroughTheBus) {
    // Its own windows in front: the question would wait, until the call times out, for the very
    // thread that has to answer it, and the connected device's input and acknowledgements with it.
    const auto self = static_cast<std::int32_t>(getpid());
    windows->active = self;
    a11y->focus[self] = "name";
    watcher.tick(true);
    EXPECT_TRUE(a11y->asked.empty());
    EXPECT_EQ(changes, std::vector<bool>{false});

    // The same watcher then asks about another pid as usual, so skipping its own process leaves no
    // lasting effect.
    windows->active = 10;
    a11y->focus[10] = "notes";
    watcher.tick(false);
    EXPECT_EQ(a11y->asked, std::vector<std::int32_t>{10});
    EXPECT_EQ(changes, (std::vector<bool>{false, true}));
}

TEST_F(TextFocusWatcherTest, PasswordFieldsGiveOnlyTheirLength) {
    a11y->fields["pin"] = Field{Role::passwordText, true, true, "segreto", 3, {}, "PIN"};
    a11y->focus[10] = "pin";
    watcher.tick(false);
    EXPECT_EQ(changes, std::vector<bool>{true});
    ASSERT_EQ(contents.size(), 1u);
    ASSERT_TRUE(contents[0]);
    // The whole struct is compared, so members not set here must keep their defaults: the scripted
    // caret of 3 must not leak out. The length 7 is that of "segreto", obtained without reading
    // the text.
    TextFieldContent expected;
    expected.secure = true;
    expected.secureLength = 7;
    expected.placeholder = "PIN";
    EXPECT_EQ(*contents[0], expected);
    EXPECT_TRUE(a11y->reads.empty());  // the value was never asked for
}

// The table fixes the rule: an entry or text role is enough even when read-only, while a role of
// other needs both editability and text. An editable combo box with text counts as a field.
TEST_F(TextFocusWatcherTest, TextFieldsAreKnownByRoleOrByEditableText) {
    struct Case {
        Field field;
        bool text;
    };
    const Case cases[] = {
        {Field{Role::entry, false, true}, true},
        {Field{Role::text, false, true}, true},  // read-only text views count too
        {Field{Role::passwordText, true, true}, true},
        {Field{Role::comboBox, true, true}, true},
        {Field{Role::comboBox, false, false}, false},  // a pop-up button
        {Field{Role::other, true, true}, true},        // an editable document, say
        {Field{Role::other, true, false}, false},
        {Field{Role::other, false, true}, false},
    };
    for (const auto& c : cases) {
        a11y->fields["x"] = c.field;
        EXPECT_EQ(watcher.isTextField(Element("x", nullptr)), c.text)
            << static_cast<int>(c.field.role) << c.field.editable << c.field.hasText;
    }
}

// The window reaches 1200 units before the caret and takes in the character 300 units past the end
// of the selection, hence 301 in the plain cases: caret 3000 gives 1800 to 3301. Both edges widen
// to whole characters. With the caret at 2001 the start would be 801, the second half of a pair,
// so it moves to 800; with the caret at 701 the unit at 1001 is also a second half, so the end
// becomes 1002.
TEST(TextWindow, CutsAroundTheCaretInWholeCharacters) {
    const QString plain = letters(5000);
    struct Case {
        const char* what;
        QString value;
        std::int64_t caret, selected;
        std::int64_t start, end;  // the expected window, in UTF-16 units of value
    };
    const QString pairs = repeat(QString::fromUtf8("😀"), 1000);  // 2000 units
    const Case cases[] = {
        {"cut at both ends", plain, 3000, 0, 1800, 3301},
        {"short value whole", letters(200), 100, 0, 0, 200},
        {"selection sent whole", plain, 1000, 400, 0, 1701},
        {"caret at the end", plain, 5000, 0, 3800, 5000},
        {"caret past the end", letters(10), 99, 5, 0, 10},
        {"start inside a surrogate pair", pairs + letters(1000), 2001, 0, 800, 2302},
        {"end inside a surrogate pair", letters(1000) + pairs, 701, 0, 0, 1002},
        {"combining accent kept with its letter",
         letters(1199) + QString::fromUtf8("e\u0301") + letters(3000), 2400, 0, 1199, 2701},
    };
    for (const auto& c : cases) {
        const TextFieldContent w = textWindow(u16(c.value), c.caret, c.selected);
        // Expected values start from the clamped caret. For caret 99 in 10 letters it becomes 10,
        // which leaves no room for the 5 selected units, so the expected selection is 0.
        const std::int64_t caret = std::clamp<std::int64_t>(c.caret, 0, c.value.size());
        EXPECT_EQ(QString::fromStdString(w.text), c.value.mid(c.start, c.end - c.start)) << c.what;
        EXPECT_EQ(w.caret, caret - c.start) << c.what;
        EXPECT_EQ(w.selection, std::min(c.selected, c.end - caret)) << c.what;
        EXPECT_EQ(w.cutStart, c.start > 0) << c.what;
        EXPECT_EQ(w.cutEnd, c.end < c.value.size()) << c.what;
        EXPECT_FALSE(w.secure) << c.what;
    }
}

TEST_F(TextFocusWatcherTest, LongValuesAreReadOnlyAroundTheCaret) {
    // Code points of two units each: the window is cut in units, the reads in code points.
    const QString face = QString::fromUtf8("😀");
    // The caret is in code points: 3000 faces and 50000 letters precede it. In UTF-16 units the
    // same place is 56000, so mixing the two scales would land 3000 letters away.
    Field big{Role::text, true, true, repeat(face, 3000) + letters(100000), 3000 + 50000, {}, {}};
    a11y->fields["big"] = big;
    auto content = watcher.readField(Element("big", nullptr));
    ASSERT_TRUE(content);
    // The window runs from letter 48800 up to and including letter 50300, 1501 in all.
    EXPECT_EQ(QString::fromStdString(content->text), letters(50000 + 301).mid(50000 - 1200));
    EXPECT_EQ(content->caret, 1200);
    EXPECT_TRUE(content->cutStart);
    EXPECT_TRUE(content->cutEnd);
    ASSERT_EQ(a11y->reads.size(), 1u);
    // The value holds 103000 code points; the bound leaves a little slack over the 1501 needed but
    // rules out reading it whole.
    EXPECT_LT(a11y->reads[0].second - a11y->reads[0].first, 1700);

    // Caret among the faces, with a selection; the window reaches the beginning.
    a11y->fields["big"].selection = TextRange{500, 510};
    content = watcher.readField(Element("big", nullptr));
    ASSERT_TRUE(content);
    EXPECT_EQ(content->caret, 1000);    // 500 faces before it, two units each
    EXPECT_EQ(content->selection, 20);  // 10 faces
    EXPECT_FALSE(content->cutStart);
    EXPECT_TRUE(content->cutEnd);
    // The selection ends at unit 1020 and the unit 300 further on, 1320, begins a face. That face
    // is kept whole, so the window ends at 1322, which is 661 faces.
    EXPECT_EQ(QString::fromStdString(content->text), repeat(face, 510 + 151));
}

}  // namespace
}  // namespace kv
