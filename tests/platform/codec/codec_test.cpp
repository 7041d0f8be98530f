/*
 * Drives the codec layer from byte framing up to whole HEVC streams, and lets ffprobe judge the
 * streams it builds. The framing tests turn byte literals from one form into the other; the
 * converter tests paint colour bands, convert them and sample the resulting planes. The encoder
 * tests generate pictures that differ from frame to frame, encode them, and in several cases hand
 * the output vector to a collector that rebuilds an Annex B stream and keeps the frames for
 * inspection. That collector reads the parameter sets from the encoder at the moment it runs, so
 * it is called right after the encode or flush that produced the frames.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "hevc_probe.h"
#include "platform/codec/annexb.h"
#include "platform/codec/bgra_converter.h"
#include "platform/codec/hevc_encoder.h"
#include "platform/codec/packet_pool.h"
#include "platform/codec/picture.h"
#include "platform/codec/x265_stream.h"
#include "platform/runtime/cpus.h"

namespace kv::codec {
namespace {

// Takes ints so that the tables below can mix decimal and hex literals without casts; a value
// above 255 would be cut to its low byte.
Bytes b(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
    return out;
}

TEST(AnnexB, ConvertsToLengthPrefixedUnits) {
    struct Case {
        const char* name;
        Bytes annexB;
        Bytes expected;
    };
    // The length replaces the start code and counts the unit alone: 40 01 aa becomes 0 0 0 3 40 01
    // aa. In "trailing zeros dropped" five zeros stand before the next 1; two belong to its start
    // code, the other three are padding, so the unit stays 26 01 05. In "escaped zeros kept" the
    // zeros lie inside the unit, before a nonzero last byte, and count towards the 7.
    const Case cases[] = {
        {"four-byte codes", b({0, 0, 0, 1, 0x40, 1, 0xaa, 0, 0, 0, 1, 0x42, 1}),
         b({0, 0, 0, 3, 0x40, 1, 0xaa, 0, 0, 0, 2, 0x42, 1})},
        {"three-byte codes", b({0, 0, 1, 0x26, 1, 0xff, 0, 0, 1, 0x02, 1}),
         b({0, 0, 0, 3, 0x26, 1, 0xff, 0, 0, 0, 2, 0x02, 1})},
        {"trailing zeros dropped", b({0, 0, 1, 0x26, 1, 5, 0, 0, 0, 0, 0, 1, 0x02, 1, 0, 0}),
         b({0, 0, 0, 3, 0x26, 1, 5, 0, 0, 0, 2, 0x02, 1})},
        {"escaped zeros kept", b({0, 0, 1, 0x26, 1, 0, 0, 3, 0, 7}),
         b({0, 0, 0, 7, 0x26, 1, 0, 0, 3, 0, 7})},
        {"leading garbage ignored", b({9, 9, 0, 0, 1, 0x26, 1}), b({0, 0, 0, 2, 0x26, 1})},
        {"no start code", b({1, 2, 3, 4}), b({})},
        {"empty units skipped", b({0, 0, 1, 0, 0, 1, 0x26, 1}), b({0, 0, 0, 2, 0x26, 1})},
        {"empty", b({}), b({})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(annexBToLengthPrefixed(c.annexB), c.expected) << c.name;
        // The way back cannot be compared with the input, because start code sizes, padding and
        // leading garbage are lost. Converting once more and comparing the length-prefixed forms
        // avoids that.
        auto back = lengthPrefixedToAnnexB(c.expected);
        ASSERT_TRUE(back) << c.name;
        EXPECT_EQ(annexBToLengthPrefixed(*back), c.expected) << c.name;
    }
}

TEST(AnnexB, LengthPastTheEndIsRefused) {
    // The prefix promises five bytes and two follow.
    EXPECT_FALSE(splitLengthPrefixed(b({0, 0, 0, 5, 1, 2})));
    // A good one-byte unit comes first, then two bytes that are too few for another length field;
    // the good unit does not rescue the frame.
    EXPECT_FALSE(splitLengthPrefixed(b({0, 0, 0, 1, 7, 0, 0})));
    // The largest length a prefix can hold. Added to the offset 4 in 32 bits it would wrap to 3
    // and look as if it fitted.
    EXPECT_FALSE(splitLengthPrefixed(b({0xff, 0xff, 0xff, 0xff})));
    EXPECT_FALSE(lengthPrefixedToAnnexB(b({0, 0, 1})));
}

TEST(AnnexB, ParameterSetsInTypeOrderFirstOccurrence) {
    // PPS (34), SEI (39), VPS (32), SPS (33), a second VPS.
    const Bytes stream = b({0,    0, 0,    1, 0x44, 1, 0xc1, 0, 0, 1, 0x4e, 1, 5,    0, 0,   1,
                            0x40, 1, 0x0c, 0, 0,    1, 0x42, 1, 1, 0, 0,    1, 0x40, 1, 0x99});
    // The unit type sits in the six bits above the lowest one of the first byte: 0x44 >> 1 = 34,
    // 0x4e >> 1 = 39, 0x40 >> 1 = 32.
    const auto sets = parameterSetsFromAnnexB(stream);
    // The SEI is not a parameter set, and the second VPS, the one ending in 0x99, loses to the
    // first.
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets[0], b({0x40, 1, 0x0c}));
    EXPECT_EQ(sets[1], b({0x42, 1, 1}));
    EXPECT_EQ(sets[2], b({0x44, 1, 0xc1}));
}

// BGRA test image: solid colour bands, 8 rows of each colour.
struct Image {
    int width, height;
    std::vector<std::uint8_t> pixels;
    Image(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 4) {}
    // Paints the rows from y0 up to but not including y1. Nothing is clipped, so the range must
    // lie inside the image.
    void fill(int y0, int y1, std::uint8_t r, std::uint8_t g, std::uint8_t bl) {
        for (int y = y0; y < y1; ++y) {
            for (int x = 0; x < width; ++x) {
                // Rows are packed without padding: in an image 128 wide, pixel (10, 2) starts at
                // byte (2 * 128 + 10) * 4 = 1064.
                std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
                p[0] = bl;
                p[1] = g;
                p[2] = r;
                p[3] = 255;
            }
        }
    }
    // The view points into pixels, so the image must outlive its use. Filling the image again
    // changes what a later view shows, at the same address.
    BgraView view() const { return {pixels.data(), width, height, width * 4}; }
};

struct Yuv {
    int y, u, v;
};
// Chroma has half the resolution in both directions, so pixel (60, 40) takes its u and v from
// sample (30, 20). Strides are used for the row step because a plane's rows may be wider than the
// picture.
Yuv at(const Picture& p, int x, int y) {
    return {p.plane(0)[y * p.stride(0) + x], p.plane(1)[(y / 2) * p.stride(1) + x / 2],
            p.plane(2)[(y / 2) * p.stride(2) + x / 2]};
}
// A tolerance of 2 absorbs rounding in the conversion, yet is far too small to hide a wrong matrix
// or range.
void expectNear(Yuv got, Yuv want, const char* what) {
    EXPECT_NEAR(got.y, want.y, 2) << what;
    EXPECT_NEAR(got.u, want.u, 2) << what;
    EXPECT_NEAR(got.v, want.v, 2) << what;
}

// BT.601 matrix (the one the streams signal), video range.
constexpr Yuv kWhite{235, 128, 128};
constexpr Yuv kBlack{16, 128, 128};
// Full red gives y = 16 + 0.299 * 219 = 81.5, rounded to 82, and v at its upper limit of 240. With
// the BT.709 weight 0.2126 y would be 63, well outside the tolerance.
constexpr Yuv kRed{82, 90, 240};
constexpr Yuv kGreen{145, 54, 34};

TEST(BgraConverter, ConvertsColoursWithTheSignalledMatrixInVideoRange) {
    Image image(128, 96);
    image.fill(0, 32, 255, 255, 255);
    image.fill(32, 64, 255, 0, 0);
    image.fill(64, 96, 0, 255, 0);
    // One thread and several must give the same colours; with three, the rows can be shared out.
    for (int threads : {1, 3}) {
        BgraConverter converter(threads);
        Picture same(128, 96);
        // An empty version list means that nothing is known about earlier content, so the whole
        // picture is converted.
        ASSERT_TRUE(converter.convert(image.view(), 0, {}, same));
        expectNear(at(same, 10, 10), kWhite, "white");
        expectNear(at(same, 60, 40), kRed, "red");
        expectNear(at(same, 100, 90), kGreen, "green");
        Picture scaled(64, 48);  // half size: the scaling path
        ASSERT_TRUE(converter.convert(image.view(), 0, {}, scaled));
        // At half size the bands are rows 0 to 15, 16 to 31 and 32 to 47. Rows 6, 22 and 42 keep
        // clear of the edges, where a scaling filter may blend two colours.
        expectNear(at(scaled, 10, 6), kWhite, "scaled white");
        expectNear(at(scaled, 30, 22), kRed, "scaled red");
        expectNear(at(scaled, 50, 42), kGreen, "scaled green");
    }
}

TEST(BgraConverter, ConvertsOnlyBandsWhoseVersionChanged) {
    Image image(64, 40);  // bands of 16 rows: 16, 16 and a short one of 8
    image.fill(0, 40, 0, 0, 0);
    BgraConverter converter(2);
    Picture picture(64, 40);
    // One version for each band, the short one included: 40 rows in bands of 16 make three.
    std::vector<std::uint64_t> versions{1, 1, 1};
    // The 7 names the source. This first conversion fills the picture and sets the versions that
    // the next call is compared with.
    ASSERT_TRUE(converter.convert(image.view(), 7, versions, picture));
    expectNear(at(picture, 5, 5), kBlack, "first");

    // New pixels in every band, but only the last band says so.
    image.fill(0, 40, 255, 255, 255);
    // Marks rows 32 to 39 as changed. Bands 0 and 1 keep version 1 although their pixels are new,
    // so stale black there proves that they were skipped.
    versions[2] = 2;
    ASSERT_TRUE(converter.convert(image.view(), 7, versions, picture));
    expectNear(at(picture, 5, 5), kBlack, "band 0 kept");
    expectNear(at(picture, 5, 20), kBlack, "band 1 kept");
    expectNear(at(picture, 5, 36), kWhite, "band 2 converted");

    // Another source, or no versions, converts everything.
    ASSERT_TRUE(converter.convert(image.view(), 8, versions, picture));
    // The versions equal those of the last call, so only the changed source number can have caused
    // band 0 to be converted.
    expectNear(at(picture, 5, 5), kWhite, "other source");
    image.fill(0, 40, 0, 0, 0);
    ASSERT_TRUE(converter.convert(image.view(), 8, {}, picture));
    // Same source as before, but without versions there is nothing to skip by, and the black rows
    // arrive.
    expectNear(at(picture, 5, 20), kBlack, "untracked");
}

TEST(BgraConverter, RefusesBadSources) {
    BgraConverter converter(1);
    Picture picture(64, 64);
    Image image(64, 64);
    EXPECT_FALSE(converter.convert({nullptr, 64, 64, 256}, 0, {}, picture));
    // A row of 64 pixels needs 64 * 4 = 256 bytes, so a stride of 100 would make rows overlap.
    EXPECT_FALSE(converter.convert({image.pixels.data(), 64, 64, 100}, 0, {}, picture));
    EXPECT_FALSE(converter.convert({image.pixels.data(), 0, 64, 256}, 0, {}, picture));
}

// A picture with a moving gradient and a moving box, so consecutive frames differ.
PicturePtr testPicture(int width, int height, int frame) {
    auto p = std::make_shared<Picture>(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The box is one 16-pixel column in the upper half. At width 320 there are 20 columns,
            // so frame 7 puts it at x = 112 to 127 and frame 20 brings it back to the left edge. A
            // width below 16 would divide by zero.
            const bool box = x / 16 == frame % (width / 16) && y < height / 2;
            // The ramp runs from 16 to 215 and the box is 235, so luma stays in video range.
            p->plane(0)[y * p->stride(0) + x] =
                box ? 235 : static_cast<std::uint8_t>(16 + (x + y + frame) % 200);
        }
    }
    // Chroma is flat, 120 in plane 1 and 140 in plane 2; the motion is in luma alone.
    for (int i = 1; i < 3; ++i) {
        for (int y = 0; y < height / 2; ++y)
            std::memset(p->plane(i) + y * p->stride(i), 100 + 20 * i, width / 2);
    }
    return p;
}

EncoderSettings software(int width, int height) {
    EncoderSettings s;
    s.width = width;
    s.height = height;
    s.fps = 30;
    // Zero turns periodic keyframes off, so a test sees a keyframe after the first frame only
    // where it asks for one or the encoder starts anew.
    s.keyframeInterval = 0;
    s.bitsPerSecond = 2'000'000;
    s.backend = EncoderBackend::software;
    return s;
}

struct Stream {
    test::AnnexBStream annexB;
    std::vector<EncodedFrame> frames;
    // Moves the encoder's output into the stream and empties the vector. Call it before the
    // encoder can replace its parameter sets, since they are read here and not stored with the
    // frame.
    void take(HevcEncoder& encoder, std::vector<EncodedFrame>& out) {
        for (auto& f : out) {
            // A decoder needs the parameter sets ahead of the keyframe that uses them. Repeating
            // them at later keyframes also covers an encoder that was reopened in between.
            if (f.keyframe) annexB.addParameterSets(encoder.parameterSets());
            EXPECT_TRUE(annexB.addFrame(f.data));
            // The move comes after addFrame, which still reads the data.
            frames.push_back(std::move(f));
        }
        // Encoding appends to the vector, so without this the moved-from frames would be taken
        // again on the next call.
        out.clear();
    }
};

TEST(PacketPool, CountsBuffersHandedOutOrKeptAndKeepsAFew) {
    // The argument is how many returned buffers the pool keeps for reuse, not how many it hands
    // out: three are taken below.
    PacketPool pool(2);
    std::vector<Bytes> out;
    for (int i = 0; i < 3; ++i) {
        out.push_back(pool.acquire());
        // Gives the buffer a capacity worth recycling, which is checked after the release.
        out.back().resize(1000);
    }
    EXPECT_EQ(pool.live(), 3u) << "handed out and not back";
    for (auto& b : out) pool.release(std::move(b));
    EXPECT_EQ(pool.live(), 2u) << "two kept, the third freed";
    Bytes again = pool.acquire();
    EXPECT_TRUE(again.empty());
    EXPECT_GE(again.capacity(), 1000u) << "a recycled buffer keeps its capacity";
    // Taking a kept buffer only moves it from kept to handed out, so one of each still makes two.
    EXPECT_EQ(pool.live(), 2u);
    pool.release(std::move(again));
    // With nothing handed out any more, dropping the kept buffers brings the count to zero.
    pool.clear();
    EXPECT_EQ(pool.live(), 0u);
}

TEST(HevcEncoder, StreamDecodesAtItsSizeWithKeyframesOnRequest) {
    auto opened = HevcEncoder::open(software(320, 192));
    ASSERT_TRUE(opened);
    HevcEncoder& encoder = **opened;
    EXPECT_EQ(encoder.backendName(), "libx265");
    // The sets are there before the first picture is encoded, in the order VPS, SPS, PPS.
    ASSERT_EQ(encoder.parameterSets().size(), 3u);
    EXPECT_EQ(nalType(encoder.parameterSets()[0]), 32);
    EXPECT_EQ(nalType(encoder.parameterSets()[1]), 33);
    EXPECT_EQ(nalType(encoder.parameterSets()[2]), 34);

    Stream stream;
    std::vector<EncodedFrame> out;
    for (int i = 0; i < 12; ++i) {
        // Keyframes are asked for at frames 0 and 7. The time stamps start at 1000 and step by 33,
        // so a frame counter passed off as a time stamp would show.
        ASSERT_TRUE(encoder.encode(testPicture(320, 192, i), 1000 + i * 33, i == 0 || i == 7, out));
        // Real time: every picture comes out at once, in order.
        ASSERT_EQ(out.size(), 1u) << i;
        EXPECT_EQ(out[0].pts, 1000 + i * 33);
        stream.take(encoder, out);
    }
    for (int i = 0; i < 12; ++i) {
        const bool key = i == 0 || i == 7;
        EXPECT_EQ(stream.frames[i].keyframe, key) << i;
        const auto types = test::nalTypes(stream.frames[i].data);
        ASSERT_FALSE(types.empty());
        if (key) {
            EXPECT_TRUE(std::any_of(types.begin(), types.end(), [](int t) { return isIdr(t); }))
                << i;
        } else {
            // Type 21 is a CRA picture, another point where decoding can begin; an unrequested one
            // would be a keyframe that the flag does not report.
            EXPECT_TRUE(std::none_of(types.begin(), types.end(), [](int t) {
                return isIdr(t) || t == 21;
            })) << i;
        }
    }
    const auto probe = test::probeHevc(stream.annexB.bytes());
    EXPECT_TRUE(probe.ran) << probe.errors;
    // Checked apart from the exit status, because ffprobe can end normally and still have printed
    // decoding errors.
    EXPECT_EQ(probe.errors, "");
    EXPECT_EQ(probe.width, 320);
    EXPECT_EQ(probe.height, 192);
    EXPECT_EQ(probe.frames, 12);
}

TEST(HevcEncoder, PeriodicKeyframesFollowTheInterval) {
    auto s = software(128, 128);
    s.keyframeInterval = 5;
    auto encoder = HevcEncoder::open(s);
    ASSERT_TRUE(encoder);
    std::vector<EncodedFrame> out;
    for (int i = 0; i < 11; ++i)
        ASSERT_TRUE((*encoder)->encode(testPicture(128, 128, i), i, false, out));
    // The vector is never cleared in the loop, so it holds the frames of the eleven calls. With an
    // interval of 5 the keyframes are 0, 5 and 10, though none was requested.
    ASSERT_EQ(out.size(), 11u);
    for (int i = 0; i < 11; ++i) EXPECT_EQ(out[i].keyframe, i % 5 == 0) << i;
}

// libx265 loses memory with every encoder it opens, so an encoder is started again for the next
// stream of its size: that stream must owe nothing to the last one.
TEST(HevcEncoder, ARestartedEncoderBeginsAStreamThatOwesNothingToTheLast) {
    auto first = software(256, 128);
    // Each stream gets a pool of its own, so the live counts tell which pool a buffer came from.
    auto firstPackets = std::make_shared<PacketPool>();
    first.packets = firstPackets;
    auto opened = HevcEncoder::open(first);
    ASSERT_TRUE(opened);
    HevcEncoder& encoder = **opened;
    // Read after opening, so that any increase by the end of the second stream would mean a
    // further libx265 encoder.
    const auto opens = HevcEncoder::openCount();
    std::vector<EncodedFrame> out;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(encoder.encode(testPicture(256, 128, i), i, false, out));
    for (auto& f : out) firstPackets->release(std::move(f.data));
    out.clear();
    // With the frames returned, this counts what the pool kept for reuse. It must not move while
    // the second stream runs.
    const std::size_t keptByFirst = firstPackets->live();
    // Ends the stream but leaves the encoder restartable, unlike the flush at the end of this
    // test.
    EXPECT_TRUE(encoder.endStream());

    // Another size, frame rate or asked backend needs another encoder.
    auto smaller = first, faster = first, automatic = first;
    smaller.height = 64;
    faster.fps = 60;
    automatic.backend = EncoderBackend::automatic;
    // A refusal must also leave the encoder as it was, since the restart that follows has to
    // succeed. The automatic case is refused for the asked backend alone; its other settings are
    // equal.
    for (const auto& s : {smaller, faster, automatic}) EXPECT_FALSE(encoder.restart(s));

    auto next = software(256, 128);
    // Keyframe interval, bitrate and packet pool may differ between streams on one encoder.
    next.keyframeInterval = 5;
    next.bitsPerSecond = 500'000;
    auto nextPackets = std::make_shared<PacketPool>();
    next.packets = nextPackets;
    ASSERT_TRUE(encoder.restart(next));
    EXPECT_EQ(encoder.bitsPerSecond(), 500'000);
    Stream stream;
    for (int i = 0; i < 9; ++i) {
        // The pictures continue at 40 and the time stamps at 100, so a frame left over from the
        // first stream, stamped 0 to 2, could not pass for one of these.
        ASSERT_TRUE(encoder.encode(testPicture(256, 128, 40 + i), 100 + i, false, out));
        ASSERT_EQ(out.size(), 1u) << "nothing of the last stream comes out";
        EXPECT_EQ(out[0].pts, 100 + i);
        stream.take(encoder, out);
    }
    EXPECT_EQ(HevcEncoder::openCount(), opens) << "the same libx265 encoder";
    // The buffers were moved into the collected frames and not released, so nine are still out.
    EXPECT_EQ(nextPackets->live(), 9u) << "the frames' buffers come from the new stream's pool";
    EXPECT_EQ(firstPackets->live(), keptByFirst);
    // Keyframes at 0 and 5 show that the interval is counted from the restart, not from the three
    // frames encoded before it.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(stream.frames[i].keyframe, i % 5 == 0) << i;
    const auto types = test::nalTypes(stream.frames[0].data);
    EXPECT_TRUE(std::any_of(types.begin(), types.end(), [](int t) { return isIdr(t); }));

    // Its first frame decodes alone, and the whole stream without the last one.
    test::AnnexBStream alone;
    // One frame with its parameter sets must be enough for a decoder; a reference to the first
    // stream would show up as an error here.
    alone.addParameterSets(encoder.parameterSets());
    ASSERT_TRUE(alone.addFrame(stream.frames[0].data));
    for (const auto& [bytes, frames] : {std::pair{alone.bytes(), 1}, {stream.annexB.bytes(), 9}}) {
        const auto probe = test::probeHevc(bytes);
        EXPECT_TRUE(probe.ran) << probe.errors;
        EXPECT_EQ(probe.errors, "");
        EXPECT_EQ(probe.frames, frames);
    }

    // A flush ends an encoder for good.
    ASSERT_TRUE(encoder.flush(out));
    EXPECT_FALSE(encoder.restartable());
    EXPECT_FALSE(encoder.endStream());
    EXPECT_FALSE(encoder.restart(next));
    for (auto& f : stream.frames) nextPackets->release(std::move(f.data));
}

TEST(HevcEncoder, BitrateChangeKeepsTheStreamDecodable) {
    auto opened = HevcEncoder::open(software(256, 128));
    ASSERT_TRUE(opened);
    HevcEncoder& encoder = **opened;
    Stream stream;
    std::vector<EncodedFrame> out;
    for (int i = 0; i < 20; ++i) {
        // The rate is set before the frame is encoded, so frame 8 is the first at the new rate,
        // and frame 14 after the second change.
        if (i == 8) encoder.setBitrate(500'000);
        if (i == 14) encoder.setBitrate(6'000'000);
        ASSERT_TRUE(encoder.encode(testPicture(256, 128, i), i, i == 0, out));
        stream.take(encoder, out);
    }
    EXPECT_EQ(encoder.bitsPerSecond(), 6'000'000);
    // Changing the rate must neither lose nor repeat a frame, whichever way the encoder does it.
    ASSERT_EQ(stream.frames.size(), 20u);
    if (!encoder.changesBitrateLive()) {
        // A reopened encoder starts its stream with a keyframe.
        EXPECT_TRUE(stream.frames[8].keyframe);
        EXPECT_TRUE(stream.frames[14].keyframe);
    }
    const auto probe = test::probeHevc(stream.annexB.bytes());
    EXPECT_TRUE(probe.ran) << probe.errors;
    EXPECT_EQ(probe.errors, "");
    EXPECT_EQ(probe.frames, 20);
    EXPECT_EQ(probe.width, 256);
}

// A moving ramp under fresh grain in every frame: more detail than the rates below can carry at
// a fine quantizer, so the output size is set by the rate control.
PicturePtr grainyPicture(int width, int height, int frame, std::mt19937& rng) {
    auto p = std::make_shared<Picture>(width, height);
    // The generator comes in by reference, so its sequence runs on and the grain differs between
    // frames.
    std::uniform_int_distribution<int> grain(-20, 20);
    for (int i = 0; i < 3; ++i) {
        // Luma has full size, both chroma planes half of it. Samples range from 100 - 20 = 80 to
        // 100 + 63 + 20 = 183, so the narrowing to a byte never wraps.
        const int w = i ? width / 2 : width, h = i ? height / 2 : height;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                p->plane(i)[y * p->stride(i) + x] =
                    std::uint8_t(100 + (x + frame * 3) % 64 + grain(rng));
    }
    return p;
}

TEST(HevcEncoder, RateChangesOnTheRunningStreamWithoutKeyframe) {
    auto s = software(320, 192);
    s.bitsPerSecond = 3'000'000;
    auto opened = HevcEncoder::open(s);
    ASSERT_TRUE(opened);
    HevcEncoder& encoder = **opened;
    EXPECT_TRUE(encoder.changesBitrateLive());
    // A fixed seed repeats the same grain in each run, which keeps the byte counts below
    // comparable.
    std::mt19937 rng(3);
    Stream stream;
    std::vector<EncodedFrame> out;
    // Seconds of 30 frames: two at 3 Mbps, then 0.5, 3 and 1 Mbps.
    const std::int64_t rates[] = {3'000'000, 3'000'000, 500'000, 3'000'000, 1'000'000};
    std::vector<std::size_t> bytesPerSecond;
    for (int second = 0; second < 5; ++second) {
        // Called in each second, even when the rate stays the same, as in second 1; that must not
        // cause a keyframe either.
        encoder.setBitrate(rates[second]);
        std::size_t bytes = 0;
        for (int i = 0; i < 30; ++i) {
            const int n = second * 30 + i;
            ASSERT_TRUE(encoder.encode(grainyPicture(320, 192, n, rng), n, n == 0, out));
            ASSERT_EQ(out.size(), 1u);
            // Counted before the collector moves the data away.
            bytes += out[0].data.size();
            stream.take(encoder, out);
        }
        bytesPerSecond.push_back(bytes);
    }
    for (std::size_t i = 1; i < stream.frames.size(); ++i)
        EXPECT_FALSE(stream.frames[i].keyframe) << i;
    // The second right after each change stays under the cap of 1.5 times the new rate, and uses
    // most of it.
    for (int second = 1; second < 5; ++second) {
        // Bits to bytes for one second: 500,000 / 8 = 62,500, so second 2 may use between 31,250
        // and 93,750 bytes. Second 0 is left out, as it holds the opening keyframe.
        const double budget = double(rates[second]) / 8;
        EXPECT_LE(bytesPerSecond[second], 1.5 * budget) << second;
        EXPECT_GE(bytesPerSecond[second], 0.5 * budget) << second;
    }
    const auto probe = test::probeHevc(stream.annexB.bytes());
    EXPECT_EQ(probe.errors, "");
    EXPECT_EQ(probe.frames, 150);
}

TEST(HevcEncoder, RefusesBadSettingsAndPictures) {
    // In turn: no width, two odd widths, a height beyond the limit, no frame rate, one beyond the
    // limit, and a negative width.
    for (auto [w, h, fps] : {std::tuple{0, 64, 30},
                             {63, 64, 30},
                             {65, 64, 30},
                             {64, 9000, 30},
                             {64, 64, 0},
                             {64, 64, 10000},
                             {-64, 64, 30}}) {
        auto s = software(w, h);
        s.fps = fps;
        auto r = HevcEncoder::open(s);
        ASSERT_FALSE(r) << w << "x" << h << "@" << fps;
        EXPECT_EQ(r.error(), EncoderError::badSettings);
    }
    auto s = software(128, 64);
    s.bitsPerSecond = -5;  // clamped, not refused
    // Comparisons with NaN are false, so a plain clamp would let it through; opening must still
    // succeed.
    s.peakFactor = std::nan("");
    auto encoder = HevcEncoder::open(s);
    ASSERT_TRUE(encoder);
    EXPECT_EQ((*encoder)->bitsPerSecond(), EncoderSettings::kMinBitsPerSecond);
    std::vector<EncodedFrame> out;
    // A picture of another size than the encoder's is refused as bad settings instead of being
    // scaled.
    auto wrong = (*encoder)->encode(testPicture(64, 64, 0), 0, false, out);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), EncoderError::badSettings);
    EXPECT_FALSE((*encoder)->encode(nullptr, 0, false, out));
    EXPECT_TRUE((*encoder)->encode(testPicture(128, 64, 0), 0, false, out));
    // The two refusals added nothing to the output and left the encoder working.
    EXPECT_EQ(out.size(), 1u);
}

TEST(HevcEncoder, MissingHardwareFallsBackOrIsReported) {
    // Asking for a GPU that is not there fails cleanly; one that opens must be the one asked for
    // and give a stream that decodes. Automatic always gives an encoder.
    const std::pair<EncoderBackend, const char*> kinds[] = {{EncoderBackend::nvenc, "hevc_nvenc"},
                                                            {EncoderBackend::vaapi, "hevc_vaapi"},
                                                            {EncoderBackend::automatic, nullptr}};
    for (auto [backend, name] : kinds) {
        SCOPED_TRACE(name ? name : "automatic");
        auto s = software(128, 64);
        s.backend = backend;
        auto r = HevcEncoder::open(s);
        // A named GPU backend may be absent on the test machine, and then the reported error is
        // what gets tested; automatic has no such excuse.
        if (!r) {
            EXPECT_NE(backend, EncoderBackend::automatic);
            EXPECT_EQ(r.error(), EncoderError::unavailable);
            continue;
        }
        HevcEncoder& encoder = **r;
        // Automatic may end up with any backend, so there is no name to compare.
        if (name) {
            EXPECT_EQ(encoder.backendName(), name);
        }
        Stream stream;
        std::vector<EncodedFrame> out;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(encoder.encode(testPicture(128, 64, i), i, i == 0, out));
            stream.take(encoder, out);
        }
        // A hardware encoder may hold pictures back, so the loop does not count frames per call;
        // the flush brings out the rest and the total of three is checked at the end.
        ASSERT_TRUE(encoder.flush(out));
        stream.take(encoder, out);
        const auto probe = test::probeHevc(stream.annexB.bytes());
        EXPECT_TRUE(probe.ran) << probe.errors;
        EXPECT_EQ(probe.width, 128);
        EXPECT_EQ(probe.height, 64);
        EXPECT_EQ(probe.frames, 3);
    }
}

// Field 19 of a /proc stat file: the nice value.
int niceIn(const std::string& statPath) {
    // Gives 0 when the file cannot be read or parsed, which cannot be told from a real nice value
    // of 0.
    std::FILE* f = std::fopen(statPath.c_str(), "r");
    if (!f) return 0;
    char line[1024] = {};
    const std::size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = 0;
    // The name (field 2) may hold spaces; the fields after it are counted from its ')'.
    const char* at = std::strrchr(line, ')');
    int value = 0;
    // Skipped fields do not count in sscanf's result, so 1 means that the nice value itself was
    // read.
    if (at &&
        std::sscanf(at + 1, " %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %d",
                    &value) == 1)
        return value;
    return 0;
}

// Every thread of this process and its nice value.
std::map<int, int> threadNices() {
    std::map<int, int> out;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return out;
    while (dirent* e = readdir(dir)) {
        const int tid = std::atoi(e->d_name);
        // The entries "." and ".." give 0 from atoi and drop out. A thread that ends before its
        // file is opened is listed with 0.
        if (tid > 0) out[tid] = niceIn("/proc/self/task/" + std::string(e->d_name) + "/stat");
    }
    closedir(dir);
    return out;
}

TEST(HevcEncoder, WorkersFitTheMachineAndThePicture) {
    struct Case {
        int width, height, cpus, workers;
    };
    // With 32-pixel blocks, 256 × 144 is 8 blocks wide. Each row of blocks trails the one above by
    // two, so 8 / 2 = 4 rows can be in work and 8 CPUs would not help. For 7680 × 4320 the rows
    // outnumber the CPUs, and 96 is the limit.
    const Case cases[] = {
        {1920, 1080, 8, 8},  // 60 × 34 blocks: 30 rows in work at once
        {1920, 1080, 2, 2}, {256, 144, 8, 4}, {128, 96, 8, 2}, {64, 64, 8, 1}, {7680, 4320, 96, 96},
    };
    for (const Case& c : cases)
        EXPECT_EQ(x265Workers(c.width, c.height, c.cpus), c.workers)
            << c.width << "×" << c.height << " on " << c.cpus;
}

// libx265's workers lower their own priority as they start; on a busy computer the stream would
// then get a CPU only when nobody else wants one.
TEST(HevcEncoder, EncodingThreadsKeepTheProcessPriorityAndTheirBound) {
    const int processNice = niceIn("/proc/self/stat");
    for (auto [width, height] : {std::pair{640, 360}, std::pair{128, 96}}) {
        SCOPED_TRACE(std::to_string(width) + "×" + std::to_string(height));
        // Taken before opening, so that the encoder's threads can be told by their new ids.
        const auto before = threadNices();
        auto encoder = HevcEncoder::open(software(width, height));
        ASSERT_TRUE(encoder);
        std::vector<EncodedFrame> out;
        // The workers have run (and set their priority) once a picture has been encoded.
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE((*encoder)->encode(testPicture(width, height, i), i, i == 0, out));
        int added = 0;
        for (const auto& [tid, value] : threadNices()) {
            // A higher nice value means lower priority, so no thread may exceed the process's own.
            EXPECT_LE(value, processNice) << "thread " << tid;
            if (!before.count(tid)) ++added;
        }
        // The pool's workers and libx265's frame thread.
        EXPECT_LE(added, x265Workers(width, height, usableCpus()) + 1);
        // Without at least one new thread, the priority check would have looked at no encoder
        // thread.
        EXPECT_GE(added, 1);
    }
    // Anyone else's nice() is the C library's.
    int raised = -100;
    // Linux applies nice() to the calling thread, and raising priority again needs privileges, so
    // a short-lived thread takes the change with it.
    std::thread([&] {
        // -1 is a valid nice value as well as the error result, so only errno tells them apart.
        // -100 lies outside the range and marks failure.
        errno = 0;
        raised = nice(1);
        if (errno != 0) raised = -100;
    }).join();
    // Nice values stop at 19, so a process already there stays at 19.
    EXPECT_EQ(raised, std::min(processNice + 1, 19));
}

}  // namespace
}  // namespace kv::codec
