#pragma once

// What a router, a STUN server, a LAN device or another device of the account (through a
// signalling record) sends is read by these parsers; any bytes may only give a value or nothing.
// The first byte picks the parser, the rest is the input.

#include <QUrl>
#include <cstdlib>

#include "traversal/hole_punch.h"
#include "traversal/remote_net.h"

namespace kv::test {

inline void fuzzTraversalParsers(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return;
    const ByteView input(data + 1, size - 1);
    const std::string_view text = asString(input);
    switch (data[0] % 6) {
        case 0: {
            // The transaction ID the query would hold is the datagram's own, so the attribute
            // walk is reached.
            const Bytes txid =
                input.size() >= 20 ? Bytes(input.begin() + 8, input.begin() + 20) : Bytes(12, 0);
            if (auto c = traversal::HolePunch::parseBindingResponse(input, txid)) {
                if (c->host.size() > 15) std::abort();
            }
            break;
        }
        case 1: {
            auto a = traversal::RemoteNet::parseNatPMPExternalAddress(input);
            auto m = traversal::RemoteNet::parseNatPMPMap(input);
            if ((a.ok() || m.ok()) && input.size() < 12) std::abort();
            break;
        }
        case 2: {
            auto url = traversal::RemoteNet::ssdpLocation(text, "192.168.1.1");
            if (url && (url->scheme() != "http" || url->host() != "192.168.1.1")) std::abort();
            break;
        }
        case 3: {
            const QUrl location("http://192.168.1.1:5000/rootDesc.xml");
            auto s = traversal::RemoteNet::findIGDService(text, location);
            if (s && (s->controlURL.host() != location.host() || s->controlURL.port() != 5000))
                std::abort();
            break;
        }
        case 4:
            (void)traversal::RemoteNet::soapFaultReason(text);
            (void)traversal::RemoteNet::externalAddressIn(text);
            break;
        case 5: {
            // A signalling record's payload; what decodes must encode again.
            namespace HP = traversal::HolePunch;
            auto request = json::decode<HP::Request>(input);
            auto ping = json::decode<HP::Ping>(input);
            auto answer = json::decode<HP::Answer>(input);
            auto pong = json::decode<HP::Pong>(input);
            if ((request && !json::encode(*request)) || (ping && !json::encode(*ping)) ||
                (answer && !json::encode(*answer)) || (pong && !json::encode(*pong)))
                std::abort();
            break;
        }
    }
}

}  // namespace kv::test
