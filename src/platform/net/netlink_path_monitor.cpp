#include "platform/net/netlink_path_monitor.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>

#include "platform/runtime/lifetime.h"

namespace kv {

namespace {

// An address that tells the interface is on some network. The kernel gives every IPv6 link a
// link-local address of its own, so those alone do not count.
bool addressed(const sockaddr* address) {
    if (!address) return false;
    if (address->sa_family == AF_INET) return true;
    if (address->sa_family != AF_INET6) return false;
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return !IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr);
}

std::string addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw =
        address->sa_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    return ::inet_ntop(address->sa_family, raw, text, sizeof(text)) ? text : "";
}

// The path, and the addresses its interfaces hold (interface and address).
struct Reading {
    NetworkPath path;
    std::set<std::pair<std::string, std::string>> addresses;
    bool operator==(const Reading&) const = default;
};

// The interfaces that are up, running and addressed, by index; loopback and interfaces of
// unknown kind left out.
std::optional<Reading> readPath(const std::string& sysClassNet) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::map<unsigned, std::string> byIndex;
    std::set<std::pair<std::string, std::string>> addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        if ((entry->ifa_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) continue;
        if (!addressed(entry->ifa_addr)) continue;
        if (const unsigned index = ::if_nametoindex(entry->ifa_name); index != 0) {
            byIndex.emplace(index, entry->ifa_name);
            addresses.emplace(entry->ifa_name, addressText(entry->ifa_addr));
        }
    }
    ::freeifaddrs(list);
    Reading reading;
    reading.addresses = std::move(addresses);
    for (const auto& [index, name] : byIndex) {
        if (auto type = interfaceType(name, sysClassNet)) {
            reading.path.available.push_back({name, *type});
        } else {
            std::erase_if(reading.addresses,
                          [&name = name](const auto& a) { return a.first == name; });
        }
    }
    return reading;
}

}  // namespace

// Lives on the monitor's queue after start().
struct NetlinkPathMonitor::State {
    Queue& main;
    std::string sysClassNet;
    std::weak_ptr<NetlinkPathMonitor*> owner;
    int fd = -1;
    QSocketNotifier* notifier = nullptr;
    std::optional<Reading> last;

    void open() {
        fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd >= 0) {
            sockaddr_nl local{};
            local.nl_family = AF_NETLINK;
            local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
                ::close(fd);
                fd = -1;
            }
        }
        if (fd >= 0) {
            notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
            QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this] {
                drain();
                refresh();
            });
        }
        // Without the socket the first picture still arrives; it just never changes.
        refresh();
    }

    void close() {
        delete notifier;
        notifier = nullptr;
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // What the notifications say does not matter: the whole path is read again after them.
    void drain() {
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0) continue;
            // An overrun (ENOBUFS) lost notifications, which the fresh read covers.
            if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
            break;
        }
    }

    void refresh() {
        auto reading = readPath(sysClassNet);
        if (!reading || reading == last) return;
        last = reading;
        const NetworkSnapshot snapshot = networkSnapshot(reading->path);
        main.post([weak = owner, snapshot] {
            if (auto self = weak.lock(); self && *self && (*self)->handler_)
                (*self)->handler_(snapshot);
        });
    }
};

NetlinkPathMonitor::NetlinkPathMonitor(Scheduler& scheduler, std::string sysClassNet)
    : scheduler_(scheduler), sysClassNet_(std::move(sysClassNet)) {}

NetlinkPathMonitor::~NetlinkPathMonitor() {
    self_.end();
    if (!queue_) return;
    queue_->post([state = state_] { state->close(); });
    // Joins the queue after the close has run.
    queue_.reset();
}

void NetlinkPathMonitor::start(Handler onSnapshot) {
    if (queue_) return;
    handler_ = std::move(onSnapshot);
    state_ = std::make_shared<State>(
        State{scheduler_.mainQueue(), sysClassNet_, std::weak_ptr<NetlinkPathMonitor*>(self_)});
    queue_ = scheduler_.makeSerialQueue("korvaline.path");
    queue_->post([state = state_] { state->open(); });
}

}  // namespace kv
