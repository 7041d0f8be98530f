#pragma once

// The server role's status window ("status": what the server is doing, how to reach it, its
// security log) and help window ("help": how a device pairs and then reaches this computer).
// Main thread only; the server outlives both.

#include <QWidget>

#include "app/server_status.h"

class QGridLayout;
class QLabel;

namespace kv {
class KorvalineServer;
}

namespace kv::app {

class SecurityLogView;

// The round badge of the state: its colour, a glow while a device is in control, the symbol.
class StateBadge final : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kSize = 44;
    explicit StateBadge(QWidget* parent = nullptr);
    void set(BadgeColour colour, bool glowing, const char* symbol);
    BadgeColour colour() const { return colour_; }
    bool glowing() const { return glowing_; }
    const char* symbol() const { return symbol_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    BadgeColour colour_ = BadgeColour::blue;
    bool glowing_ = false;
    const char* symbol_ = "desktopcomputer";
};

class StatusView final : public QWidget {
    Q_OBJECT

  public:
    explicit StatusView(KorvalineServer& server, QWidget* parent = nullptr);

    // Shows a snapshot; the server's changes call it with the current one.
    void render(const ServerStatus& status);

    StateBadge* badge() const { return badge_; }
    SecurityLogView* securityLog() const { return log_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void refresh();

    KorvalineServer& server_;
    StateBadge* badge_;
    QLabel* name_;
    QLabel* state_;
    QGridLayout* grid_;
    QLabel* port_;
    QLabel* addresses_;
    QLabel* deviceLabel_;
    QLabel* device_;
    QLabel* streamLabel_;
    QLabel* stream_;
    QLabel* performanceLabel_;
    QLabel* performance_;
    SecurityLogView* log_;
};

class HelpView final : public QWidget {
    Q_OBJECT

  public:
    explicit HelpView(KorvalineServer& server, QWidget* parent = nullptr);

  private:
    void refresh();

    KorvalineServer& server_;
    QLabel* addresses_;
};

}  // namespace kv::app
