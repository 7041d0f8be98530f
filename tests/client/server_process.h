#pragma once
// The program in the server role as a separate process with configuration and data folders of its
// own, so that its settings, identity and logs are never the client's, in the test's HOME. For the
// end-to-end tests and the connection benchmark; needs KV_KORVALINE_PATH.

#include <QProcess>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/defaults/launch_at_login.h"
#include "platform/defaults/user_defaults.h"
#include "platform/storage/storage.h"
#include "platform/syslog/system_log.h"
#include "server/preferences.h"
#include "support/pump.h"

namespace kv::test {

inline std::string readText(const std::filesystem::path& file) {
    auto bytes = readWholeFile(file);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

class ServerProcess {
  public:
    explicit ServerProcess(const Clock& clock) : clock_(clock) {
        root_ = std::filesystem::path(std::getenv("HOME")) / "server";
        std::filesystem::create_directories(root_ / "config" / "korvaline");
        std::filesystem::create_directories(root_ / "data" / "Korvaline");
        std::filesystem::permissions(root_ / "data" / "Korvaline",
                                     std::filesystem::perms::owner_all);
        UserDefaults defaults(root_ / "config" / "korvaline" / "defaults.json");
        stored_ = defaults.setString("macRole", "server");
        // Made here so the test knows the fingerprint the client must end up pinning.
        auto identity = Preferences::loadOrCreateIdentity(storage() / "identity", clock,
                                                          SyslogSystemLog::shared());
        if (identity) fingerprint_ = (*identity)->publicKey().fingerprint();
    }
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Stored before the start: the server then knows the device as paired.
    bool trust(const std::string& deviceName, const Bytes& fingerprint) {
        UserDefaults defaults(root_ / "config" / "korvaline" / "defaults.json");
        LaunchAtLogin launch;
        Preferences prefs(clock_, defaults, launch, storage());
        prefs.addTrustedDevice(deviceName, fingerprint);
        return prefs.saveTrustedDevices();
    }

    // The X display it shows and drives, when not the test's own; set before a start.
    std::string display;

    bool ready() const { return stored_ && !fingerprint_.empty(); }
    qint64 pid() const { return process_.processId(); }
    const Bytes& fingerprint() const { return fingerprint_; }
    std::filesystem::path storage() const { return root_ / "data" / "Korvaline"; }
    // Its settings, to change before a start.
    std::filesystem::path defaultsFile() const {
        return root_ / "config" / "korvaline" / "defaults.json";
    }
    // What the server logged since its last start.
    std::string log() const {
        const std::string all = readText(storage() / "remote-access.log");
        return all.size() > logStart_ ? all.substr(logStart_) : std::string();
    }

    // Starts the program, inside the network namespace `netns` when one is given, and waits
    // until it listens.
    bool start(const std::string& netns = {}) {
        logStart_ = readText(storage() / "remote-access.log").size();
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((root_ / "config").string()));
        env.insert("XDG_DATA_HOME", QString::fromStdString((root_ / "data").string()));
        // Its windows on the accessibility bus even where no assistive software asked for it.
        env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        if (!display.empty()) env.insert("DISPLAY", QString::fromStdString(display));
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedChannels);
        if (netns.empty()) {
            process_.start(KV_KORVALINE_PATH, {});
        } else {
            process_.start("ip",
                           {"netns", "exec", QString::fromStdString(netns), KV_KORVALINE_PATH});
        }
        if (!process_.waitForStarted()) return false;
        return pumpUntil([&] { return port() != 0; }, std::chrono::seconds(30));
    }
    void stop() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.terminate();
        if (!process_.waitForFinished(10'000)) process_.kill();
        process_.waitForFinished(5'000);
    }
    // Ends it at once, as a crash or a power cut would: no goodbye to its peers.
    void kill() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.kill();
        process_.waitForFinished(5'000);
    }
    // The port of the newest advertisement since the start, 0 before there is one.
    std::uint16_t port() const {
        const std::string text = log();
        const std::string mark = "annuncio mDNS (Avahi): ";
        const auto line = text.rfind(mark);
        if (line == std::string::npos) return 0;
        const auto at = text.find(" porta ", line);
        if (at == std::string::npos) return 0;
        return static_cast<std::uint16_t>(std::atoi(text.c_str() + at + 7));
    }

  private:
    const Clock& clock_;
    std::filesystem::path root_;
    QProcess process_;
    Bytes fingerprint_;
    bool stored_ = false;
    std::size_t logStart_ = 0;
};

}  // namespace kv::test
