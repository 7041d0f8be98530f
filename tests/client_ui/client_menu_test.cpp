// The client's tray menu over a real client model on virtual time: its lines by phase, its
// items' actions and the label's image. The menu is opened from a tray icon on the private
// desktop by a click, as a person does, and saved as screenshots for review.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include "app/screenshots.h"
#include "app/status_image.h"
#include "client/fixture.h"
#include "client_ui/client_menu.h"
#include "platform/ui/peer_text.h"
#include "platform/ui/taskbar.h"
#include "support/qstring_print.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using client::ConnectionManager;
using client::test::Computer;
using Phase = ConnectionManager::Phase;

QStringList shownItems(const QMenu& menu) {
    QStringList out;
    for (const QAction* a : menu.actions()) {
        if (!a->isVisible()) continue;
        if (a->isSeparator())
            out << QStringLiteral("—");
        else
            out << (a->isEnabled() ? QString() : QStringLiteral("(off) ")) + a->text();
    }
    return out;
}

QAction* item(const QMenu& menu, const QString& text) {
    for (QAction* a : menu.actions())
        if (a->text() == text) return a;
    return nullptr;
}

TEST(ClientMenuStatus, ConnectedNamesTheComputerEscapedElseNotConnected) {
    const std::optional<std::string> none;
    const std::tuple<Phase, std::optional<std::string>, QString> cases[] = {
        {Phase::idle(), "Studio", "○ Non connesso"},
        {Phase::connecting(), "Studio", "○ Non connesso"},
        {Phase::failed("Nessuna risposta"), "Studio", "○ Non connesso"},
        {Phase::connected(), "Studio", "● Connesso — Studio"},
        {Phase::connected(), "Tom & <b>Anna</b>", "● Connesso — Tom && <b>Anna</b>"},
        {Phase::connected(), none, "● Connesso — Computer"},
    };
    for (const auto& [phase, name, text] : cases)
        EXPECT_EQ(clientMenuStatus(phase, name), text) << text.toStdString();
}

TEST(ClientTrayLabel, ConnectedImageIsThePlainIconWithAGreenDot) {
    const QColor ink(20, 20, 20);
    const QImage plain = app::menuBarIcon(ink);
    const QImage active = app::menuBarIconActive(ink);
    ASSERT_EQ(plain.size(), active.size());
    // The dot sits in the bottom right quarter; the artwork elsewhere is the plain icon's.
    const int half = plain.width() / 2;
    for (int y = 0; y < plain.height(); ++y) {
        for (int x = 0; x < plain.width(); ++x) {
            if (x < half || y < half) {
                ASSERT_EQ(plain.pixel(x, y), active.pixel(x, y)) << x << "," << y;
            }
        }
    }
    const QColor dot = active.pixelColor(active.width() * 15 / 18, active.height() * 15 / 18);
    EXPECT_GT(dot.green(), 150);
    EXPECT_LT(dot.red(), 100);
    EXPECT_NE(plain.pixelColor(plain.width() * 15 / 18, plain.height() * 15 / 18), dot);
}

class ClientMenuTest : public testing::Test {
  protected:
    ClientMenuTest() {
        m = c.start();
        s.runUntilIdle();
        // As the application holds them: the tray owns nothing, the menu owns the content.
        ClientMenuContent* made = ClientMenuContent::make(
            *m,
            ClientMenuContent::Actions{
                [this](const QString& id) { opened << id; },
                [this] { opened << QStringLiteral("settings"); }, [this] { ++quits; },
                [this](bool active) {
                    labels.push_back(active);
                    const QColor ink(30, 30, 30);
                    tray.setIcon(QIcon(QPixmap::fromImage(active ? app::menuBarIconActive(ink)
                                                                 : app::menuBarIcon(ink))));
                },
                [](QMenu* menu) { menu->addAction(QStringLiteral("Controlla aggiornamenti…")); }});
        menu.reset(made->menu());
        content = made;
        tray.setContextMenu(menu.get());
        pullDownMenuOnClick(tray);
        tray.show();
    }
    ~ClientMenuTest() override {
        tray.hide();
        menu.reset();
        m.reset();
        s.advance(1s);
    }

    // Opens the menu the way a person does: a click on the icon in the panel.
    void shootMenu(const char* name) {
        QTRY_VERIFY_WITH_TIMEOUT(tray.geometry().isValid(), 5000);
        // The panel may still be placing the icon when the first click lands: clicked again.
        bool opened = false;
        for (int attempt = 0; attempt < 5 && !opened; ++attempt) {
            const QRect icon = tray.geometry();
            QProcess::execute(
                QStringLiteral("xdotool"),
                {QStringLiteral("mousemove"), QString::number(icon.center().x()),
                 QString::number(icon.center().y()), QStringLiteral("click"), QStringLiteral("1")});
            opened = QTest::qWaitFor([&] { return menu->isVisible(); }, 2000);
        }
        ASSERT_TRUE(opened) << "a click on the icon opened no menu";
        QTest::qWait(100);
        const QString dir = screenshotDir();
        EXPECT_TRUE(QGuiApplication::primaryScreen()
                        ->grabWindow(0)
                        .toImage()
                        .copy(0, 0, 700, 320)
                        .save(dir + "/" + name + ".png"));
        menu->hide();
    }

    test::VirtualScheduler s;
    Computer c{s};
    // Outlives the model: its connections' tasks may still run when the model goes.
    client::test::ScriptedMac mac{s};
    std::unique_ptr<ConnectionManager> m;
    QSystemTrayIcon tray;
    std::unique_ptr<QMenu> menu;
    ClientMenuContent* content = nullptr;
    QStringList opened;
    std::vector<bool> labels;
    int quits = 0;
};

TEST_F(ClientMenuTest, ItemsFollowThePhaseAndDoWhatTheySay) {
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "no tray on this desktop";
    const QStringList idle{
        "(off) Korvaline", "(off) ○ Non connesso",     "—", "Apri finestra", "Schermo remoto", "—",
        "Preferenze…",     "Controlla aggiornamenti…", "—", "Esci"};
    EXPECT_EQ(shownItems(*menu), idle);
    EXPECT_EQ(labels, std::vector<bool>{false});
    EXPECT_EQ(item(*menu, "Preferenze…")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_EQ(item(*menu, "Esci")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    m->addProfile("Tom & <b>Anna</b>", "10.0.0.2");
    s.runUntilIdle();
    for (const Phase& phase : {Phase::connecting(), Phase::failed("Nessuna risposta")}) {
        m->setPhase(phase);
        EXPECT_EQ(shownItems(*menu), idle);
    }
    shootMenu("client-tray-menu-idle");

    // Connected: the computer's name as written, "Disconnetti", and the connected label.
    m->setPhase(Phase::connected());
    QStringList connected = idle;
    connected[1] = "(off) ● Connesso — Tom && <b>Anna</b>";
    connected.insert(connected.size() - 1, "Disconnetti");
    EXPECT_EQ(shownItems(*menu), connected);
    EXPECT_EQ(labels, (std::vector<bool>{false, true}));
    EXPECT_TRUE(content->active());
    shootMenu("client-tray-menu-connected");

    // Another name chosen while connected: only the line changes.
    m->addProfile("Studio", "10.0.0.3");
    EXPECT_EQ(shownItems(*menu).at(1), "(off) ● Connesso — Studio");
    EXPECT_EQ(labels.size(), 2u);

    // The window items name their windows; connected, "Schermo remoto" opens the remote screen.
    item(*menu, "Apri finestra")->trigger();
    item(*menu, "Schermo remoto")->trigger();
    item(*menu, "Preferenze…")->trigger();
    EXPECT_EQ(opened, (QStringList{"client", "remote", "settings"}));

    // "Disconnetti" leaves the phase idle and goes; the plain label comes back.
    item(*menu, "Disconnetti")->trigger();
    s.runUntilIdle();
    EXPECT_EQ(m->phase(), Phase::idle());
    EXPECT_EQ(shownItems(*menu), idle);
    EXPECT_EQ(labels, (std::vector<bool>{false, true, false}));

    // Not connected, "Schermo remoto" only starts a connection.
    opened.clear();
    item(*menu, "Schermo remoto")->trigger();
    EXPECT_NE(m->phase(), Phase::idle());
    EXPECT_TRUE(opened.isEmpty());
    m->disconnect();

    item(*menu, "Esci")->trigger();
    EXPECT_EQ(quits, 1);
}

// A session with a computer: the menu names that computer whichever is chosen, says when the
// session is interrupted and how the reconnection goes, then that it ended.
TEST_F(ClientMenuTest, NamesTheSessionsComputerAndSaysWhenTheSessionIsInterrupted) {
    c.path.report(client::test::pathOf({{"eth0", InterfaceType::wiredEthernet}}));
    m->addProfile("Ufficio", client::test::kHome);
    client::MacProfile office = m->profiles().back();
    office.pinnedFingerprint = mac.fingerprint();
    m->saveProfile(office);
    m->setSelectedID(office.id);
    const std::string target = std::string(client::test::kHome) + ":51920";
    c.network.route(target, mac);
    mac.trusts = true;
    m->connect();
    s.runUntilIdle();
    mac.welcome({client::test::kHome});
    s.runUntilIdle();
    ASSERT_EQ(m->phase(), Phase::connected());
    m->addProfile("192.168.42.10", "192.168.42.10");
    m->setSelectedID(m->profiles().back().id);
    EXPECT_EQ(shownItems(*menu).at(1), "(off) ● Connesso — Ufficio");
    EXPECT_TRUE(content->active());

    mac.drop();
    c.network.routes.erase(target);
    s.runUntilIdle();
    ASSERT_TRUE(m->interruption());
    EXPECT_EQ(shownItems(*menu).mid(1, 2),
              (QStringList{"(off) ○ Sessione interrotta — Ufficio",
                           "(off) Riconnessione in corso (rete locale)"}));
    EXPECT_TRUE(item(*menu, "Disconnetti")->isVisible());
    EXPECT_FALSE(content->active());
    shootMenu("client-tray-menu-interrupted");

    s.advance(60s);
    ASSERT_TRUE(m->interruption() && m->interruption()->ended());
    EXPECT_EQ(shownItems(*menu).mid(1, 2),
              (QStringList{"(off) ○ Riconnessione terminata — Ufficio",
                           "(off) " + menuText(m->interruption()->detail())}));
    shootMenu("client-tray-menu-reconnection-ended");

    m->disconnect();
    EXPECT_EQ(shownItems(*menu).mid(1, 2), (QStringList{"(off) ○ Non connesso", "—"}));
}

}  // namespace
}  // namespace kv
