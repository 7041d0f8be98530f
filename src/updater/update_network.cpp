// The network side of the updater and the hop of the staging work to its own queue.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QUuid>

#include <cerrno>
#include <coroutine>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/storage/storage.h"
#include "traversal/queue_release.h"
#include "updater/bundle.h"
#include "updater/update_helper.h"
#include "updater/update_installer.h"

namespace kv::updater {
namespace {

std::string errnoText(int e) { return std::strerror(e); }  // NOLINT(concurrency-mt-unsafe)

QNetworkRequest makeRequest(const QUrl& url, const QSslConfiguration& tls) {
    QNetworkRequest request(url);
    // Always the server's current answer: nothing from a local cache, nothing stored.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("Cache-Control", "no-cache");
    request.setRawHeader("Pragma", "no-cache");
    // Redirects are followed, never from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(10);
    // Zero turns off Qt's own transfer timeout, leaving TimeLimit and RateFloor as the ones that
    // end a slow request.
    request.setTransferTimeout(0);  // the limits run on the scheduler
    QSslConfiguration verified = tls;
    // Set on a copy after the caller's configuration is taken over, so a configuration with peer
    // checks turned off cannot carry that into a request.
    verified.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(verified);
    return request;
}

// Aborts the reply once `limit` passes; `touch` starts the wait again, which makes it a limit
// on the time without data.
class TimeLimit {
  public:
    // The wait starts with construction, so a server that never answers is covered as well as one
    // that falls silent later.
    TimeLimit(Queue* timers, std::chrono::seconds limit, QNetworkReply* reply)
        : timers_(timers), limit_(limit), reply_(reply), expired_(std::make_shared<bool>(false)) {
        touch();
    }
    TimeLimit(const TimeLimit&) = delete;
    TimeLimit& operator=(const TimeLimit&) = delete;
    ~TimeLimit() { handle_.cancel(); }
    void touch() {
        handle_.cancel();
        // The closure holds the guarded reply pointer and the shared flag rather than `this`. A
        // timer that fires after the reply has ended or been deleted changes nothing.
        handle_ = timers_->postAfter(limit_, [reply = reply_, expired = expired_] {
            if (!reply || reply->isFinished()) return;
            *expired = true;
            // The flag is set before the abort, so code that runs once the reply finishes already
            // sees the request as expired.
            reply->abort();
        });
    }
    bool expired() const { return *expired_; }

  private:
    Queue* timers_;
    std::chrono::seconds limit_;
    QPointer<QNetworkReply> reply_;
    std::shared_ptr<bool> expired_;
    TimerHandle handle_;
};

// Aborts the reply once, past the first seconds, it has brought less than the least average
// rate: a site that sends a byte now and then starts the wait without data again each time.
class RateFloor {
  public:
    // Keeps a reference to the caller's byte count, which must therefore outlive this object; in
    // download `written` is declared first for that reason.
    RateFloor(Queue* timers, QNetworkReply* reply, const std::int64_t& received)
        : reply_(reply), received_(received) {
        // The callback captures `this`, which is why copying is ruled out. `timer_` is the last
        // member and so the first destroyed, before the fields check() reads.
        timer_.start(*timers, std::chrono::seconds(1), [this] { check(); });
    }
    RateFloor(const RateFloor&) = delete;
    RateFloor& operator=(const RateFloor&) = delete;
    bool expired() const { return expired_; }

  private:
    void check() {
        ++seconds_;
        if (!reply_ || reply_->isFinished()) {
            timer_.stop();
            return;
        }
        // Ticks stand for seconds. Up to tick 29 nothing is judged; at tick 30 the count must have
        // reached 30 * 32,768 = 983,040 bytes, at tick 60 twice that. It is an average since the
        // start, so an early burst can carry a later slow stretch.
        if (seconds_ < UpdateInstaller::kDownloadRateGrace.count() ||
            received_ >= UpdateInstaller::kMinDownloadRate * seconds_)
            return;
        expired_ = true;
        timer_.stop();
        reply_->abort();
    }

    QPointer<QNetworkReply> reply_;
    const std::int64_t& received_;
    std::int64_t seconds_ = 0;
    bool expired_ = false;
    RepeatingTimer timer_;
};

// 0 stands for no HTTP status yet, as before the headers arrive or when the connection failed, so
// a comparison with 200 fails in those cases too.
int statusOf(QNetworkReply* reply) {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? status.toInt() : 0;
}

// Waits for the reply's end and resumes from the event loop, never inside the signal: an abort
// from a handler or a timer finishes the reply on the spot, and the coroutine then deletes it.
class Finished {
  public:
    explicit Finished(QNetworkReply* reply) : reply_(reply) {}
    // A reply that has already finished will not emit the signal again, so suspending on it would
    // wait for ever.
    bool await_ready() const { return reply_->isFinished(); }
    void await_suspend(std::coroutine_handle<> h) {
        QObject::connect(
            reply_, &QNetworkReply::finished, reply_, [h] { h.resume(); },
            static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    }
    void await_resume() const {}

  private:
    QNetworkReply* reply_;
};

// Runs `work` on an update queue of its own and resumes the coroutine on the main queue.
template <class R>
class OnUpdateQueue {
  public:
    // `work` runs on the other thread while the coroutine is suspended, so what it refers to may
    // live in the coroutine's frame. This object must stay there too, because the posted job
    // writes into it.
    OnUpdateQueue(Scheduler* scheduler, std::function<R()> work)
        : scheduler_(scheduler), work_(std::move(work)) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        auto queue = scheduler_->makeSerialQueue(std::string(kUpdateQueueLabel));
        Queue* raw = queue.get();
        Queue* main = &scheduler_->mainQueue();
        // The job keeps its own copy of the queue handle, as the local one ends with
        // await_suspend. `mutable` lets it move that copy out at the end.
        raw->post([this, h, main, queue]() mutable {
            // The result is stored before the resumption is posted to the main queue, so
            // await_resume finds it filled and needs no lock.
            result_.emplace(work_());
            traversal::releaseOnItself(std::move(queue), *main, [h] { h.resume(); });
        });
    }
    R await_resume() { return std::move(*result_); }

  private:
    Scheduler* scheduler_;
    std::function<R()> work_;
    std::optional<R> result_;
};

// The work folders this process uses, each held open with a lock: a start-up of another run
// removes only folders nobody holds.
std::mutex heldMutex;
std::map<std::string, int>& heldFolders() {
    static std::map<std::string, int> held;
    return held;
}

// The descriptor stays open for as long as the folder is in use, because closing it drops the
// lock. A failed open is ignored: the work goes on with the folder unheld.
void holdWorkFolder(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // A folder just made is nobody else's; a failed lock only leaves it open to the sweep.
    (void)::flock(fd, LOCK_EX | LOCK_NB);
    const std::lock_guard lock(heldMutex);
    // If the path is already held, the first descriptor stays in the map and the new one is closed
    // rather than leaked.
    if (auto [it, added] = heldFolders().emplace(dir.string(), fd); !added) ::close(fd);
}

void removeWorkFolder(const std::filesystem::path& dir) {
    std::error_code ec;
    // remove_all removes links themselves, never what they point to.
    std::filesystem::remove_all(dir, ec);
    // The descriptor is closed only after the removal, so the lock still covers the folder while
    // its contents disappear. A folder that was never held simply has no entry here.
    const std::lock_guard lock(heldMutex);
    if (auto it = heldFolders().find(dir.string()); it != heldFolders().end()) {
        ::close(it->second);
        heldFolders().erase(it);
    }
}

}  // namespace

void UpdateCancel::cancel() {
    // The flag goes first because the abort ends the reply, and the waiting coroutine then reads
    // the flag to tell a cancel from other failures. With no operation registered only the flag is
    // set.
    cancelled_ = true;
    if (auto abort = std::move(abort_)) abort();
}

UpdateNetwork UpdateNetwork::standard() {
    UpdateNetwork n{updateBaseURL(), QSslConfiguration::defaultConfiguration()};
    const char* extra = std::getenv("KORVALINE_UPDATE_CA_FILE");  // NOLINT(concurrency-mt-unsafe)
    // Unset and empty both mean no extra file. The certificates are added to the default
    // authorities, not put in their place.
    if (extra && *extra) {
        auto authorities = n.tls.caCertificates();
        authorities += QSslCertificate::fromPath(QString::fromLocal8Bit(extra), QSsl::Pem);
        n.tls.setCaCertificates(authorities);
    }
    return n;
}

QCoro::Task<Result<FeedAnswer, UpdateError>> UpdateInstaller::fetchFeed(
    UpdateNetwork network, Queue* timers, std::shared_ptr<UpdateCancel> cancel) {
    using Kind = UpdateError::Kind;
    // Resolved as a relative reference, so the base path needs its trailing slash: "/app/" gives
    // "/app/updates/linux.json", while "/app" gives "/updates/linux.json".
    const QUrl url = network.baseURL.resolved(QUrl(QStringLiteral("updates/linux.json")));
    QNetworkAccessManager manager;
    QNetworkRequest request = makeRequest(url, network.tls);
    request.setRawHeader("Accept", "application/json");
    QNetworkReply* reply = manager.get(request);
    // Detached from the manager so that `owned` is the reply's one owner. Being declared after
    // `owned`, the time limit is destroyed, and its timer cancelled, before the reply goes.
    reply->setParent(nullptr);
    std::unique_ptr<QNetworkReply> owned(reply);
    QByteArray body;
    bool tooLarge = false;
    TimeLimit limit(timers, kFeedTimeout, reply);
    if (cancel)
        cancel->setAbort([r = QPointer<QNetworkReply>(reply)] {
            if (r) r->abort();
        });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
        limit.touch();
        body += reply->readAll();
        // Checked as data arrives, so an endless body is cut off instead of filling memory.
        if (body.size() > kMaxFeedSize) {
            tooLarge = true;
            reply->abort();
        }
    });
    co_await Finished(reply);
    if (cancel) cancel->setAbort({});
    // The handlers capture locals of this coroutine by reference, so they are detached before
    // those go out of scope.
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    // Tested ahead of the reply's error, because the abort for size leaves an error of its own
    // that would otherwise be reported as a network failure.
    if (tooLarge) co_return fail(UpdateError::of(Kind::invalidFeed));
    if (reply->error() != QNetworkReply::NoError || limit.expired() ||
        (cancel && cancel->isCancelled()))
        co_return fail(UpdateError::of(Kind::network));
    body += reply->readAll();
    // The limit is applied again because the last read may have added bytes that no readyRead
    // handler counted.
    if (body.size() > kMaxFeedSize) co_return fail(UpdateError::of(Kind::invalidFeed));
    // The scheme is that of the final address after redirects, so a base address on plain http is
    // refused here as well.
    if (statusOf(reply) != 200 || reply->url().scheme() != "https")
        co_return fail(UpdateError::of(Kind::network));
    auto feed =
        acceptFeed(std::string_view(body.constData(), static_cast<std::size_t>(body.size())),
                   Bundle::main().identifier());
    if (!feed) co_return fail(UpdateError{Kind::invalidFeed, feed.error()});
    co_return FeedAnswer{std::move(*feed), reply->url().isEmpty() ? url : reply->url()};
}

QCoro::Task<Result<Prepared, UpdateError>> UpdateInstaller::download(
    UpdateNetwork network, Queue* timers, UpdateRelease release, QUrl url,
    std::function<void(double)> progress, std::shared_ptr<UpdateCancel> cancel) {
    using Kind = UpdateError::Kind;
    // Asked before anything is created, so a cancel that came early leaves no folder to remove.
    if (cancel && cancel->isCancelled()) co_return fail(UpdateError::of(Kind::cancelled));
    // The size bounds the file and the time the transfer may take.
    if (auto problem = release.problem())
        co_return fail(UpdateError{Kind::invalidFeed, std::move(*problem)});
    const std::filesystem::path workDir =
        std::filesystem::path(QDir::tempPath().toStdString()) /
        (std::string(kWorkFolderPrefix) +
         QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString());
    // A new folder of our own: mkdir fails rather than adopt a name someone else prepared.
    if (::mkdir(workDir.c_str(), 0700) != 0)
        co_return fail(UpdateError::other("Impossibile creare la cartella " + workDir.string() +
                                          ": " + errnoText(errno)));
    // Locked right after it is made, to keep short the time in which another run's sweep could
    // take it for a leftover.
    holdWorkFolder(workDir);
    // mkdir's mode is reduced by the process umask; chmod sets exactly 0700 whatever that was.
    if (::chmod(workDir.c_str(), 0700) != 0) {
        const int e = errno;
        removeWorkFolder(workDir);
        co_return fail(UpdateError::other("Impossibile creare la cartella " + workDir.string() +
                                          ": " + errnoText(e)));
    }
    const auto name = "Korvaline-" + std::to_string(release.build) + ".tar.xz";
    const auto archive = workDir / name;
    // The archive's final name appears only once the file is complete and flushed; until then the
    // data sits under ".part".
    const auto partial = workDir / (name + ".part");
    // The way out of failures from here on: it deletes the work folder, partial file included,
    // before handing back the error.
    auto failWith = [&](UpdateError e) -> Result<Prepared, UpdateError> {
        removeWorkFolder(workDir);
        return fail(std::move(e));
    };
    // O_EXCL refuses an existing file. Once this succeeds there is no return before the close
    // after the transfer, so the descriptor is not leaked.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        co_return failWith(UpdateError::other("Impossibile scrivere " + partial.string() + ": " +
                                              errnoText(errno)));

    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.get(makeRequest(url, network.tls));
    reply->setParent(nullptr);
    std::unique_ptr<QNetworkReply> owned(reply);
    std::optional<UpdateError> stopped;
    std::int64_t written = 0;
    TimeLimit limit(timers, kDownloadIdleTimeout, reply);
    // Data now and then is not enough: the transfer keeps a pace too.
    RateFloor pace(timers, reply, written);
    const std::int64_t expected = release.size;
    auto stop = [&](UpdateError e) {
        // The first reason wins. The abort makes the reply end in an error too, which must not
        // hide why it was stopped.
        if (!stopped) stopped = std::move(e);
        reply->abort();
    };
    if (cancel)
        cancel->setAbort([r = QPointer<QNetworkReply>(reply)] {
            if (r) r->abort();
        });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // A wrong announced length ends the transfer before the body is fetched. Other statuses
        // are left out, since an error page has a length of its own.
        if (statusOf(reply) == 200 && length.isValid() && length.toLongLong() != expected)
            stop(UpdateError::of(Kind::corruptDownload));
    });
    // Streams what arrived into the file; stops the transfer past the announced size.
    auto consume = [&] {
        if (stopped) return;
        if (statusOf(reply) != 200) {
            stop(UpdateError::of(Kind::network));
            return;
        }
        const QByteArray chunk = reply->readAll();
        // Judged before writing: with 1,000 bytes expected and 900 written, a chunk of 200 stops
        // the transfer and none of it reaches the file.
        if (written + chunk.size() > expected) {
            stop(UpdateError::of(Kind::corruptDownload));
            return;
        }
        const char* p = chunk.constData();
        qsizetype left = chunk.size();
        // write may take only part of the chunk, so the loop goes on from where it ended. A return
        // of 0 is reported as a full disk, because errno is not set then.
        while (left > 0) {
            const ssize_t n = ::write(fd, p, static_cast<std::size_t>(left));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                stop(UpdateError::other("Impossibile scrivere " + partial.string() + ": " +
                                        errnoText(n < 0 ? errno : ENOSPC)));
                return;
            }
            p += n;
            left -= n;
            written += n;
        }
        if (progress && !chunk.isEmpty())
            progress(static_cast<double>(written) / static_cast<double>(expected));
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
        limit.touch();
        consume();
    });
    co_await Finished(reply);
    if (cancel) cancel->setAbort({});
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    // After a clean end the reply may still hold unread bytes. It goes through the same checks, so
    // an answer without a body but with a status other than 200 is caught too.
    if (reply->error() == QNetworkReply::NoError) consume();
    const bool synced = ::fsync(fd) == 0;
    const int syncErrno = errno;
    const bool closed = ::close(fd) == 0;
    // The order decides which error is reported: a cancel first, then the recorded stop reason,
    // then transport failures. The first two also leave an error on the reply and would otherwise
    // look like network trouble.
    if (cancel && cancel->isCancelled()) co_return failWith(UpdateError::of(Kind::cancelled));
    if (stopped) co_return failWith(*stopped);
    if (reply->error() != QNetworkReply::NoError || limit.expired() || pace.expired() ||
        statusOf(reply) != 200 || reply->url().scheme() != "https")
        co_return failWith(UpdateError::of(Kind::network));
    // Too much data was stopped earlier, so this catches a body that ended short.
    if (written != expected) co_return failWith(UpdateError::of(Kind::corruptDownload));
    if (!synced || !closed)
        co_return failWith(UpdateError::other("Impossibile scrivere " + partial.string() + ": " +
                                              errnoText(synced ? errno : syncErrno)));
    // Renamed after the flush and the close have succeeded, within one folder, so the final name
    // does not stand for half-written data.
    if (::rename(partial.c_str(), archive.c_str()) != 0)
        co_return failWith(UpdateError::other("Impossibile scrivere " + archive.string() + ": " +
                                              errnoText(errno)));
    if (progress) progress(1.0);
    co_return Prepared{std::move(release), archive, workDir, std::nullopt, std::nullopt};
}

void UpdateInstaller::discard(const Prepared& prepared) {
    std::error_code ec;
    // remove_all removes links themselves, never what they point to.
    if (!prepared.workDir.empty()) removeWorkFolder(prepared.workDir);
    if (prepared.stagingDir) std::filesystem::remove_all(*prepared.stagingDir, ec);
}

int UpdateInstaller::removeLeftoverWorkFolders() {
    const std::filesystem::path temp(QDir::tempPath().toStdString());
    std::error_code ec;
    int removed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(temp, ec)) {
        const auto& path = entry.path();
        if (!path.filename().string().starts_with(kWorkFolderPrefix)) continue;
        // A folder of this user's, as it is: a link or someone else's folder stays.
        struct stat named {};
        // lstat looks at the entry itself, so a link fails the folder test whatever it points to.
        if (::lstat(path.c_str(), &named) != 0 || !S_ISDIR(named.st_mode) ||
            named.st_uid != ::getuid())
            continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened {};
        // Held by a running copy (its download or its kept preparation): not a leftover.
        const bool leftover = ::fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev &&
                              opened.st_ino == named.st_ino && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        // The descriptor, and with it the lock, is kept until the removal is over.
        if (leftover && removeTree(path)) ++removed;
        ::close(fd);
    }
    return removed;
}

QCoro::Task<Result<Prepared, UpdateError>> UpdateInstaller::prepare(Scheduler* scheduler,
                                                                    Prepared prepared,
                                                                    std::string teamID, LogLine log,
                                                                    StopFlag stop) {
    // The target and identifier are read here, before the hop, and the job on the update queue
    // works with these values.
    const auto target = installTarget();
    const auto bundleID = Bundle::main().identifierOrDefault();
    StagingOptions options;
    options.stop = stop.get();
    // The closure refers to this coroutine's parameters and locals, which stay in its frame until
    // the hop resumes. That includes `stop`, whose shared ownership keeps the raw pointer in
    // `options` valid.
    OnUpdateQueue<Result<Prepared, UpdateError>> hop(
        scheduler, [&] { return prepareNow(prepared, teamID, bundleID, target, log, options); });
    co_return co_await hop;
}

}  // namespace kv::updater
