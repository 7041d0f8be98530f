/*
 * Pins the byte layout of video format and frame records by comparing literal hex with what the
 * serializers write and the parsers read back. A format is two 32-bit big-endian dimensions, a
 * one-byte set count and then each set behind a 16-bit length. A frame is a flag byte, a 64-bit
 * big-endian timestamp and data that runs to the end of the input. The remaining cases cover
 * truncated input, values too large for their fields and views into larger buffers.
 */
#include "protocol/messages/video_records.h"

#include <gtest/gtest.h>

#include <limits>

using namespace kv;

namespace {
// Dereferences the result unchecked, so each literal passed in must be well-formed hex.
Bytes hex(std::string_view h) { return *fromHex(h); }
}  // namespace

// A read that asks for more than is left gives an empty result and consumes nothing, so a narrower
// read after it can still succeed. The view holds 01 to 0e, 14 bytes: 1 + 2 + 4 leave 7, too few
// for 8 but enough for 4 + 2 + 1.
TEST(ByteReader, ReadsBigEndianAndKeepsItsPlaceOnAShortRead) {
    const Bytes buffer = hex("ff0102030405060708090a0b0c0d0e0f");
    // A view in the middle of a larger buffer counts from its own first byte.
    ByteReader r(ByteView(buffer).subspan(1, 14));
    EXPECT_EQ(r.readUInt8(), 0x01);
    EXPECT_EQ(r.readUInt16(), 0x0203);
    EXPECT_EQ(r.readUInt32(), 0x04050607u);
    EXPECT_EQ(r.position(), 7u);

    EXPECT_FALSE(r.readUInt64());  // 7 bytes left
    EXPECT_EQ(r.position(), 7u);
    EXPECT_EQ(r.readUInt32(), 0x08090a0bu);
    EXPECT_FALSE(r.readUInt32());
    EXPECT_FALSE(r.readBytes(4));
    EXPECT_EQ(r.readUInt16(), 0x0c0d);
    EXPECT_EQ(r.readUInt8(), 0x0e);  // not 0x0f: the view ends before the buffer
    EXPECT_FALSE(r.readUInt8());
    EXPECT_EQ(r.position(), 14u);

    // Only the highest and lowest bits are set, so a lost upper half or a reversed byte order
    // would change the value.
    const Bytes eight = hex("8000000000000001");
    EXPECT_EQ(ByteReader(eight).readUInt64(), 0x8000000000000001ull);
}

TEST(VideoFormat, WorkedExamplesAreExact) {
    struct Case {
        VideoFormat format;
        const char* hex;
    };
    // 1920 is 0x780 and 1080 is 0x438, followed by a set count of 00. In the third row an empty
    // set still counts: the count is 01 and its length 0000.
    const Case cases[] = {
        {{1920, 1080, {}}, "000007800000043800"},
        {{1, 2, {{0x40, 0x01, 0x0c}, {0x42, 0x01}}},
         "00000001000000020200034001"
         "0c00024201"},
        {{0, 0, {{}}}, "0000000000000000010000"},
        {{4294967295, 4294967295, {}}, "ffffffffffffffff00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        auto bytes = c.format.serialized();
        ASSERT_TRUE(bytes);
        EXPECT_EQ(toHex(*bytes), c.hex);
        EXPECT_EQ(VideoFormat::parse(*bytes), c.format);
    }
}

TEST(VideoFormat, ShortOrInconsistentInputParsesToNothing) {
    const Bytes full =
        hex("000007800000043802"
            "0003aabbcc"
            "0002ddee");
    // The 18 bytes are 9 of header, 5 for the first set and 4 for the second. A cut at 14 ends
    // neatly after the first set and still fails, because the count announces two.
    for (std::size_t n = 0; n < full.size(); ++n)
        EXPECT_FALSE(VideoFormat::parse(ByteView(full).first(n))) << n << " bytes";
    EXPECT_TRUE(VideoFormat::parse(full));

    EXPECT_FALSE(VideoFormat::parse(hex("000007800000043801")));    // one set announced, none there
    EXPECT_FALSE(VideoFormat::parse(hex("00000780000004380100")));  // half a length
    EXPECT_FALSE(VideoFormat::parse(hex("0000078000000438010003aabb")));  // one byte short
}

TEST(VideoFormat, BytesAfterTheLastSetAreIgnored) {
    const VideoFormat expected{1920, 1080, {{0xaa}}};
    // The count of one ends parsing after 0001aa. Read as another set, the trailing ffff would be
    // a length of 65535 with nothing behind it.
    EXPECT_EQ(VideoFormat::parse(hex("00000780000004380100"
                                     "01aa"
                                     "ffff")),
              expected);
    EXPECT_EQ(VideoFormat::parse(hex("000007800000043800"
                                     "01020304")),
              (VideoFormat{1920, 1080, {}}));
}

TEST(VideoFormat, ParsesAViewFromItsOwnFirstByte) {
    const Bytes buffer =
        hex("ee"
            "00000780000004380100"
            "01aa"
            "ee");
    EXPECT_EQ(VideoFormat::parse(ByteView(buffer).subspan(1, 12)),
              (VideoFormat{1920, 1080, {{0xaa}}}));
}

TEST(VideoFormat, ValuesBeyondTheFieldsAreNeverWritten) {
    const auto maxDimension = static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max());
    // The count field is one byte and a set's length two, so 256 sets or a set of 65536 bytes are
    // each one past the largest value that fits.
    const VideoFormat tooMany{1, 1, std::vector<Bytes>(256, Bytes{1})};
    const VideoFormat tooLong{1, 1, {Bytes(65536, 0)}};
    const VideoFormat invalid[] = {
        {-1, 1, {}}, {1, -1, {}}, {maxDimension + 1, 1, {}}, {1, maxDimension + 1, {}},
        tooMany,     tooLong,
    };
    for (const auto& f : invalid) {
        EXPECT_FALSE(f.serialized());
        // The byte already in the buffer shows that a refused append adds nothing, not even the
        // dimensions that would have fitted.
        Bytes out{0x02};
        EXPECT_FALSE(f.appendTo(out));
        EXPECT_EQ(out, Bytes{0x02});
    }

    // Every limit is met at once except the height, which takes its lowest value. The size is 9 +
    // 255 * 65537 = 16711944 bytes.
    const VideoFormat largest{maxDimension, 0, std::vector<Bytes>(255, Bytes(65535, 0x5a))};
    auto bytes = largest.serialized();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 9 + 255 * (2 + 65535u));
    EXPECT_EQ(VideoFormat::parse(*bytes), largest);
}

// The data has no length field, so whoever holds the record has to mark its end.
TEST(VideoFrame, WireForm) {
    const VideoFrame frame{.isKeyframe = true, .timestamp = 1, .data = {0, 0, 0, 1, 0x26}};
    EXPECT_EQ(toHex(frame.serialized()),
              "01"
              "0000000000000001"
              "0000000126");
    EXPECT_EQ(VideoFrame::parse(frame.serialized()), frame);

    const VideoFrame last{
        .isKeyframe = false, .timestamp = std::numeric_limits<std::uint64_t>::max(), .data = {}};
    EXPECT_EQ(toHex(last.serialized()), "00ffffffffffffffff");
    EXPECT_EQ(VideoFrame::parse(last.serialized()), last);

    // The sender puts its record type first and appends the frame behind it.
    Bytes record{0x03};
    frame.appendTo(record);
    EXPECT_EQ(toHex(record),
              "03"
              "01"
              "0000000000000001"
              "0000000126");
}

// Odd flag bytes such as 03 and ff mean a keyframe, even ones such as 02 and fe do not. The other
// seven bits are dropped, so a parsed frame need not serialize to the same first byte.
TEST(VideoFrame, ParsingTakesBitZeroAsTheKeyframeFlag) {
    struct Case {
        const char* hex;
        bool keyframe;
    };
    for (auto c : {Case{"03", true}, Case{"02", false}, Case{"ff", true}, Case{"fe", false}}) {
        auto frame = VideoFrame::parse(hex(std::string(c.hex) + "0000000000000007"
                                                                "abcd"));
        ASSERT_TRUE(frame) << c.hex;
        EXPECT_EQ(frame->isKeyframe, c.keyframe) << c.hex;
        EXPECT_EQ(frame->timestamp, 7u);
        EXPECT_EQ(frame->data, (Bytes{0xab, 0xcd}));
        // The writer only ever writes 0 or 1.
        EXPECT_EQ(frame->serialized()[0], c.keyframe ? 1 : 0);
    }
}

TEST(VideoFrame, NeedsNineBytes) {
    const Bytes buffer =
        hex("ff"
            "01"
            "0000000000000009"
            "ff");
    for (std::size_t n = 0; n < 9; ++n)
        EXPECT_FALSE(VideoFrame::parse(ByteView(buffer).subspan(1, n))) << n << " bytes";
    // Exactly nine bytes: empty data, and the view's end is respected.
    auto frame = VideoFrame::parse(ByteView(buffer).subspan(1, 9));
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->isKeyframe);
    EXPECT_EQ(frame->timestamp, 9u);
    EXPECT_TRUE(frame->data.empty());
}
