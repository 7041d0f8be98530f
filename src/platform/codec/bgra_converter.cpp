#include "platform/codec/bgra_converter.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace kv::codec {

namespace {

struct SwsFree {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;

// Full-range RGB in, BT.709 video range out, as the encoder's colour description says.
SwsPtr makeContext(int srcW, int srcH, int dstW, int dstH, int threads) {
    SwsPtr ctx(sws_alloc_context());
    if (!ctx) return nullptr;
    const int flags = SWS_BILINEAR;
    av_opt_set_int(ctx.get(), "srcw", srcW, 0);
    av_opt_set_int(ctx.get(), "srch", srcH, 0);
    av_opt_set_int(ctx.get(), "src_format", AV_PIX_FMT_BGRA, 0);
    av_opt_set_int(ctx.get(), "dstw", dstW, 0);
    av_opt_set_int(ctx.get(), "dsth", dstH, 0);
    av_opt_set_int(ctx.get(), "dst_format", AV_PIX_FMT_YUV420P, 0);
    av_opt_set_int(ctx.get(), "sws_flags", flags, 0);
    av_opt_set_int(ctx.get(), "threads", threads, 0);
    if (sws_init_context(ctx.get(), nullptr, nullptr) < 0) return nullptr;
    sws_setColorspaceDetails(ctx.get(), sws_getCoefficients(SWS_CS_DEFAULT), 1,
                             sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
    return ctx;
}

// libswscale's frame interface allocates new planes for a frame without buffers, and copies a
// source without them: wrap memory that is not ours to free.
AVBufferRef* borrow(const std::uint8_t* data, std::size_t size) {
    return av_buffer_create(
        const_cast<std::uint8_t*>(data), size, [](void*, std::uint8_t*) {}, nullptr, 0);
}

// A small fixed pool: run(n, f) calls f(0..n-1) spread over the workers and the caller.
class Workers {
  public:
    explicit Workers(int count) {
        for (int i = 0; i < count; ++i) threads_.emplace_back([this] { loop(); });
    }
    ~Workers() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }
    int count() const { return static_cast<int>(threads_.size()); }

    void run(int n, const std::function<void(int worker, int index)>& f) {
        if (threads_.empty() || n <= 1) {
            for (int i = 0; i < n; ++i) f(0, i);
            return;
        }
        std::unique_lock lock(mutex_);
        job_ = &f;
        next_ = 0;
        total_ = n;
        done_ = 0;
        ++generation_;
        lock.unlock();
        wake_.notify_all();
        work(0);
        lock.lock();
        finished_.wait(lock, [&] { return done_ == total_; });
        job_ = nullptr;
    }

  private:
    void loop() {
        const int self = ++registered_;
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
            if (quit_) return;
            seen = generation_;
            lock.unlock();
            work(self);
            lock.lock();
        }
    }
    void work(int worker) {
        for (;;) {
            int index;
            const std::function<void(int, int)>* job;
            {
                std::lock_guard lock(mutex_);
                if (!job_ || next_ >= total_) return;
                index = next_++;
                job = job_;
            }
            (*job)(worker, index);
            std::lock_guard lock(mutex_);
            if (++done_ == total_) finished_.notify_one();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    const std::function<void(int, int)>* job_ = nullptr;
    int next_ = 0;
    int total_ = 0;
    int done_ = 0;
    std::uint64_t generation_ = 0;
    std::atomic<int> registered_{0};
    bool quit_ = false;
};

}  // namespace

struct BgraConverter::Impl {
    int threads;
    Workers workers;
    // Same-size band contexts, per worker: one for full bands, one for a shorter last band.
    int bandWidth = 0;
    int lastBandRows = 0;
    std::vector<SwsPtr> full;
    std::vector<SwsPtr> last;
    // Scaling context and its sizes.
    SwsPtr scaler;
    int scaleSrcW = 0, scaleSrcH = 0, scaleDstW = 0, scaleDstH = 0;

    explicit Impl(int n) : threads(n), workers(n - 1) {}

    bool prepareBands(int width, int lastRows) {
        if (bandWidth == width && lastBandRows == lastRows && !full.empty()) return true;
        full.clear();
        last.clear();
        bandWidth = 0;
        for (int i = 0; i < threads; ++i) {
            full.push_back(makeContext(width, Picture::kBandRows, width, Picture::kBandRows, 1));
            last.push_back(lastRows ? makeContext(width, lastRows, width, lastRows, 1) : nullptr);
            if (!full.back() || (lastRows && !last.back())) return false;
        }
        bandWidth = width;
        lastBandRows = lastRows;
        return true;
    }

    bool sameSize(const BgraView& s, std::uint64_t sourceId,
                  std::span<const std::uint64_t> versions, Picture& t) {
        const int bands = static_cast<int>(t.bandVersions.size());
        const int lastRows = t.height() % Picture::kBandRows;
        if (!prepareBands(t.width(), lastRows)) return false;
        const bool known = t.sourceId == sourceId && sourceId != 0 &&
                           versions.size() == static_cast<std::size_t>(bands);
        std::vector<int> dirty;
        dirty.reserve(bands);
        for (int b = 0; b < bands; ++b) {
            if (!known || t.bandVersions[b] != versions[b]) dirty.push_back(b);
        }
        workers.run(static_cast<int>(dirty.size()), [&](int worker, int index) {
            const int band = dirty[index];
            const int y = band * Picture::kBandRows;
            const bool isLast = lastRows && band == bands - 1;
            SwsContext* ctx = isLast ? last[worker].get() : full[worker].get();
            const std::uint8_t* src[4] = {s.data + s.stride * y, nullptr, nullptr, nullptr};
            const int srcStride[4] = {static_cast<int>(s.stride), 0, 0, 0};
            std::uint8_t* dst[4] = {t.plane(0) + static_cast<std::ptrdiff_t>(t.stride(0)) * y,
                                    t.plane(1) + static_cast<std::ptrdiff_t>(t.stride(1)) * (y / 2),
                                    t.plane(2) + static_cast<std::ptrdiff_t>(t.stride(2)) * (y / 2),
                                    nullptr};
            const int dstStride[4] = {t.stride(0), t.stride(1), t.stride(2), 0};
            sws_scale(ctx, src, srcStride, 0, isLast ? lastRows : Picture::kBandRows, dst,
                      dstStride);
        });
        const bool tracked = sourceId != 0 && versions.size() == static_cast<std::size_t>(bands);
        t.sourceId = tracked ? sourceId : 0;
        for (int b = 0; b < bands; ++b) t.bandVersions[b] = tracked ? versions[b] : 0;
        return true;
    }

    bool scaled(const BgraView& s, Picture& t) {
        if (!scaler || scaleSrcW != s.width || scaleSrcH != s.height || scaleDstW != t.width() ||
            scaleDstH != t.height()) {
            scaler = makeContext(s.width, s.height, t.width(), t.height(), threads);
            if (!scaler) return false;
            scaleSrcW = s.width;
            scaleSrcH = s.height;
            scaleDstW = t.width();
            scaleDstH = t.height();
        }
        // sws_scale_frame is the entry point that spreads the work over the context's threads.
        AVFrame* in = av_frame_alloc();
        AVFrame* out = av_frame_alloc();
        if (!in || !out) {
            av_frame_free(&in);
            av_frame_free(&out);
            return false;
        }
        in->format = AV_PIX_FMT_BGRA;
        in->width = s.width;
        in->height = s.height;
        in->data[0] = const_cast<std::uint8_t*>(s.data);
        in->linesize[0] = static_cast<int>(s.stride);
        in->buf[0] = borrow(s.data, static_cast<std::size_t>(s.stride) * s.height);
        out->format = AV_PIX_FMT_YUV420P;
        out->width = t.width();
        out->height = t.height();
        for (int i = 0; i < 3; ++i) {
            out->data[i] = t.plane(i);
            out->linesize[i] = t.stride(i);
        }
        const std::uint8_t* end =
            t.plane(2) + static_cast<std::ptrdiff_t>(t.stride(2)) * (t.height() / 2);
        out->buf[0] = borrow(t.plane(0), static_cast<std::size_t>(end - t.plane(0)));
        if (!in->buf[0] || !out->buf[0]) {
            av_frame_free(&in);
            av_frame_free(&out);
            return false;
        }
        const int r = sws_scale_frame(scaler.get(), out, in);
        av_frame_free(&in);
        av_frame_free(&out);
        t.sourceId = 0;
        std::fill(t.bandVersions.begin(), t.bandVersions.end(), 0);
        return r >= 0;
    }
};

BgraConverter::BgraConverter(int threads) {
    if (threads <= 0) {
        const int cores = static_cast<int>(std::thread::hardware_concurrency());
        // Leave most cores to the encoder, which runs at the same time on the next frame.
        threads = std::clamp(cores / 3, 1, 4);
    }
    impl_ = std::make_unique<Impl>(threads);
}

BgraConverter::~BgraConverter() = default;

int BgraConverter::threads() const { return impl_->threads; }

bool BgraConverter::convert(const BgraView& source, std::uint64_t sourceId,
                            std::span<const std::uint64_t> bandVersions, Picture& target) {
    if (!source.data || source.width < 2 || source.height < 2 || source.stride < source.width * 4 ||
        target.width() < 2 || target.height() < 2) {
        return false;
    }
    if (source.width == target.width() && source.height == target.height()) {
        return impl_->sameSize(source, sourceId, bandVersions, target);
    }
    return impl_->scaled(source, target);
}

}  // namespace kv::codec
