/*
 * Feeds literal text and bytes to the functions that find the router and ask it to forward a port,
 * and checks their answers exactly. The tests follow the steps of that work: the gateway from the
 * kernel's route table, our own address towards it, then NAT-PMP datagrams or the UPnP exchange.
 * The UPnP tests chain in the same way: a discovery reply yields a location, the location is the
 * origin that a control URL must share, and the service found there shapes the SOAP body. Input
 * that is malformed, or that points at another host, has to give nullopt or a Failure rather than
 * a partial answer.
 */
#include <gtest/gtest.h>

#include "traversal/remote_net.h"

namespace kv::traversal {
namespace {

using namespace RemoteNet;

// The heading line of the kernel's table, put before the rows of each case, so that the case
// called "empty" is a table with a heading and no routes.
constexpr const char* kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Addresses in this table are hex words with the low byte first: 0100000A is read backwards as 0A
// 00 00 01, which is 10.0.0.1. A default route has destination and mask 00000000, and flags 0003
// mean up (1) plus through a gateway (2).
TEST(DefaultGateway, LowestMetricDefaultRouteOfTheKernelTable) {
    struct Case {
        const char* name;
        std::string rows;
        std::optional<std::string> gateway;
    };
    const Case cases[] = {
        {"one default route", "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "10.0.0.1"},
        {"lowest metric wins",
         "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
         "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
         "eth0\t0000000A\t00000000\t0001\t0\t0\t100\t000000FF\t0\t0\t0\n",
         "10.0.0.1"},
        {"no default route", "eth0\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n",
         std::nullopt},
        {"default route down", "eth0\t00000000\t0100000A\t0002\t0\t0\t0\t00000000\t0\t0\t0\n",
         std::nullopt},
        {"garbage", "what\never\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(defaultGatewayFromRouteTable(std::string(kHeader) + c.rows), c.gateway);
    }
    // Here even the heading is absent, as when the table could not be read.
    EXPECT_EQ(defaultGatewayFromRouteTable(""), std::nullopt);
}

// The second argument lists the addresses that count as ours; the result is either one of them or
// nothing.
TEST(LocalAddress, TheRoutedSourceWhenItIsOurs) {
    // Loopback routes 127.0.0.1 from 127.0.0.1: kept only when the list holds it.
    EXPECT_EQ(localAddress("127.0.0.1", {"192.168.1.23", "127.0.0.1"}), "127.0.0.1");
    EXPECT_EQ(localAddress("127.0.0.1", {"192.168.1.23"}), std::nullopt);
    // Text that does not parse gives nullopt even though the list is not empty.
    EXPECT_EQ(localAddress("not an address", {"127.0.0.1"}), std::nullopt);
}

// Numbers on the wire are big-endian, and a reply carries the opcode of its request plus 128: 128
// answers the address request, 130 the TCP mapping, 129 the UDP one.
TEST(NatPMP, RequestsAndRepliesAreByteExact) {
    EXPECT_EQ(natPMPExternalAddressRequest(), (Bytes{0, 0}));
    // Opcode 2, two reserved bytes, then internal port, wanted external port and lifetime:
    // 202*256+208 = 51920, 175*256+200 = 45000, 14*256+16 = 3600.
    EXPECT_EQ(natPMPMapRequest(51920, 45000, 3600),
              (Bytes{0, 2, 0, 0, 202, 208, 175, 200, 0, 0, 14, 16}));

    // The shared outcome for replies that are too short, answer something else or grant nothing
    // usable. Its detail is empty, and the comparisons below include the detail.
    const Failure unsupported{Failure::Kind::unsupported, {}};
    struct AddressCase {
        const char* name;
        Bytes reply;
        std::variant<std::string, Failure> expected;
    };
    // A full reply has 12 bytes: version, opcode, two for the result, four for the router's uptime
    // and four for the address. A non-zero result is a refusal that keeps its code, unlike the
    // malformed replies.
    const AddressCase addresses[] = {
        {"11 bytes", Bytes(11, 0), unsupported},
        {"address", {0, 128, 0, 0, 0, 0, 0, 1, 203, 0, 113, 7}, std::string("203.0.113.7")},
        {"wrong opcode", {0, 129, 0, 0, 0, 0, 0, 1, 203, 0, 113, 7}, unsupported},
        {"result 3",
         {0, 128, 0, 3, 0, 0, 0, 1, 203, 0, 113, 7},
         Failure{Failure::Kind::refused, "codice 3"}},
        // Behind another NAT: the private address is the finding.
        {"private", {0, 128, 0, 0, 0, 0, 0, 1, 10, 0, 0, 5}, std::string("10.0.0.5")},
        {"carrier NAT", {0, 128, 0, 0, 0, 0, 0, 1, 100, 64, 0, 9}, std::string("100.64.0.9")},
        // No host's address.
        {"none yet", {0, 128, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, unsupported},
        {"broadcast", {0, 128, 0, 0, 0, 0, 0, 1, 255, 255, 255, 255}, unsupported},
        {"loopback", {0, 128, 0, 0, 0, 0, 0, 1, 127, 0, 0, 1}, unsupported},
        {"multicast", {0, 128, 0, 0, 0, 0, 0, 1, 224, 0, 0, 1}, unsupported},
        {"link-local", {0, 128, 0, 0, 0, 0, 0, 1, 169, 254, 7, 1}, unsupported},
    };
    for (const auto& c : addresses) {
        SCOPED_TRACE(c.name);
        auto r = parseNatPMPExternalAddress(c.reply);
        // The alternative held by the expected value decides which half of the result is checked.
        if (auto* text = std::get_if<std::string>(&c.expected)) {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(*r, *text);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(std::get<Failure>(r.error()), std::get<Failure>(c.expected));
        }
    }

    // The router may grant something other than what was asked, and the reply wins: 0xAFC9 is
    // 45001 where 45000 was wanted, and 7*256+8 = 1800 is half the requested hour.
    auto granted =
        parseNatPMPMap(Bytes{0, 130, 0, 0, 0, 0, 0, 9, 0xCA, 0xD0, 0xAF, 0xC9, 0, 0, 7, 8});
    ASSERT_TRUE(granted.ok());
    EXPECT_EQ(*granted, (Mapping{Mapping::Method::natPMP, 45001, 1800}));
    // The same bytes under the UDP opcode: well formed, but no answer to a TCP request.
    auto udp = parseNatPMPMap(Bytes{0, 129, 0, 0, 0, 0, 0, 9, 0xCA, 0xD0, 0xAF, 0xC9, 0, 0, 7, 8});
    ASSERT_FALSE(udp.ok());
    EXPECT_EQ(std::get<Failure>(udp.error()), unsupported);
    // A mapping reply needs 16 bytes; this one is a byte short.
    EXPECT_FALSE(parseNatPMPMap(Bytes(15, 0)).ok());
    // Granted in words only: nothing reaches port 0, lifetime 0 is a removal, and "forever" is no
    // answer to a request for an hour.
    const std::pair<const char*, Bytes> noForwarding[] = {
        {"port 0", {0, 130, 0, 0, 0, 0, 0, 9, 0xCA, 0xD0, 0, 0, 0, 0, 7, 8}},
        {"lifetime 0", {0, 130, 0, 0, 0, 0, 0, 9, 0xCA, 0xD0, 0xAF, 0xC9, 0, 0, 0, 0}},
        {"lifetime 2^32-1", {0, 130, 0, 0, 0, 0, 0, 9, 0xCA, 0xD0, 0xAF, 0xC9, 255, 255, 255, 255}},
    };
    // Row 1 of this table is reused below as the answer to a removal, so the order of the rows
    // matters.
    for (const auto& [name, reply] : noForwarding) {
        SCOPED_TRACE(name);
        auto r = parseNatPMPMap(reply);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(std::get<Failure>(r.error()), unsupported);
    }
    // The answer to a removal, port and lifetime 0 as the router sends them, is its success.
    EXPECT_TRUE(parseNatPMPMap(noForwarding[1].second, true).ok());
    // With true as second argument the reply is judged as the answer to a removal, so the zeros
    // refused above are now what is expected.
    EXPECT_TRUE(
        parseNatPMPMap(Bytes{0, 130, 0, 0, 0, 0, 0, 9, 0xCA, 0xD0, 0, 0, 0, 0, 0, 0}, true).ok());
    // One second less than the "forever" value is the longest lifetime accepted: 2^32-2 =
    // 4294967294. It must come through as a positive number, not wrapped by a signed 32-bit type.
    auto longest =
        parseNatPMPMap(Bytes{0, 130, 0, 0, 0, 0, 0, 9, 0xCA, 0xD0, 0xAF, 0xC9, 255, 255, 255, 254});
    ASSERT_TRUE(longest.ok());
    EXPECT_EQ(longest->lifetime, 4294967294.0);

    // The sentence adds its own full stop, so details are written without one.
    EXPECT_EQ(Failure({Failure::Kind::refused, "codice 3"}).errorDescription(),
              "Il router ha rifiutato: codice 3.");
    // The names are matched as spelled here; lower-case "upnp" gives no method.
    EXPECT_EQ(methodFromName("NAT-PMP"), Mapping::Method::natPMP);
    EXPECT_EQ(methodFromName("manuale"), Mapping::Method::manual);
    EXPECT_EQ(methodFromName("upnp"), std::nullopt);
}

TEST(Upnp, SearchAndLocationFromTheGatewayOnly) {
    const Bytes search = ssdpSearchRequest();
    // Pins the total length, so that a header added, lost or reworded shows up here.
    EXPECT_EQ(search.size(), 137u);
    EXPECT_EQ(asString(search).substr(0, 21), "M-SEARCH * HTTP/1.1\r\n");

    const std::string gw = "192.168.1.1";
    struct Case {
        const char* name;
        std::string reply;
        std::optional<std::string> location;
    };
    // Accepted are plain http URLs whose host is the gateway itself, on whatever port. The header
    // name matches in either case and blanks around the value are trimmed, but lines must end in
    // CR LF. A bad first Location is final: the good one after it is not tried.
    const Case cases[] = {
        {"capitals", "HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n",
         "http://192.168.1.1:5000/rootDesc.xml"},
        {"no space", "HTTP/1.1 200 OK\r\nLocation:http://192.168.1.1/d.xml\t\r\n",
         "http://192.168.1.1/d.xml"},
        {"line feeds only", "HTTP/1.1 200 OK\nLocation: http://192.168.1.1/d.xml\n", std::nullopt},
        {"another host", "HTTP/1.1 200 OK\r\nLocation: http://192.168.1.66/d.xml\r\n",
         std::nullopt},
        {"https", "HTTP/1.1 200 OK\r\nLocation: https://192.168.1.1/d.xml\r\n", std::nullopt},
        {"file", "HTTP/1.1 200 OK\r\nLocation: file:///etc/passwd\r\n", std::nullopt},
        {"user info", "HTTP/1.1 200 OK\r\nLocation: http://x@192.168.1.1/d.xml\r\n", std::nullopt},
        {"first location decides",
         "HTTP/1.1 200 OK\r\nLocation: ::bad::\r\nLocation: http://192.168.1.1/d.xml\r\n",
         std::nullopt},
        {"none", "HTTP/1.1 200 OK\r\nST: x\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Turned into optional text so that a missing URL compares equal to nullopt.
        auto url = ssdpLocation(c.reply, gw);
        EXPECT_EQ(url ? std::optional(url->toString().toStdString()) : std::nullopt, c.location);
    }
}

TEST(Upnp, ServiceByPreferenceWithASameOriginControlURL) {
    // Where the description was fetched from: relative control URLs resolve against it, and
    // scheme, host and port must stay the same.
    const QUrl location("http://192.168.1.1:5000/rootDesc.xml");
    // A null control leaves the controlURL element out altogether, which is not the same as an
    // empty one.
    auto service = [](const char* type, const char* control) {
        return std::string("<service><serviceType>urn:schemas-upnp-org:service:") + type +
               "</serviceType>" +
               (control ? std::string("<controlURL>") + control + "</controlURL>" : "") +
               "</service>";
    };
    struct Case {
        const char* name;
        std::string description;
        std::optional<std::pair<std::string, std::string>> expected;  // control URL, type
    };
    const Case cases[] = {
        {"v2 preferred",
         service("WANIPConnection:1", "/ctl/IP1") + service("WANIPConnection:2", "/ctl/IP2"),
         std::pair{"http://192.168.1.1:5000/ctl/IP2",
                   "urn:schemas-upnp-org:service:WANIPConnection:2"}},
        {"IP over PPP even listed later",
         service("WANPPPConnection:1", "/ctl/PPP") + service("WANIPConnection:1", "/ctl/IP"),
         std::pair{"http://192.168.1.1:5000/ctl/IP",
                   "urn:schemas-upnp-org:service:WANIPConnection:1"}},
        {"IP without any control URL after it",
         service("WANPPPConnection:1", "/ctl/PPP") + service("WANIPConnection:1", nullptr),
         std::pair{"http://192.168.1.1:5000/ctl/PPP",
                   "urn:schemas-upnp-org:service:WANPPPConnection:1"}},
        {"absolute same origin", service("WANIPConnection:1", "http://192.168.1.1:5000/x"),
         std::pair{"http://192.168.1.1:5000/x", "urn:schemas-upnp-org:service:WANIPConnection:1"}},
        {"other origin skips the type", service("WANIPConnection:1", "http://203.0.113.9/x"),
         std::nullopt},
        {"other port skips the type", service("WANIPConnection:1", "http://192.168.1.1:80/x"),
         std::nullopt},
        {"user skips the type", service("WANIPConnection:1", "http://admin@192.168.1.1:5000/x"),
         std::nullopt},
        {"user and password skip the type",
         service("WANIPConnection:1", "http://admin:pw@192.168.1.1:5000/x"), std::nullopt},
        {"no known type", service("Layer3Forwarding:1", "/l3f"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = findIGDService(c.description, location);
        // Both sides must agree on presence first; after that, a missing service means that none
        // was expected.
        ASSERT_EQ(s.has_value(), c.expected.has_value());
        if (!s) continue;
        EXPECT_EQ(s->controlURL.toString().toStdString(), c.expected->first);
        EXPECT_EQ(s->serviceType, c.expected->second);
    }
}

TEST(Upnp, SoapBodyFaultsAndAddress) {
    IGDService s{QUrl("http://192.168.1.1:5000/ctl/IPConn"),
                 "urn:schemas-upnp-org:service:WANIPConnection:1"};
    EXPECT_EQ(
        soapBody(s, "GetExternalIPAddress", {}),
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
        "<u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
        "</u:GetExternalIPAddress></s:Body></s:Envelope>");
    // Searching for both elements as one string also checks that arguments keep their order with
    // nothing between them.
    const std::string body = soapBody(
        s, "AddPortMapping",
        {{"NewExternalPort", "45000"}, {"NewPortMappingDescription", "Korvaline <&> \"x\""}});
    EXPECT_NE(body.find("<NewExternalPort>45000</NewExternalPort><NewPortMappingDescription>"
                        "Korvaline &lt;&amp;&gt; &quot;x&quot;</NewPortMappingDescription>"),
              std::string::npos);

    // The fragment is cut off before its closing tags, and the description is still found. The
    // text is preferred to the number 718.
    EXPECT_EQ(soapFaultReason("<s:Fault><detail><UPnPError><errorCode>718</errorCode>"
                              "<errorDescription>ConflictInMappingEntry</errorDescription>"),
              "ConflictInMappingEntry");
    // Without a description the reason is a fixed phrase, not the router's page.
    EXPECT_EQ(soapFaultReason("<html>500</html>"), "errore UPnP");
}

TEST(Upnp, TheExternalAddressOnlyWhenItIsOneHosts) {
    // Starts with a valid address, then adds a line break, terminal control sequences and 60 KiB
    // of filler: the whole element must be an address, not just its beginning.
    const std::string huge =
        "203.0.113.7\r\n\x1b]0;title\x07\x1b[2J" + std::string(60 * 1024, 'A') + "\r\n";
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"100.128.0.1", "100.128.0.1"},
        {"2001:db8::7", "2001:db8::7"},
        {"192.168.0.2", "192.168.0.2"},  // behind another NAT
        {"", std::nullopt},
        {"0.0.0.0", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"255.255.255.255", std::nullopt},
        {"fe80::1", std::nullopt},
        {"169.254.8.9", std::nullopt},
        {"router.example", std::nullopt},
        {"203.0.113.7\r\nX-Injected: 1", std::nullopt},
        {huge, std::nullopt},
    };
    for (const auto& [inside, expected] : cases) {
        // Cut to 40 characters so that the huge case does not flood the log.
        SCOPED_TRACE(inside.substr(0, 40));
        EXPECT_EQ(externalAddressIn("<NewExternalIPAddress>" + inside + "</NewExternalIPAddress>"),
                  expected);
    }
    EXPECT_EQ(externalAddressIn("<Other/>"), std::nullopt);
}

}  // namespace
}  // namespace kv::traversal
