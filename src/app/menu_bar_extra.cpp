/*
 * Builds the server's tray menu and keeps its texts and icon in step with the server, the
 * preferences and the permissions. The constructor makes the items in display order, connects the
 * signals, then fills in the texts and draws the first icon. From then on signals lead to the
 * refresh functions, which read the current state afresh instead of taking values from the signal.
 * The user's choices and each new icon go out through the callbacks in Actions; an empty callback
 * is skipped.
 */
#include "app/menu_bar_extra.h"

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QMenu>
#include <QPixmap>

#include "app/status_image.h"
#include "platform/ui/peer_text.h"
#include "server/korvaline_server.h"
#include "server/permissions.h"
#include "server/preferences.h"

namespace kv::app {

MenuBarExtra* MenuBarExtra::make(KorvalineServer& server, Preferences& prefs,
                                 Permissions& permissions, Actions actions) {
    auto* menu = new QMenu();
    // The menu is the parent of the new object, so deleting the menu deletes both. The menu itself
    // has no parent here and needs an owner.
    return new MenuBarExtra(server, prefs, permissions, std::move(actions), menu);
}

MenuBarExtra::MenuBarExtra(KorvalineServer& server, Preferences& prefs, Permissions& permissions,
                           Actions actions, QMenu* menu)
    : QObject(menu),
      server_(server),
      prefs_(prefs),
      permissions_(permissions),
      actions_(std::move(actions)),
      menu_(menu) {
    menu_->setObjectName("trayMenu");
    // Text lines: shown, never chosen.
    status_ = menu_->addAction(QString());
    status_->setEnabled(false);
    streaming_ = menu_->addAction(QString());
    streaming_->setEnabled(false);
    setup_ = menu_->addAction(QStringLiteral("⚠︎ Completa la configurazione…"));
    connect(setup_, &QAction::triggered, this, [this] {
        if (actions_.completeSetup) actions_.completeSetup();
    });
    menu_->addSeparator();
    QAction* settings = menu_->addAction(QStringLiteral("Preferenze…"));
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    connect(settings, &QAction::triggered, this, [this] {
        if (actions_.openSettings) actions_.openSettings();
    });
    // The id is captured by value because the handler runs long after this constructor has
    // returned.
    auto windowItem = [this](const QString& title, const QString& id) {
        QAction* item = menu_->addAction(title);
        connect(item, &QAction::triggered, this, [this, id] {
            if (actions_.openWindow) actions_.openWindow(id);
        });
        return item;
    };
    // Made without a title: the refreshMenu call at the end of the constructor sets it.
    remote_ = windowItem(QString(), QStringLiteral("remote-access"));
    windowItem(QStringLiteral("Mostra stato"), QStringLiteral("status"));
    windowItem(QStringLiteral("Aiuto"), QStringLiteral("help"));
    // The updater's item, between the windows and the separator above "Esci".
    if (actions_.addUpdateItem) actions_.addUpdateItem(menu_);
    menu_->addSeparator();
    QAction* quit = menu_->addAction(QStringLiteral("Esci"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quit, &QAction::triggered, this, [this] {
        if (actions_.quit) actions_.quit();
    });

    const auto menuChanged = [this] { refreshMenu(); };
    const auto iconChanged = [this] { refreshIcon(); };
    connect(&server_, &KorvalineServer::stateChanged, this, menuChanged);
    connect(&server_, &KorvalineServer::clientNameChanged, this, [this] {
        refreshMenu();
        refreshIcon();
    });
    connect(&server_, &KorvalineServer::suspendedUntilChanged, this, [this] {
        refreshMenu();
        refreshIcon();
    });
    connect(&server_, &KorvalineServer::streamTitleChanged, this, menuChanged);
    connect(&server_, &KorvalineServer::accessRequesterChanged, this, iconChanged);
    connect(&server_, &KorvalineServer::blinkOnChanged, this, iconChanged);
    connect(&prefs_, &Preferences::showStatusInMenubarChanged, this, iconChanged);
    connect(&permissions_, &Permissions::screenRecordingChanged, this, menuChanged);
    connect(&permissions_, &Permissions::accessibilityChanged, this, menuChanged);
    connect(&permissions_, &Permissions::canPostEventsChanged, this, menuChanged);
    // On the application object the filter sees the events of every object in the main thread,
    // hence the check of `watched` in eventFilter.
    qApp->installEventFilter(this);
    refreshMenu();
    refreshIcon(true);
}

bool MenuBarExtra::eventFilter(QObject* watched, QEvent* event) {
    // Light or dark: the icon is drawn in the panel's text colour, so it is drawn again.
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) {
        forgetMenuBarStatusImages();
        // The flags have not changed, so without force refreshIcon would return early and leave
        // the old colour.
        refreshIcon(true);
    }
    return QObject::eventFilter(watched, event);
}

void MenuBarExtra::refreshMenu() {
    const ServerStatus status = ServerStatus::of(server_);
    status_->setText(kv::menuText(menuStatusLine(status)));
    streaming_->setVisible(status.streamTitle.has_value());
    if (status.streamTitle)
        streaming_->setText(kv::menuText(QStringLiteral("In streaming: ") +
                                         QString::fromStdString(*status.streamTitle)));
    setup_->setVisible(!permissions_.complete());
    watchRemoteAccess();
    refreshRemoteTitle();
}

// remoteAccess() can be null when the menu is built, so each refreshMenu tries again until there
// is a manager. The flag then ends the retries and prevents a second connection, which would run
// the handler twice for one change.
void MenuBarExtra::watchRemoteAccess() {
    if (watchingRemote_) return;
    remote_access::RemoteAccessManager* remote = server_.remoteAccess();
    if (!remote) return;
    connect(remote, &remote_access::RemoteAccessManager::enabledChanged, this,
            [this] { refreshRemoteTitle(); });
    watchingRemote_ = true;
}

// With no manager the access counts as off: the title ends in dots, not a tick.
void MenuBarExtra::refreshRemoteTitle() {
    remote_access::RemoteAccessManager* remote = server_.remoteAccess();
    remote_->setText(remote && remote->enabled() ? QStringLiteral("Accesso da fuori casa ✓")
                                                 : QStringLiteral("Accesso da fuori casa…"));
}

void MenuBarExtra::refreshIcon(bool force) {
    const std::optional<TrayFlags> flags =
        trayFlags(ServerStatus::of(server_), prefs_.showStatusInMenubar());
    // A signal that leaves the flags as they were draws nothing. iconShown_ is needed because
    // empty flags are a valid value (the plain icon) and could not be told from nothing drawn yet.
    // The text colour is not compared, so a palette change has to force the redraw.
    if (!force && iconShown_ && flags == shownFlags_) return;
    shownFlags_ = flags;
    iconShown_ = true;
    const QColor ink = QApplication::palette().color(QPalette::WindowText);
    const QImage image =
        flags ? menuBarStatusImage(flags->connected, flags->blinkPhase, flags->requesting)
              : menuBarIcon(ink);
    if (actions_.setIcon) actions_.setIcon(QIcon(QPixmap::fromImage(image)));
}

}  // namespace kv::app
