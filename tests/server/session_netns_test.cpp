// A knock demanded over a real network: the session listens in this namespace, a device connects
// from another namespace through a veth pair, from an address outside every local range. Needs
// root and `ip netns`; skipped without them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include "platform/net/net_test_support.h"
#include "platform/net/tcp_transport.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/system/host_helpers.h"
#include "protocol/knock.h"
#include "protocol/peer_test_support.h"
#include "server/client_session.h"
#include "session_fakes.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServerAddress = "198.51.100.1";
constexpr const char* kDeviceAddress = "198.51.100.2";

using test::pumpUntil;

// An unset variable and an empty one give the same result, so callers cannot tell them apart.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The device: this binary again, inside the namespace. It connects to the Mac, knocks when given
// a key, and prints what it saw: "OUTCOME ready=<n> closed=<n> controls=<names,>".
TEST(SessionNetnsChild, Device) {
    const std::string expect = env("KV_KNOCK_EXPECT");
    // runDevice sets this variable. When it is empty no parent started this process, and the test
    // stops before it opens a connection.
    ASSERT_FALSE(expect.empty()) << "run by KnockOverNetns";
    std::ifstream in(env("KV_KNOCK_IDENTITY"), std::ios::binary);
    // The file is written by SetUp from the same key pair whose fingerprint the parent trusts, so
    // both processes speak of one device.
    const Bytes storedJson{std::istreambuf_iterator<char>(in), {}};
    auto stored = json::decode<DeviceIdentity::Stored>(storedJson);
    ASSERT_TRUE(stored);
    auto identity = DeviceIdentity::fromStored(*stored);
    ASSERT_TRUE(identity);
    auto pinned = fromHex(env("KV_KNOCK_PIN"));
    ASSERT_TRUE(pinned);

    QtScheduler scheduler;
    PeerConnection::ClientSecurity security;
    security.identity = *identity;
    security.deviceName = test::kDeviceName;
    security.pinnedServer = *pinned;
    // A missing, unreadable or empty key leaves `knock` unset, and the device then connects
    // without knocking.
    if (auto key = fromHex(env("KV_KNOCK_KEY")); key && !key->empty()) {
        // The knock is built when the connection asks for it, so it carries the time of that
        // moment. The key is copied into the callback because the outer `key` ends with the if.
        security.knock = [&scheduler, key = *key] {
            return std::optional<Bytes>(Knock::make(key, scheduler.clock().wallNow()));
        };
    }
    test::PeerRecorder events;
    // The recorder is attached to the security settings before create() receives them, and to the
    // connection itself before start(), so that early events are not missed.
    events.attach(security);
    auto client = PeerConnection::create(
        net::TcpTransport::connect(
            kServerAddress, static_cast<std::uint16_t>(std::stoi(env("KV_KNOCK_PORT"))), true),
        security, scheduler);
    events.attach(*client);
    // The handler is stored in the client itself. A shared pointer in it would form a cycle, and
    // the reset() at the end would not free the connection.
    std::weak_ptr<PeerConnection> weak = client;
    client->onTransportReady = [weak] {
        if (auto p = weak.lock()) p->beginHandshake();
    };
    client->start();

    auto has = [&](const std::string& name) {
        for (const auto& m : events.controls())
            if (caseName(m) == name) return true;
        return false;
    };
    // Either outcome ends the wait: a device that is turned away never becomes ready, and waiting
    // for that alone would use up the whole timeout.
    pumpUntil([&] { return events.ready() > 0 || events.closeCount() > 0; });
    if (expect == "welcome" && events.closeCount() == 0) {
        client->sendControl(msg::Hello{{test::kDeviceName, 2}});
        pumpUntil([&] { return has("welcome") || events.closeCount() > 0; });
    }
    std::string controls;
    for (const auto& m : events.controls()) controls += std::string(caseName(m)) + ",";
    // Printed before the goodbye, so closed=0 means that the server had not ended the connection
    // by then. A welcomed device may print "OUTCOME ready=1 closed=0 controls=welcome,".
    std::cout << "OUTCOME ready=" << events.ready() << " closed=" << events.closeCount()
              << " controls=" << controls << std::endl;

    if (events.closeCount() == 0) client->sendControl(msg::Goodbye{});
    pumpUntil([&] { return events.closeCount() > 0; }, 5s);
    client.reset();
    // The condition is never true, so this simply turns the event loop for 300 ms.
    pumpUntil([] { return false; }, 300ms);
}

// Runs `ip` with the arguments; its exit code and everything it wrote.
std::pair<int, std::string> ip(const QStringList& args) {
    QProcess p;
    // Error output is merged in, so the skip messages in SetUp can show why `ip` failed.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("ip", args);
    if (!p.waitForStarted(5'000)) return {-1, "ip cannot be started"};
    p.waitForFinished(10'000);
    // A crash gives -1, as does a failed start, so callers need only compare the code with 0.
    const int code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return {code, p.readAll().trimmed().toStdString()};
}

class KnockOverNetns : public testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps parallel runs apart. Linux allows 15 characters in an interface
        // name: with the seven-digit id 4194304, "kvk4194304h" has 11.
        const auto tag = QString::number(::getpid());
        ns_ = "kvknock" + tag;
        hostLink_ = "kvk" + tag + "h";
        const QString deviceLink = "kvk" + tag + "d";
        if (auto [code, out] = ip({"netns", "add", ns_}); code != 0)
            GTEST_SKIP() << "cannot create a network namespace: " << out;
        // Set at once, because TearDown also runs after a skip: if a later step fails, the
        // namespace is still deleted.
        nsCreated_ = true;
        // The order matters. The pair must exist before one end can move, and the device end gets
        // its address only after the move, since an interface loses its addresses when it changes
        // namespace.
        const std::vector<QStringList> steps = {
            {"link", "add", hostLink_, "type", "veth", "peer", "name", deviceLink},
            {"link", "set", deviceLink, "netns", ns_},
            {"addr", "add", QString(kServerAddress) + "/24", "dev", hostLink_},
            {"link", "set", hostLink_, "up"},
            {"-n", ns_, "addr", "add", QString(kDeviceAddress) + "/24", "dev", deviceLink},
            {"-n", ns_, "link", "set", "lo", "up"},
            {"-n", ns_, "link", "set", deviceLink, "up"},
        };
        for (const auto& step : steps) {
            if (auto [code, out] = ip(step); code != 0)
                GTEST_SKIP() << "cannot set up the veth pair (ip " << step.join(' ').toStdString()
                             << "): " << out;
        }
        ASSERT_FALSE(isLocalNetworkHost(kDeviceAddress)) << "the test needs a non-local address";

        ASSERT_TRUE(ids_);
        server_ = std::make_unique<test::FakeServer>(scheduler_, tmp_.path());
        // Takes the fake's tunnel callback away, so the scripted `tunnel` flag plays no part in
        // the route the test checks.
        server_->desktop.host.pathUsesTunnel = {};
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before any device process reads it.
        std::ofstream(tmp_.path() / "identity.json", std::ios::binary) << [&] {
            auto encoded = json::encode(ids_->second);
            return encoded ? std::string(encoded->begin(), encoded->end()) : std::string();
        }();
        // Port 0 lets the system pick a free port; runDevice reads the real one from the listener.
        auto listener = net::TcpListener::listen(0, [this](std::unique_ptr<net::TcpTransport> t) {
            // Read before the transport is moved into the session, which leaves `t` empty.
            const std::string address = normalizeHost(t->remoteHost());
            auto session = ClientSession::create(std::move(t), *server_, address);
            server_->sessions.push_back(session);
            // A second owner. sessionEnded drops the server's reference, and this one keeps the
            // closed session alive for the test to inspect.
            accepted_.push_back(session);
            session->start();
        });
        ASSERT_TRUE(listener);
        listener_ = std::move(*listener);
    }

    void TearDown() override {
        // Sessions and the listener's callback both refer to the server, so they go before it.
        accepted_.clear();
        listener_.reset();
        server_.reset();
        if (nsCreated_) {
            pumpUntil([] { return false; }, 300ms);  // the connections' threads wind down
            ip({"link", "del", hostLink_});        // takes its peer along
            ip({"netns", "del", ns_});
        }
    }

    // Runs the device in the namespace, knocking with `key` when there is one; its outcome line.
    std::string runDevice(const std::string& expect, const Bytes& key = {}) {
        QProcess child;
        auto e = QProcessEnvironment::systemEnvironment();
        e.insert("KV_KNOCK_EXPECT", QString::fromStdString(expect));
        e.insert("KV_KNOCK_PORT", QString::number(listener_->port()));
        e.insert("KV_KNOCK_IDENTITY",
                 QString::fromStdString((tmp_.path() / "identity.json").string()));
        e.insert("KV_KNOCK_PIN", QString::fromStdString(toHex(
                                     server_->preferences.identity()->publicKey().fingerprint())));
        e.insert("KV_KNOCK_KEY", QString::fromStdString(toHex(key)));
        child.setProcessEnvironment(e);
        // Errors from the device appear directly in this process's error output, while its
        // standard output stays captured for the OUTCOME line.
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The filter limits the second copy of this binary to the device test; without it the
        // child would start this fixture again.
        child.start("ip", {"netns", "exec", ns_, QCoreApplication::applicationFilePath(),
                           "--gtest_filter=SessionNetnsChild.Device", "--gtest_brief=1"});
        EXPECT_TRUE(child.waitForStarted(10'000));
        // The session lives on this thread: keep its event loop turning while the device works.
        EXPECT_TRUE(pumpUntil([&] { return child.state() == QProcess::NotRunning; }, 60s));
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0) << expect;
        const auto out = child.readAllStandardOutput().toStdString();
        const auto at = out.find("OUTCOME ");
        // Cuts from the marker to the end of its line. Without a marker the whole output is
        // returned, so the failing comparison shows what the device printed.
        return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
    }

    std::optional<SecurityEvent> event(SecurityEvent::Kind kind) {
        std::optional<SecurityEvent> found;
        // Each match overwrites `found`, so the last one in the order of recent() wins. The time
        // limit follows kHoldBack, so raising that constant also lengthens this wait.
        pumpUntil(
            [&] {
                for (const auto& e : server_->monitor.recent())
                    if (e.kind == kind) found = e;
                return found.has_value();
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(SecurityMonitor::kHoldBack * 4));
        return found;
    }

    const Bytes& deviceFingerprint() const { return fingerprint_; }

    QString ns_, hostLink_;
    bool nsCreated_ = false;
    QtScheduler scheduler_;
    test::TempDir tmp_;
    // The device's identity, shared with its process through a file.
    decltype(DeviceIdentity::generate()) ids_ = DeviceIdentity::generate();
    // Reads `ids_`, so it must be declared after it. If generation failed this is empty, and SetUp
    // stops on its check of `ids_`.
    Bytes fingerprint_ = ids_ ? ids_->first->publicKey().fingerprint() : Bytes{};
    std::unique_ptr<test::FakeServer> server_;
    std::unique_ptr<net::TcpListener> listener_;
    std::vector<std::shared_ptr<ClientSession>> accepted_;
};

TEST_F(KnockOverNetns, NonLocalAddressMustKnockAndATrustedKeyGetsIn) {
    // The device is trusted first because its access key is looked up by the same fingerprint; the
    // verifier then accepts knocks made with that key.
    server_->preferences.addTrustedDevice(test::kDeviceName, deviceFingerprint());
    const Bytes key = *server_->preferences.accessKey(deviceFingerprint());
    server_->verifier.setKeys({key});

    {
        SCOPED_TRACE("no knock");
        const auto outcome = runDevice("closed");
        EXPECT_EQ(outcome, "OUTCOME ready=0 closed=1 controls=");
        ASSERT_EQ(accepted_.size(), 1u);
        EXPECT_EQ(accepted_[0]->address(), kDeviceAddress);
        // The child's exit does not prove that this side has finished closing, so the state is
        // polled.
        EXPECT_TRUE(pumpUntil([&] { return accepted_[0]->isClosed(); }));
        // This failure is what gives the later check for 0 its meaning: both connections come from
        // the same address.
        EXPECT_EQ(server_->monitor.failureCount(kDeviceAddress), 1u);
        auto failed = event(SecurityEvent::Kind::authFailed);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->body,
                  "Verifica crittografica fallita da 198.51.100.2 (protocolViolation). "
                  "Connessione chiusa.");
        EXPECT_EQ(failed->sources, std::vector<std::string>{kDeviceAddress});
    }
    {
        SCOPED_TRACE("knock with the device's access key");
        const auto outcome = runDevice("welcome", key);
        EXPECT_NE(outcome.find("ready=1 "), std::string::npos) << outcome;
        EXPECT_NE(outcome.find("welcome,"), std::string::npos) << outcome;
        EXPECT_NE(outcome.find("closed=0"), std::string::npos) << outcome;
        // The first session is still in the list although closed, so the new one is at index 1.
        ASSERT_EQ(accepted_.size(), 2u);
        const auto& session = accepted_[1];
        EXPECT_EQ(session->address(), kDeviceAddress);
        EXPECT_TRUE(session->fromInternet());
        EXPECT_EQ(session->connectionRoute(), "Internet");
        EXPECT_EQ(server_->monitor.failureCount(kDeviceAddress), 0u)
            << "a success clears the failures";
        EXPECT_TRUE(pumpUntil([&] { return server_->sessions.empty(); })) << "goodbye ends it";
    }
}

}  // namespace
}  // namespace kv
