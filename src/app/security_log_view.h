#pragma once

// The security section of the status window: how many addresses are blocked (and a button that
// unblocks them all), the state of the copy in the cloud, and the 50 newest events. Main thread
// only; the monitor outlives the view.

#include <QWidget>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace kv {
class SecurityMonitor;
struct SecurityEvent;
}  // namespace kv

namespace kv::app {

// One event as both roles list it: the kind's symbol in its colour, the title, the body and the
// date. Its texts come from peers and are shown as plain text.
QWidget* securityEventRow(const SecurityEvent& event, QWidget* parent);

class SecurityLogView final : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kMaxRows = 50;
    static constexpr int kMaxListHeight = 260;

    explicit SecurityLogView(SecurityMonitor& monitor, QWidget* parent = nullptr);

    QPushButton* unblockButton() const { return unblock_; }
    int rowCount() const { return rowCount_; }

  private:
    void refreshBlocks();
    void refreshCloud();
    void refreshEvents();

    SecurityMonitor& monitor_;
    QPushButton* unblock_;
    QLabel* cloud_;
    QLabel* empty_;
    QScrollArea* scroll_;
    QWidget* rows_ = nullptr;
    int rowCount_ = 0;
};

}  // namespace kv::app
