/*
 * Turns desktop entry files and open windows into lists of RemoteApp, and starts an entry's
 * program on request. Disk scans go through Shared::installed, which caches one immutable list;
 * allApps and launch run it on scanQueue_ and then post to the main queue, where windows are read
 * and programs started. matchEntry ties a running process to its entry, which lets allApps leave
 * out installed applications that already run and lets launch raise a window instead of starting a
 * second process. A scan result that reaches the main queue after the catalog is gone is dropped,
 * and done is not called.
 */
#include "host/app_catalog.h"

#include <unistd.h>

#include <QCollator>
#include <QProcess>
#include <QStringList>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "host/icon_theme.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// A variable set to an empty string counts as unset, so an empty XDG_DATA_DIRS still gives the
// standard folders.
std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

// Empty parts are dropped: "/a::/b:" gives "/a" and "/b". An empty data folder would otherwise
// turn into the relative path "applications", looked up in the working directory.
std::vector<std::string> splitColon(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ':'))
        if (!item.empty()) out.push_back(item);
    return out;
}

std::string lower(std::string s) {
    // The unsigned char parameter matters: std::tolower is undefined for the negative values a
    // plain char can have in UTF-8 text.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads up to limit bytes without asking for the size first, since files under /proc report a size
// of zero. A longer file is cut silently, and absent means only that the file could not be opened.
std::optional<std::string> readFile(const fs::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data(limit, '\0');
    in.read(data.data(), static_cast<std::streamsize>(limit));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

// Every "*.desktop" file under one applications folder, with its id, in name order.
std::vector<std::pair<std::string, fs::path>> desktopFiles(const fs::path& root) {
    std::vector<std::pair<std::string, fs::path>> out;
    std::error_code ec;
    // With an error code nothing is thrown: a missing applications folder just leaves the loop
    // unentered and the result empty.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        // Files directly in the root have depth 0, so depths 0 to 8 are taken. Anything deeper is
        // skipped and not descended into, which bounds the walk.
        if (it.depth() > 8) {
            it.disable_recursion_pending();
            continue;
        }
        const fs::path& p = it->path();
        if (p.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
        out.emplace_back(desktop::desktopFileId(p.lexically_relative(root).string()), p);
    }
    // Directory order is unspecified. Sorting by path makes it repeatable which file comes first,
    // and so which one wins if two files in a folder yield the same id.
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    return out;
}

// What a process says about itself: the file it runs and the name it was started under.
struct ProcessNames {
    std::string exe;
    std::string argv0;
};

// Either name stays empty when /proc cannot be read, for instance because the process has ended,
// so callers must not treat an empty name as a match. The two can differ, as when a program is
// started through a symbolic link.
ProcessNames processNames(std::int32_t pid) {
    ProcessNames names;
    const std::string dir = "/proc/" + std::to_string(pid);
    std::error_code ec;
    const fs::path exe = fs::read_symlink(dir + "/exe", ec);
    if (!ec) names.exe = baseName(exe.string());
    // Arguments in cmdline are separated by NUL bytes, so the text before the first one is the
    // name the process was started under.
    if (auto cmdline = readFile(dir + "/cmdline", 4096))
        names.argv0 = baseName(cmdline->substr(0, cmdline->find('\0')));
    return names;
}

// Returns 0 when the parent cannot be read, which ends the climb in isSelfOrDescendant.
std::int32_t parentPid(std::int32_t pid) {
    auto stat = readFile("/proc/" + std::to_string(pid) + "/stat", 1024);
    if (!stat) return 0;
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return 0;
    // After the name come the state and the parent: "12 (a) b) S 7" leaves " S 7", which gives 7.
    std::istringstream fields(stat->substr(close + 1));
    std::string state;
    std::int32_t ppid = 0;
    fields >> state >> ppid;
    return ppid;
}

// Climbs from pid towards the root through parentPid. With 30 a child of 20 and 20 a child of 10,
// asking about 30 and 10 succeeds on the third check. The climb stops at process 1, at an
// unreadable parent or after 32 checks, so it ends even if processes change meanwhile.
bool isSelfOrDescendant(std::int32_t pid, std::int32_t ancestor) {
    for (int depth = 0; depth < 32 && pid > 1; ++depth) {
        if (pid == ancestor) return true;
        pid = parentPid(pid);
    }
    return false;
}

// The program an entry runs, for matching processes to entries.
std::string programName(const desktop::DesktopEntry& entry) {
    auto args = desktop::execArguments(entry);
    if (args.ok()) return baseName(args->front());
    return entry.tryExec ? baseName(*entry.tryExec) : std::string();
}

// Each pass covers the whole list before the next begins, so stronger evidence in a late entry
// beats weaker evidence in an early one. The result points into installed and is valid only as
// long as that list.
const AppCatalog::Installed* matchEntry(const std::vector<AppCatalog::Installed>& installed,
                                        const std::vector<const AppWindow*>& windows,
                                        std::int32_t pid) {
    // The window class the entry declares, then an id named after the class, then the program.
    for (const auto& item : installed) {
        if (!item.entry.startupWMClass) continue;
        for (const AppWindow* w : windows)
            if (*item.entry.startupWMClass == w->className ||
                *item.entry.startupWMClass == w->instanceName)
                return &item;
    }
    for (const auto& item : installed) {
        const std::string id = lower(item.entry.id);
        // An id "org.example.viewer" gives the tail "viewer". Without a dot, rfind returns npos,
        // adding 1 wraps to 0, and the tail is the whole id.
        const std::string tail = id.substr(id.rfind('.') + 1);
        for (const AppWindow* w : windows) {
            for (const std::string& cls : {lower(w->className), lower(w->instanceName)}) {
                // An entry that declares a window class had its chance in the first pass, so here
                // it can match only by its full id, not by the looser tail. Empty class names are
                // skipped, as they say nothing.
                if (!cls.empty() && (cls == id || (!item.entry.startupWMClass && cls == tail)))
                    return &item;
            }
        }
    }
    // Reached only when no class matched, so /proc is not read for windows that identify
    // themselves.
    const ProcessNames names = processNames(pid);
    for (const auto& item : installed) {
        const std::string program = programName(item.entry);
        if (!program.empty() && (program == names.exe || program == names.argv0)) return &item;
    }
    return nullptr;
}

// Takes the first line with the key, whatever section it is in, and strips blanks and quotes
// around the value. An unreadable file or a missing key gives an empty string, for which
// fromProcess has a default.
std::string themeFromGtkSettings(const std::string& configHome) {
    std::ifstream in(configHome + "/gtk-3.0/settings.ini");
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        key.erase(std::remove_if(key.begin(), key.end(), ::isspace), key.end());
        if (key != "gtk-icon-theme-name") continue;
        std::string value = line.substr(eq + 1);
        value.erase(0, value.find_first_not_of(" \t\"'"));
        value.erase(value.find_last_not_of(" \t\r\"'") + 1);
        return value;
    }
    return {};
}

}  // namespace

CatalogEnvironment CatalogEnvironment::fromProcess() {
    CatalogEnvironment env;
    const std::string home = envOr("HOME", "");
    // The user's own folder has to come first: the scan gives an id to the first folder that holds
    // it.
    env.dataDirs.push_back(envOr("XDG_DATA_HOME", home + "/.local/share"));
    for (auto& d : splitColon(envOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share")))
        env.dataDirs.push_back(d);
    if (!home.empty()) env.iconBaseDirs.push_back(home + "/.icons");
    for (const auto& d : env.dataDirs) env.iconBaseDirs.push_back(d + "/icons");
    env.pixmapDirs = {"/usr/share/pixmaps"};
    env.currentDesktops = splitColon(envOr("XDG_CURRENT_DESKTOP", ""));
    // The nesting follows the POSIX precedence for messages: LC_ALL, then LC_MESSAGES, then LANG.
    std::string locale = envOr("LC_ALL", envOr("LC_MESSAGES", envOr("LANG", "")));
    env.locales = desktop::localeVariants(locale);
    env.iconTheme = themeFromGtkSettings(envOr("XDG_CONFIG_HOME", home + "/.config"));
    if (env.iconTheme.empty()) env.iconTheme = "Adwaita";
    return env;
}

void sortByName(std::vector<RemoteApp>& apps) {
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(apps.begin(), apps.end(), [&](const RemoteApp& a, const RemoteApp& b) {
        return collator.compare(QString::fromStdString(a.name), QString::fromStdString(b.name)) < 0;
    });
}

struct AppCatalog::Shared {
    explicit Shared(CatalogEnvironment e) : env(std::move(e)) {}
    InstalledList installed(const Clock& clock);

    // Being const, it can be read by several scans at once without the mutex.
    const CatalogEnvironment env;
    std::mutex mutex;  // guards the cache below
    std::optional<ContinuousTime> scannedAt;
    InstalledList list;
};

AppCatalog::AppCatalog(Scheduler& scheduler, std::shared_ptr<AppWindows> windows,
                       CatalogEnvironment env)
    : scheduler_(scheduler),
      windows_(std::move(windows)),
      shared_(std::make_shared<Shared>(std::move(env))),
      scanQueue_(scheduler.makeSerialQueue("korvaline.apps")) {}

AppCatalog::~AppCatalog() = default;

AppCatalog::InstalledList AppCatalog::Shared::installed(const Clock& clock) {
    // The time is taken before the scan, so the age of the list counts from when reading began,
    // not from when it ended.
    const ContinuousTime now = clock.continuousNow();
    {
        std::lock_guard lock(mutex);
        // A list 299 s old is reused and one 300 s old is scanned again. Returning it copies only
        // the shared pointer, so the lock is held briefly.
        if (scannedAt && now - *scannedAt < kCacheLifetime) return list;
    }

    // Scanned outside the lock; of two scans at once, the later to finish wins.
    desktop::IconLookup icons(env.iconBaseDirs, env.pixmapDirs, env.iconTheme);
    std::set<std::string> taken;
    std::vector<Installed> found;
    for (const auto& dataDir : env.dataDirs) {
        for (const auto& [id, path] : desktopFiles(fs::path(dataDir) / "applications")) {
            // The first folder to hold an id owns it, even when its entry is then skipped: that
            // is how a user's Hidden entry masks the system's.
            if (!taken.insert(id).second) continue;
            // At most 1 MiB (1 << 20 bytes) is read, so an oversized file cannot take unbounded
            // memory; only its beginning is parsed.
            auto contents = readFile(path, 1 << 20);
            if (!contents) continue;
            auto entry = desktop::parseDesktopEntry(*contents, id, path.string(), env.locales);
            if (!entry || !desktop::isShown(*entry, env.currentDesktops)) continue;
            // An entry whose TryExec program is not found is left out. Its id is already taken by
            // then, so a later folder cannot bring it back.
            if (entry->tryExec && !desktop::resolveProgram(*entry->tryExec)) continue;
            if (!desktop::execArguments(*entry).ok()) continue;  // nothing we could start

            Installed item;
            item.app.pid = 0;
            item.app.name = entry->name;
            item.app.bundleID = entry->id;
            item.app.isRunning = false;
            item.app.hasWindows = false;
            item.app.path = entry->path;
            if (entry->icon) {
                if (auto file = icons.find(*entry->icon, kInstalledIconSize))
                    item.app.icon = desktop::iconFilePNG(*file, kInstalledIconSize);
                // Only the file is looked up here. The larger PNG is made in running, and so only
                // for applications that do run.
                item.runningIconFile = icons.find(*entry->icon, kRunningIconSize);
            }
            // The entry is moved from last, because the lines above still read it.
            item.entry = std::move(*entry);
            found.push_back(std::move(item));
        }
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(found.begin(), found.end(), [&](const Installed& a, const Installed& b) {
        return collator.compare(QString::fromStdString(a.app.name),
                                QString::fromStdString(b.app.name)) < 0;
    });

    // The list is never changed once published, so readers use it without the lock, and one still
    // holding an older list keeps that alive.
    auto scanned = std::make_shared<const std::vector<Installed>>(std::move(found));
    std::lock_guard lock(mutex);
    scannedAt = now;
    list = scanned;
    return scanned;
}

std::vector<RemoteApp> AppCatalog::installedApps() {
    std::vector<RemoteApp> out;
    for (const auto& item : *shared_->installed(scheduler_.clock())) out.push_back(item.app);
    return out;
}

std::set<std::int32_t> AppCatalog::windowedPIDs() {
    std::set<std::int32_t> pids;
    if (!windows_) return pids;
    for (const AppWindow& w : windows_->windows())
        if (w.pid > 0 && w.ordinary && w.width > kMinWindowSide && w.height > kMinWindowSide)
            pids.insert(w.pid);
    return pids;
}

std::vector<RemoteApp> AppCatalog::running(const std::vector<Installed>& installed) {
    std::vector<RemoteApp> out;
    if (!windows_) return out;
    const std::vector<AppWindow> all = windows_->windows();
    const std::int32_t self = static_cast<std::int32_t>(::getpid());

    // Owners of application windows, in the order their first window is listed.
    std::vector<std::int32_t> order;
    // The pointers lead into all, which therefore must stay unchanged until the loop below is
    // done.
    std::map<std::int32_t, std::vector<const AppWindow*>> byPid;
    std::set<std::int32_t> windowed;
    for (const AppWindow& w : all) {
        // A window without a known owner cannot be tied to a process, and the host's own windows
        // are left out so that it does not list itself.
        if (w.pid <= 0 || w.pid == self || !w.ordinary) continue;
        auto& list = byPid[w.pid];
        // An empty list means the process is new: windows of 7, 9 and 7 give the order 7, 9. The
        // stable sort at the end keeps this order among equal names.
        if (list.empty()) order.push_back(w.pid);
        list.push_back(&w);
        if (w.width > kMinWindowSide && w.height > kMinWindowSide) windowed.insert(w.pid);
    }

    for (std::int32_t pid : order) {
        const auto& windows = byPid[pid];
        RemoteApp app;
        app.pid = pid;
        app.isRunning = true;
        // A process with only small ordinary windows is still listed, but with hasWindows false,
        // so activateRunning passes it over.
        app.hasWindows = windowed.count(pid) != 0;
        if (const Installed* item = matchEntry(installed, windows, pid)) {
            app.name = item->entry.name;
            app.bundleID = item->entry.id;
            app.path = item->entry.path;
            if (item->runningIconFile)
                app.icon = desktop::iconFilePNG(*item->runningIconFile, kRunningIconSize);
        } else {
            // Without an entry the name falls back to the first non-empty window class, then the
            // executable's name, then a fixed word, so it is never empty. The bundle id stays
            // absent.
            for (const AppWindow* w : windows)
                if (app.name.empty() && !w->className.empty()) app.name = w->className;
            if (app.name.empty()) app.name = processNames(pid).exe;
            if (app.name.empty()) app.name = "App";
        }
        out.push_back(std::move(app));
    }
    sortByName(out);
    return out;
}

std::vector<RemoteApp> AppCatalog::runningApps() {
    return running(*shared_->installed(scheduler_.clock()));
}

void AppCatalog::allApps(std::function<void(std::vector<RemoteApp>)> done) {
    std::weak_ptr<AppCatalog*> weak = self_;
    Scheduler& scheduler = scheduler_;
    // The task holds shared_ itself, so the scan can finish after the catalog is destroyed. The
    // scheduler is held by reference and has to outlive the task.
    scanQueue_->post([weak, shared = shared_, &scheduler, done = std::move(done)]() mutable {
        InstalledList list = shared->installed(scheduler.clock());
        scheduler.mainQueue().post([weak, list, done = std::move(done)] {
            auto self = weak.lock();
            if (!self) return;
            std::vector<RemoteApp> apps = (*self)->running(*list);
            // Ids of running applications filter the installed ones, so an application is not
            // listed twice. The two parts are each sorted by name but not merged.
            std::set<std::string> runningIDs;
            for (const auto& app : apps)
                if (app.bundleID) runningIDs.insert(*app.bundleID);
            for (const auto& item : *list)
                if (!item.app.bundleID || runningIDs.count(*item.app.bundleID) == 0)
                    apps.push_back(item.app);
            done(std::move(apps));
        });
    });
}

void AppCatalog::launch(const RemoteApp& request,
                        std::function<void(std::optional<RemoteApp>)> done) {
    std::weak_ptr<AppCatalog*> weak = self_;
    if (!request.bundleID && !request.path) {
        // Posted rather than called at once, so that done does not run inside the caller's own
        // call to launch, just as on the other paths.
        scheduler_.mainQueue().post([done = std::move(done)] { done(std::nullopt); });
        return;
    }
    Scheduler& scheduler = scheduler_;
    scanQueue_->post(
        [weak, shared = shared_, &scheduler, request, done = std::move(done)]() mutable {
            InstalledList list = shared->installed(scheduler.clock());
            scheduler.mainQueue().post([weak, list, request, done = std::move(done)]() mutable {
                auto self = weak.lock();
                if (!self) return;
                const Installed* item = nullptr;
                for (const auto& candidate : *list) {
                    if (request.bundleID && candidate.entry.id == *request.bundleID)
                        item = &candidate;
                }
                // The path is tried only when the id found nothing, so the id decides when a
                // request carries both.
                for (const auto& candidate : *list) {
                    if (!item && request.path && candidate.entry.path == *request.path)
                        item = &candidate;
                }
                if (item) {
                    // If no window could be activated, this gives absent and the code goes on to
                    // start the program.
                    if (auto shown = (*self)->activateRunning(*list, item->entry.id)) {
                        RemoteApp result = *shown;
                        if (result.name.empty()) result.name = request.name;
                        result.icon = request.icon;
                        return done(std::move(result));
                    }
                }
                // With no matching entry this holds an error, so program stays empty and the test
                // below returns before it touches item.
                auto args = item ? desktop::execArguments(item->entry)
                                 : Result<std::vector<std::string>, desktop::ExecError>(
                                       fail(desktop::ExecError::missing));
                std::optional<std::string> program;
                // The list may be minutes old and the program removed since, so it is looked up
                // again just before the start.
                if (args.ok()) program = desktop::resolveProgram(args->front());
                // A terminal application would need a terminal emulator around it.
                if (!program || item->entry.terminal) return done(std::nullopt);

                QStringList arguments;
                // The first argument is the program's own name, which startDetached takes
                // separately, so the copy begins at the second.
                for (auto it = args->begin() + 1; it != args->end(); ++it)
                    arguments << QString::fromStdString(*it);
                QString workingDirectory;
                if (item->entry.workingDirectory)
                    workingDirectory = QString::fromStdString(*item->entry.workingDirectory);
                qint64 pid = 0;
                // Started detached, the application goes on running when the host exits. The pid
                // it reports is where the search for a window begins.
                if (!QProcess::startDetached(QString::fromStdString(*program), arguments,
                                             workingDirectory, &pid) ||
                    pid <= 0)
                    return done(std::nullopt);

                RemoteApp result;
                result.pid = static_cast<std::int32_t>(pid);
                result.name = item->entry.name.empty() ? request.name : item->entry.name;
                result.bundleID = item->entry.id;
                result.icon = request.icon;
                result.isRunning = true;
                // Set in advance: the result is delivered only if awaitWindow finds a window that
                // counts.
                result.hasWindows = true;
                result.path = item->entry.path;
                // Copied out first, because result is moved in the call below and the order in
                // which arguments are evaluated is not fixed.
                const std::int32_t launched = result.pid;
                (*self)->awaitWindow(launched, 0, std::move(result), std::move(done));
            });
        });
}

std::optional<RemoteApp> AppCatalog::activateRunning(const std::vector<Installed>& installed,
                                                     const std::string& id) {
    if (!windows_) return std::nullopt;
    for (const RemoteApp& app : running(installed)) {
        // An absent bundle id compares unequal to any id, so applications without an entry are
        // skipped here.
        if (app.bundleID != id || !app.hasWindows) continue;
        // Its largest window, as the one a user would mean.
        std::optional<AppWindow> best;
        // The windows are read again because running returns applications, not window ids.
        for (const AppWindow& w : windows_->windows()) {
            if (w.pid != app.pid || !w.ordinary) continue;
            // Only a strictly larger area replaces the choice, so of equal windows the first
            // listed is kept.
            if (!best || w.width * w.height > best->width * best->height) best = w;
        }
        // If the window cannot be activated, the loop goes on to another process with the same id,
        // if there is one.
        if (best && windows_->activate(best->id)) return app;
    }
    return std::nullopt;
}

void AppCatalog::awaitWindow(std::int32_t pid, int sleeps, RemoteApp result,
                             std::function<void(std::optional<RemoteApp>)> done) {
    // Checks run after 0 to 39 waits of 250 ms, and the call after the 40th, about 10 s in, gives
    // up. The started program is left running.
    if (sleeps == kLaunchSleeps) return done(std::nullopt);
    // The window may belong to a child when the program is a wrapper that forks.
    for (std::int32_t owner : windowedPIDs()) {
        if (isSelfOrDescendant(owner, pid)) {
            // The owner's pid replaces the started one, since a wrapper may exit once its child
            // has the window.
            result.pid = owner;
            return done(std::move(result));
        }
    }
    std::weak_ptr<AppCatalog*> weak = self_;
    // A delayed post instead of a sleep keeps the main queue free between checks. The result and
    // done travel with it, and both are dropped if the catalog is gone when it runs.
    scheduler_.mainQueue().postAfter(
        kLaunchCheckInterval,
        [weak, pid, sleeps, result = std::move(result), done = std::move(done)]() mutable {
            if (auto self = weak.lock())
                (*self)->awaitWindow(pid, sleeps + 1, std::move(result), std::move(done));
        });
}

}  // namespace kv
