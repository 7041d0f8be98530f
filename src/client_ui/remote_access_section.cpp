/*
 * Shows whether the selected computer can be reached from another network, and keeps that answer
 * current. Data takes one path: facts() gathers a snapshot from the connection manager,
 * remoteAccessRows() turns it into texts and flags without touching any widget, and update()
 * rebuilds the row widgets from the result. The path runs at construction, on the manager's
 * relevant changes and when a timer finds that a fresh card has aged. The refresh button only asks
 * for a fetch and drives the spinner; new cards arrive through the manager's change signal.
 */
#include "client_ui/remote_access_section.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include "client/connection_manager.h"
#include "platform/ui/relative_time.h"
#include "platform/ui/symbols.h"
#include "platform/ui/text_styles.h"

namespace kv {

namespace {

using Property = client::ConnectionManager::Property;

const QColor kGreen(48, 209, 88);
const QColor kOrange(255, 159, 10);

// Plain text is set explicitly because QLabel otherwise guesses the format and could render a text
// that looks like markup.
QLabel* wrapped(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// Judges a card in order: none at all, the computer reported closed, fresh, then too old. Only the
// fresh case is ok. The comparison is strict: with the limit at 20 seconds, a card stamped 19
// seconds ago is fresh and one stamped exactly 20 seconds ago is not.
RemoteAccessStatus cardStatus(const std::optional<remote_access::RemoteEndpoint>& card, Date now) {
    if (!card)
        return {false, QStringLiteral("Il computer non ha l'accesso remoto attivo"),
                QStringLiteral(
                    "Sul computer: menu dell'icona di Korvaline › «Accesso da fuori casa…» › "
                    "Attiva.")};
    // A stamp ahead of this device's clock counts as fresh.
    const bool fresh =
        card->online != false && now - card->updatedAt < RemoteAccessSection::kFreshness;
    QString title;
    // Tested before the age, so a computer that reported itself closed reads as closed however
    // recent its card is.
    if (card->online == false) {
        title = QStringLiteral("Korvaline è chiuso sul computer");
    } else if (fresh) {
        QStringList paths;
        if (card->supportsPunch()) paths << QStringLiteral("collegamento automatico");
        if (card->publicHost) paths << QStringLiteral("accesso diretto");
        if (!card->vpnHosts.empty()) paths << QStringLiteral("VPN");
        title = QStringLiteral("Raggiungibile da fuori casa: ") + paths.join(QStringLiteral(" e "));
    } else {
        title = QStringLiteral("Il computer non risponde");
    }
    return {fresh, title,
            QStringLiteral("Ultimo segnale ") + relativeTimeText(card->updatedAt, now)};
}

}  // namespace

// Depends on its arguments alone, with the time passed in, so the same facts and moment give the
// same rows.
RemoteAccessRows remoteAccessRows(const RemoteAccessFacts& facts, Date now) {
    RemoteAccessRows rows;
    if (!facts.profile || facts.profile->vnc) return rows;
    rows.shown = true;
    const bool paired = facts.profile->pinnedFingerprint.has_value();
    // A card counts only for a paired computer; without a pin the row reads as if no card existed,
    // even if the facts carry one.
    const std::optional<remote_access::RemoteEndpoint> card =
        paired ? facts.card : std::optional<remote_access::RemoteEndpoint>();
    rows.card = cardStatus(card, now);
    rows.key = paired && facts.keyPresent
                   ? RemoteAccessStatus{true, QStringLiteral("Chiave d'accesso presente"),
                                        QStringLiteral("Solo su questo dispositivo: serve per "
                                                       "farsi riconoscere dal computer da "
                                                       "Internet.")}
                   : RemoteAccessStatus{false, QStringLiteral("Chiave d'accesso mancante"),
                                        QStringLiteral("Collegati una volta al computer dal "
                                                       "Wi\u2011Fi di casa per riceverla.")};
    // The home network wins over cellular when both flags are set.
    rows.network.title = facts.onLocalNetwork   ? QStringLiteral("Sei nella rete di casa")
                         : facts.onCellularOnly ? QStringLiteral("Sei su rete cellulare")
                                                : QStringLiteral("Sei su un'altra rete");
    if (facts.vpnActive) rows.network.detail = QStringLiteral("VPN attiva.");
    const bool cardReachesOut = card && (card->publicHost || card->supportsPunch());
    // The warning needs all three: cellular as the only network, no VPN active, and a card without
    // a direct or punched path. On cellular without VPN, a card with a public host is ok, while
    // one listing only VPN hosts is not. The card's age plays no part here; the card row shows
    // that.
    rows.network.ok = !(facts.onCellularOnly && !facts.vpnActive && !cardReachesOut);
    return rows;
}

RemoteAccessSection::RemoteAccessSection(client::ConnectionManager& manager, Scheduler& scheduler,
                                         QWidget* parent)
    : QWidget(parent), manager_(manager), scheduler_(scheduler) {
    setObjectName("remoteAccessSection");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    auto* header = new QLabel(QStringLiteral("Accesso da fuori casa"), this);
    header->setObjectName("header");
    header->setFont(textFont(TextStyle::headline, true));
    setSecondaryText(header);
    layout->addWidget(header);

    auto* box = new QFrame(this);
    box->setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(12, 10, 12, 10);
    column->setSpacing(10);
    hint_ = new QLabel(QStringLiteral("Seleziona un computer abbinato con Korvaline."), box);
    hint_->setObjectName("hint");
    setSecondaryText(hint_);
    column->addWidget(hint_);
    // This container stays for the section's lifetime; update() replaces only the rows inside it,
    // and hides it whole when the hint is shown.
    statusRows_ = new QWidget(box);
    statusColumn_ = new QVBoxLayout(statusRows_);
    statusColumn_->setContentsMargins(0, 0, 0, 0);
    statusColumn_->setSpacing(10);
    column->addWidget(statusRows_);

    auto* refreshRow = new QHBoxLayout();
    refresh_ = new QPushButton(QStringLiteral("Aggiorna dal cloud"), box);
    refresh_->setObjectName("refreshDirectory");
    refresh_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    refreshRow->addWidget(refresh_, 1);
    spinner_ = new QProgressBar(box);
    spinner_->setObjectName("spinner");
    spinner_->setRange(0, 0);  // indeterminate
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(48, 8);
    spinner_->hide();
    refreshRow->addWidget(spinner_, 0, Qt::AlignVCenter);
    // Never disabled: a second press waits for the running fetch instead of starting one.
    connect(refresh_, &QPushButton::clicked, this, [this] {
        // Set before the request, so that a completion running at once would still leave the
        // spinner off.
        setRefreshing(true);
        // The completion can arrive after the section is destroyed, so it holds a guarded pointer
        // rather than this.
        manager_.refreshRemoteDirectory(kRefreshLimit,
                                        [self = QPointer<RemoteAccessSection>(this)] {
                                            if (self) self->setRefreshing(false);
                                        });
    });
    column->addLayout(refreshRow);
    layout->addWidget(box);

    auto* footer = wrapped(
        QStringLiteral("Gli indirizzi del computer arrivano dal tuo cloud, cifrati end-to-end. Da "
                       "Internet il computer risponde solo ai dispositivi abbinati che "
                       "presentano la loro chiave d'accesso."),
        this);
    footer->setObjectName("footer");
    footer->setFont(textFont(TextStyle::caption));
    setSecondaryText(footer);
    layout->addWidget(footer);

    connect(&manager_, &client::ConnectionManager::changed, this, [this](Property p) {
        // These are the changes that can alter what facts() gathers. A fact added there needs its
        // property here, or the rows stay stale until another listed change arrives.
        switch (p) {
            case Property::profiles:
            case Property::transientProfiles:
            case Property::selectedID:
            case Property::discoveredNames:
            case Property::onLocalNetwork:
            case Property::peerToPeerOnly:
            case Property::onCellularOnly:
            case Property::vpnActive:
            case Property::remoteEndpoints:
            case Property::remoteCheckedAt:
                update();
                break;
            default:
                break;
        }
    });
    // The first fill: no change signal need come after construction, and until this runs the hint
    // and the rows container are both left visible.
    update();
}

RemoteAccessSection::~RemoteAccessSection() { ageing_.cancel(); }

// Leaves card and key at their empty defaults unless the selected computer is pinned and not a VNC
// one. The key is therefore looked up only where a row can use it.
RemoteAccessFacts RemoteAccessSection::facts() const {
    RemoteAccessFacts facts;
    facts.profile = manager_.selectedProfile();
    facts.onCellularOnly = manager_.onCellularOnly();
    facts.vpnActive = manager_.vpnActive();
    if (!facts.profile) return facts;
    facts.onLocalNetwork = manager_.isOnLocalNetwork(*facts.profile);
    if (const auto& print = facts.profile->pinnedFingerprint; print && !facts.profile->vnc) {
        const auto& cards = manager_.remoteEndpoints();
        if (auto found = cards.find(*print); found != cards.end()) facts.card = found->second;
        facts.keyPresent = manager_.accessKey(*print).has_value();
    }
    return facts;
}

// Hides QWidget::update(), so an unqualified call in this class rebuilds the rows rather than
// scheduling a repaint.
void RemoteAccessSection::update() {
    const RemoteAccessFacts now = facts();
    // One reading of the clock serves both the rows and the timer below, so the two agree on
    // whether the card is fresh.
    const Date at = scheduler_.clock().wallNow();
    rows_ = remoteAccessRows(now, at);
    hint_->setVisible(!rows_.shown);
    statusRows_->setVisible(rows_.shown);
    refresh_->setVisible(rows_.shown);

    // The layout gives up each item with takeAt(), and deleting an item does not delete its
    // widget, so both are deleted here.
    while (QLayoutItem* item = statusColumn_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (rows_.shown) {
        // Points into rows_, which must therefore stay unchanged until the loop ends.
        const std::pair<const RemoteAccessStatus*, const char*> shown[] = {
            {&rows_.card, "cardRow"}, {&rows_.key, "keyRow"}, {&rows_.network, "networkRow"}};
        for (const auto& [status, name] : shown) {
            auto* row = new QWidget(statusRows_);
            row->setObjectName(QString::fromLatin1(name));
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            line->setSpacing(12);
            auto* icon = new QLabel(row);
            const char* symbol =
                status->ok ? "checkmark.circle.fill" : "exclamationmark.triangle.fill";
            icon->setObjectName(QString::fromLatin1(symbol));
            icon->setPixmap(symbolPixmap(symbol, 16, status->ok ? kGreen : kOrange, 2));
            line->addWidget(icon, 0, Qt::AlignTop);
            auto* texts = new QVBoxLayout();
            texts->setSpacing(2);
            auto* title = wrapped(status->title, row);
            title->setObjectName("title");
            texts->addWidget(title);
            if (!status->detail.isEmpty()) {
                auto* detail = wrapped(status->detail, row);
                detail->setObjectName("detail");
                detail->setFont(textFont(TextStyle::caption));
                setSecondaryText(detail);
                texts->addWidget(detail);
            }
            line->addLayout(texts, 1);
            statusColumn_->addWidget(row);
        }
    }

    // A timer left from the previous run was set for an older card or another computer.
    ageing_.cancel();
    // Only a fresh card changes its text by ageing past the limit; for the others the next rebuild
    // comes from the manager's changes.
    if (now.card && rows_.card.ok) {
        // Time until the card reaches the limit: stamped 5 seconds ago, it has 20 - 5 = 15 seconds
        // left. A stamp 10 seconds ahead of the clock gives 30. The cast can cut off a fraction,
        // and the added millisecond keeps the timer from firing just before the limit, while the
        // card still counts as fresh.
        const Seconds left = now.card->updatedAt + kFreshness - at;
        ageing_ = scheduler_.mainQueue().postAfter(
            std::chrono::duration_cast<Duration>(left) + std::chrono::milliseconds(1),
            [self = QPointer<RemoteAccessSection>(this)] {
                if (self) self->update();
            });
    }
}

void RemoteAccessSection::setRefreshing(bool on) {
    refreshing_ = on;
    spinner_->setVisible(on);
}

}  // namespace kv
