#include "platform/codec/x265_stream.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>
#include <x265.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "platform/codec/annexb.h"
#include "platform/codec/picture.h"
#include "platform/codec/rate_control.h"
#include "platform/runtime/cpus.h"

// libx265's pool workers lower their own priority by ten as they start (nice(10) first thing in
// the worker's main), and an unprivileged process can never take that back: on a busy computer
// the stream then gets a CPU only when no ordinary program wants it. The program answers that
// call itself for callers inside libx265, which leaves the worker at the program's own priority;
// every other caller gets the C library's. Found before the C library's because the executable
// defines it (libx265 asks for it by name, so the link exports it).
extern "C" __attribute__((visibility("default"))) int nice(int increment) noexcept {
    Dl_info caller{};
    if (dladdr(__builtin_return_address(0), &caller) != 0 && caller.dli_fname != nullptr) {
        const char* slash = std::strrchr(caller.dli_fname, '/');
        const char* file = slash ? slash + 1 : caller.dli_fname;
        if (std::strncmp(file, "libx265.so", 10) == 0) {
            errno = 0;
            return getpriority(PRIO_PROCESS, 0);
        }
    }
    using Nice = int (*)(int);
    static const auto next = reinterpret_cast<Nice>(dlsym(RTLD_NEXT, "nice"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(increment);
}

namespace kv::codec {

namespace {

// Coding-block side: the ultrafast preset's, set here because the pool is sized from it.
constexpr int kBlockSide = 32;

}  // namespace

int x265Workers(int width, int height, int cpus) {
    const int columns = (std::max(width, 1) + kBlockSide - 1) / kBlockSide;
    const int rows = (std::max(height, 1) + kBlockSide - 1) / kBlockSide;
    const int inWork = std::min(rows, (columns + 1) / 2);
    return std::max(1, std::min(cpus, inWork));
}

std::int64_t peakBitsPerSecond(const EncoderSettings& s) {
    const double factor = std::isfinite(s.peakFactor) ? std::clamp(s.peakFactor, 1.0, 4.0) : 1.5;
    return static_cast<std::int64_t>(static_cast<double>(s.bitsPerSecond) * factor);
}

namespace {

struct ParamFree {
    void operator()(x265_param* p) const { x265_param_free(p); }
};
struct EncoderClose {
    void operator()(x265_encoder* e) const { x265_encoder_close(e); }
};

double peak(const EncoderSettings& s) { return double(peakBitsPerSecond(s)); }

void appendNals(const x265_nal* nals, std::uint32_t count, Bytes& out) {
    for (std::uint32_t i = 0; i < count; ++i)
        appendAnnexBAsLengthPrefixed(out, ByteView(nals[i].payload, nals[i].sizeBytes));
}

}  // namespace

struct X265Stream::Impl {
    std::unique_ptr<x265_param, ParamFree> param{x265_param_alloc()};
    std::unique_ptr<x265_encoder, EncoderClose> encoder;
    bool flushed = false;
    bool failed = false;
    int framesIn = 0;
    std::int64_t inside = 0;       // pictures taken that have not come out
    int framesSinceKeyframe = -1;  // the first frame is a keyframe
    int keyframeMax = 0;
    std::optional<RateControl> rate;
    std::shared_ptr<PacketPool> packets;

    // What a stream takes from its settings; the rest is the encoder's.
    void begin(const EncoderSettings& s) {
        framesSinceKeyframe = -1;
        keyframeMax = s.keyframeInterval > 0
                          ? static_cast<int>(std::min<std::int64_t>(s.keyframeInterval, INT_MAX))
                          : 0;
        rate.emplace(double(s.bitsPerSecond), peak(s), s.fps);
        packets = s.packets;
    }

    bool collect(int r, x265_nal* nals, std::uint32_t count, const x265_picture& pic,
                 std::vector<EncodedFrame>& out) {
        if (r < 0) return false;
        if (r == 0 || count == 0) return true;
        EncodedFrame frame;
        frame.keyframe = pic.sliceType == X265_TYPE_IDR;
        frame.pts = pic.pts;
        if (packets) frame.data = packets->acquire();
        appendNals(nals, count, frame.data);
        out.push_back(std::move(frame));
        return true;
    }
};

X265Stream::X265Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X265Stream::~X265Stream() = default;

std::unique_ptr<X265Stream> X265Stream::open(const EncoderSettings& s) {
    auto impl = std::make_unique<Impl>();
    impl->begin(s);
    x265_param* p = impl->param.get();
    if (!p || x265_param_default_preset(p, "ultrafast", "zerolatency") < 0) return nullptr;
    p->logLevel = X265_LOG_ERROR;
    p->sourceWidth = s.width;
    p->sourceHeight = s.height;
    p->fpsNum = static_cast<std::uint32_t>(s.fps);
    p->fpsDenom = 1;
    p->internalCsp = X265_CSP_I420;
    p->internalBitDepth = 8;
    // One frame in, the same frame out: no reordering, look-ahead or frame threads; the workers
    // of one pool spread each frame over its rows.
    p->bframes = 0;
    p->maxCUSize = static_cast<std::uint32_t>(kBlockSide);
    p->lookaheadDepth = 0;
    p->frameNumThreads = 1;
    p->bOpenGOP = 0;
    p->scenecutThreshold = 0;
    p->keyframeMin = 1;
    // Keyframes are placed by encode(), by the count of the stream's own interval: an encoder
    // started again for another stream takes that stream's interval.
    p->keyframeMax = -1;
    p->bRepeatHeaders = 0;
    p->bEnableAccessUnitDelimiters = 0;
    p->bEmitHRDSEI = 0;
    p->bEmitInfoSEI = 0;
    p->bEnablePsnr = 0;
    p->bEnableSsim = 0;
    // The pool follows the CPUs this process may use, not the machine's, and the stream's size:
    // a worker more than a picture has rows in work would only wait.
    const std::string pools = std::to_string(x265Workers(s.width, s.height, usableCpus()));
    if (x265_param_parse(p, "pools", pools.c_str()) != 0) return nullptr;
    // Our own rate control picks every frame's quantizer: libx265's cannot take a new rate on a
    // running stream (its reconfiguration leaves the rate control as it was).
    p->rc.rateControlMode = X265_RC_CQP;
    p->rc.qp = 30;
    p->rc.aqMode = X265_AQ_NONE;
    p->vui.bEnableVideoSignalTypePresentFlag = 1;
    p->vui.videoFormat = 5;  // unspecified
    p->vui.bEnableVideoFullRangeFlag = 0;
    p->vui.bEnableColorDescriptionPresentFlag = 1;
    p->vui.colorPrimaries = kColorPrimaries;
    p->vui.transferCharacteristics = kTransferCharacteristics;
    p->vui.matrixCoeffs = kMatrixCoefficients;
    if (x265_param_apply_profile(p, "main") != 0) return nullptr;

    impl->encoder.reset(x265_encoder_open(p));
    if (!impl->encoder) return nullptr;
    // libx265 pins its workers to a whole NUMA node; keep them inside the process's CPUs.
    restoreThreadAffinity();
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    if (x265_encoder_headers(impl->encoder.get(), &nals, &count) < 0) return nullptr;
    std::unique_ptr<X265Stream> stream(new X265Stream(std::move(impl)));
    for (std::uint32_t i = 0; i < count; ++i) {
        const ByteView nal(nals[i].payload, nals[i].sizeBytes);
        auto sets = parameterSetsFromAnnexB(nal);
        for (auto& set : sets) stream->parameterSets_.push_back(std::move(set));
    }
    if (stream->parameterSets_.size() != 3) return nullptr;
    return stream;
}

bool X265Stream::encode(const Picture& picture, std::int64_t pts, bool forceKeyframe,
                        std::vector<EncodedFrame>& out) {
    if (impl_->flushed) return false;
    x265_picture in;
    x265_picture_init(impl_->param.get(), &in);
    for (int i = 0; i < 3; ++i) {
        in.planes[i] = const_cast<std::uint8_t*>(picture.plane(i));
        in.stride[i] = picture.stride(i);
    }
    in.bitDepth = 8;
    in.colorSpace = X265_CSP_I420;
    in.pts = pts;
    const bool keyframe =
        forceKeyframe || impl_->framesSinceKeyframe < 0 ||
        (impl_->keyframeMax > 0 && impl_->framesSinceKeyframe + 1 >= impl_->keyframeMax);
    // An IDR: no picture after it refers to one before it, in this stream or an earlier one.
    in.sliceType = keyframe ? X265_TYPE_IDR : X265_TYPE_AUTO;
    const int qp = impl_->rate->nextQp(keyframe);
    in.forceqp = qp + 1;  // libx265 takes the quantizer plus one, 0 meaning its own choice
    x265_picture pic;
    x265_picture_init(impl_->param.get(), &pic);
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    const int r = x265_encoder_encode(impl_->encoder.get(), &nals, &count, &in, &pic);
    if (r < 0)
        impl_->failed = true;
    else
        impl_->inside += 1 - r;
    // Workers set their node affinity when they first run; catch the late ones too.
    if (impl_->framesIn < 2) {
        ++impl_->framesIn;
        restoreThreadAffinity();
    }
    const std::size_t before = out.size();
    if (!impl_->collect(r, nals, count, pic, out)) return false;
    for (std::size_t i = before; i < out.size(); ++i) {
        impl_->rate->frameDone(qp, out[i].keyframe, std::int64_t(out[i].data.size()) * 8);
        impl_->framesSinceKeyframe = out[i].keyframe ? 0 : impl_->framesSinceKeyframe + 1;
    }
    return true;
}

bool X265Stream::flush(std::vector<EncodedFrame>& out) {
    if (impl_->flushed) return true;
    impl_->flushed = true;
    for (;;) {
        x265_picture pic;
        x265_picture_init(impl_->param.get(), &pic);
        x265_nal* nals = nullptr;
        std::uint32_t count = 0;
        const int r = x265_encoder_encode(impl_->encoder.get(), &nals, &count, nullptr, &pic);
        if (r <= 0) return r == 0;
        if (!impl_->collect(r, nals, count, pic, out)) return false;
    }
}

bool X265Stream::setBitrate(const EncoderSettings& settings) {
    impl_->rate->setRate(double(settings.bitsPerSecond), peak(settings));
    return true;
}

bool X265Stream::restartable() const {
    return !impl_->flushed && !impl_->failed && impl_->inside == 0;
}

void X265Stream::restart(const EncoderSettings& settings) { impl_->begin(settings); }

}  // namespace kv::codec
