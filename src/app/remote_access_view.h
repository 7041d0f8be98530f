#pragma once

// The window "Accesso da fuori casa" of the server role: switching on access from outside the
// home network and watching its checks, the rules to create by hand on the router, the VPN
// alternative, keep-awake, the protections and, once the computer is reachable, the final test
// and the invite box. It keeps no state of its own: every change of the remote-access manager
// redraws it, and its buttons call the manager. Main thread only.

#include <QPointer>
#include <QScrollArea>
#include <array>
#include <functional>
#include <string>

#include "platform/runtime/queue.h"
#include "remote_access/remote_access_manager.h"

class QCheckBox;
class QGridLayout;
class QLabel;
class QPushButton;

namespace kv {

class Card;
class InviteBox;
class KorvalineServer;
class TextLabel;

class RemoteAccessView final : public QScrollArea {
  public:
    using OpenURL = std::function<void(const std::string&)>;

    static constexpr const char* kTitle = "Accesso da fuori casa";
    static constexpr int kWidth = 620;
    static constexpr int kHeight = 700;
    // The VPN's download page for this platform.
    static constexpr const char* kVpnDownloadPage = "https://tailscale.com/download/linux";
    // The QUIC port the mobile-network rule forwards to, whatever port TCP ended up on.
    static constexpr std::uint16_t kQuicPort = remote_access::RemoteAccessManager::kPeerPort;
    static constexpr Duration kRelativeRefresh = std::chrono::seconds(1);

    // `openURL` hands addresses to the desktop; empty: the desktop's handler (xdg-open's choice).
    RemoteAccessView(KorvalineServer& server, Scheduler& scheduler, OpenURL openURL = {},
                     QWidget* parent = nullptr);
    ~RemoteAccessView() override;
    RemoteAccessView(const RemoteAccessView&) = delete;
    RemoteAccessView& operator=(const RemoteAccessView&) = delete;

    // The window of its own that the onboarding opens: made once, then shown again as it was.
    // It lives as long as the server.
    static void showWindow(KorvalineServer& server, Scheduler& scheduler);
    // That window once made, none before.
    static RemoteAccessView* shownWindow();

    // The address "Apri il pannello del router" opens, none while the button is hidden.
    static std::optional<std::string> routerPanelAddress(const std::optional<std::string>& gateway);

    // ---- read by tests ----
    // The invite box on show, none while the final test is hidden.
    InviteBox* inviteBox() const { return inviteBox_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    using Step = remote_access::RemoteAccessManager::Step;
    struct StepRow {
        QLabel* icon;
        QWidget* spinner;
        TextLabel* text;
    };
    struct Grid {
        TextLabel* externalPort;
        TextLabel* localIP;
        TextLabel* internalPort;
        TextLabel* tip;
    };

    static QPointer<RemoteAccessView>& windowSlot();
    remote_access::RemoteAccessManager* manager() const;
    void build();
    QWidget* buildHeader();
    Card* buildChecks();
    Card* buildRouterCard();
    Card* buildMobileCard();
    Card* buildVpnCard();
    Card* buildKeepAwakeCard();
    Card* buildProtectionsCard();
    Card* buildFinalTestCard();
    Grid addGrid(Card* card, const QString& menuItem, const QString& protocol);
    // Redraws everything from the manager and the server.
    void sync();
    void syncStep(Step step, const remote_access::RemoteAccessManager::StepState& state);
    void updateRelativeLines();

    // The buttons' actions.
    void switchOn();
    // A check pass started after the current action returns, as a main-thread task.
    void recheck();

    KorvalineServer& server_;
    Scheduler& scheduler_;
    OpenURL openURL_;
    QPointer<remote_access::RemoteAccessManager> manager_;

    QWidget* column_ = nullptr;
    QPushButton* switchOn_ = nullptr;
    QPushButton* switchOff_ = nullptr;
    QPushButton* recheck_ = nullptr;
    std::array<StepRow, 6> steps_{};
    Card* routerCard_ = nullptr;
    Grid routerGrid_{};
    QPushButton* routerPanel_ = nullptr;
    Card* mobileCard_ = nullptr;
    Grid mobileGrid_{};
    Card* vpnCard_ = nullptr;
    Card* keepAwakeCard_ = nullptr;
    QCheckBox* keepAwake_ = nullptr;
    Card* finalTestCard_ = nullptr;
    TextLabel* lastPunch_ = nullptr;
    TextLabel* lastPublished_ = nullptr;
    InviteBox* inviteBox_ = nullptr;
    RepeatingTimer relativeTimer_;
};

}  // namespace kv
