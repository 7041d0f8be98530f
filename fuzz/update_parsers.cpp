// libFuzzer target over the parsers of what the update site and a release archive carry.

#include "updater/parsers_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kv::test::fuzzUpdateParsers(data, size);
    return 0;
}
