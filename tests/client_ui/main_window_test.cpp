// The client window over the client model on virtual time, a scripted computer at the far end:
// the connection page through each phase, the remote-screen action, the pairing and VNC sheets,
// and presence under real focus changes. Run under scripts/with-desktop.sh with the window
// manager; screenshots of each state land in the build's tests/client_ui/screenshots.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "app/contrast.h"
#include "app/screenshots.h"
#include "client/fixture.h"
#include "client_ui/client_main_view.h"
#include "client_ui/client_sheets.h"
#include "client_ui/connection_page.h"
#include "client_ui/presence_watcher.h"
#include "platform/storage/storage.h"
#include "platform/ui/appearance.h"
#include "support/pump.h"

namespace kv {
namespace {

// The same widget in the dark theme, for a look at its texts there; the light one comes back.
void saveDarkScreenshot(QWidget& widget, const char* name) {
    // The palette belongs to the whole application, so everything open turns dark for the capture.
    // The last step sets the light palette outright instead of the one found on entry, so a caller
    // has to be in the light theme already; a capture that left the dark one behind would change
    // every later screenshot.
    QApplication::setPalette(darkPalette());
    saveScreenshot(widget, name);
    QApplication::setPalette(lightPalette());
}

using namespace std::chrono_literals;
using client::ConnectionManager;
using client::MacProfile;
using client::test::Computer;
using client::test::kHome;
using client::test::ScriptedMac;
using Kind = ConnectionManager::Phase::Kind;
using test::VirtualScheduler;

// The level is judged on the raw latency and only the text is rounded, so the two can seem to
// disagree: 29.6 is below 30 and stays "Ottima" with four bars, yet reads "30 ms", the same text
// that an exact 30 shows as "Buona".
TEST(ConnectionQuality, ThresholdsReadTheMeasuredLatencyAndTheTextRoundsIt) {
    struct Case {
        Kind phase;
        // Empty means that no latency has been measured; that is different from a measured 0.4,
        // which rounds to "0 ms" and still earns the top level.
        std::optional<double> ms;
        const char* label;
        int level;
        const char* text;
    };
    // The cases sit on both sides of each threshold: 30, 80 and 150 themselves belong to the worse
    // level. The last two show that a phase other than connected has no quality at all, while the
    // latency text ignores the phase and still prints the number.
    const std::vector<Case> cases{
        {Kind::connected, 29.6, "Ottima", 4, "30 ms"},
        {Kind::connected, 29.5, "Ottima", 4, "30 ms"},
        {Kind::connected, 30, "Buona", 3, "30 ms"},
        {Kind::connected, 79.99, "Buona", 3, "80 ms"},
        {Kind::connected, 80, "Discreta", 2, "80 ms"},
        {Kind::connected, 149.6, "Discreta", 2, "150 ms"},
        {Kind::connected, 150, "Scarsa", 1, "150 ms"},
        {Kind::connected, 0.4, "Ottima", 4, "0 ms"},
        {Kind::connected, std::nullopt, "—", 0, "—"},
        {Kind::connecting, 12, "—", 0, "12 ms"},
        {Kind::failed, 200, "—", 0, "200 ms"},
    };
    for (const Case& c : cases) {
        const auto q = connectionQuality(c.phase, c.ms);
        // The expected texts hold characters outside ASCII, such as the dash, hence the explicit
        // UTF-8 conversion. The trailing value only labels a failure, with -1 standing for no
        // measurement.
        EXPECT_EQ(q.label, QString::fromUtf8(c.label)) << c.ms.value_or(-1);
        EXPECT_EQ(q.level, c.level) << c.ms.value_or(-1);
        EXPECT_EQ(latencyText(c.ms), QString::fromUtf8(c.text)) << c.ms.value_or(-1);
    }
}

TEST(ClientSections, RawValuesRoundTripInSidebarOrder) {
    // This order is also the sidebar's row order, which the window tests below rely on when they
    // pick rows by number: 0 is the connection, 1 the screen, 2 the devices and 3 the preferences.
    const char* order[] = {"connection", "screen", "devices", "preferences"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_STREQ(clientSections()[i].rawValue, order[i]);
        EXPECT_EQ(clientSectionFromRaw(order[i]), clientSections()[i].section);
    }
    // The lookup is case-sensitive, and an unknown value gives an empty result instead of a
    // default section.
    EXPECT_EQ(clientSectionFromRaw("Connection"), std::nullopt);
}

// A computer the local network shows: its name in the detail, and the dot green without glow.
TEST(ConnectionPageOnTheLocalNetwork, NamesTheComputerSeenThereAndOffersToConnect) {
    // The scheduler is declared first so that it is destroyed last: the computer, the model and
    // the page made after it all lean on it, directly or through one another.
    VirtualScheduler sched;
    Computer computer(sched);
    auto m = computer.start();
    sched.runUntilIdle();
    m->addProfile("Studio", "10.0.0.2");
    m->setSelectedID(m->profiles().back().id);
    ConnectionPage page(
        *m, [] {}, [] {});
    // Checked before the advert arrives, so that the same line appearing afterwards can only come
    // from the discovery.
    EXPECT_NE(page.detailText(), "Studio disponibile in rete locale");
    // The advert carries both the name and the host of the profile added above. Delivering it is
    // not enough for the checks: the scheduler has to run before the page is read.
    computer.discovery.latest("_korvaline._tcp")
        ->deliver(
            {client::test::advert("Studio", ServiceAdvertiser::TxtRecord{{"hosts", "10.0.0.2"}})});
    sched.runUntilIdle();
    ASSERT_TRUE(m->isOnLocalNetwork(*m->selectedProfile()));
    EXPECT_EQ(page.titleText(), "Pronto");
    EXPECT_EQ(page.detailText(), "Studio disponibile in rete locale");
    EXPECT_EQ(ConnectionPage::statusColor(*m), QColor(52, 199, 89));
    EXPECT_TRUE(page.connectButton()->isEnabled());
}

// What holds the computer for someone else comes before where it is: the request's code the
// computer's panel shows, the device that controls it, the wait after a refusal.
TEST(ConnectionPageOnTheLocalNetwork, ARequestOrAComputerInUseComesBeforeTheLocalNetworkLine) {
    VirtualScheduler sched;
    Computer computer(sched);
    ScriptedMac mac(sched);
    auto m = computer.start();
    sched.runUntilIdle();
    m->addProfile("Studio", "10.0.0.2");
    // This is a copy of the stored profile. The fingerprint set on it reaches the model only
    // through saveProfile(), and it matches the scripted computer's, so the connection below goes
    // on without a pairing.
    MacProfile studio = m->profiles().back();
    studio.pinnedFingerprint = mac.fingerprint();
    m->saveProfile(studio);
    m->setSelectedID(studio.id);
    // Routes are keyed by host and port together. The profile names no port, so the key has to
    // spell out 51920 for the attempt to find the scripted computer.
    computer.network.route("10.0.0.2:51920", mac);
    mac.trusts = true;
    ConnectionPage page(
        *m, [] {}, [] {});
    // The advert now also carries a "busy" entry, whose value is the name the page puts between
    // the quotes. The local network is still recognised, as the assertion after it proves, but its
    // line gives way.
    computer.discovery.latest("_korvaline._tcp")
        ->deliver({client::test::advert(
            "Studio", ServiceAdvertiser::TxtRecord{{"hosts", "10.0.0.2"}, {"busy", "Anna"}})});
    sched.runUntilIdle();
    ASSERT_TRUE(m->isOnLocalNetwork(*m->selectedProfile()));
    EXPECT_EQ(page.detailText(), "Computer già in uso da «Anna»");

    // Asking for it: the code the hello carries to the computer's panel, in two groups.
    m->connect();
    // The phase stays connecting for the whole request; only the detail moves, from sending the
    // request to showing its code once the computer has answered that the access is pending.
    sched.runUntilIdle();
    ASSERT_EQ(m->phase().kind, Kind::connecting);
    EXPECT_EQ(page.detailText(), "Invio della richiesta d'accesso…");
    mac.send(msg::AccessPending{"Anna"});
    sched.runUntilIdle();
    const auto hello = mac.last<msg::Hello>();
    // Both layers are tested before the code is read: that a hello arrived at all, and that it
    // carried a request code.
    ASSERT_TRUE(hello && hello->hello.accessRequestCode);
    const std::string code = *hello->hello.accessRequestCode;
    // The length is asserted first because the expected text is cut at the third character: a code
    // of 123456 has to read "123 456", and substr(3) would throw on a code shorter than three.
    ASSERT_EQ(code.size(), 6U);
    EXPECT_EQ(page.detailText(),
              QString::fromStdString("Richiesta inviata: sul computer deve comparire il codice " +
                                     code.substr(0, 3) + " " + code.substr(3)));
    // The page stands alone here, with no window or layout to size it, so it gets its size before
    // the first capture.
    page.resize(820, 520);
    saveScreenshot(page, "client_access_request");
    saveDarkScreenshot(page, "client_access_request_dark");

    // Refused: the wait before asking again.
    mac.send(msg::AccessDeniedCount{1});
    // The count goes out before the denial, and both are handled in the same run. With a count of
    // one the page announces a wait of two minutes, after the line about who is using the
    // computer.
    mac.send(msg::AccessDenied{});
    sched.runUntilIdle();
    ASSERT_EQ(m->phase().kind, Kind::failed);
    EXPECT_EQ(page.detailText(), "Computer già in uso da «Anna» · nuova richiesta tra 2 min");
    saveScreenshot(page, "client_access_cooldown");
}

// A lost session: the page says it is interrupted and how the reconnection goes, then that the
// reconnection ended; "Riconnetti" connects afresh.
TEST(ConnectionPageInterrupted, SaysTheSessionIsInterruptedThenThatTheReconnectionEnded) {
    VirtualScheduler sched;
    Computer computer(sched);
    ScriptedMac mac(sched);
    auto m = computer.start();
    sched.runUntilIdle();
    computer.path.report(client::test::pathOf({{"eth0", InterfaceType::wiredEthernet}}));
    m->addProfile("Ufficio", kHome);
    MacProfile office = m->profiles().back();
    office.pinnedFingerprint = mac.fingerprint();
    m->saveProfile(office);
    m->setSelectedID(office.id);
    // The same key is used to add the route, to take it away when the session is lost and to put
    // it back at the end, so it is kept in one place.
    const std::string target = std::string(kHome) + ":51920";
    computer.network.route(target, mac);
    mac.trusts = true;
    ConnectionPage page(
        *m, [] {}, [] {});
    page.resize(820, 520);
    m->connect();
    sched.runUntilIdle();
    // Connecting takes two steps throughout these tests: the first run brings the attempt up to
    // the computer, then the scripted welcome and a second run complete it. Without the welcome
    // the phase would not reach connected.
    mac.welcome({kHome});
    sched.runUntilIdle();
    ASSERT_EQ(m->phase().kind, Kind::connected);
    ASSERT_EQ(page.titleText(), "Connesso");

    // The connection is dropped and the route removed before the scheduler runs again. In another
    // order the first reconnection attempt could still find the computer, and the interrupted
    // state checked below would be gone.
    mac.drop();
    computer.network.routes.erase(target);
    sched.runUntilIdle();
    ASSERT_TRUE(m->interruption());
    EXPECT_EQ(page.titleText(), "Sessione interrotta");
    EXPECT_EQ(page.detailText(), "Riconnessione in corso (rete locale)");
    EXPECT_EQ(ConnectionPage::statusColor(*m), QColor(255, 149, 0));
    EXPECT_EQ(page.connectButton()->text(), "Disconnetti");
    EXPECT_FALSE(page.qualityShown());
    saveScreenshot(page, "client_interrupted");
    saveDarkScreenshot(page, "client_interrupted_dark");
    // These are 300 virtual milliseconds, enough for the first attempt to fail and be counted as 1
    // of 5, but not for the page to move on to the second.
    sched.advance(300ms);
    EXPECT_EQ(page.detailText(),
              "Tentativo 1 di 5 non riuscito: nuovo tentativo a breve (rete locale)");

    // Five refusals: the reconnection ended, with the last one's text.
    sched.advance(60s);
    // A virtual minute covers the remaining attempts and their pauses without any real waiting.
    // The interruption is still present at this point: it has ended, but it is kept so that the
    // page can explain it.
    ASSERT_TRUE(m->interruption() && m->interruption()->ended());
    const auto* stopped =
        std::get_if<client::SessionInterruption::Stopped>(&m->interruption()->stage);
    // The stage is one of several alternatives, and the pointer is null unless it is the stopped
    // one, whose text is read just below.
    ASSERT_NE(stopped, nullptr);
    EXPECT_EQ(page.titleText(), "Riconnessione terminata");
    EXPECT_EQ(page.detailText(), QString::fromStdString(stopped->text));
    EXPECT_EQ(ConnectionPage::statusColor(*m), QColor(255, 59, 48));
    EXPECT_EQ(page.connectButton()->text(), "Riconnetti");
    saveScreenshot(page, "client_reconnection_ended");
    saveDarkScreenshot(page, "client_reconnection_ended_dark");

    // Back: a fresh connection.
    computer.network.route(target, mac);
    // The route has to be back before the click, because the click starts a new attempt that would
    // otherwise find nobody. The button does this only now that the reconnection has ended;
    // earlier the same button read "Disconnetti".
    QTest::mouseClick(page.connectButton(), Qt::LeftButton);
    sched.runUntilIdle();
    mac.welcome({kHome});
    sched.runUntilIdle();
    ASSERT_EQ(m->phase().kind, Kind::connected);
    EXPECT_FALSE(m->interruption());
    EXPECT_EQ(page.titleText(), "Connesso");
    EXPECT_EQ(page.connectButton()->text(), "Disconnetti");
}

// The window as the program makes it: the main view in a top-level window, the model alive
// longer than the window.
class ClientWindow : public testing::Test {
  protected:
    // The model is started and left to settle before the view is built on it. The window is laid
    // out but not shown; tests that need real exposure, clicks at a position or focus call show()
    // themselves.
    void SetUp() override {
        m = computer.start(false);
        run();
        window = std::make_unique<QWidget>();
        window->setWindowTitle(QStringLiteral("Korvaline"));
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        // The two factories return plain widgets and count their calls, which is how a test can
        // tell a page that was kept from one that was made again.
        ClientMainView::Pages pages{[this](QWidget* parent) {
                                        ++devicesMade;
                                        return new QWidget(parent);
                                    },
                                    [this](QWidget* parent) {
                                        ++preferencesMade;
                                        return new QWidget(parent);
                                    }};
        // Opening the remote screen only raises a counter here, so no second window appears. The
        // view is made with the window as its parent, which owns it, so it must not be deleted
        // separately.
        view = new ClientMainView(
            *m, sched, [this] { ++remoteOpened; }, pages, window.get());
        layout->addWidget(view);
        window->resize(900, 600);
    }
    // The window goes first, and the view with it, while the model and the scheduler they refer to
    // are still alive. The view pointer must not be used after this.
    void TearDown() override { window.reset(); }

    // There are two queues to drain: the virtual scheduler's, where the model and the scripted
    // computer work, and then Qt's, for what that work has posted to the widgets. Virtual time
    // does not have to be advanced for work that is already due.
    void run() {
        sched.runUntilIdle();
        QCoreApplication::processEvents();
    }
    // The computer at kHome, selected; paired already when `pinned`.
    QUuid addHome(bool pinned) {
        m->addProfile("Ufficio", kHome);
        MacProfile p = m->profiles().back();
        // A pinned fingerprint makes the next connection go straight to the hello; without one it
        // goes through the pairing code. The computer's own trust is set to the same value below,
        // so that both ends agree on which way to take.
        if (pinned) p.pinnedFingerprint = mac.fingerprint();
        m->saveProfile(p);
        m->setSelectedID(p.id);
        computer.network.route(std::string(kHome) + ":51920", mac);
        mac.trusts = pinned;
        return p.id;
    }
    // This selects a paired computer and takes the session all the way to connected. An ASSERT
    // inside a helper returns only from the helper, so a failure here marks the test as failed but
    // does not stop its body.
    void connectPaired() {
        addHome(true);
        m->connect();
        run();
        mac.welcome({kHome});
        run();
        ASSERT_EQ(m->phase().kind, Kind::connected) << m->phase().message;
    }
    // A first pairing up to the code on both ends; approved by the computer when asked.
    void pairUntilCode(bool approved) {
        // The home computer must have been added unpinned, and the window must already be shown,
        // since the sheet has to become visible on the real display. The 30000 is a limit in real
        // milliseconds and not a fixed wait.
        m->connect();
        run();
        ASSERT_TRUE(m->pairingCode().has_value()) << m->phase().message;
        if (approved) {
            // The code alone does not let the user confirm: the model asks for confirmation only
            // after the computer's approval has arrived, hence the extra run.
            mac.decide(true);
            run();
            ASSERT_TRUE(m->pairingNeedsConfirmation());
        }
        ASSERT_NE(view->pairingSheet(), nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view->pairingSheet(), 30000));
    }
    // The profile is looked up afresh and returned by value, so each check sees what the model
    // holds at that moment and not an older copy. An unknown id gives an empty result; the callers
    // that dereference it directly pass ids they have just added.
    std::optional<MacProfile> profile(const QUuid& id) const {
        for (const auto& p : m->profiles())
            if (p.id == id) return p;
        return std::nullopt;
    }
    // Counted at the computer's end, from the messages that arrived, so it tells what was really
    // sent and not what the model believes it asked for.
    int streamRequests() const { return mac.count<msg::StartStream>(); }

    // The order of these members matters: the computer and the scripted far end are built on the
    // scheduler, and the window comes after the model so that it is destroyed before it.
    VirtualScheduler sched;
    Computer computer{sched};
    ScriptedMac mac{sched};
    std::unique_ptr<ConnectionManager> m;
    std::unique_ptr<QWidget> window;
    // Owned by the window through Qt's parent link, hence a plain pointer.
    ClientMainView* view = nullptr;
    int remoteOpened = 0;
    int devicesMade = 0;
    int preferencesMade = 0;
};

TEST_F(ClientWindow, TheConnectionPageFollowsEachPhase) {
    ConnectionPage& page = *view->connectionPage();
    QPushButton& button = *page.connectButton();

    // Idle with no computer at all.
    EXPECT_EQ(page.titleText(), "Pronto");
    EXPECT_EQ(page.detailText(), QString::fromStdString(m->statusLine()));
    EXPECT_EQ(ConnectionPage::statusColor(*m), QColor(142, 142, 147));
    EXPECT_EQ(page.macNameText(), "Nessun computer");
    // With no computer selected the page falls back to neutral texts: a generic model, a dash for
    // the version and the desktop symbol.
    EXPECT_EQ(page.modelText(), "Computer");
    EXPECT_EQ(page.versionText(), "—");
    EXPECT_EQ(page.thumbnail()->symbol(), "desktopcomputer");
    EXPECT_EQ(button.text(), "Connetti");
    EXPECT_TRUE(button.isEnabled());
    EXPECT_FALSE(page.qualityShown() || page.quickAccessShown() || page.failureShown());
    saveScreenshot(*window, "client_idle");

    // Connecting.
    addHome(true);
    MacProfile p = *m->selectedProfile();
    p.model = "MacBook Pro";
    m->saveProfile(p);
    // There is no run() between saving the profile and this check: the page follows the model's
    // changes at once.
    EXPECT_EQ(page.thumbnail()->symbol(), "laptopcomputer");
    EXPECT_EQ(page.macNameText(), "Ufficio");
    // The connecting and failed phases are set by hand with no route in place, so the page is
    // checked against a known state of the model and not against the progress of an attempt.
    computer.network.routes.clear();
    m->setPhase(ConnectionManager::Phase::connecting());
    EXPECT_EQ(page.titleText(), "Connessione…");
    EXPECT_EQ(button.text(), "Annulla");
    EXPECT_TRUE(button.isEnabled());
    EXPECT_EQ(page.detailText(), QString::fromStdString(m->statusLine()));
    EXPECT_EQ(ConnectionPage::statusColor(*m), QColor(255, 149, 0));
    saveScreenshot(*window, "client_connecting");

    // Failed, with the manager's text below the footer.
    m->setPhase(ConnectionManager::Phase::failed("Il computer non risponde <b>più</b>."));
    EXPECT_EQ(page.titleText(), "Non connesso");
    EXPECT_EQ(page.detailText(), QString::fromStdString(m->statusLine()));
    EXPECT_EQ(ConnectionPage::statusColor(*m), QColor(255, 59, 48));
    EXPECT_EQ(button.text(), "Connetti");
    EXPECT_TRUE(button.isEnabled());
    ASSERT_TRUE(page.failureShown());
    // The message contains markup, and the page must give it back exactly as written, tags
    // included, not read them as formatting.
    EXPECT_EQ(page.failureText(), "Il computer non risponde <b>più</b>.");
    EXPECT_FALSE(page.qualityShown());
    saveScreenshot(*window, "client_failed");

    // Connected: the route and address, the quality card, quick access.
    m->setPhase(ConnectionManager::Phase::idle());
    computer.network.route(std::string(kHome) + ":51920", mac);
    m->connect();
    run();
    mac.welcome({kHome});
    run();
    ASSERT_EQ(m->phase().kind, Kind::connected);
    EXPECT_EQ(page.titleText(), "Connesso");
    EXPECT_EQ(ConnectionPage::statusColor(*m), QColor(52, 199, 89));
    EXPECT_EQ(page.detailText(), QString::fromStdString(m->connectedVia()) + " • IP " + kHome);
    // The profile was saved above as a "MacBook Pro"; after the welcome the page shows the model
    // and system the computer itself reported.
    EXPECT_EQ(page.modelText(), "Linux PC");
    EXPECT_EQ(page.versionText(), "Debian 12");
    EXPECT_EQ(button.text(), "Disconnetti");
    EXPECT_TRUE(page.qualityShown() && page.quickAccessShown());
    EXPECT_FALSE(page.failureShown());
    // No measurement gives a dash and no bars. The 29.6 set next gives four bars and "30 ms", the
    // same rounding as in the threshold table.
    m->setLatencyMs(std::nullopt);
    EXPECT_EQ(page.qualityText(), "—");
    EXPECT_EQ(page.latencyLine(), "Latenza: —");
    EXPECT_EQ(page.barsLevel(), 0);
    m->setLatencyMs(29.6);
    EXPECT_EQ(page.qualityText(), "Ottima");
    EXPECT_EQ(page.latencyLine(), "Latenza: 30 ms");
    EXPECT_EQ(page.barsLevel(), 4);
    EXPECT_EQ(page.resolutionLine(), "Risoluzione: Automatica");
    // Changing the setting is enough for the line to change: the page follows the settings as well
    // as the connection.
    m->settings().setNativeResolution(true);
    EXPECT_EQ(page.resolutionLine(), "Risoluzione: Nativa");
    saveScreenshot(*window, "client_connected");

    QTest::mouseClick(&button, Qt::LeftButton);
    run();
    EXPECT_EQ(m->phase().kind, Kind::idle);
}

// A computer that holds the attempt while its user decides, and then says nothing more: the
// page offers to give up however long the wait, and giving up says goodbye.
TEST_F(ClientWindow, AnAttemptTheComputerHoldsCanBeCancelledFromThePage) {
    ConnectionPage& page = *view->connectionPage();
    QPushButton& button = *page.connectButton();
    addHome(true);
    m->connect();
    run();
    mac.send(msg::AccessPending{"Anna"});
    run();
    // Two virtual minutes with no further message. If a time limit applied to an attempt held by
    // the computer, the phase would have turned to failed by now.
    sched.advance(120s);
    run();
    ASSERT_EQ(m->phase().kind, Kind::connecting) << m->phase().message;
    EXPECT_EQ(page.titleText(), "Connessione…");
    EXPECT_EQ(button.text(), "Annulla");
    ASSERT_TRUE(button.isEnabled());
    saveScreenshot(*window, "client_connecting_cancel");
    saveDarkScreenshot(*window, "client_connecting_cancel_dark");
    QTest::mouseClick(&button, Qt::LeftButton);
    run();
    EXPECT_EQ(m->phase().kind, Kind::idle);
    // Exactly one goodbye: none would leave the computer holding the request, and two would mean
    // the attempt was closed twice.
    EXPECT_EQ(mac.count<msg::Goodbye>(), 1);
    EXPECT_EQ(button.text(), "Connetti");
}

// The connection page's texts, the failure's orange one too, read at 4.5:1 in both themes, the
// dark one switched to while the window is open.
TEST_F(ClientWindow, TheConnectionPagesTextsReadInBothThemes) {
    addHome(true);
    m->setPhase(ConnectionManager::Phase::failed("Il computer non risponde."));
    ASSERT_TRUE(view->connectionPage()->failureShown());
    // The helper returns the texts it could not read well, so comparing with an empty list makes a
    // failure print them.
    EXPECT_EQ(test::illegibleInBothThemes(*window, "client_failed"), std::vector<std::string>{});
}

// Why an attempt failed is told under the computer it was made to, not under one chosen after.
TEST_F(ClientWindow, AFailureStaysWithTheComputerItCameFrom) {
    ConnectionPage& page = *view->connectionPage();
    const QUuid home = addHome(true);
    // No attempt is made in this test, so the computer the failure belongs to is set by hand
    // before the phases.
    m->setConnectingProfileID(home);
    m->setPhase(ConnectionManager::Phase::connecting());
    const QString taken = QStringLiteral("«secondo» ha preso il controllo del computer.");
    m->setPhase(ConnectionManager::Phase::failed(taken.toStdString()));
    ASSERT_TRUE(page.failureShown());

    m->settings().setAllowVNC(true);
    // Adding a profile also selects it, as the name on the page shows next, so no separate
    // selection is needed to move away from the failed computer.
    m->addProfile("Schermo ufficio", "10.0.0.9", "anna");
    run();
    ASSERT_EQ(page.macNameText(), "Schermo ufficio");
    EXPECT_FALSE(page.failureShown());
    EXPECT_EQ(page.failureText(), QString());
    saveScreenshot(*window, "client_failure_of_another_computer");
    saveDarkScreenshot(*window, "client_failure_of_another_computer_dark");

    // The failure was only hidden while another computer was chosen. Selecting the first one again
    // brings back the same text without a new attempt.
    m->setSelectedID(home);
    EXPECT_TRUE(page.failureShown());
    EXPECT_EQ(page.failureText(), taken);
}

TEST_F(ClientWindow, OpeningTheRemoteScreenConnectsFirstThenStreamsInTheLastModeOnce) {
    // Not connected: the choice connects and stays on "Connessione"; nothing opens.
    addHome(true);
    view->sidebar()->setCurrentRow(1);
    run();
    EXPECT_EQ(view->section(), ClientSection::connection);
    EXPECT_EQ(view->sidebar()->currentRow(), 0);
    EXPECT_EQ(remoteOpened, 0);
    EXPECT_EQ(mac.count<msg::Hello>(), 1) << "the choice connected";
    mac.welcome({kHome});
    run();
    ASSERT_EQ(m->phase().kind, Kind::connected);

    // Each case pairs the mode remembered from last time with the one that must be requested. The
    // mode tied to an application falls back to the full screen, since no application is chosen
    // here and the request carries no process id; the cropped mode is kept as it is.
    struct Case {
        StreamMode last;
        StreamMode sent;
    };
    for (const Case c : {Case{StreamMode::appContext, StreamMode::fullScreen},
                         Case{StreamMode::fullScreenCrop, StreamMode::fullScreenCrop}}) {
        // Each round starts from a fresh session with no stream requested. Without this the second
        // round would find the first one's stream running and send no request at all.
        m->stopStream();
        m->disconnect();
        run();
        m->connect();
        run();
        mac.welcome({kHome});
        run();
        ASSERT_FALSE(m->isStreamRequested());
        m->settings().setLastMode(c.last);
        // The counters keep growing from round to round, so the checks compare with the values
        // taken just before the click.
        const int before = streamRequests();
        const int opened = remoteOpened;
        QTest::mouseClick(view->connectionPage()->openScreenButton(), Qt::LeftButton);
        run();
        ASSERT_EQ(streamRequests(), before + 1);
        // The count asserted above guarantees that there is a last request to read.
        const auto sent = mac.last<msg::StartStream>()->request;
        EXPECT_EQ(sent.mode, c.sent);
        EXPECT_EQ(sent.appPID, std::nullopt);
        EXPECT_EQ(remoteOpened, opened + 1);

        // Streaming already: the window opens again, no second request.
        view->choose(ClientSection::screen);
        run();
        EXPECT_EQ(streamRequests(), before + 1);
        EXPECT_EQ(remoteOpened, opened + 2);
        EXPECT_EQ(view->section(), ClientSection::connection);
    }
}

// Another computer chosen during a session: the page still speaks of the session's, and the
// model and system a welcome told stay with the computer that sent it.
TEST_F(ClientWindow, TheSessionsComputerStaysOnThePageWhateverIsChosen) {
    ConnectionPage& page = *view->connectionPage();
    connectPaired();
    // The second computer has its address for a name and nothing else known about it, so any model
    // or version shown under it would have come from the first one's session.
    m->addProfile("192.168.42.10", "192.168.42.10");
    m->setSelectedID(m->profiles().back().id);
    run();
    EXPECT_EQ(page.macNameText(), "Ufficio");
    EXPECT_EQ(page.modelText(), "Linux PC");
    EXPECT_EQ(page.versionText(), "Debian 12");
    EXPECT_EQ(page.detailText(), QString::fromStdString(m->connectedVia()) + " • IP " + kHome);
    saveScreenshot(*window, "client_connected_other_chosen");

    // Once the session is over the page turns to the chosen computer. Its generic model and dash
    // show that the welcome's details were not written to whichever profile was selected.
    m->disconnect();
    run();
    EXPECT_EQ(page.macNameText(), "192.168.42.10");
    EXPECT_EQ(page.modelText(), "Computer");
    EXPECT_EQ(page.versionText(), "—");
}

// A click on "Schermo remoto" leaves the sidebar on the page shown.
TEST_F(ClientWindow, AClickOnTheRemoteScreenRowLeavesTheSidebarOnThePageShown) {
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 30000));
    QListWidget& sidebar = *view->sidebar();
    // The click goes to the viewport because that is the widget of a list that receives the mouse,
    // and the item's rectangle is given in its coordinates. The window has to be shown first for
    // that rectangle to match a real layout.
    QTest::mouseClick(sidebar.viewport(), Qt::LeftButton, {},
                      sidebar.visualItemRect(sidebar.item(1)).center());
    run();
    EXPECT_EQ(view->section(), ClientSection::connection);
    EXPECT_EQ(sidebar.currentRow(), 0);
    // A list keeps its current row and its selection separately, so the row being back at 0 does
    // not prove that the highlight is. The size is asserted before the first item is taken.
    ASSERT_EQ(sidebar.selectedItems().size(), 1);
    EXPECT_EQ(sidebar.selectedItems().front(), sidebar.item(0));
    saveScreenshot(*window, "client_sidebar_after_remote_screen");
}

TEST_F(ClientWindow, PagesAreMadeOnceExceptThePreferencesWhichAreMadeAfresh) {
    EXPECT_GE(window->minimumSizeHint().width(), ClientMainView::kMinimumWidth);
    EXPECT_GE(window->minimumSizeHint().height(), ClientMainView::kMinimumHeight);
    view->choose(ClientSection::devices);
    view->choose(ClientSection::connection);
    view->choose(ClientSection::devices);
    EXPECT_EQ(devicesMade, 1);
    // The preferences are reached twice with the devices in between. Leaving is necessary: setting
    // a row that is already current changes nothing, and the second page would not be made.
    view->sidebar()->setCurrentRow(3);
    view->choose(ClientSection::devices);
    view->sidebar()->setCurrentRow(3);
    EXPECT_EQ(preferencesMade, 2);
    EXPECT_EQ(view->section(), ClientSection::preferences);
    // "Modifica…" and "Gestisci Dispositivi" lead to the devices.
    view->choose(ClientSection::connection);
    QTest::mouseClick(view->connectionPage()->editButton(), Qt::LeftButton);
    EXPECT_EQ(view->section(), ClientSection::devices);
    EXPECT_EQ(view->sidebar()->currentRow(), 2);
}

TEST_F(ClientWindow, ThePairingSheetLivesWhileTheCodeShowsAndOnlyTheConfirmationPins) {
    // Three pairings follow on the same unpinned profile: cancelled, rejected and confirmed. The
    // fingerprint is checked after each one, and only the last may leave it set.
    const QUuid id = addHome(false);
    window->show();

    // Waiting for the computer: "Annulla" only, Return presses nothing.
    pairUntilCode(false);
    MacPairingSheet* sheet = view->pairingSheet();
    EXPECT_EQ(sheet->codeText(), QString::fromStdString(*m->pairingCode()));
    // The code in the sheet is compared with both ends, because the user's comparison means
    // something only if the two computers show the same one.
    EXPECT_EQ(sheet->codeText(), QString::fromStdString(*mac.pairingCode));
    EXPECT_TRUE(sheet->explanationText().startsWith("Su «Ufficio» è comparsa una richiesta."));
    EXPECT_FALSE(sheet->asksToConfirm());
    EXPECT_TRUE(sheet->isModal());
    saveScreenshot(*sheet, "pairing_waiting");
    // The focus is put on the button that Return would press in an ordinary dialog, so a code
    // still showing afterwards proves that the sheet ignored the key.
    sheet->cancelButton()->setFocus();
    QTest::keyClick(sheet, Qt::Key_Return);
    run();
    EXPECT_TRUE(m->pairingCode().has_value()) << "Return pressed the focused button";
    // Escape closes the sheet: one disconnect, no failure, no pin.
    QTest::keyClick(sheet, Qt::Key_Escape);
    run();
    EXPECT_EQ(view->pairingSheet(), nullptr);
    EXPECT_EQ(m->phase().kind, Kind::idle);
    EXPECT_FALSE(profile(id)->pinnedFingerprint);

    // Approved, then "No, annulla": the failure text stays, nothing pinned.
    pairUntilCode(true);
    // The previous sheet is gone, so the pointer has to be fetched again after each pairing; the
    // old one must not be used.
    sheet = view->pairingSheet();
    EXPECT_TRUE(sheet->asksToConfirm());
    saveScreenshot(*sheet, "pairing_approved");
    QTest::mouseClick(sheet->rejectButton(), Qt::LeftButton);
    run();
    EXPECT_EQ(view->pairingSheet(), nullptr);
    // The whole phase is compared, message included, so an ordinary connection failure would not
    // pass for the rejection.
    EXPECT_EQ(m->phase(), ConnectionManager::Phase::failed(
                              "Abbinamento annullato: i codici non coincidevano."));
    EXPECT_EQ(view->connectionPage()->failureText(),
              "Abbinamento annullato: i codici non coincidevano.");
    EXPECT_FALSE(profile(id)->pinnedFingerprint);

    // Approved, Return with the focus on "No, annulla": the confirmation, which pins.
    pairUntilCode(true);
    sheet = view->pairingSheet();
    // Once the computer has approved, Return means confirmation wherever the focus is, even on the
    // button that rejects.
    sheet->rejectButton()->setFocus();
    QTest::keyClick(sheet, Qt::Key_Return);
    run();
    EXPECT_EQ(view->pairingSheet(), nullptr);
    EXPECT_FALSE(m->pairingCode());
    EXPECT_EQ(profile(id)->pinnedFingerprint, mac.fingerprint());
    // The confirmed pairing goes on to the hello by itself, with no second connect(). Only the
    // welcome is then needed to reach connected.
    EXPECT_EQ(mac.count<msg::Hello>(), 1);
    mac.welcome({kHome});
    run();
    EXPECT_EQ(m->phase().kind, Kind::connected);
}

TEST_F(ClientWindow, TheVNCSheetKeepsThePasswordInTheKeychainOnlyAndConnectsAgainLater) {
    m->settings().setAllowVNC(true);
    m->addProfile("Studio", "10.0.0.5", std::string("marco"));
    // Adding the profile selected it, so the selected id is the new one's.
    const QUuid id = *m->selectedID();
    // The keychain account is "mac-" followed by the id in upper case without braces, so an id
    // starting {3fa8 gives mac-3FA8. The format has to stay the same, or passwords already stored
    // would no longer be found.
    const std::string account = "mac-" + id.toString(QUuid::WithoutBraces).toUpper().toStdString();
    EXPECT_EQ(ConnectionManager::vncPasswordAccount(id), account);
    window->show();
    m->connect();
    run();
    ASSERT_TRUE(m->passwordRequest());
    // A guarded pointer, because the sheet can be deleted while the test still holds it; it then
    // turns null instead of dangling.
    QPointer<MacVNCPasswordSheet> sheet = view->passwordSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, 30000));
    EXPECT_EQ(sheet->usernameField()->text(), "marco");
    EXPECT_TRUE(sheet->passwordField()->text().isEmpty());
    EXPECT_FALSE(sheet->connectButton()->isEnabled());
    saveScreenshot(*sheet, "vnc_password_empty");
    // An empty password: Return does nothing.
    QTest::keyClick(sheet->passwordField(), Qt::Key_Return);
    run();
    EXPECT_TRUE(m->passwordRequest());

    sheet->usernameField()->setText(QStringLiteral("anna"));
    QTest::keyClicks(sheet->passwordField(), QStringLiteral("s3greto"));
    EXPECT_TRUE(sheet->connectButton()->isEnabled());
    saveScreenshot(*sheet, "vnc_password_typed");
    // The focus is on the cancel button, but the key is sent to the password field: Return there
    // must connect and store, not cancel.
    sheet->cancelButton()->setFocus();
    QTest::keyClick(sheet->passwordField(), Qt::Key_Return);
    // Read before any run(), while the sheet object still exists although the view no longer
    // returns it. The field must already be empty by then.
    EXPECT_TRUE(sheet->passwordField()->text().isEmpty()) << "the typed password stays behind";
    EXPECT_EQ(view->passwordSheet(), nullptr);
    EXPECT_FALSE(m->passwordRequest());
    EXPECT_EQ(m->phase().kind, Kind::idle);
    auto stored = computer.keychain.read(account);
    // The result has two layers, the reading itself and the value found, and both are tested
    // before the double dereference below.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, "s3greto");
    EXPECT_EQ(profile(id)->vnc->username, "anna");
    const auto defaults = readWholeFile(computer.home / "defaults.json");
    // The file must exist and be readable, otherwise the search for the password in it would prove
    // nothing.
    ASSERT_TRUE(defaults);
    EXPECT_EQ(std::string(defaults->begin(), defaults->end()).find("s3greto"), std::string::npos);

    // The reconnection 0.3 s later, on the scheduler.
    sched.advance(299ms);
    // One millisecond short of the delay nothing has started, and the next one starts it. No run()
    // comes between the sheet and this point, so the 300 ms are counted from the sheet's closing.
    EXPECT_EQ(m->phase().kind, Kind::idle);
    sched.advance(1ms);
    EXPECT_NE(m->phase().kind, Kind::idle);
    m->disconnect();
    run();

    // Asked again: the account comes back, the password does not; "Annulla" stores nothing.
    m->setPasswordRequest(profile(id));
    sheet = view->passwordSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->usernameField()->text(), "anna");
    EXPECT_TRUE(sheet->passwordField()->text().isEmpty());
    QTest::keyClicks(sheet->passwordField(), QStringLiteral("altro"));
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(m->passwordRequest());
    EXPECT_EQ(**computer.keychain.read(account), "s3greto");
    // A full second is longer than the 0.3 s delay, so a reconnection planned by the cancelled
    // sheet would have shown up here.
    sched.advance(1s);
    EXPECT_EQ(m->phase().kind, Kind::idle);

    // A profile without VNC settings: the password is stored, no account remembered.
    m->addProfile("Senza VNC", "10.0.0.6");
    // This copy is taken before the sheet opens and compared with the stored profile afterwards,
    // so any change to the profile would be noticed, not only an added user name.
    MacProfile plain = m->profiles().back();
    m->setPasswordRequest(plain);
    sheet = view->passwordSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->usernameField()->text().isEmpty());
    QTest::keyClicks(sheet->passwordField(), QStringLiteral("x"));
    QTest::mouseClick(sheet->connectButton(), Qt::LeftButton);
    EXPECT_EQ(profile(plain.id), plain);
    const auto plainStored =
        computer.keychain.read(ConnectionManager::vncPasswordAccount(plain.id));
    ASSERT_TRUE(plainStored && *plainStored);
    EXPECT_EQ(**plainStored, "x");
}

// Presence follows the application's real focus under the window manager: the test counts as
// one watcher of its own, so a second "on" or a second "off" from the window would show. In a
// process of its own: windows of other tests leave the application's focus state behind.
TEST_F(ClientWindow, PresenceFollowsRealFocusOncePerChange) {
    new WatchesMacPresence(*m, window.get());
    m->watchPresence(true);
    // This watch of the test's own makes 1 the resting value: 1 means the window is not watching
    // and 2 that it is. A doubled "on" would read 3 and a doubled "off" 0, which could not be told
    // apart without this base.
    ASSERT_EQ(m->presenceWatchers(), 1);
    QProcess other;
    other.start(QStringLiteral("xmessage"),
                {"-name", "kvother", "-geometry", "+1200+600", "Altro"});
    ASSERT_TRUE(other.waitForStarted());
    // Waits until the window manager has really activated the window, and tells by the exit code
    // whether it worked.
    const auto activate = [](const QString& id) {
        return QProcess::execute(QStringLiteral("xdotool"), {"windowactivate", "--sync", id}) == 0;
    };
    // Waits for a visible window that matches, for ten seconds at most, and takes the first line
    // of the output. With no match the result is an empty string, which the caller asserts
    // against.
    const auto xid = [](const QStringList& search) {
        QProcess p;
        p.start(QStringLiteral("xdotool"),
                QStringList{"search", "--sync", "--onlyvisible"} + search);
        p.waitForFinished(10'000);
        return QString::fromLatin1(p.readAllStandardOutput()).split('\n').value(0).trimmed();
    };
    const QString otherWindow = xid({"--classname", "kvother"});
    ASSERT_FALSE(otherWindow.isEmpty());
    // The other program has to hold the focus before the window is shown, or the window could come
    // up active.
    ASSERT_TRUE(activate(otherWindow));

    // Shown behind another program's window, as a window nobody asked for comes up.
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 30000));
    // On X11 this is the window's own id, printed in decimal, which is what the activation command
    // takes.
    const QString ours = QString::number(window->winId());
    // Focus changes come from the real window system, so they are waited for in real time and not
    // on the virtual scheduler.
    ASSERT_TRUE(test::pumpUntil(
        [&] { return QGuiApplication::applicationState() != Qt::ApplicationActive; }, 5s));
    // The count is already 1 at this point, so a check made at once would pass anyway; the pause
    // gives a mistaken "on" the time to arrive.
    QTest::qWait(200);
    EXPECT_EQ(m->presenceWatchers(), 1) << "shown behind another program's window";

    // The second round starts from where the first one ended, so an "on" or "off" left unbalanced
    // would carry over and show.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(activate(ours));
        EXPECT_TRUE(test::pumpUntil([&] { return m->presenceWatchers() == 2; }, 5s));
        // The wait above stops as soon as the count reads 2. The pause lets a second "on" arrive,
        // which would take it to 3.
        QTest::qWait(300);
        EXPECT_EQ(m->presenceWatchers(), 2) << "one watcher per window";
        ASSERT_TRUE(activate(otherWindow));
        EXPECT_TRUE(test::pumpUntil([&] { return m->presenceWatchers() == 1; }, 5s));
    }
    // The window is closed while it is active and watching, so the "off" has to come from the
    // closing itself.
    ASSERT_TRUE(activate(ours));
    ASSERT_TRUE(test::pumpUntil([&] { return m->presenceWatchers() == 2; }, 5s));
    window->close();
    QTest::qWait(300);
    EXPECT_EQ(m->presenceWatchers(), 1) << "closing sends off once";
    // Moving the focus after the closing would take the count to 0 if the closed window still
    // answered focus changes.
    ASSERT_TRUE(activate(otherWindow));
    QTest::qWait(300);
    EXPECT_EQ(m->presenceWatchers(), 1) << "a closed window sends nothing more";
    // The other program is ended and waited for before its process object goes out of scope, so it
    // is not destroyed while still running.
    other.kill();
    other.waitForFinished();
}

}  // namespace
}  // namespace kv
