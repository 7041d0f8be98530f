/*
 * Drives the remote screen window against a fake session and a virtual clock. A test edits the
 * session through change(), which makes the window refresh, then reads the window's texts, menus
 * and child widgets, found by object name or label. In the other direction it triggers actions and
 * looks at the calls the session recorded. Fades, the pill and the countdown move only when the
 * scheduler is advanced, and most tests reveal the picture by calling the renderer's first-frame
 * callback rather than by painting.
 */
#include "viewer/remote_screen_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <cmath>

#include "app/screenshots.h"
#include "platform/ui/appearance.h"
#include "support/virtual_scheduler.h"
#include "viewer/fake_session.h"
#include "viewer/picture.h"

namespace kv::viewer {
namespace {

using namespace std::chrono_literals;

// An empty optional means the computer did not say whether the application runs or has windows,
// which the menus treat differently from false.
RemoteApp app(std::string name, std::optional<bool> running, std::optional<bool> windows) {
    RemoteApp a;
    a.name = std::move(name);
    a.bundleID = "org.example." + a.name;
    a.isRunning = running;
    a.hasWindows = windows;
    return a;
}

// Searches all descendants, submenus included, and returns the first action with exactly this
// text, or null. Labels are therefore part of what the tests check: a changed label is no longer
// found.
QAction* findAction(QWidget* root, const QString& text) {
    for (QAction* a : root->findChildren<QAction*>()) {
        if (a->text() == text) return a;
    }
    return nullptr;
}

// Lists one menu level as the user reads it. Separators without text are dropped, those with text
// stay as section titles, and a submenu appears as one entry marked "> " without its contents.
QStringList menuTexts(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator() && a->text().isEmpty()) continue;
        out << (a->menu() ? "> " + a->text() : a->text());
    }
    return out;
}

// The window takes references to the scheduler and the session, so they are declared before it:
// members are destroyed in reverse order, and the window goes first.
struct Window {
    test::VirtualScheduler scheduler;
    test::FakeSession session;
    RemoteScreenWindow window{session, scheduler};
    // Calls the renderer's first-frame callback directly, so a test can end the wait without a
    // picture in the store or a paint.
    void reveal() { window.canvas().renderer().onFirstFrame(); }
    bool shown(const char* name) const {
        auto* w = window.findChild<QWidget*>(name);
        return w != nullptr && w->isVisible();
    }
    // Some names belong to widgets and some, such as fitOrCrop, to plain actions, so a name that
    // matches no widget is looked up as an action.
    bool enabled(const char* name) const {
        if (auto* w = window.findChild<QWidget*>(name)) return w->isEnabled();
        return window.findChild<QAction*>(name)->isEnabled();
    }
    // Brings the window to the state of normal use: on screen, stream requested, picture revealed,
    // input open. A failed ASSERT only leaves this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void showAndReveal() {
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        session.change([](auto& s) { s.streamRequested = true; });
        reveal();
        ASSERT_FALSE(window.inputBlocked());
    }
};

// WCAG's contrast ratio of two opaque colours.
double contrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) {
            // Undoes the sRGB curve, which is linear near black and a power above it, because
            // luminance is a weighted sum of linear light.
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    // The lighter colour goes on top, so the order of the arguments does not matter and the ratio
    // is at least 1. White against black gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(RemoteScreenWindow, TitleAndPillTexts) {
    StreamInfo stream;
    stream.title = "Terminale";
    StreamInfo wholeScreen;  // as a VNC session titles its stream
    wholeScreen.title = "Schermo ufficio";
    StreamInfo unnamed;
    unnamed.title = "Computer";
    // "Computer" takes the place of a missing profile name, and a stream title equal to the name
    // before it is not repeated. With neither profile nor stream, a general title is used.
    const struct {
        std::optional<std::string> profile;
        std::optional<StreamInfo> stream;
        const char* want;
    } titles[] = {
        {std::nullopt, std::nullopt, "Schermo remoto"},
        {std::nullopt, stream, "Computer — Terminale"},
        {"Studio", std::nullopt, "Studio"},
        {"Studio", stream, "Studio — Terminale"},
        {"Schermo ufficio", wholeScreen, "Schermo ufficio"},
        {std::nullopt, unnamed, "Computer"},
    };
    for (const auto& t : titles) {
        EXPECT_EQ(RemoteScreenWindow::titleFor(t.profile, t.stream).toStdString(), t.want);
    }
    // Milliseconds are rounded to the nearest whole number, halves upwards: 42.5 reads 43 and 42.4
    // reads 42. Without a measurement the pill leaves the number out.
    const struct {
        std::optional<double> ms;
        const char* want;
    } pills[] = {
        {42.5, "Connessione stabile • 43 ms"},
        {42.4, "Connessione stabile • 42 ms"},
        {0.2, "Connessione stabile • 0 ms"},
        {std::nullopt, "Connessione stabile"},
    };
    for (const auto& p : pills) {
        EXPECT_EQ(RemoteScreenWindow::pillTextFor(p.ms).toStdString(), p.want);
    }
}

TEST(RemoteScreenWindow, WaitsRevealsShowsThePillForFourSecondsAndWaitsAgainOnANewStream) {
    Window w;
    auto& s = w.session;
    s.change([](auto& s) { s.state = RemoteSession::Phase::connecting; });
    EXPECT_EQ(w.window.waitingText(), "Non connesso");
    s.change([](auto& s) { s.state = RemoteSession::Phase::connected; });
    EXPECT_EQ(w.window.waitingText(), "In attesa del computer…");
    // While the window waits, a notice replaces the waiting text; only after the reveal does it
    // move to the banner.
    s.change([](auto& s) { s.noticeText = "Rete lenta"; });
    EXPECT_EQ(w.window.waitingText(), "Rete lenta");
    EXPECT_FALSE(w.window.bannerShown()) << "the banner waits for a picture";

    const auto coverOpacity = [&] {
        auto* cover = w.window.findChild<QWidget*>("cover");
        // The cover lies over the canvas, so its opacity is the reverse of the picture's: 1 hides
        // the canvas, 0 shows it fully.
        return static_cast<QGraphicsOpacityEffect*>(cover->graphicsEffect())->opacity();
    };
    EXPECT_EQ(coverOpacity(), 1) << "the canvas is hidden while waiting";
    w.reveal();
    EXPECT_TRUE(w.window.hasFrame());
    EXPECT_TRUE(w.window.pillShown());
    w.scheduler.advance(250ms);
    // The fade is checked in the middle, already past half after 250 ms, and again at 550 ms when
    // it must have ended.
    EXPECT_GT(coverOpacity(), 0);
    EXPECT_LT(coverOpacity(), 0.5);
    w.scheduler.advance(300ms);
    EXPECT_EQ(coverOpacity(), 0) << "the canvas has faded in";
    EXPECT_TRUE(w.window.bannerShown());
    // The pill's 4 s (0.55 s of them gone) count while the computer sleeps.
    w.scheduler.sleep(3400ms);
    EXPECT_TRUE(w.window.pillShown());
    w.scheduler.sleep(100ms);
    EXPECT_FALSE(w.window.pillShown());

    // A tapped notice goes and stays gone.
    w.window.findChild<QToolButton*>("noticeBanner")->click();
    EXPECT_EQ(s.noticeText, std::nullopt);
    EXPECT_FALSE(w.window.bannerShown());

    // Resolution and quality restart the same stream: the window keeps its picture.
    findAction(&w.window, "Nativa")->trigger();
    findAction(&w.window, "Alta (50 Mbps)")->trigger();
    // Each choice asks for one start. The fake leaves its mode and application unchanged, so the
    // window has no reason to begin a new wait.
    ASSERT_EQ(s.starts.size(), 2u);
    EXPECT_EQ(s.starts[1].mode, StreamMode::fullScreen);
    EXPECT_TRUE(s.native);
    EXPECT_EQ(s.mbps, 50);
    EXPECT_TRUE(w.window.hasFrame());

    // A new mode or application starts a new wait and resets the pan.
    w.window.viewport().target = QPointF(10, 10);
    w.window.viewport().cursor = QPointF(0.5, 0.5);
    s.change([](auto& s) { s.mode = StreamMode::fullScreenCrop; });
    EXPECT_FALSE(w.window.hasFrame());
    EXPECT_EQ(coverOpacity(), 1);
    EXPECT_EQ(w.window.viewport().target, QPointF(0, 0));
    EXPECT_FALSE(w.window.viewport().cursor);
    EXPECT_TRUE(w.window.viewport().followsCursor);
    w.reveal();
    EXPECT_TRUE(w.window.pillShown()) << "each reveal shows the pill again";
    // The mode stays the same here, which shows that a different application alone is enough to
    // start a new wait.
    s.change([](auto& s) { s.app = app("Terminale", true, true); });
    EXPECT_FALSE(w.window.hasFrame());
}

TEST(RemoteScreenWindow, ToolbarActions) {
    Window w;
    auto& s = w.session;
    QAction* fit = w.window.findChild<QAction*>("fitOrCrop");
    ASSERT_NE(fit, nullptr);
    // The label names the current state while the trigger asks for the other one. The fake does
    // not follow the request, so each row sets its starting mode itself; from a single application
    // the action leads to the full screen.
    const struct {
        StreamMode from;
        StreamMode to;
        const char* label;
    } fits[] = {
        {StreamMode::fullScreen, StreamMode::fullScreenCrop, "Adatta"},
        {StreamMode::fullScreenCrop, StreamMode::fullScreen, "Ritaglia"},
        {StreamMode::appContext, StreamMode::fullScreen, "Adatta"},
    };
    for (const auto& f : fits) {
        s.change([&](auto& s) {
            s.mode = f.from;
            s.app = f.from == StreamMode::appContext ? std::optional(app("Gimp", true, true))
                                                     : std::nullopt;
        });
        EXPECT_EQ(fit->text(), f.label);
        fit->trigger();
        EXPECT_EQ(s.starts.back().mode, f.to);
        EXPECT_FALSE(s.starts.back().app) << "fit and crop drop the application";
    }

    using M = KeyModifier;
    using System = RemoteSession::System;
    using Action = std::variant<InputEvent, SystemGesture>;
    const struct {
        System system;
        std::vector<std::pair<const char*, Action>> items;
    } systems[] = {
        // What the server does on X: it switches desktops itself. Nothing a Mac would take.
        {System::linuxDesktop,
         {{"Area di lavoro precedente", SystemGesture::previousSpace},
          {"Area di lavoro successiva", SystemGesture::nextSpace}}},
        {System::macOS,
         {{"App successiva  ⌘⇥", input::Key{SpecialKey::tab, {M::command}}},
          {"Spotlight  ⌘Spazio", input::Key{SpecialKey::space, {M::command}}},
          {"Mission Control  ⌃↑", input::Key{SpecialKey::up, {M::control}}},
          {"Uscita forzata  ⌘⌥Esc", input::Key{SpecialKey::escape, {M::command, M::option}}},
          {"Blocca computer remoto  ⌃⌘Q", input::Text{"q", {M::control, M::command}}}}},
        {System::unknown, {}},
    };
    QMenu* commands = w.window.findChild<QMenu*>("commandsMenu");
    ASSERT_NE(commands, nullptr);
    // The same window goes through the systems in turn, and the whole list is compared each time,
    // so an entry left over from the previous system would fail the test.
    for (const auto& row : systems) {
        s.change([&](auto& s) { s.os = row.system; });
        QStringList titles;
        for (const auto& [title, action] : row.items) titles << QString::fromUtf8(title);
        if (row.items.empty()) {
            // A VNC server does not say what it runs: nothing is offered blindly.
            ASSERT_EQ(menuTexts(commands),
                      QStringList{"Nessuna scorciatoia nota per questo computer"});
            EXPECT_FALSE(commands->actions().front()->isEnabled());
            continue;
        }
        EXPECT_EQ(menuTexts(commands), titles);
        for (const auto& [title, action] : row.items) {
            SCOPED_TRACE(title);
            // Both lists are emptied before each item, so the checks see what this one trigger did
            // and also that the other channel stayed silent.
            s.sent.clear();
            s.gestures.clear();
            findAction(commands, QString::fromUtf8(title))->trigger();
            if (const auto* event = std::get_if<InputEvent>(&action)) {
                ASSERT_EQ(s.sent.size(), 1u);
                // Events are compared in their encoded form, which covers the key or text together
                // with its modifiers.
                EXPECT_EQ(json::Codec<InputEvent>::encode(s.sent.back()),
                          json::Codec<InputEvent>::encode(*event));
                EXPECT_TRUE(s.gestures.empty());
            } else {
                EXPECT_EQ(s.gestures, std::vector{std::get<SystemGesture>(action)});
                EXPECT_TRUE(s.sent.empty());
            }
        }
    }

    w.window.show();
    w.window.hide();
    EXPECT_EQ(s.stops, 1) << "closing the window stops the stream";
    EXPECT_FALSE(s.viewports.empty()) << "the canvas size went to the controller";
}

TEST(RemoteScreenWindow, OtherMenuOffersModesAndApplications) {
    Window w;
    auto& s = w.session;
    QMenu* other = w.window.findChild<QMenu*>("otherMenu");
    ASSERT_NE(other, nullptr);
    s.change([](auto& s) {
        // Three kinds of running application: one with windows, one known to have none, and one
        // whose state is unknown. Only the second gets the "(apri finestra)" label.
        s.running = {app("Terminale", true, true), app("Editor", true, false),
                     app("Posta", std::nullopt, std::nullopt)};
        s.closed = {app("Calcolatrice", false, std::nullopt)};
    });
    EXPECT_EQ(menuTexts(other),
              (QStringList{"Modalità", "Tutto lo schermo", "Tutto lo schermo, ritagliato",
                           "App aperte", "Terminale", "Editor (apri finestra)", "Posta",
                           "> Apri un'app del computer"}));
    findAction(other, "Editor (apri finestra)")->trigger();
    findAction(other, "Posta")->trigger();
    findAction(other, "Calcolatrice")->trigger();
    // An application without a window and a closed one are launched, while the one of unknown
    // state is streamed straight away. The three triggers thus give two launches and one start.
    ASSERT_EQ(s.launched.size(), 2u);
    EXPECT_EQ(s.launched[0].name, "Editor");
    EXPECT_EQ(s.launched[1].name, "Calcolatrice");
    ASSERT_EQ(s.starts.size(), 1u);
    EXPECT_EQ(s.starts[0].mode, StreamMode::appContext);
    EXPECT_EQ(s.starts[0].app->name, "Posta");

    // The signal is emitted by hand, so no menu has to open. A count of exactly 1 also shows that
    // the refreshes and triggers above requested no list.
    emit other->aboutToShow();
    EXPECT_EQ(s.appRequests, 1);

    // The application lists are still filled at this point, so it is the VNC flag that removes
    // their sections.
    s.change([](auto& s) { s.vnc = true; });
    EXPECT_EQ(menuTexts(other),
              (QStringList{"Modalità", "Tutto lo schermo", "Tutto lo schermo, ritagliato"}));
    findAction(other, "Tutto lo schermo, ritagliato")->trigger();
    EXPECT_EQ(s.starts.back().mode, StreamMode::fullScreenCrop);
}

TEST(RemoteScreenWindow, ALostSessionDimsItsLastPictureTakesNoInputAndShowsTheReconnection) {
    Window w;
    auto& s = w.session;
    ASSERT_NO_FATAL_FAILURE(w.showAndReveal());
    using Lost = RemoteSession::Interruption;

    s.change([](auto& s) {
        // The third value is left out here and is true further down, where the session has given
        // up; only then does the reconnect button appear.
        s.lost = Lost{"Sessione interrotta (chiusa)", "Riconnessione in corso (rete locale)"};
    });
    EXPECT_TRUE(w.window.hasFrame()) << "the last picture stays, frozen";
    EXPECT_TRUE(w.shown("dimmer"));
    EXPECT_EQ(w.window.waitingText(), "Sessione interrotta (chiusa)");
    EXPECT_EQ(w.window.detailText(), "Riconnessione in corso (rete locale)");
    EXPECT_FALSE(w.shown("reconnect")) << "the reconnection is under way";
    EXPECT_FALSE(w.window.pillShown()) << "no \"Connessione stabile\" over a lost session";
    // Typing, clicking and the computer's commands all visibly go nowhere.
    EXPECT_TRUE(w.window.inputBlocked());
    for (const char* control :
         {"fitOrCrop", "resolutionButton", "qualityButton", "commandsButton", "otherButton"})
        EXPECT_FALSE(w.enabled(control)) << control;
    // The events go straight to the canvas view, past the disabled toolbar, so it is the block on
    // input itself that keeps them from the session.
    QTest::keyClicks(w.window.canvas().view(), "ciao");
    QTest::mouseClick(w.window.canvas().view(), Qt::LeftButton);
    EXPECT_TRUE(s.sent.empty());

    // A wait counts down without the session saying anything.
    s.lost->detail = "Nuovo tentativo tra 2 s (rete locale)";
    w.scheduler.advance(1s);
    EXPECT_EQ(w.window.detailText(), "Nuovo tentativo tra 2 s (rete locale)");

    // The reconnection gave up: the reason, and the way to try again.
    s.change([](auto& s) {
        s.lost = Lost{"Riconnessione terminata", "Il computer non risponde.", true};
    });
    EXPECT_EQ(w.window.waitingText(), "Riconnessione terminata");
    EXPECT_EQ(w.window.detailText(), "Il computer non risponde.");
    ASSERT_TRUE(w.shown("reconnect"));
    w.window.findChild<QPushButton*>("reconnect")->click();
    EXPECT_EQ(s.reconnects, 1);

    // Back: the stream the session resumed by itself is waited for, none is asked twice.
    s.change([](auto& s) { s.lost.reset(); });
    // Lets all scheduled work run before the check, so a start that the window had merely put off
    // would be noticed too.
    w.scheduler.runUntilIdle();
    EXPECT_TRUE(s.starts.empty());
    EXPECT_FALSE(w.window.hasFrame());
    EXPECT_FALSE(w.shown("dimmer"));
    EXPECT_EQ(w.window.waitingText(), "Riconnesso: in attesa del computer…");
    EXPECT_FALSE(w.window.inputBlocked());
    for (const char* control :
         {"fitOrCrop", "resolutionButton", "qualityButton", "commandsButton", "otherButton"})
        EXPECT_TRUE(w.enabled(control)) << control;
    // The text about the reconnection belongs to this one wait; once a picture arrives, the
    // ordinary waiting text is back.
    w.reveal();
    EXPECT_EQ(w.window.waitingText(), "In attesa del computer…");
    EXPECT_TRUE(w.window.pillShown());
}

TEST(RemoteScreenWindow, AnEndedSessionSaysWhyAndItsReturnBringsThePictureBack) {
    Window w;
    auto& s = w.session;
    // The mode is set before the reveal because a change of mode would begin a new wait. Choosing
    // one other than the default lets the later restart prove that it was kept.
    s.change([](auto& s) { s.mode = StreamMode::fullScreenCrop; });
    ASSERT_NO_FATAL_FAILURE(w.showAndReveal());

    // Taken over: the store was cleared, so the black is covered by the reason.
    s.change([](auto& s) {
        s.state = RemoteSession::Phase::failed;
        s.failure = "«Ada» ha preso il controllo del computer.";
        // The stream is no longer requested, unlike after an interruption, where the session
        // resumes it alone. That is why the window itself has to ask once the connection returns.
        s.streamRequested = false;
    });
    EXPECT_FALSE(w.window.hasFrame());
    EXPECT_EQ(w.window.waitingText(), "«Ada» ha preso il controllo del computer.");
    EXPECT_TRUE(w.window.inputBlocked());
    for (const char* control : {"resolutionButton", "qualityButton"})
        EXPECT_FALSE(w.enabled(control)) << control;
    ASSERT_TRUE(w.shown("reconnect"));
    w.window.findChild<QPushButton*>("reconnect")->click();
    EXPECT_EQ(s.reconnects, 1);
    s.change([](auto& s) { s.state = RemoteSession::Phase::connecting; });
    EXPECT_EQ(w.window.waitingText(), "Non connesso");
    EXPECT_FALSE(w.shown("reconnect"));

    // The session back: the window asks for its picture again, once.
    s.change([](auto& s) { s.state = RemoteSession::Phase::connected; });
    w.scheduler.runUntilIdle();
    ASSERT_EQ(s.starts.size(), 1u);
    EXPECT_EQ(s.starts[0].mode, StreamMode::fullScreenCrop);
    EXPECT_EQ(w.window.waitingText(), "In attesa del computer…");
    EXPECT_FALSE(w.window.inputBlocked());

    // "Disconnetti", and a connection made while the window is closed: it asks for nothing.
    s.change([](auto& s) { s.state = RemoteSession::Phase::idle; });
    EXPECT_EQ(w.window.waitingText(), "Non connesso");
    EXPECT_TRUE(w.shown("reconnect"));
    // Hidden before the session connects: the same change that led to a start above must now lead
    // to none, so the count stays at 1.
    w.window.hide();
    s.change([](auto& s) { s.state = RemoteSession::Phase::connected; });
    w.scheduler.runUntilIdle();
    EXPECT_EQ(s.starts.size(), 1u);
}

// The quality menu checks what the stream uses: the automatic quality until the user picks a
// preset, even one equal to the stored rate; picking "Automatica" hands the choice back.
TEST(RemoteScreenWindow, TheQualityMenuChecksTheQualityInForce) {
    Window w;
    auto& s = w.session;
    s.change([](auto& s) {
        // The stored rate equals the "Bilanciata" preset on purpose, so a menu that looked at the
        // rate alone would check the wrong entry.
        s.automaticQuality = true;
        s.mbps = 30;
    });
    QMenu* quality = w.window.findChild<QMenu*>("qualityMenu");
    ASSERT_NE(quality, nullptr);
    const auto checked = [&] {
        QStringList out;
        for (QAction* a : quality->actions())
            if (a->isChecked()) out << a->text();
        return out;
    };
    EXPECT_EQ(menuTexts(quality),
              (QStringList{"Qualità", "Automatica", "Risparmio (10 Mbps)", "Bilanciata (30 Mbps)",
                           "Alta (50 Mbps)", "Massima (80 Mbps)"}));
    EXPECT_EQ(checked(), QStringList{"Automatica"});

    findAction(quality, "Bilanciata (30 Mbps)")->trigger();
    ASSERT_EQ(s.starts.size(), 1u) << "the stored rate, chosen, is a change";
    EXPECT_FALSE(s.automaticQuality);
    // The quality setters of the fake emit nothing, so an empty change makes the window read the
    // values again before the check marks are compared.
    s.change([](auto&) {});
    EXPECT_EQ(checked(), QStringList{"Bilanciata (30 Mbps)"});
    findAction(quality, "Bilanciata (30 Mbps)")->trigger();
    EXPECT_EQ(s.starts.size(), 1u) << "the preset in force again restarts nothing";

    findAction(quality, "Automatica")->trigger();
    ASSERT_EQ(s.starts.size(), 2u);
    EXPECT_TRUE(s.automaticQuality);
    s.change([](auto&) {});
    EXPECT_EQ(checked(), QStringList{"Automatica"});
}

TEST(RemoteScreenWindow, MenusAreMadeAgainOnlyWhenWhatTheyShowChanges) {
    Window w;
    auto& s = w.session;
    QMenu* other = w.window.findChild<QMenu*>("otherMenu");
    std::vector<RemoteApp> closed;
    // Forty closed applications make the submenu large, so a needless rebuild or a forgotten copy
    // shows clearly in the object counts.
    for (int i = 0; i < 40; ++i) closed.push_back(app("Chiusa " + std::to_string(i), false, {}));
    s.change([&](auto& s) {
        s.running = {app("Terminale", true, true)};
        s.closed = closed;
    });
    const auto count = [&] {
        // Objects passed to deleteLater live until their event is delivered. Delivering those
        // events first means that only menus and actions still in use are counted.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return std::pair(w.window.findChildren<QMenu*>().size(),
                         w.window.findChildren<QAction*>().size());
    };
    const auto made = count();
    // The action is kept by pointer: a menu rebuilt with the same texts would have a different
    // active action, or none.
    QAction* hovered = findAction(other, "Terminale");
    other->setActiveAction(hovered);

    // Ten minutes of the heartbeat's refreshes.
    for (int i = 0; i < 600; ++i) s.change([&](auto& s) { s.latency = 10 + i % 7; });
    EXPECT_EQ(count(), made);
    EXPECT_EQ(other->activeAction(), hovered) << "the hovered item keeps its highlight";

    // A changed list is shown, and nothing of the one it replaced stays behind.
    for (int i = 0; i < 50; ++i) {
        s.change([&](auto& s) { s.closed.push_back(app("Nuova", false, {})); });
        ASSERT_EQ(findAction(other, "Nuova") != nullptr, true);
        s.change([&](auto& s) { s.closed = closed; });
    }
    EXPECT_EQ(findAction(other, "Nuova"), nullptr);
    EXPECT_EQ(count(), made);
}

TEST(RemoteScreenWindow, TheNoticeBannerReadsOnAnyPicture) {
    Window w;
    w.session.change([](auto& s) { s.noticeText = "Lo schermo del computer è bloccato"; });
    w.reveal();
    auto* banner = w.window.findChild<QToolButton*>("noticeBanner");
    ASSERT_TRUE(w.window.bannerShown());
    banner->ensurePolished();
    banner->adjustSize();
    // The banner is translucent, so its contrast depends on the picture below. White is the
    // hardest ground for white text; black and orange are tried as well.
    for (const QColor under : {QColor(Qt::white), QColor(Qt::black), QColor(255, 149, 0)}) {
        QImage image(banner->size(), QImage::Format_ARGB32);
        image.fill(under);
        // Leaving out the window background flag keeps the filled colour visible through the
        // capsule, as a remote picture would be.
        banner->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        // Beside the text, inside the capsule: what the white text stands on.
        const QColor ground = image.pixelColor(banner->width() - 8, banner->height() / 2);
        // 4.5 is the smallest ratio WCAG's level AA accepts for text of normal size.
        EXPECT_GE(contrast(ground, Qt::white), 4.5)
            << "over " << under.name().toStdString() << ": " << ground.name().toStdString();
    }
}

// For people to look at, in both themes: a picture, a notice over a white picture, a lost session
// over it, its reconnection given up, and a session taken over.
TEST(RemoteScreenWindow, Screenshots) {
    // The palette belongs to the whole application, so it is put back at the end for the tests
    // that follow.
    const QPalette before = QApplication::palette();
    for (const bool dark : {false, true}) {
        QApplication::setPalette(dark ? darkPalette() : lightPalette());
        Window w;
        auto& s = w.session;
        w.window.resize(900, 560);
        w.window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
        std::vector<std::uint8_t> white(320 * 200 * 4, 255);
        s.store->put(Picture::bgra(320, 200, std::move(white)));
        // This test takes the real path from store to screen instead of calling reveal(). Timers
        // need virtual time and painting needs the event loop, so both are moved on in turn, for
        // at most 60 × 16 = 960 ms of virtual time.
        for (int i = 0; i < 60 && !w.window.hasFrame(); ++i) {
            w.scheduler.advance(16ms);
            QApplication::processEvents();
        }
        ASSERT_TRUE(w.window.hasFrame());
        w.scheduler.advance(600ms);  // the reveal's fade
        const auto shot = [&](const std::string& name) {
            QApplication::processEvents();
            saveScreenshot(w.window, ("remote_" + name + (dark ? "_dark" : "_light")).c_str());
        };
        // A picture of colours, scaled into the canvas.
        std::vector<std::uint8_t> bands(320 * 200 * 4, 255);
        for (std::size_t i = 0; i < bands.size(); i += 4) {
            // Maps columns 0–319 and rows 0–199 onto 0–255 in whole numbers: column 160 gives 160
            // × 255 / 319 = 127, and the last column exactly 255.
            const auto x = static_cast<std::uint8_t>(i / 4 % 320 * 255 / 319);
            const auto y = static_cast<std::uint8_t>(i / 4 / 320 * 255 / 199);
            // Bytes lie in the order blue, green, red, alpha. The top row therefore runs from red
            // on the left to blue on the right, green grows downwards, and alpha keeps its initial
            // 255.
            bands[i] = x;
            bands[i + 1] = y;
            bands[i + 2] = static_cast<std::uint8_t>(255 - x);
        }
        s.store->put(Picture::bgra(320, 200, std::move(bands)));
        w.scheduler.advance(16ms);
        shot("picture");
        // A new buffer is needed because the first white one was moved into its picture.
        std::vector<std::uint8_t> whiteAgain(320 * 200 * 4, 255);
        s.store->put(Picture::bgra(320, 200, std::move(whiteAgain)));
        w.scheduler.advance(16ms);
        s.change([](auto& s) { s.noticeText = "Lo schermo del computer è bloccato"; });
        shot("notice");
        s.change([](auto& s) { s.automaticQuality = true; });
        auto* quality = w.window.findChild<QMenu*>("qualityMenu");
        quality->popup(w.window.mapToGlobal(QPoint(120, 40)));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(quality));
        QApplication::processEvents();
        // The menu is a window of its own, so it is saved separately, once it is exposed and its
        // events are processed.
        saveScreenshot(*quality,
                       (std::string("remote_quality_menu") + (dark ? "_dark" : "_light")).c_str());
        quality->hide();
        s.change([](auto& s) {
            // The states build on one another, so the notice is removed here to keep its banner
            // out of the remaining pictures; the white picture stays in the store.
            s.noticeText.reset();
            s.lost = RemoteSession::Interruption{"Sessione interrotta (computer muto)",
                                                 "Il computer non risponde.\nNuovo tentativo "
                                                 "tra 3 s (rete locale)"};
        });
        shot("interrupted");
        s.change([](auto& s) {
            s.lost = RemoteSession::Interruption{"Riconnessione terminata",
                                                 "Il computer non risponde.", true};
        });
        shot("reconnection_ended");
        s.change([](auto& s) {
            // The interruption is cleared together with the failure, leaving the failure as the
            // one reason to show.
            s.lost.reset();
            s.state = RemoteSession::Phase::failed;
            s.failure = "«Ada» ha preso il controllo del computer.";
        });
        shot("taken_over");
    }
    QApplication::setPalette(before);
}

}  // namespace
}  // namespace kv::viewer
