// The client model on the kernel's own path reports, in a network namespace of its own
// (tests/platform/net/in_private_netns.sh): a new local network restarts discovery, leaving every
// local network asks the directory, a tunnel is a VPN.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "client/fixture.h"
#include "platform/net/netlink_path_monitor.h"
#include "platform/runtime/qt_scheduler.h"
#include "support/pump.h"

namespace kv::client {
namespace {

void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

TEST(ManagerOnTheKernelsPath, LinksAndAddressesDriveDiscoveryAndTheNetworkFlags) {
    ASSERT_TRUE(std::getenv("KV_PRIVATE_NETNS")) << "run under in_private_netns.sh";
    sh("ip link set lo up");
    QtScheduler scheduler;
    test::Computer c(scheduler);
    NetlinkPathMonitor monitor(scheduler);
    auto m = c.start(true, &monitor);
    auto until = [](auto done) { return test::pumpUntil(done); };

    sh("ip link add kvp0 type veth peer name kvp1 && ip addr add 198.18.5.1/24 dev kvp0 && "
       "ip link set kvp0 up && ip link set kvp1 up");
    ASSERT_TRUE(until([&] { return m->localNetworkKey() == "kvp0"; }));
    EXPECT_TRUE(m->onLocalNetwork());
    EXPECT_FALSE(m->vpnActive());
    c.discovery.latest("_korvaline._tcp")->deliver({test::advert("Studio", {{{"hosts", "a"}}})});
    ASSERT_TRUE(until([&] { return !m->discoveredNames().empty(); }));
    const int restarts = m->browsingRestarts();

    // A second cable: another local network.
    sh("ip link add kvq0 type veth peer name kvq1 && ip addr add 198.18.6.1/24 dev kvq0 && "
       "ip link set kvq0 up && ip link set kvq1 up");
    ASSERT_TRUE(until([&] { return m->localNetworkKey() == "kvp0,kvq0"; }));
    EXPECT_EQ(m->browsingRestarts(), restarts + 1);
    EXPECT_TRUE(m->discoveredNames().empty());
    EXPECT_EQ(c.discovery.live().size(), 2u);

    // Its far end goes down: back to the first network, browsing again.
    sh("ip link set kvq1 down");
    ASSERT_TRUE(until([&] { return m->localNetworkKey() == "kvp0"; }));
    EXPECT_EQ(m->browsingRestarts(), restarts + 2);

    // A tunnel is a VPN, never a local network.
    int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tun, 0) << "no /dev/net/tun";
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, "kvt0", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(tun, TUNSETIFF, &request), 0);
    sh("ip addr add 10.99.0.1/24 dev kvt0 && ip link set kvt0 up");
    ASSERT_TRUE(until([&] { return m->vpnActive(); }));
    EXPECT_EQ(m->localNetworkKey(), "kvp0");
    EXPECT_EQ(m->browsingRestarts(), restarts + 2);
    ::close(tun);
    ASSERT_TRUE(until([&] { return !m->vpnActive(); }));

    // No address left: no local network, and the directory is asked instead.
    const int refreshes = m->directoryRefreshes();
    sh("ip addr flush dev kvp0 && ip addr flush dev kvq0");
    ASSERT_TRUE(until([&] { return !m->onLocalNetwork(); }));
    EXPECT_EQ(m->localNetworkKey(), "");
    EXPECT_EQ(m->browsingRestarts(), restarts + 3);
    EXPECT_EQ(m->directoryRefreshes(), refreshes + 1);
    m.reset();
    for (const char* link : {"kvp0", "kvq0"})
        std::system(("ip link del " + std::string(link) + " 2>/dev/null").c_str());
}

}  // namespace
}  // namespace kv::client
