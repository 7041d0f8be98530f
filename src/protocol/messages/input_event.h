#pragma once

// One action of the remote user's mouse, trackpad or keyboard, and the system gestures. Positions
// and distances are fractions of the streamed area, not pixels, so they survive a change of the
// stream's resolution; they are not limited to 0...1.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/json.h"
#include "protocol/messages/case_table.h"
#include "protocol/messages/enum_text.h"

namespace kv {

enum class MouseButton { left, right, middle };
enum class KeyModifier { command, option, control, shift };
// deleteKey is the backward delete key; its wire name is "delete".
enum class SpecialKey {
    returnKey,
    deleteKey,
    forwardDelete,
    tab,
    escape,
    space,
    left,
    right,
    up,
    down,
    home,
    end,
    pageUp,
    pageDown,
};
enum class GesturePhase { began, changed, ended };
enum class SystemGesture {
    nextSpace,
    previousSpace,
    missionControl,
    closeMissionControl,
    showApps,
    hideApps,
    notificationCenter,
};

// The cases of an InputEvent. kName is the case's key in the JSON form.
namespace input {
struct MoveTo {
    static constexpr std::string_view kName = "moveTo";
    double x = 0;
    double y = 0;
};
struct MoveBy {
    static constexpr std::string_view kName = "moveBy";
    double dx = 0;
    double dy = 0;
};
struct Click {
    static constexpr std::string_view kName = "click";
    MouseButton button = MouseButton::left;
};
struct Button {
    static constexpr std::string_view kName = "button";
    MouseButton button = MouseButton::left;
    bool down = false;
};
// A wheel's scroll also carries its notches (positive away from the user, fractions from fine
// wheels): a receiver that scrolls by wheel clicks takes one per notch, and a peer that does not
// know the keys scrolls by the distance.
struct Scroll {
    static constexpr std::string_view kName = "scroll";
    double dx = 0;
    double dy = 0;
    std::optional<double> wheelDX;
    std::optional<double> wheelDY;
};
// With modifiers the text is typed as key presses with them held.
struct Text {
    static constexpr std::string_view kName = "text";
    std::string text;
    std::vector<KeyModifier> modifiers;
};
struct Key {
    static constexpr std::string_view kName = "key";
    SpecialKey key = SpecialKey::returnKey;
    std::vector<KeyModifier> modifiers;
};
struct RawKey {
    static constexpr std::string_view kName = "rawKey";
    std::uint16_t code = 0;  // virtual key code
    bool down = false;
};
struct ResetClickCount {
    static constexpr std::string_view kName = "resetClickCount";
};
struct Magnify {
    static constexpr std::string_view kName = "magnify";
    double delta = 0;
    GesturePhase phase = GesturePhase::began;
};
}  // namespace input

using InputEvent =
    std::variant<input::MoveTo, input::MoveBy, input::Click, input::Button, input::Scroll,
                 input::Text, input::Key, input::RawKey, input::ResetClickCount, input::Magnify>;

inline std::string_view caseName(const InputEvent& e) {
    return e.valueless_by_exception() ? std::string_view{} : cases::kNames<InputEvent>[e.index()];
}

}  // namespace kv

namespace kv::json {

template <>
struct EnumNames<MouseButton> {
    static constexpr std::array<std::string_view, 3> names{"left", "right", "middle"};
};
template <>
struct EnumNames<KeyModifier> {
    static constexpr std::array<std::string_view, 4> names{"command", "option", "control", "shift"};
};
template <>
struct EnumNames<SpecialKey> {
    static constexpr std::array<std::string_view, 14> names{
        "returnKey", "delete", "forwardDelete", "tab",  "escape", "space",  "left",
        "right",     "up",     "down",          "home", "end",    "pageUp", "pageDown"};
};
template <>
struct EnumNames<GesturePhase> {
    static constexpr std::array<std::string_view, 3> names{"began", "changed", "ended"};
};
template <>
struct EnumNames<SystemGesture> {
    static constexpr std::array<std::string_view, 7> names{
        "nextSpace", "previousSpace", "missionControl",    "closeMissionControl",
        "showApps",  "hideApps",      "notificationCenter"};
};

template <>
struct Codec<InputEvent> {
    static Json encode(const InputEvent& e);
    static InputEvent decode(const Json& j);
};

}  // namespace kv::json
