#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/net/netlink_path_monitor.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/storage/temp_dir.h"
#include "support/pump.h"

namespace kv {
namespace {

using T = InterfaceType;

class PathMonitorNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        // These tests add and remove links: never in the machine's own namespace.
        ASSERT_TRUE(std::getenv("KV_PRIVATE_NETNS")) << "run under in_private_netns.sh";
        sh("ip link set lo up");
    }
    void TearDown() override {
        for (const char* link : {"kvp0", "kvw0", "kvc0"})
            std::system(("ip link del " + std::string(link) + " 2>/dev/null").c_str());
    }

    static void sh(const std::string& command) {
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // Waits for a snapshot that satisfies `want`; the newest one decides.
    bool waitFor(const std::function<bool(const NetworkSnapshot&)>& want) {
        return test::pumpUntil([&] { return !seen.empty() && want(seen.back()); });
    }

    void watch(NetlinkPathMonitor& monitor) {
        monitor.start([this](const NetworkSnapshot& s) { seen.push_back(s); });
    }

    QtScheduler scheduler;
    std::vector<NetworkSnapshot> seen;
};

// A tun device attached to this process, as a VPN client holds one.
struct TunDevice {
    explicit TunDevice(const char* name) {
        fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd < 0) return;
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
        if (::ioctl(fd, TUNSETIFF, &request) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~TunDevice() {
        if (fd >= 0) ::close(fd);
    }
    int fd = -1;
};

TEST_F(PathMonitorNetns, LinksAddressesAndTunnelsChangeThePath) {
    NetlinkPathMonitor monitor(scheduler);
    watch(monitor);
    ASSERT_TRUE(waitFor([](const auto& s) { return !s.satisfied; })) << "loopback is no path";
    EXPECT_TRUE(seen.back().localNetworkKey.empty());

    // The far end keeps only its link-local address, which is no network.
    sh("ip link add kvp0 type veth peer name kvp1 && ip addr add 198.18.5.1/24 dev kvp0 && "
       "ip link set kvp0 up && ip link set kvp1 up");
    ASSERT_TRUE(waitFor([](const auto& s) { return s.localNetworkKey == "kvp0"; }));
    EXPECT_TRUE(seen.back().satisfied);
    EXPECT_EQ(seen.back().interfaces, std::set{T::wiredEthernet});
    EXPECT_FALSE(seen.back().peerToPeerOnly);

    {
        SCOPED_TRACE("the cable goes: the peer's end is down, so ours has no carrier");
        sh("ip link set kvp1 down");
        ASSERT_TRUE(waitFor([](const auto& s) { return !s.satisfied; }));
        EXPECT_EQ(seen.back().localNetworkKey, "");
        sh("ip link set kvp1 up");
        ASSERT_TRUE(waitFor([](const auto& s) { return s.localNetworkKey == "kvp0"; }));
    }
    {
        SCOPED_TRACE("no address left but link-local");
        sh("ip -4 addr flush dev kvp0");
        ASSERT_TRUE(waitFor([](const auto& s) { return s.localNetworkKey.empty(); }));
        sh("ip -6 addr add fd00:5::1/64 dev kvp0 nodad");
        ASSERT_TRUE(waitFor([](const auto& s) { return s.localNetworkKey == "kvp0"; }));
    }
    {
        SCOPED_TRACE("a VPN's tun device");
        auto tun = std::make_unique<TunDevice>("kvt0");
        ASSERT_GE(tun->fd, 0) << "no /dev/net/tun";
        sh("ip addr add 10.99.0.1/24 dev kvt0 && ip link set kvt0 up");
        ASSERT_TRUE(waitFor([](const auto& s) { return s.vpnActive; }));
        EXPECT_EQ(seen.back().localNetworkKey, "kvp0") << "a tunnel is not a local network";
        EXPECT_EQ(seen.back().interfaces, (std::set{T::wiredEthernet, T::other}));
        tun.reset();  // the device goes with its last descriptor
        ASSERT_TRUE(waitFor([](const auto& s) { return !s.vpnActive; }));
    }
    // Nothing changed since: no further report.
    const auto count = seen.size();
    sh("ip link add kvw0 type veth peer name kvw1");  // down: not part of the path
    test::pumpUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(seen.size(), count);
}

// A computer that moves to another network on the same interface: only the address changes, and
// the same snapshot is reported again, since what was reached from the old one may be gone.
TEST_F(PathMonitorNetns, AnotherAddressOnTheSameLinkIsReportedAgain) {
    NetlinkPathMonitor monitor(scheduler);
    watch(monitor);
    sh("ip link add kvp0 type veth peer name kvp1 && ip addr add 198.18.5.1/24 dev kvp0 && "
       "ip link set kvp0 up && ip link set kvp1 up");
    ASSERT_TRUE(waitFor([](const auto& s) { return s.localNetworkKey == "kvp0"; }));
    const auto count = seen.size();
    const NetworkSnapshot before = seen.back();
    // The new address first, so that the interface never stands without one.
    sh("ip addr add 198.18.6.1/24 dev kvp0 && ip addr del 198.18.5.1/24 dev kvp0");
    ASSERT_TRUE(test::pumpUntil([&] { return seen.size() > count; }));
    EXPECT_EQ(seen.back(), before);
}

TEST_F(PathMonitorNetns, KindsComeFromTheGivenSysfs) {
    // Veth links stand in for a Wi-Fi card and a modem, which a namespace cannot have; their far
    // ends, with link-local addresses only, are no part of the path.
    test::TempDir sys;
    auto describe = [&](const char* name, const char* uevent) {
        std::filesystem::create_directories(sys / name);
        std::ofstream(sys / name / "type") << "1\n";
        std::ofstream(sys / name / "uevent") << uevent;
    };
    describe("kvw0", "DEVTYPE=wlan\n");
    describe("kvc0", "DEVTYPE=wwan\n");
    NetlinkPathMonitor monitor(scheduler, sys.path().string());
    watch(monitor);
    ASSERT_TRUE(waitFor([](const auto& s) { return !s.satisfied; }));

    auto link = [](const std::string& name, const std::string& address) {
        sh("ip link add " + name + "0 type veth peer name " + name + "1 && ip addr add " + address +
           " dev " + name + "0 && ip link set " + name + "0 up && ip link set " + name + "1 up");
    };
    link("kvc", "10.64.0.2/24");
    ASSERT_TRUE(waitFor([](const auto& s) { return s.cellularOnly; }));
    EXPECT_EQ(seen.back().localNetworkKey, "");
    EXPECT_TRUE(seen.back().peerToPeerOnly);

    link("kvw", "192.168.7.2/24");
    ASSERT_TRUE(waitFor([](const auto& s) { return s.localNetworkKey == "kvw0"; }));
    EXPECT_FALSE(seen.back().cellularOnly);
    EXPECT_EQ(seen.back().interfaces, (std::set{T::wifi, T::cellular}));
}

TEST_F(PathMonitorNetns, NoReportReachesAMonitorThatIsGone) {
    auto monitor = std::make_unique<NetlinkPathMonitor>(scheduler);
    watch(*monitor);
    ASSERT_TRUE(waitFor([](const auto&) { return true; }));
    sh("ip link add kvp0 type veth peer name kvp1 && ip addr add 198.18.5.1/24 dev kvp0 && "
       "ip link set kvp0 up && ip link set kvp1 up");
    monitor.reset();
    const auto count = seen.size();
    test::pumpUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(seen.size(), count);
}

}  // namespace
}  // namespace kv
