/*
 * Drives an UpdateController through checking, offering, downloading, preparing and installing, on
 * a virtual clock and with fakes for the network, the window and sleep. A test typically starts
 * the controller, advances the scheduler until a tick asks for the feed, answers it, then calls
 * the callbacks the fakes stored. The order of those calls is the order of events the controller
 * sees, so moving one changes the scenario. Phase, notice, log lines and files on disk are checked
 * between the steps. Defaults and the storage folder outlive a controller, so building a second
 * one in the same test plays the next run of the app.
 */
#include "updater/update_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/storage/storage.h"
#include "platform/storage/temp_dir.h"
#include "support/virtual_scheduler.h"
#include "updater/update_fakes.h"

namespace kv::updater {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readText;
using test::writeText;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using Kind = UpdateController::Phase::Kind;
using Phase = UpdateController::Phase;
using Notice = UpdateController::Notice;

class Controller : public testing::Test {
  public:
    Controller() {
        // A fixed starting date keeps the date arithmetic below independent of the day the tests
        // run.
        scheduler.setWallStart(Date{800'000'000});
        fs::create_directories(dir / "Korvaline.app");
        // Build 41 is the yardstick for the whole suite: release(41) is up to date, release(42) is
        // an offer, and a marker naming 41 means the swap worked.
        writeText(dir / "Korvaline.app" / "Info.json",
                  R"({"CFBundleIdentifier":"it.korvaline.mac","CFBundleVersion":"41",)"
                  R"("CFBundleShortVersionString":"2.0"})");
        fs::create_directories(storage);
    }
    // May be called repeatedly. The assignment destroys the previous controller only after the new
    // one has been built, and references returned by earlier calls then dangle.
    UpdateController& make() {
        UpdateController::Environment env;
        env.scheduler = &scheduler;
        env.defaults = &defaults;
        env.operations = &ops;
        env.presenter = &presenter;
        env.bundle = Bundle::at(dir / "Korvaline.app");
        env.storage = storage;
        // The fake stores the controller's sleep handler in `wake`, which is how a test reports a
        // wake-up.
        env.sleep = std::make_unique<FakeSleep>(&wake);
        env.feedURL = QUrl("https://u.example/updates/linux.json");
        controller = std::make_unique<UpdateController>(std::move(env));
        return *controller;
    }
    // Started, with the start-up clean-up done.
    UpdateController& started() {
        // The closure reads `session` each time it is called, so a test can begin or end a session
        // after the start without starting again.
        make().start([this] { return session; });
        scheduler.runUntilIdle();
        return *controller;
    }
    // Cuts each line after its first "] ", so that expectations don't depend on the prefix: "[x]
    // helper" becomes "helper". A line without that mark is kept whole.
    std::vector<std::string> logLines() const {
        std::vector<std::string> out;
        std::istringstream in(readText(storage / "update.log"));
        for (std::string line; std::getline(in, line);) {
            const auto tag = line.find("] ");
            out.push_back(tag == std::string::npos ? line : line.substr(tag + 2));
        }
        return out;
    }
    // Each call numbers a new work folder, Korvaline-Update-1, then -2 and so on, so a test can
    // tell which preparation was discarded. The archive really exists on disk, because a kept
    // preparation is reused only while its archive is there.
    Prepared preparedFor(const UpdateRelease& r, bool staged = true) {
        Prepared p;
        p.release = r;
        p.workDir = dir / ("Korvaline-Update-" + std::to_string(++works));
        fs::create_directories(p.workDir);
        p.archive = p.workDir / "Korvaline.tar.xz";
        writeText(p.archive, "x");
        // Staged paths are filled in but not created. Without them the controller has no app to
        // swap in and ends in the manual install instead of spawning the helper.
        if (staged) {
            p.stagingDir = dir / ".Korvaline-staging-1";
            p.stagedApp = *p.stagingDir / "Korvaline.app";
        }
        return p;
    }
    // An offer of `r` on the table, after an automatic check.
    UpdateController& offering(const UpdateRelease& r) {
        // The first automatic tick comes after 20 seconds. The check must be due and the window
        // closed by then, or no feed is waiting and answerFeed() fails the test.
        auto& c = started();
        scheduler.advance(20s);
        ops.answerFeed(r);
        return c;
    }

    test::TempDir dir;
    fs::path storage = dir / "storage";
    test::VirtualScheduler scheduler;
    UserDefaults defaults{dir / "defaults.json"};
    FakeOperations ops;
    FakePresenter presenter;
    std::function<void(bool)> wake;
    std::optional<std::string> session;
    // Declared after the scheduler, defaults, fakes and `wake`, so it is destroyed before them;
    // the controller holds raw pointers to the first four.
    std::unique_ptr<UpdateController> controller;
    int works = 0;
};

// Six hours are 21600 seconds and the limit is inclusive: an age of 21600 is due, 21599 is not. A
// date one second ahead is due as well, so a clock that was set back cannot hold checks off until
// it catches up.
TEST_F(Controller, ACheckIsDueWithoutOneOrAfterSixHoursOrWhenDatedInTheFuture) {
    auto& c = make();
    const Date now = scheduler.wallNow();
    struct Case {
        std::optional<Date> last;
        bool due;
    };
    for (const auto& [last, due] :
         {Case{std::nullopt, true}, Case{now - Seconds(21600), true},
          Case{now - Seconds(21599), false}, Case{now + Seconds(1), true}}) {
        c.setLastCheck(last);
        EXPECT_EQ(c.isDue(), due) << (last ? (now - *last).count() : -1);
    }
    // The date is what a new run reads back.
    c.setLastCheck(now);
    // A second UserDefaults object reads the file itself, which shows that the date was saved and
    // not just kept in memory.
    EXPECT_EQ(UserDefaults(dir / "defaults.json").date("lastUpdateCheck"), now);
}

TEST_F(Controller, TicksAfterTwentySecondsEveryMinuteAndOnWake) {
    auto& c = started();
    // One second short of the first tick, so the next advance pins the delay to exactly 20
    // seconds.
    scheduler.advance(19s);
    EXPECT_TRUE(ops.feeds.empty());
    scheduler.advance(1s);
    ASSERT_EQ(ops.feeds.size(), 1u);
    EXPECT_EQ(c.phase().kind, Kind::checking);
    // Busy: the timer's tick starts nothing more.
    scheduler.advance(60s);
    EXPECT_EQ(ops.feeds.size(), 1u);
    // The feed offers the installed build. Finishing this check also records its date, which is
    // what keeps the following hour quiet.
    ops.answerFeed(release(41));
    EXPECT_EQ(c.notice(), (Notice{Notice::Kind::upToDate, {}}));
    EXPECT_EQ(c.phase().kind, Kind::idle);

    // Not due again for six hours, however often it ticks.
    scheduler.advance(3600s);
    // Sixty ticks have passed, but the last check is only 3600 of the required 21600 seconds old.
    EXPECT_TRUE(ops.feeds.empty());
    // A sleep of six hours: the wake's tick checks at once.
    scheduler.sleep(std::chrono::hours(6));
    ASSERT_TRUE(wake);
    wake(false);
    EXPECT_EQ(ops.feeds.size(), 1u);
    // Takes the request off the queue and returns the controller to idle, so the count of one
    // further down can only come from a new check.
    ops.answerFeed(release(40));

    // A second start only replaces the closure: no second timer.
    c.start([] { return std::optional<std::string>("x"); });
    c.setLastCheck(std::nullopt);
    scheduler.advance(60s);
    EXPECT_EQ(ops.feeds.size(), 1u);
    EXPECT_THAT(logLines(), Contains("controllo: aggiornato (feed build 41, installata 41)"));
}

// A tick that is passed over leaves no check date behind. The check therefore stays due, and
// switching automatic checks back on sends the request without waiting for a tick.
TEST_F(Controller, NoAutomaticCheckWhileTheWindowIsOpenOrWhenTurnedOff) {
    auto& c = started();
    presenter.visible = true;
    scheduler.advance(20s);
    EXPECT_TRUE(ops.feeds.empty());
    presenter.visible = false;
    c.setAutomaticChecks(false);
    // Long enough for two ticks of the minute timer.
    scheduler.advance(120s);
    EXPECT_TRUE(ops.feeds.empty());
    EXPECT_EQ(UserDefaults(dir / "defaults.json").boolValue("automaticUpdates"), false);
    // Turning them on ticks at once.
    c.setAutomaticChecks(true);
    EXPECT_EQ(ops.feeds.size(), 1u);
}

// A skipped build is never shown by an automatic check, while one that arrives during a session is
// held and shown once the session is over. In each case the offer is still available and logged;
// only the window differs.
TEST_F(Controller, HowAnAutomaticOfferIsShown) {
    struct Case {
        std::string name;
        bool skipped;
        bool inSession;
        int shownAtOnce;
        int shownAfterSession;
    };
    for (const auto& c : {Case{"plain", false, false, 1, 1}, Case{"skipped", true, false, 0, 0},
                          Case{"in a session", false, true, 0, 1},
                          Case{"skipped in a session", true, true, 0, 0}}) {
        SCOPED_TRACE(c.name);
        presenter = FakePresenter();
        // Zero matches no release used here, so it stands for nothing skipped.
        defaults.setInteger("skippedUpdateBuild", c.skipped ? 42 : 0);
        // The previous round saved its check date in the shared defaults. Left there, it would
        // make the check not yet due, and offering() would find no feed to answer.
        defaults.remove("lastUpdateCheck");
        session = c.inSession ? std::optional<std::string>("Pixel di Ada") : std::nullopt;
        auto& u = offering(release(42));
        EXPECT_EQ(u.available(), release(42));
        EXPECT_EQ(presenter.shown, c.shownAtOnce);
        session.reset();
        // One tick after the session's end is enough to show a held offer. `shown` is cumulative,
        // so the plain case staying at 1 also proves that the tick doesn't show it twice.
        scheduler.advance(60s);
        EXPECT_EQ(presenter.shown, c.shownAfterSession);
        EXPECT_THAT(logLines(), Contains("controllo: disponibile 2.0 (42)"));
    }
}

// Skipping has to be looked at again when the session ends, not just when the offer arrives: here
// the user skips the build while it is being held.
TEST_F(Controller, AHeldOfferSkippedMeanwhileStaysHeldAndShowsNothing) {
    session = "Pixel di Ada";
    auto& c = offering(release(42));
    c.skipOffered();
    session.reset();
    scheduler.advance(120s);
    EXPECT_EQ(presenter.shown, 0);
    // A user's check shows it all the same, also in a session.
    session = "Pixel di Ada";
    // The argument marks a check the user asked for. It overrides both the skip and the session,
    // and its result appears in the window, so no alert is raised.
    c.checkNow(true);
    ops.answerFeed(release(42));
    EXPECT_EQ(presenter.shown, 1);
    EXPECT_TRUE(presenter.alerts.empty());
}

// A failed automatic check records its date, or the controller would try again every minute while
// the network is down. A user's failed check leaves the date alone and reports through an alert
// instead.
TEST_F(Controller, AFailedAutomaticCheckCountsAndAUsersDoesNot) {
    auto& c = started();
    scheduler.advance(20s);
    ops.answerFeed(fail(UpdateError::of(UpdateError::Kind::network)));
    EXPECT_EQ(c.lastCheck(), scheduler.wallNow());
    EXPECT_EQ(c.notice(), (Notice{Notice::Kind::error,
                                  "Impossibile contattare il server degli aggiornamenti."}));
    EXPECT_EQ(c.phase().kind, Kind::idle);
    // Five ticks pass without a retry. The clock has also moved on, so if the user's check below
    // recorded its date, it would differ from `before`.
    scheduler.advance(300s);
    EXPECT_TRUE(ops.feeds.empty());

    const auto before = c.lastCheck();
    c.checkNow(true);
    ops.answerFeed(fail(UpdateError::of(UpdateError::Kind::invalidFeed)));
    EXPECT_EQ(c.lastCheck(), before);
    ASSERT_EQ(presenter.alerts.size(), 1u);
    EXPECT_EQ(presenter.alerts[0].second,
              "Impossibile controllare gli aggiornamenti | Le informazioni sull'aggiornamento "
              "non sono valide.");
    // Why a feed was refused goes to the log, not to the user.
    c.checkNow(true);
    ops.answerFeed(fail(UpdateError{UpdateError::Kind::invalidFeed, "versione lunga 65 byte"}));
    EXPECT_EQ(presenter.alerts.at(1).second, presenter.alerts[0].second);
    // ElementsAre compares the whole log, so each failure is written exactly once. The detail in
    // parentheses appears only when the error carries one.
    EXPECT_THAT(logLines(), ElementsAre("controllo non riuscito: network",
                                        "controllo non riuscito: invalidFeed",
                                        "controllo non riuscito: invalidFeed (versione lunga 65 "
                                        "byte)"));
}

TEST_F(Controller, UpToDateAndTooNewForThisSystemAreNotices) {
    auto& c = started();
    c.checkNow(true);
    ops.answerFeed(release(41));
    ASSERT_EQ(presenter.alerts.size(), 1u);
    EXPECT_EQ(presenter.alerts[0].second,
              "Korvaline è aggiornato. | Hai l'ultima versione disponibile (2.0 (41)).");
    auto tooNew = release(50);
    // Build 50 is newer than 41, so the system requirement is the only reason left for refusing
    // it.
    tooNew.minimumSystemVersion = "9999.1";
    c.checkNow(false);
    ops.answerFeed(tooNew);
    EXPECT_FALSE(c.available());
    EXPECT_EQ(c.notice(), (Notice{Notice::Kind::error,
                                  "Questa versione richiede il sistema 9999.1 o successivo."}));
    // Still the single alert from the user's check: this one passed false and leaves just a
    // notice.
    EXPECT_EQ(presenter.alerts.size(), 1u);
    EXPECT_THAT(logLines(), Contains("controllo: build 50 richiede il sistema 9999.1"));
}

// The complete flow, each step finished by hand. The order matters: the marker is there once the
// helper has been spawned, and the app quits only after a short delay.
TEST_F(Controller, InstallDownloadsPreparesSpawnsTheHelperWritesTheMarkerAndQuits) {
    auto& c = offering(release(42));
    c.install();
    ASSERT_EQ(ops.downloads.size(), 1u);
    // The release holds the relative address dl/Korvaline-42.tar.xz, resolved against the feed's
    // own address: linux.json is replaced and /updates/ stays.
    EXPECT_EQ(ops.downloads[0].url.toString().toStdString(),
              "https://u.example/updates/dl/Korvaline-42.tar.xz");
    EXPECT_EQ(c.phase(), Phase::downloading(0));
    ops.downloads[0].progress(0.5);
    EXPECT_EQ(c.phase(), Phase::downloading(0.5));
    // A finished download has a work folder and an archive but no staging yet; the preparation
    // adds that further down.
    const Prepared downloaded = preparedFor(release(42), false);
    auto progress = ops.downloads[0].progress;
    ops.downloads[0].done(downloaded);
    EXPECT_EQ(c.phase().kind, Kind::verifying);
    // Late progress does not move the phase back.
    progress(1.0);
    EXPECT_EQ(c.phase().kind, Kind::verifying);
    ASSERT_EQ(ops.prepares.size(), 1u);
    // The key the fake gives as the app's own identifier, handed on so that the preparation can
    // check against it.
    EXPECT_EQ(ops.prepares[0].teamID, "key");
    ops.prepares[0].log("sha256 verificato");
    Prepared staged = downloaded;
    staged.stagingDir = dir / ".Korvaline-staging-1";
    staged.stagedApp = *staged.stagingDir / "Korvaline.app";
    ops.prepares[0].done(staged);
    EXPECT_EQ(c.phase().kind, Kind::installing);
    ASSERT_EQ(ops.spawned.size(), 1u);
    EXPECT_EQ(ops.helperLog, storage / "update.log");
    // previousCopy names the staging folder, which the first start of the new version removes.
    EXPECT_EQ(
        readText(storage / "update-pending.json"),
        R"({"version":"2.0","build":42,"previousCopy":")" + staged.stagingDir->string() + R"("})");
    // Only the owner may read or write the marker.
    EXPECT_EQ(test::permissions(storage / "update-pending.json"), 0600u);
    // The quit comes 400 ms after the helper is spawned: not at 399, but with the next
    // millisecond.
    scheduler.advance(399ms);
    EXPECT_EQ(presenter.terminated, 0);
    scheduler.advance(1ms);
    EXPECT_EQ(presenter.terminated, 1);
    EXPECT_THAT(
        logLines(),
        ElementsAre("controllo: disponibile 2.0 (42)",
                    "download di https://u.example/updates/dl/Korvaline-42.tar.xz",
                    "sha256 verificato", "helper avviato: chiusura per installare 2.0 (42)"));
}

// Dismissing only requests the cancellation; the download still reports back later. That late
// `cancelled` result must end in idle, without being shown or logged as a failed installation.
TEST_F(Controller, DismissingDuringTheDownloadEndsIdleWithoutAFailure) {
    auto& c = offering(release(42));
    c.install();
    c.dismiss();
    EXPECT_TRUE(ops.downloads[0].cancel->isCancelled());
    EXPECT_FALSE(c.isInstalling());
    ops.downloads[0].done(fail(UpdateError::of(UpdateError::Kind::cancelled)));
    EXPECT_EQ(c.phase().kind, Kind::idle);
    EXPECT_THAT(logLines(), testing::Not(Contains(HasSubstr("installazione non riuscita"))));
    // A new install starts afresh.
    c.install();
    // The fake keeps answered downloads in its queue, so 2 means one old and one new.
    EXPECT_EQ(ops.downloads.size(), 2u);
}

// When the helper cannot be spawned, the prepared files are useless. The controller discards them
// and stays in `failed`, from where install() begins again with a new download.
TEST_F(Controller, AFailedFlowDiscardsItsPreparationAndCanBeRetried) {
    auto& c = offering(release(42));
    ops.spawnFails = true;
    c.install();
    ops.downloads[0].done(preparedFor(release(42), false));
    const Prepared staged = preparedFor(release(42));
    ops.prepares[0].done(staged);
    EXPECT_EQ(c.phase(), Phase::failed("Impossibile avviare l'installazione."));
    EXPECT_THAT(ops.discarded, ElementsAre(staged.workDir.string()));
    // A marker left behind here would make the next start report a swap that never began: it would
    // name 42 while 41 is running.
    EXPECT_FALSE(fs::exists(storage / "update-pending.json"));
    EXPECT_THAT(logLines(), Contains("installazione non riuscita: helper"));
    ops.spawnFails = false;
    c.install();
    EXPECT_EQ(ops.downloads.size(), 2u);
}

// A failed preparation returns an error and no Prepared, so the controller itself has to remember
// the downloaded work folder in order to discard it. This holds whether or not the user dismissed
// the flow in the meantime.
TEST_F(Controller, APreparationThatFailsLeavesNoWorkFolder) {
    auto& c = offering(release(42));
    for (const bool dismissed : {false, true}) {
        SCOPED_TRACE(dismissed ? "dismissed while checking" : "refused");
        ops.discarded.clear();
        c.install();
        const Prepared downloaded = preparedFor(release(42), false);
        ops.downloads.back().done(downloaded);
        // Dismissing doesn't end the preparation. Its failure arrives afterwards and must leave
        // the phase idle, since the user is no longer waiting for it.
        if (dismissed) c.dismiss();
        ops.prepares.back().done(fail(UpdateError::of(UpdateError::Kind::badSignature)));
        EXPECT_THAT(ops.discarded, ElementsAre(downloaded.workDir.string()));
        EXPECT_FALSE(c.hasPreparation());
        EXPECT_EQ(c.phase().kind, dismissed ? Kind::idle : Kind::failed);
    }
}

TEST_F(Controller, TheFirstStartRemovesWhatEarlierRunsLeft) {
    ops.leftovers = 2;
    auto& c = started();
    c.start([] { return std::optional<std::string>(); });
    // The second start() swaps the closure without sweeping again.
    EXPECT_EQ(ops.leftoverSweeps, 1);
    EXPECT_THAT(logLines(), Contains("rimosse 2 cartelle di lavoro di aggiornamenti interrotti"));
}

// The removals run off the main queue, so start() returns before anything is deleted. An install
// requested meanwhile is held back, which keeps the sweep from overlapping with a download that
// uses a work folder of its own.
TEST_F(Controller, StartLeavesItsRemovalsToTheWorkQueueAndAnInstallWaitsForThem) {
    const fs::path previous = dir / ".Korvaline-staging-1";
    fs::create_directories(previous / "Korvaline.app");
    writeText(storage / "update-pending.json",
              R"({"version":"2.0","build":41,"previousCopy":")" + previous.string() + R"("})");
    ops.leftovers = 1;
    ops.duringSweep = [this] { EXPECT_FALSE(scheduler.mainQueue().isCurrent()); };
    // make() rather than started(), which would run the queued removals before the test can look
    // at the state in between.
    auto& c = make();
    c.start([] { return std::optional<std::string>(); });
    c.checkNow(false);
    ops.answerFeed(release(42));
    c.install();
    EXPECT_TRUE(fs::exists(previous));
    EXPECT_TRUE(fs::exists(storage / "update-pending.json"));
    EXPECT_EQ(ops.leftoverSweeps, 0);
    // The install was accepted but nothing has been requested yet; the download appears once the
    // queue has run.
    EXPECT_TRUE(ops.downloads.empty());
    scheduler.runUntilIdle();
    EXPECT_FALSE(fs::exists(previous));
    EXPECT_FALSE(fs::exists(storage / "update-pending.json"));
    EXPECT_EQ(ops.leftoverSweeps, 1);
    // The exact order is the point: the download line comes last, after the previous copy and the
    // leftovers are gone.
    EXPECT_THAT(logLines(),
                ElementsAre("controllo: disponibile 2.0 (42)",
                            "versione precedente rimossa: " + previous.string(),
                            "avvio dopo l'aggiornamento: ora build 41",
                            "rimosse 1 cartelle di lavoro di aggiornamenti interrotti",
                            "download di https://u.example/updates/dl/Korvaline-42.tar.xz"));
    EXPECT_EQ(ops.downloads.size(), 1u);
}

// A marker that cannot be deleted, as on a read-only disk, doesn't suppress its message. The
// failed removal is logged first, then the outcome is reported as usual.
TEST_F(Controller, AMarkerThatCannotBeRemovedIsLogged) {
    writeText(storage / "update-pending.json", R"({"version":"2.1","build":42})");
    ops.markerStays = StorageError{EROFS, "update-pending.json: Read-only file system"};
    auto& c = started();
    EXPECT_THAT(logLines(),
                ElementsAre("indicatore dell'aggiornamento non rimosso: update-pending.json: "
                            "Read-only file system",
                            "avvio dopo un aggiornamento non riuscito a 42: resta 41"));
    EXPECT_TRUE(c.notice());
}

// Without a staged app the controller opens the archive for the user to install by hand.
// Dismissing keeps the preparation, so the next install() goes straight back to it as long as the
// archive still exists.
TEST_F(Controller, AManualInstallKeepsItsPreparationForTheNextTry) {
    auto& c = offering(release(42));
    c.install();
    ops.downloads[0].done(preparedFor(release(42), false));
    const Prepared unstaged = preparedFor(release(42), false);
    ops.prepares[0].done(unstaged);
    EXPECT_EQ(c.phase().kind, Kind::manualInstall);
    EXPECT_THAT(presenter.opened, ElementsAre(unstaged.archive.string()));
    c.dismiss();
    EXPECT_EQ(c.phase().kind, Kind::idle);
    // Straight to the manual install again: nothing downloaded.
    c.install();
    EXPECT_EQ(ops.downloads.size(), 1u);
    EXPECT_EQ(c.phase().kind, Kind::manualInstall);
    EXPECT_EQ(presenter.opened.size(), 2u);
    // Once its archive is gone, it downloads again.
    c.dismiss();
    fs::remove(unstaged.archive);
    c.install();
    EXPECT_EQ(ops.downloads.size(), 2u);
}

// A kept preparation belongs to one release. Finding build 42 again leaves it alone; finding 43
// makes it obsolete, and its work folder is discarded at that moment, not at the next install.
TEST_F(Controller, TheSameReleaseKeepsItsPreparationAndAnotherDiscardsIt) {
    auto& c = offering(release(42));
    c.install();
    ops.downloads[0].done(preparedFor(release(42), false));
    const Prepared unstaged = preparedFor(release(42), false);
    ops.prepares[0].done(unstaged);
    c.dismiss();
    c.checkNow(false);
    ops.answerFeed(release(42));
    EXPECT_TRUE(c.hasPreparation());
    EXPECT_TRUE(ops.discarded.empty());
    c.checkNow(false);
    ops.answerFeed(release(43));
    EXPECT_FALSE(c.hasPreparation());
    EXPECT_THAT(ops.discarded, ElementsAre(unstaged.workDir.string()));
}

// One answer covers the whole flow. If a session is open at the start, the question comes before
// the download and isn't repeated before quitting; if it begins later, the question comes when the
// preparation is done. Declining at either point ends in idle.
TEST_F(Controller, ASessionIsAskedAboutOnceBeforeQuitting) {
    struct Case {
        std::string name;
        bool sessionAtStart;
        bool sessionLater;
        bool confirm;
        std::size_t questions;
        Kind end;
    };
    for (const auto& t : {Case{"confirmed at the start", true, true, true, 1, Kind::installing},
                          Case{"declined at the start", true, true, false, 1, Kind::idle},
                          Case{"begun during the download", false, true, true, 1, Kind::installing},
                          Case{"declined later", false, true, false, 1, Kind::idle}}) {
        SCOPED_TRACE(t.name);
        presenter = FakePresenter();
        presenter.confirm = t.confirm;
        // Emptied so that at(0) below means this round's step and not one from an earlier case.
        ops.downloads.clear();
        ops.prepares.clear();
        defaults.remove("lastUpdateCheck");
        session.reset();
        auto& c = offering(release(42));
        session = t.sessionAtStart ? std::optional<std::string>("Pixel di Ada") : std::nullopt;
        c.install();
        // Declined before anything began, so there is no download or preparation to finish.
        if (t.sessionAtStart && !t.confirm) {
            EXPECT_TRUE(ops.downloads.empty());
        } else {
            session = t.sessionLater ? std::optional<std::string>("Pixel di Ada") : std::nullopt;
            ops.downloads.at(0).done(preparedFor(release(42), false));
            ops.prepares.at(0).done(preparedFor(release(42)));
        }
        EXPECT_EQ(presenter.asked.size(), t.questions);
        EXPECT_EQ(c.phase().kind, t.end);
        // Lets the delayed quit of a confirmed round happen now, before the next round replaces
        // the presenter and the controller.
        scheduler.advance(1s);
    }
}

// Both conditions are checked before a download is requested, so each failure is immediate and the
// download queue is still empty at the end.
TEST_F(Controller, WithoutAKeyOrADownloadAddressInstallFailsAtOnce) {
    auto& c = offering(release(42));
    ops.teamID.reset();
    c.install();
    EXPECT_EQ(c.phase(),
              Phase::failed("Questa copia di Korvaline non è firmata con una chiave di rilascio: "
                            "gli aggiornamenti automatici non sono disponibili."));
    ops.teamID = "key";
    auto plain = release(43);
    // An absolute http address, unlike the usual relative one that takes https from the feed.
    plain.url = "http://u.example/Korvaline-43.tar.xz";
    c.checkNow(false);
    ops.answerFeed(plain);
    c.install();
    EXPECT_EQ(c.phase(), Phase::failed("Le informazioni sull'aggiornamento non sono valide."));
    EXPECT_TRUE(ops.downloads.empty());
}

// The marker's build is compared with the running one: 41 means the swap worked, 42 means the old
// version is still here. Unknown keys are ignored. A build given as text, or a file that isn't
// JSON, is left in place without a log line or a notice.
TEST_F(Controller, ThePendingMarkerReportsTheOutcomeOfTheSwapOnce) {
    struct Case {
        std::string marker;
        std::optional<std::string> line;
        bool failureNotice;
        bool stays;
    };
    const std::vector<Case> cases = {
        {R"({"version":"2.0","build":41})", "avvio dopo l'aggiornamento: ora build 41", false,
         false},
        {R"({"version":"2.1","build":42,"extra":1})",
         "avvio dopo un aggiornamento non riuscito a 42: resta 41", true, false},
        {R"({"version":"2.1","build":"42"})", std::nullopt, false, true},
        {"not json", std::nullopt, false, true},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.marker);
        // The log is appended to across rounds, so it is removed for ElementsAre to see this
        // case's lines alone.
        fs::remove(storage / "update.log");
        writeText(storage / "update-pending.json", t.marker);
        auto& c = started();
        EXPECT_EQ(fs::exists(storage / "update-pending.json"), t.stays);
        if (t.line) {
            EXPECT_THAT(logLines(), ElementsAre(*t.line));
        } else {
            EXPECT_TRUE(logLines().empty());
        }
        if (t.failureNotice) {
            EXPECT_EQ(c.notice(), (Notice{Notice::Kind::error,
                                          "L'aggiornamento a Korvaline 2.1 non è riuscito: è "
                                          "rimasta la versione attuale. Dettagli in update.log."}));
        } else {
            EXPECT_FALSE(c.notice());
        }
    }
}

// The path to delete comes from a file, so it has to pass several conditions: the marker's build
// is the running one, the folder has a staging name, and it lies next to the app. Each refused
// case breaks just one of them.
TEST_F(Controller, TheNewVersionsFirstStartRemovesThePreviousCopy) {
    struct Case {
        std::string name;
        std::int64_t build;  // the marker's; the running copy is 41
        fs::path previous;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"after the swap", 41, dir / ".Korvaline-staging-1", true},
        {"after a failed swap", 42, dir / ".Korvaline-staging-1", false},
        {"not a staging folder", 41, dir / "storage-copy", false},
        {"elsewhere", 41, storage / ".Korvaline-staging-1", false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        fs::create_directories(t.previous / "Korvaline.app" / "bin");
        writeText(t.previous / "Korvaline.app" / "bin" / "korvaline", "41");
        writeText(storage / "update-pending.json",
                  R"({"version":"2.0","build":)" + std::to_string(t.build) +
                      R"(,"previousCopy":")" + t.previous.string() + R"("})");
        started();
        EXPECT_EQ(fs::exists(t.previous), !t.removed);
        // The first two cases use the same path, so what a refused removal left has to go before
        // the next round.
        fs::remove_all(t.previous);
    }
}

// The stop flag is separate from dismissing. A dismissed preparation may finish and be kept for
// later, but once the controller is destroyed nobody can use the result, so its destructor sets
// the flag.
TEST_F(Controller, QuittingStopsAPreparationEvenADismissedOne) {
    auto& c = offering(release(42));
    c.install();
    ops.downloads[0].done(preparedFor(release(42), false));
    ASSERT_EQ(ops.prepares.size(), 1u);
    c.dismiss();  // a dismissed one runs on, to be kept
    EXPECT_FALSE(ops.prepares[0].stop->load());
    controller.reset();
    EXPECT_TRUE(ops.prepares[0].stop->load());
}

// A preparation kept for a manual install is of no use after quitting and is discarded. One given
// to the helper must survive, because the helper works with those files after the app has gone.
TEST_F(Controller, QuittingDiscardsAKeptPreparationButNotOneHandedToTheHelper) {
    for (const bool staged : {false, true}) {
        SCOPED_TRACE(staged);
        // Each round ends by destroying the controller, so the next one needs a new one.
        auto& c = started();
        ops.discarded.clear();
        c.checkNow(false);
        ops.answerFeed(release(42));
        c.install();
        ops.downloads.back().done(preparedFor(release(42), false));
        const Prepared done = preparedFor(release(42), staged);
        ops.prepares.back().done(done);
        EXPECT_EQ(c.phase().kind, staged ? Kind::installing : Kind::manualInstall);
        controller.reset();
        if (staged) {
            EXPECT_TRUE(ops.discarded.empty());
        } else {
            EXPECT_THAT(ops.discarded, ElementsAre(done.workDir.string()));
        }
    }
}

}  // namespace
}  // namespace kv::updater
