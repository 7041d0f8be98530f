/*
 * Translates Qt key presses and wheel turns into the input events for the remote computer, keeping
 * no state between calls. A key press goes through keyInput, which asks the two key tables in turn
 * and falls back to characters; an empty answer from a table passes the key on to the next step.
 * The modifiers are read once at the start, and each path decides whether they travel inside the
 * event, as key presses of their own, or not at all. Wheel turns take a separate path that depends
 * on the size of the last drawn picture.
 */
#include "viewer/canvas_input.h"

#include "protocol/messages/key_codes.h"

namespace kv::viewer {

std::optional<SpecialKey> specialKey(int qtKey) {
    switch (qtKey) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return SpecialKey::returnKey;
        case Qt::Key_Tab:
        // Qt reports Shift+Tab as Backtab; shift is still among the modifiers, so keyInput sends
        // tab with shift.
        case Qt::Key_Backtab:
            return SpecialKey::tab;
        case Qt::Key_Space:
            return SpecialKey::space;
        case Qt::Key_Backspace:
            return SpecialKey::deleteKey;
        case Qt::Key_Escape:
            return SpecialKey::escape;
        case Qt::Key_Home:
            return SpecialKey::home;
        case Qt::Key_PageUp:
            return SpecialKey::pageUp;
        case Qt::Key_Delete:
            return SpecialKey::forwardDelete;
        case Qt::Key_End:
            return SpecialKey::end;
        case Qt::Key_PageDown:
            return SpecialKey::pageDown;
        case Qt::Key_Left:
            return SpecialKey::left;
        case Qt::Key_Right:
            return SpecialKey::right;
        case Qt::Key_Down:
            return SpecialKey::down;
        case Qt::Key_Up:
            return SpecialKey::up;
        default:
            return std::nullopt;
    }
}

std::optional<std::uint16_t> rawKeyCode(int qtKey) {
    // The codes of F1 to F12 in order.
    static constexpr std::uint16_t kFunctionKeys[] = {122, 120, 99,  118, 96,  97,
                                                      98,  100, 101, 109, 103, 111};
    // Qt numbers these keys consecutively, so the range check keeps the index within 0 to 11: F5
    // gives index 4, code 96.
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12) return kFunctionKeys[qtKey - Qt::Key_F1];
    switch (qtKey) {
        case Qt::Key_Insert:
        case Qt::Key_Help:
            return 114;
        case Qt::Key_Menu:
            return 110;
        case Qt::Key_Pause:
            return 113;
        default:
            return std::nullopt;
    }
}

std::vector<KeyModifier> keyModifiers(Qt::KeyboardModifiers modifiers) {
    std::vector<KeyModifier> out;
    if (modifiers & Qt::MetaModifier) out.push_back(KeyModifier::command);
    if (modifiers & Qt::AltModifier) out.push_back(KeyModifier::option);
    if (modifiers & Qt::ControlModifier) out.push_back(KeyModifier::control);
    if (modifiers & Qt::ShiftModifier) out.push_back(KeyModifier::shift);
    return out;
}

namespace {

// The key pressed and released with the modifiers held around it, all let go again at once, so
// nothing stays down on the other side whatever happens to this window afterwards.
std::vector<InputEvent> rawKeyPress(std::uint16_t code, const std::vector<KeyModifier>& held) {
    std::vector<InputEvent> out;
    // Control+F5 becomes four events: control down, 96 down, 96 up, control up.
    for (KeyModifier m : held) out.emplace_back(input::RawKey{key_codes::forModifier(m), true});
    out.emplace_back(input::RawKey{code, true});
    out.emplace_back(input::RawKey{code, false});
    for (auto m = held.rbegin(); m != held.rend(); ++m)
        out.emplace_back(input::RawKey{key_codes::forModifier(*m), false});
    return out;
}

}  // namespace

std::vector<InputEvent> keyInput(int qtKey, Qt::KeyboardModifiers modifiers, const QString& text,
                                 const std::function<std::string()>& baseText) {
    std::vector<KeyModifier> held = keyModifiers(modifiers);
    // Asked before any text is looked at: Return, Tab and Escape carry control characters, which
    // the text path drops.
    if (auto special = specialKey(qtKey)) return {input::Key{*special, std::move(held)}};
    if (auto code = rawKeyCode(qtKey)) return rawKeyPress(*code, held);
    const bool onlyShift = held.empty() || (held.size() == 1 && held[0] == KeyModifier::shift);
    if (!onlyShift) {
        // The event's own text won't do here: Control+C types U+0003, not "c".
        const std::string base = baseText ? baseText() : std::string();
        if (base.empty()) return {};
        // Shift travels in the modifiers, so a base of "C" under Control+Shift goes out as "c"
        // with both.
        return {input::Text{QString::fromStdString(base).toLower().toStdString(), std::move(held)}};
    }
    // Shift's effect is already in the text; control characters are no text to type.
    if (text.isEmpty() ||
        (text.size() == 1 && (text[0].unicode() < 0x20 || text[0].unicode() == 0x7f))) {
        return {};
    }
    return {input::Text{text.toStdString(), {}}};
}

std::optional<InputEvent> wheelInput(QPoint pixelDelta, QPoint angleDelta, const QRectF& lastRect) {
    // Both sides are divisors below.
    if (lastRect.width() <= 0 || lastRect.height() <= 0) return std::nullopt;
    // Pixel deltas win when both kinds are present, and such a scroll carries no notches.
    if (!pixelDelta.isNull()) {
        return input::Scroll{pixelDelta.x() / lastRect.width(), pixelDelta.y() / lastRect.height()};
    }
    const double notchesX = angleDelta.x() / 120.0;
    const double notchesY = angleDelta.y() / 120.0;
    // One notch over a picture 800 high gives 16 / 800 = 0.02 and a notch count of 1; an angle of
    // 60 gives half of each.
    return input::Scroll{notchesX * 16 / lastRect.width(), notchesY * 16 / lastRect.height(),
                         notchesX, notchesY};
}

}  // namespace kv::viewer
