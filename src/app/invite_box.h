#pragma once

// The card of the remote-access window that pairs a device from outside the home: it creates a
// one-time invite on the server and shows its code until the second it expires. The invite lives
// only in this box; the server keeps its own copy until it expires. Main thread only.

#include <QWidget>
#include <optional>
#include <string>

#include "platform/runtime/queue.h"
#include "platform/runtime/time.h"

class QLabel;
class QPushButton;

namespace kv {

class KorvalineServer;
class TextLabel;

class InviteBox final : public QWidget {
  public:
    static constexpr Duration kTick = std::chrono::seconds(1);
    // Who the server's security event names as the invite's maker.
    static constexpr const char* kRequester = "questo computer";

    InviteBox(KorvalineServer& server, Scheduler& scheduler, QWidget* parent = nullptr);
    ~InviteBox() override;
    InviteBox(const InviteBox&) = delete;
    InviteBox& operator=(const InviteBox&) = delete;

    // "Crea invito".
    void createInvite();
    // Forgets the invite on show: the box starts over with its button.
    void reset();

    // ---- read by tests ----
    QPushButton* createButton() const { return create_; }
    // The code on show, none while the button is.
    std::optional<std::string> shownCode() const;
    QString expiryText() const;
    bool ticking() const { return timer_.isRunning(); }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    struct Invite {
        std::string code;
        Date expires;
    };
    // One tick of the timeline: the code while its expiry is still ahead, else the button.
    void tick();

    KorvalineServer& server_;
    Scheduler& scheduler_;
    std::optional<Invite> invite_;
    RepeatingTimer timer_;
    QWidget* codeRow_;
    TextLabel* code_;
    TextLabel* until_;
    QPushButton* create_;
};

}  // namespace kv
