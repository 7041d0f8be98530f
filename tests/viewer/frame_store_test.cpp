#include "viewer/frame_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace kv::viewer {
namespace {

PicturePtr solidBgra(int w, int h, std::uint8_t value) {
    return Picture::bgra(w, h,
                         std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, value));
}

TEST(FrameStore, EveryPutAndClearGivesANewGenerationAndTheNewestPicture) {
    FrameStore store;
    std::set<std::int64_t> seen{store.generation()};
    EXPECT_EQ(store.generation(), 0);
    EXPECT_EQ(store.picture(), nullptr);

    auto a = solidBgra(4, 2, 1);
    auto b = solidBgra(4, 2, 2);
    store.put(a);
    EXPECT_TRUE(seen.insert(store.generation()).second);
    store.put(b);
    EXPECT_TRUE(seen.insert(store.generation()).second);
    EXPECT_EQ(store.picture(), b);

    store.clear();
    EXPECT_TRUE(seen.insert(store.generation()).second);
    EXPECT_EQ(store.picture(), nullptr);
    store.clear();
    EXPECT_TRUE(seen.insert(store.generation()).second);
}

TEST(FrameStore, AReaderKeepsItsPictureAfterTheStoreLetsGoOfIt) {
    // A decoder's frame is freed only when its last holder lets go.
    std::atomic<bool> freed{false};
    std::vector<std::uint8_t> planes(64, 0x80);
    {
        FrameStore store;
        std::shared_ptr<const void> owner(nullptr, [&](const void*) { freed = true; });
        store.put(Picture::yuv420(4, 4, {planes.data(), planes.data() + 16, planes.data() + 20},
                                  {4, 2, 2}, YuvMatrix::bt709, false, std::move(owner)));
        PicturePtr held = store.picture();
        store.clear();
        EXPECT_FALSE(freed);
        EXPECT_EQ(held->plane(1)[0], 0x80);
        held.reset();
        EXPECT_TRUE(freed);
    }
}

TEST(FrameStore, ProducersAndTheMainThreadNeverLoseAGeneration) {
    FrameStore store;
    constexpr int kPuts = 20000;
    constexpr int kClears = 5000;
    std::thread producer([&] {
        auto p = solidBgra(2, 2, 7);
        for (int i = 0; i < kPuts; ++i) store.put(p);
    });
    for (int i = 0; i < kClears; ++i) {
        store.clear();
        if (auto p = store.picture()) {
            EXPECT_EQ(p->plane(0)[0], 7);
        }
    }
    producer.join();
    EXPECT_EQ(store.generation(), kPuts + kClears);
}

TEST(Picture, RejectsSizesItsPixelsCannotHold) {
    struct Case {
        int w, h, stride;
        std::size_t bytes;
        bool ok;
    };
    for (const Case& c :
         {Case{2, 2, 0, 16, true}, Case{2, 2, 12, 20, true}, Case{2, 2, 0, 15, false},
          Case{2, 2, 4, 64, false}, Case{0, 2, 0, 16, false}, Case{2, -1, 0, 16, false},
          Case{1 << 17, 1, 0, 16, false}}) {
        auto p = Picture::bgra(c.w, c.h, std::vector<std::uint8_t>(c.bytes), c.stride);
        EXPECT_EQ(p != nullptr, c.ok) << c.w << "x" << c.h << " stride " << c.stride;
    }
    std::uint8_t plane[16] = {};
    EXPECT_EQ(
        Picture::yuv420(5, 3, {plane, plane, nullptr}, {5, 3, 3}, YuvMatrix::bt709, false, {}),
        nullptr);
    EXPECT_EQ(Picture::yuv420(5, 3, {plane, plane, plane}, {5, 2, 3}, YuvMatrix::bt709, false, {}),
              nullptr);
    auto odd = Picture::yuv420(5, 3, {plane, plane, plane}, {5, 3, 3}, YuvMatrix::bt601, true, {});
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->planeWidth(1), 3);
    EXPECT_EQ(odd->planeHeight(2), 2);
}

}  // namespace
}  // namespace kv::viewer
