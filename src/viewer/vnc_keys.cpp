#include "viewer/vnc_keys.h"

#include <array>
#include <mutex>
#include <string_view>

#include "platform/input/keysyms.h"

namespace kv::vnc {

namespace {

using namespace kv::keysym;

// Key codes 0…50 by position on the ANSI layout; NUL where the position holds no character.
constexpr std::string_view kLayout{"asdfhgzxcv\0bqweryt123465=97-80]ou[ip\0lj'k;\\,/nm.\0\0`", 51};

struct Row {
    std::uint16_t code;
    KeySym sym;
};

// clang-format off
constexpr Row kSpecialKeys[] = {
    {36, Return}, {48, Tab}, {49, ' '}, {51, BackSpace}, {53, Escape}, {117, Delete},
    {123, Left}, {126, Up}, {124, Right}, {125, Down}, {115, Home}, {119, End}, {116, Prior},
    {121, Next}, {114, 0xff6a /* Help */}, {57, Caps_Lock}, {56, Shift_L}, {60, Shift_R},
    {59, Control_L}, {62, Control_R}, {58, Alt_L}, {61, Alt_R}, {55, Meta_L}, {54, Meta_R},
    {122, F1}, {120, F1 + 1}, {99, F1 + 2}, {118, F1 + 3}, {96, F1 + 4}, {97, F1 + 5},
    {98, F1 + 6}, {100, F1 + 7}, {101, F1 + 8}, {109, F1 + 9}, {103, F1 + 10}, {111, F1 + 11},
    {82, KP_0}, {83, KP_0 + 1}, {84, KP_0 + 2}, {85, KP_0 + 3}, {86, KP_0 + 4}, {87, KP_0 + 5},
    {88, KP_0 + 6}, {89, KP_0 + 7}, {91, KP_0 + 8}, {92, KP_0 + 9}, {65, KP_Decimal},
    {76, KP_Enter}, {69, KP_Add}, {78, KP_Subtract}, {67, KP_Multiply}, {75, KP_Divide},
    {81, KP_Equal},
};
// clang-format on

constexpr std::size_t kCodes = 128;  // every code the tables name is below this

const std::array<KeySym, kCodes>& table() {
    static std::once_flag once;
    static std::array<KeySym, kCodes> t{};
    std::call_once(once, [] {
        for (std::size_t code = 0; code < kLayout.size(); ++code) {
            if (kLayout[code] != '\0') t[code] = static_cast<unsigned char>(kLayout[code]);
        }
        for (const Row& row : kSpecialKeys) t[row.code] = row.sym;
    });
    return t;
}

}  // namespace

std::optional<KeySym> keysymByKeyCode(std::uint16_t code) {
    if (code >= kCodes || table()[code] == 0) return std::nullopt;
    return table()[code];
}

KeySym keysymForSpecialKey(SpecialKey key) {
    switch (key) {
        case SpecialKey::returnKey:
            return Return;
        case SpecialKey::deleteKey:
            return BackSpace;
        case SpecialKey::forwardDelete:
            return Delete;
        case SpecialKey::tab:
            return Tab;
        case SpecialKey::escape:
            return Escape;
        case SpecialKey::space:
            return ' ';
        case SpecialKey::left:
            return Left;
        case SpecialKey::right:
            return Right;
        case SpecialKey::up:
            return Up;
        case SpecialKey::down:
            return Down;
        case SpecialKey::home:
            return Home;
        case SpecialKey::end:
            return End;
        case SpecialKey::pageUp:
            return Prior;
        case SpecialKey::pageDown:
            return Next;
    }
    return Return;
}

KeySym keysymForModifier(KeyModifier m) {
    switch (m) {
        case KeyModifier::command:
            return Meta_L;
        case KeyModifier::option:
            return Alt_L;
        case KeyModifier::control:
            return Control_L;
        case KeyModifier::shift:
            return Shift_L;
    }
    return Shift_L;
}

KeySym keysymForCharacter(char32_t c) {
    return c <= 0xff ? static_cast<KeySym>(c) : 0x01000000u + static_cast<KeySym>(c);
}

}  // namespace kv::vnc
