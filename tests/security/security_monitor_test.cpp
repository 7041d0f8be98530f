/*
 * Drives a security monitor on virtual time and checks its two jobs: deciding which addresses may
 * connect, and turning recorded events into handled ones. Refused connections feed the second job,
 * since they come back as recorded events. An event is held back, then handled alone or folded
 * into a burst summary, and from there reaches the recent list, the log file, the system log, a
 * notification and the cloud. The fixture gathers handled events with their time, so a test calls
 * the monitor, moves the clock forward and looks at what arrived and when.
 */
#include "security/security_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>

#include "platform/cloud/memory_storage.h"
#include "platform/storage/storage.h"
#include "platform/storage/temp_dir.h"
#include "security/fakes.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using Kind = SecurityEvent::Kind;
using namespace std::chrono_literals;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Gives each test a monitor with its own folder, in-memory cloud and recording fakes. Nothing
// falls due until a test moves the scheduler, so delays can be checked to the millisecond.
class MonitorTest : public ::testing::Test {
  protected:
    MonitorTest() { make(); }

    // Also called by tests to start a second monitor over the same folder, which then loads the
    // log left there. The connection belongs to the monitor it was made on, so a replaced monitor
    // stops adding to `handled`.
    void make() {
        monitor = std::make_unique<SecurityMonitor>(
            SecurityMonitor::Services{scheduler, log, &notes, db, dir.path()});
        // Relies on one signal per handled event and on the newest being first in the list; two
        // events handled together give two entries.
        QObject::connect(monitor.get(), &SecurityMonitor::recentChanged, [this] {
            handled.push_back({seconds(), monitor->recent().front()});
        });
    }

    double seconds() const { return std::chrono::duration<double>(scheduler.elapsed()).count(); }
    // Moves virtual time to `s` seconds after the start, running what falls due.
    void until(double s) {
        // Rounded, not truncated, so that a product a hair under a whole millisecond does not stop
        // the clock one millisecond early.
        Duration target = std::chrono::milliseconds(std::llround(s * 1000));
        // The target is absolute, so successive calls in a test must not go back in time.
        scheduler.advance(target - scheduler.elapsed());
    }
    Date wallAt(double s) const { return start + Seconds(s); }

    void fail(std::string_view address, int times = 1) {
        for (int i = 0; i < times; ++i) monitor->recordFailure(address);
    }
    // The default address makes repeated calls look like one insistent peer; passing nullopt
    // records an event without a source.
    void event(Kind kind = Kind::authFailed, std::optional<std::string_view> address = "10.0.0.7") {
        monitor->record(kind, address, "Tentativo di accesso bloccato", "dettagli");
    }
    // A missing file and an undecodable one both give an empty list, so an empty result alone does
    // not tell them apart.
    std::vector<SecurityEvent> fileEvents() const {
        auto bytes = readWholeFile(monitor->logFile());
        if (!bytes) return {};
        auto events = decodeSecurityLog(*bytes);
        return events ? *events : std::vector<SecurityEvent>{};
    }
    // Reads through the database, as another client would, and not from the raw store. A failed
    // fetch gives an empty list.
    std::vector<cloud::Record> storedRecords() {
        std::vector<cloud::Record> out;
        db->recordZoneChanges(securityZoneID(), std::nullopt, {}, scheduler.mainQueue(),
                              [&](Result<cloud::ZoneChanges, cloud::Error> r) {
                                  if (!r) return;
                                  for (auto& [id, rec] : r->modifications)
                                      if (rec) out.push_back(*rec);
                              });
        // The callback fills the local `out` by reference, so it has to run before this method
        // returns.
        scheduler.runUntilIdle();
        return out;
    }

    // Declared first because the members below take the scheduler or its queue when they are
    // built, and therefore destroyed after them.
    test::VirtualScheduler scheduler;
    const Date start = scheduler.wallNow();
    test::TempDir dir;
    test::RecordingLog log;
    test::FakeNotifications notes{scheduler.mainQueue()};
    // Kept apart from the database so that a test can make a storage operation fail beneath it.
    std::shared_ptr<cloud::MemoryStorage> store = cloud::makeMemoryStorage();
    std::shared_ptr<cloud::CloudDatabase> db = std::make_shared<cloud::CloudDatabase>(
        scheduler, store, std::make_shared<cloud::StaticAccountKey>(Bytes(32, 7)));
    std::unique_ptr<SecurityMonitor> monitor;
    // `at` is the virtual second at which the event was handled, which is later than the event's
    // own date by the hold-back or the burst delay.
    struct Handled {
        double at;
        SecurityEvent event;
    };
    std::vector<Handled> handled;
};

// ---- admission ----

TEST_F(MonitorTest, TwentyFirstConnectionInOneSecondIsRefusedAndRefusalsCount) {
    // Twenty connections between 0 s and 0.76 s, all from different addresses: the limit counts
    // connections overall, not per peer.
    for (int i = 0; i < 20; ++i) {
        until(i * 0.04);
        EXPECT_TRUE(monitor->shouldAllow("10.0.0." + std::to_string(i))) << i;
    }
    until(0.8);
    EXPECT_FALSE(monitor->shouldAllow("10.0.0.99"));
    until(0.9);
    EXPECT_FALSE(monitor->shouldAllow("10.0.1.1"));  // the refused one still counts
    // The connection made at 0 s has left the window, but 21 remain with this one.
    until(1.0);
    EXPECT_FALSE(monitor->shouldAllow("10.0.1.2"));
    until(1.2);  // 0.04 s .. 0.2 s gone as well
    // Still in the window are the 14 connections from 0.24 s to 0.76 s and the refusals at 0.8,
    // 0.9 and 1.0 s. With this one that makes 18, within the limit of 20.
    EXPECT_TRUE(monitor->shouldAllow("10.0.1.3"));
    until(10);
    // Three refusals inside one second: one summary.
    ASSERT_EQ(handled.size(), 1u);
    // The refusals span only 0.2 s, yet the text says 1 s, the least a summary shows. Addresses
    // with equal counts are listed in text order.
    EXPECT_EQ(handled[0].event.body,
              "3 tentativi in 1 s da 3 indirizzi: 10.0.0.99 (1), 10.0.1.1 (1), 10.0.1.2 (1). "
              "Respinti automaticamente: 3.");

    // A single refusal later on is handled as itself.
    until(100);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(monitor->shouldAllow("10.0.2.1"));
    // The same peer in its IPv6-mapped spelling; the event below must name it in the plain IPv4
    // form.
    EXPECT_FALSE(monitor->shouldAllow("::ffff:10.0.2.1"));
    until(102);
    ASSERT_EQ(handled.size(), 2u);
    const SecurityEvent& refusal = handled[1].event;
    EXPECT_EQ(refusal.kind, Kind::blocked);
    EXPECT_EQ(refusal.title, "Troppe connessioni");
    EXPECT_EQ(refusal.body, "Limite di connessioni al secondo superato.");
    EXPECT_EQ(refusal.sources, std::vector<std::string>{"10.0.2.1"});
}

TEST_F(MonitorTest, FifthFailureWithinAMinuteBlocksFor900Seconds) {
    const std::string a = "203.0.113.9";
    for (int i = 0; i < 4; ++i) {
        until(i * 10);
        // Both spellings of one peer share its count.
        fail(i % 2 ? "::FFFF:203.0.113.9" : a);
    }
    // Failures at 0, 10, 20 and 30 s under two spellings add up to four, one short of a block.
    EXPECT_EQ(monitor->failureCount(a), 4u);
    EXPECT_TRUE(monitor->shouldAllow(a));
    int changes = 0;
    QObject::connect(monitor.get(), &SecurityMonitor::blockedAddressesChanged, [&] { ++changes; });
    until(40);
    fail(a);
    // The fifth failure, at 40 s, finds the first one still inside the minute. It blocks the
    // address, signals once and clears the count.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(monitor->failureCount(a), 0u);
    auto blocked = monitor->blockedAddresses();
    ASSERT_EQ(blocked.count(a), 1u);
    // The block runs from the failure that caused it: 40 s + 900 s = 940 s.
    EXPECT_EQ(blocked[a], wallAt(940));

    until(41);
    EXPECT_FALSE(monitor->shouldAllow("::ffff:203.0.113.9"));
    until(939.9);
    EXPECT_FALSE(monitor->shouldAllow(a));
    // The end is exclusive: at exactly 940 s the address is let in and its entry is gone.
    until(940);
    EXPECT_TRUE(monitor->shouldAllow(a));
    EXPECT_EQ(monitor->blockedCount(), 0u);

    // It takes five new failures to block it again.
    fail(a, 4);
    EXPECT_TRUE(monitor->shouldAllow(a));
    fail(a);
    EXPECT_FALSE(monitor->shouldAllow(a));

    // Searched by title, because other events may have been handled too. The first match comes
    // from the attempt at 41 s, made with the mapped spelling, so the body also shows the address
    // in plain form.
    auto refusal = std::find_if(handled.begin(), handled.end(), [](const Handled& h) {
        return h.event.title == "Connessione bloccata";
    });
    ASSERT_NE(refusal, handled.end());
    EXPECT_EQ(refusal->event.body, "Indirizzo 203.0.113.9 in lista di blocco.");
    EXPECT_EQ(refusal->event.kind, Kind::blocked);
}

TEST_F(MonitorTest, FailuresAMinuteApartNeverBlock) {
    for (int i = 0; i < 8; ++i) {
        // A failure exactly 60 s old has already left the window, so the count starts again at 1
        // each time.
        until(i * 60);
        fail("198.51.100.4");
        EXPECT_EQ(monitor->failureCount("198.51.100.4"), 1u);
    }
    EXPECT_TRUE(monitor->shouldAllow("198.51.100.4"));
}

TEST_F(MonitorTest, LoopbackIsNeverBlocked) {
    // Loopback is recognised by how the address is written: the 127. forms, ::1 and the mapped
    // form are exempt, while the name localhost and the long spelling of ::1 are blocked like
    // other peers.
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", false},        {"127.5.5.5", false}, {"::1", false},
        {"::ffff:127.0.0.1", false}, {"localhost", true},  {"0:0:0:0:0:0:0:1", true},
        {"10.1.2.3", true},
    };
    for (auto [address, blocks] : cases) {
        fail(address, 10);
        // Seven calls in total stay below the limit of 20 per second, so a refusal here can only
        // come from a block.
        EXPECT_EQ(monitor->shouldAllow(address), !blocks) << address;
    }
}

TEST_F(MonitorTest, SilentAttemptsAreJudgedFourSecondsLater) {
    // Counts calls of the callback, which runs only when an attempt is judged to be a failure.
    int reports = 0;
    auto report = [&] { ++reports; };

    // 9 s after a success: ignored at once.
    monitor->recordSuccess("10.0.0.5");
    until(9);
    // A recent success excuses a silent connection; the cases here place the limit between 9 s and
    // 11 s.
    monitor->recordSilentAttempt("10.0.0.5", report);
    until(30);
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(monitor->failureCount("10.0.0.5"), 0u);

    // 11 s after a success: judged at 15 s after it, and counts.
    until(100);
    monitor->recordSuccess("10.0.0.6");
    until(111);
    monitor->recordSilentAttempt("10.0.0.6", report);
    // The attempt at 111 s waits four seconds, so it is judged at 115 s and not before.
    until(114.9);
    EXPECT_EQ(reports, 0);
    until(115);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(monitor->failureCount("10.0.0.6"), 1u);

    // The address authenticates again while the attempt waits: it does not count.
    until(200);
    monitor->recordSuccess("10.0.0.7");
    until(211);
    monitor->recordSilentAttempt("10.0.0.7", report);
    until(213);
    monitor->recordSuccess("10.0.0.7");
    // Judgement fell due at 215 s, two seconds after the new success, so the callback was not
    // called again.
    until(230);
    EXPECT_EQ(reports, 1);

    // Unknown addresses count on their own, one failure per attempt.
    monitor->recordSilentAttempt("10.0.0.8", report);
    monitor->recordSilentAttempt("10.0.0.8", report);
    until(235);
    // One report from the case at 115 s and two from here: attempts of one address that wait
    // together are not merged.
    EXPECT_EQ(reports, 3);
    EXPECT_EQ(monitor->failureCount("10.0.0.8"), 2u);
}

TEST_F(MonitorTest, PairingCooldownOutlivesTheUnblockButton) {
    // The cooldown is separate from the failures and blocks: it stops pairing requests from this
    // address only, and a single failure beside it blocks nothing.
    monitor->startPairingCooldown("10.0.0.1");
    fail("10.0.0.1");
    EXPECT_FALSE(monitor->canRequestPairing("10.0.0.1"));
    EXPECT_TRUE(monitor->canRequestPairing("10.0.0.2"));
    fail("10.0.0.2", 5);
    fail("10.0.0.3", 3);
    EXPECT_EQ(monitor->blockedCount(), 1u);

    until(10);
    monitor->clearBlocks();
    EXPECT_EQ(monitor->blockedCount(), 0u);
    EXPECT_EQ(monitor->failureCount("10.0.0.3"), 0u);
    EXPECT_TRUE(monitor->shouldAllow("10.0.0.2"));
    EXPECT_FALSE(monitor->canRequestPairing("10.0.0.1"));
    until(29.9);
    EXPECT_FALSE(monitor->canRequestPairing("10.0.0.1"));
    // Thirty seconds after the cooldown began, with the end exclusive as for blocks.
    until(30);
    EXPECT_TRUE(monitor->canRequestPairing("10.0.0.1"));
}

TEST_F(MonitorTest, TablesForgetAddressesPastTheirWindowUnderAFlood) {
    // Ten thousand addresses that fail once and never come back.
    for (int i = 0; i < 10'000; ++i) fail("2001:db8::" + std::to_string(i));
    EXPECT_EQ(monitor->failureTableSize(), 10'000u);
    until(60);
    // Stale entries go when a later failure is recorded, not only when their own address returns;
    // otherwise a flood of one-time addresses would stay in memory for good.
    fail("192.0.2.1");
    EXPECT_EQ(monitor->failureTableSize(), 1u);
    EXPECT_EQ(monitor->trackedFailureTimes(), 1u);

    // And as many blocked ones, whose blocks end.
    for (int i = 0; i < 2'000; ++i) fail("2001:db8:1::" + std::to_string(i), 5);
    EXPECT_EQ(monitor->blockedCount(), 2'000u);
    until(60 + 900);
    // The call matters for its side effect: asking about an unrelated address drops the blocks
    // that ended at 960 s.
    monitor->shouldAllow("192.0.2.2");
    EXPECT_EQ(monitor->blockedCount(), 0u);
    EXPECT_LE(monitor->failureTableSize(), 1u);
}

// ---- the log ----

TEST_F(MonitorTest, OneEventIsHandledAfterTheHoldBack) {
    monitor->record(Kind::accessGranted, "10.0.0.1", "Dispositivo connesso",
                    "«iPad» ha preso il controllo.");
    until(1.09);
    EXPECT_TRUE(handled.empty());
    until(1.1);
    ASSERT_EQ(handled.size(), 1u);
    // The hold-back is 1.1 s, which leaves time to see whether more events follow and make a
    // burst.
    EXPECT_DOUBLE_EQ(handled[0].at, 1.1);
    const SecurityEvent e = handled[0].event;
    // The event keeps the moment it was recorded, not the moment it was handled.
    EXPECT_EQ(e.date, wallAt(0));
    EXPECT_EQ(e.macName, "Computer");
    EXPECT_EQ(e.count, 1);
    EXPECT_EQ(e.sources, std::vector<std::string>{"10.0.0.1"});

    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, LogLevel::notice);
    EXPECT_EQ(log.lines[0].subsystem, "it.korvaline.mac");
    EXPECT_EQ(log.lines[0].category, "security");
    EXPECT_EQ(log.lines[0].message,
              "[accessGranted] Dispositivo connesso — «iPad» ha preso il controllo.");

    EXPECT_EQ(fileEvents(), std::vector<SecurityEvent>{e});
    // Readable and writable by the owner alone, because the log names peers and their addresses.
    EXPECT_EQ(test::permissions(monitor->logFile()), 0600);

    ASSERT_EQ(notes.posted.size(), 1u);
    // The notification carries the event's own id, so the two can be matched.
    EXPECT_EQ(notes.posted[0].identifier, uuidText(e.id));
    EXPECT_EQ(notes.posted[0].title, "Dispositivo connesso");
    EXPECT_EQ(notes.posted[0].urgency, NotificationUrgency::normal);
    EXPECT_EQ(notes.posted[0].sound, NotificationSound::none);

    // Lets the upload finish before the status is read.
    scheduler.runUntilIdle();
    EXPECT_TRUE(monitor->cloudStatus().starts_with("Attivo — ultimo invio "))
        << monitor->cloudStatus();
    auto records = storedRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(SecurityEvent::fromRecord(records[0], Date{}), e);
}

TEST_F(MonitorTest, EventsCloserThanTheHoldBackAreHandledTogether) {
    event(Kind::authFailed, "10.0.0.1");
    until(0.5);
    event(Kind::unauthenticated, "10.0.0.2");
    until(1.59);
    EXPECT_TRUE(handled.empty());
    until(1.6);
    // The second event restarts the hold-back for both: 0.5 s + 1.1 s = 1.6 s. They stay separate,
    // because two events do not make a burst.
    ASSERT_EQ(handled.size(), 2u);
    EXPECT_EQ(monitor->recent()[0].kind, Kind::unauthenticated);
    EXPECT_EQ(monitor->recent()[1].kind, Kind::authFailed);
}

TEST_F(MonitorTest, ThreeEventsInOneSecondBecomeOneSummary) {
    event();
    until(0.4);
    event();
    until(0.8);
    event();
    until(3.79);
    EXPECT_TRUE(handled.empty());
    // A burst ends three seconds after its last event: 0.8 s + 3 s = 3.8 s. The three held events
    // are replaced by the summary and not handled singly.
    until(3.8);
    ASSERT_EQ(handled.size(), 1u);
    const SecurityEvent& s = handled[0].event;
    EXPECT_EQ(s.kind, Kind::burst);
    EXPECT_EQ(s.title, "⚠︎ Raffica di accessi su Computer");
    EXPECT_EQ(s.body, "3 tentativi in 1 s da 1 indirizzi: 10.0.0.7 (3).");
    EXPECT_EQ(s.count, 3);
    // A summary is dated by the last event it covers.
    EXPECT_EQ(s.date, wallAt(0.8));
    EXPECT_EQ(s.sources, std::vector<std::string>{"10.0.0.7"});
    ASSERT_EQ(notes.posted.size(), 1u);
    EXPECT_EQ(notes.posted[0].urgency, NotificationUrgency::critical);
    EXPECT_EQ(notes.posted[0].sound, NotificationSound::alarm);
}

TEST_F(MonitorTest, SeventhEventInAMinuteStartsAnEmptyBurst) {
    for (auto [kind, tail] :
         {std::pair{Kind::authFailed, std::string(".")},
          std::pair{Kind::blocked, std::string(". Respinti automaticamente: 1.")}}) {
        handled.clear();
        // The gap of 100 s keeps the events of the first round out of the minute counted in the
        // second.
        double base = seconds() + 100;
        for (int i = 0; i < 7; ++i) {
            // At two seconds apart each of the first six outlives its hold-back and is handled
            // alone. The seventh, at base + 12 s, starts a burst that contains only itself and
            // ends at base + 15 s.
            until(base + 2 * i);
            event(kind);
        }
        until(base + 14.99);
        EXPECT_EQ(handled.size(), 6u);
        until(base + 15);
        ASSERT_EQ(handled.size(), 7u);
        EXPECT_EQ(handled.back().event.body,
                  "1 tentativi in 1 s da 1 indirizzi: 10.0.0.7 (1)" + tail);
        EXPECT_EQ(handled.back().event.count, 1);
    }
}

TEST_F(MonitorTest, AFloodGivesAnInterimSummaryEveryThirtySecondsAndAFinalOne) {
    for (int i = 0; i < 190; ++i) {  // 0 s .. 94.5 s
        until(i * 0.5);
        event(Kind::authFailed, i % 2 ? "10.0.0.1" : "10.0.0.2");
    }
    until(97.49);
    ASSERT_EQ(handled.size(), 3u);
    until(100);
    ASSERT_EQ(handled.size(), 4u);

    const std::string ongoing = " L'attacco è ancora in corso.";
    struct Expected {
        double at, date;
        std::int64_t count;
        std::string body;
    };
    // The third event, at 1 s, starts the burst, so interim summaries come at 31, 61 and 91 s,
    // each counting only what is new. The first covers events 0 to 62, hence 63, and the next two
    // 60 each. The last seven end at 94.5 s, so the final one comes at 97.5 s; its 4 s are the 3.5
    // s since the summary at 91 s, rounded.
    const Expected expected[] = {
        {31, 31, 63,
         "63 tentativi in 31 s da 2 indirizzi: 10.0.0.2 (32), 10.0.0.1 (31)." + ongoing},
        {61, 61, 60,
         "60 tentativi in 30 s da 2 indirizzi: 10.0.0.1 (30), 10.0.0.2 (30)." + ongoing},
        {91, 91, 60,
         "60 tentativi in 30 s da 2 indirizzi: 10.0.0.1 (30), 10.0.0.2 (30)." + ongoing},
        {97.5, 94.5, 7, "7 tentativi in 4 s da 2 indirizzi: 10.0.0.1 (4), 10.0.0.2 (3)."},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& h = handled[i];
        EXPECT_DOUBLE_EQ(h.at, expected[i].at) << i;
        EXPECT_EQ(h.event.date, wallAt(expected[i].date)) << i;
        EXPECT_EQ(h.event.count, expected[i].count) << i;
        EXPECT_EQ(h.event.body, expected[i].body) << i;
        EXPECT_EQ(h.event.title, i < 3 ? "⚠︎ Attacco in corso su Computer"
                                       : "⚠︎ Raffica di accessi su Computer");
    }
}

TEST_F(MonitorTest, EventsOneSecondApartAreHeldBackUntilTheSeventhStartsABurst) {
    // Each event arrives before the 1.1 s hold-back of the previous one is over, so none is
    // handled. The seventh, at 6 s, starts a burst that takes in all seven and ends at 9 s.
    for (int i = 0; i < 7; ++i) {
        until(i);
        event(Kind::unauthenticated, std::nullopt);
    }
    until(8.99);
    EXPECT_TRUE(handled.empty());
    until(9);
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].event.body, "7 tentativi in 6 s da 0 indirizzi.");
    EXPECT_TRUE(handled[0].event.sources.empty());
}

TEST_F(MonitorTest, SummaryNamesTheFiveBusiestAddressesAndListsTheRest) {
    // Listed by falling count but not in address order, so the ranking in the body and the sorting
    // of the sources can be told apart.
    const std::pair<const char*, int> sources[] = {{"10.0.0.9", 6}, {"10.0.0.1", 5},
                                                   {"10.0.0.8", 4}, {"10.0.0.2", 3},
                                                   {"10.0.0.7", 2}, {"10.0.0.3", 1}};
    for (auto [address, n] : sources)
        for (int i = 0; i < n; ++i) event(Kind::blocked, address);
    until(5);
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].event.body,
              "21 tentativi in 1 s da 6 indirizzi: 10.0.0.9 (6), 10.0.0.1 (5), 10.0.0.8 (4), "
              "10.0.0.2 (3), 10.0.0.7 (2). Respinti automaticamente: 21.");
    // The body stops at five addresses, while the sources hold all six, sorted as text.
    EXPECT_EQ(handled[0].event.sources,
              (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.7", "10.0.0.8",
                                        "10.0.0.9"}));

    // Without addresses, and with more addresses than a summary keeps.
    until(100);
    for (int i = 0; i < 3; ++i) event(Kind::blocked, std::nullopt);
    until(105);
    ASSERT_EQ(handled.size(), 2u);
    EXPECT_EQ(handled[1].event.body,
              "3 tentativi in 1 s da 0 indirizzi. Respinti automaticamente: 3.");

    until(200);
    for (int i = 0; i < 150; ++i) event(Kind::authFailed, "192.0.2." + std::to_string(i));
    event(Kind::authFailed, "192.0.2.77");
    until(205);
    ASSERT_EQ(handled.size(), 3u);
    const SecurityEvent& big = handled[2].event;
    // 150 addresses plus one repeat make 151 attempts; the repeated address is the busiest and
    // comes first.
    EXPECT_TRUE(big.body.starts_with("151 tentativi in 1 s da 150 indirizzi: 192.0.2.77 (2), "));
    EXPECT_EQ(big.sources.size(), SecurityMonitor::kMaxSummarySources);
    EXPECT_TRUE(std::is_sorted(big.sources.begin(), big.sources.end()));
    // The cap on sources must not cost the busiest address its place, even though the stored list
    // is in text order and not by count.
    EXPECT_TRUE(std::binary_search(big.sources.begin(), big.sources.end(), "192.0.2.77"));
}

TEST_F(MonitorTest, LogKeepsTheNewest500) {
    std::vector<SecurityEvent> old;
    // Dates fall from 1000, so the list is already newest first, the order in which the monitor
    // keeps it.
    for (int i = 0; i < 500; ++i)
        old.push_back(SecurityEvent::make(Kind::accessGranted, Date{1000.0 - i}, "Mac",
                                          "t" + std::to_string(i), "b"));
    ASSERT_TRUE(writeFileAtomically(dir / "security-log.json", *encodeSecurityLog(old)));
    make();
    ASSERT_EQ(monitor->recent(), old);

    event();
    until(2);
    ASSERT_EQ(monitor->recent().size(), 500u);
    EXPECT_EQ(monitor->recent()[0].kind, Kind::authFailed);
    // The new event pushes out old[499], the oldest, and moves the others down by one.
    EXPECT_EQ(monitor->recent()[499], old[498]);
    EXPECT_EQ(fileEvents(), monitor->recent());
}

TEST_F(MonitorTest, AnUnreadableLogFileIsSetAsideNotOverwritten) {
    // The second content is valid JSON with one good event, but the other lacks its sources, which
    // makes the whole log unreadable.
    auto valid = *json::encodeJson(SecurityEvent::make(Kind::blocked, Date{1}, "Mac", "t", "b"));
    auto missingSources = valid;
    missingSources.erase("sources");
    for (const std::string& content :
         {std::string("not json"), json::dump(json::Json::array({valid, missingSources}))}) {
        test::TempDir home;
        ASSERT_TRUE(writeFileAtomically(home / "security-log.json", toBytes(content)));
        // Built directly and not with make(), because it needs its own folder; it also has no
        // database, so nothing is uploaded.
        monitor = std::make_unique<SecurityMonitor>(
            SecurityMonitor::Services{scheduler, log, &notes, nullptr, home.path()});
        EXPECT_TRUE(monitor->recent().empty());
        EXPECT_FALSE(pathExists(home / "security-log.json"));
        int kept = 0;
        for (const auto& f : std::filesystem::directory_iterator(home.path())) {
            if (f.path().filename().string().starts_with("security-log.json.unreadable-")) {
                ++kept;
                // The old content must survive byte for byte under the new name.
                EXPECT_EQ(text(*readWholeFile(f.path())), content);
            }
        }
        EXPECT_EQ(kept, 1);
        event();
        until(seconds() + 2);
        // A new log starts with only this event, beside the file that was set aside.
        EXPECT_EQ(fileEvents().size(), 1u);
    }
}

TEST_F(MonitorTest, ALogThatCannotBeWrittenIsReportedAndKeptInMemory) {
    // A folder with something in it where the file goes: the rename fails, even for root.
    std::filesystem::create_directories(dir / "security-log.json" / "in-the-way");
    event();
    until(2);
    ASSERT_EQ(monitor->recent().size(), 1u);
    // The event stays in the recent list even though saving failed, and the failure is written to
    // the log as an error.
    EXPECT_TRUE(std::ranges::any_of(log.lines, [](const test::RecordingLog::Line& l) {
        return l.level == LogLevel::error && l.category == "security" &&
               l.message.starts_with("registro di sicurezza non salvato: cannot write ");
    }));
}

TEST_F(MonitorTest, UploadsFollowThePreferenceAndReportFailures) {
    // The preference is handed over as a function, so the monitor can ask for its current value
    // instead of keeping a copy.
    monitor->setCloudEnabled([] { return false; });
    event();
    until(2);
    EXPECT_EQ(monitor->cloudStatus(), "—");
    EXPECT_TRUE(storedRecords().empty());

    monitor->setCloudEnabled([] { return true; });
    // Saving the zone is part of an upload, so a failure there surfaces in the cloud status.
    store->injectFailure(cloud::Operation::modifyZones,
                         cloud::makeError(cloud::ErrorCode::notAuthenticated));
    until(100);
    event();
    until(102);
    EXPECT_EQ(monitor->cloudStatus(),
              "Errore del cloud: " +
                  cloud::makeError(cloud::ErrorCode::notAuthenticated).localizedDescription());
    until(200);
    event();
    until(202);
    EXPECT_TRUE(monitor->cloudStatus().starts_with("Attivo — ultimo invio "));
    // Only the third event is stored: the one recorded while uploads were off and the one that
    // failed are not sent later.
    EXPECT_EQ(storedRecords().size(), 1u);

    // The zone is deleted elsewhere: the failure shows, and the next upload saves it again.
    db->modifyRecordZones({}, {securityZoneID()}, scheduler.mainQueue(), [](auto) {});
    until(300);
    event();
    until(302);
    EXPECT_TRUE(monitor->cloudStatus().starts_with("Errore del cloud: ")) << monitor->cloudStatus();
    until(400);
    event();
    until(402);
    EXPECT_TRUE(monitor->cloudStatus().starts_with("Attivo — ultimo invio "));
    // Deleting the zone took the earlier record with it, and the event that met the missing zone
    // is not sent again, so only the last one remains.
    EXPECT_EQ(storedRecords().size(), 1u);
}

TEST_F(MonitorTest, AlarmingKindsRaiseCriticalNotifications) {
    const Kind kinds[] = {Kind::accessGranted, Kind::devicePaired,    Kind::pairingRejected,
                          Kind::authFailed,    Kind::unauthenticated, Kind::blocked};
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        // At 61 s apart no two events share a minute, so each one is handled on its own and its
        // notification keeps the same index as its kind.
        until(i * 61.0);
        event(kinds[i]);
    }
    until(400);
    ASSERT_EQ(notes.posted.size(), std::size(kinds));
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        bool alarming = kinds[i] >= Kind::pairingRejected;
        EXPECT_EQ(notes.posted[i].urgency,
                  alarming ? NotificationUrgency::critical : NotificationUrgency::normal);
        EXPECT_EQ(notes.posted[i].sound,
                  alarming ? NotificationSound::alarm : NotificationSound::none);
    }
}

TEST_F(MonitorTest, MacNameNotifiesOnlyOnChangeAndNamesLaterEvents) {
    int changes = 0;
    QObject::connect(monitor.get(), &SecurityMonitor::macNameChanged, [&] { ++changes; });
    // Computer is already the default name, so setting it again must not signal.
    monitor->setMacName("Computer");
    EXPECT_EQ(changes, 0);
    monitor->setMacName("Studio");
    EXPECT_EQ(changes, 1);
    for (int i = 0; i < 3; ++i) event();
    until(5);
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].event.macName, "Studio");
    EXPECT_EQ(handled[0].event.title, "⚠︎ Raffica di accessi su Studio");
}

TEST_F(MonitorTest, PendingWorkOutlivingTheMonitorDoesNothing) {
    event();
    // With the first event these start a burst, so at destruction the end of the burst is pending
    // as well as the silent attempt below.
    for (int i = 0; i < 3; ++i) event();
    // The callback fails the test if it is ever run.
    monitor->recordSilentAttempt("10.0.0.1", [] { ADD_FAILURE(); });
    monitor.reset();
    // Goes past the hold-back, the burst end and the four-second judgement, so their callbacks run
    // or are dropped without a monitor to act on.
    until(20);
    EXPECT_TRUE(handled.empty());
}

// A server that sleeps through its delays acts on waking: the hold-back, the end of a burst and
// the judgement of a silent connection all count the time asleep.
TEST_F(MonitorTest, DelaysCountTheTimeTheComputerSleeps) {
    int reports = 0;
    struct Case {
        const char* name;
        std::function<void()> start;
        Duration asleep;
        // Empty when the case should end in a report and no handled event.
        std::optional<Kind> handledKind;
        int reports;
    };
    // The sleep of each case equals the delay under test: 1.1 s of hold-back, 3 s to the end of a
    // burst, 4 s before a silent attempt is judged.
    const Case cases[] = {
        {"hold-back", [this] { event(); }, 1100ms, Kind::authFailed, 0},
        {"burst end",
         [this] {
             for (int i = 0; i < 3; ++i) event();
         },
         3s, Kind::burst, 0},
        {"silent connection",
         [&] { monitor->recordSilentAttempt("10.0.0.9", [&reports] { ++reports; }); }, 4s,
         std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old monitor goes first, so that nothing it still has pending can add to the lists
        // cleared next.
        monitor.reset();
        handled.clear();
        reports = 0;
        make();
        c.start();
        // Stops one millisecond short, where nothing may have happened yet; the next sleep reaches
        // the exact moment.
        scheduler.sleep(c.asleep - 1ms);
        EXPECT_TRUE(handled.empty());
        EXPECT_EQ(reports, 0);
        scheduler.sleep(1ms);
        ASSERT_EQ(handled.size(), c.handledKind ? 1u : 0u);
        if (c.handledKind) {
            EXPECT_EQ(handled[0].event.kind, *c.handledKind);
        }
        EXPECT_EQ(reports, c.reports);
        until(seconds() + 30);  // and nothing is left to fall due later
        EXPECT_EQ(handled.size(), c.handledKind ? 1u : 0u);
        EXPECT_EQ(reports, c.reports);
    }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST(SystemLogLine, PrefixesSubsystemAndCategoryAndKeepsPeerTextOnOneLine) {
    EXPECT_EQ(
        formatSystemLogLine("it.korvaline.mac", "security", "[blocked] a — «x»\nfalso\r\x1b[31m"),
        "it.korvaline.mac[security]: [blocked] a — «x»\\nfalso\\r\\u{1B}[31m");
}

}  // namespace
}  // namespace kv
