#pragma once

// The network picture of this computer: which interfaces can carry traffic now, what kind each
// is, and which way traffic to a given address leaves.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Loopback is never part of a path.
enum class InterfaceType { wifi, cellular, wiredEthernet, other };

struct NetworkInterface {
    std::string name;
    InterfaceType type = InterfaceType::other;
    bool operator==(const NetworkInterface&) const = default;
};

// The interfaces that are up, running and hold an address, in the kernel's index order.
struct NetworkPath {
    std::vector<NetworkInterface> available;
    // Some interface is available.
    bool satisfied() const { return !available.empty(); }
    bool uses(InterfaceType type) const;
    bool operator==(const NetworkPath&) const = default;
};

// What the client keeps of one path report.
struct NetworkSnapshot {
    bool cellularOnly = false;    // cellular in use, neither Wi-Fi nor wired Ethernet
    bool vpnActive = false;       // some available interface is of type `other`
    std::string localNetworkKey;  // sorted Wi-Fi and Ethernet names joined by ","; empty
                                  // when the path is not satisfied
    bool peerToPeerOnly = true;   // no local interface outside "awdl"/"llw"
    bool satisfied = false;
    std::set<InterfaceType> interfaces;  // types of all available interfaces
    bool operator==(const NetworkSnapshot&) const = default;
};

NetworkSnapshot networkSnapshot(const NetworkPath& path);

// Watches the kernel's interfaces and addresses. Used on the main thread.
class PathMonitor {
  public:
    using Handler = std::function<void(const NetworkSnapshot&)>;
    virtual ~PathMonitor() = default;
    // The first snapshot follows soon after, then one for every change of the path or of the
    // addresses its interfaces hold (a move to another network may keep the interface and
    // change only its address: the snapshot is then the same); each on the main queue, none once
    // the monitor is destroyed. Call once.
    virtual void start(Handler onSnapshot) = 0;
};

// The type of one interface from its kernel description under `sysClassNet`: wireless or
// DEVTYPE=wlan is Wi-Fi, DEVTYPE=wwan cellular, tunnels `other`, any other Ethernet (veth
// too) wired; none for loopback or a name that is not an interface there.
std::optional<InterfaceType> interfaceType(const std::string& name,
                                           std::string_view sysClassNet = "/sys/class/net");

// The name of the interface the kernel routes the address through; absent for something that
// is not a numeric IPv4 or IPv6 address, or when no route or interface is found.
std::optional<std::string> outgoingInterface(std::string_view address);

// Point-to-point links and the kernel's tunnel devices (tun, WireGuard, PPP, IP-in-IP, GRE, SIT).
bool isTunnelInterface(const std::string& name, std::string_view sysClassNet = "/sys/class/net");

// The path to the address uses a tunnel interface.
bool routeUsesTunnel(std::string_view address);

// One of this machine's tunnel interfaces carries the IPv4 address (dotted text): this computer's
// address on a VPN. False when the interfaces cannot be listed.
bool isTunnelInterfaceAddress(std::string_view address,
                              std::string_view sysClassNet = "/sys/class/net");

}  // namespace kv
