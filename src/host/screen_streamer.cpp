/*
 * Streams the display under the pointer or one application window to a peer, one stream at a time.
 * Starting stops the old stream, wakes the display, finds the source, sets up encoder and capture,
 * and then reports through the done callback. From there each captured picture passes on the
 * capture queue through the congestion check and the adaptation to the encoder, whose output is
 * sent from the encoder's own thread. The pointer's position and image travel beside the video.
 * The public class forwards to a shared Impl that callbacks hold weakly, so late ones find nothing
 * to act on, and a generation number tells outdated start jobs from the current one.
 */
#include "host/screen_streamer.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "host/display_wake.h"
#include "host/encoder_pool.h"
#include "host/stream_adaptation.h"
#include "host/video_encoder.h"
#include "host/window_resizer.h"
#include "platform/capture/cursor_image.h"
#include "platform/capture/display_server.h"
#include "platform/storage/storage.h"
#include "platform/windows/window_system.h"
#include "protocol/messages/control_message.h"
#include "protocol/peer_connection.h"

namespace kv {

namespace {

// Owns a VideoEncoder and passes each call on unchanged, so the streamer needs to know only the
// StreamEncoder interface.
class VideoEncoderAdapter final : public StreamEncoder {
  public:
    explicit VideoEncoderAdapter(std::unique_ptr<VideoEncoder> encoder)
        : encoder_(std::move(encoder)) {}
    std::int64_t width() const override { return encoder_->width(); }
    std::int64_t height() const override { return encoder_->height(); }
    void forceKeyframe() override { encoder_->forceKeyframe(); }
    void setBitrate(double mbps) override { encoder_->setBitrate(mbps); }
    void encode(codec::PicturePtr picture, MonoTime at) override {
        encoder_->encode(std::move(picture), at);
    }
    void invalidate() override { encoder_->invalidate(); }
    MonoTime readyAt() const override { return encoder_->readyAt(); }
    void setReadyHandler(std::function<void()> handler) override {
        encoder_->setReadyHandler(std::move(handler));
    }
    Duration frameTime() const override { return encoder_->frameTime(); }

  private:
    std::unique_ptr<VideoEncoder> encoder_;
};

// The time scale of injected moves: sendCursor subtracts the uptime given to noteInjectedMove from
// this value, so both must come from the same monotonic clock.
double seconds(MonoTime t) { return Seconds(t.time_since_epoch()).count(); }

Rect toRect(const capture::Rect& r) {
    return {static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width),
            static_cast<double>(r.height)};
}

// Only a missing window has its own text. The other errors are listed rather than caught by a
// default, so a compiler can warn when one is added.
std::string captureFailureText(capture::CaptureError error) {
    switch (error) {
        case capture::CaptureError::noWindow:
            return std::string(description(StreamError::noWindow));
        case capture::CaptureError::unavailable:
        case capture::CaptureError::badSettings:
        case capture::CaptureError::failed:
        case capture::CaptureError::layoutChanged:
            break;
    }
    return ScreenStreamer::kCaptureFailedText;
}

// For a capture that was already running. A layout change gets here only when no layout handler is
// set, since captureStopped otherwise restarts instead.
std::string captureStoppedText(capture::CaptureError error) {
    switch (error) {
        case capture::CaptureError::noWindow:
            return "La finestra condivisa è stata chiusa.";
        case capture::CaptureError::unavailable:
        case capture::CaptureError::badSettings:
        case capture::CaptureError::failed:
        case capture::CaptureError::layoutChanged:
            break;
    }
    return "La cattura dello schermo si è interrotta.";
}

}  // namespace

StreamEncoder::Factory StreamEncoder::videoEncoderFactory(Scheduler& scheduler,
                                                          std::shared_ptr<EncoderPool> encoders) {
    // The scheduler is captured by reference and must outlive the factory, while the encoder pool
    // is shared and kept alive by it.
    return [&scheduler, encoders](
               const Params& params,
               OutputHandler onOutput) -> Result<std::unique_ptr<StreamEncoder>, StreamError> {
        VideoEncoder::Options options;
        options.packets = params.packets;
        options.encoders = encoders;
        auto created = VideoEncoder::create(scheduler, params.width, params.height, params.fps,
                                            params.keyframeIntervalSeconds, std::move(onOutput),
                                            params.bitrateMbps, options);
        if (!created) return fail(created.error());
        return std::unique_ptr<StreamEncoder>(
            std::make_unique<VideoEncoderAdapter>(std::move(*created)));
    };
}

// Must be owned by a shared_ptr, because callbacks take weak_from_this(). Fields are grouped by
// the thread or lock that may touch them; crossing from one group to another goes through a queue
// or a lock.
struct ScreenStreamer::Impl : std::enable_shared_from_this<Impl> {
    // Fills in only the factories the host left out. An encoder pool is made just for the default
    // encoder factory, and only if the host brought none.
    explicit Impl(ScreenStreamerHost h) : host(std::move(h)), clock(host.scheduler.clock()) {
        if (!host.makeEncoder) {
            if (!host.encoders) host.encoders = EncoderPool::make(host.scheduler);
            host.makeEncoder = StreamEncoder::videoEncoderFactory(host.scheduler, host.encoders);
        }
        if (!host.makeCapture) {
            // The clock's address is captured instead of this: the factory is stored inside Impl,
            // and a strong reference back would keep Impl alive for good.
            const Clock* c = &clock;
            host.makeCapture = [c](std::shared_ptr<Queue> queue,
                                   const capture::CaptureConfig& cfg) {
                return capture::makeX11ScreenCapture(std::move(queue), *c, cfg);
            };
        }
        statsStart = clock.monotonicNow();
    }

    // Has to be declared before clock, whose initializer reads host.
    ScreenStreamerHost host;
    const Clock& clock;
    // Each queue is a thread, and most sessions never stream: the first stream that needs one
    // makes it, on the main thread, and later streams reuse it. The capture queue is set under
    // `lock` for the entries other threads call; the cursor queue is the main thread's alone.
    std::shared_ptr<Queue> sampleQueue;
    std::shared_ptr<Queue> cursorQueue;

    // ---- settings, any thread ----
    std::atomic<bool> separateCursor{false};
    // Read once while a stream is configured, so a change takes effect at the next start.
    std::atomic<bool> conservativeStart{false};
    // Callbacks are copied under this mutex and called after it is released, so a callback may
    // itself set another one without a deadlock.
    std::mutex callbackMutex;
    std::function<void(double, double)> onStats;
    std::function<void(std::optional<std::string>)> onStopped;
    std::function<void()> onLayoutChanged;

    // ---- guarded by lock ----
    mutable std::mutex lock;
    // Weak, so streaming does not keep a connection alive. Once it is gone, encoded frames are
    // simply not sent.
    std::weak_ptr<PeerConnection> peerRef;
    // Empty while a whole display is streamed, which also turns refreshWindowFrame off.
    std::optional<WindowId> windowID;
    // The streamed rectangle in root-window pixels. Pointer positions are sent relative to it, and
    // it is empty while nothing streams.
    Rect content;
    std::int64_t statsFrames = 0;
    std::int64_t statsBytes = 0;
    MonoTime statsStart{};

    // ---- guarded by movesLock ----
    std::mutex movesLock;
    std::int64_t movesReceived = 0;
    // The last injected position and its uptime in seconds. It is read together with movesReceived
    // under one lock, so the count sent matches the position.
    std::optional<std::pair<Point, double>> movedTo;
    // Set while the server tells pointer changes: then nothing asks, and a change wakes this queue.
    std::shared_ptr<Queue> cursorWakeQueue;

    // ---- cursor reporting (capture or cursor queue, one per stream) ----
    std::mutex cursorLock;
    Point lastCursor{-1, -1};
    // movesReceived starts at 0, so -1 never equals it and the first look of a stream is sent
    // wherever the pointer is.
    std::int64_t lastSentMoves = -1;

    // ---- main thread ----
    std::int64_t generation = 0;
    // Held for as long as the display must stay on; dropping it in stopNow ends that.
    std::unique_ptr<DisplayWake::KeepOn> keepOn;
    // The main thread's handle to the capture. The capture queue has its own in captureStream, so
    // neither thread reads the other's.
    std::shared_ptr<capture::ScreenCapture> stream;
    // Present from the moment a window has been resized until its old frame is restored.
    std::optional<WindowResizer> resizer;
    std::optional<std::int32_t> appPID;
    RepeatingTimer shapeTimer;
    std::optional<std::uint64_t> lastShapeKey;
    // Kept apart from the key because an empty pointer image has none.
    bool lastShapeEmpty = false;
    bool cursorTimerRunning = false;
    bool shapeWatched = false;

    // ---- cursor queue ----
    RepeatingTimer cursorTimer;
    std::unique_ptr<capture::PointerWatch> pointerWatch;
    Duration cursorInterval{};
    // The minimum means that there was no look yet, so the first change is reported at once. The
    // interval is added to this value; subtracting it from the current time would overflow.
    MonoTime lastCursorCheck = MonoTime::min();
    TimerHandle cursorDue;
    bool cursorDuePending = false;
    // Fires when an injected position stops standing in for the server's.
    TimerHandle holdEnd;

    // The pictures and encoded-frame buffers of every stream of this streamer; emptied when a
    // stream ends.
    std::shared_ptr<codec::PicturePool> pictures = std::make_shared<codec::PicturePool>();
    // Shared by successive encoders, so a change of size or tier keeps using the same buffers.
    std::shared_ptr<codec::PacketPool> packets = std::make_shared<codec::PacketPool>();

    // ---- capture queue ----
    std::unique_ptr<StreamEncoder> encoder;
    // The newest picture that had the encoder's size. A still screen brings no other, so keyframes
    // and skipped frames are made from it.
    codec::PicturePtr lastPicture;
    std::optional<StreamAdaptation> adaptation;
    std::shared_ptr<capture::ScreenCapture> captureStream;
    // What the running capture was asked for. applyTier writes each new size into it, and without
    // it no tier can be applied.
    std::optional<capture::CaptureConfig> captureConfig;
    std::int64_t frameCounter = 0;
    bool skippedWhileCongested = false;
    // The encoder's longest gap between keyframes, counted in time while pictures come.
    Duration keyframeInterval{};
    // When the newest keyframe was captured (encoder output thread) or asked for (capture queue).
    std::atomic<std::int64_t> lastKeyframeMicros{0};

    // The lock is held only while the weak reference is resolved, never while the peer is used.
    // The result may be null.
    std::shared_ptr<PeerConnection> peer() const {
        std::lock_guard g(lock);
        return peerRef.lock();
    }

    // Null until a stream has made it; any thread.
    std::shared_ptr<Queue> madeSampleQueue() const {
        std::lock_guard g(lock);
        return sampleQueue;
    }

    // Before the first stream there is nothing on the capture queue to act on. Any thread.
    void onSampleQueue(std::function<void(Impl&)> work) {
        auto queue = madeSampleQueue();
        if (!queue) return;
        // The work holds the state weakly, so it is dropped if the streamer is destroyed before
        // the queue gets to it.
        std::weak_ptr<Impl> weak = weak_from_this();
        queue->post([weak, work = std::move(work)] {
            if (auto self = weak.lock()) work(*self);
        });
    }

    double uptime() const { return seconds(clock.monotonicNow()); }

    void log(std::string line) {
        // Sink and clock are captured instead of this, so a line already queued is still written
        // after the streamer has gone. Posting also means the sink runs on the main queue,
        // whichever thread logs.
        auto sink = host.log;
        const Clock* c = &clock;
        host.scheduler.mainQueue().post([sink, c, line = std::move(line)] {
            if (sink)
                sink(line);
            else
                appendLog(line, "remote-access.log", *c);
        });
    }

    StreamEncoder::OutputHandler outputHandler() {
        std::weak_ptr<Impl> weak = weak_from_this();
        return [weak](const std::optional<VideoFormat>& format, const VideoFrame& frame) {
            if (auto self = weak.lock()) self->sendEncoded(format, frame);
        };
    }

    // ---------------- lifecycle (main thread) ----------------

    struct StartJob {
        std::int64_t generation = 0;
        StreamRequest request;
        StartDone done;
    };

    // Both start and stopNow raise the generation. If it is 4, a start calls stopNow, which makes
    // it 5, then takes 6 for its job; the next stop makes it 7 and the job is outdated.
    bool current(const StartJob& job) const { return job.generation == generation; }

    void start(const StreamRequest& request, std::shared_ptr<PeerConnection> peer, StartDone done) {
        // The old stream is ended completely before the new job takes its number, so the job is
        // not cancelled by its own start.
        stopNow();
        auto job = std::make_shared<StartJob>();
        job->generation = ++generation;
        job->request = sanitizedRequest(request);
        job->done = std::move(done);
        std::shared_ptr<Queue> made;
        // Read without the lock because only the main thread writes it. The lock is needed below
        // for the writing, which other threads can observe.
        if (!sampleQueue) made = host.scheduler.makeSerialQueue(kCaptureQueueLabel);
        {
            std::lock_guard g(lock);
            peerRef = peer;
            if (made) sampleQueue = std::move(made);
        }
        std::weak_ptr<Impl> weak = weak_from_this();
        auto next = [weak, job] {
            if (auto self = weak.lock()) self->afterWake(job);
        };
        if (host.wake)
            host.wake->wake(next);
        else
            host.scheduler.mainQueue().post(next);
    }

    void afterWake(const std::shared_ptr<StartJob>& job) {
        // Another start or a stop may have run while the display was waking. Checking first keeps
        // an outdated job from taking the keep-on hold or resizing a window.
        if (!current(*job)) return job->done(fail(std::string(kCancelledText)));
        if (host.wake) keepOn = host.wake->keepOn();
        if (!host.display) return job->done(fail(std::string(description(StreamError::noDisplay))));

        if (job->request.mode == StreamMode::appContext) return prepareApp(job);

        // The display under the pointer is the one streamed. If the server cannot tell the
        // position, the default Point is looked up instead.
        const Point pointer = [&] {
            if (auto p = host.display->pointerPosition()) return Point{p->x, p->y};
            return Point{};
        }();
        const auto display =
            capture::displayAt(host.display->displays(), capture::Point{pointer.x, pointer.y});
        if (!display) return job->done(fail(std::string(description(StreamError::noDisplay))));
        configure(job, capture::CaptureSource::display(display->bounds), toRect(display->bounds),
                  kDisplayTitle, std::nullopt);
    }

    void prepareApp(const std::shared_ptr<StartJob>& job) {
        const auto pid = job->request.appPID;
        if (!pid) return job->done(fail(std::string(description(StreamError::noApp))));
        if (!host.windows) return job->done(fail(std::string(description(StreamError::noWindow))));
        auto prepared = WindowResizer::prepare(*host.windows, *pid, job->request.targetAspect);
        if (!prepared) return job->done(fail(std::string(description(StreamError::noWindow))));
        // Remembered before the wait, so a stop during it puts the window back.
        resizer = *prepared;

        // The window manager needs a moment to carry out the new frame.
        std::weak_ptr<Impl> weak = weak_from_this();
        // The delayed step gets its own copy, since resizer may have been cleared or replaced by
        // then.
        const WindowResizer ready = *prepared;
        host.scheduler.mainQueue().postAfter(kWindowSettleTime, [weak, job, ready] {
            if (auto self = weak.lock()) self->afterWindowSettled(job, ready);
        });
    }

    void restoreWindow(const WindowResizer& r) {
        if (host.windows) r.restore(*host.windows);
        // Only a resizer of this same window is forgotten; one that a newer start has set for
        // another window stays.
        if (resizer && resizer->window() == r.window()) resizer.reset();
    }

    void afterWindowSettled(const std::shared_ptr<StartJob>& job, const WindowResizer& r) {
        if (!current(*job)) {
            restoreWindow(r);
            return job->done(fail(std::string(kCancelledText)));
        }
        const std::int32_t pid = *job->request.appPID;
        // The window manager may have granted a different frame from the one asked for, so the
        // actual one is read, with the original as fallback.
        const Rect target = host.windows->frame(r.window()).value_or(r.originalFrame());

        std::optional<capture::WindowInfo> chosen;
        double best = std::numeric_limits<double>::infinity();
        for (const capture::WindowInfo& w : host.display->windows()) {
            if (w.pid != pid || !w.normal || w.frame.width <= kMinWindowSide ||
                w.frame.height <= kMinWindowSide)
                continue;
            const Rect f = toRect(w.frame);
            // The window nearest the settled frame wins. For a target of 800x600 at 0,0, an equal
            // window at 10,20 scores 30 and a 300x200 dialog at 100,100 scores 100 + 100 + 500 +
            // 400 = 1100. On a tie the first one stays.
            const double distance = std::abs(f.x - target.x) + std::abs(f.y - target.y) +
                                    std::abs(f.width - target.width) +
                                    std::abs(f.height - target.height);
            if (distance < best) {
                best = distance;
                chosen = w;
            }
        }
        if (!chosen) {
            restoreWindow(r);
            resizer.reset();
            return job->done(fail(std::string(description(StreamError::noWindow))));
        }
        std::string title;
        // The application's name comes first, then the window's own title, then a fixed word, so
        // the title is never empty.
        if (host.appName)
            if (auto name = host.appName(pid)) title = *name;
        if (title.empty()) title = chosen->title;
        if (title.empty()) title = "App";
        appPID = pid;
        configure(job, capture::CaptureSource::ofWindow(chosen->id), toRect(chosen->frame), title,
                  chosen->id);
    }

    // The last part of a start, for both modes. The encoder, the frame state and the content
    // rectangle have to be in place before the capture starts, because samples can arrive on the
    // capture queue from then on.
    void configure(const std::shared_ptr<StartJob>& job, const capture::CaptureSource& source,
                   const Rect& sourceFrame, const std::string& title,
                   std::optional<WindowId> window) {
        const StreamRequest& request = job->request;
        // Read once, so that encoder, adaptation and cursor timers agree even if the setting
        // changes meanwhile.
        const bool conservative = conservativeStart.load();
        // Root-window pixels are the capture's points: one pixel each.
        const PixelSize size =
            streamSize(sourceFrame.width, sourceFrame.height, 1.0, request.maxLongEdge);
        const std::int64_t targetFPS = captureFps(request.fps);

        capture::CaptureConfig config;
        config.source = source;
        config.width = static_cast<int>(size.width);
        config.height = static_cast<int>(size.height);
        config.fps = static_cast<double>(targetFPS);
        // With a separate cursor the pointer is left out of the picture, since the client draws it
        // from the messages sent beside the video.
        config.showsCursor = !separateCursor.load();
        config.excludedWindows = host.ownWindows;
        config.pool = pictures;

        auto created = host.makeEncoder(StreamEncoder::Params{size.width, size.height, request.fps,
                                                              keyframeIntervalSeconds(conservative),
                                                              request.bitrateMbps, packets},
                                        outputHandler());
        if (!created) return job->done(fail(std::string(description(created.error()))));
        std::unique_ptr<StreamEncoder> newEncoder = std::move(*created);
        const double first = firstBitrate(request.bitrateMbps, conservative);
        // The encoder was made for the full bitrate; only a different first bitrate has to be set.
        // The adaptation receives both, as its maximum and its starting value.
        if (first != request.bitrateMbps) newEncoder->setBitrate(first);

        AdaptationSettings settings;
        settings.maxBitrate = request.bitrateMbps;
        settings.firstBitrate = first;
        settings.minFPS = request.minFPS;
        settings.targetFPS = targetFPS;
        settings.conservativeStart = conservative;
        settings.fullSize = size;
        // These fields belong to the capture queue. Waiting for the block ensures that they are
        // replaced before the new capture starts, and keeps the captured locals alive while it
        // runs.
        sampleQueue->runSync([&] {
            if (encoder) encoder->invalidate();
            useEncoder(std::move(newEncoder), keyframeIntervalSeconds(conservative));
            adaptation.emplace(settings, clock.monotonicNow());
            lastPicture.reset();
            frameCounter = 0;
            skippedWhileCongested = false;
            captureConfig = config;
            captureStream.reset();
        });
        {
            std::lock_guard g(cursorLock);
            lastCursor = {-1, -1};
            lastSentMoves = -1;
        }
        // An earlier stream's adaptation may have changed this limit on the same connection, so
        // each stream starts from the default.
        if (auto p = peer()) p->setMaxUnacknowledged(PeerConnection::kDefaultMaxUnacknowledged);
        {
            // Set before the capture starts, so the first pointer position is measured against the
            // new source.
            std::lock_guard g(lock);
            content = sourceFrame;
            windowID = window;
            statsFrames = statsBytes = 0;
            statsStart = clock.monotonicNow();
        }

        auto made = host.makeCapture(sampleQueue, config);
        if (!made) return job->done(fail(captureFailureText(made.error())));
        std::shared_ptr<capture::ScreenCapture> capture = std::move(*made);
        std::weak_ptr<Impl> weak = weak_from_this();
        // Capture when the encoder can take the frame, so it encodes the newest one at once.
        capture->setPacer([weak] {
            auto self = weak.lock();
            // Without an encoder the answer is a time long past, which asks for no wait.
            return self && self->encoder ? self->encoder->readyAt() : MonoTime::min();
        });
        auto started = capture->start(
            [weak](const capture::CaptureSample& sample) {
                if (auto self = weak.lock()) self->handleSample(sample);
            },
            [weak](capture::CaptureError error) {
                if (auto self = weak.lock()) self->captureStopped(error);
            });
        if (!started) return job->done(fail(captureFailureText(started.error())));
        // If the job became outdated while the capture was starting, it must be stopped here:
        // stream does not hold it yet, so stopNow could not reach it.
        if (!current(*job)) {
            capture->stop();
            return job->done(fail(std::string(kCancelledText)));
        }
        stream = capture;
        // Until this has run, resumeCapture does nothing and applyTier answers skipped, even if
        // samples are already coming in.
        sampleQueue->runSync([&] { captureStream = capture; });
        if (separateCursor.load()) startCursorTimers(conservative);
        job->done(StreamInfo{request.mode, size.width, size.height, title});
    }

    // Only reports the end. The encoder, the resized window and the other state stay until the
    // next start or stop cleans them up.
    void captureStopped(capture::CaptureError error) {
        std::function<void(std::optional<std::string>)> callback;
        std::function<void()> restart;
        {
            std::lock_guard g(callbackMutex);
            callback = onStopped;
            restart = onLayoutChanged;
        }
        if (error == capture::CaptureError::layoutChanged && restart) {
            log("schermi cambiati (RandR): lo streaming riparte sulla nuova disposizione");
            return restart();
        }
        if (callback) callback(captureStoppedText(error));
    }

    // Ends everything in dependency order: pending jobs by the generation, then the cursor, the
    // capture, the encoder and last the window's frame. Each step checks that there is something
    // to end, so it may run with no stream or twice in a row.
    void stopNow() {
        ++generation;
        keepOn.reset();
        stopCursorTimers();
        const bool wasStreaming = stream != nullptr;
        if (stream) {
            auto old = std::move(stream);
            stream.reset();
            old->stop();
        }
        if (sampleQueue) {
            // Waits for a sample being handled to finish. A sample still queued behind this block
            // finds no encoder and is not encoded.
            sampleQueue->runSync([&] {
                // Invalidated before it is released, as in every place where an encoder is
                // replaced.
                if (encoder) encoder->invalidate();
                encoder.reset();
                lastPicture.reset();
                captureStream.reset();
                captureConfig.reset();
            });
        }
        if (resizer) {
            if (host.windows) resizer->restore(*host.windows);
            resizer.reset();
        }
        appPID.reset();
        {
            // From here contentFrame() gives an empty rectangle and captureTarget() nothing.
            std::lock_guard g(lock);
            windowID.reset();
            content = {};
        }
        // Done last, after capture and encoder have been let go, so their pictures can be returned
        // first. A start that never got a capture running has nothing to free.
        if (wasStreaming) releaseMemory();
    }

    // The stream's pictures are back in the pool once capture and encoder are done with them:
    // free them, and have the allocator give the freed pages back to the system.
    void releaseMemory() {
        pictures->clear();
        packets->clear();
        malloc_trim(0);
        log("streaming terminato: immagini video ancora in memoria " +
            std::to_string(pictures->live()) + ", pacchetti video ancora in memoria " +
            std::to_string(packets->live()));
    }

    // ---------------- frame pipeline (capture queue) ----------------

    void useEncoder(std::unique_ptr<StreamEncoder> e, std::int64_t keyframeSeconds) {
        encoder = std::move(e);
        keyframeInterval = std::chrono::seconds(keyframeSeconds);
        // A new encoder starts with a keyframe.
        lastKeyframeMicros = micros(clock.monotonicNow());
        // The capture waits for the encoder; when it is free it says so, through this queue.
        std::weak_ptr<Impl> weak = weak_from_this();
        // The handler carries its own reference to the queue, so it needs no lock. It posts
        // instead of resuming directly because captureStream may be touched only on the capture
        // queue.
        encoder->setReadyHandler([queue = sampleQueue, weak] {
            queue->post([weak] {
                if (auto self = weak.lock()) self->resumeCapture();
            });
        });
        resumeCapture();  // a new encoder is free at once
    }

    void resumeCapture() {
        // The reference is empty while a stream is being set up or has ended; there is nothing to
        // resume then.
        if (captureStream) captureStream->resume();
    }

    static std::int64_t micros(MonoTime t) {
        return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    }

    // A zero interval turns this off. With an interval of 10 s and the last keyframe at 5,000,000
    // microseconds, the next is due from 15,000,000.
    bool keyframeDue(MonoTime now) const {
        return encoder && keyframeInterval > Duration::zero() &&
               micros(now) - lastKeyframeMicros.load() >=
                   std::chrono::duration_cast<std::chrono::microseconds>(keyframeInterval).count();
    }

    void handleSample(const capture::CaptureSample& sample) {
        // Every sample counts here, also one without a picture, so a window moved while its
        // content stands still is noticed too.
        if (++frameCounter % kWindowRefreshSamples == 0) refreshWindowFrame();
        // With the pointer drawn into the picture no cursor timer runs, so its position is
        // reported along with the samples.
        if (!separateCursor.load()) sendCursor();
        // The encoder counts its keyframe interval in frames, which a screen changing now and then
        // gives rarely. A still screen gets none: the client keeps its picture, and asks for a
        // keyframe when it lost one.
        const bool complete = sample.status == capture::FrameStatus::complete && sample.picture;
        if (complete && keyframeDue(clock.monotonicNow())) {
            // Stamped when asked for, so the samples that arrive before the keyframe leaves the
            // encoder do not ask again.
            lastKeyframeMicros = micros(clock.monotonicNow());
            encoder->forceKeyframe();
        }
        if (!complete) {
            // A still screen brings no new picture: the one skipped while the window was full
            // goes out once there is room, also when the room comes from frames whose
            // acknowledgement never came (they expire) rather than from an acknowledgement.
            sendSkippedIfRoom();
            return;
        }
        if (!adaptation) return;

        const codec::PicturePtr& picture = sample.picture;
        // After a change of size, pictures of the old one can still arrive. They are dropped until
        // the adaptation allows the encoder to follow the capture instead.
        if (encoder &&
            (picture->width() != encoder->width() || picture->height() != encoder->height())) {
            if (adaptation->mayAdoptCapturedSize(clock.monotonicNow())) matchCapturedSize(*picture);
            return;
        }
        // Stored before the congestion check, so a skipped picture can still be sent once there is
        // room.
        lastPicture = picture;
        adaptation->noteCaptured();

        auto p = peer();
        if (p && p->isVideoBackpressured()) {
            skippedWhileCongested = true;
            adaptation->noteSkipped();
            // The adaptation runs for skipped pictures too, since congestion is when the bitrate
            // may have to fall.
            adapt(p);
            return;
        }
        skippedWhileCongested = false;
        // Run before encoding, so a new bitrate already applies to this picture.
        adapt(p);
        adaptation->noteEncoded();
        if (encoder) encoder->encode(picture, sample.captureTime);
    }

    void refreshWindowFrame() {
        std::optional<WindowId> id;
        {
            // The lock is taken twice, for the id and for the result, so it is not held while the
            // display server is asked.
            std::lock_guard g(lock);
            id = windowID;
        }
        if (!id || !host.display) return;
        auto frame = host.display->windowFrame(*id);
        if (!frame) return;
        {
            std::lock_guard g(lock);
            // An unchanged frame ends here; otherwise every refresh would wake the cursor queue.
            if (content == toRect(*frame)) return;
            content = toRect(*frame);
        }
        // The pointer stands still, but where it is in the window and how large it looks do not.
        wakeCursor({true, true});
    }

    void matchCapturedSize(const codec::Picture& picture) {
        // The tiers are locked first: the capture keeps its own size, so the encoder has to follow
        // it and further tier changes would not help.
        adaptation->lockTiers(clock.monotonicNow());
        auto created = host.makeEncoder(
            StreamEncoder::Params{picture.width(), picture.height(), adaptation->targetFPS(),
                                  StreamAdaptation::kTierKeyframeInterval, adaptation->bitrate(),
                                  packets},
            outputHandler());
        // The old encoder is replaced only after the new one exists. On failure it stays in place.
        // The picture that led here is not encoded; the next one is.
        if (!created) return;
        if (encoder) encoder->invalidate();
        useEncoder(std::move(*created), StreamAdaptation::kTierKeyframeInterval);
        log("risoluzione adattiva sospesa: la cattura resta a " + std::to_string(picture.width()) +
            "×" + std::to_string(picture.height()));
    }

    void adapt(const std::shared_ptr<PeerConnection>& p) {
        // The adaptation works from the round trip of acknowledged frames, so a peer that
        // acknowledges none keeps its fixed settings.
        if (!p || !p->acknowledgesFrames() || !encoder) return;
        auto outcome = adaptation->adapt(
            clock.monotonicNow(), p->frameRTT(),
            [this](int tier, PixelSize size, double mbps) { return applyTier(tier, size, mbps); },
            encoder->frameTime());
        if (!outcome) return;
        if (outcome->window) p->setMaxUnacknowledged(*outcome->window);
        // Reads the field again, because a tier applied during the call may have replaced the
        // encoder; the bitrate has to go to the new one.
        if (outcome->bitrate && encoder) encoder->setBitrate(*outcome->bitrate);
        for (std::string& line : outcome->logLines) log(std::move(line));
    }

    StreamAdaptation::TierOutcome applyTier(int, PixelSize size, double mbps) {
        using O = StreamAdaptation::TierOutcome;
        // Happens for samples that arrive before configure has handed over the capture. The answer
        // tells the adaptation that nothing was changed.
        if (!captureConfig || !captureStream) return O::skipped;
        auto created = host.makeEncoder(
            StreamEncoder::Params{size.width, size.height, adaptation->targetFPS(),
                                  StreamAdaptation::kTierKeyframeInterval, mbps, packets},
            outputHandler());
        // Returning before the old encoder is invalidated lets the stream go on at the present
        // size.
        if (!created) return O::failed;
        if (encoder) encoder->invalidate();
        useEncoder(std::move(*created), StreamAdaptation::kTierKeyframeInterval);
        // It has the old size, and the new encoder accepts only its own.
        lastPicture.reset();

        captureConfig->width = static_cast<int>(size.width);
        captureConfig->height = static_cast<int>(size.height);
        auto updated = captureStream->setOutputSize(captureConfig->width, captureConfig->height);
        if (!updated) {
            // After this adaptation has recorded the switch, like an asynchronous refusal.
            std::weak_ptr<Impl> weak = weak_from_this();
            // Still answers applied below. The refusal is posted, so the adaptation first finishes
            // recording the tier and then learns that the capture did not follow.
            sampleQueue->post([weak] {
                auto self = weak.lock();
                if (!self || !self->adaptation) return;
                self->adaptation->configurationRefused();
                self->log("risoluzione adattiva non disponibile: " +
                          std::string(kCaptureFailedText));
            });
        }
        return O::applied;
    }

    // The current time is used, not the capture time, since the picture may be much older than the
    // frames already sent. Callers must have checked lastPictureFits().
    void encodeLastPictureNow() { encoder->encode(lastPicture, clock.monotonicNow()); }

    // The size can differ between an encoder change and the first picture that matches it.
    bool lastPictureFits() const {
        return lastPicture && encoder && lastPicture->width() == encoder->width() &&
               lastPicture->height() == encoder->height();
    }

    void requestKeyframe() {
        if (!encoder) return;
        encoder->forceKeyframe();
        // On a still screen no picture would come to carry the keyframe, so the last one is
        // encoded again. If none fits, the request waits for the next picture.
        if (lastPictureFits()) encodeLastPictureNow();
    }

    // At an acknowledgement, and at each look at a still screen (frames may expire instead).
    void sendSkippedIfRoom() {
        if (!skippedWhileCongested) return;
        auto p = peer();
        if (!p || p->isVideoBackpressured() || !lastPictureFits()) return;
        // Cleared only once the picture can really go out; while the window is full or nothing
        // fits, the next look tries again.
        skippedWhileCongested = false;
        encodeLastPictureNow();
    }

    // ---------------- encoder output thread ----------------

    void sendEncoded(const std::optional<VideoFormat>& format, const VideoFrame& frame) {
        if (frame.isKeyframe) {
            auto at = static_cast<std::int64_t>(frame.timestamp);
            auto seen = lastKeyframeMicros.load();
            // Keeps the later of the two times. With 9,000,000 stored by a newer request, a
            // keyframe captured at 8,500,000 changes nothing. A failed exchange reloads seen, so
            // the comparison is repeated with the current value.
            while (at > seen && !lastKeyframeMicros.compare_exchange_weak(seen, at)) {}
        }
        // Sent before the statistics are counted and with no lock held, so a slow send does not
        // block other threads.
        if (auto p = peer()) p->sendVideo(format, frame.isKeyframe, frame.timestamp, frame.data);
        std::int64_t frames = 0, bytes = 0;
        double elapsed = 0;
        {
            std::lock_guard g(lock);
            ++statsFrames;
            statsBytes += static_cast<std::int64_t>(frame.data.size());
            const MonoTime now = clock.monotonicNow();
            elapsed = Seconds(now - statsStart).count();
            // Totals are kept until at least one second has passed. 45 frames and 750,000 bytes in
            // 1.5 s are then reported as 30 frames per second and 750,000 * 8 / 1.5 / 1,000,000 =
            // 4 Mbit/s.
            if (elapsed < 1.0) return;
            frames = statsFrames;
            bytes = statsBytes;
            statsFrames = statsBytes = 0;
            statsStart = now;
        }
        std::function<void(double, double)> callback;
        {
            std::lock_guard g(callbackMutex);
            callback = onStats;
        }
        if (callback)
            callback(static_cast<double>(frames) / elapsed,
                     static_cast<double>(bytes) * 8 / elapsed / 1'000'000);
    }

    // ---------------- cursor ----------------

    // Sends the pointer when it changed. Returns how long the position told by an injected move
    // still stands in for the server's, when it was the one sent.
    std::optional<Duration> sendCursor() {
        std::int64_t n;
        std::optional<std::pair<Point, double>> moved;
        {
            std::lock_guard g(movesLock);
            n = movesReceived;
            moved = movedTo;
        }
        Point position;
        std::optional<Duration> held;
        // Within the hold time the injected position is taken as newer than the server's and no
        // server call is made.
        if (moved && uptime() - moved->second < kInjectedMoveHold) {
            position = moved->first;
            // The clock is read again here, so the rest can come out as zero or slightly negative;
            // checkCursor allows for that.
            held = std::chrono::duration_cast<Duration>(
                Seconds(moved->second + kInjectedMoveHold - uptime()));
        } else {
            auto p = host.display ? host.display->pointerPosition() : std::nullopt;
            if (!p) return std::nullopt;
            position = {p->x, p->y};
        }
        Rect frame;
        {
            std::lock_guard g(lock);
            frame = content;
        }
        // Written as a negated comparison so that NaN is caught too. It prevents a division by
        // zero while nothing is streamed.
        if (!(frame.width > 0) || !(frame.height > 0)) return held;
        // A fraction of the content: in a frame from 100 with width 800, a pointer at 500 gives
        // 0.5. Outside the frame it is below 0 or above 1 and is sent like that.
        const double x = (position.x - frame.x) / frame.width;
        const double y = (position.y - frame.y) / frame.height;
        {
            std::lock_guard g(cursorLock);
            // A new count of injected moves is reason enough to send, even if the pointer stayed
            // put, because the message carries the count back to the client.
            if (!(std::abs(x - lastCursor.x) > kCursorThreshold ||
                  std::abs(y - lastCursor.y) > kCursorThreshold || n != lastSentMoves))
                return held;
            lastCursor = {x, y};
            lastSentMoves = n;
        }
        if (auto p = peer()) p->sendControl(msg::Cursor{x, y, n});
        return held;
    }

    // From any thread: has the cursor queue look again, when the server tells the changes.
    void wakeCursor(capture::PointerChange change) {
        std::shared_ptr<Queue> queue;
        {
            std::lock_guard g(movesLock);
            queue = cursorWakeQueue;
        }
        // No queue means that the pointer is polled or not reported separately, and the next poll
        // or sample will pick the change up.
        if (!queue) return;
        queue->post([weak = weak_from_this(), change] {
            if (auto self = weak.lock()) self->pointerChanged(change);
        });
    }

    // ---- cursor queue ----

    void pointerChanged(capture::PointerChange change) {
        // A change posted before the stop may still arrive after it; the missing watch shows that
        // the reporting has ended.
        if (!pointerWatch) return;
        if (change.shapeChanged) {
            // The shape fields belong to the main thread, so the image is read there. shapeWatched
            // is tested again on arrival, since a stop may have come first.
            host.scheduler.mainQueue().post([weak = weak_from_this()] {
                auto self = weak.lock();
                if (self && self->shapeWatched) self->sendCursorShape();
            });
        }
        if (!change.moved || cursorDuePending) return;
        // The interval stays the ceiling on the rate: changes within it make one report at its end.
        const MonoTime now = clock.monotonicNow();
        // With an interval of 16 ms and the last look at 100, a change at 105 sets a timer for
        // 116. Changes at 108 and 112 find it pending and add nothing, and the look at 116 reports
        // the newest position.
        const MonoTime at = lastCursorCheck + cursorInterval;
        if (now >= at) return checkCursor();
        cursorDuePending = true;
        cursorDue = cursorQueue->postAfter(at - now, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            self->cursorDuePending = false;
            if (self->pointerWatch) self->checkCursor();
        });
    }

    void checkCursor() {
        lastCursorCheck = clock.monotonicNow();
        auto held = sendCursor();
        // Nothing more is planned when the position came from the server, or on the first look,
        // which runs before the watch exists.
        if (!held || !pointerWatch) return;
        // When the injected position stops standing in, the server's own one is due; the server
        // need not say anything then.
        holdEnd.cancel();
        // At least 1 ms, so a remainder rounded down to nothing does not cause an immediate repeat
        // while the hold still lasts.
        const Duration wait = std::max<Duration>(*held, std::chrono::milliseconds(1));
        holdEnd = cursorQueue->postAfter(wait, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->pointerChanged({true, false});
        });
    }

    void startCursorTimers(bool conservative) {
        // Makes the call repeatable: timers and watch of an earlier run are gone before new ones
        // are set.
        stopCursorTimers();
        {
            std::lock_guard g(cursorLock);
            lastCursor = {-1, -1};
        }
        const Duration interval = conservative ? kConservativeCursorInterval : kCursorInterval;
        if (!cursorQueue) cursorQueue = host.scheduler.makeSerialQueue(kCursorQueueLabel);
        std::weak_ptr<Impl> weak = weak_from_this();
        // The server tells when the pointer moves or changes its image where it can; elsewhere it
        // is asked every interval.
        bool watched = false;
        // The watch and its timers are made on the cursor queue, which owns them. Waiting for it
        // makes the result in watched usable below.
        cursorQueue->runSync([&] {
            cursorInterval = interval;
            checkCursor();
            if (host.display) {
                pointerWatch =
                    host.display->watchPointer(*cursorQueue, [weak](capture::PointerChange change) {
                        if (auto self = weak.lock()) self->pointerChanged(change);
                    });
            }
            watched = pointerWatch != nullptr;
            if (watched) {
                // A warp moves the pointer without raw motion.
                cursorTimer.start(*cursorQueue, kWarpLookInterval, [weak] {
                    if (auto self = weak.lock()) self->pointerChanged({true, false});
                });
            } else {
                // Polling calls sendCursor directly. It needs no timer for the end of a hold,
                // since the next poll reads the server anyway.
                cursorTimer.start(*cursorQueue, interval, [weak] {
                    if (auto self = weak.lock()) self->sendCursor();
                });
            }
        });
        if (watched) {
            // Published only when a watch exists, so injected moves wake the queue only where
            // nothing polls.
            std::lock_guard g(movesLock);
            cursorWakeQueue = cursorQueue;
        }
        cursorTimerRunning = true;

        // Forgetting the last shape makes the first look send the image, even if it is the one the
        // previous stream ended with.
        lastShapeKey.reset();
        lastShapeEmpty = false;
        sendCursorShape();
        shapeWatched = watched;
        if (!watched) {
            shapeTimer.start(host.scheduler.mainQueue(), kShapeInterval, [weak] {
                if (auto self = weak.lock()) self->sendCursorShape();
            });
        }
    }

    // New wake-ups are cut off first, then the cursor queue is emptied of timers.
    void stopCursorTimers() {
        {
            std::lock_guard g(movesLock);
            cursorWakeQueue.reset();
        }
        if (cursorTimerRunning) {
            // Run on the queue itself and waited for, so no cursor callback is halfway through
            // when the timers and the watch go. cursorTimerRunning also guarantees that the queue
            // exists.
            cursorQueue->runSync([this] {
                cursorTimer.stop();
                pointerWatch.reset();
                cursorDue.cancel();
                holdEnd.cancel();
                cursorDuePending = false;
                lastCursorCheck = MonoTime::min();
            });
            cursorTimerRunning = false;
        }
        shapeWatched = false;
        shapeTimer.stop();
    }

    void sendCursorShape() {
        if (!host.display) return;
        // A device that gets no pointer image would draw none at all.
        auto image = host.display->cursorImage();
        if (!image) image = capture::arrowCursor();
        Rect frame;
        {
            std::lock_guard g(lock);
            frame = content;
        }
        if (!(frame.width > 0) || !(frame.height > 0)) return;
        auto p = peer();
        if (image->isEmpty()) {
            // A hidden pointer is told once, with an empty shape; repeated looks stay silent until
            // an image returns.
            if (lastShapeEmpty) return;
            lastShapeEmpty = true;
            lastShapeKey.reset();
            if (p) p->sendControl(msg::CursorImage{CursorShape{}});
            return;
        }
        // The frame width is part of the key because the shape's size is sent relative to the
        // frame: a resized window needs it again with the same image.
        const std::uint64_t key = capture::cursorKey(*image, frame.width);
        if (!lastShapeEmpty && lastShapeKey == key) return;
        Bytes png = capture::cursorPng(*image, 2);
        // The key is not stored yet, so the next look tries the same image again.
        if (png.empty()) return;
        lastShapeKey = key;
        lastShapeEmpty = false;
        // The hot spot is a fraction of the image and the size a fraction of the frame. A 24 pixel
        // wide image with its hot spot at 6 gives 0.25, and in an 800 pixel wide frame its width
        // is 0.03.
        const double w = image->width, h = image->height;
        if (p)
            p->sendControl(
                msg::CursorImage{CursorShape{std::move(png), image->hotX / w, image->hotY / h,
                                             w / frame.width, h / frame.height}});
    }
};

// ---------------- facade ----------------

ScreenStreamer::ScreenStreamer(ScreenStreamerHost host)
    : impl_(std::make_shared<Impl>(std::move(host))) {}

ScreenStreamer::~ScreenStreamer() {
    // The encoder's output handler holds the state weakly: release the encoder here, on this
    // thread, so the state never dies on the encoder's own thread.
    impl_->stopNow();
}

void ScreenStreamer::setOnStats(std::function<void(double, double)> onStats) {
    // May be called during a stream; the next report uses the new callback, while one already
    // copied still runs.
    std::lock_guard g(impl_->callbackMutex);
    impl_->onStats = std::move(onStats);
}

void ScreenStreamer::setOnStopped(std::function<void(std::optional<std::string>)> onStopped) {
    std::lock_guard g(impl_->callbackMutex);
    impl_->onStopped = std::move(onStopped);
}

void ScreenStreamer::setOnLayoutChanged(std::function<void()> onLayoutChanged) {
    std::lock_guard g(impl_->callbackMutex);
    impl_->onLayoutChanged = std::move(onLayoutChanged);
}

void ScreenStreamer::setSeparateCursor(bool value) { impl_->separateCursor = value; }
void ScreenStreamer::setConservativeStart(bool value) { impl_->conservativeStart = value; }

void ScreenStreamer::start(const StreamRequest& request, std::shared_ptr<PeerConnection> peer,
                           StartDone done) {
    impl_->start(request, std::move(peer), std::move(done));
}

void ScreenStreamer::stop(std::function<void()> done) {
    impl_->stopNow();
    // Posted rather than called, so done runs after this method has returned to its caller, with
    // the stream already ended.
    if (done) impl_->host.scheduler.mainQueue().post(std::move(done));
}

void ScreenStreamer::requestKeyframe() {
    // Without effect before the first stream, when there is no capture queue yet.
    impl_->onSampleQueue([](Impl& self) { self.requestKeyframe(); });
}

// The frame number is not used: an acknowledgement only prompts a look at whether the peer has
// room again.
void ScreenStreamer::frameAcknowledged(std::uint64_t) {
    impl_->onSampleQueue([](Impl& self) { self.sendSkippedIfRoom(); });
}

Rect ScreenStreamer::contentFrame() const {
    std::lock_guard g(impl_->lock);
    return impl_->content;
}

// The uptime is in seconds on the streamer's monotonic clock; it decides how long this position
// stands in for the server's.
void ScreenStreamer::noteInjectedMove(Point position, double uptime) {
    {
        std::lock_guard g(impl_->movesLock);
        ++impl_->movesReceived;
        impl_->movedTo = std::make_pair(position, uptime);
    }
    // The counter is reported even when the pointer stays put, which the server would not tell.
    impl_->wakeCursor({true, false});
}

std::optional<ScreenStreaming::CaptureTarget> ScreenStreamer::captureTarget() const {
    // appPID belongs to the main thread, so this has to be called there. Only an application
    // stream has both values, and the window id is set later than the process id.
    if (!impl_->appPID) return std::nullopt;
    std::lock_guard g(impl_->lock);
    if (!impl_->windowID) return std::nullopt;
    return CaptureTarget{*impl_->appPID, *impl_->windowID};
}

void ScreenStreamer::raiseCapturedWindow() {
    if (!impl_->appPID || !impl_->host.windows) return;
    // The id is copied out so that the lock is not held while the window system is called.
    std::optional<WindowId> window;
    {
        std::lock_guard g(impl_->lock);
        window = impl_->windowID;
    }
    if (window) impl_->host.windows->activate(*window);
}

int ScreenStreamer::activeDisplayCount() const {
    return impl_->host.display ? impl_->host.display->activeDisplayCount() : 0;
}

std::size_t ScreenStreamer::picturesInMemory() const { return impl_->pictures->live(); }

std::size_t ScreenStreamer::packetsInMemory() const { return impl_->packets->live(); }

ScreenStreamer::Adaptive ScreenStreamer::adaptiveState() {
    Adaptive state;
    auto queue = impl_->madeSampleQueue();
    if (!queue) return state;
    // Waits for the capture queue, because adaptation and encoder may be read only there. What
    // does not exist at that moment keeps its default in the result.
    queue->runSync([&] {
        if (impl_->adaptation) {
            state.bitrate = impl_->adaptation->bitrate();
            state.tier = impl_->adaptation->tier();
            state.tierLocked = impl_->adaptation->tierLocked();
        }
        if (impl_->encoder) {
            state.encoderWidth = impl_->encoder->width();
            state.encoderHeight = impl_->encoder->height();
        }
    });
    return state;
}

}  // namespace kv
