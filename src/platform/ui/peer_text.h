#pragma once

// Text that comes from a peer (a device's name, an event, a failure text) shown as written:
// rich text or a mnemonic "&" in it must not change what a label or menu shows.

#include <QLabel>
#include <QString>
#include <string_view>

namespace kv {

QString fromUtf8(std::string_view text);

// For QAction and QMenu titles: every "&" doubled, so none becomes a shortcut marker.
QString menuText(std::string_view text);
QString menuText(const QString& text);

// Shows `text` in `label` as plain text, never as HTML.
void setPeerText(QLabel* label, std::string_view text);
// A label made to show plain text only.
QLabel* plainLabel(std::string_view text, QWidget* parent = nullptr);

}  // namespace kv
