/*
 * Gives plain scroll areas an accessibility interface that works out its children from the
 * widget's present state instead of storing them. Qt calls the factory with a class name and an
 * object; the count, the lookup by index and the reverse lookup then all rest on the same list, so
 * they agree for as long as no child is shown or hidden.
 */
#include "platform/ui/scroll_area_accessible.h"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QScrollBar>
#include <QString>

namespace kv {

namespace {

class ScrollAreaAccessible final : public QAccessibleWidget {
  public:
    explicit ScrollAreaAccessible(QAbstractScrollArea* area)
        : QAccessibleWidget(area, QAccessible::Client) {}

    int childCount() const override { return static_cast<int>(children().size()); }
    QAccessibleInterface* child(int index) const override {
        // One list serves both the bounds check and the access; an index left over from a longer
        // list gives null.
        const QWidgetList list = children();
        if (index < 0 || index >= list.size()) return nullptr;
        return QAccessible::queryAccessibleInterface(list.at(index));
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (child == nullptr || child->object() == nullptr) return -1;
        // An object that is not a widget casts to null, which the list never holds, so the result
        // is -1.
        return static_cast<int>(children().indexOf(qobject_cast<QWidget*>(child->object())));
    }

  private:
    // What Qt lists: the viewport, the containers of the scroll bars shown, the corner widget.
    QWidgetList children() const {
        QWidgetList list;
        auto* area = qobject_cast<QAbstractScrollArea*>(object());
        if (area == nullptr) return list;
        if (QWidget* viewport = area->viewport()) list.append(viewport);
        for (QScrollBar* bar : {area->horizontalScrollBar(), area->verticalScrollBar()}) {
            // A hidden bar is left out, so the children after it move down one index.
            if (bar != nullptr && bar->isVisible() && bar->parentWidget() != nullptr)
                list.append(bar->parentWidget());
        }
        if (QWidget* corner = area->cornerWidget(); corner != nullptr && corner->isVisible())
            list.append(corner);
        return list;
    }
};

// Null lets Qt go on to its other factories.
QAccessibleInterface* scrollAreaFactory(const QString& className, QObject* object) {
    // Only the plain scroll area: its subclasses (text edits, item views) keep Qt's interfaces.
    if (className != QLatin1String("QScrollArea")) return nullptr;
    auto* area = qobject_cast<QAbstractScrollArea*>(object);
    return area != nullptr ? new ScrollAreaAccessible(area) : nullptr;
}

}  // namespace

// Qt keeps a factory installed twice once.
void installScrollAreaAccessible() { QAccessible::installFactory(scrollAreaFactory); }

}  // namespace kv
