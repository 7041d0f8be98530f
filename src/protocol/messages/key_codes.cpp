/*
 * Builds the tables that turn the remote keyboard's key codes into X keysyms, and translates named
 * keys and modifiers. tableWith starts from an all-zero table, writes the shared rows and then the
 * caller's, so a later row wins and a code no row names stays 0. forSpecialKey gives a keysym
 * directly, while forModifier gives a key code that still has to be looked up in such a table.
 * Nothing here keeps state, so the functions can be called in any order.
 */
#include "protocol/messages/key_codes.h"

#include "platform/input/keysyms.h"

namespace kv::key_codes {

namespace {

using namespace kv::keysym;

// US-ANSI positions: letters, digits and punctuation, the editing and arrow keys, the modifiers
// but command, F1 to F12, the keypad and the context menu key.
// clang-format off
constexpr Row kShared[] = {
    {0, 'a'}, {1, 's'}, {2, 'd'}, {3, 'f'}, {4, 'h'}, {5, 'g'}, {6, 'z'}, {7, 'x'}, {8, 'c'},
    {9, 'v'}, {11, 'b'}, {12, 'q'}, {13, 'w'}, {14, 'e'}, {15, 'r'}, {16, 'y'}, {17, 't'},
    {18, '1'}, {19, '2'}, {20, '3'}, {21, '4'}, {22, '6'}, {23, '5'}, {24, '='}, {25, '9'},
    {26, '7'}, {27, '-'}, {28, '8'}, {29, '0'}, {30, ']'}, {31, 'o'}, {32, 'u'}, {33, '['},
    {34, 'i'}, {35, 'p'}, {36, Return}, {37, 'l'}, {38, 'j'}, {39, '\''}, {40, 'k'}, {41, ';'},
    {42, '\\'}, {43, ','}, {44, '/'}, {45, 'n'}, {46, 'm'}, {47, '.'}, {48, Tab}, {49, ' '},
    {50, '`'}, {51, BackSpace}, {53, Escape}, {56, Shift_L}, {57, Caps_Lock}, {58, Alt_L},
    {59, Control_L}, {60, Shift_R}, {61, Alt_R}, {62, Control_R}, {65, KP_Decimal},
    {67, KP_Multiply}, {69, KP_Add}, {75, KP_Divide}, {76, KP_Enter}, {78, KP_Subtract},
    {81, KP_Equal}, {82, KP_0}, {83, KP_0 + 1}, {84, KP_0 + 2}, {85, KP_0 + 3}, {86, KP_0 + 4},
    {87, KP_0 + 5}, {88, KP_0 + 6}, {89, KP_0 + 7}, {91, KP_0 + 8}, {92, KP_0 + 9},
    {96, F1 + 4}, {97, F1 + 5}, {98, F1 + 6}, {99, F1 + 2}, {100, F1 + 7}, {101, F1 + 8},
    {103, F1 + 10}, {109, F1 + 9}, {110, Menu}, {111, F1 + 11}, {115, Home}, {116, Prior}, {117, Delete},
    {118, F1 + 3}, {119, End}, {120, F1 + 1}, {121, Next}, {122, F1}, {123, Left}, {124, Right},
    {125, Down}, {126, Up},
};
// clang-format on

}  // namespace

Table tableWith(std::span<const Row> own) {
    Table t{};
    // No bound check is needed here: the highest shared code is 126, below kCodeCount.
    for (const Row& row : kShared) t[row.code] = row.sym;
    for (const Row& row : own) {
        // The caller's codes are not known here, so one of 128 or more is skipped instead of being
        // written past the array. A row whose sym is 0 takes a shared key out of the table.
        if (row.code < kCodeCount) t[row.code] = row.sym;
    }
    return t;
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
            // Printable ASCII characters are their own keysyms in X, as in the shared rows.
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
            // Prior and Next are X's names for Page Up and Page Down.
            return Prior;
        case SpecialKey::pageDown:
            return Next;
    }
    // Reached only by a value outside the enumeration, such as one cast from an integer.
    return Escape;
}

std::uint16_t forModifier(KeyModifier m) {
    switch (m) {
        case KeyModifier::command:
            // Code 55 has no shared row, so it finds a keysym only in a table whose own rows
            // supply one.
            return 55;
        case KeyModifier::option:
            return 58;
        case KeyModifier::control:
            return 59;
        case KeyModifier::shift:
            return 56;
    }
    return 56;
}

}  // namespace kv::key_codes
