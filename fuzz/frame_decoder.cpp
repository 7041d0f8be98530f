// libFuzzer target: the first bytes choose the chunk sizes, the rest is the received stream. Any
// chunking must give exactly what a plain whole-buffer parse gives.

#include <cstdlib>

#include "frame_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::size_t count = 1 + data[0] % 8;
    if (size < 1 + count) return 0;
    std::vector<std::size_t> sizes(data + 1, data + 1 + count);
    kv::ByteView stream(data + 1 + count, size - 1 - count);
    if (kv::test::decodeInChunks(stream, sizes) != kv::test::referenceParse(stream)) std::abort();
    return 0;
}
