#pragma once

#include <QPoint>
#include <QRectF>
#include <QString>
#include <Qt>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/messages/input_event.h"

namespace kv::viewer {

// The remote key a local key stands for, when it is one of the special keys.
std::optional<SpecialKey> specialKey(int qtKey);

// The held modifiers as the computer names them, in the order command (Super), option (Alt),
// control, shift. AltGr is none of them: what it types arrives as text.
std::vector<KeyModifier> keyModifiers(Qt::KeyboardModifiers modifiers);

// The virtual key code of a key that has no name of its own on the wire and types no text: F1 to
// F12, Insert (help), Menu, and Pause (at F15, where a PC keyboard's Pause lands on a Mac).
std::optional<std::uint16_t> rawKeyCode(int qtKey);

// The events a key press sends: a special key with its modifiers; a key with a raw code pressed
// and released inside presses of its modifier keys; with a modifier other than shift, the key's
// base-level character (`baseText`, read only then) lowercased; otherwise the typed text. Nothing
// for a key that types nothing, such as a dead key.
std::vector<InputEvent> keyInput(int qtKey, Qt::KeyboardModifiers modifiers, const QString& text,
                                 const std::function<std::string()>& baseText);

// The scroll a wheel event sends, as fractions of the drawn remote screen: pixel deltas as they
// are, wheel notches (angle / 120) as 16 points each and as notches of their own. Nothing before
// a picture was laid out.
std::optional<InputEvent> wheelInput(QPoint pixelDelta, QPoint angleDelta, const QRectF& lastRect);

}  // namespace kv::viewer
