#pragma once

// The first-run window: two cards, one per role, and a confirm button. Nothing is stored until
// the button (or Return) confirms; the choice is then stored and the program relaunched.

#include <QAbstractButton>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>

#include "app/mac_role.h"
#include "platform/runtime/queue.h"

class QLabel;
class QPushButton;

namespace kv {
namespace viewer {
class GlowModifier;
}

// A role's card: its symbol, title and description on a rounded plate that takes the accent
// gradient when selected.
class RoleCard final : public QAbstractButton {
    Q_OBJECT

  public:
    RoleCard(MacRole role, Scheduler& scheduler, QWidget* parent = nullptr);
    MacRole role() const { return role_; }
    void setSelected(bool selected);
    bool selected() const { return selected_; }
    QSize sizeHint() const override { return {280, 220}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void restyle();

    MacRole role_;
    bool selected_ = false;
    bool restyling_ = false;
    QLabel* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
    viewer::GlowModifier* glow_ = nullptr;
};

class RolePickerView final : public QWidget {
    Q_OBJECT

  public:
    // `confirm` gets the chosen role.
    RolePickerView(Scheduler& scheduler, std::function<void(MacRole)> confirm,
                   QWidget* parent = nullptr);

    void setConfirm(std::function<void(MacRole)> confirm) { confirm_ = std::move(confirm); }
    std::optional<MacRole> selected() const { return selected_; }
    void select(MacRole role);
    // Does what the button does; nothing while no role is selected.
    void confirm();
    QPushButton* confirmButton() const { return confirmButton_; }
    RoleCard* card(MacRole role) const;

  protected:
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void styleConfirmButton();

    std::function<void(MacRole)> confirm_;
    std::optional<MacRole> selected_;
    std::array<RoleCard*, 2> cards_{};
    QPushButton* confirmButton_ = nullptr;
};

}  // namespace kv
