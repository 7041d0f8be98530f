/*
 * Describes the machine's network from the routing table, the address list and sysfs. One path
 * asks which interface would carry traffic to an address and whether that interface is a tunnel.
 * The other sorts an interface into a type by its sysfs entries, and reduces a list of typed
 * interfaces to the snapshot that listeners receive. The two meet in the tunnel test, which the
 * sorting also uses. No state is kept between calls, so each answer reflects the moment it was
 * asked.
 */
#include "platform/net/network_path.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>

#include "platform/system/host_helpers.h"

namespace kv {

namespace {

// Closes the socket on each early return of outgoingInterface(). It must not be copied, as both
// copies would close the same descriptor.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Not in the C library's header.
constexpr int kArpIP6GRE = 823;

// The name becomes one path component under the sysfs directory; a slash or a dot entry would lead
// to some other directory.
bool validName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// The number in a sysfs file, in the given base; none when the file is missing or unreadable.
std::optional<unsigned long> readNumber(const std::filesystem::path& file, int base) {
    std::ifstream in(file);
    unsigned long value = 0;
    // In base 16 the stream accepts a 0x prefix, so a flags file holding "0x1003" reads as 4099.
    if (!in || !(in >> std::setbase(base) >> value)) return std::nullopt;
    return value;
}

// DEVTYPE of the interface's uevent; empty when it has none.
std::string deviceType(const std::filesystem::path& dir) {
    std::ifstream in(dir / "uevent");
    std::string line;
    constexpr std::string_view kKey = "DEVTYPE=";
    while (std::getline(in, line))
        if (line.starts_with(kKey)) return line.substr(kKey.size());
    return {};
}

// Compares family and address bytes but not ports, since a socket's local port has no counterpart
// in the interface list. `a` may be null, as an interface can be listed without an address.
bool sameAddress(const sockaddr* a, const sockaddr_storage& b) {
    if (!a || a->sa_family != b.ss_family) return false;
    if (a->sa_family == AF_INET) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr,
                           &reinterpret_cast<const sockaddr_in*>(&b)->sin_addr,
                           sizeof(in_addr)) == 0;
    }
    if (a->sa_family == AF_INET6) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(&b)->sin6_addr,
                           sizeof(in6_addr)) == 0;
    }
    return false;
}

}  // namespace

// Connecting makes the kernel choose a source address; that address is read back and looked up
// among the interfaces. There is no result for a host name, when no route exists, or when no
// listed interface holds the address.
std::optional<std::string> outgoingInterface(std::string_view address) {
    const std::string host = normalizeHost(address);
    sockaddr_storage target{};
    socklen_t length = 0;
    // A datagram socket's connect only asks the routing table; nothing is sent. The port is
    // irrelevant but must not be zero.
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&target);
        ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(9);
        length = sizeof(sockaddr_in);
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&target);
               ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(9);
        length = sizeof(sockaddr_in6);
    } else {
        return std::nullopt;
    }

    Descriptor socket{::socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (socket.fd < 0) return std::nullopt;
    if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&target), length) != 0)
        return std::nullopt;
    sockaddr_storage local{};
    socklen_t localLength = sizeof(local);
    if (::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
        return std::nullopt;

    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> name;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (entry->ifa_name && sameAddress(entry->ifa_addr, local)) {
            // The name is copied into the string here, because the list that owns it is freed
            // below.
            name = entry->ifa_name;
            break;
        }
    }
    ::freeifaddrs(list);
    return name;
}

bool isTunnelInterface(const std::string& name, std::string_view sysClassNet) {
    if (!validName(name)) return false;
    const std::filesystem::path dir = std::filesystem::path(sysClassNet) / name;
    std::error_code error;
    // tun and tap devices, whatever link type they announce.
    if (std::filesystem::exists(dir / "tun_flags", error)) return true;

    // The flags file is hexadecimal: 0x10d1 contains the point-to-point bit 0x10, so such an
    // interface is a tunnel whatever its link type.
    if (auto flags = readNumber(dir / "flags", 16); flags && (*flags & IFF_POINTOPOINT))
        return true;
    // The type file is decimal, unlike flags. When it cannot be read the interface is not taken
    // for a tunnel.
    if (auto type = readNumber(dir / "type", 10)) {
        switch (*type) {
            case ARPHRD_NONE:  // WireGuard and tun
            case ARPHRD_PPP:
            case ARPHRD_TUNNEL:
            case ARPHRD_TUNNEL6:
            case ARPHRD_SIT:
            case ARPHRD_IPGRE:
            case kArpIP6GRE:
                return true;
            default:
                break;
        }
    }
    return false;
}

// The order of the tests decides the type, because one interface can pass several of them. No
// result means a bad name, no sysfs directory, or loopback; an interface that exists but fits no
// test is `other`.
std::optional<InterfaceType> interfaceType(const std::string& name, std::string_view sysClassNet) {
    if (!validName(name)) return std::nullopt;
    const std::filesystem::path dir = std::filesystem::path(sysClassNet) / name;
    std::error_code error;
    if (!std::filesystem::is_directory(dir, error)) return std::nullopt;
    const auto type = readNumber(dir / "type", 10);
    const auto flags = readNumber(dir / "flags", 16);
    // Either file is enough to recognise loopback, so one unreadable file does not let it through.
    if ((type && *type == ARPHRD_LOOPBACK) || (flags && (*flags & IFF_LOOPBACK)))
        return std::nullopt;
    // Before the tunnel test: modems in raw-IP mode announce no link layer, like a tunnel.
    const std::string devtype = deviceType(dir);
    if (devtype == "wwan") return InterfaceType::cellular;
    if (devtype == "wlan" || std::filesystem::exists(dir / "wireless", error) ||
        std::filesystem::exists(dir / "phy80211", error))
        return InterfaceType::wifi;
    // Must precede the Ethernet test: a tap device announces Ethernet as its link type and would
    // otherwise pass for a wired link.
    if (isTunnelInterface(name, sysClassNet)) return InterfaceType::other;
    // Goes by link type alone, so a bridge, which announces Ethernet as well, counts as wired.
    if (type && *type == ARPHRD_ETHER) return InterfaceType::wiredEthernet;
    return InterfaceType::other;
}

bool NetworkPath::uses(InterfaceType type) const {
    return std::any_of(available.begin(), available.end(),
                       [type](const NetworkInterface& i) { return i.type == type; });
}

NetworkSnapshot networkSnapshot(const NetworkPath& path) {
    NetworkSnapshot s;
    s.satisfied = path.satisfied();
    // An interface of type `other` does not clear this: cellular with a VPN on top is still
    // cellular only.
    s.cellularOnly = path.uses(InterfaceType::cellular) && !path.uses(InterfaceType::wifi) &&
                     !path.uses(InterfaceType::wiredEthernet);
    std::vector<std::string> local;
    for (const auto& i : path.available) {
        s.interfaces.insert(i.type);
        // Follows from the type `other`, so an interface that merely fitted no other test sets it
        // too.
        if (i.type == InterfaceType::other) s.vpnActive = true;
        if (i.type == InterfaceType::wifi || i.type == InterfaceType::wiredEthernet) {
            local.push_back(i.name);
            // Peer-to-peer Wi-Fi links carry these names on other systems; no Linux driver
            // uses them, so in practice any local link clears the flag.
            if (!i.name.starts_with("awdl") && !i.name.starts_with("llw")) s.peerToPeerOnly = false;
        }
    }
    if (s.satisfied) {
        // Sorting makes the key independent of the order of the interfaces: wlan0 and eth0 give
        // "eth0,wlan0" either way round. Without a satisfied path the key is left alone.
        std::sort(local.begin(), local.end());
        for (const auto& name : local)
            s.localNetworkKey += (s.localNetworkKey.empty() ? "" : ",") + name;
    }
    return s;
}

// False also when no outgoing interface was found, so it does not prove that a direct route
// exists.
bool routeUsesTunnel(std::string_view address) {
    auto name = outgoingInterface(address);
    return name && isTunnelInterface(*name);
}

}  // namespace kv
