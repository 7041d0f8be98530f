#include "app/contrast.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QStyleOptionButton>
#include <algorithm>
#include <cmath>
#include <functional>

#include "app/screenshots.h"
#include "platform/ui/appearance.h"

namespace kv::test {
namespace {

double luminance(QColor c) {
    const auto linear = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

double ratio(QColor a, QColor b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor over(QColor top, QColor under) {
    const double a = top.alphaF();
    return QColor::fromRgbF(static_cast<float>(top.redF() * a + under.redF() * (1 - a)),
                            static_cast<float>(top.greenF() * a + under.greenF() * (1 - a)),
                            static_cast<float>(top.blueF() * a + under.blueF() * (1 - a)));
}

}  // namespace

double textContrast(QWidget& widget) {
    QWidget* window = widget.window();
    const QImage drawn = window->grab().toImage();
    // Hidden by an effect, not by hide(): the layout stays as it is.
    auto* invisible = new QGraphicsOpacityEffect(&widget);
    invisible->setOpacity(0);
    widget.setGraphicsEffect(invisible);
    const QImage under = window->grab().toImage();
    widget.setGraphicsEffect(nullptr);
    const qreal scale = under.devicePixelRatio();
    // Only what shows: a row scrolled out of its list lies over some other widget's pixels.
    const QRect shown = widget.visibleRegion().boundingRect();
    const QRect area =
        QRect(widget.mapTo(window, shown.topLeft()) * scale, shown.size() * scale) & under.rect();
    // The text colour it is painted with (a label in a button paints with the button's text
    // role), against each colour under it...
    const QColor text = widget.palette().color(widget.foregroundRole());
    double lowest = 21;
    // ...and the text as drawn: its most inked pixel against what lies under that pixel, which
    // shows a text drawn in some other colour than its palette says.
    double inked = 0;
    QHash<QRgb, bool> seen;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb background = under.pixel(x, y);
            if (drawn.pixel(x, y) != background)
                inked = std::max(
                    inked, ratio(QColor::fromRgb(drawn.pixel(x, y)), QColor::fromRgb(background)));
            if (seen.contains(background)) continue;
            seen.insert(background, true);
            const QColor colour = QColor::fromRgb(background);
            lowest = std::min(lowest, ratio(over(text, colour), colour));
        }
    return inked > 0 ? std::min(lowest, inked) : lowest;
}

std::vector<IllegibleText> illegibleTexts(QWidget& window, double minimum) {
    QCoreApplication::processEvents();
    std::vector<IllegibleText> found;
    for (QLabel* label : window.findChildren<QLabel*>()) {
        if (!label->isVisibleTo(&window) || label->text().isEmpty()) continue;
        const double contrast = textContrast(*label);
        if (contrast < minimum) found.push_back({label->text(), contrast});
    }
    return found;
}

namespace {

// Shows the window in the light palette, then switches to the dark one while it stays open,
// saving a screenshot of each; what `check` reports in each comes back as "<theme>: <finding>".
// The light palette is the application's again afterwards.
std::vector<std::string> inBothThemes(QWidget& window, const char* name,
                                      const std::function<std::vector<std::string>()>& check) {
    std::vector<std::string> found;
    const struct {
        const char* theme;
        QPalette palette;
    } themes[] = {{"light", lightPalette()}, {"dark", darkPalette()}};
    for (const auto& t : themes) {
        QApplication::setPalette(t.palette);
        saveScreenshot(window, (std::string(name) + "-" + t.theme).c_str());
        for (const std::string& finding : check())
            found.push_back(std::string(t.theme) + ": " + finding);
    }
    QApplication::setPalette(lightPalette());
    return found;
}

// The box's one-pixel edge against the pixel just outside it, at the middle of each side.
double edgeContrast(QCheckBox& box, const QImage& drawn) {
    QStyleOptionButton option;
    option.initFrom(&box);
    const QRect indicator =
        box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
    const qreal scale = drawn.devicePixelRatio();
    const QRect r(box.mapTo(box.window(), indicator.topLeft()) * scale, indicator.size() * scale);
    const QPoint middle = r.center();
    const std::pair<QPoint, QPoint> sides[] = {
        {{r.left(), middle.y()}, {r.left() - 1, middle.y()}},
        {{r.right(), middle.y()}, {r.right() + 1, middle.y()}},
        {{middle.x(), r.top()}, {middle.x(), r.top() - 1}},
        {{middle.x(), r.bottom()}, {middle.x(), r.bottom() + 1}},
    };
    double lowest = 21;
    for (const auto& [edge, outside] : sides)
        lowest = std::min(lowest, ratio(QColor::fromRgb(drawn.pixel(edge)),
                                        QColor::fromRgb(drawn.pixel(outside))));
    return lowest;
}

}  // namespace

std::vector<std::string> illegibleInBothThemes(QWidget& window, const char* name) {
    return inBothThemes(window, name, [&window] {
        std::vector<std::string> found;
        for (const IllegibleText& text : illegibleTexts(window))
            found.push_back("«" + text.text.toStdString() + "» " + std::to_string(text.contrast));
        return found;
    });
}

std::vector<std::string> faintCheckBoxesInBothThemes(QWidget& window, const char* name) {
    return inBothThemes(window, name, [&window] {
        std::vector<std::string> found;
        const QImage drawn = window.grab().toImage();
        for (QCheckBox* box : window.findChildren<QCheckBox*>()) {
            if (!box->isVisibleTo(&window) || box->checkState() != Qt::Unchecked) continue;
            const double contrast = edgeContrast(*box, drawn);
            if (contrast < 3)
                found.push_back("«" + box->text().toStdString() + "» " + std::to_string(contrast));
        }
        return found;
    });
}

}  // namespace kv::test
