// libFuzzer target over the parsers of what routers, STUN servers and LAN devices send.

#include "traversal/parsers_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kv::test::fuzzTraversalParsers(data, size);
    return 0;
}
