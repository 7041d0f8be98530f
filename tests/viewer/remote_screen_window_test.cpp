#include "viewer/remote_screen_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QMenu>
#include <QToolButton>

#include "support/virtual_scheduler.h"
#include "viewer/fake_session.h"

namespace kv::viewer {
namespace {

using namespace std::chrono_literals;

RemoteApp app(std::string name, std::optional<bool> running, std::optional<bool> windows) {
    RemoteApp a;
    a.name = std::move(name);
    a.bundleID = "org.example." + a.name;
    a.isRunning = running;
    a.hasWindows = windows;
    return a;
}

QAction* findAction(QWidget* root, const QString& text) {
    for (QAction* a : root->findChildren<QAction*>()) {
        if (a->text() == text) return a;
    }
    return nullptr;
}

QStringList menuTexts(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator() && a->text().isEmpty()) continue;
        out << (a->menu() ? "> " + a->text() : a->text());
    }
    return out;
}

struct Window {
    test::VirtualScheduler scheduler;
    test::FakeSession session;
    RemoteScreenWindow window{session, scheduler};
    void reveal() { window.canvas().renderer().onFirstFrame(); }
};

TEST(RemoteScreenWindow, TitleAndPillTexts) {
    StreamInfo stream;
    stream.title = "Terminale";
    const struct {
        std::optional<std::string> profile;
        std::optional<StreamInfo> stream;
        const char* want;
    } titles[] = {
        {std::nullopt, std::nullopt, "Schermo remoto"},
        {std::nullopt, stream, "Computer — Terminale"},
        {"Studio", std::nullopt, "Studio"},
        {"Studio", stream, "Studio — Terminale"},
    };
    for (const auto& t : titles) {
        EXPECT_EQ(RemoteScreenWindow::titleFor(t.profile, t.stream).toStdString(), t.want);
    }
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
    s.change([](auto& s) { s.noticeText = "Rete lenta"; });
    EXPECT_EQ(w.window.waitingText(), "Rete lenta");
    EXPECT_FALSE(w.window.bannerShown()) << "the banner waits for a picture";

    const auto coverOpacity = [&] {
        auto* cover = w.window.findChild<QWidget*>("cover");
        return static_cast<QGraphicsOpacityEffect*>(cover->graphicsEffect())->opacity();
    };
    EXPECT_EQ(coverOpacity(), 1) << "the canvas is hidden while waiting";
    w.reveal();
    EXPECT_TRUE(w.window.hasFrame());
    EXPECT_TRUE(w.window.pillShown());
    w.scheduler.advance(250ms);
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
    s.change([](auto& s) { s.app = app("Terminale", true, true); });
    EXPECT_FALSE(w.window.hasFrame());
}

TEST(RemoteScreenWindow, ToolbarActions) {
    Window w;
    auto& s = w.session;
    QAction* fit = w.window.findChild<QAction*>("fitOrCrop");
    ASSERT_NE(fit, nullptr);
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
    const struct {
        const char* item;
        InputEvent event;
    } commands[] = {
        {"App successiva  ⌘⇥", input::Key{SpecialKey::tab, {M::command}}},
        {"Spotlight  ⌘Spazio", input::Key{SpecialKey::space, {M::command}}},
        {"Mission Control  ⌃↑", input::Key{SpecialKey::up, {M::control}}},
        {"Uscita forzata  ⌘⌥Esc", input::Key{SpecialKey::escape, {M::command, M::option}}},
        {"Blocca Mac remoto  ⌃⌘Q", input::Text{"q", {M::control, M::command}}},
    };
    for (const auto& c : commands) {
        QAction* a = findAction(&w.window, QString::fromUtf8(c.item));
        ASSERT_NE(a, nullptr) << c.item;
        a->trigger();
        EXPECT_EQ(json::Codec<InputEvent>::encode(s.sent.back()),
                  json::Codec<InputEvent>::encode(c.event));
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
        s.running = {app("Terminale", true, true), app("Editor", true, false),
                     app("Posta", std::nullopt, std::nullopt)};
        s.closed = {app("Calcolatrice", false, std::nullopt)};
    });
    EXPECT_EQ(menuTexts(other),
              (QStringList{"Modalità", "FullScreen", "Fullscreen Crop", "App Context — aperte",
                           "Terminale", "Editor (apri finestra)", "Posta",
                           "> Apri un'app del computer"}));
    findAction(other, "Editor (apri finestra)")->trigger();
    findAction(other, "Posta")->trigger();
    findAction(other, "Calcolatrice")->trigger();
    ASSERT_EQ(s.launched.size(), 2u);
    EXPECT_EQ(s.launched[0].name, "Editor");
    EXPECT_EQ(s.launched[1].name, "Calcolatrice");
    ASSERT_EQ(s.starts.size(), 1u);
    EXPECT_EQ(s.starts[0].mode, StreamMode::appContext);
    EXPECT_EQ(s.starts[0].app->name, "Posta");

    emit other->aboutToShow();
    EXPECT_EQ(s.appRequests, 1);

    s.change([](auto& s) { s.vnc = true; });
    EXPECT_EQ(menuTexts(other), (QStringList{"Modalità", "FullScreen", "Fullscreen Crop"}));
    findAction(other, "Fullscreen Crop")->trigger();
    EXPECT_EQ(s.starts.back().mode, StreamMode::fullScreenCrop);
}

}  // namespace
}  // namespace kv::viewer
