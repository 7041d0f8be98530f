/*
 * Decodes UTF-8 into Qt strings and keeps any markup in them from taking effect in menus and
 * labels.
 */
#include "platform/ui/peer_text.h"

namespace kv {

QString fromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString menuText(const QString& text) {
    QString escaped = text;
    escaped.replace(QLatin1Char('&'), QLatin1String("&&"));
    return escaped;
}

QString menuText(std::string_view text) { return menuText(fromUtf8(text)); }

void setPeerText(QLabel* label, std::string_view text) {
    // Set before the text, so the label's default, which guesses at HTML, never sees it.
    label->setTextFormat(Qt::PlainText);
    label->setText(fromUtf8(text));
}

QLabel* plainLabel(std::string_view text, QWidget* parent) {
    auto* label = new QLabel(parent);
    setPeerText(label, text);
    return label;
}

}  // namespace kv
