#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/storage/storage.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Holds a flock for as long as it lives (or until release).
class FileLock {
  public:
    explicit FileLock(const fs::path& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {}
    ~FileLock() { release(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool opened() const { return fd_ >= 0; }
    bool tryLock() { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }
    bool lock() {
        while (::flock(fd_, LOCK_EX) != 0)
            if (errno != EINTR) return false;
        return true;
    }
    int take() { return std::exchange(fd_, -1); }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

bool socketAddress(const fs::path& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// A listening socket at `path`, replacing what a copy that ended left there; -1 on failure.
int listenAt(const fs::path& path) {
    sockaddr_un address;
    if (!socketAddress(path, address)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

enum class Reply { raised, leaving, none };

// Asks the copy listening at `path` to show its window. `none` when nobody listens there.
Reply askToRaise(const fs::path& path) {
    sockaddr_un address;
    if (!socketAddress(path, address)) return Reply::none;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Reply::none;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return Reply::none;
    }
    const std::string request = std::string(SingleInstance::kRaise) + "\n";
    std::string reply;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        // The running copy answers from its event loop; a copy that ends closes the connection.
        char buffer[64];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(n));
            if (reply.find('\n') != std::string::npos || reply.size() > 32) break;
        }
    }
    ::close(fd);
    return reply == std::string(SingleInstance::kRaised) + "\n" ? Reply::raised : Reply::leaving;
}

}  // namespace

SingleInstance::Paths SingleInstance::pathsFor(const fs::path& runtimeDirectory,
                                               const fs::path& storage) {
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(storage.lexically_normal().string()),
                                 QCryptographicHash::Sha256)
            .toHex()
            .left(16);
    const fs::path folder = runtimeDirectory.empty() ? storage : runtimeDirectory;
    const std::string base = "korvaline-" + digest.toStdString();
    return {folder / (base + ".lock"), folder / (base + ".socket")};
}

SingleInstance::Paths SingleInstance::current() {
    fs::path runtime;
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && dir[0] == '/') {
        std::error_code error;
        if (fs::is_directory(dir, error)) runtime = dir;
    }
    return pathsFor(runtime, storageDirectory());
}

SingleInstance::Start SingleInstance::start(const Paths& paths) {
    Start result;
    // Held while a copy looks at the lock and sets up or calls the socket, so that no one meets
    // a lock already taken with no socket yet.
    const fs::path setupPath = fs::path(paths.lock).concat(".setup");
    FileLock instance(paths.lock);
    if (!instance.opened()) {
        result.error = systemError("cannot open " + paths.lock.string());
        return result;
    }
    bool waited = false;
    for (;;) {
        FileLock setup(setupPath);
        if (!setup.opened() || !setup.lock()) {
            result.error = systemError("cannot lock " + setupPath.string());
            return result;
        }
        if (waited || instance.tryLock()) {
            const int listen = listenAt(paths.socket);
            if (listen < 0) {
                result.error = systemError("cannot listen at " + paths.socket.string());
                return result;
            }
            result.outcome = Outcome::first;
            result.instance.reset(new SingleInstance(paths, instance.take(), listen));
            return result;
        }
        setup.release();
        if (askToRaise(paths.socket) == Reply::raised) {
            result.outcome = Outcome::raised;
            return result;
        }
        // The running copy is quitting (or has closed its socket on the way out): the lock is
        // ours once it has ended.
        if (!instance.lock()) {
            result.error = systemError("cannot lock " + paths.lock.string());
            return result;
        }
        waited = true;
    }
}

SingleInstance::SingleInstance(Paths paths, int lock, int listen)
    : paths_(std::move(paths)), lock_(lock), listen_(listen) {}

// The socket goes while the lock is still held: no later copy has made its own yet.
SingleInstance::~SingleInstance() {
    ::unlink(paths_.socket.c_str());
    ::close(listen_);
    ::close(lock_);
}

InstanceServer::InstanceServer(const SingleInstance& instance, std::function<bool()> raise,
                               QObject* parent)
    : QObject(parent), listen_(instance.listenDescriptor()), raise_(std::move(raise)) {
    auto* notifier = new QSocketNotifier(listen_, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &InstanceServer::accept);
}

InstanceServer::~InstanceServer() = default;

void InstanceServer::accept() {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    auto* peer = new QLocalSocket(this);
    if (!peer->setSocketDescriptor(fd)) {
        ::close(fd);
        delete peer;
        return;
    }
    connect(peer, &QLocalSocket::readyRead, this, [this, peer] { answer(peer); });
    connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    if (peer->bytesAvailable() > 0) answer(peer);
}

void InstanceServer::answer(QLocalSocket* peer) {
    if (!peer->canReadLine()) {
        // A line longer than any request is not one of ours.
        if (peer->bytesAvailable() > 64) peer->abort();
        return;
    }
    const QByteArray line = peer->readLine().trimmed();
    if (line != SingleInstance::kRaise) {
        peer->abort();
        return;
    }
    const bool raised = raise_ && raise_();
    peer->write(QByteArray(raised ? SingleInstance::kRaised : SingleInstance::kQuitting) + "\n");
    peer->disconnectFromServer();
}

}  // namespace kv
