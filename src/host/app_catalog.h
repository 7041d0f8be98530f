#pragma once

// The applications of this desktop as a connected device sees them: the running ones (owners of
// top-level windows) and the installed ones (desktop entries), with icons, and the launch of an
// installed one by its id, waiting for its first window.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/app_windows.h"
#include "host/desktop_entry.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/queue.h"
#include "protocol/messages/payloads.h"

namespace kv {

// Where desktop entries and icons are found, and how they are picked; read from the process
// environment in production, set by hand in tests.
struct CatalogEnvironment {
    std::vector<std::string> dataDirs;         // $XDG_DATA_HOME first, then $XDG_DATA_DIRS
    std::vector<std::string> iconBaseDirs;     // $HOME/.icons, then "icons" in each data folder
    std::vector<std::string> pixmapDirs;       // /usr/share/pixmaps
    std::vector<std::string> currentDesktops;  // $XDG_CURRENT_DESKTOP
    std::vector<std::string> locales;          // lookup order of localized names
    std::string iconTheme;

    static CatalogEnvironment fromProcess();
};

class AppCatalog {
public:
    static constexpr Duration kCacheLifetime = std::chrono::seconds(300);
    static constexpr Duration kLaunchCheckInterval = std::chrono::milliseconds(250);
    static constexpr int kLaunchSleeps = 40;
    static constexpr int kRunningIconSize = 64;
    static constexpr int kInstalledIconSize = 48;
    static constexpr int kMinWindowSide = 80;  // a window must be larger both ways to count

    // windows may be null (no display): nothing is running then and no launch finds its window.
    // The windows are read on the main queue only.
    AppCatalog(Scheduler& scheduler, std::shared_ptr<AppWindows> windows, CatalogEnvironment env);
    ~AppCatalog();
    AppCatalog(const AppCatalog&) = delete;
    AppCatalog& operator=(const AppCatalog&) = delete;

    // The running applications, then the installed ones that are not running. Call on the main
    // queue; the scan runs off it and done is called on it.
    void allApps(std::function<void(std::vector<RemoteApp>)> done);

    // Starts the installed application the request names, by its id (bundleID) or else by the
    // path of its desktop file, and waits up to about 10 s for a window of the new process or one
    // of its children. An application that already runs with a window is brought to the front
    // instead, and its process is the result. A path is only ever a key into the catalog: nothing
    // from the request is executed. done gets absent on any failure. Main queue.
    void launch(const RemoteApp& request, std::function<void(std::optional<RemoteApp>)> done);

    // Fills the installed-application cache; any thread.
    void prewarm() { (void)installedApps(); }
    // The installed applications, from a cache younger than kCacheLifetime or a new scan; any
    // thread, sorted by name.
    std::vector<RemoteApp> installedApps();
    // Main queue, sorted by name.
    std::vector<RemoteApp> runningApps();
    // Processes owning an application window larger than kMinWindowSide both ways, minimised
    // ones included. Main queue (the window layer is used there only).
    std::set<std::int32_t> windowedPIDs();

    struct Installed {
        desktop::DesktopEntry entry;
        RemoteApp app;
        std::optional<std::string> runningIconFile;  // the icon file nearest kRunningIconSize
    };
    using InstalledList = std::shared_ptr<const std::vector<Installed>>;

private:
    // What the off-main scans use: it outlives the catalog while a scan is under way.
    struct Shared;
    std::vector<RemoteApp> running(const std::vector<Installed>& installed);
    // Activates a window of the running application with that id; what it activated.
    std::optional<RemoteApp> activateRunning(const std::vector<Installed>& installed,
                                             const std::string& id);
    void awaitWindow(std::int32_t pid, int sleeps, RemoteApp result,
                     std::function<void(std::optional<RemoteApp>)> done);

    Scheduler& scheduler_;
    std::shared_ptr<AppWindows> windows_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Queue> scanQueue_;
    Lifetime<AppCatalog> self_{this};
};

// Sorts by name, case-insensitively in the user's locale; equal names keep their order.
void sortByName(std::vector<RemoteApp>& apps);

}  // namespace kv
