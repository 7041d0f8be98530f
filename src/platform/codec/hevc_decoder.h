#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/runtime/bytes.h"

namespace kv::codec {

// What a stream's sequence parameter set fixes about its pictures: a decoder context opened for
// one shape decodes another shape only after a reopen.
struct HevcShape {
    int width = 0;  // coded size, before the conformance window
    int height = 0;
    int cropLeft = 0;  // conformance window, in luma samples
    int cropRight = 0;
    int cropTop = 0;
    int cropBottom = 0;
    int chromaFormat = 0;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
    int bitDepthLuma = 0;
    int bitDepthChroma = 0;

    bool operator==(const HevcShape&) const = default;
};

// A stream's description: its parameter sets as hvcC extradata (NAL units with 4-byte lengths)
// and the shape its SPS gives.
struct HevcFormat {
    Bytes extradata;
    std::vector<Bytes> parameterSets;
    HevcShape shape;
};

// The shape of a bare SPS NAL unit (with its 2-byte header); nothing when it does not parse.
std::optional<HevcShape> parseHevcSps(ByteView sps);

// The description of a stream from its parameter sets (bare NAL units, VPS, SPS and PPS in the
// order they arrive); nothing when a set is not one of those, or there is no SPS that parses.
std::optional<HevcFormat> makeHevcFormat(const std::vector<Bytes>& parameterSets);

// One decoded picture: 8-bit YUV 4:2:0 planes held by `owner` (a reference to the decoder's
// frame, so no copy), the matrix coefficients it signals (ITU-T H.273 code point; 2 when
// unspecified) and whether it is full range.
struct HevcPicture {
    int width = 0;
    int height = 0;
    const std::uint8_t* planes[3] = {};
    int strides[3] = {};
    int matrixCoefficients = 2;
    bool fullRange = false;
    std::shared_ptr<const void> owner;
};

// Slice threads for pictures of `shape` on `cpus` processors: one per mebipixel or part of one,
// so a small stream does not wake every core for each picture, and a large one still decodes in
// time.
int hevcDecoderThreads(const HevcShape& shape, int cpus);

// libavcodec's HEVC decoder in low-delay mode with slice threads: a picture comes out of the call
// that decoded it. Not thread-safe: one queue drives it.
class HevcDecoder {
  public:
    // Nothing when libavcodec cannot open a decoder for the format.
    static std::unique_ptr<HevcDecoder> open(const HevcFormat& format);
    ~HevcDecoder();
    HevcDecoder(const HevcDecoder&) = delete;
    HevcDecoder& operator=(const HevcDecoder&) = delete;

    // Whether this context decodes the format: same size, bit depth and chroma.
    bool canAccept(const HevcFormat& format) const;
    // Takes a format this context accepts: its parameter sets go in-band before the next access
    // unit.
    void adopt(const HevcFormat& format);

    // Decodes one access unit (NAL units with 4-byte lengths) and hands over each picture that
    // comes out. False when libavcodec refuses the unit or a picture, or a picture is flagged
    // corrupt or is not 8-bit 4:2:0.
    bool decode(ByteView accessUnit, const std::function<void(HevcPicture)>& output);

  private:
    struct Impl;
    explicit HevcDecoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv::codec
