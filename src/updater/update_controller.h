#pragma once

// The self-updater's one model object, in both roles: when the feed is read, whether a release
// found there is offered and when, and the install flow that downloads, checks and stages it and
// quits for the install helper. Main thread only; the program makes one and hands it to the
// update window, the menus and the preferences.

#include <QObject>
#include <QUrl>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults/user_defaults.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/time.h"
#include "platform/session/system_sleep.h"
#include "platform/storage/storage.h"
#include "updater/bundle.h"
#include "updater/update_error.h"
#include "updater/update_installer.h"
#include "updater/update_release.h"

namespace kv::updater {

// The installer's steps as the controller runs them; every completion comes on the main queue.
// The program's run the real ones (liveUpdateOperations), tests their own.
class UpdateOperations {
  public:
    template <class T>
    using Done = std::function<void(Result<T, UpdateError>)>;

    virtual ~UpdateOperations() = default;
    virtual void fetchFeed(std::shared_ptr<UpdateCancel> cancel, Done<FeedAnswer> done) = 0;
    // `progress` gets fractions on the main queue; a cancel ends it with Kind::cancelled.
    virtual void download(const UpdateRelease& release, const QUrl& url,
                          std::function<void(double)> progress,
                          std::shared_ptr<UpdateCancel> cancel, Done<Prepared> done) = 0;
    // Off the main thread; `log` lines reach the main queue. Setting `stop` ends it at its next
    // chunk, its folders removed (the program quitting).
    virtual void prepare(const Prepared& prepared, const std::string& teamID,
                         std::function<void(std::string)> log, StopFlag stop,
                         Done<Prepared> done) = 0;
    virtual Result<void, UpdateError> spawnHelper(const Prepared& prepared,
                                                  const std::string& teamID,
                                                  const std::filesystem::path& logFile) = 0;
    virtual void discard(const Prepared& prepared) = 0;
    // These two block: the controller calls them on its work queue at start, never on the main
    // thread. The work folders an earlier run left behind (a crash, a kill) removed; how many.
    virtual int removeLeftoverWorkFolders() = 0;
    // The pending marker, once read, removed; nothing there is a success.
    virtual Result<void, StorageError> removePendingMarker(const std::filesystem::path& file) = 0;
    virtual std::optional<std::string> ownTeamIdentifier() = 0;
};

// What the controller shows and asks outside its model: the update window, modal alerts,
// opening a file, quitting. The program binds them to its widgets and its quit path.
class UpdatePresenter {
  public:
    enum class AlertStyle { warning, informational };

    virtual ~UpdatePresenter() = default;
    virtual void showWindow() = 0;
    virtual void closeWindow() = 0;
    virtual bool isWindowVisible() const = 0;
    // Brings the application forward and waits for the user's answer.
    virtual void alert(AlertStyle style, const std::string& message,
                       const std::string& informative) = 0;
    virtual bool confirmInterruption(const std::string& peer) = 0;
    virtual void openFile(const std::filesystem::path& file) = 0;
    // The application's normal quit path.
    virtual void terminate() = 0;
};

std::unique_ptr<UpdateOperations> liveUpdateOperations(Scheduler& scheduler, UpdateNetwork network);

class UpdateController : public QObject {
    Q_OBJECT

  public:
    struct Phase {
        enum class Kind {
            idle,
            checking,
            downloading,
            verifying,
            installing,
            manualInstall,
            failed
        };
        Kind kind = Kind::idle;
        double fraction = 0;  // downloading
        std::string message;  // failed

        static Phase of(Kind k) { return {k, 0, {}}; }
        static Phase downloading(double f) { return {Kind::downloading, f, {}}; }
        static Phase failed(std::string text) { return {Kind::failed, 0, std::move(text)}; }
        // No check starts and the install button is off while busy.
        bool isBusy() const {
            return kind == Kind::checking || kind == Kind::downloading || kind == Kind::verifying ||
                   kind == Kind::installing;
        }
        bool operator==(const Phase&) const = default;
    };

    struct Notice {
        enum class Kind { error, upToDate };
        Kind kind = Kind::upToDate;
        std::string message;  // error
        bool operator==(const Notice&) const = default;
    };

    // The version a launch expects after quitting to install, and the staging folder where the
    // helper leaves the replaced copy: the new version's first start removes it.
    struct PendingMarker {
        std::string version;
        std::int64_t build = 0;
        std::optional<std::string> previousCopy;
    };

    using ActiveSession = std::function<std::optional<std::string>()>;

    struct Environment {
        Scheduler* scheduler = nullptr;
        UserDefaults* defaults = nullptr;
        UpdateOperations* operations = nullptr;
        UpdatePresenter* presenter = nullptr;
        // The running copy's version and build.
        Bundle bundle;
        // Where the pending marker and "update.log" live.
        std::filesystem::path storage;
        // Wake from sleep ticks; none for a machine without logind.
        std::unique_ptr<session::SystemSleep> sleep;
        QUrl feedURL;
    };

    static constexpr const char* kAutomaticKey = "automaticUpdates";
    static constexpr const char* kLastCheckKey = "lastUpdateCheck";
    static constexpr const char* kSkippedKey = "skippedUpdateBuild";
    static constexpr const char* kMarkerFile = "update-pending.json";
    static constexpr const char* kLogFile = "update.log";
    static constexpr Duration kTickInterval = std::chrono::seconds(60);
    static constexpr Duration kFirstTick = std::chrono::seconds(20);
    static constexpr double kCheckInterval = 21600;  // seconds
    static constexpr Duration kQuitDelay = std::chrono::milliseconds(400);

    explicit UpdateController(Environment env, QObject* parent = nullptr);
    ~UpdateController() override;

    // Takes the peer-naming closure on every call; the first also starts the ticks (every 60 s,
    // on wake, once 20 s after start) and, on the work queue, reads and removes the pending
    // marker, the previous copy it names and work folders an earlier run left; what that finds
    // is logged and shown from the main queue. An install waits until that is done.
    void start(ActiveSession activeSession);
    void tick();
    bool isDue() const;
    // Reads the feed and decides the offer; `done` runs when the check ended.
    void check(bool userInitiated, std::function<void()> done = {});
    // A user's check; with alerts, the outcome when there is nothing to offer.
    void checkNow(bool showAlerts);
    // "Più tardi", skip and the window's close: ends a running install, leaves the offer.
    void dismiss();
    void install();
    // The window's skip button: remembers the offered build and dismisses.
    void skipOffered();

    const Phase& phase() const { return phase_; }
    const std::optional<UpdateRelease>& available() const { return available_; }
    const std::optional<Notice>& notice() const { return notice_; }
    bool automaticChecks() const { return automaticChecks_; }
    void setAutomaticChecks(bool on);
    const std::optional<Date>& lastCheck() const { return lastCheck_; }
    void setLastCheck(std::optional<Date> date);
    std::int64_t skippedBuild() const;
    // Whether the menu offers the release (an offer the user skipped is not).
    bool offersRelease() const;
    const Bundle& bundle() const { return env_.bundle; }
    bool isInstalling() const { return installTask_ != nullptr; }
    bool hasPreparation() const { return prepared_.has_value(); }
    const QUrl& feedURL() const { return feedURL_; }

  signals:
    // Any observed property changed.
    void changed();

  private:
    struct InstallTask;

    void setPhase(Phase p);
    void setNotice(std::optional<Notice> n);
    void setAvailable(std::optional<UpdateRelease> r);
    void log(const std::string& line);
    std::optional<std::string> peer() const;
    void performInstall(std::shared_ptr<InstallTask> task);
    void afterDownload(std::shared_ptr<InstallTask> task, Result<Prepared, UpdateError> result);
    void afterPrepare(std::shared_ptr<InstallTask> task, Result<Prepared, UpdateError> result);
    void finishInstall(std::shared_ptr<InstallTask> task, Prepared prepared);
    void failInstall(std::shared_ptr<InstallTask> task, const UpdateError& error);
    void endInstall(const std::shared_ptr<InstallTask>& task);
    void writePendingMarker(const UpdateRelease& release, const Prepared& prepared);
    void afterCleanup(const std::vector<std::string>& lines, std::optional<Notice> notice);

    Environment env_;
    Phase phase_;
    std::optional<UpdateRelease> available_;
    std::optional<Notice> notice_;
    bool automaticChecks_ = true;
    std::optional<Date> lastCheck_;
    ActiveSession activeSession_;
    RepeatingTimer timer_;
    bool started_ = false;
    bool presentWhenIdle_ = false;
    std::shared_ptr<InstallTask> installTask_;
    // The start-up clean-up's queue while it works; letting it go waits for the work, which uses
    // the operations.
    std::shared_ptr<Queue> cleanup_;
    // An install asked for during the clean-up.
    std::shared_ptr<InstallTask> waitingInstall_;
    std::optional<Prepared> prepared_;
    // Set when the controller goes away; a dismissed preparation runs on until then, to be kept.
    StopFlag quitting_ = std::make_shared<std::atomic<bool>>(false);
    QUrl feedURL_;
    // Completions hold the controller weakly: they may come after it is gone.
    Lifetime<UpdateController> lifetime_{this};
};

// The error as update.log names it: an update error by its kind, another by its text.
std::string logName(const UpdateError& error);

}  // namespace kv::updater
