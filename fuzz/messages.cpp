// libFuzzer entry: the first byte picks the parser (0 control message, 1 video format, 2 video
// frame, by its value modulo 3: '0', '1' and '2' work for text seeds), the rest is the input.

#include <cstdio>
#include <cstdlib>

#include "fuzz_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    kv::ByteView input(data + 1, size - 1);
    std::string problem;
    switch (data[0] % 3) {
        case 0:
            problem = kv::test::checkControlMessage(input);
            break;
        case 1:
            problem = kv::test::checkVideoFormat(input);
            break;
        default:
            problem = kv::test::checkVideoFrame(input);
            break;
    }
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
