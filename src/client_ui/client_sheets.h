#pragma once

// The two sheets the client window shows while a connection is set up: the pairing code to
// compare with the one on the other computer, and the password of a computer reached through
// VNC. Both are window-modal dialogs driven by the connection manager. Main thread only.
//
// Qt makes every push button of a dialog an auto-default one, so Return would press whichever
// button has the focus; here only the one default button answers Return.

#include <QDialog>
#include <string>

#include "client/connection_manager.h"
#include "platform/runtime/queue.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace kv {

// The code of a first pairing, and the question whether it matched once the computer approved.
// Only "Sì, coincide" lets the connection go on (and pins the computer's fingerprint).
class MacPairingSheet final : public QDialog {
  public:
    MacPairingSheet(client::ConnectionManager& manager, QWidget* parent);

    QString codeText() const;
    QString explanationText() const;
    // Waiting for the computer: "Annulla" only. Approved: the question and its two buttons.
    bool asksToConfirm() const;
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* rejectButton() const { return reject_; }
    QPushButton* confirmButton() const { return confirm_; }

  private:
    void refresh();

    client::ConnectionManager& manager_;
    QLabel* explanation_ = nullptr;
    QLabel* code_ = nullptr;
    QWidget* waiting_ = nullptr;
    QWidget* question_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* reject_ = nullptr;
    QPushButton* confirm_ = nullptr;
};

// The account and password of a computer reached through VNC. "Connetti" keeps the password in
// the keychain only, the account name in the profile, and connects again 0.3 s later.
class MacVNCPasswordSheet final : public QDialog {
  public:
    static constexpr Duration kReconnectDelay = std::chrono::milliseconds(300);

    MacVNCPasswordSheet(client::ConnectionManager& manager, Scheduler& scheduler,
                        client::MacProfile profile, QWidget* parent);

    const client::MacProfile& profile() const { return profile_; }
    QLineEdit* usernameField() const { return username_; }
    QLineEdit* passwordField() const { return password_; }
    QPushButton* connectButton() const { return connect_; }
    QPushButton* cancelButton() const { return cancel_; }

    void done(int result) override;

  private:
    void connectWithPassword();

    client::ConnectionManager& manager_;
    Scheduler& scheduler_;
    const client::MacProfile profile_;
    QLineEdit* username_ = nullptr;
    QLineEdit* password_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* connect_ = nullptr;
};

}  // namespace kv
