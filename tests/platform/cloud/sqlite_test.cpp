// The SQLite backend as several processes of one user share it.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <set>

#include "cloud_fixture.h"
#include "platform/runtime/qt_scheduler.h"
#include "support/pump.h"

namespace kv::cloud::test {
namespace {

// Fixture giving each test its own temporary directory and one database path inside it. The test's
// own databases and the peer processes all get that same path, so the file is where they meet.
class SqliteCloud : public testing::Test {
  protected:
    // Nothing in the fixture creates these nested folders; opening the storage has to, which lets
    // a later test check the modes they were created with.
    std::string path() const {
        return dir_.path().toStdString() +
               "/data/Korvaline/cloud/iCloud.it.korvaline.remote.sqlite";
    }
    // Each call builds a new storage object on the same file. The default key equals the one most
    // tests hand to peers, so both sides can open each other's sealed fields.
    Db open(Bytes key = keyOf(0x11)) {
        return Db(sched_, makeSqliteStorage(path()), std::move(key));
    }

    // Starts the peer and returns without waiting, so several can run at once. The key is
    // prepended first and the path second, so the peer sees path, hex key, then the command. The
    // returned pointer is borrowed; peers_ owns the process.
    QProcess* startPeer(const Bytes& key, QStringList args) {
        auto* p = new QProcess;
        peers_.emplace_back(p);
        args.prepend(QString::fromStdString(toHex(key)));
        args.prepend(QString::fromStdString(path()));
        p->start(KV_CLOUD_PEER, args);
        return p;
    }
    // Waits for a peer and returns what it printed; a peer that fails fails the test.
    std::string finish(QProcess* p) {
        // EXPECT rather than ASSERT throughout, because ASSERT needs a function returning void and
        // this one returns the output.
        EXPECT_TRUE(p->waitForFinished(60000));
        EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
        return p->readAllStandardOutput().toStdString();
    }
    std::string peer(const Bytes& key, QStringList args) { return finish(startPeer(key, args)); }

    static mode_t modeOf(const std::string& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        // Masks off the file type bits, leaving permissions that compare directly with values such
        // as 0600.
        return st.st_mode & 0777;
    }

    kv::test::VirtualScheduler sched_;
    QTemporaryDir dir_;
    // Declared after dir_, so destroyed before it: no peer is left running when the directory is
    // removed.
    std::vector<std::unique_ptr<QProcess>> peers_;
};

TEST_F(SqliteCloud, ASaveInOneProcessWakesTheSubscriptionOfAnother) {
    Db client = open();
    const ZoneID signal("Signal");
    ASSERT_TRUE(client.zones({signal}));
    ASSERT_TRUE(client.subscribe({Subscription::query(
        "pings", "PresencePing", signal, firesOnRecordCreation, {"title", "", "", false, true})}));
    std::vector<Notification> got;
    auto watch =
        client.raw().watch(sched_.mainQueue(), [&](const Notification& n) { got.push_back(n); });
    // Lets the watch's queued work run before the peer writes. From here until advance() the
    // scheduler stands still, as peer() blocks without running it.
    sched_.runUntilIdle();

    // With a count of 1 the record name is used as given; a larger count appends an index, as in
    // "w3-24" in the next test.
    peer(keyOf(0x11), {"save", "Signal", "PresencePing", "ping-7F3A", "1", "{\"id\":\"7F3A\"}"});
    EXPECT_TRUE(got.empty());  // nothing until the next look at the file
    sched_.advance(DatabaseOptions{}.pollInterval);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].recordID, RecordID("ping-7F3A", signal));
    EXPECT_EQ(got[0].title, "plain:ping-7F3A");
    EXPECT_TRUE(got[0].contentAvailable);

    auto fetched = client.fetch(*got[0].recordID);
    ASSERT_TRUE(fetched);
    EXPECT_EQ(*fieldAs<Bytes>(fetched->encryptedValues, "payload"), toBytes("{\"id\":\"7F3A\"}"));

    // And back: what this process writes, the other reads.
    Record pong("PresencePong", RecordID("pong-7F3A", signal));
    pong.encryptedValues["payload"] = toBytes("pong!");
    client.save(pong);
    EXPECT_EQ(peer(keyOf(0x11), {"fetch", "Signal", "pong-7F3A"}),
              "type=PresencePong\npayload=pong!\n");

    // A third process with another account key sees the record but not its sealed field.
    EXPECT_EQ(peer(keyOf(0x99), {"fetch", "Signal", "ping-7F3A"}),
              "type=PresencePing\ntitle=plain:ping-7F3A\npayload:error=1000\n");
}

TEST_F(SqliteCloud, ProcessesWritingAtOnceLoseNothing) {
    // They also race to create the file and its schema.
    constexpr int kPeers = 4, kEach = 25;
    // All peers are started before any is waited for; calling finish() inside the first loop would
    // run them one after another and remove the race.
    std::vector<QProcess*> running;
    for (int i = 0; i < kPeers; ++i) {
        running.push_back(
            startPeer(keyOf(0x11), {"save", "Signal", "PresencePing", "w" + QString::number(i),
                                    QString::number(kEach), "x"}));
    }
    for (auto* p : running) finish(p);

    Db db = open();
    // The limit is well above the 4 * 25 = 100 records expected, so one call can return them all.
    auto all = db.changes(ZoneID("Signal"), {}, {.resultsLimit = 1000});
    ASSERT_TRUE(all);
    // Sets collapse duplicates. A lost record leaves fewer than 100 names; two writes given the
    // same change tag would leave 100 names but only 99 tags.
    std::set<std::string> names, tags;
    for (const auto& [id, r] : all->modifications) {
        ASSERT_TRUE(r);
        names.insert(id.recordName);
        tags.insert(r->recordChangeTag);
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kPeers * kEach));
    EXPECT_EQ(tags.size(), names.size());
    EXPECT_EQ(names.count("w3-24"), 1u);
}

TEST_F(SqliteCloud, TheFileIsPrivateVersionedAndHoldsNoClearText) {
    {
        Db db = open();
        ASSERT_TRUE(db.zones({ZoneID("Remote")}));
        Record card("MacEndpoint", RecordID("ab12", ZoneID("Remote")));
        card.encryptedValues["payload"] = toBytes("indirizzo-segreto-203.0.113.50");
        db.save(card);

        const std::string folder = path().substr(0, path().rfind('/'));
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_EQ(modeOf(folder.substr(0, folder.rfind('/'))), 0700u);
        EXPECT_EQ(modeOf(path()), 0600u);
        EXPECT_EQ(modeOf(path() + "-wal"), 0600u);
        // Both files are searched because a fresh commit sits in the write-ahead log until a
        // checkpoint copies it to the main file.
        for (const std::string& file : {path(), path() + "-wal"}) {
            QFile f(QString::fromStdString(file));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_FALSE(f.readAll().contains("indirizzo-segreto")) << file;
        }
    }

    // A plain SQLite connection reads the settings without going through the backend. WAL mode is
    // stored in the file, so a new connection reports it too.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &raw), SQLITE_OK);
    auto pragma = [&](const char* sql) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(raw, sql, -1, &st, nullptr), SQLITE_OK);
        // The text is copied before sqlite3_finalize, which frees the column's memory. Without a
        // row the result stays empty and the comparison fails.
        std::string out;
        if (sqlite3_step(st) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        return out;
    };
    EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragma("PRAGMA user_version"), "1");
    // A file from a newer program is left alone.
    EXPECT_EQ(sqlite3_exec(raw, "PRAGMA user_version = 2", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    Db newer = open();
    // The record is there and the key matches, so only the version number stands between this
    // fetch and success. The refusal shows up as the operation's error, not when the database is
    // constructed.
    EXPECT_EQ(codeOf(newer.fetch(RecordID("ab12", ZoneID("Remote")))),
              ErrorCode::incompatibleVersion);
}

TEST_F(SqliteCloud, RecordsSubscriptionsAndTokensOutliveTheProcess) {
    const ZoneID signal("Signal");
    // Lives outside the block so that it survives the first database, whose destruction stands in
    // for the process ending.
    ChangeToken token;
    {
        Db first = open();
        ASSERT_TRUE(first.zones({signal}));
        first.save(Record("PunchRequest", RecordID("punch-1", signal)));
        ASSERT_TRUE(first.subscribe({Subscription::zone("remote-presence-v1", signal)}));
        auto c = first.changes(signal);
        ASSERT_TRUE(c);
        token = c->changeToken;
    }
    Db second = open();
    EXPECT_TRUE(second.fetch(RecordID("punch-1", signal)));
    auto subs = second.subscriptions();
    ASSERT_TRUE(subs);
    EXPECT_EQ(subs->size(), 1u);
    second.save(Record("PunchAnswer", RecordID("answer-1", signal)));
    // The token was taken after "punch-1" was saved, so only "answer-1" counts as new. Were the
    // token not honoured across the reopening, both records would come back.
    auto c = second.changes(signal, token);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->modifications.size(), 1u);
    EXPECT_EQ(c->modifications[0].first.recordName, "answer-1");
}

// Pumps events while waiting, since the callbacks are delivered on this very thread; a plain
// blocking wait would keep them from running.
bool spinUntil(const std::function<bool()>& done) {
    return kv::test::pumpUntil(done, std::chrono::seconds(20));
}

TEST_F(SqliteCloud, OnRealThreadsResultsAndNotificationsReachTheCallersQueue) {
    QtScheduler sched;
    const ZoneID signal("Signal");
    // Two databases with separate storage objects on one file and equal keys, playing two programs
    // within one process.
    auto a = std::make_unique<CloudDatabase>(sched, makeSqliteStorage(path()),
                                             std::make_shared<StaticAccountKey>(keyOf(1)));
    auto b = std::make_unique<CloudDatabase>(sched, makeSqliteStorage(path()),
                                             std::make_shared<StaticAccountKey>(keyOf(1)));
    QThread* mainThread = QThread::currentThread();

    // A plain int is enough because onMain runs on the main thread, which it also checks.
    int finished = 0;
    auto onMain = [&](bool ok) {
        EXPECT_EQ(QThread::currentThread(), mainThread);
        EXPECT_TRUE(ok);
        ++finished;
    };
    a->modifyRecordZones({signal}, {}, sched.mainQueue(), [&](auto r) { onMain(r.ok()); });
    a->modifySubscriptions({Subscription::zone("remote-presence-v1", signal)}, {},
                           sched.mainQueue(), [&](auto r) { onMain(r.ok()); });
    ASSERT_TRUE(spinUntil([&] { return finished == 2; }));

    std::vector<Notification> got;
    auto watch = a->watch(sched.mainQueue(), [&](const Notification& n) {
        EXPECT_EQ(QThread::currentThread(), mainThread);
        got.push_back(n);
    });
    // The watch takes effect in order with this database's operations: once a later one has
    // completed, every change committed afterwards is reported.
    a->fetchAllSubscriptions(sched.mainQueue(), [&](auto r) { onMain(r.ok()); });
    ASSERT_TRUE(spinUntil([&] { return finished == 3; }));
    Record ping("PresencePing", RecordID("ping-1", signal));
    ping.encryptedValues["payload"] = toBytes("p");
    b->modifyRecords({ping}, {}, SavePolicy::allKeys, true, sched.mainQueue(),
                     [&](auto r) { onMain(r.ok()); });
    // Waits for the notification rather than for the save's completion, as the two come from
    // different databases and may arrive in either order.
    ASSERT_TRUE(spinUntil([&] { return !got.empty(); }));
    EXPECT_EQ(got[0].subscriptionID, "remote-presence-v1");

    // The watch goes first, then the databases. Left to the end of the scope, got and finished
    // would be destroyed while a and b still existed, as they are declared later.
    watch.reset();
    a.reset();
    b.reset();
}

TEST(CloudPaths, TheDefaultFileIsNamedAfterTheContainer) {
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    // qgetenv returns an empty value both for an unset and for an empty variable, so this flag is
    // needed to restore the right one.
    const bool wasSet = qEnvironmentVariableIsSet("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", "/tmp/xdg-test");
    auto p = defaultDatabasePath();
    // Restored before the first ASSERT, which would leave the function early and let the changed
    // variable leak into other tests.
    if (wasSet) {
        qputenv("XDG_DATA_HOME", saved);
    } else {
        qunsetenv("XDG_DATA_HOME");
    }
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, "/tmp/xdg-test/Korvaline/cloud/iCloud.it.korvaline.remote.sqlite");
    // The name becomes part of a file name, so an empty one, a parent reference and one with a
    // separator must each be refused.
    for (const char* bad : {"", "..", "a/b"}) {
        EXPECT_EQ(codeOf(defaultDatabasePath(bad)), ErrorCode::invalidArguments) << bad;
    }
}

}  // namespace
}  // namespace kv::cloud::test
