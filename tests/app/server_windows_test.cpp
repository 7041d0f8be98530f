// The server role's tray menu, settings, status and help windows over a real server, settings and
// security monitor on virtual time, with devices that connect over in-memory transports. The
// windows are shown on the private desktop (with a tray) and saved as screenshots for review.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollArea>
#include <QStyleHints>
#include <QSystemTrayIcon>
#include <QTest>
#include <cstdlib>

#include "app/contrast.h"
#include "app/menu_bar_extra.h"
#include "app/preferences_window.h"
#include "app/security_log_view.h"
#include "app/status_image.h"
#include "app/status_window.h"
#include "platform/ui/appearance.h"
#include "platform/ui/taskbar.h"
#include "protocol/peer_test_support.h"
#include "remote_access/manager_fakes.h"
#include "server/korvaline_server.h"
#include "server/permissions.h"
#include "server/session_fakes.h"
#include "server/test_devices.h"
#include "support/qstring_print.h"
#include "support/virtual_scheduler.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using test::Identities;

const Identities& ids() { return Identities::shared(); }

struct ProbeState {
    bool screen = true;
    bool bus = true;
    bool input = true;
};

class FakeProbe final : public PermissionProbe {
  public:
    explicit FakeProbe(ProbeState& s) : s_(s) {}
    bool displayReachable() override { return true; }
    Outcome readScreen() override { return {s_.screen, s_.screen ? "" : "nessuna lettura"}; }
    bool inputInjection() override { return s_.input; }
    bool accessibilityBus() override { return s_.bus; }

  private:
    ProbeState& s_;
};

// Where the screenshots go: $KV_SCREENSHOTS, else "screenshots" in the working folder.
void saveShot(const QImage& image, const char* name) {
    const char* dir = std::getenv("KV_SCREENSHOTS");
    const QString folder = dir ? QString::fromLocal8Bit(dir) : QStringLiteral("screenshots");
    QDir().mkpath(folder);
    EXPECT_TRUE(image.save(folder + "/" + name + ".png")) << name;
}

void shoot(QWidget& widget, const char* name) {
    widget.show();
    widget.raise();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget, 30000));
    QTest::qWait(50);
    saveShot(widget.grab().toImage(), name);
}

template <class T>
T* child(QWidget& parent, const char* name) {
    T* found = parent.findChild<T*>(QString::fromLatin1(name));
    EXPECT_TRUE(found) << name;
    return found;
}

// Rows replaced in a list go once their handlers are done; new ones show once queued events ran.
void settle() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QStringList actionTexts(const QMenu& menu) {
    QStringList out;
    for (const QAction* a : menu.actions())
        if (a->isVisible()) out << (a->isSeparator() ? QStringLiteral("—") : a->text());
    return out;
}

class ServerWindowsTest : public testing::Test {
  protected:
    ServerWindowsTest()
        : desktop(sched),
          defaults(tmp.path() / "defaults.json"),
          launch(tmp.path() / "autostart.desktop"),
          prefs(sched.clock(), defaults, launch, tmp.path() / "data"),
          permissions(std::make_unique<FakeProbe>(probe), sched),
          router(std::make_shared<test::FakeRouter>(sched)),
          cloud(std::make_shared<test::FakeCloud>(sched)) {
        sched.setWallStart(Date::fromSince1970(1'750'000'000));
        KorvalineServer::Environment environment{
            sched,
            prefs,
            desktop.host,
            log,
            SecurityMonitor::Services{sched, log, nullptr, nullptr, tmp.path() / "data"},
            nullptr,
            {},
            KorvalineServer::Environment::Remote{defaults, router, cloud, nullptr},
            tmp.path() / "data",
            0,  // a free port: TCP is real, so the server reaches "listening" as it does live
            "Computer di Marco",
            "ThinkPad X1 Carbon"};
        server = std::make_unique<KorvalineServer>(std::move(environment));
        // As the application holds them: the tray owns nothing, the menu owns the extra.
        MenuBarExtra* made = MenuBarExtra::make(
            *server, prefs, permissions,
            MenuBarExtra::Actions{[this] { opened << QStringLiteral("settings"); },
                                  [this](const QString& id) { opened << id; },
                                  [this] { opened << QStringLiteral("welcome"); },
                                  [this] { ++quits; },
                                  [this](const QIcon& icon) { tray.setIcon(icon); }});
        menu.reset(made->menu());
        extra = made;
        tray.setContextMenu(menu.get());
        pullDownMenuOnClick(tray);
        tray.show();
    }
    void startServer() {
        server->start();
        run();
        ASSERT_EQ(server->state().kind, KorvalineServer::State::Kind::listening);
    }
    ~ServerWindowsTest() override {
        tray.hide();
        menu.reset();
        devices.clear();
        server.reset();
        sched.advance(1s);
    }

    void run() { sched.runUntilIdle(); }

    test::Device& hello(const std::shared_ptr<const DeviceIdentity>& identity,
                        const std::string& name) {
        prefs.addTrustedDevice(name, identity->publicKey().fingerprint());
        devices.push_back(test::connectDevice(*server, sched, prefs, identity, name));
        run();
        devices.back()->send(msg::Hello{{name, 2, std::nullopt}});
        run();
        return *devices.back();
    }

    // Opens the tray menu the way a person does: a click on the icon in the panel.
    void clickTray() {
        const QRect icon = tray.geometry();
        ASSERT_TRUE(icon.isValid()) << "the icon is not in a tray";
        QProcess::execute(
            QStringLiteral("xdotool"),
            {QStringLiteral("mousemove"), QString::number(icon.center().x()),
             QString::number(icon.center().y()), QStringLiteral("click"), QStringLiteral("1")});
        ASSERT_TRUE(QTest::qWaitFor([&] { return extra->menu()->isVisible(); }, 5000));
        QTest::qWait(100);
    }
    void shootMenu(const char* name) {
        clickTray();
        saveShot(QGuiApplication::primaryScreen()->grabWindow(0).toImage().copy(0, 0, 900, 300),
                 name);
        extra->menu()->hide();
    }

    test::VirtualScheduler sched;
    test::TempDir tmp;
    test::RecordingLog log;
    test::FakeDesktop desktop;
    UserDefaults defaults;
    LaunchAtLogin launch;
    Preferences prefs;
    ProbeState probe;
    Permissions permissions;
    std::shared_ptr<test::FakeRouter> router;
    std::shared_ptr<test::FakeCloud> cloud;
    std::unique_ptr<KorvalineServer> server;
    QSystemTrayIcon tray;
    std::unique_ptr<QMenu> menu;
    MenuBarExtra* extra = nullptr;
    std::vector<std::unique_ptr<test::Device>> devices;
    QStringList opened;
    int quits = 0;
};

TEST_F(ServerWindowsTest, TrayMenuFollowsTheServerAndOpensTheWindows) {
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "no tray on this desktop";
    // Every click after the first comes within the double-click time, as a person's quick second
    // click does: the menu opens on those too.
    QStyleHints* hints = QGuiApplication::styleHints();
    const int doubleClick = hints->mouseDoubleClickInterval();
    hints->setMouseDoubleClickInterval(60000);
    const auto restore = qScopeGuard([&] { hints->setMouseDoubleClickInterval(doubleClick); });
    QMenu& menu = *extra->menu();
    EXPECT_EQ(actionTexts(menu),
              (QStringList{"◌ Avvio in corso…", "—", "Preferenze…", "Accesso da fuori casa…",
                           "Mostra stato", "Aiuto", "—", "Esci"}));
    EXPECT_FALSE(extra->shownFlags());
    startServer();
    EXPECT_EQ(actionTexts(menu).at(0), QStringLiteral("○ In attesa del dispositivo"));

    // A missing permission brings the setup shortcut under the status line.
    probe.bus = false;
    permissions.refresh();
    server->remoteAccess()->setEnabled(true);
    test::Device& anna = hello(ids().client, "Tom & <b>Anna</b>");
    EXPECT_EQ(server->clientName(), "Tom & <b>Anna</b>");
    EXPECT_EQ(actionTexts(menu).mid(0, 2), (QStringList{"● Connessione attiva — Tom && <b>Anna</b>",
                                                        "⚠︎ Completa la configurazione…"}));
    EXPECT_TRUE(actionTexts(menu).contains("Accesso da fuori casa ✓"));
    EXPECT_EQ(extra->shownFlags(), (TrayFlags{true, true, false}));
    shootMenu("tray-menu-setup-remote-on");

    // Streaming: the title line follows the status line.
    server->updateStreamInfo(*anna.session(),
                             StreamInfo{StreamMode::fullScreen, 1920, 1080, "Schermo intero"});
    EXPECT_EQ(actionTexts(menu).at(1), QStringLiteral("In streaming: Schermo intero"));
    probe.bus = true;
    permissions.refresh();
    EXPECT_FALSE(actionTexts(menu).contains("⚠︎ Completa la configurazione…"));
    shootMenu("tray-menu-streaming");

    // Paused: the paused line, and a green dot that blinks with the server's phase.
    anna.send(msg::Suspend{60});
    run();
    ASSERT_TRUE(server->isSuspended());
    EXPECT_EQ(actionTexts(menu).at(0),
              QStringLiteral("◐ In attesa di «Tom && <b>Anna</b>» — app in background, la "
                             "sessione resta aperta 30 secondi"));
    std::set<bool> phases;
    for (int i = 0; i < 3; ++i) {
        sched.advance(KorvalineServer::kBlinkInterval);
        ASSERT_TRUE(extra->shownFlags());
        phases.insert(extra->shownFlags()->blinkPhase);
    }
    EXPECT_EQ(phases.size(), 2u);
    shootMenu("tray-menu-paused");
    EXPECT_LE(menuBarStatusImageCount(), 8u);

    // The setting off: the plain icon, even with a device in control.
    prefs.setShowStatusInMenubar(false);
    EXPECT_FALSE(extra->shownFlags());

    // Every window item names its window; "Esci" goes through the quit path.
    for (QAction* a : menu.actions())
        if (a->isEnabled() && !a->isSeparator()) a->trigger();
    EXPECT_EQ(opened, (QStringList{"settings", "remote-access", "status", "help"}));
    EXPECT_EQ(quits, 1);
}

// An X server without XTEST takes no pointer or keys, whatever the accessibility bus says: the
// settings ask for it as the first-run window does, and the menu keeps the way back to that window.
TEST_F(ServerWindowsTest, WithoutXTestNothingCallsTheAccessibilityGranted) {
    PreferencesView view(
        PreferencesView::Services{*server, prefs, permissions, defaults, [] {}, "1.4.2"});
    QMenu& menu = *extra->menu();
    const QString setup = QStringLiteral("⚠︎ Completa la configurazione…");
    for (const bool input : {false, true, false}) {
        SCOPED_TRACE(input);
        probe.input = input;
        permissions.refresh();
        EXPECT_EQ(actionTexts(menu).contains(setup), !input);
        EXPECT_EQ(child<QPushButton>(view, "grantAccessibility")->isHidden(), input);
        EXPECT_TRUE(child<QPushButton>(view, "grantScreen")->isHidden());
    }
    shoot(view, "settings-no-xtest");
}

TEST_F(ServerWindowsTest, StatusWindowFollowsTheServer) {
    StatusView view(*server);
    EXPECT_EQ(child<QLabel>(view, "name")->text(), QStringLiteral("Computer di Marco"));
    EXPECT_EQ(child<QLabel>(view, "state")->text(), QStringLiteral("Avvio in corso…"));
    EXPECT_EQ(view.badge()->colour(), BadgeColour::orange);
    EXPECT_STREQ(view.badge()->symbol(), "desktopcomputer");
    EXPECT_TRUE(child<QLabel>(view, "device")->isHidden());
    startServer();
    EXPECT_EQ(child<QLabel>(view, "state")->text(), QStringLiteral("In attesa del dispositivo"));
    EXPECT_EQ(view.badge()->colour(), BadgeColour::blue);
    EXPECT_EQ(child<QLabel>(view, "port")->text(), QString::number(server->port()));

    test::Device& anna = hello(ids().client, "<i>iPad</i> di Anna");
    EXPECT_EQ(child<QLabel>(view, "device")->text(),
              QStringLiteral("<i>iPad</i> di Anna (rete locale)"));
    EXPECT_EQ(child<QLabel>(view, "device")->textFormat(), Qt::PlainText);
    EXPECT_TRUE(view.badge()->glowing());
    EXPECT_STREQ(view.badge()->symbol(), "macbook.and.iphone");

    server->updateStreamInfo(*anna.session(),
                             StreamInfo{StreamMode::fullScreen, 1920, 1080, "Schermo intero"});
    server->updateStats(*anna.session(), 29.6, 12.34);
    EXPECT_EQ(child<QLabel>(view, "streaming")->text(), QStringLiteral("Schermo intero"));
    EXPECT_EQ(child<QLabel>(view, "performance")->text(), QStringLiteral("30 fps · 12.3 Mbps"));
    EXPECT_FALSE(child<QLabel>(view, "performance")->isHidden());
    shoot(view, "status-streaming");
    EXPECT_EQ(view.width(), 460);

    anna.send(msg::Suspend{60});
    run();
    EXPECT_EQ(child<QLabel>(view, "state")->text(),
              QStringLiteral("In attesa di «<i>iPad</i> di Anna» (app in background)"));
    EXPECT_EQ(view.badge()->colour(), BadgeColour::orange);
    EXPECT_FALSE(child<QLabel>(view, "device")->isHidden()) << "the device row stays";
    shoot(view, "status-paused");

    // A failed listener, as the server reports it, on a computer without an address.
    ServerStatus failed = ServerStatus::of(*server);
    failed.state = {KorvalineServer::State::Kind::failed, "Indirizzo già in uso"};
    failed.clientName.reset();
    failed.streamTitle.reset();
    failed.addresses = {"192.168.1.20", "fd12::7"};
    view.render(failed);
    EXPECT_EQ(child<QLabel>(view, "addresses")->text(), QStringLiteral("192.168.1.20\nfd12::7"));
    failed.addresses.clear();
    view.render(failed);
    EXPECT_EQ(child<QLabel>(view, "addresses")->text(), QStringLiteral("—"));
    EXPECT_EQ(child<QLabel>(view, "state")->text(), QStringLiteral("Indirizzo già in uso"));
    EXPECT_EQ(view.badge()->colour(), BadgeColour::red);
    EXPECT_FALSE(view.badge()->glowing());
    EXPECT_TRUE(child<QLabel>(view, "streaming")->isHidden());
    shoot(view, "status-failed");
}

// Opened with an empty log, the window grows its list for the events that come later: as tall as
// the rows up to the list's limit, never the bare scroll area's minimum.
TEST_F(ServerWindowsTest, StatusWindowOpenedOnAnEmptyLogGrowsForLaterEvents) {
    StatusView view(*server);
    shoot(view, "status-empty-log");
    auto* events = child<QScrollArea>(view, "events");
    for (const int count : {2, 12}) {
        SCOPED_TRACE(count);
        // Apart enough that each stays an event of its own, not part of a burst.
        while (static_cast<int>(server->security().recent().size()) < count) {
            server->security().record(SecurityEvent::Kind::authFailed, "203.0.113.7",
                                      "Autenticazione non riuscita", "da 203.0.113.7");
            sched.advance(61s);
        }
        settle();
        QTest::qWait(50);
        // What the rows take at the list's width; wrapped texts are shorter when wide.
        const QWidget* rows = events->widget();
        const int width = events->viewport()->width();
        const int needed =
            rows->hasHeightForWidth() ? rows->heightForWidth(width) : rows->sizeHint().height();
        EXPECT_GE(events->height(), std::min(needed, SecurityLogView::kMaxListHeight) - 2)
            << "rows " << needed;
        EXPECT_LE(events->height(), SecurityLogView::kMaxListHeight);
    }
    shoot(view, "status-later-events");
}

// Every text of the status window, its security log's too, reads at 4.5:1 in both themes, the
// dark one switched to while the window is open.
TEST_F(ServerWindowsTest, StatusWindowTextsReadInBothThemes) {
    startServer();
    for (const auto kind : {SecurityEvent::Kind::accessGranted, SecurityEvent::Kind::authFailed}) {
        server->security().record(kind, "203.0.113.7", "Accesso da iPad di Anna", "da 203.0.113.7");
        sched.advance(61s);
    }
    StatusView view(*server);
    EXPECT_EQ(test::illegibleInBothThemes(view, "status"), std::vector<std::string>{});
}

TEST_F(ServerWindowsTest, HelpWindowStepsAndAddresses) {
    HelpView view(*server);
    EXPECT_TRUE(child<QLabel>(view, "step4")->wordWrap());
    EXPECT_EQ(child<QLabel>(view, "step1")->text(),
              QStringLiteral("Apri Korvaline sul dispositivo nella stessa rete Wi‑Fi del computer: "
                             "il computer viene trovato da solo."));
    EXPECT_TRUE(
        child<QLabel>(view, "addressLine")->text().startsWith("Indirizzi di questo computer: "));
    EXPECT_TRUE(child<QLabel>(view, "addressLine")->text().endsWith(" — porta 51920"));
    shoot(view, "help");
}

TEST_F(ServerWindowsTest, SettingsListTheDevicesAndActAtOnce) {
    int switches = 0;
    PreferencesView view(PreferencesView::Services{*server, prefs, permissions, defaults,
                                                   [&] { ++switches; }, "1.4.2"});
    EXPECT_TRUE(child<QLabel>(view, "noDevices"));
    for (const char* name :
         {"launchAtLogin", "allowVPN", "showStatusInMenubar", "cloudNotifications"})
        EXPECT_EQ(child<QCheckBox>(view, name)->isChecked(), std::string(name) != "launchAtLogin")
            << name;
    EXPECT_TRUE(child<QLabel>(view, "securityFooter")
                    ->text()
                    .endsWith(" (modulo di sicurezza hardware non disponibile: chiavi software)."));
    EXPECT_EQ(child<QLabel>(view, "version")->text(), QStringLiteral("v1.4.2"));

    // Two devices of one name each with its prefix; a short fingerprint shows what it has.
    prefs.addTrustedDevice("iPhone", ids().client->publicKey().fingerprint());
    prefs.addTrustedDevice("iPhone", Bytes{0xAB, 0x0C, 0xEF});
    settle();
    const auto rows = view.trustedList()->findChildren<QWidget*>("trustedDevice");
    QStringList prints;
    for (QWidget* row : rows) prints << child<QLabel>(*row, "fingerprint")->text();
    ASSERT_EQ(prints.size(), 2);
    EXPECT_EQ(prints[0].size(), 23);  // eight pairs
    EXPECT_EQ(prints[1], QStringLiteral("AB:0C:EF"));
    EXPECT_FALSE(view.findChild<QLabel*>("noDevices"));
    probe.screen = false;
    permissions.refresh();
    shoot(view, "settings");
    EXPECT_EQ(view.width(), PreferencesView::kWidth);

    // Revoking the device in control ends its session and drops its row at once.
    startServer();
    test::Device& anna = hello(ids().client, "iPhone");
    settle();
    ASSERT_EQ(server->clientName(), "iPhone");
    QPushButton* revoke = nullptr;
    for (QWidget* row : view.trustedList()->findChildren<QWidget*>("trustedDevice"))
        if (child<QLabel>(*row, "fingerprint")->text().size() == 23)
            revoke = child<QPushButton>(*row, "revoke");
    ASSERT_TRUE(revoke);
    revoke->click();
    run();
    settle();
    EXPECT_FALSE(server->clientName());
    EXPECT_EQ(view.trustedList()->findChildren<QWidget*>("trustedDevice").size(), 1);
    EXPECT_FALSE(anna.session());
    ASSERT_EQ(prefs.trustedDevices().size(), 1u);
    EXPECT_EQ(prefs.trustedDevices()[0].fingerprint, (Bytes{0xAB, 0x0C, 0xEF}));

    // A switch stores at once and the tray follows; the role button asks for the switch.
    child<QCheckBox>(view, "showStatusInMenubar")->click();
    EXPECT_FALSE(prefs.showStatusInMenubar());
    EXPECT_EQ(defaults.boolValue("showStatusInMenubar"), false);
    prefs.setShowStatusInMenubar(true);
    EXPECT_TRUE(child<QCheckBox>(view, "showStatusInMenubar")->isChecked());
    EXPECT_FALSE(child<QPushButton>(view, "grantScreen")->isHidden());
    child<QPushButton>(view, "useAsClient")->click();
    EXPECT_EQ(switches, 1);
}

// An unchecked box is seen by its edge alone: in the program's style it stands out from the
// window in both themes.
TEST_F(ServerWindowsTest, UncheckedBoxesShowTheirEdgeInBothThemes) {
    const QString before = QApplication::style()->name();
    QApplication::setStyle(makeApplicationStyle());
    const auto restore = qScopeGuard([&] { QApplication::setStyle(before); });
    PreferencesView view(
        PreferencesView::Services{*server, prefs, permissions, defaults, [] {}, "1.4.2"});
    prefs.setShowStatusInMenubar(false);
    EXPECT_EQ(test::faintCheckBoxesInBothThemes(view, "settings-boxes"),
              std::vector<std::string>{});
}

class SecurityLogTest : public testing::Test {
  protected:
    SecurityMonitor& monitor() {
        if (!monitor_)
            monitor_ = std::make_unique<SecurityMonitor>(
                SecurityMonitor::Services{sched, log, nullptr, nullptr, tmp.path()});
        return *monitor_;
    }

    test::VirtualScheduler sched;
    test::TempDir tmp;
    test::RecordingLog log;
    std::unique_ptr<SecurityMonitor> monitor_;
};

TEST_F(SecurityLogTest, EmptyLogThenBlocksAndTheirButton) {
    SecurityLogView view(monitor());
    EXPECT_FALSE(child<QLabel>(view, "empty")->isHidden());
    EXPECT_TRUE(child<QScrollArea>(view, "events")->isHidden());
    EXPECT_EQ(child<QLabel>(view, "cloud")->text(), QStringLiteral("Il cloud: —"));
    EXPECT_TRUE(view.unblockButton()->isHidden());

    for (const char* address : {"203.0.113.1", "203.0.113.2", "203.0.113.3"})
        for (std::size_t i = 0; i < SecurityMonitor::kFailureThreshold; ++i)
            monitor().recordFailure(address);
    sched.advance(5s);
    EXPECT_FALSE(view.unblockButton()->isHidden());
    EXPECT_EQ(view.unblockButton()->text(), QStringLiteral("Sblocca 3 indirizzi"));
    shoot(view, "security-log-blocked");
    view.unblockButton()->click();
    EXPECT_TRUE(view.unblockButton()->isHidden());
    EXPECT_EQ(monitor().blockedCount(), 0u);
}

TEST_F(SecurityLogTest, FiftyNewestOfFiveHundredEventsPlainText) {
    std::vector<SecurityEvent> events;
    for (int i = 0; i < 500; ++i)
        events.push_back(SecurityEvent::make(
            i == 0 ? SecurityEvent::Kind::burst : SecurityEvent::Kind::authFailed,
            Date::fromSince1970(1'750'000'000 - i), "Computer",
            "<b>evento " + std::to_string(i) + "</b>", "da 203.0.113." + std::to_string(i % 250)));
    const auto bytes = encodeSecurityLog(events);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(writeFileAtomically(tmp.path() / SecurityMonitor::kLogFileName, *bytes));
    SecurityLogView view(monitor());
    ASSERT_EQ(monitor().recent().size(), 500u);
    EXPECT_EQ(view.rowCount(), SecurityLogView::kMaxRows);
    const auto rows = view.findChildren<QWidget*>("securityEvent");
    ASSERT_EQ(rows.size(), 50);
    QLabel* first = child<QLabel>(*rows[0], "title");
    EXPECT_EQ(first->text(), QStringLiteral("<b>evento 0</b>"));
    EXPECT_EQ(first->textFormat(), Qt::PlainText);
    EXPECT_TRUE(rows[0]->findChild<QLabel*>("bolt.shield.fill")) << "a burst shows the bolt";
    EXPECT_EQ(child<QLabel>(*rows[49], "title")->text(), QStringLiteral("<b>evento 49</b>"));
    EXPECT_LE(child<QScrollArea>(view, "events")->maximumHeight(), 260);
    shoot(view, "security-log-events");
}

}  // namespace
}  // namespace kv::app
