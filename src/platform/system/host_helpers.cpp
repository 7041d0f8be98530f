/*
 * Classifies addresses by range and works out how this machine is named, addressed and modelled.
 * Two styles of address test stand side by side: the local-network tests normalise the text and
 * look at its dotted numbers or its prefix, so they also take names, while the unicast test lets
 * inet_pton decide and then judges raw bytes. Both share the carrier-grade NAT range check. The
 * naming functions try one source after another and end in a fixed or given text, so they need no
 * error path. Nothing is cached between calls.
 */
#include "platform/system/host_helpers.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>

namespace kv {
namespace {

// Changes ASCII letters only, so the result does not depend on the process locale and UTF-8 bytes
// pass through unchanged.
std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A whole decimal integer with an optional sign, within 64 bits.
std::optional<std::int64_t> decimal(std::string_view piece) {
    // from_chars takes a minus but no plus, so the plus is removed by hand. Without the second
    // check "+-5" would then be read as -5.
    if (!piece.empty() && piece.front() == '+') {
        piece.remove_prefix(1);
        if (!piece.empty() && piece.front() == '-') return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // Stopping early means trailing text, so "12a" is refused as a whole instead of counting as
    // 12; a number beyond 64 bits comes back in ec.
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

// The numeric pieces of a dotted text, in order; anything else between the dots is skipped.
std::vector<std::int64_t> dottedNumbers(std::string_view h) {
    std::vector<std::int64_t> numbers;
    while (true) {
        auto dot = h.find('.');
        std::string_view piece = h.substr(0, dot);
        if (!piece.empty())
            if (auto n = decimal(piece)) numbers.push_back(*n);
        if (dot == std::string_view::npos) break;
        h.remove_prefix(dot + 1);
    }
    return numbers;
}

bool isCarrierGradeNAT(std::int64_t a, std::int64_t b) { return a == 100 && b >= 64 && b <= 127; }

std::string firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    // Takes unsigned char because a byte of UTF-8 text may be negative as a plain char.
    auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!line.empty() && isSpace(line.back())) line.pop_back();
    auto start = std::find_if(line.begin(), line.end(), [&](char c) { return !isSpace(c); });
    return std::string(start, line.end());
}

// The pretty host name the system keeps for people (hostnamectl), if any.
std::string prettyHostName() {
    std::ifstream in("/etc/machine-info");
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        // The length test keeps a lone quote from being taken as its own closing partner.
        // Backslash escapes inside the quotes stay as they are.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

}  // namespace

std::string localComputerName(std::string_view fallback) {
    std::string name = prettyHostName();
    if (name.empty()) {
        // The buffer starts zeroed and gethostname is told of one byte less, so the text ends in a
        // zero even if a long name is cut off.
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) == 0) name = host;
    }
    return name.empty() ? std::string(fallback) : name;
}

std::string normalizeHost(std::string_view host) {
    std::string h = lowered(host);
    // The zone goes first, so what follows sees the bare address: "fe80::1%eth0" becomes
    // "fe80::1".
    if (auto percent = h.find('%'); percent != std::string::npos) h.resize(percent);
    if (h.starts_with("::ffff:") && h.find('.') != std::string::npos) h.erase(0, 7);
    return h;
}

bool isLocalNetworkHost(std::string_view host) {
    std::string h = normalizeHost(host);
    if (h.ends_with(".local") || h.ends_with(".local.")) return true;
    auto n = dottedNumbers(h);
    if (n.size() == 4) {
        auto a = n[0], b = n[1];
        return a == 10 || a == 127 || isCarrierGradeNAT(a, b) || (a == 169 && b == 254) ||
               (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
    }
    return h.starts_with("fe80") || h.starts_with("fc") || h.starts_with("fd") || h == "::1";
}

bool isCarrierGradeNATAddress(std::string_view host) {
    auto n = dottedNumbers(normalizeHost(host));
    return n.size() == 4 && isCarrierGradeNAT(n[0], n[1]);
}

namespace {

// Reads four bytes in network order, so a[0] is the first number of the dotted text. The first
// test refuses in either scope; the second only decides whether the address needs localToo.
bool usableIPv4(const std::uint8_t* a, AddressScope scope) {
    // This network, loopback, multicast (224/4), reserved and broadcast (240/4). A link-local
    // address (169.254/16) is one a host gave itself for want of a DHCP answer: reachable from
    // no other link, so no router's public side either.
    if (a[0] == 0 || a[0] == 127 || a[0] >= 224 || (a[0] == 169 && a[1] == 254)) return false;
    // The mask 0xF0 picks out 172.16/12: a second byte of 31 masks to 16 and matches, 32 stays 32
    // and does not.
    const bool local = a[0] == 10 || isCarrierGradeNAT(a[0], a[1]) ||
                       (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
    return !local || scope == AddressScope::localToo;
}

}  // namespace

bool isUsableUnicastAddress(std::string_view host, AddressScope scope) {
    // No numeric address is longer than this, so an oversized text is turned away before it is
    // copied.
    if (host.empty() || host.size() > INET6_ADDRSTRLEN) return false;
    const std::string text(host);
    std::uint8_t a[16] = {};
    if (::inet_pton(AF_INET, text.c_str(), a) == 1) return usableIPv4(a, scope);
    if (::inet_pton(AF_INET6, text.c_str(), a) != 1) return false;
    const bool firstTenZero = std::all_of(a, a + 10, [](std::uint8_t b) { return b == 0; });
    if (firstTenZero && a[10] == 0xFF && a[11] == 0xFF) return usableIPv4(a + 12, scope);
    // ::, ::1 and the retired IPv4-compatible addresses.
    if (firstTenZero && a[10] == 0 && a[11] == 0) return false;
    if (a[0] == 0xFF) return false;  // multicast
    // Link-local (fe80::/10) names no host beyond its own link, without the zone not even there.
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;
    // Site-local (fec0::/10), unique local (fc00::/7).
    const bool local = (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) || (a[0] & 0xFE) == 0xFC;
    return !local || scope == AddressScope::localToo;
}

std::vector<std::string> localIPv4Addresses(const ifaddrs* list) {
    std::vector<std::string> out;
    for (const ifaddrs* e = list; e; e = e->ifa_next) {
        unsigned flags = e->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
        // getifaddrs lists an interface without an address with a null ifa_addr, so that is
        // checked before the family is read.
        if (!e->ifa_addr || e->ifa_addr->sa_family != AF_INET) continue;
        char text[1025];
        if (getnameinfo(e->ifa_addr, sizeof(sockaddr_in), text, sizeof text, nullptr, 0,
                        NI_NUMERICHOST) != 0)
            continue;
        std::string address(text);
        if (address.starts_with("169.254.")) continue;
        // A linear search keeps the system's order, which a set would lose.
        if (std::find(out.begin(), out.end(), address) != out.end()) continue;
        out.push_back(std::move(address));
    }
    return out;
}

std::vector<std::string> localIPv4Addresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::vector<std::string> out;
    // The list belongs to the C library and must be freed by hand, so an exception from building
    // the strings is caught here and the result is an empty list.
    try {
        out = localIPv4Addresses(list);
    } catch (...) {
        out.clear();
    }
    freeifaddrs(list);
    return out;
}

// The order of the tests matters: "iMac Pro" also contains "mac pro", so iMac has to be tried
// before Mac Pro. The prefix tests catch identifiers written without a space, such as
// "Macmini9,1". No model at all is treated as an empty text and ends as other.
MacModelFamily macModelKind(std::optional<std::string_view> model) {
    std::string m = lowered(model.value_or(std::string_view{}));
    auto has = [&](std::string_view s) { return m.find(s) != std::string::npos; };
    if (has("macbook")) return MacModelFamily::macBook;
    if (has("imac")) return MacModelFamily::iMac;
    if (has("mac mini") || m.starts_with("macmini")) return MacModelFamily::macMini;
    if (has("mac studio")) return MacModelFamily::macStudio;
    if (has("mac pro") || m.starts_with("macpro")) return MacModelFamily::macPro;
    return MacModelFamily::other;
}

std::string machineModelName(const std::filesystem::path& dmiFolder) {
    try {
        // A missing, unreadable or blank file gives an empty line, which moves on to the next
        // name.
        for (const char* file : {"product_name", "product_family"}) {
            std::string name = firstLine(dmiFolder / file);
            if (!name.empty()) return name;
        }
    } catch (...) {}
    return "Linux PC";
}

std::string machineModelName() { return machineModelName("/sys/class/dmi/id"); }

}  // namespace kv
