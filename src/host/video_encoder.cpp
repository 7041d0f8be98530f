#include "host/video_encoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

namespace kv {

namespace {

constexpr double kDefaultMbps = 10;
constexpr std::int64_t kMaxKeyframeIntervalSeconds = 24 * 3600;

std::int64_t bitsFromMbps(double mbps) {
    // Clamped before the conversion: a huge double does not fit an integer.
    const double bits = std::clamp(mbps * 1e6, 0.0, 1e12);
    return static_cast<std::int64_t>(bits);
}

std::uint64_t micros(MonoTime t) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
    return us.count() > 0 ? static_cast<std::uint64_t>(us.count()) : 0;
}

}  // namespace

struct VideoEncoder::State {
    struct Job {
        codec::PicturePtr picture;
        std::uint64_t timestamp = 0;
        bool keyframe = false;
    };

    std::mutex lock;
    bool forceKeyframe = true;  // the first frame is a keyframe
    std::optional<Job> pending;
    std::optional<std::int64_t> bitrate;
    bool draining = false;
    std::atomic<bool> invalid{false};
    // Pacing: when the picture being encoded started, and how long one takes.
    std::optional<MonoTime> busySince;
    EncodeTimeEstimate encodeTime;
    std::function<void()> onReady;
    const Clock* clock = nullptr;

    // Used only on the encoder's queue.
    std::unique_ptr<codec::HevcEncoder> encoder;
    std::shared_ptr<EncoderPool> encoders;  // where encoder goes back to; null: closed
    OutputHandler onOutput;
    std::shared_ptr<codec::PacketPool> packets;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<codec::EncodedFrame> out;

    // Encodes waiting pictures until the slot is empty.
    void drain() {
        for (;;) {
            Job job;
            std::optional<std::int64_t> bits;
            std::function<void()> ready;
            bool idle = false;
            {
                std::lock_guard guard(lock);
                if (!pending || invalid) {
                    draining = false;
                    if (invalid) {
                        release();
                        return;
                    }
                    idle = true;
                } else {
                    job = std::move(*pending);
                    pending.reset();
                    bits = std::exchange(bitrate, std::nullopt);
                    busySince = clock->monotonicNow();
                }
                ready = onReady;
            }
            // Told outside the lock: the capture asks readyAt() again from its own queue.
            if (ready) ready();
            if (idle) return;
            encodeOne(job, bits);
            std::lock_guard guard(lock);
            const Duration took = clock->monotonicNow() - *busySince;
            encodeTime.add(took, job.keyframe);
            busySince.reset();
        }
    }

    void encodeOne(const Job& job, std::optional<std::int64_t> bits) {
        if (!encoder) return;
        if (bits) encoder->setBitrate(*bits);
        recycle();
        // A refused picture is dropped without a word, as is an encoder failure: the next
        // keyframe request recovers the stream.
        if (!encoder->encode(job.picture, static_cast<std::int64_t>(job.timestamp), job.keyframe,
                             out)) {
            recycle();
            return;
        }
        deliver();
    }

    void deliver() {
        for (auto& f : out) {
            if (invalid) break;  // the encoder is gone: late output is dropped
            std::optional<VideoFormat> format;
            if (f.keyframe) format = VideoFormat{width, height, encoder->parameterSets()};
            VideoFrame frame{f.keyframe, static_cast<std::uint64_t>(f.pts), std::move(f.data)};
            if (onOutput) onOutput(format, frame);
            f.data = std::move(frame.data);
        }
        recycle();
    }

    // Lets go of the codec once its stream is over: back to the pool, which begins the next
    // stream on it afresh, or closed.
    void release() {
        if (encoder && encoders) encoders->giveBack(std::move(encoder));
        encoder.reset();
    }

    // Gives the buffers of the frames in out back to the pool.
    void recycle() {
        if (packets)
            for (auto& f : out) packets->release(std::move(f.data));
        out.clear();
    }
};

Result<std::unique_ptr<VideoEncoder>, StreamError> VideoEncoder::create(
    Scheduler& scheduler, std::int64_t width, std::int64_t height, std::int64_t fps,
    std::int64_t keyframeIntervalSeconds, OutputHandler onOutput, double bitrateMbps,
    Options options) {
    if (width < codec::EncoderSettings::kMinSide || height < codec::EncoderSettings::kMinSide ||
        width > codec::EncoderSettings::kMaxSide || height > codec::EncoderSettings::kMaxSide) {
        return fail(StreamError::encoder);
    }
    codec::EncoderSettings settings;
    settings.width = static_cast<int>(width);
    settings.height = static_cast<int>(height);
    settings.fps =
        static_cast<int>(std::clamp<std::int64_t>(fps, 1, codec::EncoderSettings::kMaxFps));
    settings.keyframeInterval =
        settings.fps *
        std::clamp<std::int64_t>(keyframeIntervalSeconds, 0, kMaxKeyframeIntervalSeconds);
    settings.bitsPerSecond =
        bitsFromMbps(std::isfinite(bitrateMbps) && bitrateMbps > 0 ? bitrateMbps : kDefaultMbps);
    settings.peakFactor = 1.5;
    settings.backend = options.backend;
    settings.packets = options.packets;
    auto opened =
        options.encoders ? options.encoders->take(settings) : codec::HevcEncoder::open(settings);
    if (!opened) return fail(StreamError::encoder);

    auto state = std::make_shared<State>();
    state->clock = &scheduler.clock();
    state->encoder = std::move(*opened);
    state->onOutput = std::move(onOutput);
    state->packets = std::move(options.packets);
    state->encoders = std::move(options.encoders);
    state->width = width;
    state->height = height;
    std::string name = state->encoder->backendName();
    return std::unique_ptr<VideoEncoder>(
        new VideoEncoder(scheduler.makeSerialQueue("korvaline.encoder"), std::move(state), width,
                         height, std::move(name)));
}

VideoEncoder::VideoEncoder(std::shared_ptr<Queue> queue, std::shared_ptr<State> state,
                           std::int64_t width, std::int64_t height, std::string backendName)
    : queue_(std::move(queue)),
      state_(std::move(state)),
      width_(width),
      height_(height),
      backendName_(std::move(backendName)) {}

MonoTime VideoEncoder::readyAt() const {
    std::lock_guard guard(state_->lock);
    // A picture already waiting is encoded next and a newer one would replace it: the next
    // capture is for the frame after it, timed once the encoder takes it.
    if (state_->pending) return MonoTime::max();
    if (!state_->busySince) return MonoTime::min();
    // Nothing timed yet (the first frame is a keyframe, and pays for the start-up): wait until
    // this one is done rather than capture pictures that would only replace each other.
    if (state_->encodeTime.value() == Duration::zero()) return MonoTime::max();
    return *state_->busySince + state_->encodeTime.value();
}

void VideoEncoder::setReadyHandler(std::function<void()> handler) {
    std::lock_guard guard(state_->lock);
    state_->onReady = std::move(handler);
}

Duration VideoEncoder::frameTime() const {
    std::lock_guard guard(state_->lock);
    return state_->encodeTime.value();
}

VideoEncoder::~VideoEncoder() {
    {
        std::lock_guard guard(state_->lock);
        state_->invalid = true;
        state_->pending.reset();
        state_->onReady = nullptr;
    }
    // Release the codec on its own thread, after a frame it may be encoding right now.
    queue_->post([state = state_] { state->release(); });
}

bool VideoEncoder::isValid() const { return !state_->invalid; }

void VideoEncoder::forceKeyframe() {
    std::lock_guard guard(state_->lock);
    state_->forceKeyframe = true;
}

void VideoEncoder::setBitrate(double mbps) {
    if (!std::isfinite(mbps) || mbps <= 0) return;
    std::lock_guard guard(state_->lock);
    if (state_->invalid) return;
    state_->bitrate = bitsFromMbps(mbps);
}

void VideoEncoder::encode(codec::PicturePtr picture, MonoTime presentationTime) {
    if (!picture) return;
    bool post = false;
    {
        std::lock_guard guard(state_->lock);
        if (state_->invalid) return;
        // Cleared whether or not this picture gets encoded; a replaced picture's request moves on.
        bool keyframe = std::exchange(state_->forceKeyframe, false);
        if (state_->pending) keyframe = keyframe || state_->pending->keyframe;
        state_->pending = State::Job{std::move(picture), micros(presentationTime), keyframe};
        post = !std::exchange(state_->draining, true);
    }
    if (post) queue_->post([state = state_] { state->drain(); });
}

void VideoEncoder::invalidate() {
    if (state_->invalid) return;
    if (queue_->isCurrent()) {
        std::lock_guard guard(state_->lock);
        state_->invalid = true;
        state_->pending.reset();
        state_->onReady = nullptr;
        return;
    }
    queue_->runSync([state = state_] {
        std::optional<State::Job> job;
        std::optional<std::int64_t> bits;
        {
            std::lock_guard guard(state->lock);
            job = std::exchange(state->pending, std::nullopt);
            bits = std::exchange(state->bitrate, std::nullopt);
        }
        if (job) state->encodeOne(*job, bits);
        // An encoder that could begin another stream holds no frame, and a flush would end it
        // for good.
        if (state->encoder && !state->encoder->restartable()) {
            state->recycle();
            if (state->encoder->flush(state->out)) state->deliver();
            state->recycle();
        }
        {
            std::lock_guard guard(state->lock);
            state->invalid = true;
            state->onReady = nullptr;
        }
        state->release();
    });
}

}  // namespace kv
