/*
 * Builds the cards and the window around them, and keeps their colours in step with the theme. A
 * click on a card goes to select(), which marks that card, unmarks the other and enables the
 * button; confirm(), reached from the button or the keyboard, then hands the stored role to the
 * callback. Colours are baked into pixmaps, palettes and a style sheet, so both classes rebuild
 * them from changeEvent() when the palette changes. The card's plate is painted directly from the
 * application palette instead.
 */
#include "app/role_picker_view.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/ui/symbols.h"
#include "platform/ui/text_colour.h"
#include "platform/ui/text_styles.h"
#include "viewer/glow_modifier.h"

namespace kv {
namespace {

// Shared by the painted plate and the glow around it, so that their corners coincide.
constexpr qreal kCardRadius = 20;
// The description on the selected card: white at 85 %.
constexpr int kSelectedDetailAlpha = 217;

}  // namespace

RoleCard::RoleCard(MacRole role, Scheduler& scheduler, QWidget* parent)
    : QAbstractButton(parent), role_(role) {
    // The length is passed along, so the name does not depend on a terminating null after data().
    setObjectName(QString::fromLatin1(MacRoles::raw(role).data(),
                                      static_cast<int>(MacRoles::raw(role).size())));
    setFixedSize(280, 220);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(MacRoles::title(role));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(14);
    layout->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    symbol_ = new QLabel(this);
    symbol_->setObjectName("symbol");
    title_ = new QLabel(MacRoles::title(role), this);
    title_->setObjectName("title");
    title_->setFont(textFont(TextStyle::title2, true));
    detail_ = new QLabel(MacRoles::detail(role), this);
    detail_->setObjectName("detail");
    detail_->setFont(textFont(TextStyle::callout));
    detail_->setWordWrap(true);
    for (QLabel* label : {symbol_, title_, detail_}) {
        // The mouse goes through the labels to the card, so a press on the text or symbol is a
        // press on the button.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        layout->addWidget(label, 0, Qt::AlignLeft);
    }
    // Both texts take the card's text colour: the window's, or white on the selected plate.
    followTextColour(title_, [](const QPalette& card) { return card.color(QPalette::WindowText); });
    // Reads selected_ at the time of the call, not at construction, so the flag has to be up to
    // date before the card's palette changes.
    followTextColour(detail_, [this](const QPalette& card) {
        QColor text = card.color(QPalette::WindowText);
        text.setAlpha(selected_ ? kSelectedDetailAlpha : kSecondaryAlpha);
        return text;
    });
    glow_ = new viewer::GlowModifier(this, scheduler, QColor(0x00, 0x7A, 0xFF), kCardRadius);
    restyle();
}

// The flag is set before restyle(), which picks the symbol's colour and the palette from it.
// Setting the present state again does nothing, so select() can call this on both cards.
void RoleCard::setSelected(bool selected) {
    if (selected_ == selected) return;
    selected_ = selected;
    glow_->setActive(selected);
    restyle();
    update();
}

// Works from the application's palette, not the card's own, whose text colour may be the white set
// here earlier. `own` starts with no roles set, so an unselected card falls back to the inherited
// colours.
void RoleCard::restyle() {
    const QPalette& palette = QApplication::palette();
    const QColor accent = palette.color(QPalette::Highlight);
    symbol_->setPixmap(symbolPixmap(MacRoles::symbol(role_), 34, selected_ ? Qt::white : accent,
                                    devicePixelRatioF()));
    // On the selected plate every text is white: the window's text colour would not read there.
    QPalette own;
    if (selected_) own.setColor(QPalette::WindowText, Qt::white);
    // setPalette() delivers a PaletteChange to this card before it returns; without the flag
    // changeEvent() would call restyle() again, without end.
    restyling_ = true;
    setPalette(own);
    restyling_ = false;
}

// A theme change renders the symbol anew, since its pixmap holds the old accent. The base class
// gets the event in either case.
void RoleCard::changeEvent(QEvent* event) {
    if (!restyling_ && (event->type() == QEvent::PaletteChange ||
                        event->type() == QEvent::ApplicationPaletteChange))
        restyle();
    QAbstractButton::changeEvent(event);
}

void RoleCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath plate;
    plate.addRoundedRect(QRectF(rect()), kCardRadius, kCardRadius);
    const QPalette& palette = QApplication::palette();
    if (selected_) {
        // Deep where the texts are, so that white reads at 4.5:1 over it; the accent itself
        // only along the bottom edge.
        const QColor accent = palette.color(QPalette::Highlight);
        // On the 220-pixel card the stop at 0.85 lies at 187, leaving the last 33 pixels to
        // brighten into the accent. An accent of HSV value 240 starts at 160 and reaches about 178
        // there.
        QLinearGradient gradient(0, 0, 0, height());
        gradient.setColorAt(0, accent.darker(150));
        gradient.setColorAt(0.85, accent.darker(135));
        gradient.setColorAt(1, accent);
        painter.fillPath(plate, gradient);
    } else {
        // A faint tint of the text colour, so the plate shows on light and dark themes alike.
        QColor fill = palette.color(QPalette::WindowText);
        fill.setAlphaF(0.06F);
        painter.fillPath(plate, fill);
    }
    if (hasFocus()) {
        QColor ring = palette.color(QPalette::Highlight);
        ring.setAlphaF(0.5F);
        // The pen is centred on the widget's edge, so along the straight sides only the inner one
        // of its 2 pixels is visible.
        painter.setPen(QPen(ring, 2));
        painter.drawPath(plate);
    }
}

RolePickerView::RolePickerView(Scheduler& scheduler, std::function<void(MacRole)> confirm,
                               QWidget* parent)
    : QWidget(parent), confirm_(std::move(confirm)) {
    setObjectName("welcome");
    setWindowTitle(QStringLiteral("Benvenuto"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(28);

    auto* header = new QVBoxLayout;
    header->setSpacing(10);
    // Without an application icon, the computer symbol in the theme's text colour.
    const QIcon appIcon = QApplication::windowIcon();
    QLabel* icon = appIcon.isNull() ? new SymbolLabel("desktopcomputer", 84, std::nullopt, this)
                                    : new QLabel(this);
    icon->setObjectName("appIcon");
    if (!appIcon.isNull()) icon->setPixmap(appIcon.pixmap(QSize(84, 84), devicePixelRatioF()));
    icon->setFixedSize(84, 84);
    icon->setScaledContents(true);
    header->addWidget(icon, 0, Qt::AlignHCenter);
    auto* title = new QLabel(QStringLiteral("Benvenuto in Korvaline"), this);
    title->setObjectName("title");
    title->setFont(textFont(TextStyle::largeTitle, true));
    header->addWidget(title, 0, Qt::AlignHCenter);
    auto* question = new QLabel(QStringLiteral("Come vuoi usare questo computer?"), this);
    question->setObjectName("question");
    question->setFont(textFont(TextStyle::title3));
    setSecondaryText(question);
    header->addWidget(question, 0, Qt::AlignHCenter);
    layout->addLayout(header);

    auto* cards = new QHBoxLayout;
    cards->setSpacing(20);
    cards->addStretch();
    // card() expects the server at index 0 and the other role at 1, so kAll must keep that order
    // and hold no more entries than cards_.
    for (std::size_t i = 0; i < MacRoles::kAll.size(); ++i) {
        const MacRole role = MacRoles::kAll[i];
        cards_[i] = new RoleCard(role, scheduler, this);
        connect(cards_[i], &QAbstractButton::clicked, this, [this, role] { select(role); });
        cards->addWidget(cards_[i]);
    }
    cards->addStretch();
    layout->addLayout(cards);

    auto* footnote =
        new QLabel(QStringLiteral("Potrai cambiarlo in qualsiasi momento dalle Preferenze."), this);
    footnote->setObjectName("footnote");
    footnote->setFont(textFont(TextStyle::footnote));
    setSecondaryText(footnote);
    layout->addWidget(footnote, 0, Qt::AlignHCenter);

    confirmButton_ = new QPushButton(QStringLiteral("Scegli un ruolo"), this);
    confirmButton_->setObjectName("confirm");
    confirmButton_->setEnabled(false);
    confirmButton_->setMinimumWidth(220 + 24);
    confirmButton_->setMinimumHeight(32);
    confirmButton_->setFont(textFont(TextStyle::body));
    styleConfirmButton();
    connect(confirmButton_, &QPushButton::clicked, this, &RolePickerView::confirm);
    layout->addWidget(confirmButton_, 0, Qt::AlignHCenter);

    setFixedWidth(680);
    // Measured last, once every row is in the layout; a row added below this would not be counted.
    setFixedHeight(sizeHint().height());
}

RoleCard* RolePickerView::card(MacRole role) const {
    return cards_[role == MacRole::server ? 0 : 1];
}

// Only marks the choice, and may be called again to switch roles. Nothing sets selected_ back to
// empty, so the button stays enabled from the first call on.
void RolePickerView::select(MacRole role) {
    selected_ = role;
    for (RoleCard* card : cards_) card->setSelected(card->role() == role);
    confirmButton_->setText(QStringLiteral("Usa come ") + MacRoles::title(role));
    confirmButton_->setEnabled(true);
}

// The keyboard gets here even while the button is disabled, hence the check for a role. Calling an
// empty std::function would throw, hence the other one.
void RolePickerView::confirm() {
    if (selected_ && confirm_) confirm_(*selected_);
}

// The colours are written into the style sheet as fixed text, so this must run again after each
// palette change. Needs confirmButton_ to exist.
void RolePickerView::styleConfirmButton() {
    // Prominent while it can be pressed; the ordinary disabled look otherwise. Fusion paints a
    // button's colour paler than given (white on the accent read at about 2:1), so the face is
    // drawn as is, deepened until its text reads at 4.5:1.
    const QColor text = palette().color(QPalette::HighlightedText);
    const QColor face = legibleOn(palette().color(QPalette::Highlight), text, 4.8);
    confirmButton_->setStyleSheet(
        QStringLiteral("QPushButton#confirm:enabled { background: %1; color: %2; border: none;"
                       " border-radius: 5px; padding: 4px 12px; }")
            .arg(face.name(), text.name()));
}

// A palette change can arrive before the constructor has made the button, so the pointer is
// checked first.
void RolePickerView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange && confirmButton_) styleConfirmButton();
    QWidget::changeEvent(event);
}

// Receives the keys that the focused child leaves unhandled. Return and the keypad's Enter are
// consumed even when no role is selected and confirm() does nothing; other keys go on to the base
// class.
void RolePickerView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        confirm();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace kv
