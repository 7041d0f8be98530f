#pragma once

// The shortcuts the tray menu shows ("Preferenze…  Ctrl+,", "Esci  Ctrl+Q"), working from every
// window of the program: Qt runs a menu's shortcuts only while the menu is on screen, and the
// tray's menu is not. Main thread only.

#include <QObject>
#include <functional>

class QMenu;

namespace kv {

class MenuShortcuts final : public QObject {
  public:
    // `menu` gives the menu whose items' shortcuts apply (none: no shortcut applies); it is
    // asked at each key, so a menu replaced later is followed. Watches the whole application.
    MenuShortcuts(std::function<QMenu*()> menu, QObject* parent);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    std::function<QMenu*()> menu_;
};

}  // namespace kv
