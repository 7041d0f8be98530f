/*
 * Finds the interface that traffic to an address leaves by and tells from sysfs whether it is a
 * tunnel. The route question goes to the kernel: a connected datagram socket reveals the source
 * address it would use, and the interface list turns that address into a name. The name is then
 * looked up under the sysfs folder, where the tunnel test reads a few small files. The last
 * function goes the other way, from one of this machine's own addresses to its interface. A failed
 * lookup reads as no tunnel.
 */
#include "platform/system/network_path.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/system/host_helpers.h"

namespace kv {

namespace {

// Closes the socket on each of the early returns below. A negative descriptor means there is
// nothing to close.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Not in the C library's header.
constexpr int kArpIP6GRE = 823;

// Compares the address bytes alone. The socket's own address also carries a port, which an
// interface entry does not, so comparing whole structures would fail to match.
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

std::optional<std::string> outgoingInterface(std::string_view address) {
    // Turns an IPv4-mapped address into plain IPv4, so the question is put to the IPv4 routing
    // table.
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
    // Connecting made the kernel choose a source address for this route; whichever interface holds
    // it is the answer.
    sockaddr_storage local{};
    socklen_t localLength = sizeof(local);
    if (::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
        return std::nullopt;

    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> name;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (entry->ifa_name && sameAddress(entry->ifa_addr, local)) {
            // Copies the text, since ifa_name is gone once the list is freed.
            name = entry->ifa_name;
            break;
        }
    }
    ::freeifaddrs(list);
    return name;
}

bool isTunnelInterface(const std::string& name, std::string_view sysClassNet) {
    // The name becomes a path component, and each of these would lead out of the folder or stay at
    // its top.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    const std::filesystem::path dir = std::filesystem::path(sysClassNet) / name;
    std::error_code error;
    // tun and tap devices, whatever link type they announce.
    if (std::filesystem::exists(dir / "tun_flags", error)) return true;

    // The file holds a hexadecimal number with a 0x prefix, which std::hex accepts.
    // IFF_POINTOPOINT is 0x10, so 0x10d1 counts as a tunnel and 0x1003 goes on to the link type.
    if (std::ifstream flagsFile(dir / "flags"); flagsFile) {
        unsigned long flags = 0;
        if (flagsFile >> std::hex >> flags && (flags & IFF_POINTOPOINT)) return true;
    }
    // Unlike the flags, the link type is written in decimal. A missing or unreadable file leaves
    // the answer at false.
    if (std::ifstream typeFile(dir / "type"); typeFile) {
        int type = 0;
        if (typeFile >> type) {
            switch (type) {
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
    }
    return false;
}

bool routeUsesTunnel(std::string_view address) {
    // An address with no known route or interface counts as not using a tunnel.
    auto name = outgoingInterface(address);
    return name && isTunnelInterface(*name);
}

bool isTunnelInterfaceAddress(std::string_view address, std::string_view sysClassNet) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    // The walk goes on after an address match on an ordinary interface, because a tunnel later in
    // the list may carry the same address.
    for (const ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        if (!entry->ifa_name || !entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (!::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr,
                         text, sizeof(text)))
            continue;
        // The match is on text, so the address has to be in the form inet_ntop writes. Comparing
        // first spares the sysfs reads for other interfaces.
        found = address == text && isTunnelInterface(entry->ifa_name, sysClassNet);
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace kv
