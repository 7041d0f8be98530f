// The client preferences, their access log and the remote-access section over a real client
// model and security center on virtual time, shown on the private desktop; screenshots of each
// tab and state are left for review.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "app/screenshots.h"
#include "client/connection_manager.h"
#include "client_ui/client_preferences_view.h"
#include "client_ui/general_settings.h"
#include "client_ui/remote_access_section.h"
#include "client_ui/security_log_list.h"
#include "platform/cloud/memory_storage.h"
#include "platform/defaults/launch_at_login.h"
#include "platform/defaults/user_defaults.h"
#include "platform/keychain/memory_keychain.h"
#include "platform/storage/temp_dir.h"
#include "remote_access/remote_directory.h"
#include "security/fakes.h"
#include "security/security_center.h"
#include "support/qstring_print.h"
#include "support/virtual_scheduler.h"

namespace kv {
// Prints a row as, say, "green Title / detail" when a comparison fails. It stands outside the
// unnamed namespace because GoogleTest finds it by lookup on the argument's type, which does not
// search an unnamed namespace.
void PrintTo(const RemoteAccessStatus& row, std::ostream* out) {
    *out << (row.ok ? "green " : "orange ") << row.title.toStdString() << " / "
         << row.detail.toStdString();
}
namespace {

using namespace std::chrono_literals;
using client::MacProfile;
using remote_access::RemoteEndpoint;

// Counts what reaches the keyring: each read is a D-Bus round trip in the program.
struct CountingKeychain final : Keychain {
    // Tests store keys through this member directly, so setting up leaves the read count alone.
    test::MemoryKeychain items;
    mutable int reads = 0;
    Result<std::optional<std::string>, KeychainError> read(
        std::string_view account) const override {
        // Counted before the lookup, so a read that finds nothing or fails costs as much as one
        // that succeeds.
        ++reads;
        return items.read(account);
    }
    bool save(std::string_view text, std::string_view account, bool sync) override {
        return items.save(text, account, sync);
    }
    bool remove(std::string_view account) override { return items.remove(account); }
};

// The world of one test: a security center and a connection manager over one scheduler, settings
// file, keyring and storage, with lists that record what the view's hooks were called with. Time
// moves only when a test runs the scheduler, so the state between a request and its answer can be
// checked.
struct Desk {
    Desk() {
        // Set before the services are built, so they never see another wall time.
        scheduler.setWallStart(Date::fromSince1970(1'800'000'000));
        security = std::make_unique<SecurityCenter>(
            SecurityCenter::Services{scheduler, defaults, notes, cloud()});
        manager = std::make_unique<client::ConnectionManager>(client::ConnectionManager::Services{
            scheduler, defaults, keychain, notes, log, cloud()});
        // Finishes whatever construction queued, so that each test starts from a settled state.
        scheduler.runUntilIdle();
    }
    ~Desk() {
        // The view refers to the manager and the center, so it goes first. Callbacks still queued
        // then run while every service is alive.
        view.reset();
        scheduler.runUntilIdle();
    }
    // Each call makes a separate database over the same storage and the same key, so what one
    // writes another can read. Tests use this to play a second device.
    std::shared_ptr<cloud::CloudDatabase> cloud() {
        return std::make_shared<cloud::CloudDatabase>(
            scheduler, storage, std::make_shared<cloud::StaticAccountKey>(Bytes(32, 7)));
    }
    // The hooks capture this desk, so a view made here must be destroyed before it. The appearance
    // hook reads the setting when it is called and so records what was already stored by then.
    std::unique_ptr<ClientPreferencesView> make() {
        return std::make_unique<ClientPreferencesView>(ClientPreferencesView::Services{
            *manager, *security, general, scheduler,
            [this](bool shows) { menubarCalls.push_back(shows); },
            [this] { appearanceApplied.push_back(defaults.string("appearance").value_or("")); },
            [this] { ++serverCalls; }});
    }
    // Replaces any earlier view; the reference is good until the next call or the end of the desk.
    ClientPreferencesView& open() {
        view = make();
        return *view;
    }
    // The value under `key` in the settings file as the next process reads it, read as the
    // type `like` holds; none when missing or of another type.
    std::optional<UserDefaults::Value> storedValue(const char* key,
                                                   const UserDefaults::Value& like) const {
        // A fresh object on the same path, so a value that lives only in the memory of `defaults`
        // is not found.
        const UserDefaults file(home / "defaults.json");
        // Only the type held by `like` matters, never its value: 80.0 makes T a double and picks
        // doubleValue(), while an std::int64_t picks integer().
        return std::visit(
            [&](const auto& v) -> std::optional<UserDefaults::Value> {
                using T = std::decay_t<decltype(v)>;
                std::optional<T> got;
                if constexpr (std::is_same_v<T, bool>) got = file.boolValue(key);
                if constexpr (std::is_same_v<T, std::int64_t>) got = file.integer(key);
                if constexpr (std::is_same_v<T, double>) got = file.doubleValue(key);
                if constexpr (std::is_same_v<T, std::string>) got = file.string(key);
                if (got) return UserDefaults::Value(*got);
                return std::nullopt;
            },
            like);
    }
    // One virtual second lets the requests of these tests finish, yet is well short of the 20
    // seconds after which a card counts as silent.
    void run() { scheduler.advance(1s); }
    // Replaces the whole list of computers with this one and selects it. The list is set first so
    // that the selected id already names an entry in it.
    MacProfile paired(const Bytes& fingerprint) {
        MacProfile p;
        p.id = QUuid::createUuid();
        p.name = "Studio";
        p.hosts = {"192.168.1.20"};
        p.pinnedFingerprint = fingerprint;
        manager->setProfiles({p});
        manager->setSelectedID(p.id);
        return p;
    }
    Date now() const { return scheduler.wallNow(); }

    // Declaration order matters from here on: later members are built from earlier ones, as
    // `notes` is from the scheduler and `general` from `defaults` and `login`, and destruction
    // runs the other way.
    test::VirtualScheduler scheduler;
    test::TempDir home;
    UserDefaults defaults{home / "defaults.json"};
    std::shared_ptr<cloud::Storage> storage = cloud::makeMemoryStorage();
    CountingKeychain keychain;
    test::FakeNotifications notes{scheduler.mainQueue()};
    test::RecordingLog log;
    // The entry goes into the temporary folder, so the tests leave the real desktop's autostart
    // alone.
    LaunchAtLogin login{home / "autostart" / "korvaline.desktop"};
    ClientGeneralSettings general{defaults, login};
    std::unique_ptr<SecurityCenter> security;
    std::unique_ptr<client::ConnectionManager> manager;
    std::unique_ptr<ClientPreferencesView> view;
    std::vector<bool> menubarCalls;
    std::vector<std::string> appearanceApplied;
    int serverCalls = 0;
};

template <class T>
T* child(QWidget& parent, const char* name) {
    // The search goes through all descendants, so a control is found on whichever tab it lies. A
    // missing one is reported by name and returned as null; EXPECT is used because ASSERT can only
    // return from a void function.
    T* found = parent.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

QStringList tabTitles(const QTabWidget& tabs) {
    QStringList titles;
    for (int i = 0; i < tabs.count(); ++i) titles << tabs.tabText(i);
    return titles;
}

TEST(ClientPreferences, FiveTabsInAFixedFrame) {
    Desk desk;
    // A paired computer with a fresh card, so the remote-access section shows its rows.
    const Bytes print(32, 0x33);
    desk.paired(print);
    remote_access::RemoteEndpoint card;
    card.fingerprint = print;
    // Stamped with the current virtual time, so its age is zero and it cannot count as silent.
    card.updatedAt = desk.now();
    card.vpnHosts = {"10.8.0.2"};
    // Filed under the same fingerprint the profile pins, which is what ties a card to its
    // computer.
    desk.manager->setRemoteEndpoints({{print, card}});
    ClientPreferencesView& view = desk.open();
    EXPECT_EQ(view.size(), QSize(540, 400));
    EXPECT_EQ(tabTitles(view),
              (QStringList{"Generali", "Connessione", "Schermo remoto", "Sicurezza", "Avanzate"}));
    const char* shots[] = {"prefs_generali", "prefs_connessione", "prefs_schermo_remoto",
                           "prefs_sicurezza", "prefs_avanzate"};
    // Tab i is saved under shots[i], so a tab that is added or moved needs its name at the same
    // place in the list.
    for (int i = 0; i < view.count(); ++i) {
        view.setCurrentIndex(i);
        saveScreenshot(view, shots[i]);
    }
}

// Every control stores its key the moment it changes, in the file the next process reads.
TEST(ClientPreferences, EachPreferenceWritesItsKeyAtOnce) {
    struct Case {
        const char* control;
        int choice;  // a picker's row; -1: the switch is flipped
        const char* key;
        UserDefaults::Value expected;
    };
    // The expected values spell out their types because the type also chooses how storedValue()
    // reads the key: 80.0 is read as a double, 120 as a 64-bit integer. A switch's value is the
    // opposite of its starting state, so allowVNC starts off and showsMenubar starts on.
    const Case cases[] = {
        {"showsMenubar", -1, "clientShowsMenubar", false},
        {"appearance", 2, "appearance", std::string("dark")},
        {"securityAlerts", -1, "securityAlerts", false},
        {"cloudSync", -1, "iCloudSync", false},
        {"allowVNC", -1, "allowVNC", true},
        {"bitrate", 3, "bitrate", 80.0},
        {"nativeResolution", 1, "nativeResolution", true},
        {"fps", 2, "fps", std::int64_t{120}},
    };
    Desk desk;
    ClientPreferencesView& view = desk.open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        if (c.choice < 0) {
            child<QCheckBox>(view, c.control)->click();
        } else {
            child<QComboBox>(view, c.control)->setCurrentIndex(c.choice);
        }
        // The scheduler has not run since the change, so a write put off to a later turn would
        // fail here.
        EXPECT_EQ(desk.storedValue(c.key, c.expected), c.expected);
    }
    // Eight controls changed, yet each hook ran once: changes to the other settings must not set
    // it off.
    EXPECT_EQ(desk.menubarCalls, std::vector<bool>{false});
    EXPECT_EQ(desk.appearanceApplied, std::vector<std::string>{"dark"});
    // The securityAlerts switch has to reach the running center as well as the file.
    EXPECT_FALSE(desk.security->enabled());
}

TEST(ClientPreferences, ControlsFollowSettingsChangedElsewhere) {
    Desk desk;
    ClientPreferencesView& view = desk.open();
    auto* quality = child<QComboBox>(view, "bitrate");
    EXPECT_EQ(quality->currentText(), "Bilanciata (30 Mbps)");
    // The remote window's toolbar changes the same setting.
    desk.manager->settings().setBitrateMbps(50);
    EXPECT_EQ(quality->currentText(), "Alta (50 Mbps)");
    // No row of the picker stands for 25, so it shows no choice at all rather than a neighbouring
    // rate.
    desk.manager->settings().setBitrateMbps(25);
    EXPECT_EQ(quality->currentIndex(), -1);
    // Changed on the center, not through the view. The check box has to follow at once; the status
    // label is looked at after a virtual second.
    desk.security->setEnabled(false);
    EXPECT_FALSE(child<QCheckBox>(view, "securityAlerts")->isChecked());
    desk.run();
    EXPECT_EQ(child<QLabel>(view, "alertsStatus")->text(), "Disattivate");
}

// Automatic quality is on at first start; a quality or frame rate the user picks, even the one
// already shown, is what the next stream asks for.
TEST(ClientPreferences, AChosenQualityOrFrameRateReachesTheStream) {
    Desk desk;
    ClientPreferencesView& view = desk.open();
    client::ClientSettings& settings = desk.manager->settings();
    // Everything below shows automatic quality being turned off, which proves nothing unless it
    // starts on.
    ASSERT_TRUE(settings.autoQuality());
    auto* rate = child<QComboBox>(view, "fps");
    ASSERT_EQ(rate->currentText(), "60 fps");
    // Qt sends activated() when the user picks a row, even the current one, while
    // setCurrentIndex() with the same index signals nothing. Emitting it by hand plays a user
    // choosing 60 fps again.
    emit rate->activated(rate->currentIndex());
    EXPECT_FALSE(settings.autoQuality());
    // With automatic quality off the profile carries the shown values: 60 frames per second and 30
    // Mbps.
    EXPECT_EQ(desk.manager->streamProfile(),
              (client::StreamProfile{60, std::nullopt, 30, std::nullopt}));

    // Turned on again so that the quality picker has to switch it off by itself. Row 2 is 50 Mbps,
    // so the profile goes from 30 to 50 and the frame rate stays at 60.
    settings.setAutoQuality(true);
    child<QComboBox>(view, "bitrate")->setCurrentIndex(2);
    EXPECT_EQ(desk.manager->streamProfile(),
              (client::StreamProfile{60, std::nullopt, 50, std::nullopt}));
    // The `true` passed here only asks for a bool; the file must hold false.
    EXPECT_EQ(desk.storedValue("autoQuality", true), UserDefaults::Value(false));
}

TEST(ClientPreferences, LaunchAtLoginIsReadOnceAndFollowsWhatTheDesktopWillDo) {
    Desk desk;
    const auto executable = LaunchAtLogin::currentExecutable();
    ASSERT_TRUE(executable);
    // Registered before the view exists, because the view takes the switch's state when it is
    // made.
    ASSERT_TRUE(desk.login.registerEntry(*executable));
    ClientPreferencesView& view = desk.open();
    auto* login = child<QCheckBox>(view, "launchAtLogin");
    EXPECT_TRUE(login->isChecked());
    // Removed behind the view's back: not read again while it lives.
    ASSERT_TRUE(desk.login.unregisterEntry());
    // Leaving the tab and coming back would show a view that reads the entry again each time its
    // page appears.
    view.setCurrentIndex(1);
    view.setCurrentIndex(0);
    EXPECT_TRUE(login->isChecked());

    // The switch still shows on, so this click turns it off although the entry is already gone.
    // The next two clicks create the entry file and remove it.
    login->click();
    EXPECT_FALSE(login->isChecked());
    login->click();
    EXPECT_TRUE(std::filesystem::exists(desk.login.entryFile()));
    login->click();
    EXPECT_FALSE(std::filesystem::exists(desk.login.entryFile()));

    // A folder that cannot take the entry: the switch goes back rather than claim a start.
    std::filesystem::remove_all(desk.login.entryFile().parent_path());
    // A plain file takes the folder's name, so the folder cannot be created. Unlike removed write
    // permission, this also stops a test run as root. The temporary stream closes at the end of
    // the statement, before the click.
    std::ofstream(desk.login.entryFile().parent_path()) << "not a folder";
    login->click();
    EXPECT_FALSE(login->isChecked());
    EXPECT_FALSE(desk.login.isEnabled());
}

// The settings window and the main window's preferences page live side by side: what one
// changes, the other shows at once, whichever of the two it was.
TEST(ClientPreferences, TwoViewsShowTheOneStoredState) {
    Desk desk;
    ClientPreferencesView& window = desk.open();
    // Declared after the desk and so destroyed before it, while the services it refers to still
    // exist.
    const std::unique_ptr<ClientPreferencesView> page = desk.make();
    // The views take turns, starting with the window: it turns launchAtLogin on, the page turns
    // showsMenubar off, the window picks dark, the page turns launchAtLogin off again and the
    // window goes back to automatic.
    const struct {
        const char* control;
        int choice;  // a picker's row; -1: the switch is flipped
    } cases[] = {{"launchAtLogin", -1},
                 {"showsMenubar", -1},
                 {"appearance", 2},
                 {"launchAtLogin", -1},
                 {"appearance", 0}};
    bool fromWindow = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.control) + (fromWindow ? " in the window" : " in the page"));
        QWidget& from = fromWindow ? static_cast<QWidget&>(window) : *page;
        QWidget& other = fromWindow ? static_cast<QWidget&>(*page) : window;
        if (c.choice < 0) {
            child<QCheckBox>(from, c.control)->click();
            // The views are compared with each other, since the same control is flipped both ways;
            // the final values are checked after the loop.
            EXPECT_EQ(child<QCheckBox>(other, c.control)->isChecked(),
                      child<QCheckBox>(from, c.control)->isChecked());
        } else {
            child<QComboBox>(from, c.control)->setCurrentIndex(c.choice);
            EXPECT_EQ(child<QComboBox>(other, c.control)->currentIndex(), c.choice);
        }
        fromWindow = !fromWindow;
    }
    // On in the window, off again in the page.
    EXPECT_FALSE(child<QCheckBox>(window, "launchAtLogin")->isChecked());
    EXPECT_FALSE(desk.login.isEnabled());
    EXPECT_FALSE(child<QCheckBox>(window, "showsMenubar")->isChecked());
    // Each change ran its hook once, from the view it was made in.
    EXPECT_EQ(desk.menubarCalls, std::vector<bool>{false});
    // Two changes give two entries. A hook that also ran in the view that merely follows would
    // give four.
    EXPECT_EQ(desk.appearanceApplied, (std::vector<std::string>{"dark", "auto"}));
}

TEST(ClientPreferences, AppearanceIsAppliedOnChangesOnly) {
    Desk desk;
    // A value the picker does not know: it falls back to automatic, and opening the view applies
    // nothing.
    ASSERT_TRUE(desk.defaults.setString("appearance", "sepia"));
    ClientPreferencesView& view = desk.open();
    auto* theme = child<QComboBox>(view, "appearance");
    EXPECT_EQ(theme->currentText(), "Automatico");
    EXPECT_TRUE(desk.appearanceApplied.empty());
    // Away from row 0 first, because choosing the row already shown would signal no change.
    theme->setCurrentIndex(1);
    theme->setCurrentIndex(0);
    EXPECT_EQ(desk.appearanceApplied, (std::vector<std::string>{"light", "auto"}));
}

TEST(ClientPreferences, RoleSwitchAsksOnceWithoutConfirmation) {
    Desk desk;
    ClientPreferencesView& view = desk.open();
    view.setCurrentIndex(4);
    EXPECT_EQ(child<QLabel>(view, "role")->text(), "Client");
    child<QPushButton>(view, "useAsServer")->click();
    EXPECT_EQ(desk.serverCalls, 1);
}

// ---- the access log ----

SecurityEvent event(SecurityEvent::Kind kind, Date at, const char* title) {
    // The text carries markup on purpose, so the log can be checked for showing it literally.
    return SecurityEvent::make(kind, at, "Studio", title, "Da 203.0.113.9 <b>Ospite</b>");
}

// Plays another device: writes the events through its own database into the storage the desk's
// security center fetches from.
void upload(Desk& desk, const std::vector<SecurityEvent>& events) {
    auto other = desk.cloud();
    bool saved = false;
    // The zone is requested before the records that go into it. Its own result is ignored, because
    // only the outcome of saving the records is checked.
    other->modifyRecordZones({securityZoneID()}, {}, desk.scheduler.mainQueue(), [](auto) {});
    std::vector<cloud::Record> records;
    for (const auto& e : events) records.push_back(e.makeRecord());
    other->modifyRecords(std::move(records), {}, cloud::SavePolicy::allKeys, true,
                         desk.scheduler.mainQueue(), [&](auto r) { saved = r.ok(); });
    // The callback writes to a local by reference, so it has to run before this function returns.
    desk.run();
    // A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
    ASSERT_TRUE(saved);
}

TEST(SecurityLogList, OpeningRefreshesThenMarksSeenAndTheUsersRefreshNever) {
    Desk desk;
    ClientPreferencesView& view = desk.open();
    view.setCurrentIndex(3);
    // isVisible() is true only for widgets in a window that is shown.
    view.show();
    desk.notes.badge = 4;
    view.openSecurityLog();
    auto* title = child<QLabel>(*view.securityLog(), "emptyTitle");
    EXPECT_TRUE(title->isVisible());
    EXPECT_EQ(title->text(), "Caricamento…");
    // Opening alone must not clear the badge: it waits for the fetch, and the scheduler has not
    // run yet.
    EXPECT_EQ(desk.notes.badge, 4);
    saveScreenshot(view, "log_loading");
    desk.run();
    EXPECT_EQ(title->text(), "Nessun evento");
    EXPECT_EQ(desk.notes.badge, 0);
    saveScreenshot(view, "log_empty");

    // The button and F5 fetch; neither clears a badge.
    upload(desk, {event(SecurityEvent::Kind::accessGranted, desk.now() - 3600s, "Accesso"),
                  event(SecurityEvent::Kind::burst, desk.now() - 60s, "Raffica")});
    // Set by hand, so that any marking as seen would show as a drop to 0.
    desk.notes.badge = 2;
    child<QPushButton>(*view.securityLog(), "refresh")->click();
    desk.run();
    EXPECT_EQ(desk.security->events().size(), 2u);
    view.activateWindow();
    // Waits in real time, since window activation comes from the desktop and not from the virtual
    // scheduler. The key press needs an active window to act as a shortcut.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view, 30000));
    // Wherever the focus is in the window.
    QTest::keyClick(child<QWidget>(view, "back"), Qt::Key_F5);
    // Proves that F5 started a fetch; the badge and row checks below would also pass if the key
    // did nothing.
    EXPECT_TRUE(desk.security->isLoading());
    desk.run();
    EXPECT_EQ(desk.notes.badge, 2);
    EXPECT_FALSE(title->isVisible());
    const auto rows = view.securityLog()->findChildren<QWidget*>("securityEvent");
    // Must hold before the rows are indexed, hence ASSERT.
    ASSERT_EQ(rows.size(), 2);
    // Peer texts are shown as written.
    EXPECT_EQ(rows[0]->findChild<QLabel*>("body")->textFormat(), Qt::PlainText);
    saveScreenshot(view, "log_events");

    // Back and in again: fetched and marked once more.
    view.closeSecurityLog();
    view.openSecurityLog();
    desk.run();
    EXPECT_EQ(desk.notes.badge, 0);
}

TEST(SecurityLogList, LeavingBeforeTheFetchEndsMarksNothing) {
    Desk desk;
    ClientPreferencesView& view = desk.open();
    view.setCurrentIndex(3);
    view.show();
    desk.notes.badge = 3;
    view.openSecurityLog();
    view.closeSecurityLog();
    // The fetch ends with the log already closed, so the badge keeps its 3.
    desk.run();
    EXPECT_EQ(desk.notes.badge, 3);
    // Left and opened again before the first fetch ended: only the second marks.
    view.openSecurityLog();
    view.closeSecurityLog();
    view.openSecurityLog();
    desk.run();
    EXPECT_EQ(desk.notes.badge, 0);
}

// ---- the remote-access section ----

RemoteEndpoint cardAt(Date updatedAt) {
    RemoteEndpoint card;
    card.macName = "Studio";
    card.updatedAt = updatedAt;
    return card;
}

// Where the server's tray icon offers remote access.
const QString kNoRemoteAccessDetail = QStringLiteral(
    "Sul computer: menu dell'icona di Korvaline › «Accesso da fuori casa…» › Attiva.");

TEST(RemoteAccessRows, CardKeyAndNetworkRows) {
    const Date now = Date::fromSince1970(1'800'000'000);
    const Bytes print(32, 0x5a);
    MacProfile paired;
    paired.name = "Studio";
    paired.pinnedFingerprint = print;
    MacProfile unpaired = paired;
    unpaired.pinnedFingerprint.reset();
    MacProfile vnc = paired;
    // The same pinned computer with VNC settings, which alone must hide the section.
    vnc.vnc = MacProfile::VNCSettings{"anna", 5900};

    // At 19 seconds a card is still fresh and at 20 it is silent, so this card and `stale` sit on
    // either side of the limit.
    RemoteEndpoint all = cardAt(now - 19s);
    // The title names the paths in order: the punch candidate and certificate give the automatic
    // link, the public host direct access and the VPN hosts the VPN.
    all.punch = traversal::HolePunch::Candidate{"198.51.100.7", 40123};
    all.quicCertificate = Bytes(8, 1);
    all.publicHost = "198.51.100.7";
    all.vpnHosts = {"10.8.0.2"};
    RemoteEndpoint vpnOnly = cardAt(now - 5s);
    vpnOnly.vpnHosts = {"10.8.0.2"};
    RemoteEndpoint offline = all;
    // Only a second old, so its orange row can come from nothing but the offline flag.
    offline.updatedAt = now - 1s;
    offline.online = false;
    // An hour ahead of the local clock, as when the two clocks disagree: it counts as fresh, and
    // its detail speaks of a time to come.
    RemoteEndpoint future = vpnOnly;
    future.updatedAt = now + 3600s;
    RemoteEndpoint stale = all;
    stale.updatedAt = now - 20s;

    const QString reachable = "Raggiungibile da fuori casa: ";
    struct Case {
        const char* name;
        // Filled in order with the profile, its card, whether the key is there, whether this is
        // the home network, whether it is cellular and whether a VPN is up. Rows that stop after
        // the key leave the last three false.
        RemoteAccessFacts facts;
        bool shown;
        RemoteAccessStatus card;
        bool keyOk;
        RemoteAccessStatus network;
    };
    // The network row for being on some other network, neither home nor cellular: green without a
    // detail, whatever the card says.
    const RemoteAccessStatus home{true, "Sei su un'altra rete", ""};
    // On cellular the network row also depends on the card: with VPN hosts alone it is orange
    // until a VPN is up, while a card that also has a public address makes it green without one.
    const Case cases[] = {
        {"three paths at 19 s",
         {paired, all, true},
         true,
         {true, reachable + "collegamento automatico e accesso diretto e VPN",
          "Ultimo segnale 19 secondi fa"},
         true,
         home},
        {"the same at 20 s",
         {paired, stale, true},
         true,
         {false, "Il computer non risponde", "Ultimo segnale 20 secondi fa"},
         true,
         home},
        {"a stamp ahead of this clock",
         {paired, future, true},
         true,
         {true, reachable + "VPN", "Ultimo segnale tra 1 ora"},
         true,
         home},
        {"published offline",
         {paired, offline, true},
         true,
         {false, "Korvaline è chiuso sul computer", "Ultimo segnale 1 secondo fa"},
         true,
         home},
        {"fresh without a path",
         {paired, cardAt(now - 2s), false},
         true,
         {true, reachable, "Ultimo segnale 2 secondi fa"},
         false,
         home},
        {"no card",
         {paired, std::nullopt, false},
         true,
         {false, "Il computer non ha l'accesso remoto attivo", kNoRemoteAccessDetail},
         false,
         home},
        // A card or key without a pin is none of this computer's.
        {"never paired",
         {unpaired, all, true},
         true,
         {false, "Il computer non ha l'accesso remoto attivo", kNoRemoteAccessDetail},
         false,
         home},
        {"cellular, VPN hosts only",
         {paired, vpnOnly, true, false, true, false},
         true,
         {true, reachable + "VPN", "Ultimo segnale 5 secondi fa"},
         true,
         {false, "Sei su rete cellulare", ""}},
        {"cellular with a VPN up",
         {paired, vpnOnly, true, false, true, true},
         true,
         {true, reachable + "VPN", "Ultimo segnale 5 secondi fa"},
         true,
         {true, "Sei su rete cellulare", "VPN attiva."}},
        {"cellular, a public address",
         {paired, all, true, false, true, false},
         true,
         {true, reachable + "collegamento automatico e accesso diretto e VPN",
          "Ultimo segnale 19 secondi fa"},
         true,
         {true, "Sei su rete cellulare", ""}},
        {"at home",
         {paired, std::nullopt, false, true, false, false},
         true,
         {false, "Il computer non ha l'accesso remoto attivo", kNoRemoteAccessDetail},
         false,
         {true, "Sei nella rete di casa", ""}},
        {"nothing selected", {}, false, {}, false, {}},
        {"a VNC computer", {vnc, all, true}, false, {}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RemoteAccessRows rows = remoteAccessRows(c.facts, now);
        EXPECT_EQ(rows.shown, c.shown);
        // Nothing is promised about the rows of a hidden section, so those cases leave them empty.
        if (!c.shown) continue;
        EXPECT_EQ(rows.card, c.card);
        EXPECT_EQ(rows.key.ok, c.keyOk);
        EXPECT_EQ(rows.key.title,
                  c.keyOk ? "Chiave d'accesso presente" : "Chiave d'accesso mancante");
        EXPECT_EQ(rows.network, c.network);
    }
}

// A missing row gives an empty string, so the comparison fails with a readable message. Every row
// names its label "title", so the search has to start inside the row.
QString rowTitle(RemoteAccessSection& section, const char* row) {
    QWidget* found = section.findChild<QWidget*>(QString::fromLatin1(row));
    return found ? found->findChild<QLabel*>("title")->text() : QString();
}

TEST(RemoteAccessSection, KeyFromTheKeyringReadOnModelChangesOnly) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        const char* title;
    };
    // Text that is not valid Base64 counts as a missing key, not as a present but broken one.
    const Case cases[] = {
        {"present", base64Encode(Bytes(32, 3)), "Chiave d'accesso presente"},
        {"absent", std::nullopt, "Chiave d'accesso mancante"},
        {"not Base64", "chiave?!", "Chiave d'accesso mancante"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        const Bytes print(32, 0x11);
        // The account name is built from the computer's fingerprint. The key is saved before
        // pairing, so the first look already finds it.
        if (c.stored) desk.keychain.items.save(*c.stored, "access-" + base64Encode(print), false);
        desk.paired(print);
        // Taken after pairing, so reads made by the model until then are not charged to the
        // section.
        const int before = desk.keychain.reads;
        RemoteAccessSection section(*desk.manager, desk.scheduler);
        section.resize(500, 300);
        section.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&section, 30000));
        // Three forced paints: a section that read the keyring while painting would pass the limit
        // of one below.
        for (int i = 0; i < 3; ++i) section.repaint();
        EXPECT_EQ(rowTitle(section, "keyRow"), c.title);
        // At most one, not exactly one, since the model may already hold the answer.
        EXPECT_LE(desk.keychain.reads - before, 1);
    }
}

TEST(RemoteAccessSection, StatesRefreshAndAgeing) {
    Desk desk;
    RemoteAccessSection section(*desk.manager, desk.scheduler);
    section.resize(500, 330);
    // isVisibleTo() tells whether the hint would show once its section does, so it can be asked
    // before the section is on screen.
    EXPECT_TRUE(section.findChild<QLabel*>("hint")->isVisibleTo(&section));
    saveScreenshot(section, "section_no_computer");

    const Bytes print(32, 0x22);
    desk.keychain.items.save(base64Encode(Bytes(32, 4)), "access-" + base64Encode(print), false);
    desk.paired(print);
    EXPECT_FALSE(section.findChild<QLabel*>("hint")->isVisibleTo(&section));
    // The key is there but no card is, so the card row still reports remote access as not active.
    EXPECT_EQ(rowTitle(section, "cardRow"), "Il computer non ha l'accesso remoto attivo");
    saveScreenshot(section, "section_no_card");

    // The computer publishes its card; the button fetches the directory, the spinner showing
    // until the fetch has ended.
    RemoteEndpoint card = cardAt(desk.now());
    card.fingerprint = print;
    card.publicHost = "198.51.100.7";
    card.publicPort = 40500;
    // Empty until the callback runs, which tells a publish that never answered from one that
    // failed.
    std::optional<bool> published;
    // Published through a separate database, as the computer itself would do, so the section can
    // learn of the card only by fetching.
    remote_access::RemoteDirectory(desk.cloud())
        .publish(card, desk.scheduler.mainQueue(), [&](auto result) { published = result.ok(); });
    desk.scheduler.runUntilIdle();
    ASSERT_EQ(published, true);
    child<QPushButton>(section, "refreshDirectory")->click();
    // The click has only started the fetch; nothing can end it until the scheduler advances.
    EXPECT_TRUE(section.refreshing());
    EXPECT_TRUE(section.findChild<QWidget*>("spinner")->isVisible());
    saveScreenshot(section, "section_refreshing");
    desk.scheduler.advance(1s);
    EXPECT_FALSE(section.refreshing());
    EXPECT_FALSE(section.findChild<QWidget*>("spinner")->isVisible());
    EXPECT_EQ(rowTitle(section, "cardRow"), "Raggiungibile da fuori casa: accesso diretto");
    // The icon label is named after its symbol, so finding it by name shows which of the two icons
    // the row carries.
    EXPECT_NE(section.findChild<QWidget*>("cardRow")->findChild<QLabel*>("checkmark.circle.fill"),
              nullptr);
    saveScreenshot(section, "section_fresh");

    // No news from the computer: the card comes of age while the section is on show.
    desk.scheduler.advance(20s);
    EXPECT_EQ(rowTitle(section, "cardRow"), "Il computer non risponde");
    EXPECT_NE(
        section.findChild<QWidget*>("cardRow")->findChild<QLabel*>("exclamationmark.triangle.fill"),
        nullptr);
    saveScreenshot(section, "section_silent");
}

}  // namespace
}  // namespace kv
