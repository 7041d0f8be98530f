// The client model of a computer that moves to another network, in a network namespace of its
// own (tests/platform/cloud/in_cloud_home.sh under scripts/with-postgres.sh --netns): the kernel's
// path reports reach the model, which resets the cloud's connections, so the first directory
// refresh after the move reads what another computer of the account published meanwhile.

#include <gtest/gtest.h>

#include <cstdlib>

#include "client/fixture.h"
#include "platform/cloud/postgres_fixture.h"
#include "platform/net/netlink_path_monitor.h"
#include "platform/runtime/qt_scheduler.h"
#include "support/pump.h"

namespace kv::client {
namespace {

using cloud::test::PgServer;
using remote_access::RemoteEndpoint;
using namespace std::chrono_literals;

void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// The kernel's reports, counted on their way to the model.
class CountedPath final : public PathMonitor {
  public:
    explicit CountedPath(Scheduler& s) : real_(s) {}
    void start(Handler onSnapshot) override {
        real_.start([this, onSnapshot](const NetworkSnapshot& snapshot) {
            ++reports;
            onSnapshot(snapshot);
        });
    }
    int reports = 0;

  private:
    NetlinkPathMonitor real_;
};

TEST(ManagerMovingNetworks, TheFirstRefreshAfterAMoveReadsTheDirectory) {
    const std::string link = PgServer::env("KV_NS_LINK");
    const std::string gateway = PgServer::env("KV_NS_GATEWAY");
    ASSERT_FALSE(link.empty()) << "run under in_cloud_home.sh";
    ASSERT_TRUE(PgServer::available());
    cloud::test::PgAccount account = PgServer::createAccount();
    account.conninfo = PgServer::conninfoFor(account.role, PgServer::env("KV_PG_NET_HOST"));
    QtScheduler scheduler;
    cloud::PostgresOptions options;
    options.clock = &scheduler.clock();
    test::Computer here(scheduler, PgServer::storage(account, options));
    CountedPath path(scheduler);
    auto m = here.start(true, &path);
    ASSERT_TRUE(test::pumpUntil([&] { return m->localNetworkKey() == link; }));

    auto refresh = [&] {
        bool done = false;
        m->refreshRemoteDirectory(Seconds(5), [&] { done = true; });
        return test::pumpUntil([&] { return done; }, 30s);
    };
    // Another computer of the account, with a connection of its own made now.
    auto publishThere = [&](const RemoteEndpoint& card) {
        test::Computer there(scheduler, PgServer::storage(account, options));
        return there.publish(card, [] { test::pumpUntil([] { return false; }, 100ms); });
    };
    RemoteEndpoint card;
    card.macName = "Studio";
    card.fingerprint = Bytes(32, 1);
    card.vpnHosts = {"100.64.0.2"};
    card.updatedAt = scheduler.clock().wallNow();
    card.online = true;
    card.model = "Linux PC";
    ASSERT_TRUE(publishThere(card));
    ASSERT_TRUE(refresh());
    ASSERT_EQ(m->remoteEndpoints().count(card.fingerprint), 1u);

    // The move: the new address first, then the old one goes, so the interface keeps one
    // throughout and the kernel's path shows only another address.
    const int reports = path.reports;
    shell("sysctl -qw net.ipv4.conf." + link +
          ".promote_secondaries=1 && ip addr add 198.18.30.9/24 dev " + link + " && ip addr del " +
          PgServer::env("KV_NS_ADDR") + "/24 dev " + link + " && ip route replace default via " +
          gateway);
    ASSERT_TRUE(test::pumpUntil([&] { return path.reports > reports; }));
    test::pumpUntil([] { return false; }, 300ms);  // the deletion may come as a report of its own

    card.model = "Workstation";
    card.updatedAt = scheduler.clock().wallNow();
    ASSERT_TRUE(publishThere(card));
    ASSERT_TRUE(refresh());
    ASSERT_EQ(m->remoteEndpoints().count(card.fingerprint), 1u);
    EXPECT_EQ(m->remoteEndpoints().at(card.fingerprint).model, "Workstation");

    m.reset();
    shell("ip -4 addr flush dev " + link + " && ip addr add " + PgServer::env("KV_NS_ADDR") +
          "/24 dev " + link + " && ip route replace default via " + gateway);
}

}  // namespace
}  // namespace kv::client
