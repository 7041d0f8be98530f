/*
 * Builds the tray menu once, in the constructor, and from then on only rewrites it. Changes travel
 * one way: the manager's changed signal leads to refresh(), which sets the two text lines, shows
 * or hides "Disconnetti" and reports the label's state through setActive. Clicks travel the other
 * way, out through the caller's Actions or straight to the manager. An action left empty is
 * skipped, so the caller supplies only those it needs.
 */
#include "client_ui/client_menu.h"

#include <QApplication>
#include <QEvent>
#include <QMenu>

#include "client_ui/client_main_view.h"
#include "platform/system/host_helpers.h"
#include "platform/ui/peer_text.h"

namespace kv {

using client::ConnectionManager;

// The phase is tested first, so an interruption passed along with any other phase has no effect.
// Connected with no name and no interruption gives "● Connesso — " followed by kUnnamedComputer.
QString clientMenuStatus(const ConnectionManager::Phase& phase,
                         const std::optional<std::string>& name,
                         const std::optional<client::SessionInterruption>& interruption) {
    if (phase.kind != ConnectionManager::Phase::Kind::connected)
        return QStringLiteral("○ Non connesso");
    const QString computer = menuText(name.value_or(kUnnamedComputer));
    if (interruption)
        return QStringLiteral("○ ") + QString::fromStdString(interruption->headline()) +
               QStringLiteral(" — ") + computer;
    return QStringLiteral("● Connesso — ") + computer;
}

// The menu is made without a parent and the content becomes its child in the constructor, so
// deleting the menu deletes both. The caller reaches the menu to own through menu().
ClientMenuContent* ClientMenuContent::make(ConnectionManager& manager, Actions actions) {
    auto* menu = new QMenu();
    return new ClientMenuContent(manager, std::move(actions), menu);
}

ClientMenuContent::ClientMenuContent(ConnectionManager& manager, Actions actions, QMenu* menu)
    : QObject(menu), manager_(manager), actions_(std::move(actions)), menu_(menu) {
    menu_->setObjectName(QStringLiteral("clientTrayMenu"));
    // Text lines: shown, never chosen.
    menu_->addAction(QStringLiteral("Korvaline"))->setEnabled(false);
    // Both text lines start empty; the refresh at the end of the constructor fills them.
    status_ = menu_->addAction(QString());
    status_->setEnabled(false);
    interruption_ = menu_->addAction(QString());
    interruption_->setEnabled(false);
    menu_->addSeparator();
    // The identifier is captured by value because the click comes long after this call has
    // returned.
    auto windowItem = [this](const QString& title, const QString& id) {
        connect(menu_->addAction(title), &QAction::triggered, this, [this, id] {
            if (actions_.openWindow) actions_.openWindow(id);
        });
    };
    windowItem(QStringLiteral("Apri finestra"), QStringLiteral("client"));
    connect(menu_->addAction(QStringLiteral("Schermo remoto")), &QAction::triggered, this, [this] {
        openRemoteScreen(manager_, [this] {
            if (actions_.openWindow) actions_.openWindow(QStringLiteral("remote"));
        });
    });
    menu_->addSeparator();
    QAction* settings = menu_->addAction(QStringLiteral("Preferenze…"));
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    connect(settings, &QAction::triggered, this, [this] {
        if (actions_.openSettings) actions_.openSettings();
    });
    // Called at this point because the item is appended: it lands under "Preferenze…" and above
    // the separator.
    if (actions_.addUpdateItem) actions_.addUpdateItem(menu_);
    menu_->addSeparator();
    disconnect_ = menu_->addAction(QStringLiteral("Disconnetti"));
    connect(disconnect_, &QAction::triggered, this, [this] { manager_.disconnect(); });
    QAction* quit = menu_->addAction(QStringLiteral("Esci"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quit, &QAction::triggered, this, [this] {
        if (actions_.quit) actions_.quit();
    });

    connect(&manager_, &ConnectionManager::changed, this, [this](ConnectionManager::Property p) {
        using P = ConnectionManager::Property;
        // Only these properties feed the texts, the visibility or the label.
        if (p == P::phase || p == P::profiles || p == P::transientProfiles || p == P::selectedID ||
            p == P::interruption)
            refresh();
    });
    // The palette event is delivered to the application object, so the filter has to sit there.
    qApp->installEventFilter(this);
    refresh(true);
}

// The event is only observed: the base result is returned, so the application still handles it.
bool ClientMenuContent::eventFilter(QObject* watched, QEvent* event) {
    // Light or dark: the label is drawn in the panel's text colour, so it is drawn again.
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) refresh(true);
    return QObject::eventFilter(watched, event);
}

void ClientMenuContent::refresh(bool forceIcon) {
    const bool connected = manager_.phase().kind == ConnectionManager::Phase::Kind::connected;
    const std::optional<client::MacProfile> computer = viewedComputer(manager_);
    // Read only while connected, so the detail line cannot stand under "○ Non connesso".
    const std::optional<client::SessionInterruption> interruption =
        connected ? manager_.interruption() : std::nullopt;
    status_->setText(clientMenuStatus(
        manager_.phase(), computer ? std::optional(computer->name) : std::nullopt, interruption));
    interruption_->setText(interruption ? menuText(interruption->detail()) : QString());
    interruption_->setVisible(interruption.has_value());
    disconnect_->setVisible(connected);
    const bool live = sessionLive(manager_);
    // Keeps setActive for real changes. When a live session is interrupted the phase stays
    // connected but live turns false, so the label changes once; a later rename rewrites the text
    // only.
    if (!forceIcon && iconShown_ && active_ == live) return;
    active_ = live;
    iconShown_ = true;
    if (actions_.setActive) actions_.setActive(active_);
}

}  // namespace kv
