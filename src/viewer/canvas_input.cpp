#include "viewer/canvas_input.h"

namespace kv::viewer {

std::optional<SpecialKey> specialKey(int qtKey) {
    switch (qtKey) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return SpecialKey::returnKey;
        case Qt::Key_Tab:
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

std::vector<KeyModifier> keyModifiers(Qt::KeyboardModifiers modifiers) {
    std::vector<KeyModifier> out;
    if (modifiers & Qt::MetaModifier) out.push_back(KeyModifier::command);
    if (modifiers & Qt::AltModifier) out.push_back(KeyModifier::option);
    if (modifiers & Qt::ControlModifier) out.push_back(KeyModifier::control);
    if (modifiers & Qt::ShiftModifier) out.push_back(KeyModifier::shift);
    return out;
}

std::optional<InputEvent> keyInput(int qtKey, Qt::KeyboardModifiers modifiers, const QString& text,
                                   const std::function<std::string()>& baseText) {
    std::vector<KeyModifier> held = keyModifiers(modifiers);
    if (auto special = specialKey(qtKey)) return input::Key{*special, std::move(held)};
    const bool onlyShift = held.empty() || (held.size() == 1 && held[0] == KeyModifier::shift);
    if (!onlyShift) {
        const std::string base = baseText ? baseText() : std::string();
        if (base.empty()) return std::nullopt;
        return input::Text{QString::fromStdString(base).toLower().toStdString(), std::move(held)};
    }
    // Shift's effect is already in the text; control characters are no text to type.
    if (text.isEmpty() ||
        (text.size() == 1 && (text[0].unicode() < 0x20 || text[0].unicode() == 0x7f))) {
        return std::nullopt;
    }
    return input::Text{text.toStdString(), {}};
}

std::optional<InputEvent> wheelInput(QPoint pixelDelta, QPoint angleDelta, const QRectF& lastRect) {
    if (lastRect.width() <= 0 || lastRect.height() <= 0) return std::nullopt;
    double dx = 0;
    double dy = 0;
    if (!pixelDelta.isNull()) {
        dx = pixelDelta.x();
        dy = pixelDelta.y();
    } else {
        dx = angleDelta.x() / 120.0 * 16;
        dy = angleDelta.y() / 120.0 * 16;
    }
    return input::Scroll{dx / lastRect.width(), dy / lastRect.height()};
}

}  // namespace kv::viewer
