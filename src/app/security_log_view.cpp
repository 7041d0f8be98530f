/*
 * Shows a SecurityMonitor's blocked addresses, cloud status and recent events in one panel. The
 * constructor builds the fixed widgets, connects one refresh to each of three monitor signals,
 * then runs all three once so that the panel is filled before a signal arrives. A refresh reads
 * the monitor again instead of taking data from its signal, and the event refresh builds a new set
 * of rows. Those rows sit in a scroll area that works out its height hint again when its content
 * or width changes.
 */
#include "app/security_log_view.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/ui/peer_text.h"
#include "platform/ui/symbols.h"
#include "platform/ui/text_styles.h"
#include "security/security_monitor.h"

namespace kv::app {

namespace {

// Green marks what was let in, a granted access or a paired device; orange marks the other kinds.
const QColor kGreen(48, 209, 88);
const QColor kOrange(255, 159, 10);

struct KindLook {
    const char* symbol;
    QColor colour;
};

// There is no default label, so compilers that warn about unhandled enumerators point here when a
// kind is added. A burst leaves the switch and takes the final return.
KindLook lookOf(SecurityEvent::Kind kind) {
    switch (kind) {
        case SecurityEvent::Kind::accessGranted:
            return {"checkmark.shield.fill", kGreen};
        case SecurityEvent::Kind::devicePaired:
            return {"iphone.badge.checkmark", kGreen};
        case SecurityEvent::Kind::pairingRejected:
            return {"hand.raised.fill", kOrange};
        case SecurityEvent::Kind::authFailed:
            return {"exclamationmark.shield.fill", kOrange};
        case SecurityEvent::Kind::unauthenticated:
            return {"questionmark.diamond.fill", kOrange};
        case SecurityEvent::Kind::blocked:
            return {"nosign", kOrange};
        case SecurityEvent::Kind::burst:
            break;
    }
    return {"bolt.shield.fill", kOrange};
}

// Event texts come from peers: shown as they are, never as markup.
QLabel* wrappedLabel(std::string_view text, QWidget* parent) {
    QLabel* label = kv::plainLabel(text, parent);
    // Wrapping makes a label's height depend on its width, which is why the list has to ask its
    // rows for heightForWidth.
    label->setWordWrap(true);
    return label;
}

// Scales the point size, so the base font must have one: a font set in pixels reports -1. From 12
// points, a factor of 0.85 gives 10.2.
QFont scaledFont(const QFont& base, qreal factor, bool semibold = false) {
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * factor);
    if (semibold) font.setWeight(QFont::DemiBold);
    return font;
}

// The event list: as tall as its rows up to its maximum height. QScrollArea keeps the size of its
// first content as its hint and tells no layout when the content changes, so a window opened on
// an empty log kept the list at its bare minimum once events came.
class EventList final : public QScrollArea {
  public:
    using QScrollArea::QScrollArea;
    void setRows(QWidget* rows) {
        setWidget(rows);  // deletes the rows it replaces
        updateGeometry();
    }
    QSize sizeHint() const override {
        // Only the height is replaced below; the width, and the whole hint while there are no
        // rows, stay those of QScrollArea.
        QSize hint = QScrollArea::sizeHint();
        if (const QWidget* rows = widget()) {
            // A viewport without a width yet gives nothing to wrap to, so the rows' preferred
            // width stands in.
            const int width =
                viewport()->width() > 0 ? viewport()->width() : rows->sizeHint().width();
            const int height =
                rows->hasHeightForWidth() ? rows->heightForWidth(width) : rows->sizeHint().height();
            // With no frame and a maximum of 260, rows 90 high give a hint of 90, and rows 400
            // high give 260 and scroll.
            hint.setHeight(std::min(height + 2 * frameWidth(), maximumHeight()));
        }
        return hint;
    }

  protected:
    // Wrapped rows are shorter once the list has its real width.
    void resizeEvent(QResizeEvent* event) override {
        QScrollArea::resizeEvent(event);
        // Height changes are ignored: they do not alter the wrapping, and answering them would ask
        // for another layout after each one.
        if (event->size().width() != event->oldSize().width()) updateGeometry();
    }
};

}  // namespace

QWidget* securityEventRow(const SecurityEvent& event, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName("securityEvent");
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    const KindLook look = lookOf(event.kind);
    auto* icon = new QLabel(row);
    // The symbol's name is kept as the object name, since the pixmap cannot tell which one it was
    // made from.
    icon->setObjectName(QString::fromLatin1(look.symbol));
    icon->setPixmap(kv::symbolPixmap(look.symbol, 16, look.colour, 2));
    // A fixed width lines up the texts of all rows, however wide each symbol is.
    icon->setFixedWidth(18);
    icon->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* title = wrappedLabel(event.title, row);
    title->setObjectName("title");
    title->setFont(scaledFont(row->font(), 0.95, true));
    auto* body = wrappedLabel(event.body, row);
    body->setObjectName("body");
    body->setFont(scaledFont(row->font(), 0.85));
    setSecondaryText(body);
    // Seconds become whole milliseconds, so 1.5 gives 1500; the result is in local time.
    const QDateTime when =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(event.date.since1970() * 1000));
    const QLocale locale;
    auto* date = new QLabel(locale.toString(when.date(), QStringLiteral("d MMM yyyy")) +
                                QStringLiteral(", ") +
                                locale.toString(when.time(), QStringLiteral("HH:mm:ss")),
                            row);
    date->setObjectName("date");
    date->setFont(scaledFont(row->font(), 0.8));
    setSecondaryText(date, kTertiaryAlpha);
    texts->addWidget(title);
    texts->addWidget(body);
    texts->addWidget(date);
    // The stretch hands the texts all the width the icon leaves, and they wrap within it.
    layout->addLayout(texts, 1);
    return row;
}

SecurityLogView::SecurityLogView(SecurityMonitor& monitor, QWidget* parent)
    : QWidget(parent), monitor_(monitor) {
    setObjectName("securityLog");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);

    auto* header = new QHBoxLayout();
    auto* shield = new kv::SymbolLabel("shield.lefthalf.filled", 16, std::nullopt, this);
    auto* heading = new QLabel(QStringLiteral("Registro di sicurezza"), this);
    heading->setObjectName("heading");
    heading->setFont(scaledFont(font(), 1.0, true));
    header->addWidget(shield);
    header->addWidget(heading);
    header->addStretch(1);
    unblock_ = new QPushButton(this);
    unblock_->setObjectName("unblock");
    // The click only changes the monitor; the button itself is updated in refreshBlocks.
    connect(unblock_, &QPushButton::clicked, this, [this] { monitor_.clearBlocks(); });
    header->addWidget(unblock_);
    layout->addLayout(header);

    cloud_ = wrappedLabel({}, this);
    cloud_->setObjectName("cloud");
    cloud_->setFont(scaledFont(font(), 0.85));
    setSecondaryText(cloud_);
    layout->addWidget(cloud_);

    empty_ = new QLabel(QStringLiteral("Nessun evento."), this);
    empty_->setObjectName("empty");
    setSecondaryText(empty_);
    layout->addWidget(empty_);
    scroll_ = new EventList(this);
    scroll_->setObjectName("events");
    // The rows are resized to the viewport's width, so their labels wrap instead of running past
    // an edge that has no scroll bar.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // EventList::sizeHint reads this maximum back as its upper limit.
    scroll_->setMaximumHeight(kMaxListHeight);
    layout->addWidget(scroll_);

    connect(&monitor_, &SecurityMonitor::blockedAddressesChanged, this,
            [this] { refreshBlocks(); });
    connect(&monitor_, &SecurityMonitor::cloudStatusChanged, this, [this] { refreshCloud(); });
    connect(&monitor_, &SecurityMonitor::recentChanged, this, [this] { refreshEvents(); });
    // These come last because they use the widgets above without checking for null.
    refreshBlocks();
    refreshCloud();
    refreshEvents();
}

void SecurityLogView::refreshBlocks() {
    // Expired blocks count until cleared: the button clears them too.
    const auto count = static_cast<qlonglong>(monitor_.blockedCount());
    unblock_->setVisible(count > 0);
    unblock_->setText(QStringLiteral("Sblocca %1 indirizzi").arg(count));
}

void SecurityLogView::refreshCloud() {
    cloud_->setText(QStringLiteral("Il cloud: ") + QString::fromStdString(monitor_.cloudStatus()));
}

void SecurityLogView::refreshEvents() {
    const std::vector<SecurityEvent>& recent = monitor_.recent();
    empty_->setVisible(recent.empty());
    scroll_->setVisible(!recent.empty());
    // Made without a parent: setRows hands it to the scroll area, which owns it from then on.
    auto* rows = new QWidget();
    auto* column = new QVBoxLayout(rows);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    // The first entries are taken unsorted, so the newest are shown only as long as the monitor
    // lists them first. 80 events give 50 rows, 3 give 3.
    const auto shown = std::min<std::size_t>(recent.size(), kMaxRows);
    for (std::size_t i = 0; i < shown; ++i) column->addWidget(securityEventRow(recent[i], rows));
    column->addStretch(1);
    // The member has the base type because EventList is local to this source; the constructor
    // creates an EventList, so the cast holds.
    static_cast<EventList*>(scroll_)->setRows(rows);
    // setRows has just deleted the widget this pointed to, so it must be renewed here.
    rows_ = rows;
    rowCount_ = static_cast<int>(shown);
}

}  // namespace kv::app
