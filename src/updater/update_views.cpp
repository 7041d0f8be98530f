/*
 * Builds the updater's user interface: the window with a release's notes and progress, the menu
 * entry, the preferences section and the message boxes. The view, the entry and the section take
 * what they show from UpdateController: each redraws in refresh, once when built and again on its
 * changed signal, and clicks go back to the controller as calls. UpdateWindowController creates
 * the window when it is first shown and gives it up on close, and WidgetUpdatePresenter reaches it
 * through a function that may return null. Release notes are cut to length and reduced to inline
 * Markdown before they are displayed.
 */
#include "updater/update_views.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QDesktopServices>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QTimeZone>
#include <QUrl>
#include <QVBoxLayout>

#include "platform/ui/peer_text.h"
#include "platform/ui/symbols.h"
#include "platform/ui/text_colour.h"

namespace kv::updater {

namespace {

using Kind = UpdateController::Phase::Kind;

const QColor kOrange(0xE0, 0x7B, 0x00);
const QColor kGreen(0x2E, 0x9E, 0x44);

// Changes the label in place and returns it, so that the call can wrap the expression that creates
// the label.
QLabel* caption(QLabel* label) {
    QFont f = label->font();
    f.setPointSizeF(f.pointSizeF() * 0.85);
    label->setFont(f);
    return label;
}

// Also makes the icon visible: the refresh methods hide it first, and only the states that have a
// symbol bring it back through here.
void setSymbol(QLabel* icon, const char* name, const QColor& tint) {
    icon->setPixmap(symbolPixmap(name, 14, tint, icon->devicePixelRatioF()));
    icon->setVisible(true);
}

// A small busy indicator.
QProgressBar* makeSpinner(QWidget* parent) {
    auto* spinner = new QProgressBar(parent);
    // An empty range is how a QProgressBar is told to show activity without an amount.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(48, 8);
    return spinner;
}

// Inline Markdown only: a line that would open a block (heading, quote, list, fence, rule,
// indented code, HTML) gets its marker escaped so it stays text; so does an image.
QString inlineOnly(const QString& text) {
    // Matched against a line whose leading blanks are already taken off. Heading and list marks
    // count only before a space or the line's end, so "# Titolo" is escaped while "#tag" is left
    // alone. The row of "=" is there because it would turn the line above it into a heading.
    static const QRegularExpression blockMark(
        QStringLiteral(R"(^(#{1,6}(\s|$)|>|[*+\-](\s|$)|([-*_]\s*){3,}$|=+\s*$|`{3}|~{3}|<|\|))"));
    static const QRegularExpression numberMark(QStringLiteral(R"(^\d+(?=[.)]))"));
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines) {
        // Tabs are replaced first so that the count of leading blanks below includes them.
        line.replace(QLatin1Char('\t'), QStringLiteral("    "));
        // Leading blanks would make code; keep them as non-breaking spaces.
        qsizetype blanks = 0;
        while (blanks < line.size() && line[blanks] == QLatin1Char(' ')) ++blanks;
        QString rest = line.mid(blanks);
        if (blockMark.match(rest).hasMatch()) {
            // "- voce" becomes "\- voce", which Markdown shows as "- voce".
            rest.insert(0, QLatin1Char('\\'));
        } else if (const auto number = numberMark.match(rest); number.hasMatch()) {
            // The backslash goes after the digits, giving "12\. voce": Markdown lets punctuation
            // be escaped but not a digit, so one placed in front would be shown.
            rest.insert(number.capturedLength(), QLatin1Char('\\'));
        }
        // An image would be loaded from its address: it stays text.
        rest.replace(QStringLiteral("!["), QStringLiteral("!\\["));
        // Markdown does not count U+00A0 as indentation, so four leading blanks keep their width
        // without starting a code block.
        line = QString(blanks, QChar(0x00A0)) + rest;
    }
    // A backslash at a line's end is a hard break: the notes keep their lines.
    return lines.join(QStringLiteral("\\\n"));
}

// Shows nothing it would have to fetch: no images, no style sheets, from anywhere.
class NotesBrowser final : public QTextBrowser {
  public:
    using QTextBrowser::QTextBrowser;
    QVariant loadResource(int, const QUrl&) override { return {}; }
};

// A message box guesses whether its informative text is markup: escaped inside a paragraph,
// a name or an error text is always shown as written.
QString asParagraph(const QString& text) {
    // The paragraph tag makes the guess come out as markup every time, and the escaping then
    // brings back the exact text: "a<b" is passed as "<p>a&lt;b</p>" and shown as "a<b".
    return QStringLiteral("<p>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

}  // namespace

std::string runningVersionText(const Bundle& bundle) {
    return bundle.shortVersion() + " (" + bundle.buildVersion() + ")";
}

QString lastCheckText(const std::optional<Date>& lastCheck) {
    if (!lastCheck) return QStringLiteral("Mai");
    // since1970 is in seconds and Qt wants milliseconds, so 1.5 becomes 1500.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(
        static_cast<qint64>(lastCheck->since1970() * 1000.0), QTimeZone::systemTimeZone());
    const QLocale locale;
    return locale.toString(when.date(), QStringLiteral("d MMM yyyy")) + QStringLiteral(", ") +
           locale.toString(when.time(), QLocale::ShortFormat);
}

void setReleaseNotes(QTextBrowser* view, const std::string& notes) {
    // Notes that decodeFeed has already cut pass through unchanged; this holds the bound for a
    // caller that brings its own text.
    const std::string bounded = boundedNotes(notes);
    const QString text = QString::fromUtf8(bounded.data(), static_cast<qsizetype>(bounded.size()));
    // Parsed into a document of its own and moved in as one change: parsed into the shown one, the
    // notes would be laid out again after every piece, a cost that grows with the square of their
    // length.
    QTextDocument parsed;
    // MarkdownNoHTML keeps tags inside a line as text; inlineOnly escapes a "<" only at a line's
    // start.
    parsed.setMarkdown(inlineOnly(text), QTextDocument::MarkdownNoHTML);
    // If the parser makes nothing of notes that do hold visible characters, they are shown as
    // written instead of as an empty box.
    if (parsed.isEmpty() && !text.trimmed().isEmpty()) {
        view->setPlainText(text);
    } else {
        // insertFragment adds to what is there, so the previous notes have to go first.
        view->clear();
        QTextCursor(view->document()).insertFragment(QTextDocumentFragment(&parsed));
    }
    // The view's own cursor moved along with the insertion at its place: the notes would open at
    // their end. They are read from the top.
    view->moveCursor(QTextCursor::Start);
    view->verticalScrollBar()->setValue(0);
}

// ---- window content ----

UpdateAvailableView::UpdateAvailableView(UpdateController& updates, QWidget* parent)
    : QWidget(parent), updates_(updates) {
    // Only the width is fixed. The height follows the content, which is why refresh ends by
    // adjusting the window's size.
    setFixedWidth(460);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);

    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    // Without an application icon, the symbol in the theme's text colour.
    const QIcon appIcon = QApplication::windowIcon();
    QLabel* icon = appIcon.isNull() ? new SymbolLabel("arrow.down.app", 64, std::nullopt, this)
                                    : new QLabel(this);
    if (!appIcon.isNull()) icon->setPixmap(appIcon.pixmap(64, 64));
    icon->setFixedSize(64, 64);
    header->addWidget(icon, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    auto* headline = new QLabel(QStringLiteral("È disponibile una nuova versione di Korvaline"));
    QFont bold = headline->font();
    bold.setBold(true);
    headline->setFont(bold);
    titles->addWidget(headline);
    // Created empty, like the status text further down; the refresh call at the end of the
    // constructor fills both.
    releaseLine_ = plainLabel("", this);
    releaseLine_->setWordWrap(true);
    setSecondaryText(releaseLine_);
    titles->addWidget(releaseLine_);
    titles->addStretch();
    header->addLayout(titles, 1);
    column->addLayout(header);

    notesBlock_ = new QWidget(this);
    auto* notesColumn = new QVBoxLayout(notesBlock_);
    notesColumn->setContentsMargins(0, 0, 0, 0);
    notesColumn->setSpacing(6);
    auto* novita = new QLabel(QStringLiteral("Novità"), notesBlock_);
    QFont semibold = novita->font();
    semibold.setWeight(QFont::DemiBold);
    novita->setFont(semibold);
    notesColumn->addWidget(novita);
    notes_ = new NotesBrowser(notesBlock_);
    notes_->setObjectName(QStringLiteral("notes"));
    notes_->setFixedHeight(140);
    // These settings together leave links in the notes inert: a click neither navigates inside the
    // view nor opens another program, and the interaction flags allow selecting text but not
    // following links.
    notes_->setOpenLinks(false);
    notes_->setOpenExternalLinks(false);
    notes_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    notes_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    notes_->document()->setDocumentMargin(10);
    notes_->setStyleSheet(
        QStringLiteral("QTextBrowser { border: 1px solid palette(mid); border-radius: 8px; "
                       "background: rgba(127, 127, 127, 0.12); }"));
    notesColumn->addWidget(notes_);
    column->addWidget(notesBlock_);

    auto* status = new QVBoxLayout;
    status->setSpacing(4);
    progress_ = new QProgressBar(this);
    // Counted in thousandths, the scale refresh uses for the download's fraction.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    status->addWidget(progress_);
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(8);
    spinner_ = makeSpinner(this);
    statusRow->addWidget(spinner_, 0, Qt::AlignVCenter);
    statusIcon_ = new QLabel(this);
    statusRow->addWidget(statusIcon_, 0, Qt::AlignTop);
    statusText_ = caption(plainLabel("", this));
    statusText_->setObjectName(QStringLiteral("status"));
    statusText_->setWordWrap(true);
    statusRow->addWidget(statusText_, 1);
    status->addLayout(statusRow);
    column->addLayout(status);

    auto* buttons = new QHBoxLayout;
    skip_ = new QPushButton(QStringLiteral("Salta questa versione"), this);
    later_ = new QPushButton(QStringLiteral("Più tardi"), this);
    install_ = new QPushButton(QStringLiteral("Aggiorna"), this);
    install_->setDefault(true);
    buttons->addWidget(skip_);
    buttons->addStretch();
    buttons->addWidget(later_);
    buttons->addWidget(install_);
    column->addLayout(buttons);

    connect(skip_, &QPushButton::clicked, this, [this] { updates_.skipOffered(); });
    connect(later_, &QPushButton::clicked, this, [this] { updates_.dismiss(); });
    connect(install_, &QPushButton::clicked, this, [this] { updates_.install(); });
    // Escape does what "Più tardi" does, and nothing while that button is disabled, which refresh
    // arranges during installation.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, later_, [this] {
        if (later_->isEnabled()) later_->click();
    });
    // Qt passes Enter on to the default button only inside a QDialog, and this is a plain widget,
    // so both keys are bound here: Key_Return is the main one and Key_Enter the one on the keypad.
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* enter = new QShortcut(QKeySequence(key), this);
        connect(enter, &QShortcut::activated, install_, [this] {
            if (install_->isEnabled()) install_->click();
        });
    }
    connect(&updates_, &UpdateController::changed, this, &UpdateAvailableView::refresh);
    // The signal reports later changes only, so the state at the time of building has to be drawn
    // here.
    refresh();
}

void UpdateAvailableView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::PaletteChange) return;
    // A style sheet fixes the colours its widget had when it was set: set again, it takes the
    // theme's; the status symbol is drawn in the text colour of the theme it was drawn in.
    notes_->setStyleSheet(notes_->styleSheet());
    refresh();
}

void UpdateAvailableView::refresh() {
    const auto& available = updates_.available();
    const auto& phase = updates_.phase();
    if (available) {
        setPeerText(releaseLine_, "Korvaline " + available->version + " (" +
                                      std::to_string(available->build) +
                                      ") è pronto: hai la versione " +
                                      runningVersionText(updates_.bundle()) + ".");
    }
    // Without a release the line keeps its old text but is hidden, so the text need not be
    // cleared.
    releaseLine_->setVisible(available.has_value());
    const auto notes = available ? available->localizedNotes() : std::nullopt;
    notesBlock_->setVisible(notes.has_value());
    // The property remembers the text on display. refresh runs on every change, and setting the
    // same notes again would parse them anew and throw the reader back to the top.
    if (notes && notes_->property("shown").toString().toStdString() != *notes) {
        setReleaseNotes(notes_, *notes);
        notes_->setProperty("shown", QString::fromStdString(*notes));
    }

    progress_->setVisible(phase.kind == Kind::downloading);
    // Clamped before scaling, so that a fraction outside 0 to 1 cannot leave the bar's range;
    // 0.4567 becomes 456.
    progress_->setValue(static_cast<int>(std::clamp(phase.fraction, 0.0, 1.0) * 1000));
    spinner_->setVisible(phase.kind == Kind::verifying || phase.kind == Kind::installing);
    // The plain look is restored before the switch, and the cases that need a symbol or another
    // colour set it again. Without this the orange of a failure would remain after a new attempt
    // starts.
    statusIcon_->setVisible(false);
    setSecondaryText(statusText_);
    switch (phase.kind) {
        case Kind::downloading:
            statusText_->setText(QStringLiteral("Download in corso…"));
            break;
        case Kind::verifying:
            statusText_->setText(QStringLiteral("Verifica della firma…"));
            break;
        case Kind::installing:
            statusText_->setText(
                QStringLiteral("Installazione: Korvaline si chiude e si riapre da solo."));
            break;
        case Kind::manualInstall:
            setSymbol(statusIcon_, "arrow.down.app", palette().color(QPalette::WindowText));
            setSecondaryText(statusText_, 255);
            statusText_->setText(
                QStringLiteral("Sostituisci la copia installata di Korvaline con quella "
                               "dell'archivio scaricato per "
                               "completare l'aggiornamento."));
            break;
        case Kind::failed:
            setSymbol(statusIcon_, "exclamationmark.triangle.fill", kOrange);
            setTintedText(statusText_, kOrange);
            statusText_->setText(QString::fromStdString(phase.message));
            break;
        // Before anything is downloaded both phases show the same note on how the update is
        // checked.
        case Kind::idle:
        case Kind::checking:
            setSymbol(statusIcon_, "checkmark.shield", secondaryTextColor(palette()));
            statusText_->setText(QStringLiteral(
                "L'aggiornamento è verificato (firma della chiave di rilascio) prima di "
                "sostituire l'app."));
            break;
    }
    skip_->setEnabled(!phase.isBusy());
    // Disabled for installation alone, so that the window can still be put aside during a download
    // or a verification.
    later_->setEnabled(phase.kind != Kind::installing);
    // In manualInstall the remaining step is done by hand, so there is nothing left for this
    // button to start.
    install_->setEnabled(!phase.isBusy() && phase.kind != Kind::manualInstall);
    // Blocks that appear or vanish and status texts of different length change the height needed.
    if (window()) window()->adjustSize();
}

// ---- window ----

namespace {

class UpdateWindow final : public QWidget {
  public:
    // With CustomizeWindowHint the window gets just the decorations listed, a title and a close
    // button, and so is not offered minimising or maximising.
    explicit UpdateWindow(UpdateController& updates)
        : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                               Qt::WindowCloseButtonHint),
          updates_(updates) {
        setObjectName(QStringLiteral("update"));
        setWindowTitle(QStringLiteral("Aggiornamento di Korvaline"));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new UpdateAvailableView(updates, this));
        // Ties the window to its layout's preferred size: the user cannot resize it, and it
        // follows the view as that grows and shrinks.
        layout->setSizeConstraint(QLayout::SetFixedSize);
    }

  protected:
    void closeEvent(QCloseEvent* event) override {
        // The controller closes the window itself; while installing nothing may stop the quit.
        event->ignore();
        // The close button thus has the same effect as "Più tardi".
        if (updates_.phase().kind != UpdateController::Phase::Kind::installing) updates_.dismiss();
    }

  private:
    UpdateController& updates_;
};

}  // namespace

UpdateWindowController::UpdateWindowController(UpdateController& updates, QObject* parent)
    : QObject(parent), updates_(updates) {}

// The window has no parent widget that would delete it. After close the pointer is null, and
// deleting null does nothing.
UpdateWindowController::~UpdateWindowController() { delete window_.data(); }

void UpdateWindowController::show() {
    // A window is built on the first show and again after each close. One that is still open keeps
    // its place and contents and is only brought forward.
    if (!window_) {
        window_ = new UpdateWindow(updates_);
        // The size must be settled before the frame is centred. A 460 by 400 frame on a free area
        // of 1920 by 1040 starting at 0,0 gets its corner at 730,320.
        window_->adjustSize();
        if (const auto* screen = window_->screen()) {
            QRect frame = window_->frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            window_->move(frame.topLeft());
        }
    }
    window_->show();
    // show alone does nothing for a window that is already visible behind others.
    window_->raise();
    window_->activateWindow();
}

void UpdateWindowController::close() {
    if (!window_) return;
    QWidget* w = window_.data();
    // Cleared before hiding, so that from here on isVisible reports false and a new show builds a
    // fresh window instead of reviving this one.
    window_.clear();
    // hide and not QWidget::close, which would send a close event that UpdateWindow ignores.
    w->hide();
    // This can run inside a click or close handler of the same window, by way of dismiss, so
    // deletion waits until control is back in the event loop.
    w->deleteLater();
}

bool UpdateWindowController::isVisible() const { return window_ && window_->isVisible(); }

// ---- presenter ----

WidgetUpdatePresenter::WidgetUpdatePresenter(std::function<UpdateWindowController*()> window,
                                             std::function<void()> terminate)
    : window_(std::move(window)), terminate_(std::move(terminate)) {}

void WidgetUpdatePresenter::showWindow() {
    // The controller is asked for on each call and may be null: showing and closing then do
    // nothing, and isWindowVisible returns false.
    if (auto* w = window_()) w->show();
}
void WidgetUpdatePresenter::closeWindow() {
    if (auto* w = window_()) w->close();
}
bool WidgetUpdatePresenter::isWindowVisible() const {
    auto* w = window_();
    return w && w->isVisible();
}

void WidgetUpdatePresenter::alert(AlertStyle style, const std::string& message,
                                  const std::string& informative) {
    QMessageBox box(style == AlertStyle::warning ? QMessageBox::Warning : QMessageBox::Information,
                    QStringLiteral("Korvaline"), QString::fromStdString(message), QMessageBox::Ok);
    // This covers the main text; the informative text below it is protected by asParagraph.
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(asParagraph(QString::fromStdString(informative)));
    box.activateWindow();
    // Blocks the caller until the box is closed, while a nested event loop keeps timers and
    // signals running, so the controller's state may have changed on return.
    box.exec();
}

bool WidgetUpdatePresenter::confirmInterruption(const std::string& peer) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Korvaline"),
                    QStringLiteral("Interrompere la sessione remota?"));
    box.setTextFormat(Qt::PlainText);
    // The peer's name is its own: shown as text, never as markup.
    box.setInformativeText(
        asParagraph(QStringLiteral("È in corso una sessione remota con ") + fromUtf8(peer) +
                    QStringLiteral(". Per aggiornarsi Korvaline si chiude e si riapre da solo: la "
                                   "sessione si interromperà.")));
    QPushButton* go =
        box.addButton(QStringLiteral("Aggiorna e interrompi"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Annulla"), QMessageBox::RejectRole);
    // Enter therefore confirms the interruption.
    box.setDefaultButton(go);
    box.activateWindow();
    box.exec();
    // Compared with the one confirming button, so Annulla, Escape and closing the box all count as
    // a refusal.
    return box.clickedButton() == go;
}

void WidgetUpdatePresenter::openFile(const std::filesystem::path& file) {
    // fromLocalFile treats the whole string as a path, so a "#" or "%" in a file name is not read
    // as part of an address.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())));
}

void WidgetUpdatePresenter::terminate() {
    // The window goes first: the quit may still wait for the offline card, and while installing
    // the window would otherwise stay up until the very end.
    closeWindow();
    // The callback may be empty; then only the window is closed.
    if (terminate_) terminate_();
}

// ---- menu entry ----

UpdateMenuItem::UpdateMenuItem(UpdateController& updates, UpdateWindowController& window,
                               QMenu* menu)
    : QObject(menu), updates_(updates), window_(window) {
    // Created without text, which the refresh below supplies. Both the action and this object
    // belong to the menu and go with it.
    action_ = menu->addAction(QString());
    action_->setObjectName(QStringLiteral("update-menu-item"));
    connect(action_, &QAction::triggered, this, &UpdateMenuItem::trigger);
    connect(&updates_, &UpdateController::changed, this, &UpdateMenuItem::refresh);
    refresh();
}

void UpdateMenuItem::refresh() {
    // The text below reads available() without a test, so offersRelease may be true only while a
    // release is held.
    if (updates_.offersRelease()) {
        action_->setText(menuText("Aggiornamento disponibile: Korvaline " +
                                  updates_.available()->version + "…"));
        action_->setEnabled(true);
    } else {
        action_->setText(QStringLiteral("Controlla aggiornamenti…"));
        action_->setEnabled(!updates_.phase().isBusy());
    }
}

void UpdateMenuItem::trigger() {
    // Asks the same question as refresh, so the entry does what its text says: it opens the window
    // on an offered release and otherwise starts a check.
    if (updates_.offersRelease()) {
        window_.show();
        return;
    }
    if (updates_.phase().isBusy()) return;
    // Leaves the menu's own handling before the check's alert runs its loop.
    UpdateController* updates = &updates_;
    // this is the context object, so a queued call is dropped if the entry is destroyed before it
    // runs.
    QMetaObject::invokeMethod(
        this, [updates] { updates->checkNow(true); }, Qt::QueuedConnection);
}

// ---- preferences section ----

UpdateSettingsSection::UpdateSettingsSection(UpdateController& updates,
                                             UpdateWindowController& window, QWidget* parent)
    : QGroupBox(QStringLiteral("Aggiornamenti"), parent), updates_(updates), window_(window) {
    setObjectName(QStringLiteral("updates-section"));
    auto* column = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    automatic_ = new QCheckBox(QStringLiteral("Aggiornamenti automatici"), this);
    form->addRow(automatic_);
    form->addRow(QStringLiteral("Versione attuale"),
                 plainLabel(runningVersionText(updates_.bundle()), this));
    lastCheck_ = new QLabel(this);
    form->addRow(QStringLiteral("Ultimo controllo"), lastCheck_);
    column->addLayout(form);

    auto* row = new QHBoxLayout;
    installLink_ = new QPushButton(this);
    installLink_->setFlat(true);
    installLink_->setCursor(Qt::PointingHandCursor);
    installLink_->setStyleSheet(
        QStringLiteral("QPushButton { color: palette(link); border: none; text-align: left; }"));
    row->addWidget(installLink_);
    stateIcon_ = new QLabel(this);
    row->addWidget(stateIcon_, 0, Qt::AlignTop);
    stateText_ = caption(plainLabel("", this));
    stateText_->setWordWrap(true);
    row->addWidget(stateText_, 1);
    row->addStretch();
    spinner_ = makeSpinner(this);
    row->addWidget(spinner_);
    checkNow_ = new QPushButton(QStringLiteral("Controlla ora"), this);
    row->addWidget(checkNow_);
    // Qt hands the focus of a button it disables to the next control, where a Space meant for
    // "Controlla ora" would press it (the role switch): this keeps the focus while the check runs.
    // Out of the layout: it takes no room.
    focusKeeper_ = new QWidget(this);
    focusKeeper_->setFixedSize(0, 0);
    column->addLayout(row);
    auto* footer = caption(new QLabel(
        QStringLiteral("Controlla ogni 6 ore e chiede sempre prima di installare."), this));
    setSecondaryText(footer);
    column->addWidget(footer);

    connect(automatic_, &QCheckBox::toggled, this, [this](bool on) {
        // Only a real difference is passed on, so a box that is brought into line with the
        // controller does not call back into it.
        if (on != updates_.automaticChecks()) updates_.setAutomaticChecks(on);
    });
    connect(installLink_, &QPushButton::clicked, this, [this] { window_.show(); });
    connect(checkNow_, &QPushButton::clicked, this, [this] {
        if (updates_.phase().isBusy()) return;
        UpdateController* updates = &updates_;
        // Queued as in the menu entry, so that the click has been fully handled before the check
        // begins.
        QMetaObject::invokeMethod(
            this, [updates] { updates->checkNow(false); }, Qt::QueuedConnection);
    });
    connect(&updates_, &UpdateController::changed, this, &UpdateSettingsSection::refresh);
    refresh();
}

void UpdateSettingsSection::refresh() {
    // Holds back toggled until the method returns, so that setChecked below is not taken for a
    // choice of the user.
    const QSignalBlocker block(automatic_);
    automatic_->setChecked(updates_.automaticChecks());
    lastCheck_->setText(lastCheckText(updates_.lastCheck()));
    const auto& phase = updates_.phase();
    spinner_->setVisible(phase.kind == Kind::checking);
    const bool busy = phase.isBusy();
    // The focus has to move before the button is disabled, or Qt would already have passed it on.
    // window()->focusWidget() also answers while the window is inactive, when hasFocus would be
    // false.
    if (busy && window()->focusWidget() == checkNow_) focusKeeper_->setFocus(Qt::OtherFocusReason);
    checkNow_->setEnabled(!busy);
    // Only after the button is enabled again, since a disabled one cannot take the focus. If the
    // user has moved on to another control in the meantime, the focus stays there.
    if (!busy && window()->focusWidget() == focusKeeper_) checkNow_->setFocus(Qt::OtherFocusReason);

    // All three are hidden first, so that the branches below need only show what applies; with
    // neither a release nor a notice the row shows none of them.
    installLink_->setVisible(false);
    stateIcon_->setVisible(false);
    stateText_->setVisible(false);
    // A release takes precedence over a notice, so the outcome of an earlier check is not shown
    // beside the link.
    if (const auto& available = updates_.available()) {
        installLink_->setText(menuText("Installa Korvaline " + available->version + "…"));
        installLink_->setVisible(true);
    } else if (const auto& notice = updates_.notice()) {
        stateText_->setVisible(true);
        if (notice->kind == UpdateController::Notice::Kind::error) {
            setSymbol(stateIcon_, "exclamationmark.triangle.fill", kOrange);
            setTintedText(stateText_, kOrange);
            setPeerText(stateText_, notice->message);
        } else {
            // Any notice that is not an error is shown as being up to date.
            setSymbol(stateIcon_, "checkmark.circle.fill", kGreen);
            setTintedText(stateText_, kGreen);
            stateText_->setText(QStringLiteral("Korvaline è aggiornato."));
        }
    }
}

}  // namespace kv::updater
