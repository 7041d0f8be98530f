/*
 * Drives updates of the app from check to quit. start() cleans up after the previous run on a work
 * queue, then schedules tick(), which calls check() when one is due. A found release goes into
 * available_, and install() takes it through performInstall(), afterDownload(), afterPrepare() and
 * finishInstall(), which spawns the helper, writes a marker and terminates. The marker is read at
 * the next start to tell whether the update worked. installTask_ names the current run, prepared_
 * keeps finished work for reuse, and asynchronous callbacks lock lifetime_ before they touch the
 * controller.
 */
#include "updater/update_controller.h"

#include "platform/json/json.h"
#include "platform/storage/storage.h"
#include "traversal/queue_release.h"
#include "updater/update_helper.h"

namespace kv::json {
template <>
struct Codec<updater::UpdateController::PendingMarker> {
    // The keys here and in decode() must stay the same: the marker is written by the build that
    // quits and read by the one that starts next, which may be a newer one.
    static Json encode(const updater::UpdateController::PendingMarker& m) {
        return ObjectWriter()
            .set("version", m.version)
            .set("build", m.build)
            .set("previousCopy", m.previousCopy)
            .take();
    }
    static updater::UpdateController::PendingMarker decode(const Json& j) {
        ObjectReader r(j);
        return {r.get<std::string>("version"), r.get<std::int64_t>("build"),
                r.optional<std::string>("previousCopy")};
    }
};
}  // namespace kv::json

namespace kv::updater {

namespace fs = std::filesystem;
using Kind = UpdateController::Phase::Kind;

// Gives the untranslated name for the log, while the user sees error.text(). Detail is added for
// two kinds only: an invalidFeed with detail "x" gives "invalidFeed (x)", and other gives the bare
// detail. The switch has no default, so compilers that warn about unhandled enumerators point out
// a new kind; "?" covers a value outside the enumeration.
std::string logName(const UpdateError& error) {
    switch (error.kind) {
        case UpdateError::Kind::unsupportedSystem:
            return "unsupportedSystem";
        case UpdateError::Kind::network:
            return "network";
        case UpdateError::Kind::invalidFeed:
            return error.detail.empty() ? "invalidFeed" : "invalidFeed (" + error.detail + ")";
        case UpdateError::Kind::notSignedLocally:
            return "notSignedLocally";
        case UpdateError::Kind::corruptDownload:
            return "corruptDownload";
        case UpdateError::Kind::diskImage:
            return "diskImage";
        case UpdateError::Kind::badSignature:
            return "badSignature";
        case UpdateError::Kind::helper:
            return "helper";
        case UpdateError::Kind::diskFull:
            return "diskFull";
        case UpdateError::Kind::cancelled:
            return "cancelled";
        case UpdateError::Kind::other:
            return error.detail;
    }
    return "?";
}

namespace {

// The start-up clean-up, on the work queue: it holds copies of what it needs, never the
// controller, and leaves its lines and notice for the main queue.
struct StartupCleanup {
    StartupCleanup(fs::path storage, Bundle bundle, UpdateOperations* operations)
        : storage(std::move(storage)), bundle(std::move(bundle)), operations(operations) {}

    void run() {
        handlePendingMarker();
        if (const int removed = operations->removeLeftoverWorkFolders(); removed > 0)
            lines.push_back("rimosse " + std::to_string(removed) +
                            " cartelle di lavoro di aggiornamenti interrotti");
    }

    void handlePendingMarker() {
        const fs::path file = storage / UpdateController::kMarkerFile;
        // No marker is the ordinary start, with no update behind it, so it returns without a log
        // line. The read is given a limit of 65536 bytes.
        auto bytes = readWholeFile(file, 64 * 1024);
        if (!bytes) return;
        // A marker that does not decode stays, as it was found.
        auto decoded = json::decode<UpdateController::PendingMarker>(*bytes);
        if (!decoded) return;
        const UpdateController::PendingMarker marker = *decoded;
        // A marker left in place is acted on again at the next start: its report repeats, and
        // the previous copy it names is gone by then (removing nothing does no harm).
        if (auto removed = operations->removePendingMarker(file); !removed)
            lines.push_back("indicatore dell'aggiornamento non rimosso: " +
                            removed.error().message);
        // The running build tells the outcome. With a marker for build 120, a start as 119 means
        // the update did not take, while 120 or anything later counts as done. Only the second
        // case deletes the previous copy; after a failure the folder named in the marker is left
        // alone.
        if (bundle.buildNumber() < marker.build) {
            lines.push_back("avvio dopo un aggiornamento non riuscito a " +
                            std::to_string(marker.build) + ": resta " + bundle.buildVersion());
            notice = UpdateController::Notice{
                UpdateController::Notice::Kind::error,
                "L'aggiornamento a Korvaline " + marker.version +
                    " non è riuscito: è rimasta la versione attuale. Dettagli in update.log."};
        } else {
            if (marker.previousCopy) removePreviousCopy(*marker.previousCopy);
            lines.push_back("avvio dopo l'aggiornamento: ora build " + bundle.buildVersion());
        }
    }

    void removePreviousCopy(const std::string& folder) {
        // The marker is the user's own file, but it names what gets deleted: only a staging
        // folder beside this very bundle.
        const fs::path path(folder);
        const auto& own = bundle.path();
        // The folder must be absolute, already in normal form, a direct sibling of the bundle and
        // named with the staging prefix. For a bundle at /Applications/App.app, a path like
        // /Applications/x/../y is refused because its normal form is /Applications/y, and
        // /Applications/x/y because its parent is not /Applications. A bundle without a path
        // refuses everything, since there is nothing to compare with.
        if (!own || !path.is_absolute() || path.lexically_normal() != path ||
            path.parent_path() != own->parent_path() ||
            !path.filename().string().starts_with(kStagingFolderPrefix)) {
            lines.push_back("versione precedente non rimossa: " + folder +
                            " non è una cartella di staging");
            return;
        }
        if (auto removed = removeTree(path); !removed) {
            lines.push_back("versione precedente non rimossa: " + removed.error().message);
            return;
        }
        lines.push_back("versione precedente rimossa: " + folder);
    }

    const fs::path storage;
    const Bundle bundle;
    // Borrowed, so the operations must outlive this run; the controller's destructor resets the
    // clean-up queue for that reason.
    UpdateOperations* const operations;
    // Filled on the work queue and read on the main queue only after run() has returned, so
    // neither this nor the notice needs a lock.
    std::vector<std::string> lines;
    std::optional<UpdateController::Notice> notice;
};

}  // namespace

// One run of the install flow. dismiss() cancels it and lets go; the flow's later steps see the
// cancel and end without touching a newer run.
struct UpdateController::InstallTask {
    UpdateRelease release;
    QUrl url;
    std::string teamID;
    // True when a session was active at install() and the user agreed to interrupt it, so that
    // finishInstall() does not ask a second time.
    bool sessionWasActive = false;
    bool cancelled = false;
    // Shared with the running download, so that cancelling it also works after installTask_ has
    // been reset.
    std::shared_ptr<UpdateCancel> network = std::make_shared<UpdateCancel>();
    // What the download gave, until the preparation takes it over: a preparation that fails
    // leaves its folder to the flow.
    std::optional<Prepared> downloaded;
};

// Automatic checks are on until the user has stored a choice. feedURL_ begins as the configured
// address and is replaced by the one each successful answer carries. Until start() supplies the
// real source, activeSession_ reports no session.
UpdateController::UpdateController(Environment env, QObject* parent)
    : QObject(parent), env_(std::move(env)), feedURL_(env_.feedURL) {
    automaticChecks_ = env_.defaults->boolValue(kAutomaticKey).value_or(true);
    lastCheck_ = env_.defaults->date(kLastCheckKey);
    activeSession_ = [] { return std::optional<std::string>(); };
}

// The order matters: lifetime_ ends first, so callbacks still queued find no controller and return
// before reaching members that are being torn down. The install in progress is cancelled next, and
// only then are the kept folders discarded.
UpdateController::~UpdateController() {
    lifetime_.end();
    if (env_.sleep) env_.sleep->setSleepHandler({});
    if (installTask_) {
        installTask_->cancelled = true;
        installTask_->network->cancel();
    }
    // A preparation still running, dismissed or not, has nobody left to take its result.
    quitting_->store(true);
    // Nobody would reuse a kept preparation after this run: its folders go now.
    if (prepared_) env_.operations->discard(*prepared_);
    // The clean-up still working uses the operations, which go after this.
    cleanup_.reset();
}

void UpdateController::log(const std::string& line) {
    appendLogAt(env_.storage / kLogFile, line, env_.scheduler->clock());
}

std::optional<std::string> UpdateController::peer() const {
    return activeSession_ ? activeSession_() : std::nullopt;
}

std::int64_t UpdateController::skippedBuild() const {
    return env_.defaults->integer(kSkippedKey).value_or(0);
}

// Skipping covers exactly one build: with 120 skipped, 120 is not offered but 121 is. With nothing
// stored, skippedBuild() gives 0.
bool UpdateController::offersRelease() const {
    return available_ && available_->build != skippedBuild();
}

// Like the two setters below, it returns early on an equal value, so changed() is emitted only for
// a real change, and it assigns before emitting so that listeners read the new state.
void UpdateController::setPhase(Phase p) {
    if (phase_ == p) return;
    phase_ = std::move(p);
    emit changed();
}

void UpdateController::setNotice(std::optional<Notice> n) {
    if (notice_ == n) return;
    notice_ = std::move(n);
    emit changed();
}

void UpdateController::setAvailable(std::optional<UpdateRelease> r) {
    if (available_ == r) return;
    available_ = std::move(r);
    emit changed();
}

// The new value applies to this run even if saving it fails; the failure is only logged. Turning
// checks on calls tick() at once, so an overdue check does not wait for the timer.
void UpdateController::setAutomaticChecks(bool on) {
    if (!env_.defaults->setBool(kAutomaticKey, on))
        log("impostazione non salvata: " + std::string(kAutomaticKey));
    if (automaticChecks_ != on) {
        automaticChecks_ = on;
        emit changed();
    }
    if (on) tick();
}

// An empty date removes the stored key, which makes isDue() true again, also after a restart.
void UpdateController::setLastCheck(std::optional<Date> date) {
    const bool saved =
        date ? env_.defaults->setDate(kLastCheckKey, *date) : env_.defaults->remove(kLastCheckKey);
    if (!saved) log("impostazione non salvata: " + std::string(kLastCheckKey));
    if (lastCheck_ != date) {
        lastCheck_ = date;
        emit changed();
    }
}

void UpdateController::start(ActiveSession activeSession) {
    activeSession_ = std::move(activeSession);
    emit changed();
    // A repeated call gets this far: it replaces the session source and notifies listeners, but
    // the clean-up, timer and sleep handler are set up once.
    if (started_) return;
    started_ = true;
    auto work = std::make_shared<StartupCleanup>(env_.storage, env_.bundle, env_.operations);
    cleanup_ = env_.scheduler->makeSerialQueue(std::string(kUpdateQueueLabel));
    Queue& main = env_.scheduler->mainQueue();
    std::weak_ptr<UpdateController*> weak = lifetime_;
    // The work object is shared by both closures, so its lines and notice survive the hop to the
    // main queue. If the controller has ended by then, they are dropped.
    cleanup_->post([work, &main, weak] {
        work->run();
        main.post([work, weak] {
            if (auto self = weak.lock(); self && *self)
                (*self)->afterCleanup(work->lines, std::move(work->notice));
        });
    });
    // Serves three triggers: the repeating timer, waking from sleep and one delayed first run.
    // Overlapping calls do no harm, because tick() decides for itself whether a check is due.
    auto tickIfAlive = [weak] {
        if (auto self = weak.lock(); self && *self) (*self)->tick();
    };
    timer_.start(main, kTickInterval, tickIfAlive);
    if (env_.sleep)
        env_.sleep->setSleepHandler([tickIfAlive](bool goingToSleep) {
            if (!goingToSleep) tickIfAlive();
        });
    main.postAfterContinuous(kFirstTick, tickIfAlive);
}

// Taking the queue out of cleanup_ is what lets later install() calls go straight to work. An
// install that waited for the clean-up starts here, unless it was dismissed meanwhile;
// waitingInstall_ is emptied first so that it can run only once.
void UpdateController::afterCleanup(const std::vector<std::string>& lines,
                                    std::optional<Notice> notice) {
    traversal::releaseOnItself(std::move(cleanup_));
    for (const auto& line : lines) log(line);
    if (notice) setNotice(std::move(notice));
    if (auto task = std::exchange(waitingInstall_, nullptr); task && !task->cancelled)
        performInstall(std::move(task));
}

void UpdateController::tick() {
    // An offer that check() held back during a session is shown once the session is over.
    // offersRelease() is asked again because the user may have skipped the build since then.
    if (presentWhenIdle_ && !peer() && offersRelease()) {
        presentWhenIdle_ = false;
        env_.presenter->showWindow();
    }
    if (!automaticChecks_ || !isDue()) return;
    // check() overwrites the phase and the notice, so an automatic one stays away while something
    // is running or the user is looking at the window.
    if (phase_.isBusy() || env_.presenter->isWindowVisible()) return;
    check(false);
}

bool UpdateController::isDue() const {
    if (!lastCheck_) return true;
    // With the six-hour interval, a check at 08:00 makes the next one due at 14:00. A negative
    // value means the clock was set back: a stored 15:00 read at 10:00 would otherwise block
    // checks until the clock caught up.
    const double elapsed = (env_.scheduler->clock().wallNow() - *lastCheck_).count();
    return elapsed >= kCheckInterval || elapsed < 0;
}

// Clears the old notice, then ends in one of four ways: failure, an installable release, a release
// that needs a newer system, or up to date. With the controller gone, the answer is dropped and
// done is not called.
void UpdateController::check(bool userInitiated, std::function<void()> done) {
    setPhase(Phase::of(Kind::checking));
    setNotice(std::nullopt);
    std::weak_ptr<UpdateController*> weak = lifetime_;
    env_.operations->fetchFeed(
        nullptr, [weak, userInitiated, done = std::move(done)](Result<FeedAnswer, UpdateError> r) {
            auto self = weak.lock();
            if (!self || !*self) return;
            UpdateController& c = **self;
            const Date now = c.env_.scheduler->clock().wallNow();
            // A failure leaves available_ alone, so a release found earlier stays on offer.
            if (!r) {
                // A failed automatic check counts, so the next one waits its six hours.
                if (!userInitiated) c.setLastCheck(now);
                c.setNotice(Notice{Notice::Kind::error, r.error().text()});
                c.log("controllo non riuscito: " + logName(r.error()));
            } else {
                const UpdateRelease& release = r->feed.latest;
                c.setLastCheck(now);
                // install() resolves the download address against this one.
                c.feedURL_ = r->url;
                const std::int64_t running = c.env_.bundle.buildNumber();
                if (running < release.build && release.isSupportedBySystem()) {
                    // A kept preparation belongs to the release offered until now. When the feed
                    // offers another, its folders are discarded; this has to precede
                    // setAvailable(), which overwrites the value compared.
                    if (c.available_ != release && c.prepared_) {
                        c.env_.operations->discard(*c.prepared_);
                        c.prepared_.reset();
                    }
                    c.setAvailable(release);
                    c.log("controllo: disponibile " + release.version + " (" +
                          std::to_string(release.build) + ")");
                    // A skipped build is offered only to a user who asks; a session holds it.
                    const bool offered = userInitiated || release.build != c.skippedBuild();
                    // Running 100 with 120 in the feed and 120 skipped, an automatic check records
                    // the release but opens nothing, while a user's check opens the window. An
                    // automatic find during a session only sets the flag that tick() looks at.
                    if (offered && !userInitiated && c.peer()) {
                        c.presentWhenIdle_ = true;
                    } else if (offered) {
                        c.env_.presenter->showWindow();
                    }
                } else if (running < release.build) {
                    const std::string version = release.minimumSystemVersion.value_or("?");
                    c.setAvailable(std::nullopt);
                    c.setNotice(Notice{Notice::Kind::error,
                                       UpdateError::unsupportedSystem(version).text()});
                    c.log("controllo: build " + std::to_string(release.build) +
                          " richiede il sistema " + version);
                } else {
                    c.setAvailable(std::nullopt);
                    c.setNotice(Notice{Notice::Kind::upToDate, {}});
                    c.log("controllo: aggiornato (feed build " + std::to_string(release.build) +
                          ", installata " + c.env_.bundle.buildVersion() + ")");
                }
            }
            // An install may have started while the feed was being fetched; its phase must not be
            // reset to idle. done comes last, so that it sees the final notice and release.
            if (c.phase_.kind == Kind::checking) c.setPhase(Phase::of(Kind::idle));
            if (done) done();
        });
}

void UpdateController::checkNow(bool showAlerts) {
    std::weak_ptr<UpdateController*> weak = lifetime_;
    check(true, [weak, showAlerts] {
        auto self = weak.lock();
        if (!self || !*self || !showAlerts) return;
        UpdateController& c = **self;
        // With a release on record there is no alert, since the window is where an offer is shown.
        // Otherwise the notice left by check() picks between the warning and the up-to-date
        // message.
        if (c.available_ || !c.notice_) return;
        if (c.notice_->kind == Notice::Kind::error) {
            c.env_.presenter->alert(UpdatePresenter::AlertStyle::warning,
                                    "Impossibile controllare gli aggiornamenti",
                                    c.notice_->message);
        } else {
            c.env_.presenter->alert(
                UpdatePresenter::AlertStyle::informational, "Korvaline è aggiornato.",
                "Hai l'ultima versione disponibile (" + c.env_.bundle.shortVersion() + " (" +
                    c.env_.bundle.buildVersion() + ")).");
        }
    });
}

// Cancels the run and forgets it, but leaves a busy phase as it is: endInstall() sets that to idle
// when the flow meets the cancel. The failed and manualInstall phases have no step left to do so
// and are reset here.
void UpdateController::dismiss() {
    if (installTask_) {
        installTask_->cancelled = true;
        installTask_->network->cancel();
        installTask_.reset();
        emit changed();
    }
    if (phase_.kind == Kind::failed || phase_.kind == Kind::manualInstall)
        setPhase(Phase::of(Kind::idle));
    env_.presenter->closeWindow();
}

// available_ stays set, so only the stored build number turns the offer off. offersRelease() reads
// that number, which is why changed() is emitted here even though no member changed.
void UpdateController::skipOffered() {
    if (available_ && !env_.defaults->setInteger(kSkippedKey, available_->build))
        log("impostazione non salvata: " + std::string(kSkippedKey));
    emit changed();
    dismiss();
}

void UpdateController::install() {
    if (!available_ || installTask_) return;
    // Copied because the question to the user below runs an event loop, in which a check could
    // replace available_. The team identifier and the address are checked before that question, so
    // nobody is asked to interrupt a session for an install that cannot begin.
    const UpdateRelease release = *available_;
    const auto teamID = env_.operations->ownTeamIdentifier();
    if (!teamID) {
        setPhase(Phase::failed(UpdateError::of(UpdateError::Kind::notSignedLocally).text()));
        return;
    }
    const auto url = release.downloadURL(feedURL_);
    if (!url) {
        setPhase(Phase::failed(UpdateError::of(UpdateError::Kind::invalidFeed).text()));
        return;
    }
    const auto name = peer();
    if (name && !env_.presenter->confirmInterruption(*name)) return;
    // The question above ran a nested event loop: another install may have begun meanwhile.
    if (installTask_) return;
    auto task = std::make_shared<InstallTask>();
    task->release = release;
    task->url = *url;
    task->teamID = *teamID;
    task->sessionWasActive = name.has_value();
    installTask_ = task;
    emit changed();
    // The clean-up sweeps work folders and reads the marker: no download or marker before it ends.
    if (cleanup_) {
        // installTask_ is already set, so a second install() is refused and dismiss() can cancel
        // the run while it waits. If it is dismissed and started again, the new task replaces the
        // old one here.
        waitingInstall_ = std::move(task);
        return;
    }
    performInstall(task);
}

void UpdateController::performInstall(std::shared_ptr<InstallTask> task) {
    // A preparation kept from an earlier run is reused only for an equal release whose archive is
    // still on disk; otherwise everything is downloaded again.
    if (prepared_ && prepared_->release == task->release && pathExists(prepared_->archive)) {
        finishInstall(task, *prepared_);
        return;
    }
    setPhase(Phase::downloading(0));
    log("download di " + task->url.toString(QUrl::FullyEncoded).toStdString());
    std::weak_ptr<UpdateController*> weak = lifetime_;
    env_.operations->download(
        task->release, task->url,
        [weak, task](double fraction) {
            auto self = weak.lock();
            if (!self || !*self) return;
            UpdateController& c = **self;
            // A report that comes after the download ended, or from a cancelled run, is late.
            if (c.installTask_ != task || c.phase_.kind != Kind::downloading) return;
            c.setPhase(Phase::downloading(fraction));
        },
        task->network,
        [weak, task](Result<Prepared, UpdateError> r) {
            if (auto self = weak.lock(); self && *self) (*self)->afterDownload(task, std::move(r));
        });
}

void UpdateController::afterDownload(std::shared_ptr<InstallTask> task,
                                     Result<Prepared, UpdateError> result) {
    // A cancel can arrive after the download has already succeeded, so the result may hold a
    // folder that needs discarding.
    if (task->cancelled || (!result && result.error().kind == UpdateError::Kind::cancelled)) {
        if (result) env_.operations->discard(*result);
        endInstall(task);
        return;
    }
    if (!result) {
        failInstall(task, result.error());
        return;
    }
    task->downloaded = *result;
    setPhase(Phase::of(Kind::verifying));
    std::weak_ptr<UpdateController*> weak = lifetime_;
    // The preparation is handed quitting_, not the task's cancel: a dismissed run lets it finish
    // so the result can be kept, and only the end of the controller raises the flag.
    env_.operations->prepare(
        *result, task->teamID,
        [weak](std::string line) {
            if (auto self = weak.lock(); self && *self) (*self)->log(line);
        },
        quitting_,
        [weak, task](Result<Prepared, UpdateError> r) {
            if (auto self = weak.lock(); self && *self) (*self)->afterPrepare(task, std::move(r));
        });
}

// A successful result is stored in prepared_ even for a cancelled task, so the next install of
// that release skips the download. The older preparation is discarded only if its work folder
// differs, or the new result's own folder would go with it.
void UpdateController::afterPrepare(std::shared_ptr<InstallTask> task,
                                    Result<Prepared, UpdateError> result) {
    if (!result) {
        if (task->downloaded) env_.operations->discard(*task->downloaded);
        if (task->cancelled) {
            endInstall(task);
            return;
        }
        failInstall(task, result.error());
        return;
    }
    // The preparation ran to its end whatever happened meanwhile; it is kept for a later install.
    if (prepared_ && prepared_->workDir != result->workDir) env_.operations->discard(*prepared_);
    prepared_ = *result;
    emit changed();
    if (task->cancelled) {
        endInstall(task);
        return;
    }
    finishInstall(task, *result);
}

// Takes its own copy because prepared_ is reset on the way while the marker still needs the
// folders. Without a staged app the archive is opened for the user to install by hand, and
// prepared_ keeps it on disk meanwhile.
void UpdateController::finishInstall(std::shared_ptr<InstallTask> task, Prepared prepared) {
    if (!prepared.stagedApp) {
        setPhase(Phase::of(Kind::manualInstall));
        endInstall(task);
        env_.presenter->openFile(prepared.archive);
        return;
    }
    // Covers a session that began after install() was called. A refusal keeps prepared_, so a
    // later attempt can return here without downloading.
    if (!task->sessionWasActive) {
        if (auto name = peer(); name && !env_.presenter->confirmInterruption(*name)) {
            if (installTask_ == task) setPhase(Phase::of(Kind::idle));
            endInstall(task);
            return;
        }
        // Dismissed while the question was up.
        if (task->cancelled) {
            endInstall(task);
            return;
        }
    }
    setPhase(Phase::of(Kind::installing));
    auto spawned = env_.operations->spawnHelper(prepared, task->teamID, env_.storage / kLogFile);
    if (!spawned) {
        failInstall(task, spawned.error());
        return;
    }
    // The helper owns the folders now: they are not discarded at exit.
    prepared_.reset();
    // Written only once the helper has started: a marker left by a failed spawn would be reported
    // at the next start as a failed update.
    writePendingMarker(task->release, prepared);
    log("helper avviato: chiusura per installare " + task->release.version + " (" +
        std::to_string(task->release.build) + ")");
    std::weak_ptr<UpdateController*> weak = lifetime_;
    env_.scheduler->mainQueue().postAfterContinuous(kQuitDelay, [weak, task] {
        auto self = weak.lock();
        if (!self || !*self) return;
        UpdateController& c = **self;
        c.endInstall(task);
        // The helper is already waiting for this process: the quit goes ahead even if the
        // window was dismissed meanwhile, or the helper would give up and the marker lie.
        c.env_.presenter->terminate();
    });
}

// Discards the kept preparation, so a retry begins with a new download. The failure is shown only
// if no newer run has taken over the phase.
void UpdateController::failInstall(std::shared_ptr<InstallTask> task, const UpdateError& error) {
    log("installazione non riuscita: " + logName(error));
    if (prepared_) {
        env_.operations->discard(*prepared_);
        prepared_.reset();
    }
    if (installTask_ == task || !installTask_) setPhase(Phase::failed(error.text()));
    endInstall(task);
}

// A dismissed run finds installTask_ already empty and sets its leftover busy phase to idle,
// sparing checking, which belongs to check(). If a newer run is set, neither branch applies and
// its state stays untouched. For the current run only the task is cleared; the phase remains what
// the caller set.
void UpdateController::endInstall(const std::shared_ptr<InstallTask>& task) {
    if (task->cancelled && installTask_ == nullptr) {
        // The flow meets its cancel: back to idle unless a newer run already moved on.
        if (phase_.isBusy() && phase_.kind != Kind::checking) setPhase(Phase::of(Kind::idle));
    }
    if (installTask_ == task) {
        installTask_.reset();
        emit changed();
    }
}

void UpdateController::writePendingMarker(const UpdateRelease& release, const Prepared& prepared) {
    std::optional<std::string> previous;
    // The next start deletes this folder as the previous copy if the update took, provided it
    // passes the checks in removePreviousCopy().
    if (prepared.stagingDir) previous = prepared.stagingDir->string();
    auto bytes = json::encode(PendingMarker{release.version, release.build, previous});
    if (!bytes) return;
    // Mode 0600 lets only the owner read and write the file. A failed write is logged and the
    // install goes on; the next start then has no outcome to report and no previous copy to
    // remove.
    if (auto written = writeFileAtomically(env_.storage / kMarkerFile, *bytes, 0600); !written)
        log("indicatore dell'aggiornamento non scritto: " + written.error().message);
}

}  // namespace kv::updater
