#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace kv::viewer {

// How a YUV picture's samples map to RGB (the matrix coefficients its stream signals).
enum class YuvMatrix : std::uint8_t { bt601, bt709, bt2020 };

// One finished picture of the remote screen, immutable once made. Either 8-bit YUV 4:2:0 planes
// borrowed from a decoder's reference-counted frame (kept alive by the picture, never copied), or
// 32-bit BGRA rows (byte order B, G, R, A) as the VNC client paints them.
class Picture {
  public:
    enum class Format : std::uint8_t { yuv420, bgra };

    // A BGRA picture owning its rows; stride 0 means width × 4. Null when the sizes are not
    // positive or the rows do not fit in `pixels`.
    static std::shared_ptr<const Picture> bgra(int width, int height,
                                               std::vector<std::uint8_t> pixels, int stride = 0);
    // A BGRA picture of packed rows whose pixels are left as they come, for a writer that fills
    // all of them before anyone reads it (through a const_cast of plane 0). Large rows are laid on
    // huge pages where the system allows: a fresh screen-sized picture then costs a few page
    // faults, not thousands. Null when the sizes are not positive or memory is short.
    static std::shared_ptr<const Picture> bgraForOverwrite(int width, int height);

    // A YUV 4:2:0 picture over planes that `owner` keeps valid: plane 0 is luma, 1 and 2 are Cb
    // and Cr at half width and height (rounded up). Null when the sizes are not positive, a
    // plane is missing or a stride is shorter than its row.
    static std::shared_ptr<const Picture> yuv420(int width, int height,
                                                 std::array<const std::uint8_t*, 3> planes,
                                                 std::array<int, 3> strides, YuvMatrix matrix,
                                                 bool fullRange, std::shared_ptr<const void> owner);

    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

    Format format() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int planeCount() const { return format_ == Format::bgra ? 1 : 3; }
    const std::uint8_t* plane(int i) const { return planes_[i]; }
    int stride(int i) const { return strides_[i]; }
    // Width and height of plane i in samples.
    int planeWidth(int i) const { return i == 0 ? width_ : (width_ + 1) / 2; }
    int planeHeight(int i) const { return i == 0 ? height_ : (height_ + 1) / 2; }
    // Meaningful for YUV pictures only.
    YuvMatrix matrix() const { return matrix_; }
    bool fullRange() const { return fullRange_; }

  private:
    Picture() = default;

    Format format_ = Format::bgra;
    int width_ = 0;
    int height_ = 0;
    std::array<const std::uint8_t*, 3> planes_{};
    std::array<int, 3> strides_{};
    YuvMatrix matrix_ = YuvMatrix::bt709;
    bool fullRange_ = false;
    std::vector<std::uint8_t> pixels_;
    std::shared_ptr<const void> owner_;
};

using PicturePtr = std::shared_ptr<const Picture>;

// A rectangle of a picture's pixels: columns [left, right), rows [top, bottom).
struct PictureArea {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool operator==(const PictureArea&) const = default;
};

// Where `after` differs from `before`: one area per run of touching bands of `band` rows, as wide
// as the changes in them, its sides on multiples of `band` pixels (`band` is rounded down to even,
// so that YUV areas hold whole chroma samples); none when the two are alike. Pictures of another
// format or size differ everywhere.
std::vector<PictureArea> changedAreas(const Picture& before, const Picture& after, int band = 16);

}  // namespace kv::viewer
