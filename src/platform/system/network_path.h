#pragma once

// Which way traffic to a peer leaves this machine: the interface the routing table picks for its
// address, and whether that interface is a tunnel (a VPN).

#include <optional>
#include <string>
#include <string_view>

namespace kv {

// The name of the interface the kernel routes the address through; absent for something that
// is not a numeric IPv4 or IPv6 address, or when no route or interface is found.
std::optional<std::string> outgoingInterface(std::string_view address);

// Point-to-point links and the kernel's tunnel devices (tun, WireGuard, PPP, IP-in-IP, GRE, SIT).
// `sysClassNet` is the folder describing the interfaces.
bool isTunnelInterface(const std::string& name, std::string_view sysClassNet = "/sys/class/net");

// The path to the address uses a tunnel interface.
bool routeUsesTunnel(std::string_view address);

// One of this machine's tunnel interfaces carries the IPv4 address (dotted text): this computer's
// address on a VPN. False when the interfaces cannot be listed.
bool isTunnelInterfaceAddress(std::string_view address,
                              std::string_view sysClassNet = "/sys/class/net");

}  // namespace kv
