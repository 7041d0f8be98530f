#pragma once

// One running copy of the program per user session and storage folder: two copies would run two
// servers on one identity, settings and logs. The first copy holds a lock file in
// $XDG_RUNTIME_DIR (flock, released by the kernel however the process ends) and listens on a
// local socket beside it. A later start asks that copy to show its window and exits; when the
// running copy answers that it is quitting (a relaunch after a role change or an update), the
// new one waits for the lock and takes over.
//
// The names are derived from the storage folder, so copies with folders of their own (the tests'
// servers and clients) do not meet, and every version of the program finds the same ones.

#include <QObject>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QLocalSocket;

namespace kv {

class SingleInstance {
  public:
    struct Paths {
        std::filesystem::path lock;
        std::filesystem::path socket;
    };
    // In `runtimeDirectory` ($XDG_RUNTIME_DIR), else in the storage folder itself.
    static Paths pathsFor(const std::filesystem::path& runtimeDirectory,
                          const std::filesystem::path& storage);
    // The paths of this process: $XDG_RUNTIME_DIR and storageDirectory().
    static Paths current();

    enum class Outcome {
        first,       // this copy runs: it holds the lock and serves the socket
        raised,      // the running copy showed its window; this one ends
        unavailable  // the lock or socket could not be set up (see error)
    };
    struct Start {
        Outcome outcome = Outcome::unavailable;
        std::unique_ptr<SingleInstance> instance;  // for `first`
        std::string error;
    };
    // Takes the lock, or asks the copy holding it to show its window. Waits (without a limit)
    // only for a copy that is on its way out. Before the application object exists.
    static Start start(const Paths& paths);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // The listening socket, for InstanceServer.
    int listenDescriptor() const { return listen_; }

    // What a copy writes and hears on the socket, one line each.
    static constexpr const char* kRaise = "raise";
    static constexpr const char* kRaised = "raised";
    static constexpr const char* kQuitting = "quitting";

  private:
    SingleInstance(Paths paths, int lock, int listen);
    Paths paths_;
    int lock_ = -1;
    int listen_ = -1;
};

// Answers later copies on the first copy's socket: `raise` shows the main window and returns
// true, or returns false while the program is quitting. Main thread.
class InstanceServer final : public QObject {
    Q_OBJECT

  public:
    InstanceServer(const SingleInstance& instance, std::function<bool()> raise,
                   QObject* parent = nullptr);
    ~InstanceServer() override;

  private:
    void accept();
    void answer(QLocalSocket* peer);
    int listen_;
    std::function<bool()> raise_;
};

}  // namespace kv
