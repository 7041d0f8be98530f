/*
 * Checks how parseLanAdvert turns a TXT record into a LanAdvert, with no network involved. A table
 * pairs whole records with the expected advert; then malformed port texts are tried one by one.
 */
#include <gtest/gtest.h>

#include "platform/discovery/service_browser.h"

namespace kv {
namespace {

TEST(LanAdvert, TxtRecordsAreReadDefensively) {
    struct Case {
        const char* what;
        ServiceAdvertiser::TxtRecord txt;
        std::optional<LanAdvert> expected;
    } cases[] = {
        {"no hosts tells nothing", {{"port", "4000"}, {"model", "Desktop"}}, std::nullopt},
        {"empty pieces dropped, none trimmed",
         {{"hosts", ",192.168.1.2,, fe80::1,"}},
         LanAdvert{{"192.168.1.2", " fe80::1"}}},
        {"empty hosts still read the rest",
         {{"hosts", ""}, {"port", "4000"}, {"model", "Desktop"}, {"busy", "Anna"}},
         LanAdvert{{}, 4000, "Desktop", "Anna"}},
        {"plus sign", {{"hosts", "h"}, {"port", "+8080"}}, LanAdvert{{"h"}, 8080}},
        {"leading zeros", {{"hosts", "h"}, {"port", "08080"}}, LanAdvert{{"h"}, 8080}},
        {"zero: the service names the port", {{"hosts", "h"}, {"port", "0"}}, LanAdvert{{"h"}, 0}},
        {"highest", {{"hosts", "h"}, {"port", "65535"}}, LanAdvert{{"h"}, 65535}},
        {"empty model and busy are absent",
         {{"hosts", "h"}, {"model", ""}, {"busy", ""}},
         LanAdvert{{"h"}}},
        {"busyid only with busy",
         {{"hosts", "h"}, {"busy", ""}, {"busyid", "t"}},
         LanAdvert{{"h"}}},
        {"busyid may be missing",
         {{"hosts", "h"}, {"busy", "Anna"}},
         LanAdvert{{"h"}, 51920, std::nullopt, "Anna"}},
    };
    // Whole adverts are compared, so fields left out of an expected value must hold their
    // defaults, such as port 51920.
    for (const auto& c : cases) EXPECT_EQ(parseLanAdvert(c.txt), c.expected) << c.what;

    // 65535 passes above and 65536 fails here. One plus sign is allowed, spaces are not trimmed,
    // and the last text overflows even 64 bits. A bad port costs only the port: the advert itself
    // must still exist to be dereferenced.
    for (const char* bad : {"", "abc", "70000", "65536", "-5", "+-5", "++1", "+", "8080 ", " 80",
                            "80x", "1e3", "99999999999999999999"})
        EXPECT_EQ(parseLanAdvert({{"hosts", "h"}, {"port", bad}})->port, 51920) << bad;
}

}  // namespace
}  // namespace kv
