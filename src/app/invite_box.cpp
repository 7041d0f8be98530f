/*
 * Shows a card that offers either a button to create a pairing invite or the code of the current
 * one. tick() alone decides which of the two is visible, by comparing the held invite's expiry
 * with the clock; the constructor, createInvite(), reset(), showEvent() and the repeating timer
 * all go through it. The timer runs only between the box's show and hide events.
 */
#include "app/invite_box.h"

#include <QDateTime>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/card.h"
#include "server/korvaline_server.h"

namespace kv {

InviteBox::InviteBox(KorvalineServer& server, Scheduler& scheduler, QWidget* parent)
    : QWidget(parent), server_(server), scheduler_(scheduler) {
    setObjectName("inviteBox");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new Card(this, std::nullopt, 8);
    outer->addWidget(card);
    QBoxLayout* column = card->column();

    column->addWidget(symbolLabel("person.badge.plus",
                                  QStringLiteral("Abbina un dispositivo da fuori casa"),
                                  TextStyle::headline, std::nullopt, card));
    auto* about = new TextLabel(
        QStringLiteral("Crea un invito e inserisci il codice sul nuovo dispositivo (Impostazioni › "
                       "«Abbina con un invito»). Vale 10 minuti, una volta sola; il dispositivo "
                       "deve usare il tuo stesso account del cloud. In casa non serve: sul "
                       "dispositivo tocca «Abbina» e conferma qui il codice."),
        TextStyle::callout, Tone::secondary, card);
    about->setWordWrap(true);
    column->addWidget(about);

    codeRow_ = new QWidget(card);
    auto* row = new QHBoxLayout(codeRow_);
    row->setContentsMargins(0, 0, 0, 0);
    code_ = new TextLabel(QString(), TextStyle::body, Tone::primary, codeRow_);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Follows the scale of styledFont(), where body is 13: the code is set at 28 when the body
    // font is 13, and in proportion otherwise. It replaces the font the label's constructor chose.
    mono.setPointSizeF(styledFont(TextStyle::body).pointSizeF() * 28.0 / 13.0);
    mono.setWeight(QFont::DemiBold);
    code_->setFont(mono);
    code_->setObjectName("inviteCode");
    code_->setSelectable();
    until_ = new TextLabel(QString(), TextStyle::caption, Tone::secondary, codeRow_);
    until_->setObjectName("inviteExpiry");
    row->addWidget(code_, 0, Qt::AlignBaseline);
    row->addStretch(1);
    row->addWidget(until_, 0, Qt::AlignBaseline);
    column->addWidget(codeRow_);

    create_ = new QPushButton(QStringLiteral("Crea invito"), card);
    create_->setObjectName("createInvite");
    QObject::connect(create_, &QPushButton::clicked, this, [this] { createInvite(); });
    auto* buttonRow = new QHBoxLayout();
    buttonRow->addWidget(create_);
    buttonRow->addStretch(1);
    column->addLayout(buttonRow);
    // Comes last because tick() uses both the code row and the button. With no invite yet, it
    // hides the row and leaves the button.
    tick();
}

InviteBox::~InviteBox() = default;

void InviteBox::createInvite() {
    // A new invite replaces the one held here, and the texts are filled in before tick() reveals
    // the row.
    const PairingInvites::Created created = server_.createInvite(kRequester);
    invite_ = Invite{created.code, created.expires};
    // The expiry is in seconds since 1970 and Qt wants milliseconds, so 1.5 becomes 1500. It is
    // read as UTC and turned into local time only for display.
    const QDateTime expires = QDateTime::fromMSecsSinceEpoch(
        static_cast<qint64>(created.expires.since1970() * 1000.0), Qt::UTC);
    code_->setText(QString::fromStdString(created.code));
    until_->setText(QStringLiteral("fino alle ") +
                    QLocale().toString(expires.toLocalTime().time(), QLocale::ShortFormat));
    tick();
}

std::optional<std::string> InviteBox::shownCode() const {
    // isHidden() reports the row's own hidden flag, which tick() sets, so the answer does not
    // depend on the whole box being on screen. An expired invite may still be held, which is why
    // the row is asked first.
    if (codeRow_->isHidden() || !invite_) return std::nullopt;
    return invite_->code;
}

// The label keeps its last text after the row is hidden, so the row's state decides whether there
// is an expiry to report.
QString InviteBox::expiryText() const { return codeRow_->isHidden() ? QString() : until_->text(); }

void InviteBox::tick() {
    // The code goes at the first tick at or after its expiry, even though the box still holds it.
    const bool live = invite_ && invite_->expires > scheduler_.clock().wallNow();
    // Opposite values keep exactly one of the two on offer. As this is settled per tick, a code
    // expiring at 12.3 s with ticks at 12 and 13 goes at 13.
    codeRow_->setHidden(!live);
    create_->setHidden(live);
}

void InviteBox::reset() {
    invite_.reset();
    tick();
}

// No ticks run while the box is hidden, so an invite may have expired in the meantime; the
// immediate tick settles that without waiting for the timer.
void InviteBox::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The timeline runs while the box is on screen, from the moment it is drawn.
    tick();
    timer_.start(scheduler_.mainQueue(), kTick, [this] { tick(); });
}

// The invite is kept when the box is hidden, so showing it again brings back a code that is still
// valid.
void InviteBox::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_.stop();
}

}  // namespace kv
