#include "viewer/canvas_input.h"

#include <gtest/gtest.h>

#include "protocol/messages/input_event.h"

namespace kv::viewer {
namespace {

std::string describe(const std::optional<InputEvent>& e) {
    return e ? json::Codec<InputEvent>::encode(*e).dump() : "nothing";
}

InputEvent text(std::string t, std::vector<KeyModifier> m = {}) {
    return input::Text{std::move(t), std::move(m)};
}
InputEvent key(SpecialKey k, std::vector<KeyModifier> m = {}) {
    return input::Key{k, std::move(m)};
}

TEST(CanvasInput, KeysBecomeTextOrSpecialKeysWithModifiersInOrder) {
    using M = KeyModifier;
    const auto meta = Qt::MetaModifier;
    const auto alt = Qt::AltModifier;
    const auto ctrl = Qt::ControlModifier;
    const auto shift = Qt::ShiftModifier;
    struct Case {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
        QString text;      // what the key typed
        std::string base;  // the key's base-level character
        std::optional<InputEvent> want;
    };
    const Case cases[] = {
        {"Super-C", Qt::Key_C, meta, "c", "c", text("c", {M::command})},
        {"Shift-A", Qt::Key_A, shift, "A", "a", text("A")},
        {"Super-Shift-A", Qt::Key_A, meta | shift, "A", "a", text("a", {M::command, M::shift})},
        {"all four in order", Qt::Key_A, shift | ctrl | alt | meta, "", "a",
         text("a", {M::command, M::option, M::control, M::shift})},
        {"Ctrl-Q", Qt::Key_Q, ctrl, "\x11", "q", text("q", {M::control})},
        {"base characters are lowercased", Qt::Key_Q, ctrl, "", "Q", text("q", {M::control})},
        {"Ctrl-Left", Qt::Key_Left, ctrl, "", "", key(SpecialKey::left, {M::control})},
        {"Return", Qt::Key_Return, {}, "\r", "", key(SpecialKey::returnKey)},
        {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, "\r", "", key(SpecialKey::returnKey)},
        {"Backspace", Qt::Key_Backspace, {}, "\b", "", key(SpecialKey::deleteKey)},
        {"Delete", Qt::Key_Delete, {}, "\x7f", "", key(SpecialKey::forwardDelete)},
        {"Shift-Tab", Qt::Key_Backtab, shift, "", "", key(SpecialKey::tab, {M::shift})},
        {"Space", Qt::Key_Space, {}, " ", "", key(SpecialKey::space)},
        {"Escape", Qt::Key_Escape, {}, "\x1b", "", key(SpecialKey::escape)},
        {"Page Down", Qt::Key_PageDown, {}, "", "", key(SpecialKey::pageDown)},
        {"a dead key types nothing", Qt::Key_Dead_Grave, {}, "", "", std::nullopt},
        {"a dead key with Alt has no base character", Qt::Key_Dead_Grave, alt, "", "",
         std::nullopt},
        {"a function key that types nothing sends nothing", Qt::Key_F1, {}, "", "", std::nullopt},
        {"AltGr is not option: its character is text", Qt::Key_At, Qt::GroupSwitchModifier, "@",
         "ò", text("@")},
        {"accented letter", Qt::Key_Egrave, {}, "è", "è", text("è")},
        {"a modifier alone", Qt::Key_Control, ctrl, "", "", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = keyInput(c.key, c.modifiers, c.text, [&] { return c.base; });
        EXPECT_EQ(describe(got), describe(c.want)) << c.name;
    }
}

TEST(CanvasInput, WheelStepsAndPixelsAreFractionsOfTheDrawnScreen) {
    const QRectF drawn(0, 50, 1000, 800);
    struct Case {
        QPoint pixels, angle;
        double dx, dy;
    } cases[] = {
        {{0, 0}, {0, 120}, 0, 16.0 / 800},              // one line of a wheel
        {{0, 0}, {-240, 0}, -32.0 / 1000, 0},           // two lines left
        {{0, 0}, {0, 60}, 0, 8.0 / 800},                // half a step of a fine wheel
        {{5, -40}, {0, 120}, 5.0 / 1000, -40.0 / 800},  // precise deltas win
    };
    for (const Case& c : cases) {
        auto got = wheelInput(c.pixels, c.angle, drawn);
        ASSERT_TRUE(got);
        const auto& s = std::get<input::Scroll>(*got);
        EXPECT_DOUBLE_EQ(s.dx, c.dx);
        EXPECT_DOUBLE_EQ(s.dy, c.dy);
    }
    EXPECT_FALSE(wheelInput({}, {0, 120}, QRectF()));
}

}  // namespace
}  // namespace kv::viewer
