/*
 * Makes pictures and finds where two of them differ. The makers check sizes, strides and memory
 * first and return null on failure, so a picture that exists has its planes set, held by its own
 * vector or by its owner. changedAreas walks two pictures of the same shape in bands of rows,
 * takes the changed span of each row from differingBytes, and joins touching bands into
 * rectangles.
 */
#include "viewer/picture.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kv::viewer {

std::shared_ptr<const Picture> Picture::bgra(int width, int height,
                                             std::vector<std::uint8_t> pixels, int stride) {
    if (width <= 0 || height <= 0 || width > (1 << 16) || height > (1 << 16)) return nullptr;
    if (stride == 0) stride = width * 4;
    if (stride < width * 4) return nullptr;
    // The last row needs no padding: width 10, height 3 and stride 48 need 48 × 2 + 40 = 136
    // bytes, not 144.
    const auto needed = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height - 1) +
                        static_cast<std::size_t>(width) * 4;
    if (pixels.size() < needed) return nullptr;
    std::shared_ptr<Picture> p(new Picture());
    p->format_ = Format::bgra;
    p->width_ = width;
    p->height_ = height;
    p->pixels_ = std::move(pixels);
    // Taken after the move, from the vector that now owns the rows.
    p->planes_[0] = p->pixels_.data();
    p->strides_[0] = stride;
    return p;
}

std::shared_ptr<const Picture> Picture::bgraForOverwrite(int width, int height) {
    if (width <= 0 || height <= 0 || width > (1 << 16) || height > (1 << 16)) return nullptr;
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    const auto bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    // Below a huge page the advice cannot apply; aligned_alloc wants a multiple of the alignment.
    const std::size_t align = bytes >= kHugePage ? kHugePage : alignof(std::max_align_t);
    // The size is rounded up to whole alignments: 1920 × 1080 × 4 = 8,294,400 bytes become four
    // huge pages, 8,388,608 bytes.
    std::unique_ptr<void, void (*)(void*)> rows(
        std::aligned_alloc(align, (bytes + align - 1) / align * align), &std::free);
    if (!rows) return nullptr;
    // Advice only: without huge pages the rows are the same, on small pages.
    if (align == kHugePage) ::madvise(rows.get(), bytes, MADV_HUGEPAGE);
    std::shared_ptr<Picture> p(new Picture());
    p->format_ = Format::bgra;
    p->width_ = width;
    p->height_ = height;
    // Read before the move below, which leaves `rows` empty; the shared owner takes over its
    // free() as deleter.
    p->planes_[0] = static_cast<const std::uint8_t*>(rows.get());
    p->owner_ = std::move(rows);
    p->strides_[0] = width * 4;
    return p;
}

std::shared_ptr<const Picture> Picture::yuv420(int width, int height,
                                               std::array<const std::uint8_t*, 3> planes,
                                               std::array<int, 3> strides, YuvMatrix matrix,
                                               bool fullRange, std::shared_ptr<const void> owner) {
    if (width <= 0 || height <= 0 || width > (1 << 16) || height > (1 << 16)) return nullptr;
    std::shared_ptr<Picture> p(new Picture());
    p->format_ = Format::yuv420;
    p->width_ = width;
    p->height_ = height;
    // planeWidth() reads the width set above, so this check must follow it.
    for (int i = 0; i < 3; ++i) {
        if (planes[i] == nullptr || strides[i] < p->planeWidth(i)) return nullptr;
    }
    p->planes_ = planes;
    p->strides_ = strides;
    p->matrix_ = matrix;
    p->fullRange_ = fullRange;
    p->owner_ = std::move(owner);
    return p;
}

namespace {

// The first and one past the last byte where two rows of n bytes differ, or {n, 0} when alike.
std::pair<std::size_t, std::size_t> differingBytes(const std::uint8_t* a, const std::uint8_t* b,
                                                   std::size_t n) {
    // The loops below have no bound of their own in their single-byte steps: they end because this
    // test has proved that some byte differs.
    if (std::memcmp(a, b, n) == 0) return {n, 0};
    std::size_t first = 0;
    while (first + 8 <= n && std::memcmp(a + first, b + first, 8) == 0) first += 8;
    while (a[first] == b[first]) ++first;
    std::size_t last = n;
    while (last >= first + 8 && std::memcmp(a + last - 8, b + last - 8, 8) == 0) last -= 8;
    while (a[last - 1] == b[last - 1]) --last;
    return {first, last};
}

}  // namespace

std::vector<PictureArea> changedAreas(const Picture& before, const Picture& after, int band) {
    const int width = after.width();
    const int height = after.height();
    if (before.format() != after.format() || before.width() != width || before.height() != height) {
        return {{0, 0, width, height}};
    }
    // Even bands start on a whole chroma row: 17 becomes 16, while 1, 0 and negative values become
    // 2.
    band = std::max(2, band & ~1);
    const bool yuv = after.format() == Picture::Format::yuv420;
    std::vector<PictureArea> areas;
    for (int y = 0; y < height; y += band) {
        const int end = std::min(height, y + band);
        // The changed columns of the band, in picture pixels.
        int left = width;
        int right = 0;
        for (int i = 0; i < after.planeCount(); ++i) {
            const bool chroma = yuv && i > 0;
            const int first = chroma ? y / 2 : y;
            // Rounded up, so an odd height still compares its last chroma row: an end of 5 covers
            // chroma rows up to 2.
            const int last = chroma ? (end + 1) / 2 : end;
            const int bytesPerSample = yuv ? 1 : 4;
            const int pixelsPerSample = chroma ? 2 : 1;
            const auto bytes = static_cast<std::size_t>(after.planeWidth(i)) * bytesPerSample;
            for (int r = first; r < last; ++r) {
                const auto [from, to] = differingBytes(
                    before.plane(i) + static_cast<std::ptrdiff_t>(r) * before.stride(i),
                    after.plane(i) + static_cast<std::ptrdiff_t>(r) * after.stride(i), bytes);
                if (from >= to) continue;
                // Bytes become whole pixels, outwards. In BGRA, a span from byte 6 up to 9 gives
                // left 6 / 4 = 1 and right (9 + 3) / 4 = 3; a chroma sample counts for two
                // columns.
                left = std::min(left, static_cast<int>(from) / bytesPerSample * pixelsPerSample);
                right =
                    std::max(right, static_cast<int>((to + bytesPerSample - 1) / bytesPerSample) *
                                        pixelsPerSample);
            }
        }
        // No row differed: left is still the width and right still 0.
        if (left >= right) continue;
        // With a band of 16, columns 20 to 37 widen to 16 to 48, then are cut at the picture's
        // width.
        left = left / band * band;
        right = std::min(width, (right + band - 1) / band * band);
        // The area above ends where this band starts, so it grows to hold both; it may then take
        // in columns that did not change.
        if (!areas.empty() && areas.back().bottom == y) {
            areas.back().left = std::min(areas.back().left, left);
            areas.back().right = std::max(areas.back().right, right);
            areas.back().bottom = end;
        } else {
            areas.push_back({left, y, right, end});
        }
    }
    return areas;
}

}  // namespace kv::viewer
