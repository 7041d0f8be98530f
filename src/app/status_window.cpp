/*
 * Builds two panels of one fixed width, a live status card and a help page, from a server object's
 * state. Each constructor creates its widgets once, connects the server's change signals to
 * refresh(), and calls refresh() itself for the first fill. A refresh rereads everything its panel
 * shows instead of tracking what changed, so the order in which signals arrive doesn't matter. The
 * layouts pin each window to its size hint, so rows that are hidden or wrapped change the window's
 * height by themselves.
 */
#include "app/status_window.h"

#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "app/brand.h"
#include "app/security_log_view.h"
#include "platform/ui/symbols.h"
#include "platform/ui/text_styles.h"
#include "server/korvaline_server.h"

namespace kv::app {

namespace {

constexpr int kWidth = 460;

// Scales relative to the base, so headings follow the application font. The base must be sized in
// points: for a font set in pixels Qt reports a point size of -1.
QFont scaledFont(const QFont& base, qreal factor, bool bold = false) {
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * factor);
    if (bold) font.setBold(true);
    return font;
}

// Values are what the server and its peers said: plain, selectable text.
QLabel* valueLabel(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    // Left to itself QLabel guesses the format, and a device name that looks like markup would be
    // drawn as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    return label;
}

QLabel* rowLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    setSecondaryText(label);
    return label;
}

// The window is as wide as the design says and as tall as its content: the layout fixes the size
// to its hint, which this strut widens.
void holdWidth(QVBoxLayout* layout, int width) {
    // Reads the margins, so it must run after they are set: 460 with margins of 18 leaves a strut
    // of 424, with margins of 20 one of 420.
    const QMargins m = layout->contentsMargins();
    layout->addSpacerItem(
        new QSpacerItem(width - m.left() - m.right(), 0, QSizePolicy::Fixed, QSizePolicy::Fixed));
}

void paintCard(QWidget& widget) {
    QPainter p(&widget);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    // The half-unit inset puts the one-unit outline fully inside the widget; on the bare rectangle
    // its outer half would be cut off.
    card.addRoundedRect(QRectF(widget.rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    QColor fill = widget.palette().color(QPalette::Base);
    fill.setAlpha(200);
    p.fillPath(card, fill);
    QColor edge = widget.palette().color(QPalette::Mid);
    edge.setAlpha(90);
    p.setPen(edge);
    p.drawPath(card);
}

}  // namespace

StateBadge::StateBadge(QWidget* parent) : QWidget(parent) {
    setObjectName("badge");
    // Room for the glow around the circle.
    setFixedSize(kSize + 8, kSize + 8);
}

void StateBadge::set(BadgeColour colour, bool glowing, const char* symbol) {
    colour_ = colour;
    symbol_ = symbol;
    // The effect is made or dropped only when the glow flips, so repeated refreshes in the same
    // state reuse it.
    if (glowing != glowing_) {
        glowing_ = glowing;
        if (glowing) {
            auto* glow = new QGraphicsDropShadowEffect(this);
            glow->setOffset(0, 0);
            glow->setBlurRadius(24);  // a 12-point radius
            // Transparent only for a moment: the block below sets the real colour in the same
            // call.
            glow->setColor(QColor(0, 0, 0, 0));
            setGraphicsEffect(glow);
        } else {
            // The widget owns its effect, and replacing it with null deletes the old one.
            setGraphicsEffect(nullptr);
        }
    }
    // Runs on each call, not just on a flip, because the colour can change while the badge keeps
    // glowing. Without an effect the cast gives null and the step is skipped.
    if (auto* glow = qobject_cast<QGraphicsDropShadowEffect*>(graphicsEffect())) {
        QColor shadow = colourOf(colour);
        shadow.setAlphaF(0.7);
        glow->setColor(shadow);
    }
    update();
}

void StateBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The offset of 4 is half of the 8 added to the fixed size, which leaves an equal border on
    // all sides for the glow.
    const QRectF circle(4, 4, kSize, kSize);
    const QColor base = colourOf(colour_);
    // Runs from a shade 25 % brighter at the top to the plain colour at the bottom.
    QLinearGradient gradient(circle.topLeft(), circle.bottomLeft());
    gradient.setColorAt(0, base.lighter(125));
    gradient.setColorAt(1, base);
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawEllipse(circle);
    constexpr int symbolPoints = 24;
    const QPixmap symbol = kv::symbolPixmap(symbol_, symbolPoints, Qt::white, 2);
    // The point is the pixmap's top left corner, so half of the 24 units comes off the centre on
    // each axis.
    p.drawPixmap(
        QPointF(circle.center().x() - symbolPoints / 2.0, circle.center().y() - symbolPoints / 2.0),
        symbol);
}

// Every label must exist before the closing refresh(), because render() writes to them without
// null checks.
StatusView::StatusView(KorvalineServer& server, QWidget* parent)
    : QWidget(parent), server_(server) {
    setObjectName("status");
    setWindowTitle(QStringLiteral("Stato di Korvaline"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(14);
    // The window follows the layout's hint and can't be resized by hand; it shrinks when render()
    // hides rows.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    auto* header = new QHBoxLayout();
    header->setSpacing(12);
    badge_ = new StateBadge(this);
    header->addWidget(badge_);
    auto* lines = new QVBoxLayout();
    lines->setSpacing(2);
    name_ = valueLabel(this, "name");
    name_->setFont(scaledFont(font(), 1.25, true));
    state_ = valueLabel(this, "state");
    setSecondaryText(state_);
    lines->addWidget(name_);
    lines->addWidget(state_);
    header->addLayout(lines, 1);
    layout->addLayout(header);

    grid_ = new QGridLayout();
    grid_->setHorizontalSpacing(12);
    grid_->setVerticalSpacing(6);
    grid_->setColumnStretch(1, 1);
    port_ = valueLabel(this, "port");
    addresses_ = valueLabel(this, "addresses");
    // These three captions are kept as members because render() hides them along with their
    // values. The port and address captions stay visible and need no pointer.
    deviceLabel_ = rowLabel(QStringLiteral("Dispositivo"), this);
    device_ = valueLabel(this, "device");
    streamLabel_ = rowLabel(QStringLiteral("Streaming"), this);
    stream_ = valueLabel(this, "streaming");
    performanceLabel_ = rowLabel(QStringLiteral("Prestazioni"), this);
    performance_ = valueLabel(this, "performance");
    // Top alignment keeps a caption level with the first line of a value that wraps or lists
    // several addresses.
    grid_->addWidget(rowLabel(QStringLiteral("Porta"), this), 0, 0, Qt::AlignTop);
    grid_->addWidget(port_, 0, 1);
    grid_->addWidget(rowLabel(QStringLiteral("Indirizzi"), this), 1, 0, Qt::AlignTop);
    grid_->addWidget(addresses_, 1, 1);
    grid_->addWidget(deviceLabel_, 2, 0, Qt::AlignTop);
    grid_->addWidget(device_, 2, 1);
    grid_->addWidget(streamLabel_, 3, 0, Qt::AlignTop);
    grid_->addWidget(stream_, 3, 1);
    grid_->addWidget(performanceLabel_, 4, 0, Qt::AlignTop);
    grid_->addWidget(performance_, 4, 1);
    layout->addLayout(grid_);

    log_ = new SecurityLogView(server_.security(), this);
    layout->addWidget(log_);
    holdWidth(layout, kWidth);

    // The braced list needs a single pointer type, so only signals with the same signature can
    // join it; another kind needs its own connect. With `this` as context, the connections end
    // when the view is destroyed.
    for (auto signal :
         {&KorvalineServer::stateChanged, &KorvalineServer::clientNameChanged,
          &KorvalineServer::clientViaVPNChanged, &KorvalineServer::suspendedUntilChanged,
          &KorvalineServer::streamTitleChanged, &KorvalineServer::fpsChanged,
          &KorvalineServer::mbpsChanged, &KorvalineServer::portChanged,
          &KorvalineServer::addressesChanged})
        connect(&server_, signal, this, [this] { refresh(); });
    // Signals report later changes only, so the current state has to be drawn once here.
    refresh();
}

void StatusView::refresh() { render(ServerStatus::of(server_)); }

// The computer's name and model come from server_, not from the status passed in; the rest of what
// is shown here derives from `status`.
void StatusView::render(const ServerStatus& status) {
    badge_->set(badgeColour(status), status.clientName.has_value(),
                deviceSymbol(status, server_.macModel()));
    name_->setText(QString::fromStdString(server_.macName()));
    state_->setText(stateText(status));
    port_->setText(QString::number(status.port));
    QStringList addresses;
    // Keeps the server's order and puts one address on each line.
    for (const std::string& a : status.addresses) addresses << QString::fromStdString(a);
    // A blank value reads as a row not filled in yet; the dash says there is none.
    addresses_->setText(addresses.isEmpty() ? QStringLiteral("—")
                                            : addresses.join(QLatin1Char('\n')));
    // A client name being present is what counts as connected: it drives the glow and the device
    // row, and guards the dereference below. A hidden row keeps its old text, which is overwritten
    // before it matters again.
    const bool connected = status.clientName.has_value();
    deviceLabel_->setVisible(connected);
    device_->setVisible(connected);
    if (connected)
        device_->setText(
            QString::fromStdString(*status.clientName) +
            (status.clientViaVPN ? QStringLiteral(" (VPN)") : QStringLiteral(" (rete locale)")));
    // Streaming is judged by the title alone, independently of the client name. Without a title
    // the frame rate and bandwidth are not shown, whatever their values.
    const bool streaming = status.streamTitle.has_value();
    for (QWidget* w :
         {static_cast<QWidget*>(streamLabel_), static_cast<QWidget*>(stream_),
          static_cast<QWidget*>(performanceLabel_), static_cast<QWidget*>(performance_)})
        w->setVisible(streaming);
    if (streaming) {
        stream_->setText(QString::fromStdString(*status.streamTitle));
        performance_->setText(performanceText(status.fps, status.mbps));
    }
}

void StatusView::paintEvent(QPaintEvent*) { paintCard(*this); }

// Everything but the address line is fixed text built once here, so refresh() has just one label
// to update.
HelpView::HelpView(KorvalineServer& server, QWidget* parent) : QWidget(parent), server_(server) {
    setObjectName("help");
    setWindowTitle(QStringLiteral("Aiuto"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    auto* brand = new BrandHeader(44, true, this);
    brand->setObjectName("brandHeader");
    layout->addWidget(brand);
    auto* title = new QLabel(QStringLiteral("Come funziona"), this);
    title->setObjectName("title");
    title->setFont(scaledFont(font(), 1.4, true));
    layout->addWidget(title);

    static const char* const kSteps[] = {
        "Apri Korvaline sul dispositivo nella stessa rete Wi‑Fi del computer: il computer viene "
        "trovato da solo.",
        "Solo la prima volta: il computer mostra un codice di 6 cifre; se coincide con quello sul "
        "dispositivo premi Consenti.",
        "Da quel momento il dispositivo ricorda gli indirizzi del computer: fuori casa basta "
        "attivare la VPN (es. WireGuard, Tailscale, VPN del router) e premere Connetti.",
        "Concedi Registrazione schermo e Accessibilità: servono per vedere lo schermo e muovere "
        "mouse e tastiera.",
    };
    // Counts from 1 and feeds both the visible number and the object names, giving stepNumber1 and
    // step1 for the first row. Adding or reordering steps therefore shifts those names.
    int number = 1;
    for (const char* step : kSteps) {
        auto* row = new QHBoxLayout();
        row->setSpacing(10);
        auto* circle = new QLabel(QString::number(number), this);
        circle->setObjectName(QStringLiteral("stepNumber%1").arg(number));
        // The side of 26 goes with the 13px radius in the style below: half the side makes the
        // square a circle, so change both together.
        circle->setFixedSize(26, 26);
        circle->setAlignment(Qt::AlignCenter);
        circle->setFont(scaledFont(font(), 1.0, true));
        // The tint is mostly transparent (60 of 255), and palette(text) takes the digit's colour
        // from the palette, so both suit light and dark backgrounds.
        circle->setStyleSheet(QStringLiteral(
            "background: rgba(10, 132, 255, 60); border-radius: 13px; color: palette(text);"));
        // The steps hold accented letters and typographic dashes, so the bytes must be decoded as
        // UTF-8, not Latin-1 as valueLabel() does for its plain names.
        auto* text = new QLabel(QString::fromUtf8(step), this);
        text->setObjectName(QStringLiteral("step%1").arg(number));
        text->setWordWrap(true);
        row->addWidget(circle, 0, Qt::AlignTop);
        row->addWidget(text, 1);
        layout->addLayout(row);
        ++number;
    }
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);
    addresses_ = valueLabel(this, "addressLine");
    setSecondaryText(addresses_);
    layout->addWidget(addresses_);
    // Without the strut the wrapping labels would leave the width to the layout's own guess.
    holdWidth(layout, kWidth);

    // The line combines addresses and port, so a change in either one rebuilds it whole.
    connect(&server_, &KorvalineServer::addressesChanged, this, [this] { refresh(); });
    connect(&server_, &KorvalineServer::portChanged, this, [this] { refresh(); });
    refresh();
}

void HelpView::refresh() { addresses_->setText(addressLine(server_.addresses(), server_.port())); }

}  // namespace kv::app
