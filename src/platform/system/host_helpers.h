#pragma once

// Small host tests both roles share: whether an address belongs to the local network or to a
// carrier-grade NAT range, this machine's own IPv4 addresses, and the family of a model name.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ifaddrs;

namespace kv {

// Lower-cased, without an IPv6 zone ("%eth0"), and an IPv4-mapped IPv6 address (as a dual-stack
// socket reports an IPv4 peer) turned into its IPv4 text. Brackets and ports are left alone.
std::string normalizeHost(std::string_view host);

// True for names ending in ".local", private, loopback, link-local and carrier-grade NAT IPv4
// addresses, and IPv6 link-local, unique-local and loopback addresses.
bool isLocalNetworkHost(std::string_view host);

// 100.64.0.0/10.
bool isCarrierGradeNATAddress(std::string_view host);

// Where an address from a router or a peer may stand: the Internet only, or also this side of a
// NAT (a router that reports a private public address is itself behind another NAT).
enum class AddressScope { internet, localToo };

// A numeric IPv4 or IPv6 address as inet_pton reads it (no name, zone, brackets or spaces) that
// names one host: not unspecified, loopback, link-local (169.254/16, fe80::/10), multicast,
// broadcast or otherwise reserved (0/8, 240/4; an IPv4-mapped IPv6 address is judged by its IPv4
// address). For `internet`, also not a private, carrier-grade NAT, site-local or unique-local
// address.
bool isUsableUnicastAddress(std::string_view host, AddressScope scope = AddressScope::internet);

// The IPv4 addresses of interfaces that are up and running, without loopback and link-local
// ones, in the order the system lists them, each once. Empty when the list cannot be read.
std::vector<std::string> localIPv4Addresses();
// The same over a given interface list.
std::vector<std::string> localIPv4Addresses(const ifaddrs* list);

// What a computer without a name of its own is called.
inline constexpr const char* kUnnamedComputer = "Computer";

// This machine's name for people: the pretty host name (hostnamectl) when set, else the host
// name, else `fallback`.
std::string localComputerName(std::string_view fallback = kUnnamedComputer);

enum class MacModelFamily { macBook, iMac, macMini, macStudio, macPro, other };

MacModelFamily macModelKind(std::optional<std::string_view> model);

// The machine's model as its firmware names it (DMI product name, else product family), or
// "Linux PC" when it names none.
std::string machineModelName();
// The same, read from another DMI folder.
std::string machineModelName(const std::filesystem::path& dmiFolder);

}  // namespace kv
