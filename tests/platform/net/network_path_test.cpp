/*
 * Checks how network interfaces are told apart and summed up into a snapshot. The classifiers take
 * a root directory, so the tests write small attribute files into a temporary one, laid out as the
 * kernel's sysfs does, and need no such links on the machine. The snapshot rules are checked on
 * interface lists built in memory; the loopback test asks the real routing table.
 */
#include "platform/net/network_path.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>

#include "platform/storage/temp_dir.h"

namespace kv {
namespace {

TEST(NetworkPath, LoopbackLeavesThroughLoopback) {
    EXPECT_EQ(outgoingInterface("127.0.0.1"), "lo");
    // The IPv4-mapped IPv6 spelling of an address has to give the same answer as the plain one.
    EXPECT_EQ(outgoingInterface("::ffff:127.0.0.1"), "lo");
    EXPECT_FALSE(routeUsesTunnel("127.0.0.1"));
    // A host name and an empty string are not numeric addresses; the answer is no interface, not a
    // fallback to `lo`.
    EXPECT_FALSE(outgoingInterface("iPad.local"));
    EXPECT_FALSE(outgoingInterface(""));
}

TEST(NetworkPath, TunnelsAreToldByTheirKernelDescription) {
    // `tap0` has the same type and flags as `eth0`, so its `tun_flags` file alone must give it
    // away. `ppp0` and `gre1` have no such file and must be known from the other two.
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        bool tunnel;
    } cases[] = {
        {"eth0", {{"type", "1\n"}, {"flags", "0x1003\n"}}, false},
        {"wg0", {{"type", "65534\n"}, {"flags", "0x90\n"}}, true},
        {"tun0", {{"type", "65534\n"}, {"flags", "0x1091\n"}, {"tun_flags", "0x1001\n"}}, true},
        {"tap0", {{"type", "1\n"}, {"flags", "0x1003\n"}, {"tun_flags", "0x1002\n"}}, true},
        {"ppp0", {{"type", "512\n"}, {"flags", "0x10d1\n"}}, true},
        {"gre1", {{"type", "778\n"}, {"flags", "0x80\n"}}, true},
        {"missing", {}, false},
    };
    test::TempDir sys;
    for (const auto& c : cases) {
        // `missing` gets no directory, so below it is asked about as an interface that does not
        // exist.
        if (c.files.empty()) continue;
        // An ofstream does not create parent directories; without this the writes would fail
        // silently.
        std::filesystem::create_directories(sys / c.name);
        for (const auto& [file, text] : c.files) std::ofstream(sys / c.name / file) << text;
    }
    for (const auto& c : cases)
        EXPECT_EQ(isTunnelInterface(c.name, sys.path().string()), c.tunnel) << c.name;
    // Joined to the root, this name leads to the `wg0` directory written above, which counts as a
    // tunnel. The answer is false because a name may not climb out of its root.
    EXPECT_FALSE(isTunnelInterface("../wg0", (sys / "eth0").string()));
    EXPECT_FALSE(isTunnelInterface("..", (sys / "wg0").string()));
}

TEST(NetworkPath, InterfaceKindsComeFromTheKernelDescription) {
    // `wlan0` is marked by its uevent text and `wlp2s0` by a `wireless` directory; either sign has
    // to be enough. Loopback and an absent interface have no type, which differs from `other`.
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::optional<InterfaceType> type;
    } cases[] = {
        {"lo", {{"type", "772\n"}, {"flags", "0x9\n"}}, std::nullopt},
        {"eth0", {{"type", "1\n"}, {"flags", "0x1003\n"}}, InterfaceType::wiredEthernet},
        {"veth1", {{"type", "1\n"}, {"flags", "0x1003\n"}}, InterfaceType::wiredEthernet},
        {"wlan0",
         {{"type", "1\n"}, {"uevent", "DEVTYPE=wlan\nINTERFACE=wlan0\n"}},
         InterfaceType::wifi},
        {"wlp2s0", {{"type", "1\n"}, {"wireless/", ""}}, InterfaceType::wifi},
        // A modem in raw-IP mode has no link layer, like a tunnel, and is still cellular.
        {"wwan0",
         {{"type", "65534\n"}, {"flags", "0x1091\n"}, {"uevent", "DEVTYPE=wwan\n"}},
         InterfaceType::cellular},
        {"wg0", {{"type", "65534\n"}, {"uevent", "DEVTYPE=wireguard\n"}}, InterfaceType::other},
        {"tun0", {{"type", "65534\n"}, {"tun_flags", "0x1001\n"}}, InterfaceType::other},
        {"ib0", {{"type", "32\n"}}, InterfaceType::other},
        {"gone", {}, std::nullopt},
    };
    test::TempDir sys;
    for (const auto& c : cases) {
        if (c.files.empty()) continue;
        std::filesystem::create_directories(sys / c.name);
        for (const auto& [file, text] : c.files) {
            // A key ending in a slash makes a directory, whose presence is the sign; its text is
            // not used.
            if (file.ends_with('/'))
                std::filesystem::create_directories(sys / c.name / file);
            else
                std::ofstream(sys / c.name / file) << text;
        }
    }
    for (const auto& c : cases)
        EXPECT_EQ(interfaceType(c.name, sys.path().string()), c.type) << c.name;
    EXPECT_EQ(interfaceType("..", (sys / "eth0").string()), std::nullopt);
}

TEST(NetworkPath, SnapshotsFollowTheClientsRules) {
    using T = InterfaceType;
    // In the expected values the key joins the sorted names of wired and Wi-Fi links, so `wlan0`
    // with `wg0` gives "wlan0" and the tunnel shows in the second flag. The fourth flag is also
    // true when there is no wired or Wi-Fi link, as with nothing, cellular alone or a tunnel
    // alone. Peer-to-peer names still enter the key.
    struct Case {
        const char* what;
        std::vector<NetworkInterface> available;
        NetworkSnapshot expected;
    } cases[] = {
        {"nothing", {}, {false, false, "", true, false, {}}},
        {"two wired links in either order give one key",
         {{"eth1", T::wiredEthernet}, {"eth0", T::wiredEthernet}},
         {false, false, "eth0,eth1", false, true, {T::wiredEthernet}}},
        {"Wi-Fi and a tunnel",
         {{"wlan0", T::wifi}, {"wg0", T::other}},
         {false, true, "wlan0", false, true, {T::wifi, T::other}}},
        {"cellular only", {{"wwan0", T::cellular}}, {true, false, "", true, true, {T::cellular}}},
        {"cellular beside Wi-Fi",
         {{"wwan0", T::cellular}, {"wlan0", T::wifi}},
         {false, false, "wlan0", false, true, {T::cellular, T::wifi}}},
        {"peer-to-peer names only",
         {{"llw0", T::wifi}, {"awdl0", T::wifi}},
         {false, false, "awdl0,llw0", true, true, {T::wifi}}},
        {"a tunnel alone", {{"tun0", T::other}}, {false, true, "", true, true, {T::other}}},
    };
    for (const auto& c : cases) EXPECT_EQ(networkSnapshot({c.available}), c.expected) << c.what;
    // The same links listed in another order must give equal snapshots, or comparing an old one
    // with a new one would show a change.
    NetworkPath order1{{{"eth1", T::wiredEthernet}, {"eth0", T::wiredEthernet}}};
    NetworkPath order2{{{"eth0", T::wiredEthernet}, {"eth1", T::wiredEthernet}}};
    EXPECT_EQ(networkSnapshot(order1), networkSnapshot(order2));
}

}  // namespace
}  // namespace kv
