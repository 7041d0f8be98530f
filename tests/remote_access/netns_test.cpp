// Check passes against real routers: started by tests/traversal/netns_test.sh inside host A's
// namespace, behind a gateway with miniupnpd (NAT-PMP and UPnP, reporting 100.128.0.1) and
// coturn on the simulated Internet (198.19.0.254), under scripts/with-postgres.sh --netns: the
// card goes to the account's PostgreSQL database, and a process in host B, behind the other
// home's NAT, reads it back. Skipped when run on its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QProcess>
#include <cstdlib>
#include <cstring>

#include "directory_reader.h"
#include "manager_fakes.h"
#include "platform/cloud/postgres_fixture.h"
#include "platform/runtime/qt_scheduler.h"
#include "remote_access/live_services.h"
#include "support/pump.h"

namespace kv::remote_access {
// GoogleTest finds this printer by argument-dependent lookup, so it has to live in the namespace
// of RemoteAccessManager; inside the unnamed namespace below it would not be found. It is declared
// ahead of the assertions that compare whole states.
void PrintTo(const RemoteAccessManager::StepState& state, std::ostream* out);
namespace {

using namespace std::chrono_literals;
using State = RemoteAccessManager::StepState;
using Step = RemoteAccessManager::Step;
using test::pumpUntil;

// An unset variable reads as an empty string, since building a std::string from a null pointer is
// undefined; callers test with empty().
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Returns standard output and standard error together, so whatever a command complains about ends
// up in the text that callers search or print. The exit code is not part of the result, and the
// wait ends after 15 s.
std::string run(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    p.waitForFinished(15'000);
    return p.readAll().toStdString();
}

// Rules on host A's gateway, gone at the end of the row.
void onGateway(const std::string& rules) {
    // The rules travel through standard input, which nft reads because of "-f -". Closing the
    // write channel gives nft its end of file; without that it would keep waiting for more rules
    // and waitForFinished would run into its timeout.
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("ip", {"netns", "exec", QString::fromStdString(env("KV_NS_GA")), "nft", "-f", "-"});
    p.waitForStarted();
    p.write(QByteArray::fromStdString(rules));
    p.closeWriteChannel();
    p.waitForFinished();
    ASSERT_EQ(p.exitCode(), 0) << p.readAll().toStdString();
}

// Drops only NAT-PMP requests (UDP 5351). The accept policy lets the remaining traffic through, so
// the router still answers UPnP and the check has to fall back to it.
constexpr const char* kBlockNatPMP =
    "table inet kvblock {\n chain input {\n  type filter hook input priority -10; policy accept;\n"
    "  udp dport 5351 drop\n }\n}\n";
// Also drops SSDP discovery (UDP 1900) and TCP 5000, so neither protocol gets an answer from the
// router.
constexpr const char* kBlockBoth =
    "table inet kvblock {\n chain input {\n  type filter hook input priority -10; policy accept;\n"
    "  udp dport { 1900, 5351 } drop\n  tcp dport 5000 drop\n }\n}\n";
// Both rule sets use the same table name, so this one deletion undoes either of them.
constexpr const char* kUnblock = "delete table inet kvblock\n";

// One network situation and the state expected for each step. The port text is compared as a
// prefix, the other three states as a whole.
struct Row {
    const char* name;
    bool stun;                 // coturn is reachable
    const char* gatewayRules;  // empty: the router answers everything
    bool tunnel;               // a tun device with 100.101.0.2
    State publicAddress, port, vpn, publish;
};

class RemoteAccessNetns : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(env("KV_NS_GA").empty()) << "run by tests/traversal/netns_test.sh";
        ASSERT_FALSE(env("KV_PG_NET_HOST").empty()) << "run under with-postgres.sh --netns";
    }
    // The account's directory as host B reads it.
    static std::vector<RemoteEndpoint> readFromHostB(const test::DirectoryAccess& access) {
        // The second argument names the child test below, so renaming one means renaming the
        // other. KV_NS_B selects the namespace of host B.
        return test::readDirectoryElsewhere(
            {"ip", "netns", "exec", QString::fromStdString(env("KV_NS_B"))},
            "RemoteAccessNetnsChild.Fetch", access);
    }
    // A fixture member, so it outlives the network, cloud and manager that each row builds on it.
    QtScheduler sched;
};

// Host B's side of the test above.
TEST(RemoteAccessNetnsChild, Fetch) { test::printDirectory(); }

// Each row sets up its network, builds a complete manager on a new account, runs one check and
// compares the steps. It then reads the directory from host B, switches the manager off and waits
// for the card to vanish. What a row changes on the gateway or host is undone at its end, because
// the next row starts from the same namespaces.
TEST_F(RemoteAccessNetns, CheckPassesAgainstRealRouters) {
    // Stops at "computer:" because what follows depends on the run. 45000 is the external port
    // stored in the defaults further down.
    const std::string mapped = "Aperta automaticamente (NAT-PMP): porta 45000 \u2192 computer:";
    const Row rows[] = {
        {"NAT-PMP, no STUN", false, "", false, State::ok("IP pubblico 100.128.0.1"),
         State::ok(mapped), State::ok("Non necessaria: accesso diretto attivo."),
         State::ok("Pubblicato: i tuoi dispositivi lo trovano da soli.")},
        {"UPnP only, no STUN", false, kBlockNatPMP, false, State::ok("IP pubblico 100.128.0.1"),
         State::ok("Aperta automaticamente (UPnP): porta 45000 \u2192 computer:"),
         State::ok("Non necessaria: accesso diretto attivo."),
         State::ok("Pubblicato: i tuoi dispositivi lo trovano da soli.")},
        {"neither, no STUN", false, kBlockBoth, false,
         State::failed("Impossibile determinare l'IP pubblico (Internet non raggiungibile?)."),
         State::warning("Saltato: con questo tipo di rete serve la VPN."),
         State::warning("Nessuna VPN attiva sul computer. Tailscale è la soluzione più semplice "
                        "se l'accesso diretto non è possibile."),
         State::warning("In attesa di un percorso (collegamento automatico, porta aperta o VPN).")},
        {"double NAT with STUN", true, "", false,
         State::warning("Doppio NAT o CGNAT dell'operatore (router 100.128.0.1, Internet "
                        "198.19.0.1): usa una VPN come Tailscale."),
         State::ok("Non necessaria: collegamento automatico attivo."),
         State::ok("Non necessaria: accesso diretto attivo."),
         State::ok("Pubblicato: i tuoi dispositivi lo trovano da soli.")},
        {"a VPN", false, kBlockBoth, true,
         State::failed("Impossibile determinare l'IP pubblico (Internet non raggiungibile?)."),
         State::warning("Saltato: con questo tipo di rete serve la VPN."),
         State::ok("VPN attiva: 100.101.0.2"),
         State::ok("Pubblicato: i tuoi dispositivi lo trovano da soli.")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An empty literal starts with its terminating zero, so rows without rules leave the
        // gateway alone.
        if (*row.gatewayRules) onGateway(row.gatewayRules);
        // A tun device is running only while a process holds it, as a VPN client does.
        int tun = -1;
        if (row.tunnel) {
            tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
            ASSERT_GE(tun, 0);
            ifreq request{};
            // IFF_TUN asks for a layer 3 device and IFF_NO_PI for packets without an extra header.
            // TUNSETIFF creates kvtun0, so it must come before the ip commands that give it an
            // address and bring it up.
            request.ifr_flags = IFF_TUN | IFF_NO_PI;
            // Copying at most IFNAMSIZ - 1 bytes into the zeroed request keeps the name
            // terminated.
            std::strncpy(request.ifr_name, "kvtun0", IFNAMSIZ - 1);
            ASSERT_EQ(::ioctl(tun, TUNSETIFF, &request), 0);
            run("ip", {"addr", "add", "100.101.0.2/32", "dev", "kvtun0"});
            run("ip", {"link", "set", "kvtun0", "up"});
        }
        // An address where nobody answers stands for an Internet without STUN.
        const std::string stun = row.stun ? env("KV_STUN") : "198.19.0.253";
        auto network = makeLiveRouterNetwork(sched, {stun, traversal::HolePunch::kFirstStunPort,
                                                     stun, traversal::HolePunch::kSecondStunPort});
        // A fresh account for each row, reached over the Internet of the namespaces.
        const auto account = cloud::test::PgServer::createAccount();
        // The reader in host B needs exactly what the manager's database uses: connection string,
        // password and the random account key. They are kept together so that both sides get the
        // same values.
        const test::DirectoryAccess access{
            cloud::test::PgServer::conninfoFor(account.role, env("KV_PG_NET_HOST")),
            account.password, crypto::randomBytes(32)};
        cloud::PostgresOptions options;
        options.password = access.password;
        options.clock = &sched.clock();
        auto database = std::make_shared<cloud::CloudDatabase>(
            sched, cloud::makePostgresStorage(access.conninfo, options),
            std::make_shared<cloud::StaticAccountKey>(access.accountKey));
        auto cloud = makeLiveRemoteCloud(sched, database);
        test::TempDir tmp;
        UserDefaults defaults(tmp / "defaults.json");
        defaults.setBool(RemoteAccessManager::kEnabledKey, true);
        defaults.setInteger(RemoteAccessManager::kExternalPortKey, 45000);
        auto quicQueue = sched.makeSerialQueue("quic-stand-in");
        // Port 0 lets the system pick a free port; the manager learns it through localPort().
        auto opened = net::UdpPort::open(quicQueue, 0);
        ASSERT_TRUE(opened);
        std::shared_ptr<net::DatagramPort> socket = *opened;
        RemoteAccessManager::ServerFunctions f;
        f.internalPort = [] { return std::uint16_t{51920}; };
        // The callbacks capture the socket by value, so each shares its ownership and the port
        // stays open as long as the manager holds them.
        f.quic = [socket] {
            return RemoteAccessManager::QuicEndpoint{socket->localPort(), Bytes(32, 1)};
        };
        f.quicSocket = [socket] { return socket; };
        // Filler key bytes; the test needs them only for the fingerprint that the published card
        // must repeat.
        const IdentityPublic identity{Bytes(65, 4), Bytes(2592, 7)};
        auto manager = std::make_unique<RemoteAccessManager>(
            RemoteAccessManager::Environment{sched, defaults, network, cloud, nullptr, "Model-1",
                                             [](const std::string&) {}},
            identity, "Studio", std::move(f));

        // The check goes on in the event loop, so the states are read only once running() has
        // turned false.
        manager->refresh(false);
        ASSERT_TRUE(pumpUntil([&] { return !manager->running(); }, 60s));
        EXPECT_EQ(manager->stepState(Step::router).kind, State::Kind::ok);
        EXPECT_EQ(manager->stepState(Step::publicAddress), row.publicAddress);
        const State port = manager->stepState(Step::port);
        EXPECT_EQ(port.kind, row.port.kind) << port.text;
        // rfind with position 0 matches only at the start, which makes this a prefix test.
        EXPECT_EQ(port.text.rfind(row.port.text, 0), 0u) << port.text;
        EXPECT_EQ(manager->stepState(Step::vpn), row.vpn);
        EXPECT_EQ(manager->stepState(Step::publish), row.publish);
        EXPECT_EQ(manager->punchReady(), row.stun);
        // Only a published card is in the directory, and another home reads it as it is.
        const auto cards = readFromHostB(access);
        if (manager->stepState(Step::publish).kind == State::Kind::ok) {
            ASSERT_EQ(cards.size(), 1u);
            const RemoteEndpoint& card = cards[0];
            EXPECT_EQ(card.fingerprint, identity.fingerprint());
            EXPECT_EQ(card.macName, "Studio");
            if (manager->mapping()) {
                EXPECT_EQ(card.publicHost, "100.128.0.1");
                EXPECT_EQ(card.publicPort, 45000);
            }
            if (row.stun) {
                ASSERT_TRUE(card.punch.has_value());
                // Seen from the STUN server, host A has the WAN address of its gateway.
                EXPECT_EQ(card.punch->host, env("KV_GW_A_WAN"));
            }
            if (row.tunnel) {
                EXPECT_EQ(card.vpnHosts, std::vector<std::string>{"100.101.0.2"});
            }
        } else {
            EXPECT_TRUE(cards.empty());
        }
        // The router's own list must confirm the mapping, whichever protocol created it.
        if (manager->mapping()) {
            EXPECT_NE(run("upnpc", {"-l"}).find("45000"), std::string::npos);
        }

        // Switching off takes the router's mapping and the card back.
        manager->disable();
        // Withdrawing the card takes time, so host B reads the directory again and again until it
        // is empty or 30 s have passed.
        ASSERT_TRUE(pumpUntil([&] { return readFromHostB(access).empty(); }, 30s));
        EXPECT_EQ(run("upnpc", {"-l"}).find("45000"), std::string::npos) << run("upnpc", {"-l"});
        manager.reset();
        // The condition never holds, so this simply runs the event loop for 300 ms, giving work
        // still queued after the manager's end a chance to finish.
        pumpUntil([] { return false; }, 300ms);
        quicQueue->post([socket = std::move(socket)]() mutable { socket.reset(); });
        if (*row.gatewayRules) onGateway(kUnblock);
        // Closing the descriptor removes the device, so a later row could create kvtun0 again.
        if (tun >= 0) ::close(tun);
    }
}

}  // namespace

void PrintTo(const RemoteAccessManager::StepState& state, std::ostream* out) {
    *out << static_cast<int>(state.kind) << " \"" << state.text << "\"";
}

}  // namespace kv::remote_access
