/*
 * Checks the helpers that classify host names and addresses, list this machine's IPv4 addresses
 * and name its model. Most tests are tables of inputs and expected answers, with rows on both
 * sides of a range's edge. Two helpers take their system data as a parameter, so a hand-made
 * interface list and a scratch folder can replace the real machine; the real one gets a few loose
 * checks, since its values are unknown here.
 */
#include "platform/system/host_helpers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "platform/storage/temp_dir.h"

namespace kv {
namespace {

TEST(HostHelpers, NormalizeHost) {
    // Lower-cases the text, cuts it at the first percent sign and unwraps an IPv4 address written
    // in dotted form after ::ffff:. The same address in hex groups, as in ::ffff:c0a8:105, is not
    // unwrapped, and a bracketed host keeps its brackets and port.
    const std::pair<const char*, const char*> cases[] = {
        {"FE80::1%en0", "fe80::1"},
        {"fe80::1%eth0%x", "fe80::1"},
        {"::FFFF:192.168.1.5", "192.168.1.5"},
        {"::ffff:10.1.2.3%eth0", "10.1.2.3"},
        {"::ffff:c0a8:105", "::ffff:c0a8:105"},
        {"[::1]", "[::1]"},
        {"[::ffff:1.2.3.4]:51920", "[::ffff:1.2.3.4]:51920"},
        {"MyMac.Local", "mymac.local"},
        {"", ""},
    };
    for (auto [in, out] : cases) EXPECT_EQ(normalizeHost(in), out) << in;
}

TEST(HostHelpers, IsLocalNetworkHost) {
    // The check goes by the text, not by parsing an address. Pieces between dots that are no
    // numbers are dropped and exactly four must remain: "10.1.2.3.lan" leaves 10, 1, 2, 3 and
    // counts as local. A leading fd is enough too, which is why "fdserver.lan" is in this list.
    const char* local[] = {
        "10.0.0.1",
        "127.0.0.1",
        "100.64.1.1",
        "100.127.255.255",
        "169.254.3.4",
        "172.16.0.1",
        "172.31.9.9",
        "192.168.0.10",
        "mymac.local",
        "mymac.local.",
        "MyMac.LOCAL",
        "fe80::1%en0",
        "fd12::1",
        "FC00::5",
        "::1",
        "::ffff:10.1.2.3",
        "::FFFF:192.168.1.5",
        "10.1.2.3.lan",
        "fdserver.lan",
        "10.999.-4.+7",                   // numbers are not range-checked
        "192.+-1.168.1.1",                // "+-1" is no number, so four remain
        "99999999999999999999.10.0.0.1",  // nor is a piece past 64 bits
    };
    // The rows sit just outside the ranges: 100.64 to 100.127 and 172.16 to 172.31 are local,
    // their neighbours are not. Three or five numbers do not make an address, and a bracketed ::1
    // is not recognised.
    const char* remote[] = {
        "100.128.0.1",
        "100.63.255.255",
        "172.32.0.1",
        "172.15.0.1",
        "192.169.0.1",
        "8.8.8.8",
        "::ffff:8.8.8.8",
        "2001:db8::1",
        "nas.lan",
        "[::1]",
        "10.0.0",
        "10.0.0.1.2",
        "",
    };
    for (const char* h : local) EXPECT_TRUE(isLocalNetworkHost(h)) << h;
    for (const char* h : remote) EXPECT_FALSE(isLocalNetworkHost(h)) << h;
}

TEST(HostHelpers, UsableUnicastAddressForTheInternetAndThisSideOfANAT) {
    // The two flags are the expected answers for the default scope and for AddressScope::localToo.
    // The wider scope adds private addresses and takes none away, so no row reads true, false.
    struct Case {
        const char* host;
        bool internet;
        bool localToo;
    };
    const Case cases[] = {
        {"203.0.113.7", true, true},
        {"8.8.8.8", true, true},
        {"100.128.0.1", true, true},
        {"198.19.0.2", true, true},
        {"2001:db8::1", true, true},
        {"2606:4700::6810:84e5", true, true},
        {"::ffff:8.8.8.8", true, true},
        {"192.168.1.20", false, true},
        {"10.1.2.3", false, true},
        {"172.16.0.1", false, true},
        {"100.64.0.9", false, true},
        {"fd12::1", false, true},
        {"fec0::1", false, true},
        {"169.253.255.255", true, true},
        {"::ffff:192.168.1.5", false, true},
        // Nowhere a single host.
        {"169.254.3.4", false, false},
        {"169.254.255.255", false, false},
        {"::ffff:169.254.1.1", false, false},
        {"fe80::1", false, false},
        {"febf:ffff::1", false, false},
        {"0.0.0.0", false, false},
        {"0.1.2.3", false, false},
        {"127.0.0.1", false, false},
        {"127.8.8.8", false, false},
        {"255.255.255.255", false, false},
        {"224.0.0.1", false, false},
        {"239.255.255.250", false, false},
        {"240.0.0.1", false, false},
        {"::", false, false},
        {"::1", false, false},
        {"::ffff:127.0.0.1", false, false},
        {"::ffff:0.0.0.0", false, false},
        {"::8.8.8.8", false, false},
        {"ff02::1", false, false},
        // Not an address as it stands.
        {"", false, false},
        {"router.lan", false, false},
        {"localhost", false, false},
        {" 203.0.113.7", false, false},
        {"203.0.113.7\r\n", false, false},
        {"203.0.113.07", false, false},
        {"203.0.113", false, false},
        {"[2001:db8::1]", false, false},
        {"fe80::1%eth0", false, false},
        {"203.0.113.7:51920", false, false},
        {"\x1b[31m203.0.113.7", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isUsableUnicastAddress(c.host), c.internet) << c.host;
        EXPECT_EQ(isUsableUnicastAddress(c.host, AddressScope::localToo), c.localToo) << c.host;
    }
    // An absurdly long host has to be refused like other text that is no address.
    const std::string huge(60 * 1024, '1');
    EXPECT_FALSE(isUsableUnicastAddress(huge, AddressScope::localToo));
}

TEST(HostHelpers, IsCarrierGradeNATAddress) {
    const std::pair<const char*, bool> cases[] = {
        {"100.64.0.0", true},      {"100.127.255.255", true},  {"::ffff:100.100.1.1", true},
        {"100.63.255.255", false}, {"100.128.0.0", false},     {"10.64.0.1", false},
        {"100.64.0", false},       {"cgnat.100.64.0.1", true}, {"fd00::100:64:0:1", false},
    };
    for (auto [h, expected] : cases) EXPECT_EQ(isCarrierGradeNATAddress(h), expected) << h;
}

// A hand-made interface list: the helper must keep only usable, distinct IPv4 addresses.
class InterfaceList {
  public:
    // The name pointer is stored, not copied, so it must outlive the list; string literals do. A
    // null address leaves ifa_addr null, as getifaddrs does for an interface without one.
    void add(const char* name, unsigned flags, const char* address) {
        // emplace_back() without arguments zeroes the entry, so ifa_next is null and the newest
        // entry ends the list.
        auto& entry = entries_.emplace_back();
        entry.ifa_name = const_cast<char*>(name);
        entry.ifa_flags = flags;
        if (address) {
            auto& storage = addresses_.emplace_back();
            // inet_pton returns 1 when the text fits the family, so an address that is not IPv4 is
            // tried as IPv6, and text that is neither fails the test.
            if (inet_pton(AF_INET, address, &storage.v4.sin_addr) == 1) {
                storage.v4.sin_family = AF_INET;
            } else {
                ASSERT_EQ(inet_pton(AF_INET6, address, &storage.v6.sin6_addr), 1) << address;
                storage.v6.sin6_family = AF_INET6;
            }
            entry.ifa_addr = &storage.any;
        }
        // Links the previous entry to the new one; the first has no predecessor.
        if (entries_.size() > 1) entries_[entries_.size() - 2].ifa_next = &entry;
    }
    const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front(); }

  private:
    // One slot has room for either family. Both layouts keep the family where sockaddr has it, so
    // it can be read through the generic pointer.
    union Address {
        sockaddr any;
        sockaddr_in v4;
        sockaddr_in6 v6;
    };
    std::deque<ifaddrs> entries_;  // stable addresses while growing
    // A deque for the same reason: ifa_addr points into it, and elements stay in place when more
    // are added at the end.
    std::deque<Address> addresses_;
};

TEST(HostHelpers, LocalIPv4Addresses) {
    const unsigned up = IFF_UP | IFF_RUNNING;
    InterfaceList list;
    list.add("lo", up | IFF_LOOPBACK, "127.0.0.1");
    list.add("eth0", up, "192.168.1.10");
    list.add("eth0", up, "fe80::1");
    list.add("eth1", IFF_UP, "10.0.0.9");       // not running
    list.add("eth2", IFF_RUNNING, "10.0.0.8");  // down
    list.add("eth3", up, "169.254.3.4");
    list.add("tun0", up, nullptr);
    list.add("eth4", up, "10.0.0.5");
    list.add("br0", up, "192.168.1.10");
    list.add("eth5", up, "169.25.4.1");
    EXPECT_EQ(localIPv4Addresses(list.head()),
              (std::vector<std::string>{"192.168.1.10", "10.0.0.5", "169.25.4.1"}));
    // A null head is an empty list, not an error.
    EXPECT_TRUE(localIPv4Addresses(nullptr).empty());

    for (const auto& a : localIPv4Addresses()) {  // this machine's own list goes the same way
        EXPECT_FALSE(a.starts_with("127.")) << a;
        EXPECT_EQ(a.find(':'), std::string::npos) << a;
    }
}

TEST(HostHelpers, MacModelKind) {
    using F = MacModelFamily;
    // Spaces do not matter: "Mac mini" and "Macmini9,1" give the same family. "iMac Pro" must come
    // out as iMac although it contains "Mac Pro". "Mac13,1" names no family, so it ends as other,
    // like an absent or empty model.
    const std::pair<std::optional<std::string_view>, F> cases[] = {
        {"MacBookPro18,3", F::macBook},
        {"MacBook Air", F::macBook},
        {"iMac Pro", F::iMac},
        {"iMac21,1", F::iMac},
        {"Macmini9,1", F::macMini},
        {"Mac mini", F::macMini},
        {"Mac Studio", F::macStudio},
        {"MacPro7,1", F::macPro},
        {"Mac Pro", F::macPro},
        {"Mac13,1", F::other},
        {std::nullopt, F::other},
        {"", F::other},
        {"ThinkPad X1 Carbon", F::other},
        {"my macmini", F::other},  // "macmini" only leads
    };
    for (auto [model, family] : cases)
        EXPECT_EQ(macModelKind(model), family) << model.value_or("(absent)");
}

TEST(HostHelpers, MachineModelName) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const fs::path& dmi = dir.path();
    // TempDir leaves its path empty when the folder could not be created, and the writes below
    // would then land in the current directory.
    ASSERT_FALSE(dmi.empty());
    // Opening the stream truncates, so a second write to the same name replaces the text.
    auto write = [&](const char* file, const char* text) { std::ofstream(dmi / file) << text; };

    // With no files to read, a fixed name is returned and not an empty string.
    EXPECT_EQ(machineModelName(dmi), "Linux PC");
    write("product_family", "ThinkPad X1 Carbon Gen 9\n");
    EXPECT_EQ(machineModelName(dmi), "ThinkPad X1 Carbon Gen 9");
    // A product name of blanks counts as absent, so the family is still used.
    write("product_name", "  \n");
    EXPECT_EQ(machineModelName(dmi), "ThinkPad X1 Carbon Gen 9");
    // Once product_name has real text it wins over product_family, with the surrounding blanks and
    // line feed trimmed.
    write("product_name", " MacBookPro11,1 \n");
    EXPECT_EQ(machineModelName(dmi), "MacBookPro11,1");

    EXPECT_FALSE(machineModelName().empty());
}

}  // namespace
}  // namespace kv
