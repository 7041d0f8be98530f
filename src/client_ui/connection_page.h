#pragma once

// The first page of the client window: whether the selected computer can be reached or is
// connected, the connect and disconnect button, the computer with its model and system, the
// live connection's quality by its latency and quick access to the remote screen. Everything is
// read from the connection manager whenever it changes; the page keeps no state and starts no
// timer. Main thread only.

#include <QColor>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string_view>

#include "client/connection_manager.h"

class QLabel;
class QPushButton;

namespace kv {

// The quality of the live connection: a word and how many of the four bars are lit.
struct ConnectionQuality {
    QString label;
    int level = 0;
    bool operator==(const ConnectionQuality&) const = default;
};

// The thresholds apply to the measured value, not to the rounded one the page shows.
ConnectionQuality connectionQuality(client::ConnectionManager::Phase::Kind phase,
                                    std::optional<double> latencyMs);
// "—" before the first measurement, else whole milliseconds (halves away from zero) and " ms".
QString latencyText(std::optional<double> latencyMs);

// Four bars, bottom-aligned, the first `level` of them lit green.
class SignalBars final : public QWidget {
  public:
    explicit SignalBars(int level = 0, QWidget* parent = nullptr);
    int level() const { return level_; }
    void setLevel(int level);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* e) override;

  private:
    int level_;
};

// The tile of a computer: a gradient with the symbol of its model's family. The caller sets its
// size.
class MacScreenThumbnail final : public QWidget {
  public:
    // Without `computer`, the tile shows the selected one.
    explicit MacScreenThumbnail(client::ConnectionManager& manager, QWidget* parent = nullptr,
                                std::function<std::optional<client::MacProfile>()> computer = {});
    // The symbol drawn now.
    std::string_view symbol() const;

  protected:
    void paintEvent(QPaintEvent* e) override;

  private:
    client::ConnectionManager& manager_;
    std::function<std::optional<client::MacProfile>()> computer_;
};

class ConnectionPage final : public QWidget {
  public:
    // `openDevices` switches the window to its devices page; `openRemoteWindow` opens "remote".
    ConnectionPage(client::ConnectionManager& manager, std::function<void()> openDevices,
                   std::function<void()> openRemoteWindow, QWidget* parent = nullptr);

    static QColor statusColor(client::ConnectionManager& manager);
    static QString statusTitle(const client::ConnectionManager& manager);
    static QString statusDetail(client::ConnectionManager& manager);

    // What the page shows, for its tests.
    QString titleText() const;
    QString detailText() const;
    QPushButton* connectButton() const { return connectButton_; }
    QPushButton* openScreenButton() const { return openScreen_; }
    QPushButton* devicesButton() const { return manageDevices_; }
    QPushButton* editButton() const { return edit_; }
    QString macNameText() const;
    QString modelText() const;
    QString versionText() const;
    bool qualityShown() const;
    bool quickAccessShown() const;
    QString qualityText() const;
    QString latencyLine() const;
    QString resolutionLine() const;
    int barsLevel() const;
    bool failureShown() const;
    QString failureText() const;
    MacScreenThumbnail* thumbnail() const { return thumbnail_; }

  private:
    void refresh();

    client::ConnectionManager& manager_;
    std::function<void()> openRemoteWindow_;
    QWidget* dot_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
    QPushButton* connectButton_ = nullptr;
    MacScreenThumbnail* thumbnail_ = nullptr;
    QLabel* macName_ = nullptr;
    QLabel* model_ = nullptr;
    QLabel* version_ = nullptr;
    QPushButton* edit_ = nullptr;
    QWidget* qualityCard_ = nullptr;
    SignalBars* bars_ = nullptr;
    QLabel* quality_ = nullptr;
    QLabel* latency_ = nullptr;
    QLabel* resolution_ = nullptr;
    QWidget* quickCard_ = nullptr;
    QPushButton* openScreen_ = nullptr;
    QPushButton* manageDevices_ = nullptr;
    QWidget* failure_ = nullptr;
    QLabel* failureLabel_ = nullptr;
};

}  // namespace kv
