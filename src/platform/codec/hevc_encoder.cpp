/*
 * Encodes pictures to HEVC through one backend at a time: an X265Stream, or a libavcodec context
 * for NVENC or VA-API. Each encode() first applies a waiting bit rate, then submits the picture,
 * then collects finished packets, rewriting them from Annex B to length-prefixed NAL units. Impl
 * holds the stream's state, and exactly one of its x265 and ctx is set while a backend is open. A
 * rate change may close and reopen the backend in the middle of this path, so encode() checks that
 * one is open before submitting. Two process-wide counters track encoders and backend openings.
 */
#include "platform/codec/hevc_encoder.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <optional>
#include <string>

#include "platform/codec/annexb.h"
#include "platform/codec/x265_stream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace kv::codec {

namespace {

constexpr const char* kRenderNode = "/dev/dri/renderD128";

std::int64_t clampBits(std::int64_t bits) {
    return std::clamp(bits, EncoderSettings::kMinBitsPerSecond, EncoderSettings::kMaxBitsPerSecond);
}

std::int64_t peakBits(const EncoderSettings& s) { return peakBitsPerSecond(s); }

// NVENC needs the CUDA driver library; without it, trying to open the encoder only logs errors.
bool cudaPresent() {
    // Only the library's presence matters here, so the handle is closed again at once.
    void* lib = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (!lib) return false;
    dlclose(lib);
    return true;
}

// VA-API opens the node for reading and writing, so a node this user may not access counts as
// absent.
bool renderNodePresent() { return access(kRenderNode, R_OK | W_OK) == 0; }

// Atomic because separate encoders may be driven by different threads. The two counts differ: a
// VA-API encoder reopened once for a new rate adds one to liveEncoders and two to openedBackends.
std::atomic<std::size_t> liveEncoders{0};
std::atomic<std::uint64_t> openedBackends{0};

// The libav free functions take the address of a pointer and null it; here that is the deleter's
// own parameter, which unique_ptr no longer needs.
struct ContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct BufferUnref {
    void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
struct SwsFree {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};

// Settings shared by the libavcodec backends. They must be in place before avcodec_open2, which
// reads them.
void setCommon(AVCodecContext* c, const EncoderSettings& s) {
    c->width = s.width;
    c->height = s.height;
    // One tick is one frame, which matches submit() numbering pictures 0, 1, 2 and so on.
    c->time_base = AVRational{1, s.fps};
    c->framerate = AVRational{s.fps, 1};
    c->bit_rate = s.bitsPerSecond;
    c->rc_max_rate = peakBits(s);
    // The buffer holds one second at the peak rate. The field is an int, so a peak of
    // 3,000,000,000 is cut to 2,147,483,647.
    c->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(peakBits(s), INT32_MAX));
    // Without B-frames packets leave in the order pictures went in, which collect() relies on when
    // it discards old timestamps.
    c->max_b_frames = 0;
    // An interval of 0 means no periodic keyframes, expressed as the longest GOP an int can hold.
    c->gop_size = s.keyframeInterval > 0
                      ? static_cast<int>(std::min<std::int64_t>(s.keyframeInterval, INT32_MAX))
                      : INT32_MAX;
    // Puts the parameter sets in extradata, where openBackend() reads them before any picture is
    // encoded.
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    c->color_primaries = static_cast<AVColorPrimaries>(kColorPrimaries);
    c->color_trc = static_cast<AVColorTransferCharacteristic>(kTransferCharacteristics);
    c->colorspace = static_cast<AVColorSpace>(kMatrixCoefficients);
    c->color_range = AVCOL_RANGE_MPEG;
    c->profile = FF_PROFILE_HEVC_MAIN;
}

}  // namespace

struct HevcEncoder::Impl {
    EncoderSettings settings;
    EncoderBackend backend = EncoderBackend::software;
    std::string name;
    std::unique_ptr<X265Stream> x265;                  // the software backend
    std::unique_ptr<AVCodecContext, ContextFree> ctx;  // hardware backends
    std::unique_ptr<AVPacket, PacketFree> packet{av_packet_alloc()};
    std::unique_ptr<AVBufferRef, BufferUnref> hwDevice;
    std::unique_ptr<SwsContext, SwsFree> toNv12;
    std::unique_ptr<AVFrame, FrameFree> nv12;
    std::vector<Bytes> parameterSets;
    // Entries are added by submit() and removed by collect(). The encoder sees a plain counter, so
    // callers may pass timestamps in any unit.
    std::map<std::int64_t, std::int64_t> ptsOf;  // encoder's pts -> caller's pts
    std::int64_t nextPts = 0;
    // A rate asked for but not yet applied; empty when the running rate is the wanted one.
    std::optional<std::int64_t> pendingBits;

    bool openSoftware() {
        x265 = X265Stream::open(settings);
        if (!x265) return false;
        parameterSets = x265->parameterSets();
        name = "libx265";
        return true;
    }

    bool openNvenc() {
        const AVCodec* codec = avcodec_find_encoder_by_name("hevc_nvenc");
        // The driver check comes before any context is allocated, so a machine without CUDA falls
        // through quietly to the next backend.
        if (!codec || !cudaPresent()) return false;
        ctx.reset(avcodec_alloc_context3(codec));
        if (!ctx) return false;
        setCommon(ctx.get(), settings);
        ctx->pix_fmt = AV_PIX_FMT_YUV420P;
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "preset", "p1", 0);
        av_dict_set(&opts, "tune", "ull", 0);
        av_dict_set(&opts, "rc", "cbr", 0);
        av_dict_set(&opts, "zerolatency", "1", 0);
        av_dict_set(&opts, "delay", "0", 0);
        av_dict_set(&opts, "forced-idr", "1", 0);
        const int r = avcodec_open2(ctx.get(), codec, &opts);
        // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed on
        // success and on failure alike.
        av_dict_free(&opts);
        if (r < 0) {
            ctx.reset();
            return false;
        }
        name = "hevc_nvenc";
        return true;
    }

    bool openVaapi() {
        const AVCodec* codec = avcodec_find_encoder_by_name("hevc_vaapi");
        if (!codec || !renderNodePresent()) return false;
        AVBufferRef* device = nullptr;
        if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, kRenderNode, nullptr, 0) < 0) {
            return false;
        }
        // From here hwDevice owns the reference, so the early returns below do not leak it.
        hwDevice.reset(device);
        // The encoder takes its input from GPU surfaces: VAAPI frames whose pixels are laid out as
        // NV12. The pool's format and size must be set before it is initialised.
        std::unique_ptr<AVBufferRef, BufferUnref> frames(av_hwframe_ctx_alloc(device));
        if (!frames) return false;
        auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
        fc->format = AV_PIX_FMT_VAAPI;
        fc->sw_format = AV_PIX_FMT_NV12;
        fc->width = settings.width;
        fc->height = settings.height;
        fc->initial_pool_size = 8;
        if (av_hwframe_ctx_init(frames.get()) < 0) return false;
        ctx.reset(avcodec_alloc_context3(codec));
        if (!ctx) return false;
        setCommon(ctx.get(), settings);
        ctx->pix_fmt = AV_PIX_FMT_VAAPI;
        // The context gets its own reference, since the local one is dropped when this method
        // returns.
        ctx->hw_frames_ctx = av_buffer_ref(frames.get());
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "rc_mode", "CBR", 0);
        av_dict_set(&opts, "async_depth", "1", 0);
        const int r = avcodec_open2(ctx.get(), codec, &opts);
        av_dict_free(&opts);
        if (r < 0) {
            ctx.reset();
            return false;
        }
        // Source and target have the same size, so no scaling takes place: the conversion only
        // interleaves the separate U and V planes into NV12's single chroma plane.
        toNv12.reset(sws_getContext(settings.width, settings.height, AV_PIX_FMT_YUV420P,
                                    settings.width, settings.height, AV_PIX_FMT_NV12, SWS_POINT,
                                    nullptr, nullptr, nullptr));
        nv12.reset(av_frame_alloc());
        if (!toNv12 || !nv12) return false;
        nv12->format = AV_PIX_FMT_NV12;
        nv12->width = settings.width;
        nv12->height = settings.height;
        if (av_frame_get_buffer(nv12.get(), 0) < 0) return false;
        name = "hevc_vaapi";
        return true;
    }

    // Closes whatever is open and opens the given backend in its place. It serves both the first
    // opening and the reopening for a new rate. On failure neither x265 nor ctx is set, while
    // backend keeps its former value.
    bool openBackend(EncoderBackend b) {
        x265.reset();
        ctx.reset();
        hwDevice.reset();
        toNv12.reset();
        nv12.reset();
        bool ok = false;
        switch (b) {
            case EncoderBackend::nvenc:
                ok = openNvenc();
                break;
            case EncoderBackend::vaapi:
                ok = openVaapi();
                break;
            case EncoderBackend::software:
            case EncoderBackend::automatic:
                ok = openSoftware();
                break;
        }
        // openVaapi() can fail after its context has opened, for instance when the NV12 frame gets
        // no memory. The context must go then, or open() would report a usable encoder.
        if (!ok) {
            ctx.reset();
            hwDevice.reset();
            return false;
        }
        backend = b;
        ++openedBackends;
        // Applies to the libavcodec backends; openSoftware() has already taken its sets from the
        // x265 stream.
        if (ctx && ctx->extradata && ctx->extradata_size > 0) {
            parameterSets = parameterSetsFromAnnexB(
                ByteView(ctx->extradata, static_cast<std::size_t>(ctx->extradata_size)));
        }
        return true;
    }

    bool open() const { return x265 || ctx; }
    bool live() const { return x265 || backend == EncoderBackend::nvenc; }

    // Takes every packet that is ready and appends it to out. The loop ends when libavcodec has
    // none to give, which is normal right after a picture was sent.
    void collect(std::vector<EncodedFrame>& out) {
        while (avcodec_receive_packet(ctx.get(), packet.get()) == 0) {
            EncodedFrame frame;
            // A view into the packet's own memory, so the bytes must be copied out before the
            // packet is unreferenced below.
            const ByteView annexB(packet->data, static_cast<std::size_t>(packet->size));
            frame.keyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            auto it = ptsOf.find(packet->pts);
            if (it != ptsOf.end()) {
                frame.pts = it->second;
                // Drops this entry and any older one, so pictures that never produced a packet do
                // not pile up. With keys 4, 5 and 6 waiting, packet 5 removes 4 and 5 and leaves
                // 6.
                ptsOf.erase(ptsOf.begin(), std::next(it));
            }
            if (frame.keyframe) {
                // Encoders that repeat the parameter sets in-band have the freshest ones there.
                auto inBand = parameterSetsFromAnnexB(annexB);
                // Replaced only by a full trio of VPS, SPS and PPS; a partial set would leave the
                // stored description incomplete.
                if (inBand.size() == 3) parameterSets = std::move(inBand);
            }
            if (settings.packets) frame.data = settings.packets->acquire();
            // Nearly the final size: a 4-byte start code becomes a 4-byte length, and a 3-byte one
            // adds a single byte.
            frame.data.reserve(annexB.size());
            appendAnnexBAsLengthPrefixed(frame.data, annexB);
            av_packet_unref(packet.get());
            out.push_back(std::move(frame));
        }
    }

    Result<void, EncoderError> drain(std::vector<EncodedFrame>& out) {
        if (x265)
            return x265->flush(out) ? Result<void, EncoderError>{} : fail(EncoderError::failed);
        // With nothing open there is nothing to drain. Counting that as success lets
        // applyBitrate() try again to open a backend after an earlier reopening failed.
        if (!ctx) return {};
        // A null frame tells libavcodec that the stream ends. The context then gives out its
        // remaining packets and accepts no further pictures.
        if (avcodec_send_frame(ctx.get(), nullptr) < 0) return fail(EncoderError::failed);
        collect(out);
        return {};
    }

    // Runs before each picture, so several setBitrate() calls between two pictures cost at most
    // one change. The pending value is cleared first and is not retried by itself if the change
    // fails.
    Result<void, EncoderError> applyBitrate(std::vector<EncodedFrame>& out) {
        if (!pendingBits) return {};
        settings.bitsPerSecond = *pendingBits;
        pendingBits.reset();
        if (x265) {
            // A refused reconfiguration keeps the old rate; the stream goes on.
            x265->setBitrate(settings);
            return {};
        }
        if (live()) {
            // At this point the backend is NVENC, whose libavcodec wrapper compares these fields
            // with its current configuration when the next picture arrives and reconfigures the
            // running session.
            ctx->bit_rate = settings.bitsPerSecond;
            ctx->rc_max_rate = peakBits(settings);
            ctx->rc_buffer_size =
                static_cast<int>(std::min<std::int64_t>(peakBits(settings), INT32_MAX));
            return {};
        }
        // libavcodec cannot hand a new rate to a running x265 or VA-API encoder: end this stream
        // and start a new one, whose first frame is a keyframe.
        auto drained = drain(out);
        // The old stream's last frames are already in out, ahead of the new stream's first.
        // nextPts is not reset, so keys in ptsOf stay unique across the reopening.
        if (!openBackend(backend)) return fail(EncoderError::unavailable);
        return drained;
    }

    Result<void, EncoderError> submit(const PicturePtr& picture, std::int64_t pts, bool force,
                                      std::vector<EncodedFrame>& out) {
        if (x265) {
            if (!x265->encode(*picture, pts, force, out)) return fail(EncoderError::failed);
            return {};
        }
        std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
        if (!frame) return fail(EncoderError::failed);
        if (backend == EncoderBackend::vaapi) {
            const std::uint8_t* src[3] = {picture->plane(0), picture->plane(1), picture->plane(2)};
            const int srcStride[3] = {picture->stride(0), picture->stride(1), picture->stride(2)};
            // Gives nv12 a fresh buffer if something still holds a reference to the old one, so
            // the write below cannot alter a picture in use.
            if (av_frame_make_writable(nv12.get()) < 0) return fail(EncoderError::failed);
            sws_scale(toNv12.get(), src, srcStride, 0, picture->height(), nv12->data,
                      nv12->linesize);
            // Takes a surface from the pool and uploads the converted picture to it.
            if (av_hwframe_get_buffer(ctx->hw_frames_ctx, frame.get(), 0) < 0 ||
                av_hwframe_transfer_data(frame.get(), nv12.get(), 0) < 0) {
                return fail(EncoderError::failed);
            }
        } else {
            // Hand the picture to libavcodec by reference; the buffer keeps the picture alive until
            // the encoder has taken its copy.
            auto* keep = new PicturePtr(picture);
            // Spans from the start of Y to the end of V, so the planes must lie in one block in
            // that order. For 1280x720 with strides 1280, 640 and 640 and no gaps: 1,152,000 bytes
            // up to V plus 640 * 360 gives 1,382,400.
            const auto size = static_cast<std::size_t>(
                picture->plane(2) +
                static_cast<std::ptrdiff_t>(picture->stride(2)) * (picture->height() / 2) -
                picture->plane(0));
            AVBufferRef* buf = av_buffer_create(
                const_cast<std::uint8_t*>(picture->plane(0)), size,
                [](void* opaque, std::uint8_t*) { delete static_cast<PicturePtr*>(opaque); }, keep,
                AV_BUFFER_FLAG_READONLY);
            if (!buf) {
                delete keep;
                return fail(EncoderError::failed);
            }
            frame->buf[0] = buf;
            frame->format = AV_PIX_FMT_YUV420P;
            frame->width = picture->width();
            frame->height = picture->height();
            for (int i = 0; i < 3; ++i) {
                frame->data[i] = const_cast<std::uint8_t*>(picture->plane(i));
                frame->linesize[i] = picture->stride(i);
            }
        }
        frame->color_primaries = static_cast<AVColorPrimaries>(kColorPrimaries);
        frame->color_trc = static_cast<AVColorTransferCharacteristic>(kTransferCharacteristics);
        frame->colorspace = static_cast<AVColorSpace>(kMatrixCoefficients);
        frame->color_range = AVCOL_RANGE_MPEG;
        frame->pts = nextPts++;
        frame->pict_type = force ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        // Recorded before sending so that collect() can find it; a refused picture yields no
        // packet, so its entry is taken out again.
        ptsOf[frame->pts] = pts;
        if (avcodec_send_frame(ctx.get(), frame.get()) < 0) {
            ptsOf.erase(frame->pts);
            return fail(EncoderError::failed);
        }
        return {};
    }
};

HevcEncoder::HevcEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { ++liveEncoders; }
HevcEncoder::~HevcEncoder() { --liveEncoders; }

std::size_t HevcEncoder::liveCount() { return liveEncoders.load(); }
std::uint64_t HevcEncoder::openCount() { return openedBackends.load(); }

Result<std::unique_ptr<HevcEncoder>, EncoderError> HevcEncoder::open(const EncoderSettings& s) {
    // Sides must be even because 4:2:0 chroma has half the luma width and height. The bit rate is
    // not a reason to refuse: it is clamped below, so 50,000 becomes 100,000.
    if (s.width % 2 || s.height % 2 || s.width < EncoderSettings::kMinSide ||
        s.height < EncoderSettings::kMinSide || s.width > EncoderSettings::kMaxSide ||
        s.height > EncoderSettings::kMaxSide || s.fps < 1 || s.fps > EncoderSettings::kMaxFps ||
        s.keyframeInterval < 0) {
        return fail(EncoderError::badSettings);
    }
    auto impl = std::make_unique<Impl>();
    if (!impl->packet) return fail(EncoderError::unavailable);
    impl->settings = s;
    impl->settings.bitsPerSecond = clampBits(s.bitsPerSecond);
    std::vector<EncoderBackend> order;
    if (s.backend == EncoderBackend::automatic) {
        order = {EncoderBackend::nvenc, EncoderBackend::vaapi, EncoderBackend::software};
    } else {
        order = {s.backend};
    }
    // The first backend that opens wins. settings.backend keeps what was asked, even when that is
    // automatic, while Impl's backend holds the one in use.
    for (EncoderBackend b : order) {
        if (impl->openBackend(b))
            return std::unique_ptr<HevcEncoder>(new HevcEncoder(std::move(impl)));
    }
    return fail(EncoderError::unavailable);
}

const std::string& HevcEncoder::backendName() const { return impl_->name; }
int HevcEncoder::width() const { return impl_->settings.width; }
int HevcEncoder::height() const { return impl_->settings.height; }
// Reports a requested rate at once, even before the next picture applies it.
std::int64_t HevcEncoder::bitsPerSecond() const {
    return impl_->pendingBits.value_or(impl_->settings.bitsPerSecond);
}
const std::vector<Bytes>& HevcEncoder::parameterSets() const { return impl_->parameterSets; }
bool HevcEncoder::changesBitrateLive() const { return impl_->live(); }

bool HevcEncoder::restartable() const { return impl_->x265 && impl_->x265->restartable(); }

// Compares the asked backend, not the one that opened: an encoder opened as automatic that ended
// up on libx265 does not fit a request for software.
bool HevcEncoder::fits(const EncoderSettings& s) const {
    const EncoderSettings& own = impl_->settings;
    return s.width == own.width && s.height == own.height && s.fps == own.fps &&
           s.backend == own.backend;
}

bool HevcEncoder::endStream() {
    // The pool and any pending rate are let go even when the encoder cannot be restarted, so an
    // idle encoder does not keep the last user's pool alive.
    impl_->settings.packets.reset();
    impl_->pendingBits.reset();
    if (!restartable()) return false;
    impl_->x265->restart(impl_->settings);
    return true;
}

bool HevcEncoder::restart(const EncoderSettings& s) {
    // Every check precedes the first assignment, so a refusal leaves the encoder as it was.
    if (!restartable() || !fits(s) || s.keyframeInterval < 0) return false;
    impl_->settings = s;
    impl_->settings.bitsPerSecond = clampBits(s.bitsPerSecond);
    impl_->pendingBits.reset();
    impl_->x265->restart(impl_->settings);
    return true;
}

void HevcEncoder::setBitrate(std::int64_t bitsPerSecond) {
    const std::int64_t bits = clampBits(bitsPerSecond);
    // Asking for the current rate cancels a waiting change. Going from 10 to 5 and back to 10
    // Mbit/s between two pictures thus spares VA-API a reopening.
    if (bits == impl_->settings.bitsPerSecond) {
        impl_->pendingBits.reset();
    } else {
        impl_->pendingBits = bits;
    }
}

Result<void, EncoderError> HevcEncoder::encode(const PicturePtr& picture, std::int64_t pts,
                                               bool forceKeyframe, std::vector<EncodedFrame>& out) {
    if (!picture || picture->width() != width() || picture->height() != height()) {
        return fail(EncoderError::badSettings);
    }
    auto applied = impl_->applyBitrate(out);
    // Tested before the result of the rate change, so a failed reopening is reported as
    // unavailable, now and on later calls. Frames drained from the old stream are in out even when
    // an error is returned.
    if (!impl_->open()) return fail(EncoderError::unavailable);
    if (!applied) return applied;
    auto sent = impl_->submit(picture, pts, forceKeyframe, out);
    if (!sent) return sent;
    // x265 has already appended its frames in submit(); libavcodec's packets have to be fetched
    // separately.
    if (impl_->ctx) impl_->collect(out);
    return {};
}

Result<void, EncoderError> HevcEncoder::flush(std::vector<EncodedFrame>& out) {
    return impl_->drain(out);
}

}  // namespace kv::codec
