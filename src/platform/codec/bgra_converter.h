#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/codec/picture.h"

namespace kv::codec {

// 32-bit pixels in memory order B, G, R, A (X11's ZPixmap on little-endian machines); alpha unused.
struct BgraView {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    std::ptrdiff_t stride = 0;  // bytes per row
};

// BGRA to the encoder's YUV 4:2:0: libyuv's SIMD converter at the same size, libswscale when the
// sizes differ.
//
// At the same size the picture is converted in bands of Picture::kBandRows rows, spread over
// worker threads, and a band whose source did not change since the picture last held it is not
// converted again: on a desktop most of the screen stays still between frames.
class BgraConverter {
  public:
    // threads: worker threads for the conversion, 0 for a choice from the machine's cores.
    explicit BgraConverter(int threads = 0);
    ~BgraConverter();
    BgraConverter(const BgraConverter&) = delete;
    BgraConverter& operator=(const BgraConverter&) = delete;

    // sourceId names the source buffer and bandVersions (one per band of the source, same-size
    // conversions only) tell which content each band of it holds; an empty span converts all.
    // False when libswscale refuses the sizes.
    bool convert(const BgraView& source, std::uint64_t sourceId,
                 std::span<const std::uint64_t> bandVersions, Picture& target);

    int threads() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv::codec
