/*
 * Two window-modal dialogs for setting up a connection, both acting on the connection manager. The
 * pairing sheet keeps no state of its own: it redraws from the manager at each relevant change,
 * and its buttons only call the manager. The password sheet works from its own copy of a profile;
 * on "Connetti" it saves the credentials, closes, sets the phase to idle and connects again after
 * a short delay. That last step may run when the sheet is already gone.
 */
#include "client_ui/client_sheets.h"

#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/brand.h"
#include "platform/ui/peer_text.h"
#include "platform/ui/symbols.h"
#include "platform/ui/text_colour.h"
#include "platform/ui/text_styles.h"

namespace kv {

namespace {

// Who the explanation names when no computer is selected.
constexpr const char* kUnnamedComputer = "computer";

// Return presses the dialog's one default button, never the button that has the focus.
QPushButton* sheetButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    // Qt turns auto-default on for buttons inside a dialog, so each sheet button has to have it
    // turned off.
    button->setAutoDefault(false);
    return button;
}

QLabel* symbolView(std::string_view symbol, int points, const QColor& tint, QWidget* parent) {
    auto* view = new QLabel(parent);
    // The pixmap is drawn at the parent's pixel ratio, so the symbol is sharp on a high-density
    // screen.
    view->setPixmap(symbolPixmap(symbol, points, tint, parent->devicePixelRatioF()));
    return view;
}

// The code on a blue-tinted rounded plate.
class CodePlate final : public QLabel {
  public:
    // The margins count towards the label's size and so form the plate around the text: a text of
    // 200 by 56 gives a plate of 256 by 80. The fixed-width font keeps the digits evenly spaced.
    explicit CodePlate(QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPixelSize(48);
        font.setWeight(QFont::DemiBold);
        setFont(font);
        setContentsMargins(28, 12, 28, 12);
        setAlignment(Qt::AlignCenter);
    }

  protected:
    void paintEvent(QPaintEvent* e) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath plate;
        plate.addRoundedRect(QRectF(rect()), 18, 18);
        QColor tint = brandBlue();
        tint.setAlphaF(0.3F);
        p.fillPath(plate, tint);
        // The painter must end before the base class paints, since a widget takes only one active
        // painter at a time. The plate comes first so that the text lies on top of it.
        p.end();
        QLabel::paintEvent(e);
    }
};

}  // namespace

// ---- pairing ----

MacPairingSheet::MacPairingSheet(client::ConnectionManager& manager, QWidget* parent)
    : QDialog(parent), manager_(manager) {
    setObjectName(QStringLiteral("pairingSheet"));
    setWindowTitle(QStringLiteral("Conferma sull'altro computer"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(460);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(18);
    column->addWidget(
        symbolView("lock.laptopcomputer", 44, palette().color(QPalette::Highlight), this), 0,
        Qt::AlignHCenter);
    auto* title = new QLabel(QStringLiteral("Conferma sull'altro computer"), this);
    title->setFont(textFont(TextStyle::title2, true));
    column->addWidget(title, 0, Qt::AlignHCenter);
    // Left empty because the text names the selected computer; refresh() writes it.
    explanation_ = plainLabel("", this);
    explanation_->setWordWrap(true);
    explanation_->setAlignment(Qt::AlignCenter);
    setSecondaryText(explanation_);
    column->addWidget(explanation_);
    code_ = new CodePlate(this);
    column->addWidget(code_, 0, Qt::AlignHCenter);

    // The sheet has two alternative bottom parts, this one while the other computer has not
    // answered and question_ once it has approved. Each is a widget of its own, so refresh() can
    // swap them whole.
    waiting_ = new QWidget(this);
    auto* waitingRow = new QHBoxLayout(waiting_);
    waitingRow->setContentsMargins(0, 0, 0, 0);
    cancel_ = sheetButton(QStringLiteral("Annulla"), waiting_);
    waitingRow->addWidget(cancel_, 0, Qt::AlignHCenter);
    column->addWidget(waiting_);

    question_ = new QWidget(this);
    auto* questionColumn = new QVBoxLayout(question_);
    questionColumn->setContentsMargins(0, 0, 0, 0);
    questionColumn->setSpacing(14);
    auto* ask = new QHBoxLayout;
    ask->addStretch(1);
    ask->addWidget(
        symbolView("checkmark.shield", 16, palette().color(QPalette::WindowText), question_));
    auto* askText = new QLabel(
        QStringLiteral("Il computer ha approvato. Il codice sul computer era identico a questo?"),
        question_);
    askText->setWordWrap(true);
    askText->setAlignment(Qt::AlignCenter);
    ask->addWidget(askText);
    ask->addStretch(1);
    questionColumn->addLayout(ask);
    auto* answers = new QHBoxLayout;
    answers->setSpacing(14);
    answers->addStretch(1);
    reject_ = sheetButton(QStringLiteral("No, annulla"), question_);
    setTintedText(reject_, QColor(255, 59, 48));
    confirm_ = sheetButton(QStringLiteral("Sì, coincide"), question_);
    answers->addWidget(reject_);
    answers->addWidget(confirm_);
    answers->addStretch(1);
    questionColumn->addLayout(answers);
    column->addWidget(question_);

    // The way out depends on the stage: before the approval "Annulla" drops the whole connection,
    // after it "No, annulla" cancels the pairing. None of the three handlers closes the sheet
    // itself.
    connect(cancel_, &QPushButton::clicked, this, [this] { manager_.disconnect(); });
    connect(reject_, &QPushButton::clicked, this, [this] { manager_.cancelPairing(); });
    connect(confirm_, &QPushButton::clicked, this, [this] { manager_.confirmPairingCode(); });
    connect(&manager_, &client::ConnectionManager::changed, this,
            [this](client::ConnectionManager::Property p) {
                using P = client::ConnectionManager::Property;
                // The code, the stage and the computer's name are all the sheet shows, so other
                // changes are ignored. Profiles count because a rename changes the explanation.
                if (p == P::pairingCode || p == P::pairingNeedsConfirmation || p == P::selectedID ||
                    p == P::profiles)
                    refresh();
            });
    refresh();
}

void MacPairingSheet::refresh() {
    // Without a code the plate is blank, so an old code does not stay on show.
    code_->setText(fromUtf8(manager_.pairingCode().value_or(std::string())));
    const auto profile = manager_.selectedProfile();
    const std::string name = profile ? profile->name : kUnnamedComputer;
    explanation_->setText(QStringLiteral("Su «") + fromUtf8(name) +
                          QStringLiteral("» è comparsa una richiesta. Premi Consenti solo se il "
                                         "codice è identico a questo."));
    const bool approved = manager_.pairingNeedsConfirmation();
    // Exactly one of the two parts is visible at any time, since both follow the same flag.
    waiting_->setVisible(!approved);
    question_->setVisible(approved);
    // Only the confirming button answers Return, and only once it is there.
    confirm_->setDefault(approved);
    // The two parts differ in height and the explanation may wrap differently for a longer name;
    // the width is fixed, so only the height follows.
    adjustSize();
}

QString MacPairingSheet::codeText() const { return code_->text(); }
QString MacPairingSheet::explanationText() const { return explanation_->text(); }
// Asks for the part's own hidden flag. isVisible() would also be false while the sheet itself is
// not on screen, whatever the stage.
bool MacPairingSheet::asksToConfirm() const { return !question_->isHidden(); }

// ---- VNC password ----

MacVNCPasswordSheet::MacVNCPasswordSheet(client::ConnectionManager& manager, Scheduler& scheduler,
                                         client::MacProfile profile, QWidget* parent)
    : QDialog(parent), manager_(manager), scheduler_(scheduler), profile_(std::move(profile)) {
    setObjectName(QStringLiteral("vncPasswordSheet"));
    // The name comes from the sheet's own copy of the profile, so the heading stays the same if
    // the profile is edited meanwhile.
    const QString heading = QStringLiteral("Accesso a ") + fromUtf8(profile_.name);
    setWindowTitle(heading);
    setWindowModality(Qt::WindowModal);
    setFixedWidth(400);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    auto* title = plainLabel("", this);
    title->setText(heading);
    title->setFont(textFont(TextStyle::headline, true));
    column->addWidget(title);
    auto* form = new QFormLayout;
    username_ = new QLineEdit(this);
    username_->setAccessibleName(QStringLiteral("Nome utente"));
    password_ = new QLineEdit(this);
    password_->setEchoMode(QLineEdit::Password);
    password_->setAccessibleName(QStringLiteral("Password"));
    form->addRow(QStringLiteral("Nome utente"), username_);
    form->addRow(QStringLiteral("Password"), password_);
    column->addLayout(form);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    cancel_ = sheetButton(QStringLiteral("Annulla"), this);
    connect_ = sheetButton(QStringLiteral("Connetti"), this);
    connect_->setDefault(true);
    // Has to be set by hand: textChanged does not fire for a field that starts empty, so the
    // handler below would not disable the button at first.
    connect_->setEnabled(false);
    row->addWidget(cancel_);
    row->addWidget(connect_);
    column->addLayout(row);

    // The focus goes to the first field still to be filled: with a stored user name "admin" that
    // is the password, with no credentials or an empty name it is the user name.
    if (profile_.vnc) username_->setText(fromUtf8(profile_.vnc->username));
    (profile_.vnc && !profile_.vnc->username.empty() ? password_ : username_)->setFocus();
    connect(password_, &QLineEdit::textChanged, this,
            [this](const QString& text) { connect_->setEnabled(!text.isEmpty()); });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(connect_, &QPushButton::clicked, this, [this] { connectWithPassword(); });
}

// Both accept() and reject() end here, so the field is cleared whichever way the sheet is closed
// through them. Clearing also disables "Connetti" through textChanged.
void MacVNCPasswordSheet::done(int result) {
    // The password lives in the keychain only, never in a field left behind.
    password_->clear();
    QDialog::done(result);
}

void MacVNCPasswordSheet::connectWithPassword() {
    // Copied out before accept(), because done() empties the field.
    const std::string password = password_->text().toStdString();
    if (password.empty()) return;
    // A password the keychain refused is logged by the manager; the next attempt asks again.
    (void)manager_.saveVNCCredentials(profile_.id, username_->text().toStdString(), password);
    accept();
    // The order matters: the credentials are saved and the phase is back to idle before the
    // delayed connect() runs.
    manager_.setPhase(client::ConnectionManager::Phase::idle());
    // The task holds only this weak handle, not the sheet, which may be deleted before the delay
    // ends. If the manager is gone by then, lock() gives nothing or the pointer inside is null,
    // and the task does nothing.
    std::weak_ptr<client::ConnectionManager*> manager = manager_.lifetime();
    scheduler_.mainQueue().postAfter(kReconnectDelay, [manager] {
        if (auto alive = manager.lock(); alive && *alive) (*alive)->connect();
    });
}

}  // namespace kv
