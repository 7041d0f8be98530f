/*
 * Builds the client window's first page once and derives what it shows from the connection
 * manager. The constructor lays out the cards, ties the manager's changed signal and the
 * native-resolution signal of its settings to refresh(), then calls refresh() itself to fill the
 * page. refresh() reads the phase, the interruption and the viewed computer again and writes
 * texts, bars and card visibility from them. Clicks go the other way: they call the manager or a
 * callback and touch no widget, so what the user sees changes only after the manager has reported
 * it.
 */
#include "client_ui/connection_page.h"

#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadialGradient>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

#include "app/brand.h"
#include "client_ui/client_main_view.h"
#include "platform/ui/peer_text.h"
#include "platform/ui/symbols.h"
#include "platform/ui/text_styles.h"

namespace kv {

namespace {

using Kind = client::ConnectionManager::Phase::Kind;

// Shared by the status dot, the lit signal bars and the failure row, so a change of green or
// orange shows in more than one place.
const QColor kGreen(52, 199, 89);
const QColor kOrange(255, 149, 0);
const QColor kRed(255, 59, 48);
const QColor kGray(142, 142, 147);

// A rounded card on the window's background one level up.
class PageCard final : public QFrame {
  public:
    // The margins belong to the widget, so a layout installed on the card is placed inside them,
    // while paintEvent() fills rect(), margins included.
    explicit PageCard(QWidget* parent = nullptr) : QFrame(parent) {
        setContentsMargins(20, 20, 20, 20);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath card;
        card.addRoundedRect(QRectF(rect()), 16, 16);
        QColor fill = palette().color(QPalette::Window);
        // The fill is derived from the palette at each paint and so follows a change of theme. A
        // light window gets a darker card and a dark one a lighter card: grey 240 becomes about
        // 226, grey 40 becomes 52.
        fill = fill.lightness() > 128 ? fill.darker(106) : fill.lighter(130);
        p.fillPath(card, fill);
    }
};

// The phase's colour in a gradient circle; connected, it glows in that colour.
class StatusDot final : public QWidget {
  public:
    explicit StatusDot(QWidget* parent) : QWidget(parent) {
        setFixedSize(46, 46);
        glow_ = new QGraphicsDropShadowEffect(this);
        glow_->setOffset(0, 0);
        // With no offset and no blur the shadow lies hidden behind the circle, so the dot starts
        // without a glow; set() turns it on through the radius alone. The effect belongs to the
        // widget once setGraphicsEffect() has taken it, and glow_ is just a pointer to it.
        glow_->setBlurRadius(0);
        setGraphicsEffect(glow_);
    }
    // The circle's colour is a plain member read by paintEvent(), hence the update(). The shadow
    // takes the same colour at 60 % opacity even when the glow is off, so the two cannot drift
    // apart.
    void set(const QColor& colour, bool glowing) {
        colour_ = colour;
        QColor shadow = colour;
        shadow.setAlphaF(0.6F);
        glow_->setColor(shadow);
        glow_->setBlurRadius(glowing ? 20 : 0);  // a 10-point radius
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient gradient(0, 0, 0, height());
        gradient.setColorAt(0, colour_.lighter(125));
        gradient.setColorAt(1, colour_);
        p.setPen(Qt::NoPen);
        p.setBrush(gradient);
        p.drawEllipse(QRectF(rect()));
    }

  private:
    QColor colour_ = kGray;
    QGraphicsDropShadowEffect* glow_;
};

// Plain text is forced because a QLabel otherwise guesses the format: a computer's name or a
// failure message that contains markup would be rendered as rich text instead of being shown as it
// is.
QLabel* styled(QLabel* label, TextStyle style, bool bold = false, bool secondary = false) {
    label->setTextFormat(Qt::PlainText);
    label->setFont(textFont(style, bold));
    if (secondary) setSecondaryText(label);
    return label;
}

// The label has no parent yet. The layout it is added to gives it one, at the latest when that
// layout is itself attached to a widget's layout.
QLabel* label(TextStyle style, bool bold = false, bool secondary = false,
              const QString& text = {}) {
    return styled(new QLabel(text), style, bold, secondary);
}

// The session's reconnection gave up: the button offers a fresh connection.
bool reconnectionEnded(const client::ConnectionManager& manager) {
    // The phase stays connected while an interruption exists, so the phase alone cannot tell a
    // live session from one whose reconnection gave up. The interruption is optional and must be
    // tested before ended() is asked.
    const auto& interruption = manager.interruption();
    return manager.phase().kind == Kind::connected && interruption && interruption->ended();
}

QPushButton* largeButton(const QString& text) {
    auto* button = new QPushButton(text);
    button->setMinimumHeight(34);
    return button;
}

}  // namespace

// Each upper bound is exclusive: 29.9 ms gives four bars, exactly 30 gives three, 80 gives two,
// and 150 or more gives one. Level 0 is kept for "no value", so a measured connection, however
// slow, still lights a bar. A value of 29.5 is shown as "30 ms" and yet counts as "Ottima".
ConnectionQuality connectionQuality(Kind phase, std::optional<double> latencyMs) {
    if (phase != Kind::connected || !latencyMs) return {QStringLiteral("—"), 0};
    const double ms = *latencyMs;
    if (ms < 30) return {QStringLiteral("Ottima"), 4};
    if (ms < 80) return {QStringLiteral("Buona"), 3};
    if (ms < 150) return {QStringLiteral("Discreta"), 2};
    return {QStringLiteral("Scarsa"), 1};
}

QString latencyText(std::optional<double> latencyMs) {
    if (!latencyMs) return QStringLiteral("—");
    // std::lround rounds halves away from zero.
    return QString::number(std::lround(*latencyMs)) + QStringLiteral(" ms");
}

// ---- SignalBars ----

SignalBars::SignalBars(int level, QWidget* parent) : QWidget(parent), level_(level) {
    setFixedSize(sizeHint());
}

// refresh() calls this at every change of the manager, so an unchanged level returns without a
// repaint. The level is not clamped: 0 or less lights no bar and more than 4 lights all four.
void SignalBars::setLevel(int level) {
    if (level == level_) return;
    level_ = level;
    update();
}

// Four bars of 7 and three gaps of 4 make a width of 40; the tallest bar, 8 + 7 * 4, makes a
// height of 36. paintEvent() repeats these numbers, so the two must be changed together.
QSize SignalBars::sizeHint() const { return {4 * 7 + 3 * 4, 8 + 7 * 4}; }

void SignalBars::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QColor off = secondaryTextColor(palette());
    off.setAlphaF(0.3F);
    for (int i = 1; i <= 4; ++i) {
        // Bars grow by 7 and start every 11 points, a width plus a gap. Bar 1 is 15 high at x 0
        // with its top at 21; bar 4 is 36 high at x 33 with its top at 0. Subtracting the height
        // from the widget's aligns them at the bottom.
        const double h = 8 + 7 * i;
        const QRectF bar((i - 1) * 11, height() - h, 7, h);
        p.setBrush(i <= level_ ? kGreen : off);
        p.drawRoundedRect(bar, 2, 2);
    }
}

// ---- MacScreenThumbnail ----

MacScreenThumbnail::MacScreenThumbnail(client::ConnectionManager& manager, QWidget* parent,
                                       std::function<std::optional<client::MacProfile>()> computer)
    : QWidget(parent), manager_(manager), computer_(std::move(computer)) {
    // Only the properties that can alter the selected computer or its model cause a repaint. A
    // tile given its own `computer` function may depend on more than these, and then its owner has
    // to call update() as well, as ConnectionPage::refresh() does.
    connect(&manager_, &client::ConnectionManager::changed, this,
            [this](client::ConnectionManager::Property p) {
                if (p == client::ConnectionManager::Property::profiles ||
                    p == client::ConnectionManager::Property::selectedID ||
                    p == client::ConnectionManager::Property::transientProfiles)
                    update();
            });
}

// The symbol is looked up at each call and not stored, so an update() is enough to make the tile
// follow its computer. No computer and a computer whose model is not known yet give the same
// fallback symbol.
std::string_view MacScreenThumbnail::symbol() const {
    const auto profile = computer_ ? computer_() : manager_.selectedProfile();
    if (!profile || !profile->model) return modelSymbol(std::nullopt);
    return modelSymbol(*profile->model);
}

void MacScreenThumbnail::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-point inset puts the centre of the one-point border inside the widget; on the bare
    // rectangle the outer half of the line would be clipped.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath tile;
    tile.addRoundedRect(r, 8, 8);
    QLinearGradient gradient(r.bottomLeft(), r.topRight());
    gradient.setColorAt(0, QColor::fromRgbF(0.08F, 0.2F, 0.65F));
    gradient.setColorAt(0.5, QColor(0, 122, 255));
    gradient.setColorAt(1, QColor(255, 149, 0, 230));
    p.fillPath(tile, gradient);
    // The symbol scales with the tile's height in whole points: 66 gives 26 and 36 gives 26 * 36 /
    // 66 = 14. The second bound keeps it inside a very low tile. The width plays no part.
    const int points = std::min(26 * height() / 66, height() - 4);
    const QPixmap image = symbolPixmap(symbol(), points, Qt::white, devicePixelRatioF());
    p.drawPixmap(QPointF(r.center().x() - points / 2.0, r.center().y() - points / 2.0), image);
    // The border is stroked last so that it lies over the edge of the gradient.
    p.setPen(QPen(QColor(255, 255, 255, 64), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tile);
}

// ---- ConnectionPage ----

QColor ConnectionPage::statusColor(client::ConnectionManager& manager) {
    // An interruption is looked at before the connected phase may count as green: orange while the
    // session is still being recovered, red once that has ended. The idle phase leaves the switch,
    // and there the colour tells whether the selected computer could be connected to now.
    switch (manager.phase().kind) {
        case Kind::failed:
            return kRed;
        case Kind::connecting:
            return kOrange;
        case Kind::connected:
            if (const auto& interruption = manager.interruption())
                return interruption->ended() ? kRed : kOrange;
            return kGreen;
        case Kind::idle:
            break;
    }
    return manager.canConnectSelected() ? kGreen : kGray;
}

// An interruption brings its own headline in place of "Connesso". When idle the title is "Pronto"
// whether or not the computer can be reached; the colour and the detail line carry that
// difference.
QString ConnectionPage::statusTitle(const client::ConnectionManager& manager) {
    switch (manager.phase().kind) {
        case Kind::failed:
            return QStringLiteral("Non connesso");
        case Kind::connecting:
            return QStringLiteral("Connessione…");
        case Kind::connected:
            if (const auto& interruption = manager.interruption())
                return fromUtf8(interruption->headline());
            return QStringLiteral("Connesso");
        case Kind::idle:
            break;
    }
    return QStringLiteral("Pronto");
}

// While connected, the line is the interruption's detail if there is one, otherwise the route,
// followed by the address when it is known. In the other phases the local-network sentence is used
// only if nothing more pressing concerns the selected computer; a pending request for a different
// computer does not suppress it, because the ids are compared.
QString ConnectionPage::statusDetail(client::ConnectionManager& manager) {
    if (manager.phase().kind == Kind::connected) {
        if (const auto& interruption = manager.interruption())
            return fromUtf8(interruption->detail());
        QString text = fromUtf8(manager.connectedVia());
        if (const auto& address = manager.remoteAddress())
            text += QStringLiteral(" • IP ") + fromUtf8(*address);
        return text;
    }
    // A request's code, the device that holds the computer and the wait after a refusal say
    // more than where the computer is: the code protects nothing unless both ends show it.
    if (const auto profile = manager.selectedProfile();
        profile && manager.isOnLocalNetwork(*profile) &&
        !(manager.accessRequest() && manager.accessRequest()->profileID == profile->id) &&
        !manager.busyController(*profile))
        return fromUtf8(profile->name) + QStringLiteral(" disponibile in rete locale");
    // Reached with no computer selected, with one not on the local network, with a request pending
    // for it, or with one that another device holds.
    return fromUtf8(manager.statusLine());
}

ConnectionPage::ConnectionPage(client::ConnectionManager& manager,
                               std::function<void()> openDevices,
                               std::function<void()> openRemoteWindow, QWidget* parent)
    : QWidget(parent), manager_(manager), openRemoteWindow_(std::move(openRemoteWindow)) {
    setObjectName(QStringLiteral("connectionPage"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // A scroll bar that came and went as refresh() shows and hides cards would change the width
    // left for them, and the wrapped texts would shift.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    outer->addWidget(scroll);
    auto* body = new QWidget;
    scroll->setWidget(body);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);

    // 1. Status.
    auto* status = new PageCard;
    auto* statusRow = new QHBoxLayout(status);
    statusRow->setSpacing(18);
    // StatusDot is known in this file only, so dot_ is declared as a QWidget and refresh() casts
    // it back. Nothing but a StatusDot may be stored there.
    dot_ = new StatusDot(status);
    statusRow->addWidget(dot_, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    title_ = label(TextStyle::title1, true);
    detail_ = label(TextStyle::body, false, true);
    detail_->setWordWrap(true);
    texts->addWidget(title_);
    texts->addWidget(detail_);
    statusRow->addLayout(texts, 1);
    connectButton_ = largeButton(QStringLiteral("Connetti"));
    statusRow->addWidget(connectButton_, 0, Qt::AlignVCenter);
    connect(connectButton_, &QPushButton::clicked, this, [this] {
        // This test must come first: a session whose reconnection gave up is still in the
        // connected phase, and the next branch would merely disconnect it. The old session is
        // dropped before a new one is asked for. These branches have to match the button's texts
        // in refresh().
        if (reconnectionEnded(manager_)) {
            manager_.disconnect();
            manager_.connect();
        } else if (manager_.phase().kind == Kind::connected ||
                   manager_.phase().kind == Kind::connecting) {
            // One call serves both labels: it ends a session under "Disconnetti" and gives up an
            // attempt under "Annulla".
            manager_.disconnect();
        } else {
            manager_.connect();
        }
    });
    column->addWidget(status);

    // 2. The computer, and the quality while connected.
    auto* cards = new QHBoxLayout;
    cards->setSpacing(16);
    auto* mac = new PageCard;
    auto* macColumn = new QVBoxLayout(mac);
    macColumn->setSpacing(14);
    auto* macRow = new QHBoxLayout;
    macRow->setSpacing(16);
    // The tile asks for the same computer whose name refresh() writes beside it, and not for the
    // selected one, which the user may change during a session. The lambda uses the page, which
    // outlives the tile because the tile is its child.
    thumbnail_ = new MacScreenThumbnail(manager_, mac, [this] { return viewedComputer(manager_); });
    thumbnail_->setFixedSize(104, 66);
    macRow->addWidget(thumbnail_);
    auto* macTexts = new QVBoxLayout;
    macTexts->setSpacing(4);
    macName_ = label(TextStyle::headline, true);
    model_ = label(TextStyle::callout, false, true);
    version_ = label(TextStyle::callout, false, true);
    macTexts->addWidget(macName_);
    macTexts->addWidget(model_);
    macTexts->addWidget(version_);
    macRow->addLayout(macTexts, 1);
    macColumn->addLayout(macRow);
    edit_ = new QPushButton(QStringLiteral("Modifica…"));
    macColumn->addWidget(edit_, 0, Qt::AlignLeft);
    // The callback is copied into the lambda because the constructor's parameter is gone by the
    // time of a click. It is called without a test, so the caller must pass a real function: an
    // empty one throws.
    connect(edit_, &QPushButton::clicked, this, [openDevices] { openDevices(); });
    // Aligned at the top, each of the two cards keeps its own height instead of being stretched to
    // that of the taller one.
    cards->addWidget(mac, 1, Qt::AlignTop);

    auto* quality = new PageCard;
    qualityCard_ = quality;
    auto* qualityColumn = new QVBoxLayout(quality);
    qualityColumn->setSpacing(12);
    qualityColumn->addWidget(
        label(TextStyle::headline, true, false, QStringLiteral("Qualità connessione")));
    auto* qualityRow = new QHBoxLayout;
    qualityRow->setSpacing(14);
    bars_ = new SignalBars(0, quality);
    qualityRow->addWidget(bars_, 0, Qt::AlignVCenter);
    auto* qualityTexts = new QVBoxLayout;
    qualityTexts->setSpacing(3);
    quality_ = label(TextStyle::title3, true);
    latency_ = label(TextStyle::callout, false, true);
    resolution_ = label(TextStyle::callout, false, true);
    qualityTexts->addWidget(quality_);
    qualityTexts->addWidget(latency_);
    qualityTexts->addWidget(resolution_);
    qualityRow->addLayout(qualityTexts, 1);
    qualityColumn->addLayout(qualityRow);
    qualityColumn->addStretch(0);
    cards->addWidget(quality, 1, Qt::AlignTop);
    column->addLayout(cards);

    // 3. Quick access while connected.
    auto* quick = new PageCard;
    quickCard_ = quick;
    auto* quickColumn = new QVBoxLayout(quick);
    quickColumn->setSpacing(14);
    quickColumn->addWidget(
        label(TextStyle::headline, true, false, QStringLiteral("Accesso rapido")));
    auto* quickRow = new QHBoxLayout;
    quickRow->setSpacing(14);
    openScreen_ = largeButton(QStringLiteral("Apri Schermo Remoto"));
    openScreen_->setIcon(symbolIcon("display"));
    openScreen_->setDefault(true);
    manageDevices_ = largeButton(QStringLiteral("Gestisci Dispositivi"));
    manageDevices_->setIcon(symbolIcon("folder"));
    quickRow->addWidget(openScreen_, 1);
    quickRow->addWidget(manageDevices_, 1);
    quickColumn->addLayout(quickRow);
    connect(openScreen_, &QPushButton::clicked, this,
            [this] { openRemoteScreen(manager_, openRemoteWindow_); });
    connect(manageDevices_, &QPushButton::clicked, this, [openDevices] { openDevices(); });
    column->addWidget(quick);

    // 4. Footer.
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(0, 4, 0, 0);
    footer->addWidget(new TaglineCaps, 0, Qt::AlignBottom);
    footer->addStretch(1);
    footer->addWidget(new SignatureMark(18), 0, Qt::AlignBottom);
    column->addLayout(footer);

    // 5. Why the last attempt failed.
    failure_ = new QWidget;
    auto* failureRow = new QHBoxLayout(failure_);
    failureRow->setContentsMargins(0, 0, 0, 0);
    auto* warning = new QLabel;
    warning->setPixmap(symbolPixmap("exclamationmark.triangle", 16, kOrange, devicePixelRatioF()));
    failureRow->addWidget(warning, 0, Qt::AlignTop);
    failureLabel_ = label(TextStyle::body);
    failureLabel_->setWordWrap(true);
    failureLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTintedText(failureLabel_, kOrange);
    failureRow->addWidget(failureLabel_, 1);
    column->addWidget(failure_);
    // Takes the height that is left over, so that the cards stay together at the top of a tall
    // window.
    column->addStretch(1);

    // The property that changed is ignored and the whole page is read again, since one text may
    // depend on several properties. The resolution setting has a signal of its own, connected
    // below.
    connect(&manager_, &client::ConnectionManager::changed, this, [this] { refresh(); });
    connect(&manager_.settings(), &client::ClientSettings::nativeResolutionChanged, this,
            [this] { refresh(); });
    refresh();
}

// Must only read from the manager: a call that changed it here would emit changed and enter
// refresh() again.
void ConnectionPage::refresh() {
    const Kind phase = manager_.phase().kind;
    const bool connected = phase == Kind::connected;
    // Asked separately from the phase: it governs the glow and the quality card, while quick
    // access needs no more than the connected phase.
    const bool live = sessionLive(manager_);
    static_cast<StatusDot*>(dot_)->set(statusColor(manager_), live);
    title_->setText(statusTitle(manager_));
    detail_->setText(statusDetail(manager_));
    switch (phase) {
        case Kind::connected:
            connectButton_->setText(reconnectionEnded(manager_) ? QStringLiteral("Riconnetti")
                                                                : QStringLiteral("Disconnetti"));
            break;
        case Kind::connecting:
            // A computer may hold the attempt as long as its user takes to answer: the user can
            // always give up waiting.
            connectButton_->setText(QStringLiteral("Annulla"));
            break;
        case Kind::idle:
        case Kind::failed:
            connectButton_->setText(QStringLiteral("Connetti"));
            break;
    }

    // Without a viewed computer every field below falls back to a fixed text, so the page never
    // keeps the details of an earlier one.
    const auto profile = viewedComputer(manager_);
    macName_->setText(profile ? fromUtf8(profile->name) : QStringLiteral("Nessun computer"));
    // What a welcome told belongs to the computer that sent it; of another, its profile's model.
    const bool welcomed = profile && manager_.welcomedProfileID() == profile->id;
    std::optional<std::string> model = welcomed ? manager_.macModel() : std::nullopt;
    if (!model && profile) model = profile->model;
    model_->setText(model ? fromUtf8(*model) : QStringLiteral("Computer"));
    // The profile offers no substitute for the version, unlike the model: until this very computer
    // has sent its welcome, a dash is shown.
    version_->setText(welcomed && manager_.macOSVersion() ? fromUtf8(*manager_.macOSVersion())
                                                          : QStringLiteral("—"));
    // The viewed computer can change with the session as well as with the selection, and the
    // tile's own subscription covers only the selection and the profiles.
    thumbnail_->update();

    qualityCard_->setVisible(live);
    quickCard_->setVisible(connected);
    // The phase is passed along so that a latency still held outside a connection counts as no
    // measurement: a dash and no bars.
    const ConnectionQuality q = connectionQuality(phase, manager_.latencyMs());
    bars_->setLevel(q.level);
    quality_->setText(q.label);
    latency_->setText(QStringLiteral("Latenza: ") + latencyText(manager_.latencyMs()));
    resolution_->setText(QStringLiteral("Risoluzione: ") + (manager_.settings().nativeResolution()
                                                                ? QStringLiteral("Nativa")
                                                                : QStringLiteral("Automatica")));

    // Another computer chosen since is not what failed.
    const auto failure = manager_.failureOf(profile ? std::optional(profile->id) : std::nullopt);
    failure_->setVisible(failure.has_value());
    // Emptied when there is no failure, so that failureText() does not return the message of an
    // earlier attempt.
    failureLabel_->setText(failure ? fromUtf8(*failure) : QString());
}

QString ConnectionPage::titleText() const { return title_->text(); }
QString ConnectionPage::detailText() const { return detail_->text(); }
QString ConnectionPage::macNameText() const { return macName_->text(); }
QString ConnectionPage::modelText() const { return model_->text(); }
QString ConnectionPage::versionText() const { return version_->text(); }
// isHidden() reports what refresh() last set on the card itself. isVisible() would also be false
// whenever the window is not on screen.
bool ConnectionPage::qualityShown() const { return !qualityCard_->isHidden(); }
bool ConnectionPage::quickAccessShown() const { return !quickCard_->isHidden(); }
QString ConnectionPage::qualityText() const { return quality_->text(); }
QString ConnectionPage::latencyLine() const { return latency_->text(); }
QString ConnectionPage::resolutionLine() const { return resolution_->text(); }
int ConnectionPage::barsLevel() const { return bars_->level(); }
bool ConnectionPage::failureShown() const { return !failure_->isHidden(); }
QString ConnectionPage::failureText() const { return failureLabel_->text(); }

}  // namespace kv
