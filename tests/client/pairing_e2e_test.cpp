// The client model against the real program in the server role, on one private desktop (run under
// scripts/with-desktop.sh with the window manager, the accessibility bus and the keyring). The
// server keeps folders of its own; the model is built the way the client role builds it: the real
// attempt factory, keychain, defaults, path monitor and discovery. The server's approval panel is
// read through the accessibility bus and its buttons clicked with xdotool, as a person would.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QProcess>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/bare_device.h"
#include "client/client_role.h"
#include "client/connection_manager.h"
#include "client/server_process.h"
#include "platform/defaults/user_defaults.h"
#include "platform/discovery/avahi_service_discovery.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/net/netlink_path_monitor.h"
#include "platform/net/tcp_transport.h"
#include "platform/notifications/dbus_notification_center.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/storage/storage.h"
#include "platform/syslog/system_log.h"
#include "protocol/peer_test_support.h"
#include "protocol/quic_identity.h"
#include "server/korvaline_server.h"
#include "server/preferences.h"
#include "support/command.h"
#include "support/pump.h"
#include "viewer/frame_store.h"
#include "viewer/picture.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::ConnectionManager;
using test::ClientRole;
using test::ServerProcess;
using Kind = ConnectionManager::Phase::Kind;

// A whole program starting up, a person's click and a pairing take longer than the usual limit.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    // Callers assert on the result, so a limit that runs out becomes a failure at the call,
    // printed with the state the caller chose to show.
    return test::pumpUntil(done, limit);
}

using test::run;

// One object of the server's approval panel as the accessibility bus shows it.
struct PanelItem {
    // Role and name are compared as exact text: clickPanelButton looks for "push button" and the
    // label, panelShows for the code.
    std::string role;
    std::string name;
    // x and y are the top left corner, since the click adds half the width and height to them.
    // They go to xdotool as they stand, so they have to be screen coordinates.
    int x = 0, y = 0, width = 0, height = 0;
};

// Runs the script anew on each call, so the list is a snapshot and callers poll it through
// waitFor. An empty list means the script printed no usable line, which the cancellation check
// reads as a closed panel.
std::vector<PanelItem> approvalPanel() {
    std::vector<PanelItem> items;
    std::istringstream lines(run("/usr/bin/python3 " KV_APPROVAL_PANEL " 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
        // One line is one object, its six fields separated by tabs because labels may hold spaces.
        // "push button", "Consenti", 400, 300, 80, 30 becomes a button at 400,300 that is 80 wide
        // and 30 high.
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, '\t')) fields.push_back(field);
        // A line with another number of fields is dropped whole, which keeps the indexes below in
        // range. An empty name between two tabs still counts as a field, so unnamed objects stay
        // in the list.
        if (fields.size() != 6) continue;
        // atoi gives 0 for text that is not a number, so an object whose width can't be read ends
        // up as one that clickPanelButton passes over.
        items.push_back({fields[0], fields[1], std::atoi(fields[2].c_str()),
                         std::atoi(fields[3].c_str()), std::atoi(fields[4].c_str()),
                         std::atoi(fields[5].c_str())});
    }
    return items;
}

// The text has to be an object's whole name, whatever its role: a code inside a longer sentence
// would not match.
bool panelShows(const std::string& text) {
    for (const auto& item : approvalPanel())
        if (item.name == text) return true;
    return false;
}

// Clicks the panel's button with that label where the screen shows it.
bool clickPanelButton(const std::string& label) {
    // Takes its own snapshot, so the position is the one at the time of the click and not that of
    // an earlier panelShows.
    for (const auto& item : approvalPanel()) {
        // A button without a width has no place on the screen to click, so the search goes on past
        // it. The first button that passes decides the result, even when the click itself fails.
        if (item.role != "push button" || item.name != label || item.width <= 0) continue;
        // The centre of the button: x 400 and width 80 give 440. An odd size rounds down, which
        // still falls inside.
        const int x = item.x + item.width / 2;
        const int y = item.y + item.height / 2;
        // With --sync xdotool waits for the pointer to arrive before it clicks. True means that
        // xdotool ended with 0, not that the panel reacted, so callers go on to wait for the
        // effect on the model.
        return std::system(("xdotool mousemove --sync " + std::to_string(x) + " " +
                            std::to_string(y) + " click 1")
                               .c_str()) == 0;
    }
    // Reached when no button with that label has a width, the panel being closed or not laid out.
    return false;
}

// The pairing code the model shows appears on the server's panel; `button` answers it there.
void answerOnThePanel(ClientRole& client, const std::string& button) {
    // A failed ASSERT leaves only this function, not the test that called it. The callers then
    // check the phase or wait for the next step, and fail there too.
    ASSERT_TRUE(waitFor([&] { return client.manager().pairingCode().has_value(); }))
        << "no pairing code; phase " << client.manager().phase().message;
    // Copied, so that the comparison and the messages below don't depend on the model still
    // holding a code.
    const std::string code = *client.manager().pairingCode();
    // Only the digits are counted, so a code written in groups, such as "123 456", passes as well.
    EXPECT_EQ(std::count_if(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }),
              6)
        << code;
    // Waiting for this very code ties the click to this request: a panel that shows another code
    // is not answered.
    ASSERT_TRUE(waitFor([&] { return panelShows(code); }))
        << "the server's panel never showed " << code;
    // Taken while the panel is still open, before the click closes it. The variable holds the file
    // to write, and a screenshot that fails doesn't fail the test.
    if (const char* shot = std::getenv("KV_PAIRING_SCREENSHOT"))
        std::system(("import -window root " + std::string(shot)).c_str());
    ASSERT_TRUE(clickPanelButton(button)) << "no «" << button << "» on the panel";
}

// Welcome, a latency figure, a stream decoded at the size the server announced, and a
// disconnect the server logs.
void liveSession(ClientRole& client, ServerProcess& server) {
    // Nothing here calls connect: the caller has confirmed the pairing and the connection is
    // already on its way. The function ends with the client idle.
    auto& m = client.manager();
    ASSERT_TRUE(waitFor([&] { return m.phase().kind == Kind::connected; }))
        << "no welcome: " << m.phase().message;
    EXPECT_TRUE(m.connectedSince().has_value());
    EXPECT_TRUE(waitFor([&] { return m.latencyMs().has_value(); })) << "no latency";
    // The wait above is an EXPECT and the test goes on after it, so the figure may be absent here.
    // The -1 then fails this line instead of reading an empty optional.
    EXPECT_GE(m.latencyMs().value_or(-1), 0);

    m.startStream(StreamMode::fullScreen, std::nullopt);
    ASSERT_TRUE(waitFor([&] { return m.streamInfo().has_value(); })) << "no stream started";
    // A copy, so the sizes compared below are those announced at the start, whatever the model
    // holds after the next wait.
    const StreamInfo info = *m.streamInfo();
    EXPECT_GT(info.width, 0);
    // An ASSERT, because the two lines after it read through the picture's pointer.
    ASSERT_TRUE(waitFor([&] { return m.frames()->picture() != nullptr; }))
        << "no picture decoded into the frame store";
    EXPECT_EQ(m.frames()->picture()->width(), info.width);
    EXPECT_EQ(m.frames()->picture()->height(), info.height);

    // The client is idle as soon as the call returns, so its phase is checked without a wait. The
    // server is another process and hears of it later, so its log is polled.
    m.disconnect();
    EXPECT_EQ(m.phase().kind, Kind::idle);
    const std::string closed = "sessione di «" + ConnectionManager::deviceName() + "» chiusa";
    EXPECT_TRUE(waitFor([&] { return server.log().find(closed) != std::string::npos; }))
        << server.log();
}

// A veth pair into a namespace of its own: the server at 198.51.100.1 there, this side at
// 198.51.100.2, an address outside every local range.
class TestNet {
  public:
    // Both ends sit in one /24, so the address alone gives each side its route to the other.
    static constexpr const char* kServer = "198.51.100.1";
    static constexpr const char* kClient = "198.51.100.2";

    // Runs the steps in order and stops at the first that fails, keeping its text for the test's
    // message. What was built by then is left to the destructor.
    bool create() {
        // The process id keeps runs side by side from sharing names. Linux allows 15 characters
        // for an interface: "kvp", a seven-digit id and one letter make 11.
        const std::string tag = std::to_string(::getpid());
        ns_ = "kvpair" + tag;
        link_ = "kvp" + tag + "c";
        const std::string peer = "kvp" + tag + "s";
        // The order matters: a link loses its addresses and goes down when it changes namespace,
        // so the peer is moved first, then given its address and brought up from inside.
        const std::vector<std::string> steps = {
            "ip netns add " + ns_,
            "ip link add " + link_ + " type veth peer name " + peer,
            "ip link set " + peer + " netns " + ns_,
            "ip addr add " + std::string(kClient) + "/24 dev " + link_,
            "ip link set " + link_ + " up",
            "ip -n " + ns_ + " addr add " + kServer + "/24 dev " + peer,
            "ip -n " + ns_ + " link set lo up",
            "ip -n " + ns_ + " link set " + peer + " up",
        };
        for (const auto& step : steps) {
            if (std::system((step + " 2>&1").c_str()) != 0) {
                failed_ = step;
                return false;
            }
        }
        return true;
    }
    // The names are set before the first step runs, so a create() that failed halfway is cleaned
    // up too. Errors are ignored because some of it may never have been built; without create()
    // the names are empty and nothing runs.
    ~TestNet() {
        // Deleting one end of a veth pair removes the other, even from inside the namespace.
        if (!link_.empty()) std::system(("ip link del " + link_ + " 2>/dev/null").c_str());
        if (!ns_.empty()) std::system(("ip netns del " + ns_ + " 2>/dev/null").c_str());
    }
    const std::string& name() const { return ns_; }
    const std::string& failedStep() const { return failed_; }

  private:
    std::string ns_;
    std::string link_;
    // Stays empty unless a step of create() failed.
    std::string failed_;
};

// The blocks build on each other and their order matters. The first three must leave no new pin,
// the fourth pairs, and the last uses the fingerprint pinned there. The server is stopped and
// started between them but stays the same object with the same fingerprint.
TEST(PairingEndToEnd, PairsOverTcpOnTheServersPanelThenKnocksFromAfar) {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under scripts/with-desktop.sh";
    QtScheduler scheduler;
    ServerProcess server(scheduler.clock());
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(server.start()) << "the server never listened";
    const std::uint16_t port = server.port();
    ClientRole client(scheduler);
    auto& m = client.manager();

    {
        SCOPED_TRACE("pinned to another computer");
        // The pin is the fingerprint of a key from the test identities, which the running server
        // doesn't have, so its own key can't match.
        client.pointAt("127.0.0.1", port,
                       test::Identities::shared().server->publicKey().fingerprint());
        const auto phase = client.connectAndWait();
        EXPECT_EQ(phase.kind, Kind::failed);
        // rfind with position 0 tests the start of the message only, so the text may go on after
        // it.
        EXPECT_EQ(phase.message.rfind(
                      "⚠︎ L'identità del computer non corrisponde a quella abbinata", 0),
                  0u)
            << phase.message;
        // A wrong identity has to end the attempt before any code is offered: pairing must not be
        // a way around the pin.
        EXPECT_FALSE(m.pairingCode());
    }
    {
        SCOPED_TRACE("cancelled on the device");
        // Without a pin the profile counts as not paired, so this connection asks for a code.
        client.pointAt("127.0.0.1", port, std::nullopt);
        m.connect();
        ASSERT_TRUE(waitFor([&] { return m.pairingCode().has_value(); })) << m.phase().message;
        ASSERT_TRUE(waitFor([&] { return panelShows(*m.pairingCode()); }));
        // Called with the server's panel known to be open. The phase changes within the call,
        // while the panel closes once the server has noticed, hence the wait below.
        m.cancelPairing();
        EXPECT_EQ(m.phase(), ConnectionManager::Phase::failed(
                                 "Abbinamento annullato: i codici non coincidevano."));
        EXPECT_TRUE(waitFor([] { return approvalPanel().empty(); }))
            << "the server's panel stayed open";
        EXPECT_FALSE(client.profile()->pinnedFingerprint);
    }
    {
        SCOPED_TRACE("refused on the server");
        // The click goes in as a callback because the phase returned is already the final one, so
        // the answer has to be given during the attempt. The profile still has no pin from the
        // block above.
        const auto phase = client.connectAndWait([&] { answerOnThePanel(client, "Rifiuta"); });
        EXPECT_EQ(phase, ConnectionManager::Phase::failed("Richiesta rifiutata sul computer."));
        EXPECT_FALSE(client.profile()->pinnedFingerprint);
    }
    {
        SCOPED_TRACE("allowed on the server");
        // A refusal holds this address's pairing requests back for a while; a new run of the
        // server starts without it.
        server.stop();
        ASSERT_TRUE(server.start()) << "the server never listened again";
        // The port is asked for again, since `port` was read from a run that has ended.
        client.pointAt("127.0.0.1", server.port(), std::nullopt);
        m.connect();
        answerOnThePanel(client, "Consenti");
        // The click on the server is only half of the pairing: the person at the device must
        // confirm the code as well, and the pin is expected right after that confirmation.
        ASSERT_TRUE(waitFor([&] { return m.pairingNeedsConfirmation(); })) << m.phase().message;
        m.confirmPairingCode();
        EXPECT_EQ(client.profile()->pinnedFingerprint, server.fingerprint());
        liveSession(client, server);
    }

    // The key for connections from outside the local network, under the server's account.
    const std::string account = "access-" + base64Encode(server.fingerprint());
    // Two levels to check: whether the keychain could be read, then whether it holds an item under
    // this account.
    auto stored = client.keychain().read(account);
    ASSERT_TRUE(stored && *stored) << "no access key under " << account;
    EXPECT_FALSE((*stored)->empty());

    {
        SCOPED_TRACE("from a non-local address");
        server.stop();
        TestNet net;
        ASSERT_TRUE(net.create()) << "cannot build the test network: " << net.failedStep();
        ASSERT_TRUE(server.start(net.name())) << "the server never listened in its namespace";

        // The server demands the knock: the same device without it is dropped.
        PeerConnection::ClientSecurity bare;
        // Identity, name and pin are those of the paired device, so the absent knock is what sets
        // this connection apart from the one that must succeed below.
        bare.identity = m.deviceIdentity();
        bare.deviceName = ConnectionManager::deviceName();
        bare.pinnedServer = server.fingerprint();
        bare.knock = [] { return std::optional<Bytes>(); };
        test::PeerRecorder events;
        // Attached to the security callbacks before the peer is made and to the peer before it
        // starts, so no early event is lost.
        events.attach(bare);
        auto peer = PeerConnection::create(
            net::TcpTransport::connect(TestNet::kServer, server.port(), true), bare,
            client.scheduler());
        events.attach(*peer);
        test::actAsDevice(peer);
        peer->start();
        // Waits for either outcome, so a peer that is wrongly admitted fails the next line at once
        // and doesn't use up the limit.
        ASSERT_TRUE(waitFor([&] { return events.closeCount() > 0 || events.ready() > 0; }));
        EXPECT_EQ(events.ready(), 0) << "admitted without a knock";
        // Let go before the model connects with the same identity.
        peer.reset();

        // Already pinned, so no code and no click are needed this time.
        client.pointAt(TestNet::kServer, server.port(), server.fingerprint());
        const auto phase = client.connectAndWait();
        ASSERT_EQ(phase.kind, Kind::connected) << phase.message;
        EXPECT_EQ(m.remoteAddress(), TestNet::kServer);
        m.disconnect();
        // Stopped before `net` leaves the scope and deletes the namespace the server runs in.
        server.stop();
    }
}

// The pairing over QUIC: the model's attempts go to the server's QUIC port, pinned to the
// certificate the server keeps in this session's keychain.
class QuicAttempts final : public client::AttemptFactory {
  public:
    QuicAttempts(Scheduler& scheduler, Bytes digest)
        : real_(client::makeNetworkAttemptFactory(nullptr, scheduler)),
          digest_(std::move(digest)) {}
    // Only the host of the model's target is kept. The port set with pointAt gives way to the
    // server's QUIC port, and the certificate digest is put in as the pin.
    std::unique_ptr<net::StreamTransport> makeTransport(
        const client::AttemptTarget& target) override {
        return real_->makeTransport(
            client::AttemptTarget::quicPinned(target.host, KorvalineServer::kPort, digest_));
    }

  private:
    std::unique_ptr<client::AttemptFactory> real_;
    Bytes digest_;
};

TEST(PairingEndToEnd, PairsOverQuicPinnedToTheServersCertificate) {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under scripts/with-desktop.sh";
    QtScheduler scheduler;
    ServerProcess server(scheduler.clock());
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(server.start()) << "the server never listened";
    // Opened under the QUIC label as its service, so the lookup finds the server's certificate and
    // not the client's own items.
    SecretServiceOptions options;
    options.service = std::string(QUICIdentity::kLabel);
    SecretServiceKeychain quicKeychain(options);
    std::optional<QUICIdentity::Loaded> identity;
    // Both have to hold: a certificate to pin and a listener to dial. The identity is loaded
    // afresh at each poll, so finding nothing at first is not final.
    ASSERT_TRUE(waitFor([&] {
        identity = QUICIdentity(quicKeychain, scheduler.clock()).load();
        return identity.has_value() && server.log().find("QUIC: in ascolto") != std::string::npos;
    })) << "the server has no QUIC listener";

    // Declared before the client, which holds a pointer to it, and so destroyed after it.
    QuicAttempts quic(scheduler, identity->certificateHash);
    ClientRole client(scheduler, &quic);
    auto& m = client.manager();
    client.pointAt("127.0.0.1", server.port(), std::nullopt);
    m.connect();
    answerOnThePanel(client, "Consenti");
    ASSERT_TRUE(waitFor([&] { return m.pairingNeedsConfirmation(); })) << m.phase().message;
    m.confirmPairingCode();
    EXPECT_EQ(client.profile()->pinnedFingerprint, server.fingerprint());
    // Shows which way the connection came in: a pairing over TCP would pass the checks above just
    // as well.
    EXPECT_NE(server.log().find("QUIC: nuova connessione in arrivo da 127.0.0.1"),
              std::string::npos)
        << server.log();
    liveSession(client, server);
}

TEST(TakeOverEndToEnd, ASecondDeviceAsksWithItsCodeAndARefusalStartsTheCooldown) {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under scripts/with-desktop.sh";
    QtScheduler scheduler;
    ClientRole client(scheduler);
    auto& m = client.manager();
    ASSERT_NE(m.deviceIdentity(), nullptr) << "no device identity in the keyring";
    ServerProcess server(scheduler.clock());
    ASSERT_TRUE(server.ready());
    // Both devices are trusted before the server starts, so neither has to pair and the only panel
    // expected is the take-over one.
    ASSERT_TRUE(server.trust(test::kDeviceName,
                             test::Identities::shared().client->publicKey().fingerprint()));
    ASSERT_TRUE(server.trust("Banco", m.deviceIdentity()->publicKey().fingerprint()));
    ASSERT_TRUE(server.start()) << "the server never listened";
    // The busy reply, the cooldown and the notification are all looked up by this id.
    const QUuid id = client.pointAt("127.0.0.1", server.port(), server.fingerprint());

    // Lives to the end of the test, so the first device still has the computer while the second
    // one asks.
    test::Controller controller(scheduler, server.port(), server.fingerprint());
    ASSERT_TRUE(waitFor([&] { return controller.welcomed(); })) << "the first device never got in";

    // Without a request the computer only says who has it.
    auto phase = client.connectAndWait();
    ASSERT_EQ(phase.kind, Kind::failed);
    // An ASSERT, as at() below throws when there is no reply for the id.
    ASSERT_TRUE(m.busyReplies().contains(id)) << phase.message;
    EXPECT_EQ(m.busyReplies().at(id).controller, test::kDeviceName);

    // Seen busy a moment ago: the next connect asks, with a code the computer shows.
    m.connect();
    // The request exists as soon as connect returns, because of the busy reply just stored. It
    // turns to waiting only later, hence the poll below.
    ASSERT_TRUE(m.accessRequest().has_value());
    const std::string code = m.accessRequest()->code;
    ASSERT_TRUE(waitFor([&] { return m.accessRequest() && m.accessRequest()->waiting; }))
        << m.phase().message;
    ASSERT_TRUE(waitFor([&] { return panelShows(code); }))
        << "the take-over panel never showed " << code;
    if (const char* shot = std::getenv("KV_TAKEOVER_SCREENSHOT"))
        std::system(("import -window root " + std::string(shot)).c_str());
    // The held connection lives on its pings, whose answers give a latency.
    EXPECT_TRUE(waitFor([&] { return m.latencyMs().has_value(); }, 8s));
    // The attempt is held open while the computer's user decides: it has neither failed nor
    // connected.
    EXPECT_EQ(m.phase().kind, Kind::connecting);

    ASSERT_TRUE(clickPanelButton("Rifiuta"));
    ASSERT_TRUE(waitFor([&] { return m.phase().kind == Kind::failed; }));
    EXPECT_EQ(m.phase().message,
              "Richiesta d'accesso rifiutata sul computer: potrai riprovare tra 2 minuti.");
    EXPECT_FALSE(m.accessRequest().has_value());
    const auto until = m.storedCooldownEnd(id);
    ASSERT_TRUE(until.has_value());
    // The cooldown is 120 s from the refusal. Half a second spent getting here leaves 119.5; the
    // lower bound of 100 allows for a slow machine.
    const double left = (*until - scheduler.clock().wallNow()).count();
    EXPECT_GT(left, 100);
    EXPECT_LE(left, 120);
    const auto pending = m.pendingNotifications().pendingIdentifiers();
    EXPECT_NE(std::find(pending.begin(), pending.end(), "cooldown-end-" + uuidText(id)),
              pending.end());
    EXPECT_TRUE(controller.welcomed());

    // However long the computer's user took to answer, the line keeps the text's promise.
    auto replies = m.busyReplies();
    // Makes the busy reply a minute old. A count from the reply's time would be left with about 60
    // s, while the stored end still has over 100, which the line shows as 2 minutes.
    replies.at(id).at = scheduler.clock().wallNow() - Seconds(60);
    m.setBusyReplies(replies);
    EXPECT_EQ(m.statusLine(), "Computer già in uso da «" + std::string(test::kDeviceName) +
                                  "» · nuova richiesta tra 2 min");
}

}  // namespace
}  // namespace kv
