/*
 * Runs the updater's feed fetch and archive download against a real https server on this machine.
 * Two clocks are at work: network traffic needs real time, given by pumpUntil, while the updater's
 * time limits follow a virtual clock that moves only when a test advances it. A test of a limit
 * therefore first pumps until the server has reached a known state, then advances the clock, then
 * pumps again to let the result arrive. The site and server are shared by the suite, the temporary
 * folder and the clock belong to one test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qcoro/qcorotask.h>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>

#include "release_fixture.h"
#include "support/pump.h"
#include "support/virtual_scheduler.h"
#include "updater/update_installer.h"

namespace kv::updater {
namespace {

using namespace test;
using kv::test::pumpUntil;
using Kind = UpdateError::Kind;

// Lets a plain test loop poll a coroutine: the optional stays empty until the task has finished.
// It must outlive the task, which writes through the pointer.
template <class R>
QCoro::Task<> into(QCoro::Task<R> task, std::optional<R>* out) {
    out->emplace(co_await std::move(task));
}

// One https update site for the suite, with its own certificate authority; each test has its
// own temporary folder (TMPDIR) so the work folders it leaves can be counted.
class UpdateNetworkTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        site = new TempFolder;
        const auto d = site->path().string();
        run("cd " + shellQuote(d) +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
            " -keyout ca.key -out ca.pem -days 2 -subj /CN=kv-test-ca 2>&1"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key"
            " -out srv.csr -subj /CN=127.0.0.1 2>&1"
            " && printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext"
            " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
            " -out srv.pem -days 2 -extfile ext 2>&1");
        server = new QProcess;
        // Errors go straight to the test's own output, so the first line on standard output can be
        // read as the port.
        server->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server->start("python3", {QString(KV_SOURCE_DIR) + "/tests/updater/feed_server.py",
                                  QString::fromStdString(d), QString::fromStdString(d + "/srv.pem"),
                                  QString::fromStdString(d + "/srv.key")});
        ASSERT_TRUE(server->waitForReadyRead(60000));
        port = server->readLine().trimmed().toInt();
        ASSERT_GT(port, 0);
    }
    static void TearDownTestSuite() {
        // The server must be gone before its folder is deleted, as it serves from there.
        server->kill();
        server->waitForFinished();
        delete server;
        delete site;
    }

    void SetUp() override {
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        // The file marks that the server has begun to stall. One left by an earlier test would
        // make stalled() true too soon.
        fs::remove(site->path() / "stalled");
        network.tls = QSslConfiguration::defaultConfiguration();
        // The suite's authority is added to the system's, and only in this configuration, so a
        // test can take the trust away by going back to the default one.
        auto authorities = network.tls.caCertificates();
        authorities += QSslCertificate::fromPath(
            QString::fromStdString((site->path() / "ca.pem").string()), QSsl::Pem);
        network.tls.setCaCertificates(authorities);
    }
    void TearDown() override { ::unsetenv("TMPDIR"); }

    QUrl at(const std::string& path) const {
        return QUrl(QString("https://127.0.0.1:%1/%2").arg(port).arg(QString::fromStdString(path)));
    }

    static void publish(const std::string& name, const std::string& content) {
        writeText(site->path() / name, content);
    }

    // The kind becomes the first part of the path and selects how the server answers. The virtual
    // clock is not advanced here, so the updater's own time limit cannot end the fetch; the 60 s
    // are real time, a guard against a hang. The check is EXPECT because ASSERT cannot be used in
    // a function that returns a value.
    Result<FeedAnswer, UpdateError> fetch(const std::string& kind) {
        UpdateNetwork n = network;
        n.baseURL = at(kind + "/");
        std::optional<Result<FeedAnswer, UpdateError>> out;
        auto task = into(UpdateInstaller::fetchFeed(n, &clock.mainQueue()), &out);
        EXPECT_TRUE(pumpUntil([&] { return out.has_value(); }, std::chrono::seconds(60)));
        if (!out) return fail(UpdateError::other("no answer"));
        return std::move(*out);
    }

    // A download in progress. It must stay at one address until result is set, since both the task
    // and the progress callback write into it.
    struct Download {
        std::optional<Result<Prepared, UpdateError>> result;
        std::vector<double> progress;
        std::shared_ptr<UpdateCancel> cancel = std::make_shared<UpdateCancel>();
        QCoro::Task<> task;
    };

    void startDownload(Download& d, const std::string& path, std::int64_t size) {
        // The digest is a filler that does not match the published bodies. Downloads succeed with
        // it all the same, so at this stage it is the size that is checked.
        UpdateRelease release{"2.42", 42, {}, {}, path, std::string(64, 'a'), size, {}};
        d.task = into(UpdateInstaller::download(
                          network, &clock.mainQueue(), release, at(path),
                          [&d](double f) { d.progress.push_back(f); }, d.cancel),
                      &d.result);
    }

    Result<Prepared, UpdateError> download(const std::string& path, std::int64_t size) {
        Download d;
        startDownload(d, path, size);
        EXPECT_TRUE(pumpUntil([&] { return d.result.has_value(); }, std::chrono::seconds(60)));
        if (!d.result) return fail(UpdateError::other("no answer"));
        lastProgress = d.progress;
        return std::move(*d.result);
    }

    // Lists everything in the test's TMPDIR, plain files and links included, so an empty list
    // means that nothing at all was left.
    std::vector<std::string> workFolders() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp.path()))
            names.push_back(e.path().filename().string());
        return names;
    }

    bool stalled() const { return fs::exists(site->path() / "stalled"); }

    static inline TempFolder* site = nullptr;
    static inline QProcess* server = nullptr;
    static inline int port = 0;
    TempFolder tmp;
    kv::test::VirtualScheduler clock;
    UpdateNetwork network;
    std::vector<double> lastProgress;
};

const std::string kDigest(64, 'c');

// extra goes right after the schema, so it must begin with its own comma.
std::string feed(const std::string& extra = "") {
    return "{\"schema\": 1" + extra +
           ", \"latest\": {\"version\": \"2.42\", \"build\": 42, \"url\": \"dl/k.tar.xz\", "
           "\"sha256\": \"" +
           kDigest + "\", \"size\": 7}}";
}

TEST_F(UpdateNetworkTest, TheFeedAndWhatASiteCanAnswerInstead) {
    publish("linux.json", feed());
    publish("other.json", feed(", \"bundleIdentifier\": \"it.korvaline.other\""));
    auto ok = fetch("ok");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->feed.latest.build, 42);
    EXPECT_EQ(ok->url, at("ok/updates/linux.json"));
    // A redirected feed answers its final address, the base of a relative release address.
    auto moved = fetch("redirect");
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(moved->url, at("ok/updates/linux.json"));
    // The relative dl/k.tar.xz is resolved against the final address, so it lands under
    // ok/updates/ and not under redirect/.
    EXPECT_EQ(moved->feed.latest.downloadURL(moved->url), at("ok/updates/dl/k.tar.xz"));

    struct Case {
        std::string kind;
        Kind expected;
    };
    // What fails as an exchange, such as an error status, counts as network; a body that arrives
    // but is not an acceptable feed, or is too big, counts as invalidFeed.
    const Case cases[] = {
        {"tohttp", Kind::network},        {"s304", Kind::network},     {"s404", Kind::network},
        {"s500", Kind::network},          {"html", Kind::invalidFeed}, {"big", Kind::invalidFeed},
        {"bigstream", Kind::invalidFeed},
    };
    for (const auto& c : cases) {
        auto r = fetch(c.kind);
        ASSERT_FALSE(r) << c.kind;
        EXPECT_EQ(r.error().kind, c.expected) << c.kind;
    }
    // A feed for another program.
    publish("linux.json", feed(", \"bundleIdentifier\": \"it.korvaline.other\""));
    EXPECT_EQ(fetch("ok").error().kind, Kind::invalidFeed);
    // A version longer than any window line is refused, and the log will say why.
    std::string longVersion = feed();
    // The first 2.42 in the text is the version. It becomes 65 nines, one more than the limit of
    // 64.
    longVersion.replace(longVersion.find("2.42"), 4, std::string(65, '9'));
    publish("linux.json", longVersion);
    EXPECT_EQ(fetch("ok").error(),
              (UpdateError{Kind::invalidFeed, "versione lunga 65 byte, al massimo 64"}));
    // TLS is verified: without the site's authority the feed is unreachable.
    network.tls = QSslConfiguration::defaultConfiguration();
    // A good feed is put back first, so that the missing authority is the only thing left to fail.
    publish("linux.json", feed());
    EXPECT_EQ(fetch("ok").error().kind, Kind::network);
    // A private site's authority comes from the setting.
    ::setenv("KORVALINE_UPDATE_CA_FILE", (site->path() / "ca.pem").c_str(), 1);
    // The variable is read during this call: it is unset again before the fetch, which still
    // succeeds. fetch() replaces the base address, so the standard site is not contacted.
    network = UpdateNetwork::standard();
    ::unsetenv("KORVALINE_UPDATE_CA_FILE");
    EXPECT_TRUE(fetch("ok"));
}

TEST_F(UpdateNetworkTest, AStalledFeedGivesUpAfterThirtySeconds) {
    UpdateNetwork n = network;
    n.baseURL = at("stall/");
    std::optional<Result<FeedAnswer, UpdateError>> out;
    auto task = into(UpdateInstaller::fetchFeed(n, &clock.mainQueue()), &out);
    // The clock may move only once the request has reached the server; otherwise the 30 s would
    // not be measured against a stalled answer.
    ASSERT_TRUE(pumpUntil([&] { return stalled(); }, std::chrono::seconds(60)));
    clock.advance(std::chrono::seconds(29));
    // The result is ignored on purpose: 300 ms of real time give an ending that comes too early
    // the chance to show before the check.
    pumpUntil([&] { return out.has_value(); }, std::chrono::milliseconds(300));
    EXPECT_FALSE(out);
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(pumpUntil([&] { return out.has_value(); }));
    EXPECT_EQ(out->error().kind, Kind::network);
}

TEST_F(UpdateNetworkTest, DownloadsStreamIntoAPrivateFolderOfTheirOwn) {
    const std::string body(300000, 'k');
    publish("k.tar.xz", body);
    // Two downloads of the same release must not share a folder, so each can be discarded without
    // touching the other.
    auto a = download("ok/k.tar.xz", static_cast<std::int64_t>(body.size()));
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->archive, a->workDir / "Korvaline-42.tar.xz");
    EXPECT_EQ(a->workDir.parent_path(), tmp.path());
    EXPECT_TRUE(a->workDir.filename().string().starts_with("Korvaline-Update-"));
    EXPECT_EQ(fs::status(a->workDir).permissions(), fs::perms::owner_all);
    EXPECT_EQ(readText(a->archive), body);
    // A download only fetches the archive; no application is staged yet.
    EXPECT_FALSE(a->stagedApp);
    ASSERT_FALSE(lastProgress.empty());
    EXPECT_EQ(lastProgress.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(lastProgress.begin(), lastProgress.end()));
    auto b = download("ok/k.tar.xz", static_cast<std::int64_t>(body.size()));
    ASSERT_TRUE(b);
    EXPECT_NE(a->workDir, b->workDir);
    UpdateInstaller::discard(*a);
    UpdateInstaller::discard(*b);
    EXPECT_TRUE(workFolders().empty());
}

TEST_F(UpdateNetworkTest, AFailedDownloadLeavesNoFolder) {
    const std::string body(200000, 'k');
    publish("k.tar.xz", body);
    const auto size = static_cast<std::int64_t>(body.size());
    struct Case {
        std::string path;
        std::int64_t size;
        Kind expected;
    };
    // The rows share one TMPDIR, which is checked after each, so a folder left behind is blamed on
    // the row that left it. A wrong size is refused both when the announced length differs and
    // when the stream itself ends early or runs on.
    const Case cases[] = {
        {"s404/k.tar.xz", size, Kind::network},
        {"s206/k.tar.xz", size, Kind::network},
        {"ok/k.tar.xz", size + 1, Kind::corruptDownload},  // Content-Length is another size
        {"lengthplus/k.tar.xz", size, Kind::corruptDownload},
        {"longstream/k.tar.xz", size, Kind::corruptDownload},  // runs past the size
        {"shortstream/k.tar.xz", size, Kind::corruptDownload},
        {"tohttp/k.tar.xz", size, Kind::network},
        {"ok/k.tar.xz", kMaxReleaseSize + 1, Kind::invalidFeed},  // nothing asked of the site
    };
    for (const auto& c : cases) {
        auto r = download(c.path, c.size);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().kind, c.expected) << c.path;
        EXPECT_TRUE(workFolders().empty()) << c.path;
    }
}

TEST_F(UpdateNetworkTest, AStalledDownloadGivesUpAfterAMinuteWithoutDataOrWhenDismissed) {
    // Half of it is more than a minute's worth at the least average rate: only the wait without
    // data ends it.
    const std::int64_t size = 4 << 20;
    // Half of 4 MiB is 2097152 bytes. As this is more than the least rate asks for in 60 s, the
    // average is still good enough when the minute without data is up.
    ASSERT_GT(size / 2, UpdateInstaller::kMinDownloadRate * 60);
    publish("k.tar.xz", std::string(size, 'k'));
    for (const bool dismiss : {false, true}) {
        SCOPED_TRACE(dismiss ? "dismissed" : "stalled");
        // Both rounds run inside one test, so SetUp does not clear the mark between them.
        fs::remove(site->path() / "stalled");
        Download d;
        startDownload(d, "stallhalf/k.tar.xz", size);
        // Half the body in: the site stalls from there.
        ASSERT_TRUE(
            pumpUntil([&] { return stalled() && !d.progress.empty() && d.progress.back() == 0.5; },
                      std::chrono::seconds(60)));
        EXPECT_EQ(workFolders().size(), 1u);
        if (dismiss) {
            // The clock stands still in this round, so only the cancellation can end the download.
            d.cancel->cancel();
        } else {
            // After 59 s without data it must still be waiting; the one second more makes the
            // minute.
            clock.advance(std::chrono::seconds(59));
            pumpUntil([&] { return d.result.has_value(); }, std::chrono::milliseconds(300));
            EXPECT_FALSE(d.result);
            clock.advance(std::chrono::seconds(1));
        }
        ASSERT_TRUE(pumpUntil([&] { return d.result.has_value(); }));
        EXPECT_EQ(d.result->error().kind, dismiss ? Kind::cancelled : Kind::network);
        EXPECT_TRUE(workFolders().empty());
    }
}

TEST_F(UpdateNetworkTest, ADownloadThatOnlyTricklesGivesUpPastItsFirstSeconds) {
    const std::int64_t size = 200000;
    publish("k.tar.xz", std::string(size, 'k'));
    Download d;
    startDownload(d, "trickle/k.tar.xz", size);
    // A byte every 2 s: the minute without data never passes.
    auto byteThen2s = [&] {
        const auto seen = d.progress.size();
        EXPECT_TRUE(pumpUntil([&] { return d.progress.size() > seen; }, std::chrono::seconds(60)));
        clock.advance(std::chrono::seconds(2));
    };
    // The 14 and 15 steps below are counted for a grace of 30 s and must change with it.
    ASSERT_EQ(UpdateInstaller::kDownloadRateGrace, std::chrono::seconds(30));
    for (int i = 0; i < 14; ++i) byteThen2s();
    pumpUntil([&] { return d.result.has_value(); }, std::chrono::milliseconds(300));
    EXPECT_FALSE(d.result);  // 28 s: still within the first seconds
    // The fifteenth step reaches 30 s with about one byte for every 2 s, so the average rate is
    // now judged and found far too low.
    byteThen2s();
    ASSERT_TRUE(pumpUntil([&] { return d.result.has_value(); }));
    EXPECT_EQ(d.result->error().kind, Kind::network);
    EXPECT_TRUE(workFolders().empty());
}

TEST_F(UpdateNetworkTest, AtStartOnlyWorkFoldersOfOursThatNoRunHoldsAreRemoved) {
    publish("k.tar.xz", std::string(200000, 'k'));
    // This download is held halfway while the cleanup runs. Its folder has the same kind of name
    // as the leftovers, so it must be spared for being in use.
    Download live;
    startDownload(live, "stallhalf/k.tar.xz", 200000);
    ASSERT_TRUE(
        pumpUntil([&] { return stalled() && !live.progress.empty(); }, std::chrono::seconds(60)));
    std::vector<std::string> kept = workFolders();
    ASSERT_EQ(kept.size(), 1u);
    // What a crash left.
    fs::create_directories(tmp.path() / "Korvaline-Update-LEFT" / "mnt");
    writeText(tmp.path() / "Korvaline-Update-LEFT" / "Korvaline-42.tar.xz", "x");
    fs::create_directories(tmp.path() / "Korvaline-Update-EMPTY");
    // What is not ours, or not a folder of ours.
    const fs::path elsewhere = tmp.path() / "Other-Update-1";
    fs::create_directories(elsewhere);
    writeText(elsewhere / "keep", "x");
    // The link has a matching name but leads to a folder that is not ours. It must neither be
    // removed nor followed, and the keep file shows whether its target was touched.
    fs::create_directory_symlink(elsewhere, tmp.path() / "Korvaline-Update-LINK");
    writeText(tmp.path() / "Korvaline-Update-FILE", "x");
    for (const char* name : {"Korvaline-Update-LINK", "Korvaline-Update-FILE", "Other-Update-1"})
        kept.emplace_back(name);
    // Only root can give a folder to another user, so this case is left out in other runs. A
    // matching name is not enough: a folder owned by someone else stays.
    if (::getuid() == 0) {
        const auto foreign = tmp.path() / "Korvaline-Update-NOBODY";
        fs::create_directories(foreign);
        ASSERT_EQ(::lchown(foreign.c_str(), 65534, 65534), 0);
        kept.emplace_back(foreign.filename().string());
    }
    // Just the two leftovers count, the one with contents and the empty one.
    EXPECT_EQ(UpdateInstaller::removeLeftoverWorkFolders(), 2);
    EXPECT_THAT(workFolders(), testing::UnorderedElementsAreArray(kept));
    EXPECT_TRUE(fs::exists(elsewhere / "keep"));
    live.cancel->cancel();
    ASSERT_TRUE(pumpUntil([&] { return live.result.has_value(); }));
    // The download's own folder went with it; the others stay as they were.
    EXPECT_EQ(workFolders().size(), kept.size() - 1);
}

}  // namespace
}  // namespace kv::updater
