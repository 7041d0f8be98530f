#include "host/video_encoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <tuple>
#include <vector>

#include "../platform/codec/hevc_probe.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

codec::PicturePtr picture(int width, int height, int frame) {
    auto p = std::make_shared<codec::Picture>(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            p->plane(0)[y * p->stride(0) + x] =
                static_cast<std::uint8_t>(16 + (x * 3 + y + frame * 7) % 200);
        }
    }
    for (int i = 1; i < 3; ++i) {
        for (int y = 0; y < height / 2; ++y)
            std::memset(p->plane(i) + y * p->stride(i), 128, width / 2);
    }
    return p;
}

struct Output {
    std::optional<VideoFormat> format;
    VideoFrame frame;
};

class VideoEncoderTest : public ::testing::Test {
  protected:
    std::unique_ptr<VideoEncoder> make(std::int64_t width = 320, std::int64_t height = 192,
                                       double mbps = 2,
                                       std::shared_ptr<codec::PacketPool> packets = nullptr,
                                       std::shared_ptr<EncoderPool> encoders = nullptr) {
        auto r = VideoEncoder::create(
            scheduler, width, height, 30, 20,
            [this](const std::optional<VideoFormat>& format, const VideoFrame& frame) {
                outputs.push_back({format, frame});
            },
            mbps, {codec::EncoderBackend::software, std::move(packets), std::move(encoders)});
        EXPECT_TRUE(r);
        return r ? std::move(*r) : nullptr;
    }
    static MonoTime at(Duration d) { return MonoTime(d); }

    test::VirtualScheduler scheduler;
    std::vector<Output> outputs;
};

TEST_F(VideoEncoderTest, FirstFrameIsAKeyframeWithItsFormat) {
    auto encoder = make();
    ASSERT_TRUE(encoder);
    encoder->encode(picture(320, 192, 0), at(1500ms));
    encoder->encode(nullptr, at(1600ms));  // ignored
    scheduler.runUntilIdle();
    encoder->encode(picture(320, 192, 1), at(1533ms));
    scheduler.runUntilIdle();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_TRUE(outputs[0].frame.isKeyframe);
    EXPECT_EQ(outputs[0].frame.timestamp, 1'500'000u);
    ASSERT_TRUE(outputs[0].format);
    EXPECT_EQ(outputs[0].format->width, 320);
    EXPECT_EQ(outputs[0].format->height, 192);
    ASSERT_EQ(outputs[0].format->parameterSets.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(codec::nalType(outputs[0].format->parameterSets[i]), 32 + i);
    EXPECT_TRUE(outputs[0].format->serialized());
    EXPECT_FALSE(outputs[1].frame.isKeyframe);
    EXPECT_FALSE(outputs[1].format);
    EXPECT_EQ(outputs[1].frame.timestamp, 1'533'000u);
}

TEST_F(VideoEncoderTest, KeyframeRequestsAndTheWaitingSlot) {
    auto encoder = make();
    ASSERT_TRUE(encoder);
    encoder->encode(picture(320, 192, 0), at(1s));
    scheduler.runUntilIdle();
    // Two requests before one frame give one keyframe.
    encoder->forceKeyframe();
    encoder->forceKeyframe();
    encoder->encode(picture(320, 192, 1), at(2s));
    scheduler.runUntilIdle();
    encoder->encode(picture(320, 192, 2), at(3s));
    scheduler.runUntilIdle();
    // A request on a picture that a newer one replaces moves to the newer one.
    encoder->forceKeyframe();
    encoder->encode(picture(320, 192, 3), at(4s));
    encoder->encode(picture(320, 192, 4), at(5s));
    scheduler.runUntilIdle();
    // A time before the clock's epoch is sent as 0.
    encoder->encode(picture(320, 192, 5), at(-5s));
    scheduler.runUntilIdle();
    ASSERT_EQ(outputs.size(), 5u);
    const bool keys[] = {true, true, false, true, false};
    const std::uint64_t times[] = {1'000'000, 2'000'000, 3'000'000, 5'000'000, 0};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(outputs[i].frame.isKeyframe, keys[i]) << i;
        EXPECT_EQ(outputs[i].format.has_value(), keys[i]) << i;
        EXPECT_EQ(outputs[i].frame.timestamp, times[i]) << i;
    }
}

TEST_F(VideoEncoderTest, BitrateChangesKeepTheStreamDecodable) {
    auto encoder = make(256, 128, 4);
    ASSERT_TRUE(encoder);
    for (int i = 0; i < 18; ++i) {
        if (i == 6) encoder->setBitrate(0.5);
        if (i == 12) encoder->setBitrate(8);
        encoder->setBitrate(std::nan(""));  // ignored, as are the next two
        encoder->setBitrate(-1);
        encoder->setBitrate(std::numeric_limits<double>::infinity());
        encoder->encode(picture(256, 128, i), at(std::chrono::milliseconds(i * 33)));
        scheduler.runUntilIdle();
    }
    ASSERT_EQ(outputs.size(), 18u);
    test::AnnexBStream stream;
    for (const auto& o : outputs) {
        if (o.format) stream.addParameterSets(o.format->parameterSets);
        ASSERT_TRUE(stream.addFrame(o.frame.data));
    }
    const auto probe = test::probeHevc(stream.bytes());
    EXPECT_TRUE(probe.ran) << probe.errors;
    EXPECT_EQ(probe.errors, "");
    EXPECT_EQ(probe.width, 256);
    EXPECT_EQ(probe.height, 128);
    EXPECT_EQ(probe.frames, 18);
}

TEST_F(VideoEncoderTest, InvalidateDeliversWhatWaitsThenIgnoresEverything) {
    auto encoder = make();
    ASSERT_TRUE(encoder);
    encoder->encode(picture(320, 192, 0), at(1s));
    encoder->invalidate();  // without running the queue: the waiting frame is still encoded
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_FALSE(encoder->isValid());
    encoder->forceKeyframe();
    encoder->setBitrate(5);
    encoder->encode(picture(320, 192, 1), at(2s));
    encoder->invalidate();
    scheduler.runUntilIdle();
    EXPECT_EQ(outputs.size(), 1u);
}

TEST_F(VideoEncoderTest, ReleaseDropsWaitingFramesAndWrongSizesAreDropped) {
    auto encoder = make();
    ASSERT_TRUE(encoder);
    encoder->encode(picture(160, 96, 0), at(1s));  // not the encoder's size
    scheduler.runUntilIdle();
    EXPECT_TRUE(outputs.empty());
    encoder->encode(picture(320, 192, 1), at(2s));
    scheduler.runUntilIdle();
    ASSERT_EQ(outputs.size(), 1u);
    // A dropped picture clears a keyframe request, as every encode does.
    encoder->forceKeyframe();
    encoder->encode(picture(160, 96, 2), at(3s));
    scheduler.runUntilIdle();
    encoder->encode(picture(320, 192, 3), at(4s));
    scheduler.runUntilIdle();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_FALSE(outputs[1].frame.isKeyframe);
    encoder->encode(picture(320, 192, 4), at(5s));
    encoder.reset();
    scheduler.runUntilIdle();
    EXPECT_EQ(outputs.size(), 2u);
}

// The capture asks readyAt() before each picture and waits when told to; the ready handler says
// when to ask again, so a picture is neither taken to be thrown away nor left waiting.
TEST_F(VideoEncoderTest, TellsTheCaptureWhenToTakeTheNextPicture) {
    auto encoder = make();
    ASSERT_TRUE(encoder);
    std::vector<MonoTime> answers;  // readyAt() each time the handler speaks
    encoder->setReadyHandler([&] { answers.push_back(encoder->readyAt()); });
    EXPECT_EQ(encoder->readyAt(), MonoTime::min()) << "free: take a picture now";
    encoder->encode(picture(320, 192, 0), at(1s));
    EXPECT_EQ(encoder->readyAt(), MonoTime::max()) << "a picture waits: the next one is later";
    scheduler.runUntilIdle();
    // Told when it took the picture (nothing timed yet: wait until it is done), then when it ran
    // out of pictures.
    EXPECT_EQ(answers, (std::vector<MonoTime>{MonoTime::max(), MonoTime::min()}));
    EXPECT_EQ(encoder->frameTime(), Duration::zero()) << "a keyframe tells nothing of the others";
    encoder->invalidate();
    answers.clear();
    encoder->encode(picture(320, 192, 1), at(2s));
    scheduler.runUntilIdle();
    EXPECT_TRUE(answers.empty()) << "an invalidated encoder says nothing more";
}

TEST_F(VideoEncoderTest, FrameBuffersComeFromThePoolAndGoBack) {
    auto packets = std::make_shared<codec::PacketPool>();
    auto encoder = make(320, 192, 2, packets);
    ASSERT_TRUE(encoder);
    for (int i = 0; i < 6; ++i) {
        encoder->encode(picture(320, 192, i), at(std::chrono::milliseconds(i * 33)));
        scheduler.runUntilIdle();
    }
    ASSERT_EQ(outputs.size(), 6u);
    // One frame is out at a time: one buffer serves them all, back in the pool after each (a new
    // buffer per frame would leave several kept).
    EXPECT_EQ(packets->live(), 1u);
    encoder->encode(picture(320, 192, 6), at(1s));
    encoder->invalidate();
    EXPECT_EQ(outputs.size(), 7u);
    EXPECT_EQ(packets->live(), 1u) << "what invalidate delivered came back too";
    packets->clear();
    EXPECT_EQ(packets->live(), 0u);
}

// libx265 loses memory with every encoder it opens: codecs go back to a pool, which keeps a few
// for a while for the next streams of their size and closes the rest.
TEST_F(VideoEncoderTest, ThePoolKeepsAFewCodecsForAWhileAndClosesTheRest) {
    auto pool = EncoderPool::make(scheduler);
    const auto live = codec::HevcEncoder::liveCount();
    using Counts = std::tuple<std::size_t, std::size_t, std::uint64_t>;  // kept, lent, opened
    auto counts = [&] {
        scheduler.runUntilIdle();
        const auto c = pool->counts();
        return Counts{c.kept, c.lent, c.opened};
    };
    // An encoder dropped without invalidate() gives its codec back once its queue has run.
    auto first = make(128, 64, 2, nullptr, pool);
    ASSERT_TRUE(first);
    first->encode(picture(128, 64, 0), at(1s));
    scheduler.runUntilIdle();
    first.reset();
    EXPECT_EQ(counts(), (Counts{1, 0, 1}));
    // The next stream of that size takes it and starts with a keyframe and its format.
    auto second = make(128, 64, 2, nullptr, pool);
    ASSERT_TRUE(second);
    EXPECT_EQ(counts(), (Counts{0, 1, 1}));
    second->encode(picture(128, 64, 1), at(2s));
    second->invalidate();  // no flush: the codec can begin another stream
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_TRUE(outputs[1].frame.isKeyframe);
    EXPECT_TRUE(outputs[1].format);
    EXPECT_EQ(counts(), (Counts{1, 0, 1}));

    auto settings = [](int width) {
        codec::EncoderSettings s;
        s.width = width;
        s.height = 64;
        s.fps = 30;
        s.backend = codec::EncoderBackend::software;
        return s;
    };
    auto takeAndGiveBack = [&](int width) {
        auto taken = pool->take(settings(width));
        ASSERT_TRUE(taken);
        pool->giveBack(std::move(*taken));
    };
    // More sizes than it keeps: the oldest is closed.
    for (int width : {160, 192, 224}) takeAndGiveBack(width);
    EXPECT_EQ(counts(), (Counts{EncoderPool::kMaxKept, 0, 4}));
    EXPECT_EQ(codec::HevcEncoder::liveCount(), live + EncoderPool::kMaxKept);
    // A flushed codec cannot begin another stream: closed.
    auto flushed = pool->take(settings(256));
    ASSERT_TRUE(flushed);
    std::vector<codec::EncodedFrame> out;
    ASSERT_TRUE((*flushed)->flush(out));
    pool->giveBack(std::move(*flushed));
    EXPECT_EQ(counts(), (Counts{EncoderPool::kMaxKept, 0, 5}));
    EXPECT_EQ(codec::HevcEncoder::liveCount(), live + EncoderPool::kMaxKept);

    // Each is kept for its keep time after its last stream.
    scheduler.advance(EncoderPool::kKeepTime / 2);
    takeAndGiveBack(160);
    scheduler.advance(EncoderPool::kKeepTime / 2);
    EXPECT_EQ(counts(), (Counts{1, 0, 5}));
    scheduler.advance(EncoderPool::kKeepTime / 2);
    EXPECT_EQ(counts(), (Counts{0, 0, 5}));
    EXPECT_EQ(codec::HevcEncoder::liveCount(), live);
}

TEST_F(VideoEncoderTest, CreationToleratesOddNumbersOrReportsTheEncoderError) {
    auto handler = [](const std::optional<VideoFormat>&, VideoFrame) {};
    for (auto [w, h] : {std::pair<std::int64_t, std::int64_t>{0, 100},
                        {65, 100},
                        {100, -2},
                        {100000, 100},
                        {std::numeric_limits<std::int64_t>::max(), 64}}) {
        auto r = VideoEncoder::create(scheduler, w, h, 30, 20, handler, 10,
                                      {codec::EncoderBackend::software});
        ASSERT_FALSE(r) << w << "x" << h;
        EXPECT_EQ(r.error(), StreamError::encoder);
        EXPECT_EQ(description(r.error()), "Impossibile avviare l'encoder video.");
    }
    // Frame rate, interval and bit rate out of range are brought into range.
    for (auto [fps, interval, mbps] : {std::tuple<std::int64_t, std::int64_t, double>{0, 20, 10},
                                       {-5, -1, std::nan("")},
                                       {std::numeric_limits<std::int64_t>::max(),
                                        std::numeric_limits<std::int64_t>::max(), 1e300},
                                       {60, 600, -3}}) {
        auto r = VideoEncoder::create(scheduler, 128, 64, fps, interval, handler, mbps,
                                      {codec::EncoderBackend::software});
        EXPECT_TRUE(r) << fps << " " << interval << " " << mbps;
    }
}

// The capture waits for the encoder by this estimate: a slow start or one stall must not hold it
// back for long, a lasting change must still move it.
TEST(EncodeTimeEstimate, FollowsOrdinaryFramesAndShrugsOffStalls) {
    struct Step {
        int tookMs;
        bool keyframe;
        int expectMs;
    };
    const std::vector<std::vector<Step>> cases = {
        // The first keyframe pays for the encoder's start-up: no estimate from it.
        {{700, true, 0}, {16, false, 16}, {16, false, 16}},
        // A stall moves it by at most a doubling, and it comes back.
        {{16, false, 16}, {800, false, 18}, {16, false, 17}},
        // A lasting change is followed.
        {{10, false, 10}, {40, false, 11}, {40, false, 12}, {40, false, 14}},
        // Keyframes in the middle leave it alone.
        {{16, false, 16}, {200, true, 16}},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        EncodeTimeEstimate e;
        for (std::size_t i = 0; i < cases[c].size(); ++i) {
            const auto& s = cases[c][i];
            e.add(std::chrono::milliseconds(s.tookMs), s.keyframe);
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(e.value()).count(),
                      s.expectMs)
                << "case " << c << " step " << i;
        }
    }
}

}  // namespace
}  // namespace kv
