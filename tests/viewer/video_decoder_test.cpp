/*
 * Feeds encoded HEVC units to a VideoDecoder and compares the pictures that reach its FrameStore,
 * byte for byte, with reference pictures decoded by ffmpeg. Two streams of different size are made
 * once and shared by the tests. A table of scripted steps covers configuring, damage and
 * detaching, and checks how often the decoder calls back for a keyframe and which picture is left
 * in the store. The other test checks that a small stream starts no extra threads and how the
 * thread count follows picture size and CPU count.
 */
#include "viewer/video_decoder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "viewer/hevc_records.h"

namespace kv::viewer {
namespace {

// Joins the planes without the padding that a stride wider than the plane leaves after each row,
// so the result can be compared with the reference bytes. The plane width serves as a byte count,
// which fits samples of one byte.
Bytes packed(const Picture& p) {
    Bytes out;
    for (int i = 0; i < p.planeCount(); ++i) {
        for (int y = 0; y < p.planeHeight(i); ++y) {
            const std::uint8_t* row = p.plane(i) + static_cast<std::ptrdiff_t>(y) * p.stride(i);
            out.insert(out.end(), row, row + p.planeWidth(i));
        }
    }
    return out;
}

// The streams are made once for the suite and shared by its tests, so a test must not change them;
// damage is done to a copy.
class VideoDecoderTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        a = new test::HevcRecords(test::makeHevcRecords(320, 240, 24, 10));
        b = new test::HevcRecords(test::makeHevcRecords(192, 128, 4, 10));
    }
    static void TearDownTestSuite() {
        delete a;
        delete b;
    }
    static inline test::HevcRecords* a = nullptr;
    static inline test::HevcRecords* b = nullptr;
};

// Steps use their range differently: decode runs from unit from to unit to, both included;
// configure takes the format at from; garble and cut damage the single unit at from; badFormat and
// detach ignore all three fields.
enum class Op { configure, decode, garble, cut, badFormat, detach };
struct Step {
    Op op;
    char stream = 'A';
    int from = 0;
    int to = 0;
};
struct Expect {
    // Callback calls over the whole script, not per step.
    int requests;
    char stream;  // 0 when the store must hold no picture
    // Index of the unit whose picture must be the last one in the store; not read when stream is
    // 0.
    int unit;
};
struct Case {
    const char* name;
    std::vector<Step> steps;
    Expect expect;
};

TEST_F(VideoDecoderTest, KeepsTheKeyframeRulesAndDecodesAsFfmpegDoes) {
    // An assertion rather than an expectation, as the code below indexes into the units and would
    // run past their end if the streams were missing.
    ASSERT_TRUE(a->ok() && b->ok()) << "ffmpeg with libx265 is needed (scripts/install-deps.sh)";
    // The scripts rely on this layout: they send units up to 9 as ordinary frames and start afresh
    // at 10.
    ASSERT_TRUE(a->units[10].frame.isKeyframe && !a->units[9].frame.isKeyframe);

    // The case without a decoder shows the counting: units 0 to 3, 10 to 12 and 20 contain the
    // keyframes 0, 10 and 20, hence three requests, while the other five units ask for nothing.
    // After a garbled unit 5 there is one request, units 6 to 9 add none, and picture 4 stays.
    const std::vector<Case> cases = {
        {"frames before the first keyframe are dropped without a request",
         {{Op::decode, 'A', 1, 9}, {Op::configure, 'A', 10}, {Op::decode, 'A', 10, 12}},
         {0, 'A', 12}},
        {"a garbled unit asks once however many frames follow, and the last picture stays",
         {{Op::configure, 'A', 0},
          {Op::decode, 'A', 0, 4},
          {Op::garble, 'A', 5},
          {Op::decode, 'A', 6, 9}},
         {1, 'A', 4}},
        {"after a garbled unit the next keyframe decodes again",
         {{Op::configure, 'A', 0},
          {Op::decode, 'A', 0, 4},
          {Op::garble, 'A', 5},
          {Op::decode, 'A', 6, 9},
          {Op::configure, 'A', 10},
          {Op::decode, 'A', 10, 13}},
         {1, 'A', 13}},
        {"a cut unit asks once",
         {{Op::configure, 'A', 0},
          {Op::decode, 'A', 0, 2},
          {Op::cut, 'A', 3},
          {Op::decode, 'A', 4, 9}},
         {1, 'A', 2}},
        {"a new size replaces the decoder without waiting for a keyframe",
         {{Op::configure, 'A', 0},
          {Op::decode, 'A', 0, 3},
          {Op::configure, 'B', 0},
          {Op::decode, 'B', 0, 3}},
         {0, 'B', 3}},
        {"the same parameter sets keep the decoder and its references",
         {{Op::configure, 'A', 0},
          {Op::decode, 'A', 0, 3},
          {Op::configure, 'A', 0},
          {Op::decode, 'A', 4, 6}},
         {0, 'A', 6}},
        {"without a decoder every keyframe asks, other frames are dropped silently",
         {{Op::decode, 'A', 0, 3}, {Op::decode, 'A', 10, 12}, {Op::decode, 'A', 20, 20}},
         {3, 0, 0}},
        {"a format that does not parse is ignored",
         {{Op::configure, 'A', 0},
          {Op::decode, 'A', 0, 2},
          {Op::badFormat},
          {Op::decode, 'A', 3, 5}},
         {0, 'A', 5}},
        {"a detached decoder puts nothing more in the store",
         {{Op::configure, 'A', 0}, {Op::decode, 'A', 0, 3}, {Op::detach}, {Op::decode, 'A', 4, 6}},
         {0, 'A', 3}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Store, counter and decoder are new for each case, so no references or pending request
        // carry over.
        auto frames = std::make_shared<FrameStore>();
        int requests = 0;
        auto decoder = std::make_unique<VideoDecoder>(frames, [&] { ++requests; });
        for (const Step& s : c.steps) {
            const test::HevcRecords& r = s.stream == 'A' ? *a : *b;
            switch (s.op) {
                case Op::configure:
                    decoder->configure(r.format(static_cast<std::size_t>(s.from)));
                    break;
                case Op::detach:
                    decoder->detach();
                    break;
                case Op::badFormat:
                    // The size matches stream A but the parameter set is not valid. The decoder in
                    // use has to survive this, since the script goes on with units 3 to 5, which
                    // build on earlier ones.
                    decoder->configure(VideoFormat{320, 240, {toBytes("\x42\x01 not an SPS")}});
                    break;
                case Op::garble:
                case Op::cut: {
                    // A copy, because later cases decode the same unit undamaged.
                    VideoFrame f = r.units[static_cast<std::size_t>(s.from)].frame;
                    if (s.op == Op::cut) {
                        f.data.resize(f.data.size() / 2);
                    } else {
                        // Leaves the first 12 bytes alone and then changes every seventh; XOR with
                        // a nonzero value always alters the byte.
                        for (std::size_t i = 12; i < f.data.size(); i += 7) f.data[i] ^= 0x5a;
                    }
                    // The generation moves when a picture is put, so comparing it around decode
                    // shows whether this unit produced one, even if the store already held a
                    // picture.
                    const auto before = frames->generation();
                    decoder->decode(f);
                    EXPECT_EQ(frames->generation(), before) << "a damaged unit made a picture";
                    break;
                }
                case Op::decode:
                    for (int i = s.from; i <= s.to; ++i) {
                        const auto before = frames->generation();
                        decoder->decode(r.units[static_cast<std::size_t>(i)].frame);
                        // A dropped unit is no failure here, as many scripts send units that must
                        // be dropped. A wrong drop shows up in the request count or the final
                        // picture.
                        if (frames->generation() == before) continue;
                        auto picture = frames->picture();
                        ASSERT_NE(picture, nullptr);
                        EXPECT_EQ(picture->width(), r.width);
                        // Compared with the picture of the same index, so output that lags a unit
                        // behind its input fails too.
                        EXPECT_TRUE(packed(*picture) == r.pictures[static_cast<std::size_t>(i)])
                            << "picture " << i << " of " << s.stream << " differs from ffmpeg's";
                    }
                    break;
            }
        }
        EXPECT_EQ(requests, c.expect.requests);
        // The store's picture outlives the decoder that made it.
        decoder.reset();
        auto picture = frames->picture();
        // The store began empty, so a null picture means that no step of the script put one there.
        if (c.expect.stream == 0) {
            EXPECT_EQ(picture, nullptr);
        } else {
            const test::HevcRecords& r = c.expect.stream == 'A' ? *a : *b;
            ASSERT_NE(picture, nullptr);
            EXPECT_TRUE(packed(*picture) == r.pictures[static_cast<std::size_t>(c.expect.unit)]);
        }
    }
}

// Linux lists one directory entry per thread of the process here, so the distance to the end
// iterator is the number of live threads.
int processThreads() {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                          std::filesystem::directory_iterator()));
}

TEST_F(VideoDecoderTest, SizesItsThreadsToThePicture) {
    // A small stream is decoded on the queue's own thread: slice threads for every core would be
    // woken for each picture and cost more than they save.
    const int before = processThreads();
    // The threads are counted before the decoder exists, so any it starts and keeps would show as
    // a difference.
    auto frames = std::make_shared<FrameStore>();
    VideoDecoder decoder(frames, [] {});
    decoder.configure(a->format(0));
    decoder.decode(a->units[0].frame);
    // Proves that decoding really ran; otherwise an unchanged thread count would say nothing.
    ASSERT_NE(frames->picture(), nullptr);
    EXPECT_EQ(processThreads(), before);

    // The count grows with the picture but stays within the CPUs: 3840 × 2160 gets 8 threads on 8
    // CPUs and 2 on 2. The largest picture gets 16 on 32 CPUs, not one for each. Zero CPUs or an
    // empty picture still gives 1.
    const struct {
        int width, height, cpus, threads;
    } cases[] = {
        {320, 240, 8, 1},   {1280, 720, 8, 1},  {1920, 1080, 8, 2},   {2560, 1440, 8, 4},
        {3840, 2160, 8, 8}, {8192, 8192, 8, 8}, {8192, 8192, 32, 16}, {3840, 2160, 2, 2},
        {1920, 1080, 0, 1}, {0, 0, 8, 1},
    };
    for (const auto& c : cases) {
        codec::HevcShape shape;
        shape.width = c.width;
        shape.height = c.height;
        // The CPU count is passed in, so the results do not depend on the machine that runs the
        // test.
        EXPECT_EQ(codec::hevcDecoderThreads(shape, c.cpus), c.threads)
            << c.width << "x" << c.height << " on " << c.cpus;
    }
}

}  // namespace
}  // namespace kv::viewer
