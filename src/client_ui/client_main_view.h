#pragma once

// The client role's main window: a sidebar of four sections beside the page of the chosen one,
// and the sheets the connection manager asks for while a connection is set up (the pairing code,
// a VNC password), shown over whichever page is on. Main thread only.

#include <QPointer>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>
#include <string_view>

#include "client/connection_manager.h"
#include "client_ui/client_sheets.h"
#include "platform/runtime/queue.h"

class QListWidget;
class QStackedWidget;

namespace kv {

class ConnectionPage;

enum class ClientSection { connection, screen, devices, preferences };

struct ClientSectionInfo {
    ClientSection section;
    const char* rawValue;
    const char* title;
    const char* symbol;
};
// In sidebar order.
const std::array<ClientSectionInfo, 4>& clientSections();
// None for an unknown raw value.
std::optional<ClientSection> clientSectionFromRaw(std::string_view raw);

// What every control that opens the remote screen does: not connected, it connects and stops
// there (the user asks again once the connection is up); with no stream yet it asks for one in
// the last mode (an application's context becomes the full screen); then it opens "remote".
void openRemoteScreen(client::ConnectionManager& manager, std::function<void()> openRemoteWindow);

// The computer the client's views speak of: the session's while connected, whichever is
// selected meanwhile; else the selected one.
std::optional<client::MacProfile> viewedComputer(const client::ConnectionManager& manager);
// The live session is up and not interrupted.
bool sessionLive(const client::ConnectionManager& manager);

class ClientMainView final : public QWidget {
  public:
    static constexpr int kMinimumWidth = 820;
    static constexpr int kMinimumHeight = 520;

    // The pages other parts of the window supply; the preferences are made afresh each time
    // their section is chosen.
    struct Pages {
        std::function<QWidget*(QWidget* parent)> devices;
        std::function<QWidget*(QWidget* parent)> preferences;
    };

    ClientMainView(client::ConnectionManager& manager, Scheduler& scheduler,
                   std::function<void()> openRemoteWindow, Pages pages, QWidget* parent = nullptr);

    ClientSection section() const { return section_; }
    // The sidebar's choice: "Schermo remoto" snaps back to "Connessione" and opens the screen.
    void choose(ClientSection section);

    QListWidget* sidebar() const { return sidebar_; }
    ConnectionPage* connectionPage() const { return connection_; }
    QWidget* currentPage() const;
    // The sheets while shown.
    MacPairingSheet* pairingSheet() const { return pairingSheet_; }
    MacVNCPasswordSheet* passwordSheet() const { return passwordSheet_; }

  private:
    void show(ClientSection section);
    void selectShownRow();
    void followPairingCode();
    void followPasswordRequest();

    client::ConnectionManager& manager_;
    Scheduler& scheduler_;
    std::function<void()> openRemoteWindow_;
    Pages pages_;
    ClientSection section_ = ClientSection::connection;
    QListWidget* sidebar_ = nullptr;
    QStackedWidget* detail_ = nullptr;
    ConnectionPage* connection_ = nullptr;
    QPointer<QWidget> devices_;
    QPointer<QWidget> preferences_;
    QPointer<MacPairingSheet> pairingSheet_;
    QPointer<MacVNCPasswordSheet> passwordSheet_;
    bool syncing_ = false;
};

}  // namespace kv
