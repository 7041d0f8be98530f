/*
 * Draws the window from which the user turns access from outside the home on and off, follows its
 * checks and gets help with the router. build() makes the header and the cards once, and sync()
 * then rewrites their texts and visibility from the manager's current state. The controls mostly
 * just call the manager, whose change signals lead back to sync(), so the cards follow the manager
 * and not the clicks. The manager may be null, in which case sync() shows a switched-off page.
 * Closing hides the one shared window, which showWindow() brings back.
 */
#include "app/remote_access_view.h"

#include <QCheckBox>
#include <QDateTime>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>

#include "app/brand.h"
#include "app/card.h"
#include "app/invite_box.h"
#include "platform/ui/relative_time.h"
#include "platform/ui/symbols.h"
#include "platform/ui/text_colour.h"
#include "platform/workspace/workspace.h"
#include "server/korvaline_server.h"

namespace kv {

namespace {

using remote_access::RemoteAccessManager;
using Step = RemoteAccessManager::Step;
using StepState = RemoteAccessManager::StepState;

// Icon and spinner share this size, so a step's row does not shift when one replaces the other.
constexpr int kStepIconSize = 18;

QString fromStd(const std::string& s) { return QString::fromStdString(s); }

// The small indeterminate spinner of a step being checked; it turns on the main queue while it
// is on screen.
class Spinner final : public QWidget {
  public:
    Spinner(Scheduler& scheduler, QWidget* parent) : QWidget(parent), scheduler_(scheduler) {
        setFixedSize(kStepIconSize, kStepIconSize);
        setObjectName("spinner");
    }

  protected:
    // One step every 80 ms over eight spokes makes a full turn in 640 ms. The phase survives
    // hiding, so the spinner resumes where it stopped.
    void showEvent(QShowEvent*) override {
        timer_.start(scheduler_.mainQueue(), std::chrono::milliseconds(80), [this] {
            phase_ = (phase_ + 1) % kSpokes;
            update();
        });
    }
    // Hiding the spinner is enough to stop its timer: syncStep() only changes the visibility, and
    // a step at rest does not keep waking the main queue.
    void hideEvent(QHideEvent*) override { timer_.stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(width() / 2.0, height() / 2.0);
        const QColor ink = palette().color(QPalette::WindowText);
        for (int i = 0; i < kSpokes; ++i) {
            QColor c = ink;
            // Opacity is lowest at the spoke whose index equals phase_ and highest at the one just
            // before it. With phase_ 2, spoke 2 gives (2 + 8 - 2) % 8 = 0, hence 0.25, and spoke 1
            // gives 7, hence about 0.91. Adding kSpokes keeps the left side of the remainder from
            // going negative.
            c.setAlphaF(0.25f + 0.75f * static_cast<float>((i + kSpokes - phase_) % kSpokes) /
                                    static_cast<float>(kSpokes));
            p.setPen(QPen(c, 1.8, Qt::SolidLine, Qt::RoundCap));
            const double a = 2 * M_PI * i / kSpokes;
            // Each spoke runs from radius 4 to 7.5; the round cap adds half the pen, 0.9, so it
            // ends at 8.4, within the 9 pixels between centre and edge.
            p.drawLine(QPointF(std::cos(a) * 4, std::sin(a) * 4),
                       QPointF(std::cos(a) * 7.5, std::sin(a) * 7.5));
        }
    }

  private:
    static constexpr int kSpokes = 8;
    // Held by reference, so the scheduler must outlive the spinner.
    Scheduler& scheduler_;
    RepeatingTimer timer_;
    int phase_ = 0;
};

// The header's tile: the globe in the brand's gradient over a pane of frosted glass.
class GlobeTile final : public QWidget {
  public:
    explicit GlobeTile(QWidget* parent) : QWidget(parent) { setFixedSize(56, 56); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath tile;
        // The half-pixel inset centres the 1-pixel outline on the pixels, so it is neither smeared
        // over two rows nor cut at the widget's edge.
        tile.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
        // Light or dark is judged from the palette at each paint, so a change of scheme needs no
        // more than a repaint here.
        const bool dark = palette().color(QPalette::Window).lightnessF() < 0.5;
        QLinearGradient glass(0, 0, 0, height());
        glass.setColorAt(0, dark ? QColor(255, 255, 255, 46) : QColor(255, 255, 255, 230));
        glass.setColorAt(1, dark ? QColor(255, 255, 255, 20) : QColor(236, 240, 246, 215));
        p.fillPath(tile, glass);
        p.setPen(QPen(dark ? QColor(255, 255, 255, 50) : QColor(0, 0, 0, 28), 1));
        p.drawPath(tile);

        // White is only a mask: the symbol's alpha is kept and its colour is replaced below.
        QPixmap symbol =
            symbolPixmap("globe.europe.africa.fill", 34, Qt::white, devicePixelRatioF());
        // In logical units, as both painters use them; on a high-density screen the pixmap holds
        // more pixels than this.
        const QSizeF size = symbol.deviceIndependentSize();
        {
            // The inner scope ends this painter before the pixmap is drawn on the tile; a pixmap
            // should not be used as a source while it is still being painted on.
            QPainter s(&symbol);
            // SourceIn keeps the gradient in proportion to the alpha already there, so the
            // symbol's smooth edges survive and the space around it stays clear.
            s.setCompositionMode(QPainter::CompositionMode_SourceIn);
            QLinearGradient brand(0, 0, 0, size.height());
            brand.setColorAt(0, brandBlue().lighter(135));
            brand.setColorAt(1, brandBlue());
            s.fillRect(QRectF(QPointF(0, 0), size), brand);
        }
        p.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), symbol);
    }
};

// A button filled with the brand's colour, in two sizes: large has a radius of 10 and a padding of
// 8 by 22 pixels, small a radius of 8 and a padding of 4 by 14.
QPushButton* prominentButton(const QString& text, bool large, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    const int pad = large ? 8 : 4;
    // Each arg() fills the lowest-numbered marker still left, so the calls below must stay in the
    // order of the markers, 1 to 6.
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: "
                       "%2px; padding: %3px %4px; font-weight: 600; }"
                       "QPushButton:pressed { background: %5; }"
                       "QPushButton:disabled { background: %6; }")
            .arg(brandBlue().name())
            .arg(large ? 10 : 8)
            .arg(pad)
            .arg(large ? 22 : 14)
            .arg(brandBlue().darker(120).name())
            .arg(brandBlue().lighter(150).name()));
    if (large) button->setFont(styledFont(TextStyle::body, true));
    return button;
}

// What a step's icon column and text line show.
struct StepLook {
    const char* symbol;  // none: the spinner
    // None means the palette's text colour, which syncStep() looks up when it draws the symbol.
    std::optional<QColor> colour;
    // Draws the symbol at 35% opacity, for a step that has not begun.
    bool tertiary;
};

// Running is the one kind without a symbol, and that is what makes syncStep() show the spinner.
StepLook lookOf(StepState::Kind kind) {
    // There is no default label, so a compiler that checks switches can point out a kind added
    // later; until it gets a case, such a kind looks like pending.
    switch (kind) {
        case StepState::Kind::ok:
            return {"checkmark.circle.fill", colours::green, false};
        case StepState::Kind::warning:
            return {"exclamationmark.triangle.fill", colours::orange, false};
        case StepState::Kind::failed:
            return {"xmark.octagon.fill", colours::red, false};
        case StepState::Kind::running:
            return {nullptr, std::nullopt, false};
        case StepState::Kind::pending:
            break;
    }
    return {"circle", std::nullopt, true};
}

// A missing value reads as a dash, so its cell in the grid does not look broken.
QString orDash(const std::optional<std::string>& text) {
    return text ? fromStd(*text) : QStringLiteral("\u2014");
}

}  // namespace

// Keeps references to the server and the scheduler, so both must stay alive while the view is in
// use. An empty openURL falls back to the workspace's own opener; passing one lets the caller
// receive the links instead.
RemoteAccessView::RemoteAccessView(KorvalineServer& server, Scheduler& scheduler, OpenURL openURL,
                                   QWidget* parent)
    : QScrollArea(parent),
      server_(server),
      scheduler_(scheduler),
      openURL_(openURL ? std::move(openURL) : OpenURL(workspace::openURL)),
      manager_(server.remoteAccess()) {
    setWindowTitle(QString::fromUtf8(kTitle));
    setFixedSize(kWidth, kHeight);
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Has to come before the connections and the first sync(), which write to the widgets made
    // here.
    build();
    if (auto* m = manager()) {
        using M = RemoteAccessManager;
        // The braced list has a single element type, so a signal added here must have the same
        // signature as the others. Each of them runs the whole sync(), which spares working out
        // which cards a change affects.
        for (auto signal :
             {&M::stepsChanged, &M::runningChanged, &M::gatewayChanged, &M::localIPChanged,
              &M::mappingChanged, &M::lastPublishedChanged, &M::needsManualForwardChanged,
              &M::punchCandidateChanged, &M::punchReadyChanged, &M::lastPunchChanged,
              &M::enabledChanged, &M::keepAwakeChanged, &M::manualForwardDoneChanged,
              &M::vpnHostsChanged})
            QObject::connect(m, signal, this, [this] { sync(); });
    }
    // Connected even without a manager. The router card shows this port as the internal one.
    QObject::connect(&server_, &KorvalineServer::portChanged, this, [this] { sync(); });
    sync();
}

RemoteAccessView::~RemoteAccessView() = default;

// May return null, so callers test the result. The click handlers ask again at each click and do
// not keep a pointer from the time of build().
RemoteAccessManager* RemoteAccessView::manager() const { return manager_.data(); }

// Puts the http scheme before the gateway to get the address of the router's panel. A missing or
// empty gateway, or one that does not give a valid URL with a host, yields nullopt, and sync()
// then hides the button that would open it.
std::optional<std::string> RemoteAccessView::routerPanelAddress(
    const std::optional<std::string>& gateway) {
    if (!gateway || gateway->empty()) return std::nullopt;
    const std::string address = "http://" + *gateway;
    const QUrl url(fromStd(address), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    return address;
}

// The order of the calls is the order on screen. Cards that come and go are kept in fields for
// sync(), and the closing stretch takes the spare height, so the visible ones stay packed at the
// top.
void RemoteAccessView::build() {
    column_ = new QWidget(this);
    column_->setObjectName("remoteAccessColumn");
    auto* layout = new QVBoxLayout(column_);
    layout->setContentsMargins(26, 26, 26, 26);
    layout->setSpacing(20);
    layout->addWidget(buildHeader());
    layout->addWidget(buildChecks());
    layout->addWidget(routerCard_ = buildRouterCard());
    layout->addWidget(mobileCard_ = buildMobileCard());
    layout->addWidget(vpnCard_ = buildVpnCard());
    layout->addWidget(keepAwakeCard_ = buildKeepAwakeCard());
    layout->addWidget(buildProtectionsCard());
    // Must remain the last field set here: changeEvent() takes it as the sign that the column is
    // complete.
    layout->addWidget(finalTestCard_ = buildFinalTestCard());
    layout->addStretch(1);
    setWidget(column_);
}

// Both switches are built side by side, and sync() leaves just one of them visible.
QWidget* RemoteAccessView::buildHeader() {
    auto* header = new QWidget(column_);
    header->setObjectName("header");
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    row->addWidget(new GlobeTile(header), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    auto* title =
        new TextLabel(QString::fromUtf8(kTitle), TextStyle::title2, Tone::primary, header);
    title->setFont(styledFont(TextStyle::title2, true));
    auto* about = new TextLabel(
        QStringLiteral(
            "Raggiungi questo computer dai tuoi dispositivi ovunque tu sia, anche in 5G. "
            "Premi Attiva: Korvaline attraversa il router da solo, senza aprire porte."),
        TextStyle::body, Tone::secondary, header);
    about->setWordWrap(true);
    texts->addWidget(title);
    texts->addWidget(about);
    row->addLayout(texts, 1);

    switchOff_ = new QPushButton(QStringLiteral("Disattiva"), header);
    // The destructive role: the label in red.
    setTintedText(switchOff_, colours::red);
    // Only the manager is told; the header changes when the manager's signals bring sync() round.
    QObject::connect(switchOff_, &QPushButton::clicked, this, [this] {
        if (auto* m = manager()) m->disable();
    });
    switchOn_ = prominentButton(QStringLiteral("Attiva"), true, header);
    // Without a manager the button is visible but disabled. This is decided once, here; sync()
    // changes only its visibility.
    switchOn_->setEnabled(manager() != nullptr);
    QObject::connect(switchOn_, &QPushButton::clicked, this, [this] { switchOn(); });
    row->addWidget(switchOff_, 0, Qt::AlignTop);
    row->addWidget(switchOn_, 0, Qt::AlignTop);
    return header;
}

Card* RemoteAccessView::buildChecks() {
    auto* card = new Card(column_);
    card->setObjectName("checksCard");
    QBoxLayout* column = card->column();
    auto* top = new QHBoxLayout();
    top->addWidget(
        new TextLabel(QStringLiteral("Verifiche"), TextStyle::headline, Tone::primary, card));
    top->addStretch(1);
    recheck_ = new QPushButton(QStringLiteral("Ripeti verifiche"), card);
    QObject::connect(recheck_, &QPushButton::clicked, this, [this] { recheck(); });
    top->addWidget(recheck_);
    column->addLayout(top);

    // A row is stored at its position in kAllSteps, while syncStep() finds it by the step's
    // enumerator value. The two agree only if kAllSteps follows the enumerators from 0 without
    // gaps: the step of value 2 must stand third, or its state would appear in another row.
    for (std::size_t i = 0; i < std::size(RemoteAccessManager::kAllSteps); ++i) {
        const Step step = RemoteAccessManager::kAllSteps[i];
        auto* rowWidget = new QWidget(card);
        rowWidget->setObjectName(QStringLiteral("step-") +
                                 fromStd(std::string(RemoteAccessManager::rawValue(step))));
        auto* row = new QHBoxLayout(rowWidget);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(12);
        auto* iconColumn = new QWidget(rowWidget);
        iconColumn->setFixedWidth(22);
        auto* iconLayout = new QVBoxLayout(iconColumn);
        iconLayout->setContentsMargins(0, 0, 0, 0);
        auto* icon = new QLabel(iconColumn);
        icon->setObjectName("stepIcon");
        icon->setFixedSize(kStepIconSize, kStepIconSize);
        // Shares the column with the icon; syncStep() shows one or the other.
        auto* spinner = new Spinner(scheduler_, iconColumn);
        iconLayout->addWidget(icon, 0, Qt::AlignHCenter | Qt::AlignTop);
        iconLayout->addWidget(spinner, 0, Qt::AlignHCenter | Qt::AlignTop);
        iconLayout->addStretch(1);
        row->addWidget(iconColumn);

        auto* texts = new QVBoxLayout();
        texts->setSpacing(2);
        auto* title = new TextLabel(fromStd(std::string(RemoteAccessManager::title(step))),
                                    TextStyle::callout, Tone::primary, rowWidget);
        title->setFont(styledFont(TextStyle::callout, true));
        title->setObjectName("stepTitle");
        auto* text = new TextLabel(QString(), TextStyle::caption, Tone::secondary, rowWidget);
        text->setObjectName("stepText");
        text->setWordWrap(true);
        texts->addWidget(title);
        texts->addWidget(text);
        // The stretch gives the texts all the width beside the fixed icon column, so a long
        // message wraps there and does not push the row wider.
        row->addLayout(texts, 1);
        column->addWidget(rowWidget);
        steps_[i] = StepRow{icon, spinner, text};
    }
    return card;
}

// Lays out the rule the user has to copy into the router: five rows of label and value, with a tip
// below. The menu item and the protocol are fixed; the other three values and the tip start empty
// and are returned for sync() to fill.
RemoteAccessView::Grid RemoteAccessView::addGrid(Card* card, const QString& menuItem,
                                                 const QString& protocol) {
    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(18);
    grid->setVerticalSpacing(6);
    int row = 0;
    // The row counter is captured by reference, so each call fills the next line: the external
    // port, added third, lands in row 2.
    auto add = [&](const QString& label, const QString& value) {
        grid->addWidget(new TextLabel(label, TextStyle::callout, Tone::secondary, card), row, 0,
                        Qt::AlignLeft | Qt::AlignTop);
        auto* v = new TextLabel(value, TextStyle::callout, Tone::primary, card);
        v->setFont(styledFont(TextStyle::callout, true));
        // Selectable, so that an address or a port can be copied into the router's panel.
        v->setSelectable();
        v->setWordWrap(true);
        // No horizontal alignment: the value takes the column's width and wraps within it.
        grid->addWidget(v, row, 1, Qt::AlignTop);
        ++row;
        return v;
    };
    Grid g{};
    add(QStringLiteral("Voce del menu"), menuItem);
    add(QStringLiteral("Protocollo"), protocol);
    g.externalPort = add(QStringLiteral("Porta esterna"), QString());
    g.localIP = add(QStringLiteral("Indirizzo interno (computer)"), QString());
    g.internalPort = add(QStringLiteral("Porta interna"), QString());
    grid->setColumnStretch(1, 1);
    card->column()->addLayout(grid);
    g.tip = new TextLabel(QString(), TextStyle::caption, Tone::secondary, card);
    g.tip->setWordWrap(true);
    card->column()->addWidget(g.tip);
    return g;
}

// The TCP rule. sync() shows this card while access is enabled, the manager asks for a manual
// forward and the user has not yet said that it is done.
Card* RemoteAccessView::buildRouterCard() {
    QColor tint = colours::orange;
    tint.setAlphaF(0.10f);
    auto* card = new Card(column_, tint);
    card->setObjectName("routerCard");
    QBoxLayout* column = card->column();
    column->addWidget(symbolLabel("hand.point.right.fill",
                                  QStringLiteral("Apri la porta sul router (una volta sola)"),
                                  TextStyle::headline, std::nullopt, card));
    auto* about = new TextLabel(QStringLiteral("Il tuo router non permette l'apertura automatica. "
                                               "Crea questa regola nel suo pannello:"),
                                TextStyle::body, Tone::secondary, card);
    about->setWordWrap(true);
    column->addWidget(about);
    routerGrid_ = addGrid(card,
                          QStringLiteral("«Port forwarding», «Inoltro porte», «Virtual server» o "
                                         "«NAT»"),
                          QStringLiteral("TCP"));
    auto* buttons = new QHBoxLayout();
    routerPanel_ = new QPushButton(QStringLiteral("Apri il pannello del router"), card);
    // The gateway is read at the click, so one found or changed after the card was built is the
    // one used.
    QObject::connect(routerPanel_, &QPushButton::clicked, this, [this] {
        const auto* m = manager();
        if (!m) return;
        if (auto address = routerPanelAddress(m->gateway())) openURL_(*address);
    });
    auto* done = prominentButton(QStringLiteral("Fatto, verifica"), false, card);
    QObject::connect(done, &QPushButton::clicked, this, [this] {
        auto* m = manager();
        if (!m) return;
        // Set before the checks are requested, so the pass sees the user's answer. While the flag
        // stays set, sync() keeps this card hidden, whatever the checks find.
        m->setManualForwardDone(true);
        recheck();
    });
    buttons->addWidget(routerPanel_);
    buttons->addStretch(1);
    buttons->addWidget(done);
    column->addLayout(buttons);
    return card;
}

// The UDP rule, separate from the TCP one of the router card. Nothing in sync() makes the two
// cards exclusive, so each has its own grid and they can be on screen together.
Card* RemoteAccessView::buildMobileCard() {
    QColor tint = brandBlue();
    tint.setAlphaF(0.10f);
    auto* card = new Card(column_, tint);
    card->setObjectName("mobileCard");
    QBoxLayout* column = card->column();
    column->addWidget(
        symbolLabel("antenna.radiowaves.left.and.right",
                    QStringLiteral("Consigliato per il 5G: una porta nell'app del router"),
                    TextStyle::headline, std::nullopt, card));
    auto* about = new TextLabel(
        QStringLiteral("Alcuni operatori mobili cambiano porta a ogni collegamento e il varco "
                       "automatico non passa. Una sola regola nell'app del router (Deco, eero, "
                       "Google Home, Vodafone Station, ecc.) rende il collegamento immediato da "
                       "qualunque rete. Resta protetto: senza la chiave del tuo dispositivo il "
                       "computer non risponde."),
        TextStyle::body, Tone::secondary, card);
    about->setWordWrap(true);
    column->addWidget(about);
    mobileGrid_ = addGrid(card,
                          QStringLiteral("«Port forwarding», «Inoltro porte», «NAT» o «Apertura "
                                         "porte»"),
                          QStringLiteral("UDP"));
    return card;
}

// Offered while access is enabled but the computer is not reachable from outside; the first sync()
// that finds it reachable takes the card away.
Card* RemoteAccessView::buildVpnCard() {
    auto* card = new Card(column_, std::nullopt, 10);
    card->setObjectName("vpnCard");
    QBoxLayout* column = card->column();
    column->addWidget(symbolLabel("point.3.connected.trianglepath.dotted",
                                  QStringLiteral("In alternativa: Tailscale (nessuna modifica al "
                                                 "router)"),
                                  TextStyle::headline, std::nullopt, card));
    auto* about = new TextLabel(
        QStringLiteral(
            "Funziona anche con CGNAT e reti mobili. Installa Tailscale sul computer e "
            "sul dispositivo con lo stesso account: Korvaline rileva la VPN da solo e la "
            "pubblica ai tuoi dispositivi."),
        TextStyle::body, Tone::secondary, card);
    about->setWordWrap(true);
    column->addWidget(about);
    auto* buttons = new QHBoxLayout();
    auto* download = new QPushButton(QStringLiteral("Scarica Tailscale per Linux"), card);
    QObject::connect(download, &QPushButton::clicked, this, [this] { openURL_(kVpnDownloadPage); });
    auto* installed = new QPushButton(QStringLiteral("Ho installato Tailscale, verifica"), card);
    // Asks for the same pass as the recheck button; nothing about the VPN is decided in this view.
    QObject::connect(installed, &QPushButton::clicked, this, [this] { recheck(); });
    buttons->addWidget(download);
    buttons->addWidget(installed);
    buttons->addStretch(1);
    column->addLayout(buttons);
    return card;
}

Card* RemoteAccessView::buildKeepAwakeCard() {
    auto* card = new Card(column_, std::nullopt, 2);
    card->setObjectName("keepAwakeCard");
    keepAwake_ = new QCheckBox(QStringLiteral("Mantieni il computer sveglio (consigliato)"), card);
    // toggled also fires when code sets the box, so the comparison keeps a value that came from
    // the manager from being written back to it.
    QObject::connect(keepAwake_, &QCheckBox::toggled, this, [this](bool on) {
        auto* m = manager();
        if (m && m->keepAwake() != on) m->setKeepAwake(on);
    });
    card->column()->addWidget(keepAwake_);
    auto* note = new TextLabel(QStringLiteral("Un computer in stop non è raggiungibile da fuori "
                                              "casa. Lo schermo può comunque spegnersi."),
                               TextStyle::caption, Tone::secondary, card);
    note->setWordWrap(true);
    // Under the toggle's text, not its box.
    QStyleOptionButton option;
    // The style is asked where a check box's text begins, as the offset varies from one style to
    // another. If it answers x = 24, the note gets a left margin of 24 and lines up with the text.
    option.initFrom(keepAwake_);
    note->setContentsMargins(
        keepAwake_->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, keepAwake_).x(),
        0, 0, 0);
    card->column()->addWidget(note);
    return card;
}

// Fixed text that sync() does not touch. Figures such as the 30 minutes are written out here and
// not read from the server, so a change there has to be repeated in these lines.
Card* RemoteAccessView::buildProtectionsCard() {
    QColor tint = colours::green;
    tint.setAlphaF(0.08f);
    auto* card = new Card(column_, tint, 8);
    card->setObjectName("protectionsCard");
    QBoxLayout* column = card->column();
    column->addWidget(symbolLabel("lock.shield.fill",
                                  QStringLiteral("Protezioni attive per l'accesso da Internet"),
                                  TextStyle::headline, colours::green, card));
    const QString lines[] = {
        QStringLiteral(
            "Bussata crittografica HMAC: senza la chiave del tuo dispositivo il computer "
            "non risponde (invisibile agli scanner)"),
        QStringLiteral("Collegamento automatico senza porte aperte: QUIC con certificato del "
                       "computer fissato, richieste firmate HMAC dal tuo dispositivo"),
        QStringLiteral("Cifratura post-quantistica end-to-end: X-Wing + ML-KEM-1024, AES-256-GCM, "
                       "identità ML-DSA-87"),
        QStringLiteral("Nessun abbinamento da Internet: i nuovi dispositivi si abbinano solo in "
                       "rete locale o VPN"),
        QStringLiteral("Blocco automatico degli indirizzi ostili, limite di connessioni, avvisi "
                       "tramite il cloud per ogni accesso"),
        QStringLiteral("Sessioni remote chiuse dopo 30 minuti di inattività"),
        QStringLiteral("Porta esterna casuale e indirizzo pubblicato solo nel tuo cloud, cifrato "
                       "end-to-end"),
    };
    for (const QString& line : lines)
        column->addWidget(symbolLabel("checkmark", line, TextStyle::caption, std::nullopt, card));
    return card;
}

// Shown by sync() only while the computer is reachable from outside. The invite box is later
// inserted right below this card.
Card* RemoteAccessView::buildFinalTestCard() {
    auto* card = new Card(column_, std::nullopt, 8);
    card->setObjectName("finalTestCard");
    QBoxLayout* column = card->column();
    column->addWidget(symbolLabel("iphone.radiowaves.left.and.right",
                                  QStringLiteral("Prova finale"), TextStyle::headline, std::nullopt,
                                  card));
    auto* steps = new TextLabel(
        QStringLiteral("1. Collega il dispositivo almeno una volta dal Wi\u2011Fi di casa (riceve "
                       "la sua chiave d'accesso).\n2. Disattiva il Wi\u2011Fi del dispositivo e "
                       "premi Connetti in Korvaline.\n3. Qui sul computer arriverà l'avviso "
                       "«Accesso… da Internet»."),
        TextStyle::callout, Tone::secondary, card);
    steps->setWordWrap(true);
    column->addWidget(steps);
    // Empty for now: updateRelativeLines() writes this line and the next one, and hides whichever
    // has no date.
    lastPunch_ = new TextLabel(QString(), TextStyle::caption, Tone::tertiary, card);
    lastPunch_->setObjectName("lastPunch");
    lastPublished_ = new TextLabel(QString(), TextStyle::caption, Tone::tertiary, card);
    lastPublished_->setObjectName("lastPublished");
    column->addWidget(lastPunch_);
    column->addWidget(lastPublished_);
    return card;
}

// Rewrites the whole look of one row, so it does not matter which state the row showed before.
void RemoteAccessView::syncStep(Step step, const StepState& state) {
    StepRow& row = steps_[static_cast<std::size_t>(step)];
    const StepLook look = lookOf(state.kind);
    // Changing the visibility also starts or stops the spinner's timer, through its show and hide
    // events.
    row.spinner->setVisible(look.symbol == nullptr);
    row.icon->setVisible(look.symbol != nullptr);
    if (look.symbol) {
        // The colour ends up baked into the pixmap, so the palette is read afresh at each call. A
        // pending step gets the text colour, faded on the next line.
        QColor colour = look.colour.value_or(palette().color(QPalette::WindowText));
        if (look.tertiary) colour.setAlphaF(0.35f);
        row.icon->setPixmap(symbolPixmap(look.symbol, kStepIconSize, colour, devicePixelRatioF()));
    }
    // Only ok, warning and failed carry a text; the manager's texts are shown as they are.
    const bool hasText = state.kind == StepState::Kind::ok ||
                         state.kind == StepState::Kind::warning ||
                         state.kind == StepState::Kind::failed;
    // Emptied as well as hidden, so a message from an earlier state does not linger in the label.
    row.text->setText(hasText ? fromStd(state.text) : QString());
    row.text->setVisible(hasText);
}

// Works from the current state alone, so it may run any number of times and in answer to any
// signal, once build() is done. Without a manager both enabled and reachable are false, and the
// conditions below that begin with enabled stop before they touch m.
void RemoteAccessView::sync() {
    const RemoteAccessManager* m = manager();
    const bool enabled = m && m->enabled();
    const bool reachable = m && m->isReachableFromOutside();
    switchOff_->setVisible(enabled);
    switchOn_->setVisible(!enabled);
    recheck_->setVisible(enabled);
    // Disabled during a pass, so the button cannot ask for another on top of it.
    recheck_->setEnabled(m && !m->running());
    for (Step step : RemoteAccessManager::kAllSteps)
        syncStep(step, m ? m->stepState(step) : StepState::pending());

    const QString localIP = m ? orDash(m->localIP()) : orDash(std::nullopt);
    routerCard_->setVisible(enabled && m->needsManualForward() && !m->manualForwardDone());
    // The values are written even while the card is hidden, so they are right as soon as it
    // appears.
    if (m) {
        routerGrid_.externalPort->setText(QString::number(m->externalPort()));
        routerGrid_.localIP->setText(localIP);
        routerGrid_.internalPort->setText(QString::number(server_.port()));
        routerGrid_.tip->setText(
            QStringLiteral(
                "Consiglio: nel router assegna al computer sempre lo stesso indirizzo (") +
            localIP +
            QStringLiteral("), di solito alla voce «DHCP: indirizzo riservato/statico»."));
        // With no usable gateway the button would do nothing, so it is hidden; the rule itself
        // stays readable.
        routerPanel_->setVisible(routerPanelAddress(m->gateway()).has_value());
    }

    // Once the manager has a port mapping, this extra rule is no longer suggested.
    mobileCard_->setVisible(enabled && m->punchReady() && !m->mapping());
    if (m) {
        // The external port is the punch candidate's if there is one, else kQuicPort; the internal
        // port is kQuicPort in both cases. With a candidate on port 41000 the grid reads 41000
        // outside and kQuicPort inside.
        const unsigned udpPort = m->punchCandidate() ? m->punchCandidate()->port : kQuicPort;
        mobileGrid_.externalPort->setText(QString::asprintf("%u", udpPort));
        mobileGrid_.localIP->setText(localIP);
        mobileGrid_.internalPort->setText(QString::number(kQuicPort));
        mobileGrid_.tip->setText(
            QStringLiteral("Consiglio: nell'app del router riserva al computer sempre lo stesso "
                           "indirizzo (") +
            localIP + QStringLiteral(")."));
    }

    vpnCard_->setVisible(enabled && !reachable);
    keepAwakeCard_->setVisible(enabled);
    if (m) {
        // Without the blocker, setChecked() would emit toggled and run the handler as if the user
        // had clicked. It lifts at the end of this block.
        const QSignalBlocker quiet(keepAwake_);
        keepAwake_->setChecked(m->keepAwake());
    }

    // The invite box starts over, without an invite, each time the final test appears. It is
    // one widget for the window's life: the accessibility bridge may still hold events for it.
    const bool wasShown = !finalTestCard_->isHidden();
    // isHidden() speaks of the card's own state, whether or not the window is open, and has to be
    // read before this call changes it. Reopening a closed window therefore does not count as a
    // new appearance, and the invite box is not reset.
    finalTestCard_->setVisible(reachable);
    if (reachable && !inviteBox_) {
        // Made by the first sync() that finds the computer reachable. A new box has nothing to
        // clear, so only later appearances go through reset().
        inviteBox_ = new InviteBox(server_, scheduler_, column_);
        auto* layout = static_cast<QBoxLayout*>(column_->layout());
        // Goes right after the final test and before the stretch: the card is item 7 of the
        // column, counting from 0, so the box becomes item 8 and the stretch moves to 9.
        layout->insertWidget(layout->indexOf(finalTestCard_) + 1, inviteBox_);
    } else if (reachable && !wasShown) {
        inviteBox_->reset();
    }
    if (inviteBox_) inviteBox_->setVisible(reachable);
    // Comes after the card's visibility is set, because the call returns at once while the card is
    // hidden.
    updateRelativeLines();
    // Relative times age: they are written again every second while they are on screen.
    if (reachable && isVisible() && !relativeTimer_.isRunning())
        relativeTimer_.start(scheduler_.mainQueue(), kRelativeRefresh,
                             [this] { updateRelativeLines(); });
    else if (!reachable)
        relativeTimer_.stop();
}

void RemoteAccessView::updateRelativeLines() {
    const RemoteAccessManager* m = manager();
    if (!m || finalTestCard_->isHidden()) return;
    // Read once, so both lines measure their age from the same instant.
    const Date now = scheduler_.clock().wallNow();
    const auto line = [now](TextLabel* label, const std::optional<Date>& at, const QString& lead) {
        // A label without a date is hidden and takes no room in the card.
        label->setVisible(at.has_value());
        if (at) label->setText(lead + relativeTimeText(*at, now) + QStringLiteral("."));
    };
    line(lastPunch_, m->lastPunch(), QStringLiteral("Ultimo collegamento automatico "));
    line(lastPublished_, m->lastPublished(), QStringLiteral("Rubrica nel cloud aggiornata "));
}

// Catches up with whatever aged while the window was closed, and starts the refresh that
// hideEvent() stopped.
void RemoteAccessView::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    sync();
}

// A palette change may arrive while the constructor is still at work; the test on finalTestCard_
// ignores it until the widgets exist, and the constructor's own sync() then uses the new colours.
void RemoteAccessView::changeEvent(QEvent* event) {
    QScrollArea::changeEvent(event);
    // The step symbols are painted in the palette's colours: a switch of scheme repaints them.
    if (event->type() == QEvent::PaletteChange && finalTestCard_) sync();
}

// Only the clock-driven refresh stops here. The manager's signals still reach sync() while the
// window is hidden, and its visibility test keeps them from starting the timer again.
void RemoteAccessView::hideEvent(QHideEvent* event) {
    QScrollArea::hideEvent(event);
    relativeTimer_.stop();
}

// Opens the window, or brings the existing one to the front. The server and scheduler passed count
// only at the first call; later ones reuse the window as it was made.
void RemoteAccessView::showWindow(KorvalineServer& server, Scheduler& scheduler) {
    RemoteAccessView* window = shownWindow();
    if (!window) {
        window = new RemoteAccessView(server, scheduler);
        // Closing only hides the window, so its widgets, the invite box included, are still there
        // at the next opening.
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        // The connection below captures the raw pointer, so nothing else may delete the window. It
        // runs from the server's QObject destructor, when the server's own members are already
        // gone; the view's teardown must therefore not call server_.
        windowSlot() = window;
        // The window lives as long as the server it shows; the process's end takes both.
        QObject::connect(&server, &QObject::destroyed, [window] { delete window; });
        // Done only on creation, so a window the user has moved keeps its place when shown again.
        // The available geometry leaves out the desktop's panels.
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            window->move(screen->availableGeometry().center() - window->rect().center());
    }
    window->show();
    window->raise();
    window->activateWindow();
}

// Null until showWindow() has run, and again after the window is deleted. A closed window is still
// returned, because it is only hidden: test its visibility to know whether it is on screen.
RemoteAccessView* RemoteAccessView::shownWindow() { return windowSlot().data(); }

// A QPointer becomes null by itself when the window is deleted, so the next showWindow() makes a
// new one and does not touch a dead pointer.
QPointer<RemoteAccessView>& RemoteAccessView::windowSlot() {
    static QPointer<RemoteAccessView> slot;
    return slot;
}

// Does nothing without a manager. recheck() only posts its work, so the two start calls after it
// still run before the checks.
void RemoteAccessView::switchOn() {
    auto* m = manager();
    if (!m) return;
    m->setEnabled(true);
    m->updateSleepActivity();
    // The first pass starts once this action has returned; maintenance and signalling first.
    recheck();
    m->startMaintenance();
    m->startSignaling();
}

// Posts the pass to the main queue, so the click handler returns first. The task captures the
// manager and not the view, so it does not depend on the window still existing, and it tests the
// manager when it runs, not when it is posted.
void RemoteAccessView::recheck() {
    scheduler_.mainQueue().post([manager = manager_] {
        if (manager) manager->refresh(false);
    });
}

}  // namespace kv
