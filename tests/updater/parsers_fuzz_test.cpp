// Bounded random edits of real-looking inputs, with a fixed seed (the libFuzzer target explores
// further).

#include <gtest/gtest.h>

#include <random>

#include "parsers_fuzz.h"

namespace kv {
namespace {

// There are no expectations here: fuzzUpdateParsers aborts the process when a parser accepts
// something that breaks its rules.
TEST(UpdateParsersFuzz, EditedInputsGiveAValueOrNothing) {
    const std::string digest(64, 'a');
    // One seed for each parser. The first byte is built with an explicit length because a plain C
    // string would end at the NUL, as would the link path in the last seed.
    const std::vector<std::string> seeds = {
        std::string("\0", 1) +
            "{\"schema\": 1, \"bundleIdentifier\": \"it.korvaline.remote\", \"latest\": "
            "{\"version\": \"2.1\", \"build\": 42, \"url\": \"dl/K.tar.xz\", \"sha256\": \"" +
            digest +
            "\", \"size\": 10, \"minimumSystemVersion\": \"12.1\", \"notes\": {\"it\": \"a\", "
            "\"pt-BR\": \"b\"}}}",
        std::string("\1", 1) + "{\"format\": 1, \"publicKey\": \"" + digest +
            "\", \"entries\": [{\"path\": \"bin\", \"type\": \"directory\", \"mode\": \"0755\"}, "
            "{\"path\": \"bin/k\", \"type\": \"file\", \"mode\": \"0755\", \"size\": 3, "
            "\"sha256\": \"" +
            digest +
            "\"}, {\"path\": \"lib/l\", \"type\": \"symlink\", \"target\": \"../bin/k\"}]}",
        std::string("\2", 1) +
            "{\"CFBundleIdentifier\": \"it.korvaline.remote\", \"CFBundleVersion\": \"42\"}",
        std::string("\3", 1) + "lib/a/link" + std::string("\0", 1) + "../../bin/./k",
    };
    std::mt19937 rng(24);
    for (int round = 0; round < 20000; ++round) {
        std::string s = seeds[round % seeds.size()];
        for (int edits = 1 + rng() % 4; edits-- > 0;) {
            // Starts at 1 so that the parser picked by the first byte stays the same. With two
            // bytes the only choice is 1.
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
            // Cutting at 1 leaves only the first byte, and the next edit would then take a
            // remainder by zero. Starting again from the seed keeps at least two bytes.
            if (s.size() < 2) s = seeds[round % seeds.size()];
        }
        test::fuzzUpdateParsers(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    }
}

}  // namespace
}  // namespace kv
