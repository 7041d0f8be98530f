/*
 * Builds a widget that shows either the rows of security events or a placeholder, under a header
 * with a refresh button. Data comes back by signal: a fetch is asked of the center, and its
 * eventsChanged and isLoadingChanged signals make refreshRows and refreshLoading redraw from the
 * center's current state. The counter showing_ is the state shared by showEvent and hideEvent, and
 * it lets the end of a fetch tell whether the showing that began it is still the present one.
 */
#include "client_ui/security_log_list.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QShowEvent>
#include <QVBoxLayout>

#include "app/security_log_view.h"
#include "platform/ui/symbols.h"
#include "platform/ui/text_styles.h"
#include "security/security_center.h"

namespace kv {

SecurityLogList::SecurityLogList(SecurityCenter& security, QWidget* parent)
    : QWidget(parent), security_(security) {
    setObjectName("securityLogList");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    auto* header = new QHBoxLayout();
    auto* title = new QLabel(QStringLiteral("Registro accessi"), this);
    title->setObjectName("title");
    title->setFont(textFont(TextStyle::headline, true));
    header->addWidget(title);
    header->addStretch(1);
    refresh_ = new QPushButton(symbolIcon("arrow.clockwise"), QStringLiteral("Aggiorna"), this);
    refresh_->setObjectName("refresh");
    refresh_->setToolTip(QStringLiteral("Aggiorna (F5)"));
    connect(refresh_, &QPushButton::clicked, this, [this] { refreshByUser(); });
    header->addWidget(refresh_);
    layout->addLayout(header);
    // Qt has no pull-to-refresh; F5 is the desktop's refresh key, live while the list shows.
    auto* f5 = new QShortcut(QKeySequence(Qt::Key_F5), this, nullptr, nullptr, Qt::WindowShortcut);
    connect(f5, &QShortcut::activated, this, [this] { refreshByUser(); });

    empty_ = new QWidget(this);
    empty_->setObjectName("empty");
    auto* emptyColumn = new QVBoxLayout(empty_);
    emptyColumn->setSpacing(6);
    emptyColumn->addStretch(1);
    auto* shield = new QLabel(empty_);
    shield->setPixmap(
        symbolPixmap("shield.lefthalf.filled", 40, palette().color(QPalette::PlaceholderText), 2));
    emptyColumn->addWidget(shield, 0, Qt::AlignHCenter);
    emptyTitle_ = new QLabel(empty_);
    emptyTitle_->setObjectName("emptyTitle");
    emptyTitle_->setFont(textFont(TextStyle::title3, true));
    emptyColumn->addWidget(emptyTitle_, 0, Qt::AlignHCenter);
    auto* description = new QLabel(
        QStringLiteral("Qui compaiono accessi e tentativi di accesso ai tuoi computer."), empty_);
    description->setObjectName("emptyDescription");
    description->setWordWrap(true);
    description->setAlignment(Qt::AlignHCenter);
    setSecondaryText(description, 170);
    emptyColumn->addWidget(description);
    emptyColumn->addStretch(1);
    // The placeholder and the scroll area have the same stretch, and refreshRows shows just one of
    // them, so whichever is visible fills the space under the header.
    layout->addWidget(empty_, 1);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("events");
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(scroll_, 1);

    connect(&security_, &SecurityCenter::eventsChanged, this, [this] { refreshRows(); });
    connect(&security_, &SecurityCenter::isLoadingChanged, this, [this] { refreshLoading(); });
    // The signals tell only of changes, so what the center already holds has to be drawn once by
    // hand. Both calls need the widgets made above.
    refreshRows();
    refreshLoading();
}

void SecurityLogList::refreshByUser() { security_.refresh(); }

void SecurityLogList::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A window coming back from its minimised state is not the list opened again.
    if (event->spontaneous()) return;
    // For example, the first showing takes 1, a hide moves the counter to 2 and the next showing
    // takes 3. A fetch begun with 1 that ends now finds 3 and marks nothing.
    const std::uint64_t showing = ++showing_;
    // The center outlives the list, so the callback may run after the list is deleted. The
    // QPointer is null by then, and security_ is reached only through it once checked.
    security_.refresh([self = QPointer<SecurityLogList>(this), showing] {
        if (self && self->showing_ == showing) self->security_.markSeen();
    });
}

void SecurityLogList::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A spontaneous hide, such as minimising, keeps the number, so a fetch under way can still
    // mark the events seen.
    if (!event->spontaneous()) ++showing_;
}

void SecurityLogList::refreshLoading() {
    // This title sits inside empty_, so the loading text is seen only while there are no events.
    // With rows on screen, the disabled button is the sign of a fetch.
    emptyTitle_->setText(security_.isLoading() ? QStringLiteral("Caricamento…")
                                               : QStringLiteral("Nessun evento"));
    refresh_->setEnabled(!security_.isLoading());
}

void SecurityLogList::refreshRows() {
    const std::vector<SecurityEvent>& events = security_.events();
    empty_->setVisible(events.empty());
    scroll_->setVisible(!events.empty());
    // The old rows go with their container; nothing in them is in a handler now.
    rows_ = new QWidget(scroll_);
    rows_->setObjectName("rows");
    auto* column = new QVBoxLayout(rows_);
    column->setContentsMargins(4, 4, 4, 4);
    column->setSpacing(10);
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i > 0) {
            // Separators go before every row but the first: three events get two lines.
            auto* line = new QFrame(rows_);
            line->setFrameShape(QFrame::HLine);
            line->setFrameShadow(QFrame::Plain);
            line->setEnabled(false);
            column->addWidget(line);
        }
        column->addWidget(app::securityEventRow(events[i], rows_));
    }
    // The scroll area resizes the container to at least its own height. The stretch takes up the
    // spare room, so a few rows stay together at the top.
    column->addStretch(1);
    // Setting the widget deletes the previous container. It comes last because QScrollArea needs
    // the layout in place before it takes the widget.
    scroll_->setWidget(rows_);
}

}  // namespace kv
