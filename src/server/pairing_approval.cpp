#include "server/pairing_approval.h"

#include <QtGui/qguiapplication_platform.h>

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <cstdlib>
#include <cstring>

#include "platform/runtime/qt_scheduler.h"
#include "platform/runtime/text.h"
#include "platform/storage/storage.h"
#include "platform/ui/text_colour.h"
#include "platform/x11/xcb_util.h"

namespace kv {

namespace {

const QColor kBlue(10, 132, 255);
const QColor kOrange(255, 159, 10);
const QColor kCyan(50, 210, 255);

// The type of the input event being dispatched right now, 0 when none. Main thread only.
int gInputEventType = 0;

// Marks an input event as being handled for as long as a widget processes it, so that a decision
// can say what the person did to make it.
class InputEventScope {
  public:
    explicit InputEventScope(const QEvent* e) : saved_(gInputEventType) {
        if (dynamic_cast<const QInputEvent*>(e)) gInputEventType = int(e->type());
    }
    ~InputEventScope() { gInputEventType = saved_; }
    InputEventScope(const InputEventScope&) = delete;
    InputEventScope& operator=(const InputEventScope&) = delete;

  private:
    int saved_;
};

class DecisionButton final : public QPushButton {
  public:
    using QPushButton::QPushButton;

  protected:
    bool event(QEvent* e) override {
        InputEventScope scope(e);
        return QPushButton::event(e);
    }
};

// The top-level window around the view. Escape refuses, like the cancel button of a dialog.
class PanelWindow final : public QWidget {
  public:
    explicit PanelWindow(PairingApprovalView* view) : view_(view) {}

  protected:
    bool event(QEvent* e) override {
        InputEventScope scope(e);
        return QWidget::event(e);
    }
    void keyPressEvent(QKeyEvent* e) override {
        if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
            view_->refuseButton()->click();
            return;
        }
        QWidget::keyPressEvent(e);
    }
    // The panel asks for no close button, but a window manager may offer one anyway: closing
    // answers like the cancel button.
    void closeEvent(QCloseEvent* e) override {
        e->ignore();
        view_->refuseButton()->click();
    }

  private:
    PairingApprovalView* view_;
};

// A line-drawn symbol: a phone with a padlock for a pairing, two opposed arrows in a circle for
// a take-over.
class SymbolWidget final : public QWidget {
  public:
    SymbolWidget(bool takeOver, QColor colour, QWidget* parent)
        : QWidget(parent), takeOver_(takeOver), colour_(colour) {
        setFixedSize(60, 60);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPen pen(colour_, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        if (takeOver_) {
            p.drawEllipse(QRectF(6, 6, 48, 48));
            // Upper arrow to the right, lower arrow to the left.
            p.drawLine(QPointF(19, 24), QPointF(41, 24));
            p.drawPolyline(QPolygonF({QPointF(35, 18), QPointF(41, 24), QPointF(35, 30)}));
            p.drawLine(QPointF(41, 37), QPointF(19, 37));
            p.drawPolyline(QPolygonF({QPointF(25, 31), QPointF(19, 37), QPointF(25, 43)}));
        } else {
            p.drawRoundedRect(QRectF(16, 4, 28, 52), 6, 6);
            p.drawLine(QPointF(26, 9), QPointF(34, 9));
            // Padlock: shackle and body.
            QPainterPath shackle;
            shackle.moveTo(25.5, 30);
            shackle.lineTo(25.5, 26);
            shackle.arcTo(QRectF(25.5, 21.5, 9, 9), 180, -180);
            shackle.lineTo(34.5, 30);
            p.drawPath(shackle);
            p.setBrush(colour_);
            p.drawRoundedRect(QRectF(23, 30, 14, 11), 2, 2);
        }
    }

  private:
    bool takeOver_;
    QColor colour_;
};

// A device name comes from the peer: keep it on one line so it cannot draw text of its own
// below the headline.
QString displayName(const std::string& name) {
    QString s = QString::fromStdString(name);
    for (QChar& c : s) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029) c = u' ';
    }
    return s;
}

QLabel* makeLabel(const QString& text, QWidget* parent, const char* name) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    // Peer-supplied text is never markup.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    return label;
}

QColor withAlpha(QColor c, double alpha) {
    c.setAlphaF(float(alpha));
    return c;
}

QString rgba(const QColor& c) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alpha());
}

// Puts the panel on every desktop, asks for attention and keeps only a title and a border (no
// window menu, minimise or maximise buttons), all before it is mapped: the window manager reads
// these when it takes the window on, and Qt merges its own states into the list we set.
void prepareX11Window(QWidget* window) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return;
    xcb_connection_t* c = x11->connection();
    const auto xid = xcb_window_t(window->winId());
    auto atom = [c](const char* name) { return x11::internAtom(c, name); };
    const xcb_atom_t motif = atom("_MOTIF_WM_HINTS");
    const xcb_atom_t desktop = atom("_NET_WM_DESKTOP");
    const xcb_atom_t state = atom("_NET_WM_STATE");
    const xcb_atom_t states[] = {atom("_NET_WM_STATE_STICKY"),
                                 atom("_NET_WM_STATE_DEMANDS_ATTENTION")};
    if (desktop == XCB_ATOM_NONE || state == XCB_ATOM_NONE) return;
    const uint32_t all = 0xFFFFFFFF;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, xid, desktop, XCB_ATOM_CARDINAL, 32, 1, &all);
    xcb_change_property(c, XCB_PROP_MODE_APPEND, xid, state, XCB_ATOM_ATOM, 32, 2, states);
    if (motif != XCB_ATOM_NONE) {
        // flags: functions and decorations; functions: move; decorations: border and title.
        const uint32_t hints[5] = {0x1 | 0x2, 0x4, 0x2 | 0x8, 0, 0};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, xid, motif, motif, 32, 5, hints);
    }
    xcb_flush(c);
}

}  // namespace

const char* toString(ApprovalPanel::Decision decision) {
    switch (decision) {
        case ApprovalPanel::Decision::approved:
            return "approved";
        case ApprovalPanel::Decision::rejected:
            return "rejected";
        case ApprovalPanel::Decision::timedOut:
            return "timedOut";
        case ApprovalPanel::Decision::cancelled:
            return "cancelled";
    }
    return "?";
}

PairingApprovalView::PairingApprovalView(const ApprovalPanel::Kind& kind,
                                         const std::string& deviceName, const std::string& code,
                                         const std::string& fingerprint,
                                         std::function<void(bool)> onDecision, QWidget* parent)
    : QWidget(parent) {
    const auto* takeOverKind = std::get_if<ApprovalPanel::TakeOver>(&kind);
    const bool takeOver = takeOverKind != nullptr;
    const QString name = displayName(deviceName);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    column->setSpacing(kSpacing);

    auto* symbol = new SymbolWidget(takeOver, takeOver ? kOrange : kBlue, this);
    symbol->setObjectName(QStringLiteral("symbol"));
    auto* glow = new QGraphicsDropShadowEffect(symbol);
    glow->setBlurRadius(20);
    glow->setOffset(0, 0);
    glow->setColor(withAlpha(takeOver ? kOrange : kCyan, 0.6));
    symbol->setGraphicsEffect(glow);
    column->addWidget(symbol, 0, Qt::AlignHCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);
    const QString verb = takeOver ? QStringLiteral("» chiede di controllare questo computer")
                                  : QStringLiteral("» vuole controllare questo computer");
    auto* headline = makeLabel(QStringLiteral("«") + name + verb, this, "headline");
    QFont headlineFont = headline->font();
    headlineFont.setPixelSize(20);
    headlineFont.setBold(true);
    headline->setFont(headlineFont);
    headline->setWordWrap(true);
    texts->addWidget(headline);
    const QString detail =
        takeOver ? QStringLiteral("Ora lo sta usando «") + displayName(takeOverKind->current) +
                       QStringLiteral(
                           "»: se consenti, la sua sessione si chiude. Consenti solo se "
                           "sul dispositivo compare lo stesso codice.")
                 : QStringLiteral("Consenti solo se sul dispositivo compare lo stesso codice.");
    auto* explanation = makeLabel(detail, this, "detail");
    explanation->setWordWrap(true);
    setSecondaryText(explanation);
    texts->addWidget(explanation);
    column->addLayout(texts);

    auto* codeLabel = makeLabel(QString::fromStdString(code), this, "code");
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    QFont codeFont = mono;
    codeFont.setPixelSize(44);
    codeFont.setWeight(QFont::DemiBold);
    codeLabel->setFont(codeFont);
    codeLabel->setStyleSheet(
        QStringLiteral("QLabel#code { background-color: %1; border-radius: 18px; "
                       "padding: 12px 28px; }")
            .arg(rgba(withAlpha(kBlue, 0.35))));
    // A style sheet fixes the palette it was polished with: the text follows a switch of theme
    // only when told to.
    followTextColour(codeLabel,
                     [](const QPalette& around) { return around.color(QPalette::WindowText); });
    column->addWidget(codeLabel, 0, Qt::AlignHCenter);

    auto* print = makeLabel(
        QStringLiteral("Impronta del dispositivo: ") + QString::fromStdString(fingerprint), this,
        "fingerprint");
    QFont caption = mono;
    caption.setPixelSize(11);
    print->setFont(caption);
    print->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setSecondaryText(print, kTertiaryAlpha);
    column->addWidget(print);

    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    refuse_ = new DecisionButton(QStringLiteral("Rifiuta"), this);
    refuse_->setObjectName(QStringLiteral("refuse"));
    approve_ = new DecisionButton(QStringLiteral("Consenti"), this);
    approve_->setObjectName(QStringLiteral("approve"));
    QFont large = refuse_->font();
    large.setPixelSize(15);
    for (QPushButton* b : {refuse_, approve_}) {
        b->setFont(large);
        b->setMinimumSize(120, 36);
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    refuse_->setStyleSheet(
        QStringLiteral("QPushButton { background-color: rgba(128, 128, 128, 60); border: 1px solid "
                       "rgba(128, 128, 128, 90); border-radius: 18px; padding: 6px 22px; }"
                       "QPushButton:focus { border: 2px solid rgba(10, 132, 255, 160); }"
                       "QPushButton:pressed { background-color: rgba(128, 128, 128, 110); }"));
    approve_->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: rgb(10, 132, 255); color: white; border: none; "
        "border-radius: 18px; padding: 6px 22px; font-weight: 600; }"
        "QPushButton:pressed { background-color: rgb(0, 100, 210); }"));
    // Approving must take a deliberate press: a keystroke meant for another window must never
    // land on "Consenti", so it never holds the keyboard focus.
    followTextColour(refuse_,
                     [](const QPalette& around) { return around.color(QPalette::WindowText); });
    approve_->setFocusPolicy(Qt::NoFocus);
    refuse_->setFocusPolicy(Qt::StrongFocus);
    row->addStretch(1);
    row->addWidget(refuse_);
    row->addWidget(approve_);
    row->addStretch(1);
    column->addLayout(row);

    connect(refuse_, &QPushButton::clicked, this, [onDecision] { onDecision(false); });
    connect(approve_, &QPushButton::clicked, this, [onDecision] { onDecision(true); });

    // Style sheets change margins and size hints only once the widgets are polished.
    ensurePolished();
    setFixedWidth(kWidth);
    setFixedHeight(column->hasHeightForWidth() ? column->totalHeightForWidth(kWidth)
                                               : column->totalSizeHint().height());
}

PairingApproval& PairingApproval::shared() {
    // Never destroyed: sessions may still hold callbacks into it while the process ends.
    static QtScheduler* scheduler = new QtScheduler;
    static PairingApproval* instance = new PairingApproval(*scheduler);
    return *instance;
}

PairingApproval::PairingApproval(Scheduler& scheduler) : scheduler_(scheduler) {}

PairingApproval::~PairingApproval() {
    self_.end();
    timeout_.cancel();
    // A request still pending at this point has nobody left to answer it.
    decide_ = nullptr;
    closePanel();
}

PairingApprovalView* PairingApproval::view() const {
    return panel_ ? panel_->findChild<PairingApprovalView*>() : nullptr;
}

void PairingApproval::present(const Kind& kind, const std::string& deviceName,
                              const std::string& code, const std::string& fingerprint, Owner owner,
                              Decide decide) {
    present(Request{kind, deviceName, code, fingerprint, owner, std::move(decide)});
}

void PairingApproval::present(Request request) {
    Decide& decide = request.decide;
    if (decide_) {
        if (decide) decide(Decision::cancelled);
        return;
    }
    if (!decide) return;
    decide_ = std::move(decide);
    owner_ = request.owner;
    takeOver_ = std::holds_alternative<TakeOver>(request.kind);
    deviceName_ = request.deviceName;
    openPanel(request.kind, request.deviceName, request.code, request.fingerprint);

    std::weak_ptr<PairingApproval*> weak = self_;
    timeout_ = scheduler_.mainQueue().postAfter(takeOver_ ? kTakeOverLimit : kPairingLimit, [weak] {
        auto self = weak.lock();
        if (self && *self) (*self)->finish(Decision::timedOut);
    });
}

void PairingApproval::openPanel(const Kind& kind, const std::string& deviceName,
                                const std::string& code, const std::string& fingerprint) {
    std::weak_ptr<PairingApproval*> weak = self_;
    auto* view = new PairingApprovalView(kind, deviceName, code, fingerprint, [weak](bool ok) {
        auto self = weak.lock();
        if (self && *self) (*self)->recordDecision(ok);
    });
    auto* window = new PanelWindow(view);
    view->setParent(window);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    // A title without close, minimise or maximise buttons, always above ordinary windows.
    window->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowStaysOnTopHint);
    window->setWindowTitle(std::holds_alternative<TakeOver>(kind)
                               ? QStringLiteral("Richiesta d'accesso")
                               : QStringLiteral("Nuovo dispositivo"));
    window->setObjectName(QStringLiteral("pairingApprovalPanel"));
    window->setFixedSize(view->size());
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
    }
    prepareX11Window(window);
    window->show();
    window->raise();
    window->activateWindow();
    view->refuseButton()->setFocus();
    QApplication::alert(window, 0);
    panel_ = window;
}

void PairingApproval::closePanel() {
    if (!panel_) return;
    QWidget* window = panel_;
    panel_ = nullptr;
    // This may run inside the panel's own click handler, so the window goes away later.
    window->hide();
    window->deleteLater();
}

void PairingApproval::recordDecision(bool approved) {
    if (!decide_) return;
    std::string line = takeOver_ ? "richiesta d'accesso" : "abbinamento";
    line += " " + inGuillemets(deviceName_) + ": ";
    line += approved ? "CONSENTITO" : "rifiutato";
    line += " — evento ";
    line += gInputEventType != 0 ? "tipo " + std::to_string(gInputEventType) : "nessuno";
    appendLog(line, kLogFile, scheduler_.clock());
    finish(approved ? Decision::approved : Decision::rejected);
}

void PairingApproval::finish(Decision decision) {
    timeout_.cancel();
    timeout_ = {};
    closePanel();
    owner_ = nullptr;
    Decide decide = std::move(decide_);
    decide_ = nullptr;
    if (decide) decide(decision);
}

bool PairingApproval::pressForTest(bool approve) {
    PairingApprovalView* v = view();
    if (!v) return false;
    (approve ? v->approveButton() : v->refuseButton())->click();
    return true;
}

}  // namespace kv
