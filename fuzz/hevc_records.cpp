// libFuzzer target over the video records a peer sends: parameter sets and access units.

#include "viewer/hevc_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kv::test::fuzzHevcRecords(data, size);
    return 0;
}
