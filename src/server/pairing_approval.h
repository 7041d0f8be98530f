#pragma once

// The floating panel that asks the person at this computer to let a device in: a new device that
// wants to pair, or a device that wants to take over control from the one using the computer now.
// One panel per process (PairingApproval::shared()), one pending request at a time. Main thread
// only.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/lifetime.h"
#include "platform/runtime/queue.h"
#include "server/session_services.h"

class QLabel;
class QPushButton;

namespace kv {

class PairingApproval;

// The panel's content: symbol, headline, explanation, code, fingerprint and the two buttons.
class PairingApprovalView : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kWidth = 440;
    static constexpr int kMargin = 28;
    static constexpr int kSpacing = 18;

    // onDecision: true for "Consenti", false for "Rifiuta".
    PairingApprovalView(const ApprovalPanel::Kind& kind, const std::string& deviceName,
                        const std::string& code, const std::string& fingerprint,
                        std::function<void(bool)> onDecision, QWidget* parent = nullptr);

    QPushButton* refuseButton() const { return refuse_; }
    QPushButton* approveButton() const { return approve_; }

  private:
    QPushButton* refuse_ = nullptr;
    QPushButton* approve_ = nullptr;
};

class PairingApproval : public QObject, public ApprovalPanel {
    Q_OBJECT
  public:
    using Decide = std::function<void(Decision)>;

    static constexpr const char* kLogFile = "permissions.log";

    // The process's one panel, bound to the main thread's event loop. Call it first on the main
    // thread once the QApplication exists.
    static PairingApproval& shared();

    // For tests: a panel whose time limits run on `scheduler`.
    explicit PairingApproval(Scheduler& scheduler);
    ~PairingApproval() override;
    PairingApproval(const PairingApproval&) = delete;
    PairingApproval& operator=(const PairingApproval&) = delete;

    // Shows the panel for one request, or answers `decide` with `cancelled` at once when another
    // request is pending (which then stays as it is). `decide` is called exactly once, on the
    // main thread.
    void present(Request request) override;
    void present(const Kind& kind, const std::string& deviceName, const std::string& code,
                 const std::string& fingerprint, Owner owner, Decide decide);
    // The view's decision: logs it and finishes the request with approved or rejected.
    void recordDecision(bool approved);
    // Ends the pending request with `decision`; when none is pending it only closes the panel.
    void finish(Decision decision) override;

    bool isPending() const { return static_cast<bool>(decide_); }
    Owner owner() const override { return owner_; }
    // The open panel (a top-level window), or null.
    QWidget* panel() const { return panel_; }
    PairingApprovalView* view() const;

    // Presses "Consenti" (true) or "Rifiuta" (false) as a click would, without an input event.
    // False when no panel is open.
    bool pressForTest(bool approve);

  private:
    void openPanel(const Kind& kind, const std::string& deviceName, const std::string& code,
                   const std::string& fingerprint);
    void closePanel();

    Scheduler& scheduler_;
    QPointer<QWidget> panel_;
    Decide decide_;
    Owner owner_ = nullptr;
    TimerHandle timeout_;
    bool takeOver_ = false;
    std::string deviceName_;
    // Timer tasks hold only a weak reference, so they do nothing once this is gone.
    Lifetime<PairingApproval> self_{this};
};

const char* toString(ApprovalPanel::Decision decision);

}  // namespace kv
