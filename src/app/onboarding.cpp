/*
 * Builds the window that explains the two permissions and keeps it in step with what the session
 * grants. The view lays its widgets out once; from then on one method decides what shows, run at
 * the end of construction and again at each change signal from the permissions object. A click
 * goes either to that object or to a callback from the caller, and a new grant comes back as a
 * signal, so the grant buttons never change the cards themselves. The controller owns the window
 * through a guarded pointer and lets go of it before the closing button destroys it.
 */
#include "app/onboarding.h"

#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "app/brand.h"
#include "platform/ui/symbols.h"
#include "server/permissions.h"

namespace kv {

namespace {

// The system's green, as the check marks and the shield use it.
QColor systemGreen() { return {52, 199, 89}; }

// The text styles these windows use, in logical pixels.
enum class TextStyle { title2, headline, callout, caption };

// Starts from the label's own font, so family and slant stay and only the pixel size changes;
// headline alone also sets a weight. A caller that wants another style in bold adds it afterwards,
// as the window's title does.
void styleText(QLabel* label, TextStyle style, bool secondary = false) {
    QFont f = label->font();
    switch (style) {
        case TextStyle::title2:
            f.setPixelSize(17);
            break;
        case TextStyle::headline:
            f.setPixelSize(13);
            f.setWeight(QFont::DemiBold);
            break;
        case TextStyle::callout:
            f.setPixelSize(12);
            break;
        case TextStyle::caption:
            f.setPixelSize(10);
            break;
    }
    label->setFont(f);
    if (secondary) setSecondaryText(label);
}

// Plain text is set explicitly because a QLabel otherwise guesses the format, and text that looks
// like markup would be rendered instead of shown.
QLabel* textLabel(const QString& text, TextStyle style, bool secondary, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    styleText(label, style, secondary);
    return label;
}

// `parent` must not be null: the pixmap is drawn for its pixel ratio. The fixed square keeps a
// layout from stretching the label, so a symbol of 20 takes 20 by 20.
QLabel* symbolLabel(std::string_view name, int points, const QColor& tint, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(symbolPixmap(name, points, tint, parent->devicePixelRatioF()));
    label->setFixedSize(points, points);
    return label;
}

}  // namespace

// ---- GlassPanel ----

GlassPanel::GlassPanel(double radius, QWidget* parent) : QFrame(parent), radius_(radius) {}

// Only stores the colour and asks for a repaint; Qt merges several requests into one paint event,
// so repeated calls cost little.
void GlassPanel::setTint(const QColor& tint) {
    tint_ = tint;
    update();
}

// Draws the whole panel itself and does not call QFrame's painting, so a frame shape set on it
// would not show. The colours are read from the palette at each paint, which lets the panel follow
// a change of theme.
void GlassPanel::paintEvent(QPaintEvent* /*e*/) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A pen one pixel wide is centred on its path, so the path is moved in by half a pixel to keep
    // the edge inside the widget. On a 44 by 44 tile it runs from 0.5 to 43.5 and the stroke
    // covers exactly 0 to 44.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = palette().color(QPalette::Base);
    fill.setAlphaF(0.55F);
    QColor edge = palette().color(QPalette::WindowText);
    edge.setAlphaF(0.12F);
    p.setPen(QPen(edge, 1));
    p.setBrush(fill);
    p.drawRoundedRect(r, radius_, radius_);
    // A default QColor is invalid, so a panel that was never tinted stops at the plain fill. The
    // tint is laid over that fill without a pen; its alpha decides how much of the fill still
    // shows.
    if (tint_.isValid()) {
        p.setPen(Qt::NoPen);
        p.setBrush(tint_);
        p.drawRoundedRect(r, radius_, radius_);
    }
}

// ---- PermissionCard ----

PermissionCard::PermissionCard(std::string_view symbol, const QString& title, const QString& detail,
                               bool granted, std::function<void()> action, QWidget* parent)
    : GlassPanel(18, parent) {
    // The text column has the only stretch, so it takes the spare width between the tile and
    // whatever stands at the right end.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(14);

    tile_ = new GlassPanel(12, this);
    tile_->setFixedSize(44, 44);
    auto* tileLayout = new QVBoxLayout(tile_);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    // A symbol of 20 centred in the tile of 44 leaves 12 on each side.
    tileLayout->addWidget(symbolLabel(symbol, 20, palette().color(QPalette::WindowText), tile_), 0,
                          Qt::AlignCenter);
    row->addWidget(tile_, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    title_ = textLabel(title, TextStyle::headline, false, this);
    column->addWidget(title_);
    auto* text = textLabel(detail, TextStyle::callout, true, this);
    text->setWordWrap(true);
    column->addWidget(text);
    row->addLayout(column, 1);
    row->addSpacing(8);

    // The check mark and the button are both made here and share the right end of the row:
    // setGranted() hides one of them, and a hidden widget takes no room in the layout.
    check_ = symbolLabel("checkmark.circle.fill", 20, systemGreen(), this);
    row->addWidget(check_, 0, Qt::AlignTop);
    grant_ = new QPushButton(QStringLiteral("Concedi"), this);
    // In a dialog an auto-default button becomes the default while it has the focus; turning that
    // off leaves Return to the closing button.
    grant_->setAutoDefault(false);
    // An empty std::function throws when called, so a card without an action must test it; its
    // button then does nothing.
    connect(grant_, &QPushButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
    row->addWidget(grant_, 0, Qt::AlignTop);
    // Has to come last: it uses the tile, the check mark and the button made above.
    setGranted(granted);
}

// Sets the whole look from the one flag, so calling it again with the same value is harmless. The
// tint is half opaque to let the tile's own fill through.
void PermissionCard::setGranted(bool granted) {
    granted_ = granted;
    QColor tint = granted ? systemGreen() : brandBlue();
    tint.setAlphaF(0.5F);
    tile_->setTint(tint);
    check_->setVisible(granted);
    grant_->setVisible(!granted);
}

// ---- OnboardingView ----

const QString OnboardingView::kTitle = QStringLiteral("Benvenuto in Korvaline");
// The pieces join into one string, so the space before a closing quote is part of the text and
// must stay when a line is reworded.
const QString OnboardingView::kScreenDetail = QStringLiteral(
    "Serve per inviare al dispositivo l'immagine del computer in video HEVC. Il server X deve "
    "permettere a Korvaline di leggere lo schermo per mostrarlo a distanza. Nulla viene salvato "
    "o registrato.");
const QString OnboardingView::kAccessibilityDetail = QStringLiteral(
    "Serve per muovere il puntatore, cliccare, scrivere e ridimensionare le finestre (App "
    "Context) dal dispositivo.");
const QString OnboardingView::kReassurance = QStringLiteral(
    "Nessuna password: alla prima connessione il computer ti chiederà di confermare un codice di "
    "6 cifre mostrato sul dispositivo. Solo i dispositivi approvati potranno collegarsi.");
const QString OnboardingView::kRevealText = QStringLiteral("Mostra app nel file manager");
const QString OnboardingView::kRevealHelp = QStringLiteral(
    "Se Korvaline non compare tra le applicazioni, trascinala in un avviatore oppure aggiungila "
    "all'avvio automatico");

// `permissions` must outlive the view: the cards' handlers and the member hold references to it.
// The callbacks are moved out of `actions` into the buttons' handlers, so `actions` must not be
// used for them afterwards.
OnboardingView::OnboardingView(Permissions& permissions, Actions actions,
                               std::function<void()> onClose, QWidget* parent)
    : QWidget(parent), permissions_(permissions) {
    // With the width fixed, only the height depends on how the text wraps. The margins leave 520 -
    // 48 = 472 for the cards.
    setFixedWidth(520);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(20);

    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    header->addWidget(new BrandMark(56, true, this), 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = textLabel(kTitle, TextStyle::title2, false, this);
    // title2 sets a size but no weight, so bold goes on a copy of the font that already has the 17
    // pixels.
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    titles->addWidget(title);
    titles->addWidget(new QLabel(
        QStringLiteral("Due permessi e hai finito. Si concedono una volta sola."), this));
    // Item 0 is the title and item 1 the line just added. A widget inserted before it would shift
    // the index and receive this style instead.
    styleText(qobject_cast<QLabel*>(titles->itemAt(1)->widget()), TextStyle::callout, true);
    header->addLayout(titles, 1);
    column->addLayout(header);

    // The state passed here is only the first one; follow() sets it again. The handlers ignore any
    // outcome of the request, since a new grant arrives through the change signals.
    screen_ = new PermissionCard(
        "rectangle.dashed.badge.record", QStringLiteral("Registrazione schermo"), kScreenDetail,
        permissions.screenRecording(), [&permissions] { permissions.requestScreenCapture(); },
        this);
    column->addWidget(screen_);
    accessibility_ = new PermissionCard(
        "cursorarrow.click.2", QStringLiteral("Accessibilità"), kAccessibilityDetail,
        permissions.canControl(), [&permissions] { permissions.requestAccessibility(); }, this);
    column->addWidget(accessibility_);
    // No prompt can fix a missing XTEST: the steps stay in the window while it lacks.
    inputNote_ = new GlassPanel(18, this);
    inputNote_->setObjectName(QStringLiteral("inputNote"));
    QColor warning(255, 149, 0);
    // The alpha changes `warning` itself, which is why the symbol below builds its own opaque
    // orange.
    warning.setAlphaF(0.18F);
    inputNote_->setTint(warning);
    auto* noteRow = new QHBoxLayout(inputNote_);
    noteRow->setContentsMargins(14, 12, 14, 12);
    noteRow->setSpacing(12);
    noteRow->addWidget(
        symbolLabel("exclamationmark.triangle.fill", 20, QColor(255, 149, 0), inputNote_), 0,
        Qt::AlignTop);
    auto* noteText = textLabel(Permissions::kInputGuidance, TextStyle::callout, false, inputNote_);
    noteText->setWordWrap(true);
    noteRow->addWidget(noteText, 1);
    column->addWidget(inputNote_);

    // The offer does not depend on the permissions: follow() leaves it alone, so it stays visible
    // in every state.
    auto* offer = new GlassPanel(18, this);
    auto* offerRow = new QHBoxLayout(offer);
    offerRow->setContentsMargins(14, 14, 14, 14);
    offerRow->setSpacing(12);
    offerRow->addWidget(symbolLabel("globe.europe.africa.fill", 20, brandBlue(), offer), 0,
                        Qt::AlignTop);
    auto* offerText = new QVBoxLayout;
    offerText->setSpacing(4);
    offerText->addWidget(textLabel(QStringLiteral("Vuoi usarlo anche fuori casa?"),
                                   TextStyle::headline, false, offer));
    auto* offerDetail = textLabel(
        QStringLiteral(
            "Configura l'accesso da Internet in pochi passaggi guidati, con protezioni dedicate."),
        TextStyle::callout, true, offer);
    offerDetail->setWordWrap(true);
    offerText->addWidget(offerDetail);
    offerRow->addLayout(offerText, 1);
    configure_ = new QPushButton(QStringLiteral("Configura…"), offer);
    configure_->setAutoDefault(false);
    connect(configure_, &QPushButton::clicked, this,
            [open = std::move(actions.configureRemoteAccess)] {
                if (open) open();
            });
    offerRow->addWidget(configure_, 0, Qt::AlignTop);
    column->addWidget(offer);

    auto* reassurance = new QHBoxLayout;
    reassurance->setSpacing(8);
    reassurance->addWidget(symbolLabel("lock.shield.fill", 14, systemGreen(), this), 0,
                           Qt::AlignTop);
    auto* reassuranceText = textLabel(kReassurance, TextStyle::callout, false, this);
    reassuranceText->setWordWrap(true);
    reassurance->addWidget(reassuranceText, 1);
    column->addLayout(reassurance);

    // The note takes a line of its own: beside three buttons it would wrap a word a line.
    auto* note = textLabel(
        QStringLiteral(
            "Dopo aver concesso la Registrazione schermo potrebbe servire riaprire Korvaline."),
        TextStyle::caption, true, this);
    note->setWordWrap(true);
    // The leading stretch pushes the buttons to the right, so hiding the first or second leaves
    // the closing button where it is.
    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    reveal_ = new QPushButton(kRevealText, this);
    reveal_->setToolTip(kRevealHelp);
    reveal_->setAutoDefault(false);
    connect(reveal_, &QPushButton::clicked, this, [reveal = std::move(actions.revealApp)] {
        if (reveal) reveal();
    });
    bottom->addWidget(reveal_);
    relaunch_ = new QPushButton(QStringLiteral("Riavvia Korvaline"), this);
    relaunch_->setAutoDefault(false);
    connect(relaunch_, &QPushButton::clicked, this, [relaunch = std::move(actions.relaunch)] {
        if (relaunch) relaunch();
    });
    bottom->addWidget(relaunch_);
    // Created without text because follow() chooses it. It is the only default button here; the
    // others opt out of auto-default.
    close_ = new QPushButton(this);
    close_->setDefault(true);
    connect(close_, &QPushButton::clicked, this, [onClose = std::move(onClose)] {
        if (onClose) onClose();
    });
    bottom->addWidget(close_);
    auto* foot = new QVBoxLayout;
    foot->setSpacing(8);
    foot->addWidget(note);
    foot->addLayout(bottom);
    column->addLayout(foot);

    // The handlers read every state again instead of trusting one signal's value, so the order in
    // which the signals arrive does not matter. With the view as context, the connections end when
    // it is destroyed.
    connect(&permissions_, &Permissions::screenRecordingChanged, this, [this] { follow(); });
    connect(&permissions_, &Permissions::accessibilityChanged, this, [this] { follow(); });
    connect(&permissions_, &Permissions::canPostEventsChanged, this, [this] { follow(); });
    connect(&permissions_, &Permissions::guidance, this,
            [this](const QString& text) { showGuidance(text); });
    // Sets the first state by hand, because a refresh that finds nothing new need not emit a
    // signal. The connections are already in place, so whatever the refresh does announce reaches
    // the view.
    follow();
    // What the session grants may have changed since the server last looked.
    permissions_.refresh();
}

// The single place where state becomes visibility. With the screen granted but complete() still
// false, the first card shows its check mark, the restart button goes, the file manager button
// stays and the closing button reads "Più tardi".
void OnboardingView::follow() {
    const bool screen = permissions_.screenRecording();
    const bool control = permissions_.canControl();
    const bool both = permissions_.complete();
    screen_->setGranted(screen);
    accessibility_->setGranted(control);
    // Goes by canPostEvents() and not by the card's canControl(), so the note can come and go on
    // its own.
    inputNote_->setVisible(!permissions_.canPostEvents());
    reveal_->setVisible(!both);
    relaunch_->setVisible(!screen);
    close_->setText(both ? QStringLiteral("Fatto") : QStringLiteral("Più tardi"));
}

// In place of the system prompt X11 does not have: what to do, beside the window.
void OnboardingView::showGuidance(const QString& text) {
    // One box at a time: the older one closes first. Its deletion is deferred, but the pointer
    // moves to the new box below, so the old one is not touched again.
    if (guidance_) guidance_->close();
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Korvaline"), text,
                                QMessageBox::Ok, window());
    box->setTextFormat(Qt::PlainText);
    // Not modal, and shown without exec(), so the call returns at once and the window stays usable
    // while the steps are read.
    box->setWindowModality(Qt::NonModal);
    // Once the closed box is deleted the QPointer becomes null, and the next guidance skips the
    // close above.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
    guidance_ = box;
}

// ---- OnboardingWindowController ----

OnboardingWindowController::OnboardingWindowController(QObject* parent) : QObject(parent) {}

// The window has no parent, so nothing else would delete it. Deleting null does nothing, which
// covers a window never shown or already ended.
OnboardingWindowController::~OnboardingWindowController() { delete window_.data(); }

// Null before the first show() and after the closing button; a window that is merely hidden still
// gives its view.
OnboardingView* OnboardingWindowController::view() const {
    return window_ ? window_->findChild<OnboardingView*>() : nullptr;
}

// While a window exists the arguments are ignored: it keeps the permissions and callbacks it was
// made with.
void OnboardingWindowController::show(Permissions& permissions, OnboardingView::Actions actions) {
    if (window_) {
        window_->show();
        window_->raise();
        window_->activateWindow();
        return;
    }
    // A dialog for its keys: Return presses the closing button, Escape hides like the close box.
    auto* window = new QDialog(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                            Qt::WindowCloseButtonHint);
    window->setWindowTitle(QStringLiteral("Korvaline"));
    window->setObjectName(QStringLiteral("onboarding"));
    window->setWindowRole(QStringLiteral("onboarding"));
    QPointer<OnboardingWindowController> self(this);
    // The pointer is cleared before the window closes, so a show() from then on makes a new one.
    // Deletion is deferred because this runs inside the click of a button that the window owns;
    // deleting it here would destroy the button under its own signal.
    auto* view = new OnboardingView(permissions, std::move(actions), [self] {
        if (!self || !self->window_) return;
        QWidget* ending = self->window_;
        self->window_ = nullptr;
        ending->close();
        ending->deleteLater();
    });
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    // Ties the dialog to the layout's size hint, so it grows and shrinks as follow() shows and
    // hides parts.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(view);
    window->adjustSize();
    // Needs the final size, hence adjustSize() first. On an available area of 1920 by 1080 at the
    // origin, a 520 by 700 window gets 959 - 259 = 700 and 539 - 349 = 190. Without a screen the
    // position is left alone.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        window->move(screen->availableGeometry().center() - window->rect().center());
    }
    window_ = window;
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace kv
