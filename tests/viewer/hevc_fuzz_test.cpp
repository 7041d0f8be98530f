// Bounded random edits of a real stream's parameter sets and first access unit, with a fixed
// seed (the libFuzzer target explores further).

#include <gtest/gtest.h>

#include <random>

#include "viewer/hevc_fuzz.h"
#include "viewer/hevc_records.h"

namespace kv {
namespace {

TEST(HevcRecordsFuzz, EditedRecordsNeverCrashTheDecoder) {
    // Found by the fuzzer: an SPS type in a unit shorter than its own header.
    EXPECT_FALSE(codec::parseHevcSps(Bytes{0x42}));
    test::fuzzHevcRecords(Bytes{0, 1, 0x42, 0, 0xd8, 0}.data(), 6);

    const auto records = test::makeHevcRecords(64, 64, 1, 10);
    ASSERT_TRUE(records.ok()) << "ffmpeg with libx265 is needed (scripts/install-deps.sh)";
    Bytes seed;
    for (const Bytes& set : records.units[0].parameterSets) {
        appendBE16(seed, static_cast<std::uint16_t>(set.size()));
        append(seed, set);
    }
    appendBE16(seed, 0);
    append(seed, records.units[0].frame.data);

    std::mt19937 rng(18);
    for (int round = 0; round < 200; ++round) {
        Bytes s = seed;
        for (int edits = 1 + rng() % 4; edits-- > 0;) {
            const std::size_t at = rng() % s.size();
            switch (rng() % 4) {
                case 0:
                    s[at] = static_cast<std::uint8_t>(rng());
                    break;
                case 1:
                    s.erase(s.begin() + static_cast<std::ptrdiff_t>(at),
                            s.begin() + static_cast<std::ptrdiff_t>(
                                            std::min(s.size(), at + 1 + rng() % 8)));
                    break;
                case 2:
                    s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), 1 + rng() % 8,
                             static_cast<std::uint8_t>(rng()));
                    break;
                case 3:
                    s.resize(at);
                    break;
            }
            if (s.size() < 4) s = seed;
        }
        test::fuzzHevcRecords(s.data(), s.size());
    }
}

}  // namespace
}  // namespace kv
