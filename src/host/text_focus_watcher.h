#pragma once

// Tells a connected device when a text field of the frontmost application has the keyboard focus,
// and what text surrounds its caret, so that the device can show its keyboard and mirror the
// field. Polls on the main queue; everything, callbacks included, runs there.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "host/app_windows.h"
#include "platform/accessibility/accessibility.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/queue.h"
#include "protocol/messages/payloads.h"

namespace kv {

// The slice of a field's value sent to a device: up to kTextBeforeCaret UTF-16 units before the
// caret and kTextAfterCaret after the selection, both ends widened to whole user-perceived
// characters. `text` may itself be a cut of the value: moreBefore / moreAfter say the value goes
// on past its start / end. caret and selected count UTF-16 units into text.
TextFieldContent textWindow(std::u16string_view text, std::int64_t caret, std::int64_t selected,
                            bool moreBefore = false, bool moreAfter = false);

class TextFocusWatcher {
public:
    static constexpr Duration kPollInterval = std::chrono::milliseconds(200);
    static constexpr std::int64_t kTextBeforeCaret = 1200;
    static constexpr std::int64_t kTextAfterCaret = 300;
    static constexpr Duration kRefreshFirstDelay = std::chrono::milliseconds(120);
    static constexpr Duration kRefreshSecondDelay = std::chrono::milliseconds(350);

    TextFocusWatcher(Scheduler& scheduler,
                     std::shared_ptr<accessibility::Accessibility> accessibility,
                     std::shared_ptr<AppWindows> windows);
    ~TextFocusWatcher();
    TextFocusWatcher(const TextFocusWatcher&) = delete;
    TextFocusWatcher& operator=(const TextFocusWatcher&) = delete;

    // Whether a text field has the focus: on the first pass after start, on every change, when
    // the focus moves from one field to another, and on a forced pass while a field is focused.
    std::function<void(bool focused)> onChange;
    // The focused field's content (absent when none is focused): on the first pass after start
    // and whenever it differs from the last one reported.
    std::function<void(const std::optional<TextFieldContent>&)> onContent;

    // Polls every kPollInterval until stop; does nothing while already polling.
    void start();
    // Stops polling and forgets what was reported, so that the next start reports afresh. The
    // callbacks stay.
    void stop();
    bool isStarted() const { return timer_.isRunning(); }
    // For input that may have moved the focus: a pass with force after kRefreshFirstDelay, then
    // an ordinary one kRefreshSecondDelay later. Works whether started or not.
    void refreshSoon(bool force);
    // One polling pass.
    void tick(bool force);

    struct Poll {
        bool focused = false;
        std::optional<accessibility::Element> element;
    };
    // The focused object of the frontmost application, and whether it is a text field.
    Poll poll();
    bool isTextField(const accessibility::Element& element);
    // Absent when the value cannot be read. A password field gives its length only: its value is
    // never asked for.
    std::optional<TextFieldContent> readField(const accessibility::Element& element);

private:
    void readContent(bool focused, const std::optional<accessibility::Element>& element);

    Scheduler& scheduler_;
    std::shared_ptr<accessibility::Accessibility> accessibility_;
    std::shared_ptr<AppWindows> windows_;
    std::int32_t ownPid_;
    // Outer absent: nothing reported since start; inner absent: reported as no content.
    std::optional<std::optional<TextFieldContent>> lastContent_;
    RepeatingTimer timer_;
    std::optional<bool> current_;
    std::optional<accessibility::Element> currentElement_;
    Lifetime<TextFocusWatcher> self_{this};
};

}  // namespace kv
