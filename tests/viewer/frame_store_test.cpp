/*
 * Checks the picture hand-over between producers and the reader, and the pictures themselves. The
 * store tests follow its generation counter and the lifetime of a picture through put, picture and
 * clear, on one thread and on two. The picture tests build BGRA and YUV 4:2:0 images from raw
 * bytes, see which sizes and strides are refused with null, and compare pairs of images with
 * changedAreas. Expected areas are worked out by hand from the position of the changed sample.
 */
#include "viewer/frame_store.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <set>
#include <thread>

namespace kv::viewer {
namespace {

// Fills every byte with the value, alpha included. Widening w first keeps the byte count out of
// int arithmetic: 4 × 2 gives 32 bytes.
PicturePtr solidBgra(int w, int h, std::uint8_t value) {
    return Picture::bgra(w, h,
                         std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, value));
}

TEST(FrameStore, EveryPutAndClearGivesANewGenerationAndTheNewestPicture) {
    FrameStore store;
    // Inserting a generation that was already seen returns false, so each check compares the new
    // number with all the earlier ones, not just the last.
    std::set<std::int64_t> seen{store.generation()};
    EXPECT_EQ(store.generation(), 0);
    EXPECT_EQ(store.picture(), nullptr);

    auto a = solidBgra(4, 2, 1);
    auto b = solidBgra(4, 2, 2);
    store.put(a);
    EXPECT_TRUE(seen.insert(store.generation()).second);
    store.put(b);
    EXPECT_TRUE(seen.insert(store.generation()).second);
    // Pointers are compared: the store must give back the very picture it was handed.
    EXPECT_EQ(store.picture(), b);

    store.clear();
    EXPECT_TRUE(seen.insert(store.generation()).second);
    EXPECT_EQ(store.picture(), nullptr);
    // Clearing a store that is already empty still has to count as a change.
    store.clear();
    EXPECT_TRUE(seen.insert(store.generation()).second);
}

TEST(FrameStore, AReaderKeepsItsPictureAfterTheStoreLetsGoOfIt) {
    // A decoder's frame is freed only when its last holder lets go.
    std::atomic<bool> freed{false};
    // A 4 × 4 picture needs 16 luma bytes and two chroma planes of 2 × 2, so the planes start at
    // 0, 16 and 20 and end at 24, well inside the 64 bytes.
    std::vector<std::uint8_t> planes(64, 0x80);
    {
        FrameStore store;
        // A shared_ptr made from null with a deleter still runs that deleter when its last copy
        // goes. It is moved into the picture, so the test keeps no reference that would delay the
        // flag.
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
    // One thread puts while the other clears. If two updates of the counter ever overlapped and
    // one were lost, the total would fall short of 20000 + 5000 = 25000.
    std::thread producer([&] {
        auto p = solidBgra(2, 2, 7);
        for (int i = 0; i < kPuts; ++i) store.put(p);
    });
    for (int i = 0; i < kClears; ++i) {
        store.clear();
        // Timing decides whether a picture is there, so null is accepted; p holds its own
        // reference while the pixel is read.
        if (auto p = store.picture()) {
            EXPECT_EQ(p->plane(0)[0], 7);
        }
    }
    // The count is final only once the producer has finished, so the join comes first.
    producer.join();
    EXPECT_EQ(store.generation(), kPuts + kClears);
}

TEST(Picture, RejectsSizesItsPixelsCannotHold) {
    // A stride of 0 stands for packed rows of w × 4 bytes. With stride 12, a 2 × 2 picture needs
    // 12 + 8 = 20 bytes, as the last row needs no padding. 15 bytes is one short of the packed 16,
    // and stride 4 is less than the 8 bytes of a row.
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
    // All three planes must be present; the next case gives a chroma stride of 2 where a width of
    // 5 needs 3.
    EXPECT_EQ(
        Picture::yuv420(5, 3, {plane, plane, nullptr}, {5, 3, 3}, YuvMatrix::bt709, false, {}),
        nullptr);
    EXPECT_EQ(Picture::yuv420(5, 3, {plane, plane, plane}, {5, 2, 3}, YuvMatrix::bt709, false, {}),
              nullptr);
    auto odd = Picture::yuv420(5, 3, {plane, plane, plane}, {5, 3, 3}, YuvMatrix::bt601, true, {});
    ASSERT_NE(odd, nullptr);
    // Chroma sizes round up: width 5 gives 3 and height 3 gives 2, so the last odd column and row
    // keep their colour.
    EXPECT_EQ(odd->planeWidth(1), 3);
    EXPECT_EQ(odd->planeHeight(2), 2);
}

// Pictures left for their writer to fill: packed rows it may write whole, whether they sit on
// small pages or on huge ones (a screen's worth), and none for sizes no picture takes.
TEST(Picture, APictureForOverwriteTakesEveryPixelItsWriterPuts) {
    struct Case {
        int w, h;
        bool ok;
    };
    for (const Case& c : {Case{3, 2, true}, Case{1920, 1080, true}, Case{4096, 2160, true},
                          Case{0, 2, false}, Case{2, -1, false}, Case{1 << 17, 1, false}}) {
        auto p = Picture::bgraForOverwrite(c.w, c.h);
        ASSERT_EQ(p != nullptr, c.ok) << c.w << "x" << c.h;
        if (!p) continue;
        EXPECT_EQ(p->format(), Picture::Format::bgra);
        EXPECT_EQ(p->width(), c.w);
        EXPECT_EQ(p->height(), c.h);
        ASSERT_EQ(p->stride(0), c.w * 4);
        const auto bytes = static_cast<std::size_t>(c.w) * c.h * 4;
        // plane() returns a const pointer, so the writer of such a picture casts it to fill the
        // rows.
        auto* rows = const_cast<std::uint8_t*>(p->plane(0));
        // The pattern wraps at 256: byte 37 gets 259, stored as 3. Neighbouring bytes always
        // differ.
        for (std::size_t i = 0; i < bytes; ++i) rows[i] = static_cast<std::uint8_t>(i * 7);
        // Mismatches are counted and checked once, since the largest picture has over 35 million
        // bytes.
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < bytes; ++i)
            wrong += p->plane(0)[i] != static_cast<std::uint8_t>(i * 7);
        EXPECT_EQ(wrong, 0u) << c.w << "x" << c.h;
        // Two alike are told apart from a changed one as with any other rows.
        auto copy =
            Picture::bgra(c.w, c.h, std::vector<std::uint8_t>(p->plane(0), p->plane(0) + bytes));
        EXPECT_TRUE(changedAreas(*p, *copy).empty());
    }
}

TEST(Picture, ChangedAreasCoverEveryChangedSampleInWholeBands) {
    // A mid-grey YUV picture of w × h with its planes padded (stride beyond the row), one sample
    // set to 0: plane, row, column.
    struct Sample {
        int plane, row, column;
    };
    // Lays the three planes one after another in a single buffer, each row followed by 8 spare
    // bytes. The buffer itself is passed as the owner, so the planes live as long as the picture.
    const auto yuv = [](int w, int h, std::vector<Sample> set) {
        const int cw = (w + 1) / 2;
        const int ch = (h + 1) / 2;
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(
            static_cast<std::size_t>(w + 8) * h + 2 * static_cast<std::size_t>(cw + 8) * ch, 128);
        std::uint8_t* y = bytes->data();
        std::uint8_t* cb = y + static_cast<std::ptrdiff_t>(w + 8) * h;
        std::uint8_t* cr = cb + static_cast<std::ptrdiff_t>(cw + 8) * ch;
        const std::array<std::uint8_t*, 3> planes{y, cb, cr};
        for (const Sample& s : set) {
            // The row is multiplied by the padded stride: luma row 37, column 101 at width 128 is
            // byte 37 × 136 + 101 = 5133.
            planes[s.plane][s.row * (s.plane == 0 ? w + 8 : cw + 8) + s.column] = 0;
        }
        return Picture::yuv420(w, h, {y, cb, cr}, {w + 8, cw + 8, cw + 8}, YuvMatrix::bt709, false,
                               bytes);
    };
    struct Case {
        const char* what;
        int w, h;
        std::vector<Sample> set;
        std::vector<PictureArea> want;
    };
    // Areas read left, top, right, bottom, with the last two exclusive, on a grid of 16 pixels
    // clipped to the picture. Luma row 37, column 101 falls in 32–48 and 96–112. Chroma row 10,
    // column 20 covers pixel rows 20–21 and columns 40–41, hence 16–32 and 32–48. At size 33, the
    // last cell is one pixel wide.
    const std::vector<Case> cases = {
        {"alike", 64, 48, {}, {}},
        {"one luma sample", 128, 64, {{0, 37, 101}}, {{96, 32, 112, 48}}},
        {"one chroma sample, two pixels wide and high", 128, 64, {{2, 10, 20}}, {{32, 16, 48, 32}}},
        {"touching bands make one area as wide as both",
         256,
         64,
         {{0, 15, 0}, {0, 16, 200}},
         {{0, 0, 208, 32}}},
        {"bands apart stay apart",
         64,
         64,
         {{0, 0, 0}, {0, 40, 63}},
         {{0, 0, 16, 16}, {48, 32, 64, 48}}},
        {"the last sample of an odd size", 33, 33, {{0, 32, 32}}, {{32, 32, 33, 33}}},
        {"the last chroma sample of an odd size", 33, 33, {{1, 16, 16}}, {{32, 32, 33, 33}}},
    };
    for (const Case& c : cases) {
        const auto before = yuv(c.w, c.h, {});
        const auto after = yuv(c.w, c.h, c.set);
        EXPECT_EQ(changedAreas(*before, *after), c.want) << c.what;
    }
    const auto small = yuv(32, 32, {});
    // Pictures that cannot be compared sample by sample count as changed throughout, and the area
    // is that of the second picture.
    EXPECT_EQ(changedAreas(*yuv(64, 48, {}), *small), (std::vector<PictureArea>{{0, 0, 32, 32}}))
        << "another size";
    EXPECT_EQ(changedAreas(*solidBgra(32, 32, 128), *small),
              (std::vector<PictureArea>{{0, 0, 32, 32}}))
        << "another format";

    // BGRA: any byte of a pixel, the unseen alpha too, changes it.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(40) * 20 * 4, 128);
    // Byte 3 of the pixel at row 3, column 17 is its alpha, at (3 × 40 + 17) × 4 + 3 = 551. That
    // pixel lies in columns 16–32 and rows 0–16.
    pixels[(3 * 40 + 17) * 4 + 3] = 0;
    EXPECT_EQ(changedAreas(*solidBgra(40, 20, 128), *Picture::bgra(40, 20, pixels)),
              (std::vector<PictureArea>{{16, 0, 32, 16}}));
}

}  // namespace
}  // namespace kv::viewer
