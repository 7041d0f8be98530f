// The remote-access window and its invite box on virtual time, over the real server and
// remote-access manager with a scripted router, cloud and login manager.

#include "app/remote_access_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <set>

#include "app/contrast.h"
#include "app/invite_box.h"
#include "app/screenshots.h"
#include "platform/keychain/memory_keychain.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/ui/appearance.h"
#include "remote_access/manager_fakes.h"
#include "server/korvaline_server.h"
#include "server/session_fakes.h"
#include "server/taken_port.h"
#include "support/pump.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using remote_access::RemoteAccessManager;
using Step = RemoteAccessManager::Step;
using StepState = RemoteAccessManager::StepState;
namespace HolePunch = traversal::HolePunch;

const remote_access::Candidate kQuicPublic{"203.0.113.7", 51920};
// Object names that look() searches for. The invite box is not in the list because the window
// hands it out through an accessor of its own.
const char* const kCards[] = {"routerCard",    "mobileCard",      "vpnCard",
                              "keepAwakeCard", "protectionsCard", "finalTestCard"};

// What the window shows of itself, as a person reads it.
struct Seen {
    // Object names of the visible cards. Both members are sets, so a test compares the whole
    // picture without caring about order, and two buttons with the same text count as one.
    std::set<std::string> cards;
    std::set<std::string> buttons;  // visible ones; "-" marks a disabled one
};

// isVisibleTo() asks whether the widget would show if `top` did, so a widget inside a hidden card
// counts as hidden too. A null pointer gives false, which makes a card that was never made equal
// to a hidden one.
bool shown(const QWidget* w, const QWidget* top) { return w && w->isVisibleTo(top); }

// Takes a snapshot by walking the widget tree, so it has to be called again after each change. A
// disabled button appears under another name: "Ripeti verifiche" becomes "-Ripeti verifiche", and
// a table that expects the plain text then fails.
Seen look(const RemoteAccessView& view) {
    Seen seen;
    for (const char* name : kCards)
        if (shown(view.findChild<QWidget*>(name), &view)) seen.cards.insert(name);
    if (view.inviteBox() && shown(view.inviteBox(), &view)) seen.cards.insert("inviteBox");
    for (const QPushButton* b : view.findChildren<QPushButton*>())
        if (shown(b, &view))
            seen.buttons.insert((b->isEnabled() ? "" : "-") + b->text().toStdString());
    return seen;
}

// Finds the first visible button with exactly this text, or null. A disabled one is returned too;
// click() checks for that itself.
QPushButton* button(const QWidget& view, const QString& text) {
    for (QPushButton* b : view.findChildren<QPushButton*>())
        if (b->text() == text && b->isVisibleTo(&view)) return b;
    return nullptr;
}

// The texts of the visible labels inside a named part of the window, in layout order.
std::vector<std::string> texts(const QWidget& view, const char* part) {
    std::vector<std::string> out;
    const auto* w = view.findChild<QWidget*>(part);
    // A part that does not exist gives an empty list, and so does a hidden one, since its labels
    // are not visible to the window.
    if (!w) return out;
    for (const QLabel* l : w->findChildren<QLabel*>())
        if (l->isVisibleTo(&view) && !l->text().isEmpty()) out.push_back(l->text().toStdString());
    return out;
}

// Matches the whole text of a label, not a piece of it, so an expected sentence has to be
// complete.
bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

struct StepSeen {
    std::string icon;  // "spinner" or "symbol"
    std::string text;
};

// Reads the row of one step, which the window names "step-" plus the raw value of the step.
// "symbol" means only that no spinner is visible, and an empty text means that the label is hidden
// or has nothing to say.
StepSeen stepRow(const QWidget& view, Step step) {
    const auto* row = view.findChild<QWidget*>(
        "step-" + QString::fromStdString(std::string(RemoteAccessManager::rawValue(step))));
    StepSeen seen;
    seen.icon = shown(row->findChild<QWidget*>("spinner"), &view) ? "spinner" : "symbol";
    const auto* text = row->findChild<QLabel*>("stepText");
    if (shown(text, &view)) seen.text = text->text().toStdString();
    return seen;
}

// Saves the whole column of the window, not only what its fixed size scrolls to, for people to
// look at: in the folder KV_SCREENSHOT_DIR names, as the other screenshots of these windows.
void screenshot(QWidget& window, const char* name) {
    QWidget* column = window.findChild<QWidget*>("remoteAccessColumn");
    ASSERT_TRUE(column);
    // grab() paints the widget at its current size, so the column first takes the size its content
    // asks for.
    column->adjustSize();
    EXPECT_TRUE(
        column->grab().save(QDir(screenshotDir()).filePath(QString::fromLatin1(name) + ".png")));
}

class RemoteAccessViewTest : public testing::Test {
  protected:
    RemoteAccessViewTest()
        : desktop(s),
          defaults(tmp.path() / "defaults.json"),
          launch(tmp.path() / "autostart.desktop"),
          prefs(s.clock(), defaults, launch, tmp.path() / "data") {
        // The tests compare whole Italian sentences and a formatted time, so the locale has to be
        // set before any window is made.
        useItalianLocale();
        // Mid-second, so that a tick of the box never falls on an expiry by chance.
        s.setWallStart(Date::fromSince1970(1'750'000'000.4));
        // A fixed external port lets the expected texts spell it out. natPMPRouter() grants this
        // same number.
        defaults.setInteger(RemoteAccessManager::kExternalPortKey, 45000);
    }
    // The window goes first because it was built on the server. The virtual hour then lets work
    // the manager left in the scheduler wake and finish while the scheduler and the fakes, which
    // are members, still exist.
    ~RemoteAccessViewTest() override {
        view.reset();
        server.reset();
        s.advance(1h);
    }

    // Builds a server and a window from the defaults and fakes as they stand, so a test prepares
    // those first. To call it again, as a restart does, reset the view and then the server
    // beforehand: assigning the new server destroys the old one, which the old window still refers
    // to.
    RemoteAccessView& open() {
        server = std::make_unique<KorvalineServer>(KorvalineServer::Environment{
            s,
            prefs,
            desktop.host,
            log,
            SecurityMonitor::Services{s, log, nullptr, nullptr, tmp.path() / "data"},
            nullptr,
            {},
            KorvalineServer::Environment::Remote{defaults, router, cloud, sleep, {}, keyring},
            tmp.path() / "data",
            KorvalineServer::kPort,
            "Studio",
            "Linux PC"});
        // Addresses that the window wants to open are collected in `opened`, so no browser starts
        // and a test can compare them.
        view = std::make_unique<RemoteAccessView>(
            *server, s, [this](const std::string& address) { opened.push_back(address); });
        view->show();
        s.runUntilIdle();
        return *view;
    }
    // Needs open() first, since the manager belongs to the server made there.
    RemoteAccessManager& manager() { return *server->remoteAccess(); }

    // Presses a button as a person could: it must be visible and enabled. The assertions leave
    // only this helper, so the test goes on after a failure here. The click's handlers run before
    // click() returns, while work they hand to the scheduler waits until the test moves it.
    void click(const QString& text) {
        QPushButton* b = button(*view, text);
        ASSERT_TRUE(b) << text.toStdString();
        ASSERT_TRUE(b->isEnabled()) << text.toStdString();
        b->click();
    }
    // Lets the pass started by a button run to its end.
    void settle() {
        // The fakes answer in virtual time, so 100 ms is enough for a whole pass. With
        // router->holdAddress set the pass cannot end, so releaseAddress() has to come before this
        // call.
        s.advance(100ms);
        ASSERT_FALSE(manager().running());
    }

    // A router that opens the port by NAT-PMP.
    void natPMPRouter() {
        // NAT-PMP and STUN report the same public address. The grant is a separate setting: tests
        // that set only the address get a router that is found but refuses to open the port.
        router->natPMPAddress = router->stunHost = "203.0.113.7";
        router->natPMPGrants = 45000;
    }

    // Declared first because members below take it in their constructors; members are built in
    // this order and destroyed in reverse.
    test::VirtualScheduler s;
    test::TempDir tmp;
    test::NullLog log;
    test::FakeDesktop desktop;
    UserDefaults defaults;
    LaunchAtLogin launch;
    Preferences prefs;
    // Shared with the server's environment, yet replaceable: the table test puts a new router here
    // for each case before it calls open().
    std::shared_ptr<test::FakeRouter> router = std::make_shared<test::FakeRouter>(s);
    std::shared_ptr<test::FakeCloud> cloud = std::make_shared<test::FakeCloud>(s);
    std::shared_ptr<test::FakeSleep> sleep = std::make_shared<test::FakeSleep>();
    std::shared_ptr<KeyringGate> keyring = std::make_shared<KeyringGate>(s);
    std::vector<std::string> opened;
    std::unique_ptr<KorvalineServer> server;
    std::unique_ptr<RemoteAccessView> view;
};

// Each case gets a new server, window and router, and is compared as complete sets, so a card or
// button too many fails just as a missing one does.
TEST_F(RemoteAccessViewTest, CardsFollowTheChecksAsATable) {
    struct Case {
        const char* name;
        std::function<void(test::FakeRouter&)> network;
        bool enabled;
        bool manualForwardDone;
        std::set<std::string> cards;
        std::set<std::string> buttons;
    };
    // What the window offers when it is on and has only the VPN to suggest; the last case uses it.
    const std::set<std::string> onButtons = {"Disattiva", "Ripeti verifiche",
                                             "Scarica Tailscale per Linux",
                                             "Ho installato Tailscale, verifica"};
    // In these cases the final test and the invite box appear together, once something carries the
    // connection: a rule made by hand, NAT-PMP or a VPN. The router card needs a router that
    // refuses and no rule made by hand, so the case without a gateway goes straight to the VPN
    // card.
    const Case cases[] = {
        {"off", [](test::FakeRouter&) {}, false, false, {"protectionsCard"}, {"Attiva"}},
        {"on, the router refuses and nothing else carries",
         [](test::FakeRouter& r) { r.natPMPAddress = r.stunHost = "203.0.113.7"; },
         true,
         false,
         {"routerCard", "vpnCard", "keepAwakeCard", "protectionsCard"},
         {"Disattiva", "Ripeti verifiche", "Apri il pannello del router", "Fatto, verifica",
          "Scarica Tailscale per Linux", "Ho installato Tailscale, verifica"}},
        {"on, the rule was made by hand",
         [](test::FakeRouter& r) { r.natPMPAddress = r.stunHost = "203.0.113.7"; },
         true,
         true,
         {"keepAwakeCard", "protectionsCard", "finalTestCard", "inviteBox"},
         {"Disattiva", "Ripeti verifiche", "Crea invito"}},
        {"on, NAT-PMP opens the port",
         [](test::FakeRouter& r) {
             r.natPMPAddress = r.stunHost = "203.0.113.7";
             // The same number the fixture stored as the external port.
             r.natPMPGrants = 45000;
         },
         true,
         false,
         {"keepAwakeCard", "protectionsCard", "finalTestCard", "inviteBox"},
         {"Disattiva", "Ripeti verifiche", "Crea invito"}},
        {"on, only a VPN carries",
         [](test::FakeRouter& r) {
             // The VPN address stands in both lists: among all of the computer's addresses, and
             // again among those that belong to a tunnel. No public address is set, so the tunnel
             // alone brings up the final test.
             r.addresses = {"192.168.1.20", "100.101.0.2"};
             r.tunnelAddresses = {"100.101.0.2"};
         },
         true,
         false,
         {"keepAwakeCard", "protectionsCard", "finalTestCard", "inviteBox"},
         {"Disattiva", "Ripeti verifiche", "Crea invito"}},
        {"on, no router at all",
         [](test::FakeRouter& r) { r.gateway.reset(); },
         true,
         false,
         {"vpnCard", "keepAwakeCard", "protectionsCard"},
         onButtons},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Same order as in the destructor, and for the same reason: the old manager's pending work
        // ends before its router is replaced and the next case begins.
        view.reset();
        server.reset();
        s.advance(1h);
        router = std::make_shared<test::FakeRouter>(s);
        c.network(*router);
        // The defaults outlive each case, so both switches are written every time, the false ones
        // included; otherwise a rule made by hand would carry over into the NAT-PMP case.
        defaults.setBool(RemoteAccessManager::kEnabledKey, c.enabled);
        defaults.setBool(RemoteAccessManager::kManualForwardKey, c.manualForwardDone);
        open();
        // The case that is off runs no pass, so it shows the window as it first opens.
        if (c.enabled) {
            manager().refresh(false);
            settle();
        }
        const Seen seen = look(*view);
        EXPECT_EQ(seen.cards, c.cards);
        EXPECT_EQ(seen.buttons, c.buttons);
        // Every row shows the manager's state: a symbol, and a text only where the state has one.
        for (Step step : RemoteAccessManager::kAllSteps) {
            // The expected text comes from the manager rather than from the table, so this checks
            // that the window follows the model whatever the wording. No spinner may be left, as
            // the pass has ended.
            const StepState state = manager().stepState(step);
            const StepSeen row = stepRow(*view, step);
            EXPECT_EQ(row.icon, "symbol");
            EXPECT_EQ(row.text, state.text) << RemoteAccessManager::rawValue(step);
        }
    }
}

TEST_F(RemoteAccessViewTest, SwitchingOnRunsTheChecksAfterTheClickAndOffKeepsTheRows) {
    natPMPRouter();
    open();
    EXPECT_EQ(stepRow(*view, Step::router).icon, "symbol");
    EXPECT_EQ(stepRow(*view, Step::router).text, "");
    screenshot(*view, "remote-access-off");

    click("Attiva");
    // Stored, awake, maintenance and signalling on; the pass itself waits for the click to end.
    EXPECT_EQ(defaults.boolValue(RemoteAccessManager::kEnabledKey), true);
    // Nothing was stored about keeping awake, so the hold shows that it is on by default.
    EXPECT_EQ(sleep->idleHolds, 1);
    EXPECT_TRUE(manager().maintenanceRunning());
    EXPECT_TRUE(manager().signalingRunning());
    EXPECT_FALSE(manager().running());
    // The same buttons as in the table's case without a router: no check has run yet, so the
    // window cannot offer the router's panel.
    EXPECT_EQ(look(*view).buttons,
              (std::set<std::string>{"Disattiva", "Ripeti verifiche", "Scarica Tailscale per Linux",
                                     "Ho installato Tailscale, verifica"}));

    // The router's answer on its way: the pass is under way.
    router->holdAddress = true;
    s.runUntilIdle();
    EXPECT_TRUE(manager().running());
    EXPECT_TRUE(look(*view).buttons.count("-Ripeti verifiche")) << "disabled while checking";
    // Lets the held answer through, after which settle() can run the rest of the pass.
    router->releaseAddress();
    settle();
    EXPECT_TRUE(manager().isReachableFromOutside());
    EXPECT_EQ(stepRow(*view, Step::port).text,
              "Aperta automaticamente (NAT-PMP): porta 45000 \u2192 computer:51920");
    EXPECT_TRUE(look(*view).cards.count("finalTestCard"));
    // The card was published within the 100 ms of settle(), so its age is below one second and
    // reads "ora". Three seconds later it is between 3.0 and 3.1 seconds old and reads "3 secondi
    // fa". The test does nothing in between but move the clock, so the window has to renew the
    // text by itself.
    EXPECT_TRUE(contains(texts(*view, "finalTestCard"), "Rubrica nel cloud aggiornata ora."));
    s.advance(3s);
    EXPECT_TRUE(
        contains(texts(*view, "finalTestCard"), "Rubrica nel cloud aggiornata 3 secondi fa."));

    click("Disattiva");
    EXPECT_EQ(defaults.boolValue(RemoteAccessManager::kEnabledKey), false);
    EXPECT_EQ(sleep->idleHolds, 0);
    // Switching off leaves the rows as they were until the mapping and the card are gone.
    EXPECT_EQ(stepRow(*view, Step::port).text,
              "Aperta automaticamente (NAT-PMP): porta 45000 \u2192 computer:51920");
    // The keep-awake card goes with the click, while the final test and the invite box stay until
    // the clean-up has run, which the next second of virtual time allows.
    EXPECT_EQ(look(*view).cards,
              (std::set<std::string>{"protectionsCard", "finalTestCard", "inviteBox"}));
    s.advance(1s);
    EXPECT_EQ(look(*view).cards, std::set<std::string>{"protectionsCard"});
    EXPECT_EQ(stepRow(*view, Step::port).text, "");
}

TEST_F(RemoteAccessViewTest, ARunningStepSpinsAndRowsStartOverOnARecheck) {
    natPMPRouter();
    defaults.setBool(RemoteAccessManager::kEnabledKey, true);
    open();
    // A first complete pass fills the rows, so the empty text of the publish row further down
    // shows that the recheck cleared it, not that it was never set.
    manager().refresh(false);
    settle();
    // The router's answer held back: the pass stops at the public address.
    router->holdAddress = true;
    click("Ripeti verifiche");
    EXPECT_EQ(stepRow(*view, Step::router).icon, "symbol") << "nothing before the click returns";
    EXPECT_NE(stepRow(*view, Step::router).text, "");
    s.runUntilIdle();
    EXPECT_TRUE(manager().running());
    EXPECT_EQ(stepRow(*view, Step::router).icon, "symbol");
    // The router step comes before the held answer, so it has already finished again and has its
    // text back.
    EXPECT_EQ(stepRow(*view, Step::router).text, "Router 192.168.1.1 · computer 192.168.1.20");
    EXPECT_EQ(stepRow(*view, Step::publicAddress).icon, "spinner");
    EXPECT_EQ(stepRow(*view, Step::publicAddress).text, "");
    // Later rows went back to pending, with no text.
    EXPECT_EQ(stepRow(*view, Step::publish).text, "");
    router->releaseAddress();
    settle();
    EXPECT_EQ(stepRow(*view, Step::publish).text,
              "Pubblicato: i tuoi dispositivi lo trovano da soli.");
}

TEST_F(RemoteAccessViewTest, ARefusingKeyringIsNamedWhereQuicAndTheCloudFail) {
    natPMPRouter();
    defaults.setBool(RemoteAccessManager::kEnabledKey, true);
    // The keyring refused the QUIC identity (this server has none) and the cloud's account key.
    keyring->report(KeyringGate::Outcome::failed);
    cloud->publishFailures.push_back(remote_access::CloudFailure::from(
        cloud::makeError(cloud::ErrorCode::accountTemporarilyUnavailable)));
    open();
    click("Ripeti verifiche");
    settle();
    // Two separate failures, the missing QUIC identity and the refused publication, have to lead
    // to the same explanation.
    const std::string text(RemoteAccessManager::kKeyringText);
    EXPECT_EQ(stepRow(*view, Step::punch).text, text);
    EXPECT_EQ(stepRow(*view, Step::publish).text, text);
    screenshot(*view, "remote-access-keyring");
    QApplication::setPalette(darkPalette());
    QApplication::processEvents();  // the palette reaches the widgets through posted events
    screenshot(*view, "remote-access-keyring-dark");
    // The palette belongs to the whole application, so a dark one left here would reach the tests
    // that follow.
    QApplication::setPalette(lightPalette());
}

TEST_F(RemoteAccessViewTest, TheRouterRuleAndItsButtons) {
    // The address without natPMPGrants: the router is there but opens nothing, which is what
    // brings up its card.
    router->natPMPAddress = router->stunHost = "203.0.113.7";
    defaults.setBool(RemoteAccessManager::kEnabledKey, true);
    open();
    manager().refresh(false);
    settle();
    const auto rule = texts(*view, "routerCard");
    const std::string tip =
        "Consiglio: nel router assegna al computer sempre lo stesso indirizzo (192.168.1.20), di "
        "solito alla voce «DHCP: indirizzo riservato/statico».";
    for (const std::string& expected :
         {std::string("Voce del menu"),
          std::string("«Port forwarding», «Inoltro porte», «Virtual server» o «NAT»"),
          std::string("Protocollo"), std::string("TCP"), std::string("Porta esterna"),
          std::string("45000"), std::string("Indirizzo interno (computer)"),
          std::string("192.168.1.20"), std::string("Porta interna"), std::string("51920"), tip})
        EXPECT_TRUE(contains(rule, expected)) << expected;
    screenshot(*view, "remote-access-router");

    click("Apri il pannello del router");
    click("Scarica Tailscale per Linux");
    // Compared as a whole and in click order, so an address opened twice or by the wrong button
    // fails. The first is built from the gateway, 192.168.1.1.
    EXPECT_EQ(opened, (std::vector<std::string>{"http://192.168.1.1",
                                                "https://tailscale.com/download/linux"}));

    // Gone at once, stored, and checked again once the click has returned.
    click("Fatto, verifica");
    // The card disappears with the click itself, while the port row below keeps the old pass's
    // text until the new pass has run.
    EXPECT_FALSE(look(*view).cards.count("routerCard"));
    EXPECT_EQ(defaults.boolValue(RemoteAccessManager::kManualForwardKey), true);
    EXPECT_EQ(stepRow(*view, Step::port).text,
              "Il router non consente l'apertura automatica: apri la porta a mano (istruzioni qui "
              "sotto).")
        << "the pass starts after the click";
    settle();
    EXPECT_EQ(stepRow(*view, Step::port).text,
              "Porta 45000 impostata a mano. Verifica finale da un telefono su rete cellulare.");
    // What the check from inside could not reach is no fault of the forward: the row is ok.
    EXPECT_EQ(manager().stepState(Step::port).kind, StepState::Kind::ok);
    screenshot(*view, "remote-access-manual-forward");
    // Every text of the window reads in both themes, the faint dates of the last test included.
    EXPECT_EQ(test::illegibleInBothThemes(*view, "remote-access-manual-forward"),
              std::vector<std::string>{});
    // The second look is taken at the end of the column, which lies below what the window shows at
    // first.
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    EXPECT_EQ(test::illegibleInBothThemes(*view, "remote-access-manual-forward-end"),
              std::vector<std::string>{});

    // Across a restart the rule stays away.
    view.reset();
    server.reset();
    // The hour lets the old manager's work end. The defaults stay as they are, which is what makes
    // this a restart.
    s.advance(1h);
    open();
    manager().refresh(false);
    settle();
    // The router still refuses, so only the stored switch can be keeping the card away.
    EXPECT_FALSE(look(*view).cards.count("routerCard"));
}

TEST_F(RemoteAccessViewTest, AddressesOfTheRouterAndOfThisComputer) {
    struct Case {
        std::optional<std::string> gateway;
        std::optional<std::string> address;
    };
    // An IPv4 address and a host name become an http address. An empty gateway counts like none at
    // all, and one with a path and a space in it is refused rather than cut down to its valid
    // part.
    const Case cases[] = {
        {"192.168.1.1", "http://192.168.1.1"},
        {"router.lan", "http://router.lan"},
        {"fe80::1", std::nullopt},  // a bare IPv6 address is no host for a URL
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
        {"192.168.1.1/x y", std::nullopt},
    };
    // The function is static, so this half of the test needs no server and no window.
    for (const Case& c : cases)
        EXPECT_EQ(RemoteAccessView::routerPanelAddress(c.gateway), c.address)
            << c.gateway.value_or("(none)");

    // Without its own address the rule and the tip show a dash; the rest stays usable.
    router->natPMPAddress = router->stunHost = "203.0.113.7";
    // Only the computer's own address is missing. The gateway is still known, which is why the
    // button for the router's panel stays.
    router->local.reset();
    defaults.setBool(RemoteAccessManager::kEnabledKey, true);
    open();
    manager().refresh(false);
    settle();
    const auto rule = texts(*view, "routerCard");
    // The dash is a label by itself here, in the place of the internal address; the tip below has
    // it inside its sentence.
    EXPECT_TRUE(contains(rule, "\u2014"));
    EXPECT_TRUE(contains(rule,
                         "Consiglio: nel router assegna al computer sempre lo stesso indirizzo "
                         "(\u2014), di solito alla voce «DHCP: indirizzo riservato/statico»."));
    EXPECT_TRUE(button(*view, "Apri il pannello del router"));
}

TEST_F(RemoteAccessViewTest, KeepAwakeToggleDrivesTheManager) {
    defaults.setBool(RemoteAccessManager::kEnabledKey, true);
    open();
    manager().updateSleepActivity();
    // Looked up by type alone, so the text checked below also proves that this is the right check
    // box.
    auto* toggle = view->findChild<QCheckBox*>();
    ASSERT_TRUE(toggle);
    EXPECT_EQ(toggle->text().toStdString(), "Mantieni il computer sveglio (consigliato)");
    // Checked with nothing stored, so on is the default.
    EXPECT_TRUE(toggle->isChecked());
    toggle->click();
    EXPECT_FALSE(manager().keepAwake());
    EXPECT_EQ(defaults.boolValue(RemoteAccessManager::kKeepAwakeKey), false);
    EXPECT_EQ(sleep->idleHolds, 0);
    // The other direction: the model changes without a click and the check box has to follow.
    manager().setKeepAwake(true);
    EXPECT_TRUE(toggle->isChecked()) << "follows the model";
}

TEST_F(RemoteAccessViewTest, InviteCodeUntilItsExpirySecond) {
    natPMPRouter();
    defaults.setBool(RemoteAccessManager::kEnabledKey, true);
    open();
    manager().refresh(false);
    settle();
    InviteBox* box = view->inviteBox();
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->ticking());
    EXPECT_EQ(box->shownCode(), std::nullopt);
    EXPECT_TRUE(box->createButton()->isVisibleTo(view.get()));

    // The fixture starts the wall clock at 1'750'000'000.4; settle() added 0.1 s and this adds 2.7
    // s, so the invite is created at second 3.2 and expires at 603.2, between two whole seconds.
    s.advance(2700ms);
    const Date created = s.wallNow();
    click("Crea invito");
    const auto code = box->shownCode();
    ASSERT_TRUE(code);
    EXPECT_FALSE(box->createButton()->isVisibleTo(view.get()));
    // The 600 seconds are the ten minutes that the security event further down names.
    const Date expires = created + Seconds(600);
    // Built in local time to match the box. "HH:mm" drops the seconds, so the text names the
    // minute in which the invite expires.
    const QString time =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(expires.since1970() * 1000))
            .toLocalTime()
            .toString("HH:mm");
    EXPECT_EQ(box->expiryText(), "fino alle " + time);
    EXPECT_EQ(server->invites().active().size(), 1u);
    screenshot(*view, "remote-access-invite");

    // Shown until its expiry, gone by the first tick at or after it.
    s.advance(std::chrono::duration_cast<Duration>(expires - s.wallNow()) - 1ms);
    EXPECT_EQ(box->shownCode(), code);
    // front() needs an entry, hence the assertion before it.
    ASSERT_FALSE(server->security().recent().empty());
    const SecurityEvent event = server->security().recent().front();
    EXPECT_EQ(event.title, "Invito creato");
    EXPECT_EQ(event.body,
              "«questo computer» ha creato un invito per abbinare un nuovo dispositivo a Studio "
              "(valido 10 minuti, una volta sola).");
    // From 1 ms before the expiry this leads to 999 ms after it, which leaves room for the box's
    // next tick.
    s.advance(1s);
    EXPECT_EQ(box->shownCode(), std::nullopt);
    EXPECT_TRUE(box->createButton()->isVisibleTo(view.get()));

    click("Crea invito");
    ASSERT_TRUE(box->shownCode());
    // A new invite must not bring back the expired code.
    EXPECT_NE(*box->shownCode(), *code);
    s.advance(2s);
    EXPECT_EQ(server->invites().activeKeys().size(), 1u) << "the first one expired on the server";

    // Hidden and shown again, the final test brings the box back without an invite.
    router->natPMPGrants.reset();
    // Without the grant the port no longer opens, so nothing carries the connection and the final
    // test goes away together with the box.
    manager().refresh(false);
    settle();
    // isHidden() is true only for a widget that was itself hidden, so this does not pass merely
    // because a parent is out of sight.
    EXPECT_TRUE(view->inviteBox()->isHidden());
    router->natPMPGrants = 45000;
    manager().refresh(false);
    settle();
    ASSERT_TRUE(view->inviteBox());
    // The second invite is little more than two seconds old and has most of its ten minutes left,
    // so the empty box comes from having been hidden, not from the expiry.
    EXPECT_EQ(view->inviteBox()->shownCode(), std::nullopt);
}

TEST_F(RemoteAccessViewTest, TheOnboardingsWindowIsMadeOnceAndGoesWithTheServer) {
    open();
    // The fixture's own window does not count: shownWindow() knows only the one that showWindow()
    // makes.
    EXPECT_EQ(RemoteAccessView::shownWindow(), nullptr);
    RemoteAccessView::showWindow(*server, s);
    RemoteAccessView* window = RemoteAccessView::shownWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle().toStdString(), "Accesso da fuori casa");
    EXPECT_EQ(window->size(), QSize(620, 700));
    // Closing hides it; the next call shows the same window.
    window->close();
    EXPECT_FALSE(window->isVisible());
    RemoteAccessView::showWindow(*server, s);
    EXPECT_EQ(RemoteAccessView::shownWindow(), window);
    EXPECT_TRUE(window->isVisible());
    // The fixture's window goes before the server, as always. Nobody deletes the shared one here,
    // so it has to go when the server does; `window` must not be used after that, which is why the
    // check asks shownWindow() again.
    view.reset();
    server.reset();
    EXPECT_EQ(RemoteAccessView::shownWindow(), nullptr);
}

// The server listening for real: its TCP port fell back, QUIC has its own; the rules show each.
TEST(RemoteAccessViewLive, RulesShowTheServersPortsAndTheMobileCardTheQuicOne) {
    // This test does not use the fixture, so it sets the locale itself.
    useItalianLocale();
    // Real sockets need real time and a running event loop, so this test waits with pumpUntil()
    // where the others advance a virtual clock.
    QtScheduler scheduler;
    test::TempDir tmp;
    test::NullLog log;
    test::FakeDesktop desktop(scheduler);
    UserDefaults defaults(tmp.path() / "defaults.json");
    LaunchAtLogin launch(tmp.path() / "autostart.desktop");
    Preferences prefs(scheduler.clock(), defaults, launch, tmp.path() / "data");
    test::MemoryKeychain keychain;
    auto router = std::make_shared<test::FakeRouter>(scheduler);
    router->natPMPAddress = router->stunHost = "203.0.113.7";
    defaults.setBool(RemoteAccessManager::kEnabledKey, true);
    defaults.setInteger(RemoteAccessManager::kExternalPortKey, 45000);
    test::TakenPort taken;
    ASSERT_NE(taken.port, 0);
    // Only the TCP side of the port stays taken. The server is asked to use this number, so its
    // TCP listener has to move to another one while UDP is free.
    taken.releaseUdp();
    // Held by pointer so that the end of the test can destroy the server while the scheduler and
    // the other locals are still there.
    auto owned = std::make_unique<KorvalineServer>(KorvalineServer::Environment{
        scheduler, prefs, desktop.host, log,
        SecurityMonitor::Services{scheduler, log, nullptr, nullptr, tmp.path() / "data"}, nullptr,
        [&] { return QUICIdentity(keychain, scheduler.clock()).loadOrCreate(); },
        KorvalineServer::Environment::Remote{defaults, router,
                                             std::make_shared<test::FakeCloud>(scheduler),
                                             std::make_shared<test::FakeSleep>()},
        tmp.path() / "data", taken.port, "Studio", "Linux PC"});
    KorvalineServer& server = *owned;
    server.start();
    // The QUIC listener comes up some time after start() returns, and the rules checked below need
    // the ports in use.
    ASSERT_TRUE(test::pumpUntil([&] { return server.quicPort().has_value(); }));
    ASSERT_NE(server.port(), taken.port);
    auto shown = std::make_unique<RemoteAccessView>(server, scheduler, [](const std::string&) {});
    RemoteAccessView& view = *shown;
    view.show();
    RemoteAccessManager& manager = *server.remoteAccess();
    // Starts a pass and pumps the real loop until it ends; false means that it did not end within
    // the limit, so each call is wrapped in an assertion.
    auto pass = [&] {
        manager.refresh(false);
        return test::pumpUntil([&] { return !manager.running(); });
    };

    // No automatic path: the router rule, to this computer's TCP port.
    ASSERT_TRUE(pass());
    EXPECT_EQ(look(view).cards,
              (std::set<std::string>{"routerCard", "vpnCard", "keepAwakeCard", "protectionsCard"}));
    const auto tcp = texts(view, "routerCard");
    // The rule has to name the port the server really listens on, not the one it was asked for.
    EXPECT_TRUE(contains(tcp, std::to_string(server.port())));
    EXPECT_FALSE(contains(tcp, std::to_string(taken.port)));

    // The punched path works and no router mapping exists: the UDP rule to the QUIC port.
    const remote_access::Candidate candidate{"203.0.113.7", 61234};
    // The external port, 61234, differs from the internal one, so the UDP rule checked below
    // cannot pass with the two mixed up.
    router->quicMapping = HolePunch::Mapping{candidate, {candidate}, true};
    ASSERT_TRUE(pass());
    ASSERT_TRUE(manager.punchReady());
    // The same window changes from the router card to the mobile one, and the VPN card goes
    // because a path now exists.
    EXPECT_EQ(look(view).cards,
              (std::set<std::string>{"mobileCard", "keepAwakeCard", "protectionsCard",
                                     "finalTestCard", "inviteBox"}));
    const auto udp = texts(view, "mobileCard");
    for (const std::string& expected :
         {std::string("«Port forwarding», «Inoltro porte», «NAT» o «Apertura porte»"),
          std::string("UDP"), std::string("61234"), std::string("192.168.1.20"),
          std::string("51920"),
          std::string("Consiglio: nell'app del router riserva al computer sempre lo stesso "
                      "indirizzo (192.168.1.20).")})
        EXPECT_TRUE(contains(udp, expected)) << expected;
    screenshot(view, "remote-access-mobile");
    // The window goes before the server it was built on, and the loop is pumped afterwards, while
    // the scheduler and the folder still exist.
    shown.reset();
    owned.reset();
    // The manager's loops notice it is gone at their next wake.
    test::pumpUntil([] { return false; }, std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace kv
