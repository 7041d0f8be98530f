#pragma once

// Whether the selected computer can be reached from outside the home network, answered before
// the user leaves: its card in the cloud directory (fresh, and which paths it offers), the access
// key this device holds for it, and the network this device is on; a button fetches the
// directory again. Everything shown belongs to the connection manager; the rows are worked out
// again on its changes only, never per paint (the key's read may be a D-Bus round trip). Main
// thread only; the manager outlives the section.

#include <QString>
#include <QWidget>
#include <map>
#include <optional>

#include "client/mac_profile.h"
#include "platform/runtime/bytes.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/time.h"
#include "remote_access/remote_endpoint.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace kv {
namespace client {
class ConnectionManager;
}

// One status row: a green check when `ok`, else an orange warning.
struct RemoteAccessStatus {
    bool ok = false;
    QString title;
    QString detail;  // empty: no detail line
    bool operator==(const RemoteAccessStatus&) const = default;
};

struct RemoteAccessRows {
    // False with no computer selected or a VNC one: a hint stands in for the rows.
    bool shown = false;
    RemoteAccessStatus card, key, network;
};

// What the section reads of the manager at one moment.
struct RemoteAccessFacts {
    std::optional<client::MacProfile> profile;
    // The selected computer's card, found under its pinned fingerprint.
    std::optional<remote_access::RemoteEndpoint> card;
    bool keyPresent = false;
    bool onLocalNetwork = false;
    bool onCellularOnly = false;
    bool vpnActive = false;
};

RemoteAccessRows remoteAccessRows(const RemoteAccessFacts& facts, Date now);

class RemoteAccessSection final : public QWidget {
    Q_OBJECT

  public:
    // A card younger than this counts as a computer that answers.
    static constexpr Seconds kFreshness{20};
    static constexpr Seconds kRefreshLimit{8};

    RemoteAccessSection(client::ConnectionManager& manager, Scheduler& scheduler,
                        QWidget* parent = nullptr);
    ~RemoteAccessSection() override;

    bool refreshing() const { return refreshing_; }
    const RemoteAccessRows& rows() const { return rows_; }

  private:
    RemoteAccessFacts facts() const;
    void update();
    void setRefreshing(bool on);

    client::ConnectionManager& manager_;
    Scheduler& scheduler_;
    RemoteAccessRows rows_;
    bool refreshing_ = false;
    // Redraws when a fresh card comes of age, so it does not read as answering for ever.
    TimerHandle ageing_;
    QLabel* hint_;
    QWidget* statusRows_;
    QVBoxLayout* statusColumn_;
    QPushButton* refresh_;
    QProgressBar* spinner_;
};

}  // namespace kv
