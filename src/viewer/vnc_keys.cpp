#include "viewer/vnc_keys.h"

#include <mutex>

#include "platform/input/keysyms.h"
#include "protocol/messages/key_codes.h"

namespace kv::vnc {

namespace {

using namespace kv::keysym;

// Where an RFB server wants other keysyms than our own server's injection: command travels as
// Meta, help as Help.
constexpr key_codes::Row kOwnRows[] = {{54, Meta_R}, {55, Meta_L}, {114, 0xff6a /* Help */}};

const key_codes::Table& table() {
    static std::once_flag once;
    static key_codes::Table t{};
    std::call_once(once, [] { t = key_codes::tableWith(kOwnRows); });
    return t;
}

}  // namespace

std::optional<KeySym> keysymByKeyCode(std::uint16_t code) {
    if (code >= key_codes::kCodeCount || table()[code] == 0) return std::nullopt;
    return table()[code];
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
