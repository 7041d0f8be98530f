/*
 * Drives the real update window, menu entry and settings section through an UpdateController whose
 * clock, feed, downloads and preparation the test controls. The controller believes build 41 is
 * installed. A test starts a check by moving the virtual clock or pressing a button, answers it
 * through ops, and reads the widgets afterwards. The controller reaches the window through the
 * Presenter, whose window pointer therefore has to be set before start(). Pictures are saved along
 * the way but do not decide a result.
 */
#include "updater/update_views.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextFragment>
#include <QTextList>
#include <QVBoxLayout>

#include "app/contrast.h"
#include "platform/storage/temp_dir.h"
#include "support/virtual_scheduler.h"
#include "updater/update_fakes.h"

namespace kv::updater {
namespace {

using namespace std::chrono_literals;
using Kind = UpdateController::Phase::Kind;

// Pictures of each state for people to look at, in the build tree.
void shoot(QWidget* w, const std::string& name) {
    const std::string dir = KV_SCREENSHOT_DIR;
    std::filesystem::create_directories(dir);
    // grab() renders the widget itself, so other windows on the screen do not get into the
    // picture. The result of save is not looked at.
    w->grab().save(QString::fromStdString(dir + "/" + name + ".png"));
}

// The window's own close button, as the window manager sends it.
void pressCloseButton(QWidget* w) {
    // sendEvent returns after the event has been handled, so the effects can be checked on the
    // next line. Unlike QWidget::close(), it does not hide the widget when the event is accepted;
    // what happens comes from the window's own handling.
    QCloseEvent event;
    QApplication::sendEvent(w, &event);
}

class Views : public testing::Test {
  public:
    Views() {
        std::filesystem::create_directories(dir / "Korvaline.app");
        // Has to exist before Bundle::at is called on the folder. The version and build in the
        // texts, "2.0 (41)", come from here.
        test::writeText(dir / "Korvaline.app" / "Info.json",
                        R"({"CFBundleVersion":"41","CFBundleShortVersionString":"2.0"})");
        UpdateController::Environment env;
        env.scheduler = &scheduler;
        env.defaults = &defaults;
        env.operations = &ops;
        env.presenter = &presenter;
        env.bundle = Bundle::at(dir / "Korvaline.app");
        env.storage = dir.path();
        env.feedURL = QUrl("https://u.example/updates/linux.json");
        // The order counts: the window is built on the controller, the presenter needs the window,
        // and start() comes last, when a check can already open it.
        updates = std::make_unique<UpdateController>(std::move(env));
        window = std::make_unique<UpdateWindowController>(*updates);
        presenter.window = window.get();
        updates->start([] { return std::optional<std::string>(); });
    }
    ~Views() override {
        // The window was given the controller by reference, so it goes first.
        window.reset();
        updates.reset();
    }
    // An offer with notes, found by an automatic check: the window opens.
    void offer(std::optional<std::string> notes = std::nullopt) {
        auto r = release(42, "2.1");
        if (notes) r.notes = std::vector<std::pair<std::string, std::string>>{{"it", *notes}};
        // Enough virtual time for the first automatic check to begin, which answerFeed then
        // answers. Build 42 is above the installed 41, so it becomes an offer; the notes are
        // stored under the language key "it".
        scheduler.advance(20s);
        ops.answerFeed(r);
    }
    // Null once the window has been closed, which the tests use as the sign of a closed window.
    // Check it before calling view(), which dereferences it.
    QWidget* shown() const { return window->window(); }
    // A result as a download delivers it. The staged bundle is left unset: passed on like this
    // from the preparation it means that the copy cannot be replaced in place, and a test that
    // wants an install fills in stagingDir and stagedApp itself.
    Prepared preparedFor(const UpdateRelease& r) {
        Prepared p;
        p.release = r;
        // The counter gives each result its own folder, Korvaline-Update-1, then -2, so removing
        // one does not take away the archive of another.
        p.workDir = dir / ("Korvaline-Update-" + std::to_string(++works));
        std::filesystem::create_directories(p.workDir);
        p.archive = p.workDir / "Korvaline.tar.xz";
        test::writeText(p.archive, "x");
        return p;
    }
    int works = 0;
    UpdateAvailableView* view() const { return shown()->findChild<UpdateAvailableView*>(); }

    // The presenter of the program, over the real window.
    struct Presenter final : public UpdatePresenter {
        void showWindow() override { window->show(); }
        void closeWindow() override { window->close(); }
        bool isWindowVisible() const override { return window->isVisible(); }
        void alert(AlertStyle, const std::string& m, const std::string&) override {
            alerts.push_back(m);
        }
        bool confirmInterruption(const std::string&) override { return true; }
        void openFile(const fs::path&) override {}
        void terminate() override {}
        UpdateWindowController* window = nullptr;
        std::vector<std::string> alerts;
    };

    test::TempDir dir;
    // The scheduler, the defaults, ops and the presenter are handed to the controller as plain
    // pointers, so they are declared before it and outlive it.
    test::VirtualScheduler scheduler;
    UserDefaults defaults{dir / "defaults.json"};
    FakeOperations ops;
    Presenter presenter;
    std::unique_ptr<UpdateController> updates;
    std::unique_ptr<UpdateWindowController> window;
};

TEST_F(Views, TheWindowFollowsEachPhaseOfTheInstall) {
    offer("Novità di **questa** versione.");
    ASSERT_TRUE(shown());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shown(), 30000));
    EXPECT_EQ(shown()->windowTitle(), "Aggiornamento di Korvaline");
    // Taken once and used through all the phases below, so the test also relies on the window
    // updating this one view and not building a new one.
    auto* v = view();
    EXPECT_THAT(shown()->findChildren<QLabel*>(), testing::Contains(testing::Truly([](QLabel* l) {
                    return l->text() == "Korvaline 2.1 (42) è pronto: hai la versione 2.0 (41).";
                })));
    shoot(shown(), "window-offer");
    QWidget* first = shown();
    // Showing a window that is already open must keep it. A second one would lose the state the
    // user sees.
    window->show();
    EXPECT_EQ(shown(), first);

    struct Expect {
        const char* name;
        bool skip, later, install;
    };
    // Checks the three buttons together, as a phase is defined by the combination. "Later" stays
    // enabled during download and verification, where it still can cancel, and is off once the
    // install has begun.
    auto expectButtons = [&](Expect e) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(v->skipButton()->isEnabled(), e.skip);
        EXPECT_EQ(v->laterButton()->isEnabled(), e.later);
        EXPECT_EQ(v->installButton()->isEnabled(), e.install);
        shoot(shown(), std::string("window-") + e.name);
    };
    expectButtons({"offer", true, true, true});
    v->installButton()->click();
    ops.downloads[0].progress(0.4);
    EXPECT_EQ(v->statusLabel()->text(), "Download in corso…");
    expectButtons({"downloading", false, true, false});
    // The end of the download leads straight to verification; the preparation then waits in
    // ops.prepares until the test answers it.
    ops.downloads[0].done(preparedFor(release(42, "2.1")));
    EXPECT_EQ(updates->phase().kind, Kind::verifying);
    expectButtons({"verifying", false, true, false});
    Prepared staged = preparedFor(release(42, "2.1"));
    // With both staging fields set the controller goes on to install. The folder need not exist,
    // since the operations are fakes.
    staged.stagingDir = dir / ".Korvaline-staging-1";
    staged.stagedApp = *staged.stagingDir / "Korvaline.app";
    ops.prepares[0].done(staged);
    EXPECT_EQ(updates->phase().kind, Kind::installing);
    expectButtons({"installing", false, false, false});
    // Closing while installing does nothing.
    pressCloseButton(shown());
    ASSERT_TRUE(shown());
    EXPECT_TRUE(shown()->isVisible());
    EXPECT_EQ(updates->phase().kind, Kind::installing);
}

TEST_F(Views, FailedAndManualInstallAndClosingDuringTheDownload) {
    offer();
    auto* v = view();
    // Without notes the box is hidden. isVisibleTo asks whether it would show if the window did,
    // so the check does not depend on the window being on the screen yet.
    EXPECT_FALSE(v->notes()->isVisibleTo(shown()));
    // Makes the start of the helper fail after download and preparation have gone well, the last
    // step at which the application is still running and can offer another try.
    ops.spawnFails = true;
    v->installButton()->click();
    ops.downloads[0].done(preparedFor(release(42, "2.1")));
    auto staged = preparedFor(release(42, "2.1"));
    staged.stagedApp = dir / ".Korvaline-staging-1" / "Korvaline.app";
    staged.stagingDir = dir / ".Korvaline-staging-1";
    ops.prepares[0].done(staged);
    EXPECT_EQ(v->statusLabel()->text(), "Impossibile avviare l'installazione.");
    EXPECT_TRUE(v->installButton()->isEnabled());
    shoot(shown(), "window-failed");

    // Retry: this time the copy cannot be replaced in place.
    v->installButton()->click();
    // The second try has a download and a preparation of its own at index 1; the results of the
    // first are not used again.
    ops.downloads[1].done(preparedFor(release(42, "2.1")));
    // No staged bundle this time. spawnFails is still on, and the phase is manualInstall and not a
    // failure.
    ops.prepares[1].done(preparedFor(release(42, "2.1")));
    EXPECT_EQ(updates->phase().kind, Kind::manualInstall);
    EXPECT_FALSE(v->installButton()->isEnabled());
    EXPECT_TRUE(v->skipButton()->isEnabled());
    EXPECT_TRUE(v->laterButton()->isEnabled());
    shoot(shown(), "window-manual");
    v->laterButton()->click();
    EXPECT_EQ(updates->phase().kind, Kind::idle);
    EXPECT_FALSE(shown());

    // The close button while downloading cancels, as "Più tardi" does.
    updates->dismiss();
    updates->checkNow(false);
    ops.answerFeed(release(43, "2.2"));
    view()->installButton()->click();
    // Downloads stay in the list after they finish, so the third one is at index 2.
    ASSERT_EQ(ops.downloads.size(), 3u);
    pressCloseButton(shown());
    EXPECT_FALSE(shown());
    // Closing the window is not enough: the transfer has its own cancel flag, and without it the
    // download would go on unseen.
    EXPECT_TRUE(ops.downloads[2].cancel->isCancelled());
}

// The window's texts and the settings section's read at 4.5:1 in both themes, the dark one
// switched to while they are open: the release line, the status line of the offer and of a
// failure, the footer and a failed check's text.
TEST_F(Views, TextsReadInBothThemes) {
    // A local of the test, so it is destroyed before ~Views resets the two controllers it was
    // given.
    UpdateSettingsSection section(*updates, *window);
    section.resize(520, section.sizeHint().height());
    section.checkButton()->click();
    QTest::qWait(10);
    ops.answerFeed(fail(UpdateError::of(UpdateError::Kind::network)));
    // The check that failed was the user's own; the automatic one still comes with the clock and
    // brings the offer.
    offer("Novità di **questa** versione.");
    ASSERT_TRUE(shown());
    const struct {
        const char* name;
        QWidget* window;
    } windows[] = {{"window-offer", shown()}, {"settings-error", &section}};
    // Goes through the open widgets as they are, so a colour fixed when a widget was built and not
    // renewed on the theme change would be found here.
    for (const auto& w : windows)
        EXPECT_THAT(test::illegibleInBothThemes(*w.window, w.name), testing::IsEmpty()) << w.name;

    // Brings the window into its failed state, as the error text may have a colour of its own.
    ops.spawnFails = true;
    view()->installButton()->click();
    ops.downloads[0].done(preparedFor(release(42, "2.1")));
    Prepared staged = preparedFor(release(42, "2.1"));
    staged.stagingDir = dir / ".Korvaline-staging-1";
    staged.stagedApp = *staged.stagingDir / "Korvaline.app";
    ops.prepares[0].done(staged);
    EXPECT_EQ(view()->statusLabel()->text(), "Impossibile avviare l'installazione.");
    EXPECT_THAT(test::illegibleInBothThemes(*shown(), "window-failed"), testing::IsEmpty());
}

TEST_F(Views, NotesAreInlineMarkdownAndNothingElse) {
    QTextBrowser browser;
    // Bold and links are the inline marks that count here. Heading, list and number signs and the
    // HTML tags must come through as plain characters, and the image, which names a local file,
    // must not be loaded as one.
    setReleaseNotes(&browser,
                    "**Novità** importanti\n# Non un titolo\n- non un elenco\n1. né questo\n"
                    "<b>niente HTML</b> ![x](file:///etc/hostname) [sito](https://x.example)");
    const QString text = browser.toPlainText();
    EXPECT_THAT(text.toStdString(), testing::HasSubstr("Novità importanti"));
    for (const char* kept :
         {"# Non un titolo", "- non un elenco", "1. né questo", "<b>niente HTML</b>"})
        EXPECT_THAT(text.toStdString(), testing::HasSubstr(kept));
    // Five lines, as written: no list, no heading, no image.
    EXPECT_EQ(text.count(QChar::LineSeparator) + text.count('\n'), 4);
    // Reads the structure as well as the text, since a real list or heading would drop its marker
    // from the text and change the format of its block.
    for (auto block = browser.document()->begin(); block.isValid(); block = block.next()) {
        EXPECT_EQ(block.textList(), nullptr) << block.text().toStdString();
        EXPECT_EQ(block.blockFormat().headingLevel(), 0) << block.text().toStdString();
    }
    bool bold = false;
    // Looks through the fragments of the first block, where the bold word stands. A fragment is a
    // run of text in one format, so the weight belongs to that word.
    for (auto it = browser.document()->begin().begin(); !it.atEnd(); ++it)
        if (it.fragment().text().contains("Novità"))
            bold = it.fragment().charFormat().fontWeight() >= QFont::Bold;
    EXPECT_TRUE(bold);
    // Qt puts this character into the text where an image or another object sits, so its absence
    // means that none was inserted.
    EXPECT_FALSE(text.contains(QChar::ObjectReplacementCharacter));
}

TEST_F(Views, LongNotesAreCutAndLaidOutInOnePiece) {
    // 600 KB of inline Markdown, as a careless or hostile feed may send.
    std::string notes;
    // Each line carries a link, two pairs of marks and its own number. The size is what ends the
    // loop, at 614400 bytes or just above.
    for (int i = 0; notes.size() < 600 * 1024; ++i)
        notes += "Correzione **" + std::to_string(i) + "** del [problema](https://x.example/" +
                 std::to_string(i) + ") con `codice` e _altro_.\n";
    offer(notes);
    ASSERT_TRUE(shown());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shown(), 30000));
    QTextBrowser* shownNotes = view()->notes();
    // Measured on the finished document, so the closing note about the rest has to fit within the
    // limit as well.
    EXPECT_LE(static_cast<std::size_t>(shownNotes->document()->characterCount()), kMaxNotesLength);
    // Cut after a whole line, no link left open, and the window says where the rest is.
    const QString plain = shownNotes->toPlainText();
    EXPECT_TRUE(plain.endsWith(
        QString::fromUtf8(kNotesContinue.data(), static_cast<qsizetype>(kNotesContinue.size()))));
    // A cut inside a link or a bold word would leave its marks in the text, because an unclosed
    // pair is not read as Markdown.
    EXPECT_FALSE(plain.contains(QStringLiteral("](")));
    EXPECT_FALSE(plain.contains(QStringLiteral("**")));
    // Read from the top.
    EXPECT_EQ(shownNotes->textCursor().position(), 0);
    EXPECT_GT(shownNotes->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(shownNotes->verticalScrollBar()->value(), 0);
    EXPECT_THAT(test::illegibleInBothThemes(*shown(), "window-long-notes-top"), testing::IsEmpty());
    // The top and the end are checked apart, since just the visible part of the notes is drawn.
    // The end is where the added note stands.
    shownNotes->verticalScrollBar()->setValue(shownNotes->verticalScrollBar()->maximum());
    EXPECT_THAT(test::illegibleInBothThemes(*shown(), "window-long-notes-end"), testing::IsEmpty());
    // Each change of a shown document is laid out again: the notes go in as one, not piece by
    // piece (thousands of changes).
    int changes = 0;
    QObject::connect(shownNotes->document(), &QTextDocument::contentsChange,
                     [&changes](int, int, int) { ++changes; });
    // The extra first line makes the new text differ from the one shown, so the last check proves
    // that it really replaced the old one.
    setReleaseNotes(shownNotes, "Prima riga\n" + notes);
    // Leaves room for a few changes, such as clearing the old text and inserting the new, while a
    // line-by-line insertion would give thousands.
    EXPECT_LE(changes, 3);
    EXPECT_TRUE(shownNotes->toPlainText().startsWith(QStringLiteral("Prima riga")));
}

TEST_F(Views, TheMenuEntryOffersOnlyWhatWasNotSkipped) {
    QMenu menu;
    UpdateMenuItem item(*updates, *window, &menu);
    QAction* a = item.action();
    EXPECT_EQ(a->text(), "Controlla aggiornamenti…");
    EXPECT_TRUE(a->isEnabled());
    scheduler.advance(20s);
    EXPECT_FALSE(a->isEnabled());  // checking
    // In an action's text a single & marks the shortcut letter and is not drawn. Doubled to &&, it
    // shows as the one & of the version.
    ops.answerFeed(release(42, "2.1 & co"));
    EXPECT_EQ(a->text(), "Aggiornamento disponibile: Korvaline 2.1 && co…");
    menu.popup({100, 100});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu, 30000));
    shoot(&menu, "menu-offer");
    menu.hide();
    window->close();
    // With an offer open, the entry brings the closed window back and does not start another
    // check.
    a->trigger();
    EXPECT_TRUE(shown());
    view()->skipButton()->click();
    // The skipped build is kept in the defaults by its number, and the menu goes back to its plain
    // text at once.
    EXPECT_EQ(defaults.integer("skippedUpdateBuild"), 42);
    EXPECT_EQ(a->text(), "Controlla aggiornamenti…");
    menu.popup({100, 100});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu, 30000));
    shoot(&menu, "menu-check");
    menu.hide();
    // A user's check from the menu, up to date: the alert says so.
    updates->setAutomaticChecks(false);
    a->trigger();
    QTest::qWait(10);
    // One request is waiting although an earlier one was made in this test: answered requests
    // leave the list, unlike the downloads.
    ASSERT_EQ(ops.feeds.size(), 1u);
    // The feed names the build already installed, which counts as up to date. Comparing the whole
    // list of alerts also shows that the automatic check before raised none.
    ops.answerFeed(release(41));
    EXPECT_EQ(presenter.alerts, std::vector<std::string>{"Korvaline è aggiornato."});
}

TEST_F(Views, TheSettingsSectionShowsTheStateOfTheLastCheck) {
    UpdateSettingsSection section(*updates, *window);
    section.resize(520, section.sizeHint().height());
    section.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&section, 30000));
    EXPECT_EQ(section.lastCheckLabel()->text(), "Mai");
    EXPECT_TRUE(section.automaticToggle()->isChecked());
    shoot(&section, "settings-never");

    // Must reach the controller and not just change the tick, and it keeps later automatic checks
    // out of the states tested here.
    section.automaticToggle()->click();
    EXPECT_FALSE(updates->automaticChecks());
    section.checkButton()->click();
    // Lets the event loop run before the feed is answered, as after the other clicks that start a
    // check. The direct call of checkNow() in the earlier test is answered without this wait.
    QTest::qWait(10);
    EXPECT_FALSE(section.checkButton()->isEnabled());
    ops.answerFeed(fail(UpdateError::of(UpdateError::Kind::network)));
    EXPECT_EQ(section.stateLabel()->text(),
              "Impossibile contattare il server degli aggiornamenti.");
    // A user's failed check does not count.
    EXPECT_EQ(section.lastCheckLabel()->text(), "Mai");
    shoot(&section, "settings-error");

    section.checkButton()->click();
    QTest::qWait(10);
    ops.answerFeed(release(41));
    EXPECT_EQ(section.stateLabel()->text(), "Korvaline è aggiornato.");
    // A completed check sets the time even when it finds nothing new; the failed one above left
    // "Mai" in place.
    EXPECT_NE(section.lastCheckLabel()->text(), "Mai");
    shoot(&section, "settings-up-to-date");

    section.checkButton()->click();
    QTest::qWait(10);
    ops.answerFeed(release(42, "2.1"));
    window->close();
    // Skipping silences the menu entry, as its own test shows, but someone who opens the settings
    // can still change their mind and install.
    updates->skipOffered();
    // Skipped or not, the section still offers it.
    EXPECT_TRUE(section.installLink()->isVisible());
    EXPECT_EQ(section.installLink()->text(), "Installa Korvaline 2.1…");
    shoot(&section, "settings-offer");
    // The window opens for the skipped build too, since the click is an explicit wish of the user.
    section.installLink()->click();
    EXPECT_TRUE(shown());
}

TEST_F(Views, CheckingNowKeepsTheKeyboardOffTheNextButton) {
    // The preferences form: the section, then the role switch that a stray Space would press.
    QWidget form;
    // The layout, the section and the button belong to the form, which deletes them at the end of
    // the test, before the controllers go.
    auto* column = new QVBoxLayout(&form);
    auto* section = new UpdateSettingsSection(*updates, *window, &form);
    column->addWidget(section);
    auto* next = new QPushButton(QStringLiteral("Usa questo computer come Client…"), &form);
    column->addWidget(next);
    int switched = 0;
    QObject::connect(next, &QPushButton::clicked, [&switched] { ++switched; });
    form.show();
    form.activateWindow();
    // Keyboard focus is given to a widget in the active window alone, so being visible is not
    // enough here.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form, 30000));
    section->checkButton()->setFocus(Qt::TabFocusReason);

    // Space presses the button, and the check then disables it. Qt moves the focus on from a
    // widget that becomes disabled, by default to the next one in the tab order, which is how a
    // second Space could press something else.
    QTest::keyClick(section->checkButton(), Qt::Key_Space);
    QTest::qWait(10);
    ASSERT_EQ(ops.feeds.size(), 1u);
    ASSERT_FALSE(section->checkButton()->isEnabled());
    // A Space now presses nothing: neither the role switch nor the section's toggle.
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    // Sent to whatever holds the focus now, as a real key press would be. The switch counter and
    // the automatic setting together cover the neighbours on which it could have landed.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_EQ(switched, 0);
    EXPECT_TRUE(updates->automaticChecks());

    ops.answerFeed(release(41));
    EXPECT_TRUE(section->checkButton()->isEnabled());
    // With the check over, the focus is back on the button, so a keyboard user can go on from
    // where they were.
    EXPECT_EQ(QApplication::focusWidget(), section->checkButton());
}

}  // namespace
}  // namespace kv::updater
