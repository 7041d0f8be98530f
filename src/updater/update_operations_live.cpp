// The controller's steps over the installer's coroutines.

#include <qcoro/qcorotask.h>

#include "updater/update_controller.h"
#include "updater/update_helper.h"
#include "updater/update_verifier.h"

namespace kv::updater {

namespace {

// Runs the step to its end whatever its caller does meanwhile and hands the result on; the
// frame holds the step's coroutine until then.
template <class T>
QCoro::Task<> forward(QCoro::Task<Result<T, UpdateError>> step, UpdateOperations::Done<T> done) {
    // Both parameters are taken by value and so live in this frame; a reference would dangle once
    // the caller has returned and the step is still suspended.
    auto result = co_await step;
    // The one place where a step reports back, for success and failure alike.
    done(std::move(result));
}

class LiveOperations final : public UpdateOperations {
  public:
    // The scheduler is kept by reference and must outlive this object and the steps it has
    // started. Each request gets its own copy of the network settings.
    LiveOperations(Scheduler& scheduler, UpdateNetwork network)
        : scheduler_(scheduler), network_(std::move(network)) {}

    void fetchFeed(std::shared_ptr<UpdateCancel> cancel, Done<FeedAnswer> done) override {
        (void)forward(
            UpdateInstaller::fetchFeed(network_, &scheduler_.mainQueue(), std::move(cancel)),
            std::move(done));
    }
    // The coroutine starts running inside this call, so a failure before its first wait, such as
    // an early cancel or a work folder that cannot be made, calls `done` before download returns.
    void download(const UpdateRelease& release, const QUrl& url,
                  std::function<void(double)> progress, std::shared_ptr<UpdateCancel> cancel,
                  Done<Prepared> done) override {
        (void)forward(UpdateInstaller::download(network_, &scheduler_.mainQueue(), release, url,
                                                std::move(progress), std::move(cancel)),
                      std::move(done));
    }
    // `prepared` and `teamID` are copied into the coroutine, so the caller's objects may go while
    // the work is still running. `done` is called on the main queue, where the step resumes.
    void prepare(const Prepared& prepared, const std::string& teamID,
                 std::function<void(std::string)> log, StopFlag stop,
                 Done<Prepared> done) override {
        Queue* main = &scheduler_.mainQueue();
        // The installer logs on its own queue; the controller's log is a main-thread one.
        LogLine onMain = [main, log = std::move(log)](const std::string& line) {
            // The line is copied into the posted job because the reference is good only during the
            // call, while the job runs later on the main queue.
            main->post([log, line] { log(line); });
        };
        (void)forward(UpdateInstaller::prepare(&scheduler_, prepared, teamID, std::move(onMain),
                                               std::move(stop)),
                      std::move(done));
    }
    // Unlike the steps above it answers directly: success means the helper process was started,
    // not that the installation is done.
    Result<void, UpdateError> spawnHelper(const Prepared& prepared, const std::string& teamID,
                                          const std::filesystem::path& logFile) override {
        return spawnInstallHelper(prepared, teamID, logFile);
    }
    void discard(const Prepared& prepared) override { UpdateInstaller::discard(prepared); }
    int removeLeftoverWorkFolders() override {
        return UpdateInstaller::removeLeftoverWorkFolders();
    }
    Result<void, StorageError> removePendingMarker(const std::filesystem::path& file) override {
        return removeTree(file);
    }
    std::optional<std::string> ownTeamIdentifier() override {
        return UpdateVerifier::ownTeamIdentifier();
    }

  private:
    Scheduler& scheduler_;
    UpdateNetwork network_;
};

}  // namespace

// The returned object refers to `scheduler` without owning it, so the caller keeps the scheduler
// alive at least as long.
std::unique_ptr<UpdateOperations> liveUpdateOperations(Scheduler& scheduler,
                                                       UpdateNetwork network) {
    return std::make_unique<LiveOperations>(scheduler, std::move(network));
}

}  // namespace kv::updater
