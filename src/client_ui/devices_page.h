#pragma once

// The client window's "Dispositivi" page: every computer the client knows, which one is chosen,
// whether each is online or when it was last reached; a click chooses one, the row's menu
// forgets it or drops its pairing, "+" opens the sheet that adds one by address. Main thread
// only; the page follows the connection manager's changes and has no timer of its own.

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <QWidget>
#include <optional>
#include <vector>

#include "platform/runtime/time.h"

class QLineEdit;
class QMenu;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace kv {

namespace client {
class ConnectionManager;
struct MacProfile;
}  // namespace client

// A row's second line: "Online", "Offline" for a computer never reached, else when it was last.
QString deviceStatusText(bool online, const std::optional<Date>& lastConnected, Date now);

// The address as typed without the spaces (every Unicode space separator) and tabs at its ends;
// a line break is part of what was typed and stays.
QString trimmedHost(const QString& text);

// Adds a computer by name and address; closed by "Annulla", Escape or after "Aggiungi". A
// window-modal dialog over the page's window, deleted when closed.
class MacAddSheet final : public QDialog {
    Q_OBJECT

  public:
    explicit MacAddSheet(client::ConnectionManager& manager, QWidget* parent = nullptr);

    QLineEdit* nameField() const { return name_; }
    QLineEdit* hostField() const { return host_; }
    QPushButton* addButton() const { return add_; }
    QPushButton* cancelButton() const { return cancel_; }

  private:
    void add();

    client::ConnectionManager& manager_;
    QLineEdit* name_;
    QLineEdit* host_;
    QPushButton* add_;
    QPushButton* cancel_;
};

class DevicesPage final : public QWidget {
    Q_OBJECT

  public:
    // What one row shows.
    struct Row {
        QUuid id;
        QString title;  // the name, " · VNC" after it for a computer reached through VNC
        QString status;
        bool online = false;
        bool selected = false;
        bool paired = false;
        bool operator==(const Row&) const = default;
    };

    explicit DevicesPage(client::ConnectionManager& manager, QWidget* parent = nullptr);

    const std::vector<Row>& rows() const { return rows_; }
    bool isOnline(const client::MacProfile& profile) const;
    QString statusText(const client::MacProfile& profile) const;
    // Drops the pin of the saved profile with this identifier, in place; nothing when none.
    void unpair(const QUuid& id);

    // The row's button (the whole row is its hit area); none for an identifier not listed.
    QPushButton* rowButton(const QUuid& id) const;
    // The row's menu, as a right click opens it: "Rimuovi abbinamento" for a paired computer,
    // then "Dimentica". The page owns it; it goes when closed.
    QMenu* rowMenu(const QUuid& id);
    QToolButton* plusButton() const { return plus_; }
    // Opens the add sheet, fields empty; the sheet already shown when there is one.
    MacAddSheet* showAddSheet();
    MacAddSheet* addSheet() const { return sheet_; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void refresh();
    void rebuildRows();
    QWidget* makeRow(const Row& row);

    client::ConnectionManager& manager_;
    QToolButton* plus_;
    QVBoxLayout* list_;
    QWidget* listHost_;
    std::vector<Row> rows_;
    bool built_ = false;
    QPointer<MacAddSheet> sheet_;
};

}  // namespace kv
