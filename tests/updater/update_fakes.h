/*
 * Stands in for the controller's operations, window and system sleep. Asynchronous steps store
 * their callbacks in queues and finish when a test calls them; the remaining calls return at once
 * with whatever the public fields say. Answered feed requests leave their queue, whereas downloads
 * and preparations stay, so the size of `feeds` counts open requests and the others count all
 * requests since the last clear.
 */
#pragma once

// The controller's steps and presenter as tests drive them: every step completes when the test
// says so, every question is answered as the test chose.

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "updater/update_controller.h"

namespace kv::updater {

namespace fs = std::filesystem;

// The address is relative, for build 42 dl/Korvaline-42.tar.xz, so the controller must resolve it
// against the feed's address. The checksum has the length of a SHA-256 in hex but matches no real
// archive; nothing here verifies it.
inline UpdateRelease release(std::int64_t build, std::string version = "2.0") {
    UpdateRelease r;
    r.version = std::move(version);
    r.build = build;
    r.url = "dl/Korvaline-" + std::to_string(build) + ".tar.xz";
    r.sha256 = std::string(64, 'a');
    r.size = 100;
    return r;
}

// Steps that complete when the test says so.
class FakeOperations final : public UpdateOperations {
  public:
    void fetchFeed(std::shared_ptr<UpdateCancel>, Done<FeedAnswer> done) override {
        feeds.push_back(std::move(done));
    }
    void download(const UpdateRelease& r, const QUrl& url, std::function<void(double)> progress,
                  std::shared_ptr<UpdateCancel> cancel, Done<Prepared> done) override {
        downloads.push_back({r, url, std::move(progress), std::move(cancel), std::move(done)});
    }
    // The braces fill Prepare in the order of its fields, where `done` comes before `stop`, unlike
    // in the parameter list.
    void prepare(const Prepared& p, const std::string& teamID, std::function<void(std::string)> log,
                 StopFlag stop, Done<Prepared> done) override {
        prepares.push_back({p, teamID, std::move(log), std::move(done), std::move(stop)});
    }
    Result<void, UpdateError> spawnHelper(const Prepared& p, const std::string&,
                                          const fs::path& logFile) override {
        // Recorded before the failure is returned, so `spawned` counts attempts, including failed
        // ones.
        spawned.push_back(p);
        helperLog = logFile;
        if (spawnFails) return fail(UpdateError::of(UpdateError::Kind::helper));
        return {};
    }
    // Notes the folder without deleting it.
    void discard(const Prepared& p) override { discarded.push_back(p.workDir.string()); }
    int removeLeftoverWorkFolders() override {
        ++leftoverSweeps;
        // Runs inside the sweep, so a test can check which queue it is on.
        if (duringSweep) duringSweep();
        return leftovers;
    }
    Result<void, StorageError> removePendingMarker(const fs::path& file) override {
        if (markerStays) return fail(*markerStays);
        // Really deletes the marker, since tests look for the file afterwards.
        return removeTree(file);
    }
    std::optional<std::string> ownTeamIdentifier() override { return teamID; }

    void answerFeed(Result<FeedAnswer, UpdateError> r) {
        ASSERT_FALSE(feeds.empty());
        // Taken off the queue before it is called, because the callback may lead to a new request
        // that joins the same queue. The oldest request is answered first.
        auto done = std::move(feeds.front());
        feeds.pop_front();
        done(std::move(r));
    }
    void answerFeed(const UpdateRelease& r) {
        answerFeed(FeedAnswer{UpdateFeed{1, {}, r}, QUrl("https://u.example/updates/linux.json")});
    }

    struct Download {
        UpdateRelease release;
        QUrl url;
        std::function<void(double)> progress;
        std::shared_ptr<UpdateCancel> cancel;
        Done<Prepared> done;
    };
    struct Prepare {
        Prepared input;
        std::string teamID;
        std::function<void(std::string)> log;
        Done<Prepared> done;
        StopFlag stop;
    };
    std::deque<Done<FeedAnswer>> feeds;
    std::deque<Download> downloads;
    std::deque<Prepare> prepares;
    std::vector<Prepared> spawned;
    std::vector<std::string> discarded;
    fs::path helperLog;
    std::optional<std::string> teamID = "key";
    bool spawnFails = false;
    int leftoverSweeps = 0;
    int leftovers = 0;
    std::function<void()> duringSweep;
    std::optional<StorageError> markerStays;  // the marker's removal fails so
};

class FakePresenter final : public UpdatePresenter {
  public:
    // The window then counts as open until closeWindow() or the test resets it, and automatic
    // checks pause for that long.
    void showWindow() override {
        ++shown;
        visible = true;
    }
    void closeWindow() override { visible = false; }
    bool isWindowVisible() const override { return visible; }
    void alert(AlertStyle style, const std::string& message, const std::string& info) override {
        // Joined with " | " so that one comparison covers both texts.
        alerts.push_back({style, message + " | " + info});
    }
    bool confirmInterruption(const std::string& peer) override {
        asked.push_back(peer);
        return confirm;
    }
    void openFile(const fs::path& file) override { opened.push_back(file.string()); }
    // Counts only; the test process carries on, and a repeated quit would show.
    void terminate() override { ++terminated; }

    int shown = 0;
    bool visible = false;
    std::vector<std::pair<AlertStyle, std::string>> alerts;
    std::vector<std::string> asked;
    bool confirm = true;
    std::vector<std::string> opened;
    int terminated = 0;
};

class FakeSleep final : public session::SystemSleep {
  public:
    // The slot belongs to the test and must outlive this object.
    explicit FakeSleep(std::function<void(bool)>* slot) : slot_(slot) {}
    std::unique_ptr<session::SleepHold> preventIdleSleep(const std::string&) override {
        return nullptr;
    }
    std::unique_ptr<session::SleepHold> delaySleep(const std::string&) override { return nullptr; }
    // A later controller's handler replaces the earlier one in the shared slot.
    void setSleepHandler(std::function<void(bool)> handler) override {
        *slot_ = std::move(handler);
    }

  private:
    std::function<void(bool)>* slot_;
};

}  // namespace kv::updater
