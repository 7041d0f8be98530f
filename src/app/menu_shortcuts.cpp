#include "app/menu_shortcuts.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>

namespace kv {

namespace {

// The enabled, shown item of `menu` (or of its submenus) whose shortcut is `keys`.
QAction* itemFor(const QMenu& menu, const QKeySequence& keys) {
    for (QAction* action : menu.actions()) {
        if (!action->isEnabled() || !action->isVisible()) continue;
        if (QMenu* sub = action->menu()) {
            if (QAction* found = itemFor(*sub, keys)) return found;
        } else if (!action->shortcut().isEmpty() && action->shortcut() == keys) {
            return action;
        }
    }
    return nullptr;
}

}  // namespace

MenuShortcuts::MenuShortcuts(std::function<QMenu*()> menu, QObject* parent)
    : QObject(parent), menu_(std::move(menu)) {
    qApp->installEventFilter(this);
}

bool MenuShortcuts::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
    QMenu* menu = menu_ ? menu_() : nullptr;
    if (!menu) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    QAction* item = itemFor(*menu, QKeySequence(key->keyCombination()));
    if (!item) return false;
    // A widget that claims the keys as Qt's shortcuts let it keeps them: the remote screen's
    // canvas sends shortcuts to the other computer.
    QKeyEvent probe(QEvent::ShortcutOverride, key->key(), key->modifiers(), key->text());
    probe.ignore();
    QCoreApplication::sendEvent(watched, &probe);
    if (probe.isAccepted()) return false;
    item->trigger();
    return true;
}

}  // namespace kv
