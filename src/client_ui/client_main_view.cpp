/*
 * Builds the client's main window content, a sidebar of sections beside a stack of pages, and
 * opens the sheets that the connection asks for. A click on a row goes through choose(), which
 * either shows a page or, for the remote screen, acts on the connection while the connection page
 * stays in view. section_ is the truth about what is shown, and the sidebar is set from it with
 * syncing_ raised so that this does not count as a click. The sheets follow the manager's state:
 * they open, close and get replaced as its pairing code and password request change.
 */
#include "client_ui/client_main_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/brand.h"
#include "client_ui/client_sheets.h"
#include "client_ui/connection_page.h"
#include "platform/ui/symbols.h"
#include "platform/ui/text_styles.h"

namespace kv {

namespace {

using Kind = client::ConnectionManager::Phase::Kind;
using Property = client::ConnectionManager::Property;

// The order matters: rows are added in this order and a clicked row is looked up here by its
// index.
constexpr std::array<ClientSectionInfo, 4> kSections{{
    {ClientSection::connection, "connection", "Connessione", "display"},
    {ClientSection::screen, "screen", "Schermo remoto", "macwindow"},
    {ClientSection::devices, "devices", "Dispositivi", "ipad.and.iphone"},
    {ClientSection::preferences, "preferences", "Preferenze", "gearshape"},
}};

// The enumerator's value is the row, so the enumerators must keep the same order as kSections.
int rowOf(ClientSection section) { return static_cast<int>(section); }

}  // namespace

const std::array<ClientSectionInfo, 4>& clientSections() { return kSections; }

// Compares the raw name exactly, case included; an unknown name gives nothing and leaves the
// choice to the caller.
std::optional<ClientSection> clientSectionFromRaw(std::string_view raw) {
    for (const auto& info : kSections)
        if (raw == info.rawValue) return info.section;
    return std::nullopt;
}

// Without a connection this only starts connecting, and the window is not opened by this call.
// Once connected, a stream already requested is kept as it is, and the window is opened either
// way.
void openRemoteScreen(client::ConnectionManager& manager, std::function<void()> openRemoteWindow) {
    if (manager.phase().kind != Kind::connected) {
        manager.connect();
        return;
    }
    if (!manager.isStreamRequested()) {
        StreamMode mode = manager.settings().lastMode();
        // No app is passed below, so the last mode cannot be repeated when it was the one for a
        // single app.
        if (mode == StreamMode::appContext) mode = StreamMode::fullScreen;
        manager.startStream(mode, std::nullopt);
    }
    if (openRemoteWindow) openRemoteWindow();
}

// While connected, the computer of the session goes before the one selected in the list, since the
// selection can move on to another. If that profile is not to be had, the selected one is the
// answer.
std::optional<client::MacProfile> viewedComputer(const client::ConnectionManager& manager) {
    if (manager.phase().kind == Kind::connected && manager.connectingProfileID())
        if (auto session = manager.shownProfile(*manager.connectingProfileID())) return session;
    return manager.selectedProfile();
}

// The phase alone does not tell: it can still be connected while a lost connection is being
// restored.
bool sessionLive(const client::ConnectionManager& manager) {
    return manager.phase().kind == Kind::connected && !manager.interruption();
}

ClientMainView::ClientMainView(client::ConnectionManager& manager, Scheduler& scheduler,
                               std::function<void()> openRemoteWindow, Pages pages, QWidget* parent)
    : QWidget(parent),
      manager_(manager),
      scheduler_(scheduler),
      openRemoteWindow_(std::move(openRemoteWindow)),
      pages_(std::move(pages)) {
    setObjectName(QStringLiteral("clientMainView"));
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* split = new QSplitter(Qt::Horizontal, this);
    split->setChildrenCollapsible(false);
    layout->addWidget(split);

    auto* side = new QWidget(split);
    side->setMinimumWidth(190);
    auto* sideColumn = new QVBoxLayout(side);
    sideColumn->setContentsMargins(0, 10, 0, 0);
    sideColumn->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 0, 16, 6);
    header->setSpacing(10);
    header->addWidget(new BrandMark(26, true, side), 0, Qt::AlignVCenter);
    auto* name = new QLabel(QStringLiteral("Korvaline"), side);
    name->setFont(textFont(TextStyle::headline, true));
    header->addWidget(name, 0, Qt::AlignVCenter);
    header->addStretch(1);
    sideColumn->addLayout(header);
    sidebar_ = new QListWidget(side);
    sidebar_->setObjectName(QStringLiteral("sidebar"));
    sidebar_->setFrameShape(QFrame::NoFrame);
    sidebar_->setIconSize(QSize(18, 18));
    for (const auto& info : kSections) {
        auto* item = new QListWidgetItem(symbolIcon(info.symbol), QString::fromUtf8(info.title));
        item->setSizeHint(QSize(0, 30));
        sidebar_->addItem(item);
    }
    sideColumn->addWidget(sidebar_, 1);

    detail_ = new QStackedWidget(split);
    // The second callback looks at openRemoteWindow_ when it is called, so an empty function is
    // simply skipped.
    connection_ = new ConnectionPage(
        manager_, [this] { choose(ClientSection::devices); },
        [this] {
            if (openRemoteWindow_) openRemoteWindow_();
        },
        detail_);
    detail_->addWidget(connection_);
    split->addWidget(side);
    split->addWidget(detail_);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({210, kMinimumWidth - 210});

    // Selected before the signal is connected, so building the view does not count as a choice by
    // the user.
    sidebar_->setCurrentRow(rowOf(section_));
    connect(sidebar_, &QListWidget::currentRowChanged, this, [this](int row) {
        // Ignores rows set by the code itself, and the -1 that Qt reports when no row is current.
        if (syncing_ || row < 0 || row >= static_cast<int>(kSections.size())) return;
        choose(kSections[static_cast<std::size_t>(row)].section);
    });

    connect(&manager_, &client::ConnectionManager::changed, this, [this](Property p) {
        if (p == Property::pairingCode) followPairingCode();
        if (p == Property::passwordRequest) followPasswordRequest();
    });
    // A code or request that was there before this view existed sends no further change, so both
    // are checked once here.
    followPairingCode();
    followPasswordRequest();
}

QWidget* ClientMainView::currentPage() const { return detail_->currentWidget(); }

void ClientMainView::choose(ClientSection section) {
    if (section == ClientSection::screen) {
        show(ClientSection::connection);
        // A click selects its row only after the row became current, so the row shown is
        // chosen again once the click is over.
        scheduler_.mainQueue().post([view = QPointer<ClientMainView>(this)] {
            // The view may be destroyed before the queue gets to this; the QPointer is null then.
            if (view) view->selectShownRow();
        });
        // Comes after show(), so the connection page is already in place when the connection
        // starts to change.
        openRemoteScreen(manager_, openRemoteWindow_);
        return;
    }
    show(section);
}

void ClientMainView::show(ClientSection section) {
    // Must be compared before section_ takes the new value.
    const bool again = section == section_;
    section_ = section;
    selectShownRow();
    switch (section) {
        case ClientSection::connection:
        case ClientSection::screen:
            detail_->setCurrentWidget(connection_);
            break;
        case ClientSection::devices:
            // Made on the first visit and kept afterwards, so the page holds its state between
            // visits. With no factory the page in view stays.
            if (!devices_ && pages_.devices) {
                devices_ = pages_.devices(detail_);
                detail_->addWidget(devices_);
            }
            if (devices_) detail_->setCurrentWidget(devices_);
            break;
        case ClientSection::preferences:
            // Choosing the section already shown keeps the form, and with it whatever is being
            // edited.
            if (again && preferences_) break;
            // A fresh form each time the section is chosen: it reads its settings anew.
            if (preferences_) {
                detail_->removeWidget(preferences_);
                // Deleted later, as the call may come from an event that the old form is still
                // handling.
                preferences_->deleteLater();
            }
            if (pages_.preferences) {
                preferences_ = pages_.preferences(detail_);
                detail_->addWidget(preferences_);
                detail_->setCurrentWidget(preferences_);
            }
            break;
    }
}

// Moving the current row emits currentRowChanged at once; without the flag the handler would take
// it for a click and call choose().
void ClientMainView::selectShownRow() {
    syncing_ = true;
    sidebar_->setCurrentRow(rowOf(section_));
    syncing_ = false;
}

void ClientMainView::followPairingCode() {
    if (!manager_.pairingCode()) {
        // The manager ended the pairing: the sheet goes without a second disconnect.
        if (pairingSheet_) {
            MacPairingSheet* sheet = pairingSheet_;
            // Cleared before close(), because closing emits finished, and the handler below does
            // nothing once the pointer no longer matches.
            pairingSheet_ = nullptr;
            sheet->close();
            sheet->deleteLater();
        }
        return;
    }
    // A code that changes while the sheet is open does not open a second one.
    if (pairingSheet_) return;
    auto* sheet = new MacPairingSheet(manager_, this);
    pairingSheet_ = sheet;
    // Closed any other way (Escape, the window's close button) while the code still shows.
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        if (pairingSheet_ != sheet) return;
        // Cleared before the disconnect, so that a pairing code change it causes finds no sheet
        // left to close.
        pairingSheet_ = nullptr;
        sheet->deleteLater();
        if (manager_.pairingCode()) manager_.disconnect();
    });
    sheet->open();
}

void ClientMainView::followPasswordRequest() {
    const auto& request = manager_.passwordRequest();
    // A request for another computer replaces the sheet: with A's sheet open and a request for B,
    // A's is rejected here and B's is made below. The same computer keeps its sheet, along with
    // what was typed.
    if (passwordSheet_ && (!request || request->id != passwordSheet_->profile().id)) {
        MacVNCPasswordSheet* sheet = passwordSheet_;
        // Cleared before reject(); otherwise the finished handler would withdraw the new request
        // that has just come in.
        passwordSheet_ = nullptr;
        sheet->reject();
        sheet->deleteLater();
    }
    if (!request || passwordSheet_) return;
    auto* sheet = new MacVNCPasswordSheet(manager_, scheduler_, *request, this);
    passwordSheet_ = sheet;
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        if (passwordSheet_ != sheet) return;
        passwordSheet_ = nullptr;
        sheet->deleteLater();
        // Reached only when the sheet finished by itself, accepted or not: the request is then
        // done with, and clearing it keeps the sheet from opening again.
        manager_.setPasswordRequest(std::nullopt);
    });
    sheet->open();
}

}  // namespace kv
