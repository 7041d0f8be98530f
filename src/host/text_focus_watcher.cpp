#include "host/text_focus_watcher.h"

#include <QString>
#include <QTextBoundaryFinder>
#include <algorithm>

#include <unistd.h>

namespace kv {

using accessibility::Element;
using accessibility::Role;

namespace {

// Extra code points read on each side of the window, so that the characters at its edges are
// read whole.
constexpr std::int64_t kReadMargin = 64;

// The UTF-16 offset of a code point offset into s.
std::int64_t unitsOf(const QString& s, std::int64_t codePoints) {
    std::int64_t units = 0;
    for (std::int64_t n = 0; n < codePoints && units < s.size(); ++n) {
        const bool pair = s.at(units).isHighSurrogate() && units + 1 < s.size() &&
                          s.at(units + 1).isLowSurrogate();
        units += pair ? 2 : 1;
    }
    return units;
}

}  // namespace

TextFieldContent textWindow(std::u16string_view text, std::int64_t caret, std::int64_t selected,
                            bool moreBefore, bool moreAfter) {
    const QString s = QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
    const std::int64_t length = s.size();
    caret = std::clamp<std::int64_t>(caret, 0, length);
    selected = std::max<std::int64_t>(selected, 0);
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, s);

    std::int64_t start = 0;
    if (caret - TextFocusWatcher::kTextBeforeCaret > 0) {
        start = caret - TextFocusWatcher::kTextBeforeCaret;
        graphemes.setPosition(static_cast<qsizetype>(start));
        if (!graphemes.isAtBoundary())
            start = std::max<qsizetype>(graphemes.toPreviousBoundary(), 0);
    }
    const std::int64_t e = std::min(length, caret + selected + TextFocusWatcher::kTextAfterCaret);
    std::int64_t end = e;
    if (e < length) {
        // The character at e is included whole.
        graphemes.setPosition(static_cast<qsizetype>(e));
        const qsizetype next = graphemes.toNextBoundary();
        end = next < 0 ? length : next;
    }

    TextFieldContent content;
    content.text =
        s.mid(static_cast<qsizetype>(start), static_cast<qsizetype>(end - start)).toStdString();
    content.caret = caret - start;
    content.selection = std::min(selected, end - caret);
    content.cutStart = moreBefore || start > 0;
    content.cutEnd = moreAfter || end < length;
    return content;
}

TextFocusWatcher::TextFocusWatcher(Scheduler& scheduler,
                                   std::shared_ptr<accessibility::Accessibility> accessibility,
                                   std::shared_ptr<AppWindows> windows)
    : scheduler_(scheduler),
      accessibility_(std::move(accessibility)),
      windows_(std::move(windows)),
      ownPid_(static_cast<std::int32_t>(getpid())) {}

TextFocusWatcher::~TextFocusWatcher() = default;

void TextFocusWatcher::start() {
    if (timer_.isRunning()) return;
    std::weak_ptr<TextFocusWatcher*> weak = self_;
    timer_.start(scheduler_.mainQueue(), kPollInterval, [weak] {
        if (auto self = weak.lock()) (*self)->tick(false);
    });
}

void TextFocusWatcher::stop() {
    timer_.stop();
    current_.reset();
    currentElement_.reset();
    lastContent_.reset();
}

void TextFocusWatcher::refreshSoon(bool force) {
    std::weak_ptr<TextFocusWatcher*> weak = self_;
    scheduler_.mainQueue().postAfter(kRefreshFirstDelay, [weak, force] {
        auto self = weak.lock();
        if (!self) return;
        (*self)->tick(force);
        (*self)->scheduler_.mainQueue().postAfter(kRefreshSecondDelay, [weak] {
            if (auto again = weak.lock()) (*again)->tick(false);
        });
    });
}

void TextFocusWatcher::tick(bool force) {
    Poll p = poll();
    const bool elementChanged = p.focused && current_ == true && p.element != currentElement_;
    if (!current_ || p.focused != *current_ || elementChanged || (force && p.focused)) {
        std::weak_ptr<TextFocusWatcher*> weak = self_;
        if (onChange) onChange(p.focused);
        if (weak.expired()) return;
    }
    readContent(p.focused, p.element);
}

TextFocusWatcher::Poll TextFocusWatcher::poll() {
    if (!accessibility_ || !windows_ || !accessibility_->isAvailable()) return {};
    const auto pid = windows_->activePid();
    // Our own windows are never asked: the bus would bring the question back to this thread,
    // which waits for the answer, so every poll would hold the main queue (a connected device's
    // input among it) until the call times out, and learn nothing.
    if (!pid || *pid == ownPid_) return {};
    auto element = accessibility_->focusedElement(*pid);
    if (!element) return {};
    const bool text = isTextField(*element);
    return {text, std::move(element)};
}

bool TextFocusWatcher::isTextField(const Element& element) {
    switch (accessibility_->role(element)) {
        case Role::entry:
        case Role::text:
        case Role::passwordText:
            return true;
        case Role::comboBox:
            // Only a combo box one can type into; the others are pop-up buttons.
            return accessibility_->isEditable(element);
        case Role::other:
            break;
    }
    return accessibility_->isEditable(element) && accessibility_->hasText(element);
}

std::optional<TextFieldContent> TextFocusWatcher::readField(const Element& element) {
    auto& a = *accessibility_;
    std::optional<std::string> placeholder = a.placeholder(element);
    if (a.role(element) == Role::passwordText) {
        TextFieldContent secure;
        secure.secure = true;
        secure.secureLength = a.characterCount(element).value_or(0);
        secure.placeholder = std::move(placeholder);
        return secure;
    }
    const auto count = a.characterCount(element);
    if (!count) return std::nullopt;
    const std::int64_t length = *count;

    // In code points, as the accessibility layer counts; the window is cut in UTF-16 units.
    std::int64_t location = length, selected = 0;
    if (auto range = a.selection(element)) {
        location = range->start;
        selected = range->end - range->start;
    } else if (auto caret = a.caretOffset(element)) {
        location = *caret;
    }
    location = std::clamp<std::int64_t>(location, 0, length);
    selected = std::clamp<std::int64_t>(selected, 0, length - location);

    // A code point is one or two units, so this many code points hold at least the window's
    // units; only that much of a long value is read.
    const std::int64_t from = std::max<std::int64_t>(0, location - kTextBeforeCaret - kReadMargin);
    const std::int64_t to = std::min(length, location + selected + kTextAfterCaret + kReadMargin);
    const auto chunk = a.text(element, from, to);
    if (!chunk) return std::nullopt;
    const QString s = QString::fromStdString(*chunk);
    const std::int64_t caretUnits = unitsOf(s, location - from);
    const std::int64_t selectionEndUnits = unitsOf(s, location - from + selected);
    TextFieldContent content =
        textWindow(std::u16string_view(reinterpret_cast<const char16_t*>(s.utf16()),
                                       static_cast<std::size_t>(s.size())),
                   caretUnits, selectionEndUnits - caretUnits, from > 0, to < length);
    content.placeholder = std::move(placeholder);
    return content;
}

void TextFocusWatcher::readContent(bool focused, const std::optional<Element>& element) {
    current_ = focused;
    currentElement_ = element;
    std::optional<TextFieldContent> content;
    if (focused && element) content = readField(*element);
    if (lastContent_ && *lastContent_ == content) return;
    lastContent_ = content;
    if (onContent) onContent(content);
}

}  // namespace kv
