/*
 * Lists the computers as clickable rows and lets the user add, choose, unpair and forget them.
 * refresh() turns the manager's profiles into plain Row values and rebuilds the widgets only if
 * these differ from the rows on screen. Clicks, menu actions and the add sheet write to the
 * manager alone, and the list follows through its changed signal. Since any change may replace the
 * rows, handlers keep a profile's id and never a reference to a row, and rowButton() finds a
 * widget by the id stored on it.
 */
#include "client_ui/devices_page.h"

#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "client/connection_manager.h"
#include "client_ui/client_main_view.h"
#include "client_ui/connection_page.h"
#include "platform/ui/peer_text.h"
#include "platform/ui/relative_time.h"
#include "platform/ui/symbols.h"
#include "platform/ui/text_styles.h"

namespace kv {

namespace {

using client::ConnectionManager;
using client::MacProfile;

// Covers the tab and the Unicode spaces, the no-break space among them. Line breaks belong to
// other categories and are not trimmed.
bool isTrimmed(QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; }

QPixmap dot(bool online, qreal ratio) {
    // The pixmap is allocated in device pixels and then told its ratio, so painting stays in
    // points: at ratio 2 it holds 16 by 16 pixels and the circle is still drawn as 8 by 8.
    QPixmap pixmap(QSize(8, 8) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap has undefined contents, and the corners outside the circle would show them.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(online ? QColor(48, 209, 88) : QColor(142, 142, 147));
    p.drawEllipse(QRectF(0, 0, 8, 8));
    return pixmap;
}

// A label that leaves the clicks to the row under it.
QLabel* rowLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

}  // namespace

// Being online outranks any date, and a computer that has never been connected has no date to
// show. The current time is a parameter, so the result depends on the arguments alone.
QString deviceStatusText(bool online, const std::optional<Date>& lastConnected, Date now) {
    if (online) return QStringLiteral("Online");
    if (!lastConnected) return QStringLiteral("Offline");
    return QStringLiteral("Ultima connessione: ") + relativeTimeText(*lastConnected, now);
}

// Only the two ends are trimmed. For a tab, a space, "ufficio" and a space, begin stops at 2 and
// end at 9, which leaves the 7 letters. If the text is all blanks, begin reaches end, the second
// loop does not run and the result is empty.
QString trimmedHost(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimmed(text.at(begin))) ++begin;
    while (end > begin && isTrimmed(text.at(end - 1))) --end;
    return text.mid(begin, end - begin);
}

// ---- add sheet ----

MacAddSheet::MacAddSheet(ConnectionManager& manager, QWidget* parent)
    : QDialog(parent), manager_(manager) {
    setObjectName(QStringLiteral("macAddSheet"));
    setWindowTitle(QStringLiteral("Aggiungi computer"));
    setWindowModality(Qt::WindowModal);
    // The sheet is deleted after it closes, whichever button closed it, so no pointer to it may be
    // used beyond that point.
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedWidth(420);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("Aggiungi computer"), this);
    title->setFont(textFont(TextStyle::headline));
    layout->addWidget(title);

    auto* form = new QFormLayout;
    name_ = new QLineEdit(this);
    name_->setObjectName(QStringLiteral("nameField"));
    name_->setAccessibleName(QStringLiteral("Nome"));
    name_->setPlaceholderText(QStringLiteral("Computer Ufficio"));
    form->addRow(QStringLiteral("Nome"), name_);
    host_ = new QLineEdit(this);
    host_->setObjectName(QStringLiteral("hostField"));
    host_->setAccessibleName(QStringLiteral("Indirizzo LAN/VPN"));
    host_->setPlaceholderText(QStringLiteral("10.8.0.12 o ufficio.vpn.internal"));
    form->addRow(QStringLiteral("Indirizzo LAN/VPN"), host_);
    layout->addLayout(form);

    auto* note = new QLabel(
        QStringLiteral("Alla prima connessione confermerai un codice di 6 cifre sul computer."),
        this);
    note->setWordWrap(true);
    note->setFont(textFont(TextStyle::caption));
    note->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(note);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Annulla"), this);
    add_ = new QPushButton(QStringLiteral("Aggiungi"), this);
    // Return presses "Aggiungi" only: Qt makes every dialog button a default candidate.
    cancel_->setAutoDefault(false);
    add_->setAutoDefault(false);
    add_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(add_);
    layout->addLayout(buttons);

    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(add_, &QPushButton::clicked, this, &MacAddSheet::add);
    // Only the address is required; the name may stay empty. The same trimming as in add()
    // decides, so blanks alone do not enable the button. The call below sets the first state,
    // because textChanged is not emitted for a field that starts empty.
    auto follow = [this] { add_->setEnabled(!trimmedHost(host_->text()).isEmpty()); };
    connect(host_, &QLineEdit::textChanged, this, follow);
    follow();
}

void MacAddSheet::add() {
    const QString host = trimmedHost(host_->text());
    // Return reaches a disabled default button too.
    if (host.isEmpty()) return;
    // The name is passed as typed and only the address is trimmed. The profile is handed over
    // before accept(), which closes the sheet and so leads to its deletion.
    manager_.addProfile(name_->text().toStdString(), host.toStdString());
    accept();
}

// ---- page ----

DevicesPage::DevicesPage(ConnectionManager& manager, QWidget* parent)
    : QWidget(parent), manager_(manager) {
    setObjectName(QStringLiteral("devicesPage"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(8);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("Dispositivi"), this);
    title->setFont(textFont(TextStyle::headline));
    header->addWidget(title);
    header->addStretch(1);
    plus_ = new QToolButton(this);
    plus_->setObjectName(QStringLiteral("addMacButton"));
    plus_->setAccessibleName(QStringLiteral("Aggiungi computer"));
    plus_->setToolTip(QStringLiteral("Aggiungi computer"));
    plus_->setIcon(symbolIcon("plus"));
    plus_->setAutoRaise(true);
    connect(plus_, &QToolButton::clicked, this, [this] { showAddSheet(); });
    header->addWidget(plus_);
    layout->addLayout(header);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::StyledPanel);
    listHost_ = new QWidget(scroll);
    list_ = new QVBoxLayout(listHost_);
    list_->setContentsMargins(4, 4, 4, 4);
    list_->setSpacing(2);
    // This stretch stays the last item for the life of the page: it pushes the rows to the top,
    // and rebuildRows() counts on it being there.
    list_->addStretch(1);
    scroll->setWidget(listHost_);
    layout->addWidget(scroll, 1);

    connect(&manager_, &ConnectionManager::changed, this, [this] { refresh(); });
    refresh();
}

// Two independent reasons make a computer online: it has the live session, even if it is reached
// from outside the local network, or it is found on the local network.
bool DevicesPage::isOnline(const MacProfile& profile) const {
    // The session's computer, whichever is chosen meanwhile.
    if (const auto session = viewedComputer(manager_);
        session && session->id == profile.id && sessionLive(manager_))
        return true;
    return manager_.isOnLocalNetwork(profile);
}

QString DevicesPage::statusText(const MacProfile& profile) const {
    return deviceStatusText(isOnline(profile), profile.lastConnected, manager_.clock().wallNow());
}

// Works on a copy of the list and hands the whole copy back, so the manager learns of the change
// through setProfiles(). The profile stays and loses only its fingerprint. An id that is not in
// the list, for instance one removed while its menu was open, changes nothing.
void DevicesPage::unpair(const QUuid& id) {
    std::vector<MacProfile> list = manager_.profiles();
    const auto found =
        std::find_if(list.begin(), list.end(), [&](const MacProfile& p) { return p.id == id; });
    if (found == list.end()) return;
    found->pinnedFingerprint.reset();
    manager_.setProfiles(std::move(list));
}

void DevicesPage::refresh() {
    const std::optional<MacProfile> selected = manager_.selectedProfile();
    std::vector<Row> rows;
    for (const MacProfile& profile : manager_.shownProfiles()) {
        Row row;
        row.id = profile.id;
        row.title = fromUtf8(profile.name);
        if (profile.vnc) row.title += QStringLiteral(" · VNC");
        row.online = isOnline(profile);
        row.status = statusText(profile);
        row.selected = selected && selected->id == profile.id;
        row.paired = profile.pinnedFingerprint.has_value();
        rows.push_back(std::move(row));
    }
    // Most changes of the model touch no row: the rows stay, with any menu open on them.
    if (built_ && rows == rows_) return;
    // The new rows must be stored first: rebuildRows() builds from rows_, and rowMenu() later
    // reads the pairing state from it. built_ lets the first call through even when there is no
    // computer to list.
    rows_ = std::move(rows);
    built_ = true;
    rebuildRows();
}

void DevicesPage::rebuildRows() {
    // Takes items from the front until only the closing stretch is left.
    while (list_->count() > 1) {
        QLayoutItem* item = list_->takeAt(0);
        if (QWidget* w = item->widget()) {
            // Deletion is deferred because this can run inside the click of the very row being
            // removed: the click selects the computer, the manager reports the change and
            // refresh() comes here. Hidden at once, the old row is neither painted nor found by
            // rowButton() while it waits.
            w->hide();
            w->deleteLater();
        }
        // takeAt() passes the layout item to the caller; deleting it does not delete the widget it
        // stood for.
        delete item;
    }
    for (std::size_t i = 0; i < rows_.size(); ++i)
        list_->insertWidget(static_cast<int>(i), makeRow(rows_[i]));
}

QWidget* DevicesPage::makeRow(const Row& row) {
    auto* button = new QPushButton(listHost_);
    button->setObjectName(QStringLiteral("deviceRow"));
    button->setProperty("profileID", row.id);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(52);
    // The button has no text of its own, as its labels are separate children, so a screen reader
    // needs the title and status here.
    button->setAccessibleName(row.title);
    button->setAccessibleDescription(row.status);
    button->setContextMenuPolicy(Qt::CustomContextMenu);
    // Copied because `row` refers to an element of rows_, which the next refresh() replaces while
    // the button's handlers may still be waiting.
    const QUuid id = row.id;
    connect(button, &QPushButton::clicked, this, [this, id] { manager_.setSelectedID(id); });
    connect(button, &QWidget::customContextMenuRequested, this,
            [this, id, button](QPoint at) { rowMenu(id)->popup(button->mapToGlobal(at)); });

    auto* layout = new QHBoxLayout(button);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->setSpacing(14);
    // The chosen computer's tile on every row, as the connection page shows it.
    auto* thumb = new MacScreenThumbnail(manager_, button);
    thumb->setAttribute(Qt::WA_TransparentForMouseEvents);
    thumb->setFixedSize(56, 36);
    layout->addWidget(thumb);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    QLabel* title = rowLabel(button);
    title->setObjectName(QStringLiteral("deviceTitle"));
    // The title contains a profile's name, which must not be read as markup.
    title->setTextFormat(Qt::PlainText);
    title->setText(row.title);
    title->setFont(textFont(TextStyle::headline));
    texts->addWidget(title);
    auto* statusLine = new QHBoxLayout;
    statusLine->setSpacing(6);
    QLabel* light = rowLabel(button);
    light->setPixmap(dot(row.online, devicePixelRatioF()));
    light->setFixedSize(8, 8);
    statusLine->addWidget(light);
    QLabel* status = rowLabel(button);
    status->setObjectName(QStringLiteral("deviceStatus"));
    status->setTextFormat(Qt::PlainText);
    status->setText(row.status);
    status->setFont(textFont(TextStyle::caption));
    status->setForegroundRole(QPalette::PlaceholderText);
    statusLine->addWidget(status);
    statusLine->addStretch(1);
    texts->addLayout(statusLine);
    layout->addLayout(texts, 1);

    if (row.selected) {
        QLabel* check = rowLabel(button);
        check->setObjectName(QStringLiteral("selectedMark"));
        check->setPixmap(symbolPixmap("checkmark.circle.fill", 18,
                                      palette().color(QPalette::Highlight), devicePixelRatioF()));
        layout->addWidget(check);
    }
    return button;
}

// After a rebuild the old row with the same id remains a child of the list until the event loop
// deletes it. It is hidden, and the isHidden() test passes over it. The result is null for an id
// without a row.
QPushButton* DevicesPage::rowButton(const QUuid& id) const {
    for (QPushButton* button : listHost_->findChildren<QPushButton*>(QStringLiteral("deviceRow")))
        if (button->property("profileID").value<QUuid>() == id && !button->isHidden())
            return button;
    return nullptr;
}

// The menu is made afresh at each request, so it offers to remove the pairing only if the row is
// paired at that moment. It deletes itself when closed, and its actions hold the id, so they still
// work if the rows are rebuilt meanwhile.
QMenu* DevicesPage::rowMenu(const QUuid& id) {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("deviceMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const auto row =
        std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.id == id; });
    if (row != rows_.end() && row->paired)
        connect(menu->addAction(QStringLiteral("Rimuovi abbinamento")), &QAction::triggered, this,
                [this, id] { unpair(id); });
    connect(menu->addAction(QStringLiteral("Dimentica")), &QAction::triggered, this,
            [this, id] { manager_.removeProfile(id); });
    return menu;
}

MacAddSheet* DevicesPage::showAddSheet() {
    // A second press while the sheet is open brings it forward and keeps what was typed, instead
    // of opening another.
    if (sheet_) {
        sheet_->raise();
        sheet_->activateWindow();
        return sheet_;
    }
    sheet_ = new MacAddSheet(manager_, window());
    // open() returns at once, without a nested event loop, so the caller receives a sheet that is
    // still on screen. Its parent is the whole window, which the sheet blocks until it closes.
    sheet_->open();
    return sheet_;
}

void DevicesPage::showEvent(QShowEvent* event) {
    // The relative dates are read again whenever the page comes into view.
    refresh();
    QWidget::showEvent(event);
}

}  // namespace kv
