#pragma once

// Reads the desktop's accessibility tree: which object has the keyboard focus in an application,
// and what kind of object it is and what text it holds. Main thread only; every call may wait
// on the application it asks, for a bounded time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kv::accessibility {

// An accessible object of some application. Copies refer to the same object and keep it
// referenced; two handles are equal when they name the same object.
class Element {
public:
    Element() = default;
    Element(std::string key, std::shared_ptr<void> handle)
        : key_(std::move(key)), handle_(std::move(handle)) {}

    const std::string& key() const { return key_; }
    void* handle() const { return handle_.get(); }
    bool operator==(const Element& other) const { return key_ == other.key_; }

private:
    std::string key_;
    std::shared_ptr<void> handle_;
};

enum class Role {
    other,
    entry,         // a single-line field
    text,          // a multi-line text view
    passwordText,  // a field whose content is hidden
    comboBox,
};

// Character offsets, in Unicode code points.
struct TextRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
};

class Accessibility {
public:
    virtual ~Accessibility() = default;

    // False when the accessibility bus cannot be reached: nothing can be read then.
    virtual bool isAvailable() = 0;
    // The object with the keyboard focus in the application run by this process.
    virtual std::optional<Element> focusedElement(std::int32_t pid) = 0;

    virtual Role role(const Element& e) = 0;
    virtual bool isEditable(const Element& e) = 0;
    virtual bool hasText(const Element& e) = 0;

    // Offsets and counts are in code points; text is UTF-8. end is exclusive.
    virtual std::optional<std::int64_t> characterCount(const Element& e) = 0;
    virtual std::optional<std::string> text(const Element& e, std::int64_t start,
                                            std::int64_t end) = 0;
    virtual std::optional<std::int64_t> caretOffset(const Element& e) = 0;
    // The first selected range, absent when nothing is selected.
    virtual std::optional<TextRange> selection(const Element& e) = 0;
    // The hint shown while the field is empty, when the toolkit exposes it.
    virtual std::optional<std::string> placeholder(const Element& e) = 0;
};

// The AT-SPI implementation. It listens for focus changes, so the main thread's event loop must
// run GLib's default context, as Qt's does unless QT_NO_GLIB is set; otherwise pending
// accessibility events are taken in each focusedElement call.
std::unique_ptr<Accessibility> makeAtspiAccessibility();

}  // namespace kv::accessibility
