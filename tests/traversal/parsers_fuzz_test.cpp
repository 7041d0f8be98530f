// Bounded random edits of real-looking inputs, with a fixed seed (the libFuzzer target explores
// further).

#include <gtest/gtest.h>

#include <random>

#include "parsers_fuzz.h"

namespace kv {
namespace {

// Passing means reaching the end of the loop: a broken rule inside fuzzTraversalParsers aborts the
// process instead of failing an expectation.
TEST(TraversalParsersFuzz, EditedInputsGiveAValueOrNothing) {
    // Explicit lengths keep the zero bytes, at which a plain C string would end. The literal is
    // split after \x42 because a hex escape swallows every hex digit that follows, here the
    // letters a to f.
    const std::vector<std::string> seeds = {
        std::string("\0", 1) + std::string("\x01\x01\x00\x0c\x21\x12\xa4\x42"
                                           "abcdefghijkl"
                                           "\x00\x20\x00\x08\x00\x01\xeb\xc2\xe1\x12\xa4\x43",
                                           32),
        std::string("\1", 1) +
            std::string("\x00\x82\x00\x00\x00\x00\x00\x09\xca\xd0\xaf\xc8\x00\x00\x0e\x10", 16),
        std::string("\2", 1) +
            "HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n",
        std::string("\3", 1) +
            "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
            "<controlURL>/ctl/IPConn</controlURL>",
        std::string("\4", 1) +
            "<errorDescription>x</errorDescription><NewExternalIPAddress>1.2.3.4"
            "</NewExternalIPAddress>",
        std::string("\5", 1) +
            "{\"id\":\"6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F\",\"macFingerprint\":\"AAAA\","
            "\"candidates\":[{\"host\":\"198.51.100.2\",\"port\":40000}],"
            "\"createdAt\":800000000.5,\"tag\":\"AAAA\",\"natStable\":true,"
            "\"pingID\":\"6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F\",\"screenLocked\":false,"
            "\"endpoint\":{\"macName\":\"Studio\"}}",
    };
    // The standard fixes mt19937's output, so a failing round comes back on each run.
    std::mt19937 rng(14);
    for (int round = 0; round < 20000; ++round) {
        std::string s = seeds[round % seeds.size()];
        for (int edits = 1 + rng() % 4; edits-- > 0;) {
            // Starts at 1, so the byte that picks the parser is not edited. The size must be at
            // least 2, or the remainder would be taken by zero.
            const std::size_t at = 1 + rng() % (s.size() - 1);
            switch (rng() % 4) {
                case 0:
                    s[at] = static_cast<char>(rng());
                    break;
                case 1:
                    s.erase(at, 1 + rng() % 8);
                    break;
                case 2:
                    s.insert(at, 1 + rng() % 8, static_cast<char>(rng()));
                    break;
                case 3:
                    s.resize(at);
                    break;
            }
            // Erasing or cutting at position 1 can leave the first byte alone, so the seed is
            // restored before the next edit.
            if (s.size() < 2) s = seeds[round % seeds.size()];
        }
        test::fuzzTraversalParsers(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    }
}

}  // namespace
}  // namespace kv
