/*
 * Decodes HEVC access units into 8-bit 4:2:0 pictures through libavcodec, and reads enough of the
 * parameter sets to configure it. makeHevcFormat parses the first SPS into a shape and builds the
 * hvcC record that open gives the codec as extradata. When the parameter sets change later but the
 * shape does not, adopt queues them and the next decode sends them ahead of its access unit;
 * another shape calls for a new decoder. Access units must carry 4-byte length prefixes, like the
 * queued sets.
 */
#include "platform/codec/hevc_decoder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/codec/annexb.h"
#include "platform/runtime/cpus.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace kv::codec {

namespace {

// Reads the RBSP of a NAL unit (emulation prevention bytes removed) bit by bit; reading past the
// end marks the reader failed instead of inventing bits.
class BitReader {
  public:
    explicit BitReader(ByteView nal) {
        // In 00 00 03 01 the 03 is dropped, which leaves 00 00 01; the zero count then starts
        // again.
        int zeros = 0;
        for (std::uint8_t b : nal) {
            if (zeros >= 2 && b == 3) {
                zeros = 0;
                continue;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            rbsp_.push_back(b);
        }
    }
    bool failed() const { return failed_; }
    std::uint32_t bits(int n) {
        // Bits come most significant first. With n above 32 the older bits are shifted out, which
        // does not matter to skip, the one caller that uses such widths.
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (pos_ >= rbsp_.size() * 8) {
                failed_ = true;
                return 0;
            }
            v = (v << 1) | ((rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
            ++pos_;
        }
        return v;
    }
    void skip(int n) { (void)bits(n); }
    // Exp-Golomb; values beyond 32 bits are refused.
    std::uint32_t ue() {
        // The bits 00101 have two leading zeros, the 1, then the suffix 01: (1 << 2) - 1 + 1 = 4.
        // With at most 31 zeros the largest result is 2^32 - 2, so the sum fits.
        int leading = 0;
        while (!failed_ && bits(1) == 0) {
            if (++leading > 31) failed_ = true;
        }
        if (failed_) return 0;
        return ((1u << leading) - 1) + bits(leading);
    }
    const Bytes& rbsp() const { return rbsp_; }

  private:
    Bytes rbsp_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

// Moves the reader past the structure and keeps nothing. The flag arrays need maxSubLayersMinus1
// to stay within 8; parseHevcSps lets at most 6 through.
void skipProfileTierLevel(BitReader& r, int maxSubLayersMinus1) {
    r.skip(8 + 32 + 48 + 8);  // general profile, compatibility, constraints, level
    bool profilePresent[8] = {};
    bool levelPresent[8] = {};
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = r.bits(1) != 0;
        levelPresent[i] = r.bits(1) != 0;
    }
    if (maxSubLayersMinus1 > 0) {
        // The flag pairs are padded up to eight: for a value of 2, 4 flag bits and 6 * 2 padding
        // bits make 16.
        for (int i = maxSubLayersMinus1; i < 8; ++i) r.skip(2);
    }
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
        if (profilePresent[i]) r.skip(88);
        if (levelPresent[i]) r.skip(8);
    }
}

void appendBE16To(Bytes& out, std::size_t v) { appendBE16(out, static_cast<std::uint16_t>(v)); }

}  // namespace

// Reads in bitstream order as far as the bit depths and ignores the rest, since a field's position
// depends on the variable-length ones before it. Missing bits read as 0, and the failed() test
// near the end refuses an SPS that was cut short.
std::optional<HevcShape> parseHevcSps(ByteView sps) {
    if (sps.size() < 3 || nalType(sps) != static_cast<int>(NalType::sps)) return std::nullopt;
    BitReader r(sps.subspan(2));
    r.skip(4);  // sps_video_parameter_set_id
    const int maxSubLayersMinus1 = static_cast<int>(r.bits(3));
    r.skip(1);
    if (maxSubLayersMinus1 > 6) return std::nullopt;
    skipProfileTierLevel(r, maxSubLayersMinus1);
    (void)r.ue();  // sps_seq_parameter_set_id
    HevcShape shape;
    shape.chromaFormat = static_cast<int>(r.ue());
    if (shape.chromaFormat > 3) return std::nullopt;
    if (shape.chromaFormat == 3) r.skip(1);  // separate_colour_plane_flag
    const std::uint32_t width = r.ue();
    const std::uint32_t height = r.ue();
    // Checked while still unsigned, so a huge value cannot turn negative in the casts below.
    if (width == 0 || height == 0 || width > 16888 || height > 16888) return std::nullopt;
    shape.width = static_cast<int>(width);
    shape.height = static_cast<int>(height);
    if (r.bits(1) != 0) {
        // Crop offsets count chroma samples: at 4:2:0 a bottom offset of 4 crops 8 rows, so 1088
        // coded rows show 1080. shape.height itself stays 1088.
        const int subWidth = shape.chromaFormat == 1 || shape.chromaFormat == 2 ? 2 : 1;
        const int subHeight = shape.chromaFormat == 1 ? 2 : 1;
        const auto offset = [&](int unit) {
            // The cap keeps the sums small, at most 2 * 2 * 16888 = 67552. A capped offset is
            // still refused below, because it is no smaller than the largest size allowed.
            return static_cast<int>(std::min<std::uint32_t>(r.ue(), 16888)) * unit;
        };
        shape.cropLeft = offset(subWidth);
        shape.cropRight = offset(subWidth);
        shape.cropTop = offset(subHeight);
        shape.cropBottom = offset(subHeight);
        if (shape.cropLeft + shape.cropRight >= shape.width ||
            shape.cropTop + shape.cropBottom >= shape.height) {
            return std::nullopt;
        }
    }
    const std::uint32_t depthLuma = r.ue();
    const std::uint32_t depthChroma = r.ue();
    if (r.failed() || depthLuma > 8 || depthChroma > 8) return std::nullopt;
    shape.bitDepthLuma = static_cast<int>(depthLuma) + 8;
    shape.bitDepthChroma = static_cast<int>(depthChroma) + 8;
    return shape;
}

// Needs at least one SPS, and the first one decides the shape. A set of another NAL type, or one
// too long for the 16-bit length written below, fails the whole call.
std::optional<HevcFormat> makeHevcFormat(const std::vector<Bytes>& parameterSets) {
    HevcFormat format;
    const Bytes* sps = nullptr;
    for (const Bytes& set : parameterSets) {
        if (set.size() < 3 || set.size() > 0xffff || !isParameterSet(nalType(set))) {
            return std::nullopt;
        }
        if (sps == nullptr && nalType(set) == static_cast<int>(NalType::sps)) sps = &set;
    }
    if (sps == nullptr) return std::nullopt;
    auto shape = parseHevcSps(*sps);
    if (!shape) return std::nullopt;
    format.shape = *shape;
    format.parameterSets = parameterSets;

    // hvcC (ISO/IEC 14496-15): the general profile, tier and level come from the SPS's
    // profile_tier_level, which starts at the second byte of its payload.
    const BitReader reader(ByteView(*sps).subspan(2));
    // Bytes 1 to 12 are the 96 general bits that skipProfileTierLevel passes over. They are taken
    // from the RBSP because a leftover emulation prevention byte would shift those after it.
    const Bytes& rbsp = reader.rbsp();
    if (rbsp.size() < 13) return std::nullopt;
    Bytes& x = format.extradata;
    x.push_back(1);  // configurationVersion
    x.insert(x.end(), rbsp.begin() + 1, rbsp.begin() + 13);
    x.push_back(0xf0);  // min_spatial_segmentation_idc 0
    x.push_back(0x00);
    x.push_back(0xfc);  // parallelismType unknown
    // The unused high bits are ones here and in the two depth bytes: 4:2:0 gives 0xfc | 1 = 0xfd,
    // and a 10-bit depth gives 0xf8 | 2 = 0xfa.
    x.push_back(static_cast<std::uint8_t>(0xfc | shape->chromaFormat));
    x.push_back(static_cast<std::uint8_t>(0xf8 | (shape->bitDepthLuma - 8)));
    x.push_back(static_cast<std::uint8_t>(0xf8 | (shape->bitDepthChroma - 8)));
    appendBE16(x, 0);   // avgFrameRate
    x.push_back(0x0b);  // one temporal layer, nested, NAL unit lengths of 4 bytes
    x.push_back(static_cast<std::uint8_t>(parameterSets.size()));
    for (const Bytes& set : parameterSets) {
        // Each set gets an array of its own with a count of 1. The first byte joins the
        // completeness bit and the type, so an SPS gives 0x80 | 33 = 0xa1.
        x.push_back(static_cast<std::uint8_t>(0x80 | nalType(set)));
        appendBE16(x, 1);
        appendBE16To(x, set.size());
        append(x, set);
    }
    return format;
}

int hevcDecoderThreads(const HevcShape& shape, int cpus) {
    constexpr std::int64_t kPixelsPerThread = std::int64_t{1} << 20;
    const std::int64_t pixels =
        std::int64_t{std::max(shape.width, 1)} * std::int64_t{std::max(shape.height, 1)};
    // One thread for each started 2^20 pixels: 1920x1080 is 2073600 pixels and wants 2, 3840x2160
    // wants 8. The limit of 16 applies before the value is narrowed to int.
    const auto wanted = static_cast<int>(
        std::min<std::int64_t>((pixels + kPixelsPerThread - 1) / kPixelsPerThread, 16));
    // A CPU count below 1 is raised to 1, which keeps the bounds of the outer clamp in order.
    return std::clamp(wanted, 1, std::clamp(cpus, 1, 16));
}

struct HevcDecoder::Impl {
    AVCodecContext* ctx = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    HevcShape shape;
    Bytes pending;  // parameter sets of an adopted format, sent before the next unit

    // These functions accept null pointers, so an Impl left half built by a failed open is
    // released the same way. Freeing the context frees its extradata too.
    ~Impl() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
    }
};

HevcDecoder::HevcDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HevcDecoder::~HevcDecoder() = default;

std::unique_ptr<HevcDecoder> HevcDecoder::open(const HevcFormat& format) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (codec == nullptr || format.extradata.empty()) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->shape = format.shape;
    impl->ctx = avcodec_alloc_context3(codec);
    impl->packet = av_packet_alloc();
    impl->frame = av_frame_alloc();
    if (impl->ctx == nullptr || impl->packet == nullptr || impl->frame == nullptr) return nullptr;
    // The context releases this block with FFmpeg's own allocator, so it has to come from there.
    // The zeroed padding is needed because libavcodec's readers may read past the end of the data.
    auto* extradata = static_cast<std::uint8_t*>(
        av_mallocz(format.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (extradata == nullptr) return nullptr;
    std::memcpy(extradata, format.extradata.data(), format.extradata.size());
    // From here on the context owns the block, and a later failure needs no separate free.
    impl->ctx->extradata = extradata;
    impl->ctx->extradata_size = static_cast<int>(format.extradata.size());
    // A picture must leave with the call that decoded it: no frame threads, which delay output
    // by a frame per thread.
    impl->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    impl->ctx->thread_type = FF_THREAD_SLICE;
    impl->ctx->thread_count = hevcDecoderThreads(format.shape, usableCpus());
    // Damaged data must surface as an error so the stream restarts from a keyframe, rather than
    // be concealed into a wrong picture that later frames build on.
    impl->ctx->err_recognition = AV_EF_EXPLODE;
    if (avcodec_open2(impl->ctx, codec, nullptr) < 0) return nullptr;
    return std::unique_ptr<HevcDecoder>(new HevcDecoder(std::move(impl)));
}

// Only the shapes are compared; parameter sets that differ otherwise can go through adopt.
bool HevcDecoder::canAccept(const HevcFormat& format) const { return format.shape == impl_->shape; }

// Call this only after canAccept returned true, as the shape is not checked here. The sets are
// queued, not sent, and a second call before the next decode replaces the first.
void HevcDecoder::adopt(const HevcFormat& format) {
    impl_->pending.clear();
    for (const Bytes& set : format.parameterSets) {
        appendBE32(impl_->pending, static_cast<std::uint32_t>(set.size()));
        append(impl_->pending, set);
    }
}

// output runs inside this call, once for each good picture. A false result can follow pictures
// that were already delivered.
bool HevcDecoder::decode(ByteView accessUnit, const std::function<void(HevcPicture)>& output) {
    Impl& d = *impl_;
    if (accessUnit.empty()) return false;
    const std::size_t size = d.pending.size() + accessUnit.size();
    // av_new_packet takes an int and adds the padding itself, so the limit leaves room for it. The
    // returns up to the allocation keep pending, which then goes out with a later unit.
    if (size > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return false;
    if (av_new_packet(d.packet, static_cast<int>(size)) < 0) return false;
    if (!d.pending.empty()) std::memcpy(d.packet->data, d.pending.data(), d.pending.size());
    std::memcpy(d.packet->data + d.pending.size(), accessUnit.data(), accessUnit.size());
    d.pending.clear();
    const int sent = avcodec_send_packet(d.ctx, d.packet);
    av_packet_unref(d.packet);
    if (sent < 0 && sent != AVERROR(EAGAIN)) return false;
    bool ok = true;
    for (;;) {
        const int got = avcodec_receive_frame(d.ctx, d.frame);
        // EAGAIN is the normal way out: the decoder needs more input before it can give another
        // picture.
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
        if (got < 0) return false;
        const auto format = static_cast<AVPixelFormat>(d.frame->format);
        // A rejected frame makes the result false but does not stop the loop, so good pictures
        // after it are still delivered.
        if ((d.frame->flags & AV_FRAME_FLAG_CORRUPT) != 0 || d.frame->decode_error_flags != 0 ||
            (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P)) {
            av_frame_unref(d.frame);
            ok = false;
            continue;
        }
        AVFrame* held = av_frame_alloc();
        if (held == nullptr) {
            av_frame_unref(d.frame);
            return false;
        }
        // Moves the reference without copying pixels and leaves d.frame empty for the next
        // receive.
        av_frame_move_ref(held, d.frame);
        HevcPicture picture;
        picture.width = held->width;
        picture.height = held->height;
        for (int i = 0; i < 3; ++i) {
            picture.planes[i] = held->data[i];
            picture.strides[i] = held->linesize[i];
        }
        picture.matrixCoefficients = held->colorspace;
        // YUVJ420P means full range by itself, even when color_range is unset.
        picture.fullRange = held->color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P;
        // The plane pointers lead into held's buffers, so they are valid only while owner or a
        // copy of it lives.
        picture.owner = std::shared_ptr<const void>(held, [](const void* f) {
            auto* frame = static_cast<AVFrame*>(const_cast<void*>(f));
            av_frame_free(&frame);
        });
        output(std::move(picture));
    }
    return ok;
}

}  // namespace kv::codec
