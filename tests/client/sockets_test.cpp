// The model over real sockets and queue threads, against a computer in the server role played by
// the test on loopback.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "client/connection_manager.h"
#include "platform/defaults/user_defaults.h"
#include "platform/keychain/memory_keychain.h"
#include "platform/net/tcp_transport.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/storage/temp_dir.h"
#include "protocol/peer_test_support.h"
#include "security/fakes.h"
#include "support/pump.h"

namespace kv::client {
namespace {

std::size_t entriesIn(const char* folder) {
    std::error_code error;
    auto it = std::filesystem::directory_iterator(folder, error);
    return error ? 0 : static_cast<std::size_t>(std::distance(it, {}));
}

// A paired computer on loopback whose welcome lists `addresses` first.
class LoopbackComputer {
  public:
    LoopbackComputer(Scheduler& s, std::vector<std::string> addresses)
        : s_(s), addresses_(std::move(addresses)) {
        auto listener = net::TcpListener::listen(
            0, [this](std::unique_ptr<net::TcpTransport> t) { accept(std::move(t)); });
        if (listener) listener_ = std::move(*listener);
    }
    ~LoopbackComputer() {
        for (auto& c : connections_) c->cancel();
    }
    std::uint16_t port() const { return listener_ ? listener_->port() : 0; }
    Bytes fingerprint() const { return identity()->publicKey().fingerprint(); }

  private:
    static std::shared_ptr<const DeviceIdentity> identity() {
        return test::Identities::shared().server;
    }
    void accept(std::unique_ptr<net::TcpTransport> transport) {
        PeerConnection::ServerSecurity security;
        security.identity = identity();
        security.macName = test::kMacName;
        security.isTrusted = [](const IdentityPublic&) { return true; };
        auto c = PeerConnection::create(std::move(transport), security, s_);
        std::weak_ptr<PeerConnection> weak = c;
        ServerWelcome welcome;
        welcome.macName = test::kMacName;
        welcome.addresses = addresses_;
        welcome.port = port();
        c->onControl = [weak, welcome](ControlMessage m) {
            if (std::holds_alternative<msg::Hello>(m))
                if (auto self = weak.lock()) self->sendControl(msg::Welcome{welcome});
        };
        c->start();
        connections_.push_back(std::move(c));
    }

    Scheduler& s_;
    std::vector<std::string> addresses_;
    std::unique_ptr<net::TcpListener> listener_;
    std::vector<std::shared_ptr<PeerConnection>> connections_;
};

// A desktop's limit of open files for the test, and the old one back after it.
class FileLimit {
  public:
    explicit FileLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min(soft, saved_.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

  private:
    rlimit saved_{};
};

// A paired computer whose welcome lists 100,000 addresses: the next connect works, and the
// process's threads and open files stay within a few dozen of what one session uses.
TEST(ClientOverSockets, AWelcomeListingAHundredThousandAddressesLeavesTheNextConnectWorking) {
    const FileLimit desktop(1024);
    QtScheduler scheduler;
    test::TempDir home;
    UserDefaults defaults(home / "defaults.json");
    test::MemoryKeychain keychain;
    test::FakeNotifications notes{scheduler.mainQueue()};
    test::RecordingLog log;
    std::vector<std::string> listed;
    for (int i = 0; i < 100000; ++i)
        listed.push_back("127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    LoopbackComputer computer(scheduler, listed);
    ASSERT_NE(computer.port(), 0);
    ConnectionManager m(
        ConnectionManager::Services{scheduler, defaults, keychain, notes, log, nullptr});

    m.addProfile("Banco di prova", "127.0.0.1");
    MacProfile profile = m.profiles().at(0);
    profile.pinnedFingerprint = computer.fingerprint();
    profile.port = computer.port();
    m.saveProfile(profile);
    m.setSelectedID(profile.id);
    // A card fetched just now: the connect does not wait for the directory.
    remote_access::RemoteEndpoint card;
    card.fingerprint = computer.fingerprint();
    m.setRemoteEndpoints({{computer.fingerprint(), card}}, scheduler.clock().wallNow());
    const auto connected = [&] { return m.phase() == ConnectionManager::Phase::connected(); };
    m.connect();
    ASSERT_TRUE(test::pumpUntil(connected)) << m.phase().message;
    EXPECT_EQ(m.profiles().at(0).hosts.size(), kMaxAnnouncedHosts + 1);
    EXPECT_EQ(m.profiles().at(0).hosts.back(), "127.0.0.1");
    m.disconnect();

    test::pumpUntil([] { return false; }, std::chrono::milliseconds(300));
    const std::size_t threads = entriesIn("/proc/self/task");
    const std::size_t files = entriesIn("/proc/self/fd");
    std::size_t mostThreads = 0, mostFiles = 0;
    m.connect();
    ASSERT_TRUE(test::pumpUntil([&] {
        mostThreads = std::max(mostThreads, entriesIn("/proc/self/task"));
        mostFiles = std::max(mostFiles, entriesIn("/proc/self/fd"));
        return connected();
    })) << m.phase().message;
    // Both ends of every dial are in this process.
    EXPECT_LE(mostThreads, threads + 4 * ConnectionManager::kMaxDialsAtOnce);
    EXPECT_LE(mostFiles, files + 8 * ConnectionManager::kMaxDialsAtOnce);
    m.disconnect();
}

}  // namespace
}  // namespace kv::client
