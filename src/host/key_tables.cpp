#include "host/key_tables.h"

#include <array>

#include "platform/input/keysyms.h"

namespace kv::keys {

namespace {

using namespace kv::keysym;

struct VirtualKey {
    std::uint16_t code;
    KeySym sym;
};

// Mac virtual key codes (US-ANSI positions, plus the ISO and JIS extra keys).
// clang-format off
constexpr VirtualKey kVirtualKeys[] = {
    {0, 'a'}, {1, 's'}, {2, 'd'}, {3, 'f'}, {4, 'h'}, {5, 'g'}, {6, 'z'}, {7, 'x'}, {8, 'c'},
    {9, 'v'}, {10, 0xa7 /* section */}, {11, 'b'}, {12, 'q'}, {13, 'w'}, {14, 'e'}, {15, 'r'},
    {16, 'y'}, {17, 't'}, {18, '1'}, {19, '2'}, {20, '3'}, {21, '4'}, {22, '6'}, {23, '5'},
    {24, '='}, {25, '9'}, {26, '7'}, {27, '-'}, {28, '8'}, {29, '0'}, {30, ']'}, {31, 'o'},
    {32, 'u'}, {33, '['}, {34, 'i'}, {35, 'p'}, {36, Return}, {37, 'l'}, {38, 'j'}, {39, '\''},
    {40, 'k'}, {41, ';'}, {42, '\\'}, {43, ','}, {44, '/'}, {45, 'n'}, {46, 'm'}, {47, '.'},
    {48, Tab}, {49, ' '}, {50, '`'}, {51, BackSpace}, {53, Escape}, {54, Super_R}, {55, Super_L},
    {56, Shift_L}, {57, Caps_Lock}, {58, Alt_L}, {59, Control_L}, {60, Shift_R}, {61, Alt_R},
    {62, Control_R}, {64, F1 + 16}, {65, KP_Decimal}, {67, KP_Multiply}, {69, KP_Add}, {71, Clear},
    {72, AudioRaiseVolume}, {73, AudioLowerVolume}, {74, AudioMute}, {75, KP_Divide},
    {76, KP_Enter}, {78, KP_Subtract}, {79, F1 + 17}, {80, F1 + 18}, {81, KP_Equal}, {82, KP_0},
    {83, KP_0 + 1}, {84, KP_0 + 2}, {85, KP_0 + 3}, {86, KP_0 + 4}, {87, KP_0 + 5}, {88, KP_0 + 6},
    {89, KP_0 + 7}, {90, F1 + 19}, {91, KP_0 + 8}, {92, KP_0 + 9}, {93, 0xa5 /* yen */}, {94, '_'},
    {95, KP_Separator}, {96, F1 + 4}, {97, F1 + 5}, {98, F1 + 6}, {99, F1 + 2}, {100, F1 + 7},
    {101, F1 + 8}, {102, Eisu_toggle}, {103, F1 + 10}, {104, Hiragana_Katakana}, {105, F1 + 12},
    {106, F1 + 15}, {107, F1 + 13}, {109, F1 + 9}, {111, F1 + 11}, {113, F1 + 14},
    {114, Insert /* help */}, {115, Home}, {116, Prior}, {117, Delete}, {118, F1 + 3}, {119, End},
    {120, F1 + 1}, {121, Next}, {122, F1}, {123, Left}, {124, Right}, {125, Down}, {126, Up},
};
// clang-format on

constexpr std::uint16_t kCommandKeys[] = {55, 54};
constexpr std::uint16_t kOptionKeys[] = {58, 61};
constexpr std::uint16_t kControlKeys[] = {59, 62};
constexpr std::uint16_t kShiftKeys[] = {56, 60};

}  // namespace

std::optional<KeySym> forVirtualKey(std::uint16_t code) {
    static const auto table = [] {
        std::array<KeySym, 128> t{};
        for (const VirtualKey& k : kVirtualKeys) t[k.code] = k.sym;
        return t;
    }();
    if (code >= table.size() || table[code] == 0) return std::nullopt;
    return table[code];
}

KeySym forSpecialKey(SpecialKey key) {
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
    return Escape;
}

KeySym forModifier(KeyModifier m) {
    switch (m) {
        case KeyModifier::command:
            return Super_L;
        case KeyModifier::option:
            return Alt_L;
        case KeyModifier::control:
            return Control_L;
        case KeyModifier::shift:
            return Shift_L;
    }
    return Shift_L;
}

std::span<const std::uint16_t> virtualKeysOf(KeyModifier m) {
    switch (m) {
        case KeyModifier::command:
            return kCommandKeys;
        case KeyModifier::option:
            return kOptionKeys;
        case KeyModifier::control:
            return kControlKeys;
        case KeyModifier::shift:
            return kShiftKeys;
    }
    return {};
}

std::optional<KeyModifier> modifierOfVirtualKey(std::uint16_t code) {
    for (KeyModifier m :
         {KeyModifier::command, KeyModifier::option, KeyModifier::control, KeyModifier::shift})
        for (std::uint16_t k : virtualKeysOf(m))
            if (k == code) return m;
    return std::nullopt;
}

std::optional<KeySym> forShortcutCharacter(char32_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return KeySym(c);
    switch (c) {
        case '-':
        case '=':
        case '[':
        case ']':
        case ';':
        case '\'':
        case ',':
        case '.':
        case '/':
        case '\\':
        case '`':
        case ' ':
            return KeySym(c);
        case '\t':
            return Tab;
        case '\n':
            return Return;
        default:
            return std::nullopt;
    }
}

}  // namespace kv::keys
