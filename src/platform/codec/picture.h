#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kv::codec {

// The colour description every stream signals (ITU-T H.273 code points): BT.709 primaries and
// transfer, and the matrix the SIMD converter computes (BT.601 / SMPTE 170M), video range.
inline constexpr int kColorPrimaries = 1;
inline constexpr int kTransferCharacteristics = 1;
inline constexpr int kMatrixCoefficients = 6;

// One 8-bit YUV 4:2:0 picture (colours as above, video range), the encoder's input. Even width
// and height. The producer fills it, then hands it out as a PicturePtr; from then on nobody
// writes to it.
class Picture {
  public:
    static constexpr int kBandRows = 16;

    Picture(int width, int height);
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    // Plane 0 is luma, 1 and 2 are Cb and Cr at half width and height.
    std::uint8_t* plane(int i) { return planes_[i]; }
    const std::uint8_t* plane(int i) const { return planes_[i]; }
    int stride(int i) const { return strides_[i]; }

    // Which source content each band of kBandRows rows was last converted from, so a converter
    // can skip bands that did not change. Kept by whoever fills the picture.
    std::uint64_t sourceId = 0;
    std::vector<std::uint64_t> bandVersions;

  private:
    struct Free {
        void operator()(std::uint8_t* p) const;
    };
    int width_;
    int height_;
    int strides_[3];
    std::uint8_t* planes_[3];
    std::unique_ptr<std::uint8_t, Free> storage_;
};

using PicturePtr = std::shared_ptr<const Picture>;

// Recycles pictures of one size: a picture returns to the pool when its last user lets go, so the
// capture can keep filling buffers while the encoder and the streamer still hold older ones.
// Thread-safe.
class PicturePool {
  public:
    explicit PicturePool(std::size_t keepFree = 4);
    ~PicturePool();
    // A picture of the given size; a recycled one keeps its old pixels and band versions.
    std::shared_ptr<Picture> acquire(int width, int height);
    // Pictures of this pool that exist: handed out and still held, or kept for reuse.
    std::size_t live() const;
    // Frees the pictures kept for reuse; those still held are freed when let go.
    void clear();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kv::codec
