/*
 * Checks how local key presses and wheel movements become the input events sent to the remote
 * computer. Keys are covered by two tables: one for keys that turn into text or a named key with
 * modifiers, one for keys that go as raw codes. Expected and actual events are both turned into
 * JSON by describe() and compared as strings, so a failure prints readable events. The wheel test
 * reads the scroll event's fields directly, since its fractions need a floating-point comparison.
 */
#include "viewer/canvas_input.h"

#include <gtest/gtest.h>

#include "protocol/messages/input_event.h"

namespace kv::viewer {
namespace {

// The text "nothing" stands for no event, so an absent result can be compared like any other.
std::string describe(const std::optional<InputEvent>& e) {
    return e ? json::Codec<InputEvent>::encode(*e).dump() : "nothing";
}

// Adds a space after each event, even a lone one. Both sides of a comparison must therefore go
// through this overload.
std::string describe(const std::vector<InputEvent>& events) {
    std::string out;
    for (const InputEvent& e : events) out += describe(e) + " ";
    return out.empty() ? "nothing" : out;
}

// The modifiers keep the order given here, and the JSON shows it, so a wrong order fails the
// comparison.
InputEvent text(std::string t, std::vector<KeyModifier> m = {}) {
    return input::Text{std::move(t), std::move(m)};
}
InputEvent key(SpecialKey k, std::vector<KeyModifier> m = {}) {
    return input::Key{k, std::move(m)};
}

// Expected modifiers run command, option, control, shift, whatever order the Qt flags are written
// in. Shift alone is already in the typed character, so Shift-A is "A" with no modifier. With
// Super held the base character is sent instead, so the same key becomes "a" with command and
// shift.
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
        // Used when a modifier makes the typed text useless: Ctrl-Q types "\x11", but its base "q"
        // is what goes out. AltGr is the opposite case, where the typed "@" wins over the base
        // "ò".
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
        {"F13 has no code and types nothing", Qt::Key_F13, {}, "", "", std::nullopt},
        {"AltGr is not option: its character is text", Qt::Key_At, Qt::GroupSwitchModifier, "@",
         "ò", text("@")},
        {"accented letter", Qt::Key_Egrave, {}, "è", "è", text("è")},
        {"a modifier alone", Qt::Key_Control, ctrl, "", "", std::nullopt},
    };
    for (const Case& c : cases) {
        // The base character is handed over as a callback, not as a value.
        auto got = keyInput(c.key, c.modifiers, c.text, [&] { return c.base; });
        // The single expected event is wrapped in a vector to pick the overload that matches the
        // returned list.
        EXPECT_EQ(describe(got), c.want ? describe(std::vector{*c.want}) : "nothing") << c.name;
    }
}

// Keys without a name on the wire and without text go as their virtual key codes, pressed and
// released inside presses of the modifier keys held with them, which are all let go again.
TEST(CanvasInput, UnnamedKeysGoAsRawCodesInsideTheirModifiers) {
    const auto ctrl = Qt::ControlModifier;
    const auto shift = Qt::ShiftModifier;
    const auto alt = Qt::AltModifier;
    const auto meta = Qt::MetaModifier;
    using Presses = std::vector<std::pair<std::uint16_t, bool>>;
    struct Case {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
        QString text;
        // Code and whether it goes down, in sending order. For Ctrl+F5 that is 59 down, 96 down,
        // 96 up, 59 up, so the modifier surrounds the key.
        Presses want;
    };
    const Case cases[] = {
        {"F1", Qt::Key_F1, {}, "", {{122, true}, {122, false}}},
        {"F5", Qt::Key_F5, {}, "", {{96, true}, {96, false}}},
        {"F12", Qt::Key_F12, {}, "", {{111, true}, {111, false}}},
        {"Insert", Qt::Key_Insert, {}, "", {{114, true}, {114, false}}},
        {"Menu", Qt::Key_Menu, {}, "", {{110, true}, {110, false}}},
        {"Pause", Qt::Key_Pause, {}, "", {{113, true}, {113, false}}},
        {"Ctrl+F5", Qt::Key_F5, ctrl, "", {{59, true}, {96, true}, {96, false}, {59, false}}},
        {"Shift+F10", Qt::Key_F10, shift, "", {{56, true}, {109, true}, {109, false}, {56, false}}},
        {"Shift+Insert",
         Qt::Key_Insert,
         shift,
         "",
         {{56, true}, {114, true}, {114, false}, {56, false}}},
        {"Super+Alt+Ctrl+Shift+F2 in order, let go the other way",
         Qt::Key_F2,
         meta | alt | ctrl | shift,
         "",
         {{55, true},
          {58, true},
          {59, true},
          {56, true},
          {120, true},
          {120, false},
          {56, false},
          {59, false},
          {58, false},
          {55, false}}},
        {"a key's text does not matter", Qt::Key_F3, {}, "x", {{99, true}, {99, false}}},
    };
    for (const Case& c : cases) {
        std::vector<InputEvent> want;
        for (auto [code, down] : c.want) want.emplace_back(input::RawKey{code, down});
        // The base "?" appears in no expected list, so a raw key that picked it up would fail
        // here.
        EXPECT_EQ(describe(keyInput(c.key, c.modifiers, c.text, [] { return std::string("?"); })),
                  describe(want))
            << c.name;
    }
}

TEST(CanvasInput, WheelStepsAndPixelsAreFractionsOfTheDrawnScreen) {
    // Width and height differ so that swapped axes show up. The top offset of 50 must not matter,
    // as deltas are divided by the size alone.
    const QRectF drawn(0, 50, 1000, 800);
    // A wheel's notches travel as well, so that a server scrolling by wheel clicks gives one per
    // notch; a touchpad's pixels have none.
    struct Case {
        // An angle of 120 is one notch, worth 16 pixels: -240 sideways gives -2 notches, or -32 /
        // 1000 of the width. When pixel deltas are present the angle is ignored, as in the last
        // row, where dy follows -40 and not +120.
        QPoint pixels, angle;
        double dx, dy;
        // A 0 here is a present value, the still axis of a wheel, while {} means that no notches
        // are sent at all.
        std::optional<double> notchesX, notchesY;
    } cases[] = {
        {{0, 0}, {0, 120}, 0, 16.0 / 800, 0, 1},                // one notch of a wheel
        {{0, 0}, {-240, 0}, -32.0 / 1000, 0, -2, 0},            // two notches left
        {{0, 0}, {0, -600}, 0, -80.0 / 800, 0, -5},             // five notches down at once
        {{0, 0}, {0, 60}, 0, 8.0 / 800, 0, 0.5},                // half a notch of a fine wheel
        {{5, -40}, {0, 120}, 5.0 / 1000, -40.0 / 800, {}, {}},  // precise deltas win
    };
    for (const Case& c : cases) {
        auto got = wheelInput(c.pixels, c.angle, drawn);
        ASSERT_TRUE(got);
        // Throws if the event is of another kind, which also fails the test.
        const auto& s = std::get<input::Scroll>(*got);
        EXPECT_DOUBLE_EQ(s.dx, c.dx);
        EXPECT_DOUBLE_EQ(s.dy, c.dy);
        EXPECT_EQ(s.wheelDX, c.notchesX);
        EXPECT_EQ(s.wheelDY, c.notchesY);
    }
    // An empty rectangle has no size to divide by, so no event comes back.
    EXPECT_FALSE(wheelInput({}, {0, 120}, QRectF()));
}

}  // namespace
}  // namespace kv::viewer
