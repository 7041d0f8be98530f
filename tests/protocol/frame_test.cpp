/*
 * Checks the framing code, where a frame is a kind byte, a four-byte big-endian length and that
 * many payload bytes. FrameEncoder builds the streams; FrameDecoder takes them in pieces and hands
 * each finished frame to a callback, which collects or counts it. The decoder must give the same
 * frames however the stream is cut, apply the limit of a kind as soon as the header is complete,
 * and hold little memory. A failed decoder stays failed, so every case starts with a new one.
 */
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <random>

namespace kv {
namespace {

// Owns a copy of the payload, because the callback is given only a view.
struct Received {
    std::uint8_t kind;
    Bytes payload;
    bool operator==(const Received&) const = default;
};

// Feeds the stream in the given chunk sizes (the last chunk takes the rest).
Result<void, std::error_code> feedInChunks(FrameDecoder& d, ByteView stream,
                                           const std::vector<std::size_t>& sizes,
                                           std::vector<Received>& out) {
    std::size_t at = 0, i = 0;
    while (at < stream.size()) {
        // Each size is used once and not cycled, so an empty list feeds the whole stream in one
        // call.
        std::size_t n =
            i < sizes.size() ? std::min(sizes[i++], stream.size() - at) : stream.size() - at;
        auto r = d.feed(stream.subspan(at, n), [&](std::uint8_t kind, ByteView payload) {
            out.push_back({kind, Bytes(payload.begin(), payload.end())});
        });
        // Frames delivered before the error stay in out.
        if (!r) return r;
        at += n;
    }
    return {};
}

Bytes header(std::uint8_t kind, std::uint32_t length) {
    auto h = *FrameEncoder::header(length, kind);
    return Bytes(h.begin(), h.end());
}

TEST(FrameDecoder, DeliversFramesWholeAndInOrderWhateverTheChunking) {
    // Includes an empty payload and the unknown kinds 13 and 200, which the decoder must pass on
    // and not drop.
    std::vector<Received> frames = {
        {10, toBytes("{\"version\":2}")}, {11, Bytes(70000, 0xab)}, {12, Bytes(76, 1)}, {11, {}},
        {13, toBytes("unknown kind")},    {200, Bytes(1, 7)},       {11, Bytes(3, 9)},
    };
    Bytes stream;
    for (auto& f : frames) append(stream, *FrameEncoder::encode(f.payload, f.kind));

    std::mt19937 rng(7);
    std::vector<std::size_t> random;
    // These chunks cover at most 36000 of the stream's 70140 bytes; the rest arrives in one call,
    // in the middle of the large frame.
    for (int i = 0; i < 4000; ++i) random.push_back(rng() % 9 + 1);
    // 4 + 1 bytes complete the first header and 3 start its 13-byte payload. The 9000 then hold
    // the other 10, the next header and 8985 bytes of the large payload.
    std::vector<std::size_t> split4 = {4, 1, 3, 9000};  // a header split over reads, then bulk
    std::vector<std::size_t> bytewise(stream.size(), 1);

    for (const auto& sizes : {std::vector<std::size_t>{}, split4, bytewise, random}) {
        FrameDecoder d;
        std::vector<Received> got;
        ASSERT_TRUE(feedInChunks(d, stream, sizes, got));
        EXPECT_EQ(got, frames);
        // The decoder must end between frames, asking for a full five-byte header.
        EXPECT_TRUE(d.waitingForHeader());
        EXPECT_EQ(d.bytesNeeded(), 5u);
    }
}

TEST(FrameDecoder, WaitsForAWholeHeaderAndThenForThePayload) {
    FrameDecoder d;
    int delivered = 0;
    auto count = [&](std::uint8_t, ByteView) { ++delivered; };
    // The count covers only the part being read: 5, then 2 after three header bytes, 10 once the
    // payload is due, 1 after nine of those, and 5 again after delivery.
    EXPECT_EQ(d.bytesNeeded(), 5u);
    Bytes h = header(11, 10);
    ASSERT_TRUE(d.feed(ByteView(h).first(3), count));
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(d.bytesNeeded(), 2u);
    ASSERT_TRUE(d.feed(ByteView(h).subspan(3), count));
    EXPECT_EQ(d.bytesNeeded(), 10u);
    Bytes payload(9, 0);
    ASSERT_TRUE(d.feed(payload, count));
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(d.bytesNeeded(), 1u);
    ASSERT_TRUE(d.feed(Bytes{0}, count));
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(d.bytesNeeded(), 5u);
}

TEST(FrameDecoder, EnforcesThePerKindLimitOnTheHeaderAlone) {
    struct Case {
        std::uint8_t kind;
        std::uint32_t length;
        bool accepted;
    };
    // Pairs a length at the limit with one just over it: 65536 for kind 10, 128 for kind 12 and 64
    // MiB for the others, unknown kinds included. 0xffffffff has its top bit set and must not be
    // read as negative.
    const Case cases[] = {
        {10, 65536, true},     {10, 65537, false},     {12, 128, true},
        {12, 129, false},      {11, 0x4000000, true},  {11, 0x4000001, false},
        {13, 0x4000000, true}, {13, 0x4000001, false}, {11, 0xffffffff, false},
        {12, 0, true},         {0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " length " << c.length);
        FrameDecoder d;
        std::vector<Received> got;
        auto sink = [&](std::uint8_t kind, ByteView p) {
            got.push_back({kind, Bytes(p.begin(), p.end())});
        };
        // The header alone decides: an oversized frame fails before any payload byte arrives.
        auto r = d.feed(header(c.kind, c.length), sink);
        if (!c.accepted) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), std::errc::message_size);
            // The line above compares by meaning; this one pins the raw errno value.
            EXPECT_EQ(r.error().value(), EMSGSIZE);
            EXPECT_TRUE(d.failed());
            EXPECT_FALSE(d.feed(Bytes(10, 0x5a), sink));  // and stays failed
            EXPECT_EQ(d.bufferCapacity(), 0u);
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_TRUE(r);
        // A frame without payload is complete with its header, so it is delivered by this very
        // call.
        EXPECT_EQ(got.size(), c.length == 0 ? 1u : 0u);
        if (c.length > 0) {
            // A single byte shows what the decoder reserves when a large payload is announced but
            // has hardly begun.
            ASSERT_TRUE(d.feed(Bytes{0x5a}, sink));
            // Only about the bytes received are held, not the announced length.
            EXPECT_LE(d.bufferCapacity(), FrameDecoder::kFirstReserve);
            Bytes rest(c.length - 1, 0x5a);
            // Feeds pieces of 4 MiB, so the largest payload takes 16 calls, the last one a byte
            // short.
            for (std::size_t at = 0; at < rest.size(); at += 4 << 20)
                ASSERT_TRUE(d.feed(
                    ByteView(rest).subspan(at, std::min<std::size_t>(4 << 20, rest.size() - at)),
                    sink));
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].kind, c.kind);
        EXPECT_EQ(got[0].payload.size(), c.length);
        EXPECT_TRUE(std::all_of(got[0].payload.begin(), got[0].payload.end(),
                                [](auto b) { return b == 0x5a; }));
        // The buffer must shrink again after a large frame, or one 64 MiB payload would hold that
        // memory as long as the decoder lives.
        EXPECT_LE(d.bufferCapacity(), FrameDecoder::kRetainedCapacity);
    }
}

TEST(FrameEncoder, WritesTheHeaderWithKindElevenByDefaultAndRefusesWhatItCannotDescribe) {
    EXPECT_EQ(toHex(*FrameEncoder::encode(toBytes("ab"))), "0b000000026162");
    EXPECT_EQ(toHex(*FrameEncoder::encode(toBytes("ab"), FrameKind::handshake)), "0a000000026162");
    EXPECT_EQ(toHex(*FrameEncoder::encode({}, std::uint8_t{13})), "0d00000000");
    // The encoder is bound only by the 32-bit length field, not by the limits the decoder applies:
    // this header would be refused on arrival.
    auto max = FrameEncoder::header(0xffffffffull);
    ASSERT_TRUE(max);
    EXPECT_EQ(toHex(*max), "0bffffffff");
    // Needs 33 bits; cut to 32 it would announce an empty frame.
    auto over = FrameEncoder::header(0x100000000ull, std::uint8_t{10});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().value(), EMSGSIZE);
}

TEST(FrameKind, OnlyTenElevenAndTwelveAreKinds) {
    EXPECT_EQ(frameKindFrom(10), FrameKind::handshake);
    EXPECT_EQ(frameKindFrom(11), FrameKind::record);
    EXPECT_EQ(frameKindFrom(12), FrameKind::knock);
    // The decoder delivers frames of kinds 0, 13 and 255 all the same, so telling known kinds
    // apart is up to whoever receives them.
    for (int b : {0, 9, 13, 255}) EXPECT_FALSE(frameKindFrom(static_cast<std::uint8_t>(b)));
}

}  // namespace
}  // namespace kv
