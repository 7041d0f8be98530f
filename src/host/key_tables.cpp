#include "host/key_tables.h"

#include "platform/input/keysyms.h"

namespace kv::keys {

namespace {

using namespace kv::keysym;

// Where the server differs from the VNC client (command is Super, help is Insert) and the keys
// only it knows: the ISO section key, F13, F14 and F16 to F20, the volume keys, clear, the JIS
// keys, and Pause at F15, the place of a PC keyboard's Pause on these codes.
// clang-format off
constexpr key_codes::Row kOwnRows[] = {
    {10, 0xa7 /* section */}, {54, Super_R}, {55, Super_L}, {64, F1 + 16}, {71, Clear},
    {72, AudioRaiseVolume}, {73, AudioLowerVolume}, {74, AudioMute}, {79, F1 + 17},
    {80, F1 + 18}, {90, F1 + 19}, {93, 0xa5 /* yen */}, {94, '_'}, {95, KP_Separator},
    {102, Eisu_toggle}, {104, Hiragana_Katakana}, {105, F1 + 12}, {106, F1 + 15}, {107, F1 + 13},
    {113, Pause}, {114, Insert /* help */},
};
// clang-format on

constexpr std::uint16_t kCommandKeys[] = {55, 54};
constexpr std::uint16_t kOptionKeys[] = {58, 61};
constexpr std::uint16_t kControlKeys[] = {59, 62};
constexpr std::uint16_t kShiftKeys[] = {56, 60};

}  // namespace

std::optional<KeySym> forVirtualKey(std::uint16_t code) {
    static const key_codes::Table table = key_codes::tableWith(kOwnRows);
    if (code >= table.size() || table[code] == 0) return std::nullopt;
    return table[code];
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
