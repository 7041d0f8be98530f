/*
 * Turns BGRA pixels into YUV 4:2:0 pictures by one of two paths, chosen by size. When the sizes
 * match, the source id and band versions stored in the target picture tell which bands are stale;
 * neighbouring stale bands are merged into runs, and a small thread pool converts the runs with
 * libyuv. When they differ, a cached libswscale context scales the whole frame and clears those
 * tags, so the next same-size conversion starts afresh. The pool and the scaler belong to the
 * converter and serve one convert call at a time.
 */
#include "platform/codec/bgra_converter.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <libyuv/convert_from_argb.h>

#include "platform/runtime/cpus.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace kv::codec {

namespace {

// Bands handed to libyuv in one call, so a full frame still spreads over the workers.
constexpr int kBandsPerRun = 8;

struct SwsFree {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;

// Full-range RGB in, video range out with the matrix the stream signals (BT.601, as libyuv's
// converter uses for the same-size path).
SwsPtr makeContext(int srcW, int srcH, int dstW, int dstH, int threads) {
    SwsPtr ctx(sws_alloc_context());
    if (!ctx) return nullptr;
    const int flags = SWS_BILINEAR;
    // The options have to be set before sws_init_context, which builds the scaler from them.
    av_opt_set_int(ctx.get(), "srcw", srcW, 0);
    av_opt_set_int(ctx.get(), "srch", srcH, 0);
    av_opt_set_int(ctx.get(), "src_format", AV_PIX_FMT_BGRA, 0);
    av_opt_set_int(ctx.get(), "dstw", dstW, 0);
    av_opt_set_int(ctx.get(), "dsth", dstH, 0);
    av_opt_set_int(ctx.get(), "dst_format", AV_PIX_FMT_YUV420P, 0);
    av_opt_set_int(ctx.get(), "sws_flags", flags, 0);
    av_opt_set_int(ctx.get(), "threads", threads, 0);
    if (sws_init_context(ctx.get(), nullptr, nullptr) < 0) return nullptr;
    // The 1 and the first 0 are the range flags: full for the source, limited for the target. The
    // last three values are neutral brightness, contrast and saturation, with 1 << 16 meaning 1.0
    // in 16.16 fixed point.
    sws_setColorspaceDetails(ctx.get(), sws_getCoefficients(SWS_CS_DEFAULT), 1,
                             sws_getCoefficients(SWS_CS_ITU601), 0, 0, 1 << 16, 1 << 16);
    return ctx;
}

// libswscale's frame interface allocates new planes for a frame without buffers, and copies a
// source without them: wrap memory that is not ours to free.
AVBufferRef* borrow(const std::uint8_t* data, std::size_t size) {
    // The empty callback leaves the pixels alone when the last reference goes, so the memory must
    // outlive the frames that hold this buffer.
    return av_buffer_create(
        const_cast<std::uint8_t*>(data), size, [](void*, std::uint8_t*) {}, nullptr, 0);
}

// A small fixed pool: run(n, f) calls f(0..n-1) spread over the workers and the caller.
class Workers {
  public:
    explicit Workers(int count) {
        // Threads start in the body, not the initializer list, because loop() uses members
        // declared after threads_.
        for (int i = 0; i < count; ++i) threads_.emplace_back([this] { loop(); });
    }
    ~Workers() {
        {
            // Setting quit_ under the mutex keeps a worker that has just tested its wait condition
            // from missing the wake-up.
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
        // One run at a time: a second would overwrite these fields. next_ counts the indexes
        // handed out, done_ the calls that have ended.
        job_ = &f;
        next_ = 0;
        total_ = n;
        done_ = 0;
        ++generation_;
        lock.unlock();
        wake_.notify_all();
        work(0);
        lock.lock();
        // Workers hold only a pointer to f, so run may not return while a call is still going,
        // even when no index is left to hand out.
        finished_.wait(lock, [&] { return done_ == total_; });
        job_ = nullptr;
    }

  private:
    void loop() {
        // Ids start at 1, as 0 is the thread that calls run.
        const int self = ++registered_;
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            // The generation number lets a worker that was busy during the notification still
            // notice the new job, and keeps it from waking again for one it has seen.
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
                // A worker that wakes late finds no job or no index left and goes back to waiting;
                // if a newer job is already set, it helps with that one.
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
    // Scaling context and its sizes.
    SwsPtr scaler;
    int scaleSrcW = 0, scaleSrcH = 0, scaleDstW = 0, scaleDstH = 0;

    // The calling thread takes a share of the work, so n threads need n - 1 workers. n must be at
    // least 1, which the BgraConverter constructor ensures.
    explicit Impl(int n) : threads(n), workers(n - 1) {}

    bool sameSize(const BgraView& s, std::uint64_t sourceId,
                  std::span<const std::uint64_t> versions, Picture& t) {
        const int bands = static_cast<int>(t.bandVersions.size());
        // Versions can be compared only for the same source buffer. An id of 0 or a version list
        // of another length counts as unknown, and then every band is converted.
        const bool known = t.sourceId == sourceId && sourceId != 0 &&
                           versions.size() == static_cast<std::size_t>(bands);
        std::vector<int> dirty;
        dirty.reserve(bands);
        for (int b = 0; b < bands; ++b) {
            if (!known || t.bandVersions[b] != versions[b]) dirty.push_back(b);
        }
        // Runs of neighbouring dirty bands go to libyuv as one call: fewer, longer rows of SIMD.
        struct Run {
            int first, count;
        };
        std::vector<Run> runs;
        for (int b : dirty) {
            // Dirty bands 0 to 9 and 12 become the runs {0, 8}, {8, 2} and {12, 1}: the cap starts
            // the second run and the gap the third.
            if (!runs.empty() && runs.back().first + runs.back().count == b &&
                runs.back().count < kBandsPerRun) {
                ++runs.back().count;
            } else {
                runs.push_back({b, 1});
            }
        }
        workers.run(static_cast<int>(runs.size()), [&](int, int index) {
            const Run run = runs[index];
            const int y = run.first * Picture::kBandRows;
            // The last band can be shorter than kBandRows, so the end is clipped to the picture's
            // height. The chroma planes below start at row y / 2, which relies on y being even.
            const int rows = std::min(t.height(), (run.first + run.count) * Picture::kBandRows) - y;
            libyuv::ARGBToI420(
                s.data + s.stride * y, static_cast<int>(s.stride),
                t.plane(0) + static_cast<std::ptrdiff_t>(t.stride(0)) * y, t.stride(0),
                t.plane(1) + static_cast<std::ptrdiff_t>(t.stride(1)) * (y / 2), t.stride(1),
                t.plane(2) + static_cast<std::ptrdiff_t>(t.stride(2)) * (y / 2), t.stride(2),
                t.width(), rows);
        });
        // The tags are written only after run has returned, when the bands hold the new content.
        // Without usable versions they go to 0, which forces a full conversion next time.
        const bool tracked = sourceId != 0 && versions.size() == static_cast<std::size_t>(bands);
        t.sourceId = tracked ? sourceId : 0;
        for (int b = 0; b < bands; ++b) t.bandVersions[b] = tracked ? versions[b] : 0;
        return true;
    }

    bool scaled(const BgraView& s, Picture& t) {
        // A failed makeContext leaves scaler null, so the next call tries again whatever the saved
        // sizes say. That return comes before the picture is touched, so its tags still hold.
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
        // The borrowed buffer runs from the start of plane 0 to the end of plane 2, so the planes
        // must lie in that order in one block.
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
        // Cleared even when scaling failed, because the planes may be partly overwritten by then.
        t.sourceId = 0;
        std::fill(t.bandVersions.begin(), t.bandVersions.end(), 0);
        return r >= 0;
    }
};

BgraConverter::BgraConverter(int threads) {
    // A positive count is taken as it is. Otherwise 7 usable CPUs give 7 / 4 = 1 thread, and 8 or
    // more give 2.
    if (threads <= 0) {
        // The conversion runs at memory speed: a second thread helps on a large change, more
        // would only take cores from the encoder, which works on the previous frame meanwhile.
        threads = std::clamp(usableCpus() / 4, 1, 2);
    }
    impl_ = std::make_unique<Impl>(threads);
}

// Defined here because destroying impl_ needs the complete Impl, which the header only declares.
BgraConverter::~BgraConverter() = default;

int BgraConverter::threads() const { return impl_->threads; }

bool BgraConverter::convert(const BgraView& source, std::uint64_t sourceId,
                            std::span<const std::uint64_t> bandVersions, Picture& target) {
    // The stride test also refuses negative strides, that is, images stored bottom-up.
    if (!source.data || source.width < 2 || source.height < 2 || source.stride < source.width * 4 ||
        target.width() < 2 || target.height() < 2) {
        return false;
    }
    if (source.width == target.width() && source.height == target.height()) {
        return impl_->sameSize(source, sourceId, bandVersions, target);
    }
    // sourceId and bandVersions play no part here.
    return impl_->scaled(source, target);
}

}  // namespace kv::codec
