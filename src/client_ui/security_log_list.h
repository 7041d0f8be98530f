#pragma once

// The security events of all the user's computers, as the client's security center reads them
// from the cloud. Each time the list comes into view it fetches the newest events and then marks
// them seen (which clears the badge); leaving before the fetch ends marks nothing. The user's own
// refresh (the button, F5) only fetches. Main thread only; the center outlives the list.

#include <QWidget>
#include <cstdint>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace kv {
class SecurityCenter;

class SecurityLogList final : public QWidget {
    Q_OBJECT

  public:
    explicit SecurityLogList(SecurityCenter& security, QWidget* parent = nullptr);

    // Fetches without marking anything seen.
    void refreshByUser();

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void refreshRows();
    void refreshLoading();

    SecurityCenter& security_;
    QPushButton* refresh_;
    QWidget* empty_;
    QLabel* emptyTitle_;
    QScrollArea* scroll_;
    QWidget* rows_ = nullptr;
    // Which showing a fetch's end belongs to: a later showing or a hide outdates it.
    std::uint64_t showing_ = 0;
};

}  // namespace kv
