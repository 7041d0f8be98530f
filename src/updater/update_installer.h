#pragma once

// The updater's mechanical steps, without state of their own: reading the feed, downloading a
// release's archive into a private work folder, checking and staging it beside the installed
// copy, and clean-up. The controller decides when each runs.

#include <qcoro/qcorotask.h>
#include <QSslConfiguration>
#include <QUrl>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/queue.h"
#include "platform/runtime/result.h"
#include "updater/update_error.h"
#include "updater/update_release.h"

namespace kv::updater {

// The updater's file work off the main thread: the preparation and the start-up clean-up.
inline constexpr std::string_view kUpdateQueueLabel = "korvaline.update";

// A downloaded release on its way to installation; the controller owns it between steps.
struct Prepared {
    UpdateRelease release;
    std::filesystem::path archive;  // workDir / "Korvaline-<build>.tar.xz"
    std::filesystem::path workDir;  // private (0700); also receives the install plan
    std::optional<std::filesystem::path> stagedApp;   // the verified new bundle, ready to swap
    std::optional<std::filesystem::path> stagingDir;  // the folder holding stagedApp
};

// Where the feed is and which certificate authorities its server may use. TLS is always
// verified; tests add their own authority to `tls`.
struct UpdateNetwork {
    QUrl baseURL;
    QSslConfiguration tls;
    // updateBaseURL() and the system's authorities, plus the PEM file named by
    // KORVALINE_UPDATE_CA_FILE when set (a private update site).
    static UpdateNetwork standard();
};

struct FeedAnswer {
    UpdateFeed feed;
    QUrl url;  // where the feed was read from, after redirects: the base of a relative release url
};

// Lets the owner stop a request in flight (the update window being dismissed). Main thread.
class UpdateCancel {
  public:
    void cancel();
    bool isCancelled() const { return cancelled_; }
    // The operation in flight registers how to stop it; cleared when it ends.
    void setAbort(std::function<void()> abort) { abort_ = std::move(abort); }

  private:
    bool cancelled_ = false;
    std::function<void()> abort_;
};

using LogLine = std::function<void(const std::string&)>;

// Set from another thread to stop work off the main thread (the program quitting); checked
// between chunks.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// What an archive may make the updater read and write. Before the signed manifest is trusted
// only these absolute bounds hold; the unpacking writes nothing the manifest does not list, at
// the size it lists. Tests lower the bounds and stand in for write(2) to fill the disk.
struct StagingOptions {
    std::int64_t maxUnpackedBytes = std::int64_t{2} << 30;  // all files of the archive together
    std::size_t maxEntries = 100'000;
    std::size_t maxName = 4096;            // one path or link target, in bytes
    std::size_t maxNamesTotal = 16 << 20;  // all paths and link targets together
    const std::atomic<bool>* stop = nullptr;
    std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
};

class UpdateInstaller {
  public:
    using Prepared = kv::updater::Prepared;

    static constexpr std::int64_t kMaxFeedSize = 1 << 20;
    static constexpr std::chrono::seconds kFeedTimeout{30};
    static constexpr std::chrono::seconds kDownloadIdleTimeout{60};
    // Past its first 30 s, a download must have brought 32 KiB for every second so far: a site
    // that trickles is left at 30 s, and one that keeps the pace has sent its whole size by the
    // time that size takes at this rate.
    static constexpr std::chrono::seconds kDownloadRateGrace{30};
    static constexpr std::int64_t kMinDownloadRate = 32 * 1024;  // bytes per second

    // The feed at network.baseURL + "updates/linux.json", fetched on the main thread with the
    // 30 s limit measured on `timers`. network for a failed request, a status other than 200, a
    // redirect to plain http, or a cancel; invalidFeed for a body over 1 MiB or one that is not
    // an acceptable feed for this program.
    static QCoro::Task<Result<FeedAnswer, UpdateError>> fetchFeed(
        UpdateNetwork network, Queue* timers, std::shared_ptr<UpdateCancel> cancel = {});

    // The release's archive streamed into a new private work folder. `progress` gets fractions
    // (0 to 1) on the main thread, then 1.0 once the file is in place. invalidFeed for a release
    // that is not valid (a size over kMaxReleaseSize among them); network for transport failures
    // and statuses other than 200 (and, on `timers`, 60 s without data or an average under
    // kMinDownloadRate past kDownloadRateGrace); corruptDownload when the body runs past the
    // release's size or announces another length; cancelled for a cancel; other when the work
    // folder cannot be made. A failure leaves no work folder.
    static QCoro::Task<Result<Prepared, UpdateError>> download(
        UpdateNetwork network, Queue* timers, UpdateRelease release, QUrl url,
        std::function<void(double)> progress, std::shared_ptr<UpdateCancel> cancel = {});

    // Removes the work folder and the staging folder; never follows links; reports nothing.
    static void discard(const Prepared& prepared);
    // Removes the work folders in the temporary folder that no running copy holds (left by a
    // crash or a kill): only folders of this user named as ours, never through a link. How many.
    static int removeLeftoverWorkFolders();

    // Checks the downloaded archive (size, digest, entries, signature: nothing is written before
    // the signature and every entry are proven), stages the new bundle beside the installed one
    // and verifies the staged copy again. Runs on a "korvaline.update" queue of `scheduler`;
    // `log` is called there. Without an install target the answer has no stagedApp (manual
    // installation). invalidFeed for a build not above the installed one (the target's, else the
    // running bundle's), before the archive is read; diskFull when the disk fills while staging;
    // cancelled when `stop` is set, and then the work and staging folders are gone: nobody is
    // left to discard them.
    static QCoro::Task<Result<Prepared, UpdateError>> prepare(Scheduler* scheduler,
                                                              Prepared prepared, std::string teamID,
                                                              LogLine log, StopFlag stop = {});
    // The same, blocking, with the target and expected identifier given.
    static Result<Prepared, UpdateError> prepareNow(
        const Prepared& prepared, const std::string& teamID, const std::string& bundleID,
        const std::optional<std::filesystem::path>& target, const LogLine& log,
        const StagingOptions& options = {});

    // The running bundle when it can be replaced in place: a "*.app" folder, on a writable
    // filesystem, in a folder the user can write, itself writable.
    static std::optional<std::filesystem::path> installTarget();
    static std::optional<std::filesystem::path> installTargetFor(
        const std::filesystem::path& bundle);

    // 64 lower-case hexadecimal digits; other with the failure's text when unreadable,
    // cancelled when `stop` is set.
    static Result<std::string, UpdateError> sha256Hex(const std::filesystem::path& file,
                                                      const std::atomic<bool>* stop = nullptr);
};

}  // namespace kv::updater
