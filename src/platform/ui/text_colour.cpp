#include "platform/ui/text_colour.h"

#include <QApplication>
#include <QEvent>
#include <QPalette>
#include <QPointer>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace kv {
namespace {

double luminance(const QColor& colour) {
    const auto linear = [](float c) {
        return c <= 0.03928F ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
           0.0722 * linear(colour.blueF());
}

const QString kKeeperName = QStringLiteral("kv-text-colour");

// A widget's own palette wins over the one it inherits, so a colour set once would stay through
// a change of theme: this works it out again from the surroundings on every palette change, its
// own or its parent's (a parent that changes only its text colour changes nothing the widget
// inherits, so the widget alone would not hear of it).
class TextColourKeeper final : public QObject {
  public:
    explicit TextColourKeeper(QWidget* widget) : QObject(widget), widget_(widget) {
        setObjectName(kKeeperName);
        widget->installEventFilter(this);
        watchParent();
    }
    void set(std::function<QColor(const QPalette&)> colour) {
        colour_ = std::move(colour);
        apply();
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ParentChange && watched == widget_) watchParent();
        if ((watched == widget_ || watched == parent_) && !applying_ &&
            (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange))
            apply();
        return false;
    }

  private:
    void watchParent() {
        if (parent_ == widget_->parentWidget()) return;
        if (parent_) parent_->removeEventFilter(this);
        parent_ = widget_->parentWidget();
        if (parent_) parent_->installEventFilter(this);
    }

    void apply() {
        const QWidget* around = widget_->parentWidget();
        const QColor colour = colour_(around ? around->palette() : QApplication::palette());
        // A label inside a button paints with the button's role (ButtonText), not WindowText.
        const QPalette::ColorRole roles[] = {QPalette::WindowText, QPalette::Text,
                                             widget_->foregroundRole()};
        QPalette palette = widget_->palette();
        if (std::all_of(std::begin(roles), std::end(roles), [&](QPalette::ColorRole role) {
                return palette.isBrushSet(QPalette::Active, role) && palette.color(role) == colour;
            }))
            return;
        for (const QPalette::ColorRole role : roles) palette.setColor(role, colour);
        applying_ = true;
        widget_->setPalette(palette);
        applying_ = false;
    }

    QWidget* widget_;
    QPointer<QWidget> parent_;
    std::function<QColor(const QPalette&)> colour_;
    bool applying_ = false;
};

}  // namespace

QColor secondaryTextColor(const QPalette& palette) {
    QColor colour = palette.color(QPalette::WindowText);
    colour.setAlpha(kSecondaryAlpha);
    return colour;
}

double contrastRatio(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor legibleOn(QColor colour, const QColor& background, double ratio) {
    const bool darkBackground = luminance(background) < 0.18;
    for (int step = 0; step < 24 && contrastRatio(colour, background) < ratio; ++step)
        colour = darkBackground ? colour.lighter(108) : colour.darker(108);
    return colour;
}

void followTextColour(QWidget* widget, std::function<QColor(const QPalette& around)> colour) {
    auto* keeper = widget->findChild<TextColourKeeper*>(kKeeperName, Qt::FindDirectChildrenOnly);
    if (!keeper) keeper = new TextColourKeeper(widget);
    keeper->set(std::move(colour));
}

void setSecondaryText(QWidget* widget, int alpha) {
    followTextColour(widget, [alpha](const QPalette& around) {
        QColor text = around.color(QPalette::WindowText);
        text.setAlpha(alpha);
        return text;
    });
}

void setTintedText(QWidget* widget, const QColor& tint) {
    // On what the widget paints its text over: the window for a label, the face for a button.
    // A style draws a dark face paler than the palette's colour, hence the margin.
    const QPalette::ColorRole background = widget->backgroundRole();
    followTextColour(widget, [tint, background](const QPalette& around) {
        return legibleOn(tint, around.color(background),
                         background == QPalette::Window ? 4.5 : 6.5);
    });
}

}  // namespace kv
