/*
 * Runs a ScreenStreamer on a virtual clock against a scripted display, capture and encoder, and
 * checks what it encodes, logs and sends to a client connected over memory. The fixture's
 * factories write what the streamer asks for into one shared Record, which also keeps the handler
 * that feeds samples back. A sample travels from the capture queue through the streamer to the
 * encoder, then over the server connection to the client's recorder. The client's acknowledgements
 * return only when a test forwards them. A test connects first, then starts a stream, and only
 * then delivers samples, because the capture queue comes with the first capture.
 */
#include "host/screen_streamer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "fake_desktop.h"
#include "host/encoder_pool.h"
#include "host/window_resizer.h"
#include "platform/capture/cursor_image.h"
#include "platform/capture/display_server.h"
#include "platform/codec/hevc_encoder.h"
#include "platform/codec/hevc_probe.h"
#include "protocol/memory_transport.h"
#include "protocol/peer_test_support.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::MemoryEnd;
using test::MemoryTransport;

// A display server whose answers are plain public fields, so a test changes the screen under a
// running stream by assigning to them. It also counts the questions about the pointer, which is
// how a test tells polling from being told.
class FakeDisplay final : public capture::DisplayServer {
  public:
    // B begins at x 1920, where A ends, so a pointer at x 2000 is on B. On A a position is
    // reported as a fraction of 1920 by 1080: x 192 is 0.1.
    std::vector<capture::DisplayInfo> displayList{{"A", {0, 0, 1920, 1080}, true},
                                                  {"B", {1920, 0, 1280, 1024}, false}};
    std::optional<capture::Point> pointer = capture::Point{100, 100};
    // Two different absences: no value means the image cannot be read and the stream shows an
    // arrow instead, while an empty CursorImage means the pointer is hidden.
    std::optional<capture::CursorImage> cursor;
    std::vector<capture::WindowInfo> windowList;

    // The server that tells pointer changes, and what was asked of it.
    bool tellsPointer = false;
    int pointerAsked = 0;
    int cursorAsked = 0;
    std::function<void(capture::PointerChange)> onPointer;
    // Not owned. It is set together with onPointer and stays set after the watch ends, so
    // onPointer alone says whether somebody watches.
    Queue* pointerQueue = nullptr;

    // As the server would: on the watch's queue.
    void tell(capture::PointerChange change) {
        // A fatal assertion leaves only this function, so the calling test goes on after the
        // failure.
        ASSERT_TRUE(onPointer) << "nobody watches";
        pointerQueue->post([this, change] {
            // Checked again on the queue, since the watch may have ended between the post and this
            // call.
            if (onPointer) onPointer(change);
        });
    }

    std::vector<capture::DisplayInfo> displays() override { return displayList; }
    std::optional<capture::Point> pointerPosition() override {
        ++pointerAsked;
        return pointer;
    }
    std::optional<capture::CursorImage> cursorImage() override {
        ++cursorAsked;
        return cursor;
    }
    std::unique_ptr<capture::PointerWatch> watchPointer(
        Queue& queue, std::function<void(capture::PointerChange)> onChange) override {
        // Null says that this server cannot tell changes, and the streamer then finds them with
        // its timers.
        if (!tellsPointer) return nullptr;
        struct Watch final : capture::PointerWatch {
            FakeDisplay* display;
            explicit Watch(FakeDisplay* d) : display(d) {}
            // Destroying the watch is what ends it. The display is held by a bare pointer and so
            // has to outlive the watch.
            ~Watch() override { display->onPointer = nullptr; }
        };
        // The watch must be requested from the queue that will receive its changes.
        EXPECT_TRUE(queue.isCurrent());
        onPointer = std::move(onChange);
        pointerQueue = &queue;
        return std::make_unique<Watch>(this);
    }
    std::vector<capture::WindowInfo> windows() override { return windowList; }
    std::optional<capture::Rect> windowFrame(std::uint32_t id) override {
        for (auto& w : windowList)
            if (w.id == id) return w.frame;
        return std::nullopt;
    }
    void wakeDisplays() override {}
    void resetIdleTimer() override {}
    int activeDisplayCount() override { return 1; }
};

// What the scripted captures and encoders saw, shared with the test.
struct Record {
    // One entry for each capture made, over all streams of the test, so the last entry belongs to
    // the newest stream.
    std::vector<capture::CaptureConfig> captures;
    int capturesStopped = 0;
    std::vector<std::pair<int, int>> outputSizes;
    // Set by a capture's start and emptied by its stop, so a sample that arrives later finds no
    // handler and is dropped.
    capture::ScreenCapture::SampleHandler onSample;
    capture::ScreenCapture::StopHandler onStop;

    std::vector<StreamEncoder::Params> encoders;
    int invalidated = 0;
    int keyframesForced = 0;
    // Holds only later changes of the bit rate. The rate an encoder is created with is in its
    // Params, so an empty list means that nothing was adapted.
    std::vector<double> bitrates;
    struct Encode {
        // The width of the picture handed in, not the one the encoder was created for.
        std::int64_t width;
        std::uint64_t timestamp;
        bool keyframe;
    };
    std::vector<Encode> encodes;
    // Payload size of each frame the fake encoder emits, read at every encode so that a test can
    // change it in mid-stream.
    std::size_t frameBytes = 1000;
    Duration frameTime{};  // what the encoders say a picture takes
    int resumed = 0;       // the capture told the encoder is free
};

// Produces no pictures of its own: it leaves its handlers in the Record and the test calls them.
// All captures of a test share that Record, so a new start replaces the handlers of the one
// before.
class FakeCapture final : public capture::ScreenCapture {
  public:
    explicit FakeCapture(Record& r) : r_(r) {}
    Result<void, capture::CaptureError> start(SampleHandler onSample, StopHandler onStop) override {
        r_.onSample = std::move(onSample);
        r_.onStop = std::move(onStop);
        return {};
    }
    void stop() override {
        ++r_.capturesStopped;
        r_.onSample = nullptr;
    }
    // Only noted. The size of the pictures that follow is still whatever the test passes to
    // complete.
    Result<void, capture::CaptureError> setOutputSize(int w, int h) override {
        r_.outputSizes.emplace_back(w, h);
        return {};
    }
    std::optional<capture::CaptureSample> captureNow() override { return std::nullopt; }
    void resume() override { ++r_.resumed; }

  private:
    Record& r_;
};

// Emits its output inside encode, on the caller's thread and with zero bytes as payload, so a test
// sees the result of a sample without waiting for an encoder. Its first picture is a keyframe, as
// is the next one after forceKeyframe.
class FakeEncoder final : public StreamEncoder {
  public:
    FakeEncoder(Record& r, Params params, OutputHandler out)
        : r_(r), params_(params), out_(std::move(out)) {}
    std::int64_t width() const override { return params_.width; }
    std::int64_t height() const override { return params_.height; }
    void forceKeyframe() override {
        ++r_.keyframesForced;
        force_ = true;
    }
    void setBitrate(double mbps) override { r_.bitrates.push_back(mbps); }
    Duration frameTime() const override { return r_.frameTime; }
    void encode(codec::PicturePtr picture, MonoTime at) override {
        // After invalidate a late picture yields neither a record nor output.
        if (!valid_) return;
        // Microseconds on the virtual clock. The client's acknowledgements are matched by this
        // number, so frames that must be told apart need different times.
        const auto us = std::uint64_t(
            std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count());
        const bool key = first_ || force_;
        // The request is used up by this picture. Several requests before one picture still give a
        // single keyframe.
        first_ = force_ = false;
        // Recorded before the output is delivered, so the record is complete by the time the
        // handler runs.
        r_.encodes.push_back({picture->width(), us, key});
        std::optional<VideoFormat> format;
        // The format travels only with a keyframe, so counting the formats at the client counts
        // the keyframes sent.
        if (key) format = VideoFormat{params_.width, params_.height, {Bytes{0x40, 0x01}}};
        out_(format, VideoFrame{key, us, Bytes(r_.frameBytes, 0)});
    }
    void invalidate() override {
        // A second call is not counted, so the total is the number of encoders let go rather than
        // the number of calls.
        if (valid_) ++r_.invalidated;
        valid_ = false;
    }

  private:
    Record& r_;
    Params params_;
    OutputHandler out_;
    bool first_ = true, force_ = false, valid_ = true;
};

// The test's virtual scheduler, counting the queues (each a thread in the program) asked of it.
class QueueCounter final : public Scheduler {
  public:
    explicit QueueCounter(test::VirtualScheduler& s) : s_(s) {}
    const Clock& clock() const override { return s_.clock(); }
    Queue& mainQueue() override { return s_.mainQueue(); }
    std::shared_ptr<Queue> makeSerialQueue(std::string label) override {
        // Copied before the next line moves the label away.
        made.push_back(label);
        return s_.makeSerialQueue(std::move(label));
    }
    std::vector<std::string> made;

  private:
    test::VirtualScheduler& s_;
};

codec::PicturePtr picture(int w, int h) { return std::make_shared<codec::Picture>(w, h); }

// Picks the messages of one type out of the control messages, in the order they arrived. It
// returns copies, so a later call is needed to see newer messages.
template <class M>
std::vector<M> messagesOf(const std::vector<ControlMessage>& all) {
    std::vector<M> out;
    for (const auto& m : all)
        if (auto p = std::get_if<M>(&m)) out.push_back(*p);
    return out;
}

// Holds both ends of the connection, the streamer and the fakes around it. The factories capture
// this fixture, so the streamer is declared after the scheduler, the desktop, the record and the
// encoder pool and is destroyed before them.
class ScreenStreamerTest : public testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps gtest from running the test body, which would need these
        // identities to connect.
        ASSERT_TRUE(test::Identities::shared().client);
        display = std::make_shared<FakeDisplay>();
        makeStreamer();
    }

    void makeStreamer() {
        ScreenStreamerHost host{queues};
        // The streamer shares this very object, so changes a test makes to the display take effect
        // during a stream.
        host.display = display;
        host.windows = &desktop;
        host.makeCapture = [this](std::shared_ptr<Queue> queue, const capture::CaptureConfig& c)
            -> Result<std::unique_ptr<capture::ScreenCapture>, capture::CaptureError> {
            EXPECT_EQ(queue->label(), ScreenStreamer::kCaptureQueueLabel);
            // Kept so that sample can post to the queue the streamer expects its samples on.
            captureQueue = queue;
            rec.captures.push_back(c);
            return std::unique_ptr<capture::ScreenCapture>(std::make_unique<FakeCapture>(rec));
        };
        host.makeEncoder = [this](const StreamEncoder::Params& params,
                                  StreamEncoder::OutputHandler out)
            -> Result<std::unique_ptr<StreamEncoder>, StreamError> {
            // Refused before anything is recorded, so rec.encoders lists only the encoders that
            // were granted.
            if (encoderFails) return fail(StreamError::encoder);
            rec.encoders.push_back(params);
            // The parameters are recorded in both cases, but with the real encoder encodes,
            // bitrates and invalidated stay untouched. Such tests judge by the frames that reach
            // the client.
            if (realEncoder)
                return StreamEncoder::videoEncoderFactory(sched, encoders)(params, out);
            return std::unique_ptr<StreamEncoder>(std::make_unique<FakeEncoder>(rec, params, out));
        };
        host.appName = [](std::int32_t) { return std::optional<std::string>("Calcolatrice"); };
        host.log = [this](const std::string& line) { log.push_back(line); };
        streamer = std::make_unique<ScreenStreamer>(host);
    }

    // A server connection established with a client over memory; version 2 acknowledges frames.
    void connect(bool acknowledges) {
        const auto& ids = test::Identities::shared();
        auto [a, b] = MemoryEnd::makePair();
        PeerConnection::ClientSecurity c;
        c.identity = ids.client;
        c.deviceName = test::kDeviceName;
        // The client expects exactly this server key, so both ends must take their identities from
        // the same shared set.
        c.pinnedServer = ids.server->publicKey().fingerprint();
        PeerConnection::ServerSecurity s;
        s.identity = ids.server;
        s.macName = test::kMacName;
        // Any client identity is accepted, so the handshake needs no pairing beforehand.
        s.isTrusted = [](const IdentityPublic&) { return true; };
        client = PeerConnection::create(std::make_unique<MemoryTransport>(a), c, sched);
        server = PeerConnection::create(std::make_unique<MemoryTransport>(b), s, sched);
        clientEvents.attach(*client);
        serverEvents.attach(*server);
        // Set before either end starts, because the transport may report ready as soon as they do
        // and the handshake begins from this callback.
        client->onTransportReady = [this] { client->beginHandshake(); };
        server->start();
        client->start();
        sched.runUntilIdle();
        // Both ends live on the virtual scheduler, so the whole handshake is over once it is idle.
        ASSERT_EQ(serverEvents.ready(), 1);
        server->setAcknowledgesFrames(acknowledges);
    }

    // Starts a stream and returns its answer after one virtual second. Tests count on that second
    // having passed: 500 ms after this call a stream is 1.5 s old.
    Result<StreamInfo, std::string> startAndWait(StreamRequest r) {
        std::optional<Result<StreamInfo, std::string>> out;
        // The callback writes to a local variable by reference, so the answer has to come within
        // the second waited below.
        streamer->start(r, server, [&](Result<StreamInfo, std::string> o) { out = o; });
        sched.advance(1s);
        EXPECT_TRUE(out);
        return out ? *out : fail(std::string("no answer"));
    }

    // The long edge limit of 3840 is above display A's 1920, so this request streams A unscaled at
    // 1920 by 1080. The mode is left at its default, which streams a whole display.
    StreamRequest request() {
        StreamRequest r;
        r.fps = 60;
        r.bitrateMbps = 20;
        r.maxLongEdge = 3840;
        return r;
    }

    // Hands a sample to the streamer on the capture queue, as the capture does.
    void sample(capture::FrameStatus status, codec::PicturePtr pic = nullptr) {
        capture::CaptureSample s;
        s.status = status;
        s.picture = std::move(pic);
        s.captureTime = sched.monotonicNow();
        // Needs a stream that was started at some time in the test, since the queue pointer is
        // null until then. The handler is looked up when the task runs, so a stop in between turns
        // the sample into nothing.
        captureQueue->post([this, s] {
            if (rec.onSample) rec.onSample(s);
        });
        sched.runUntilIdle();
    }
    // The default size is that of an unscaled display A. Any other size counts as a change of the
    // captured size, unless the stream was started at it.
    void complete(int w = 1920, int h = 1080) {
        sample(capture::FrameStatus::complete, picture(w, h));
    }

    // The server side of the client's frame acknowledgements, as the session forwards them.
    void forwardAcks() {
        // The recorder returns every acknowledgement since the connection began, so those passed
        // on by earlier calls are skipped. Two acknowledgements with equal timestamps go on as
        // one, which is why tests let time pass between frames they count separately.
        for (const auto& ack : messagesOf<msg::FrameAck>(serverEvents.controls())) {
            if (forwarded_.count(ack.timestamp)) continue;
            forwarded_.insert({ack.timestamp, true});
            // The connection hears of it first, so its window has room again when the streamer,
            // told next, looks for a skipped picture to send.
            server->frameAcknowledged(ack.timestamp);
            streamer->frameAcknowledged(ack.timestamp);
        }
        sched.runUntilIdle();
    }

    test::VirtualScheduler sched;
    QueueCounter queues{sched};
    test::FakeDesktop desktop;
    std::shared_ptr<FakeDisplay> display;
    Record rec;
    // Read at each encoder request, so a test can let one start fail and the next succeed.
    bool encoderFails = false;
    bool realEncoder = false;
    // Owned by the fixture rather than the streamer, so its encoders and counts last from one
    // stream to the next.
    std::shared_ptr<EncoderPool> encoders = EncoderPool::make(sched);
    std::vector<std::string> log;
    std::shared_ptr<Queue> captureQueue;
    std::unique_ptr<ScreenStreamer> streamer;
    std::shared_ptr<PeerConnection> client, server;
    test::PeerRecorder clientEvents, serverEvents;
    // Used as a set: only the presence of a timestamp matters.
    std::map<std::uint64_t, bool> forwarded_;
};

TEST_F(ScreenStreamerTest, DisplayStartSizesTheStreamAndStopReleasesIt) {
    connect(true);
    display->pointer = capture::Point{2000, 10};  // on display B
    streamer->setConservativeStart(true);
    StreamRequest r = request();
    r.fps = 10;
    r.bitrateMbps = 30;
    // B's 1280 by 1024 is scaled by 1000 / 1280 = 0.78125, so its height becomes 800.
    r.maxLongEdge = 1000;
    // A limit left over from before the stream. The start has to replace it with its own value of
    // 3.
    server->setMaxUnacknowledged(7);
    auto info = startAndWait(r);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(*info, (StreamInfo{StreamMode::fullScreen, 1000, 800, "Schermo del computer"}));
    ASSERT_EQ(rec.captures.size(), 1u);
    const auto& c = rec.captures[0];
    EXPECT_EQ(c.source.area, (capture::Rect{1920, 0, 1280, 1024}));
    EXPECT_EQ(c.width, 1000);
    EXPECT_EQ(c.height, 800);
    EXPECT_EQ(c.fps, 15) << "capture runs at 15 fps at least";
    EXPECT_TRUE(c.showsCursor) << "without a separate cursor the video shows the pointer";
    ASSERT_EQ(rec.encoders.size(), 1u);
    EXPECT_EQ(rec.encoders[0].fps, 10) << "the encoder gets the requested rate unchanged";
    EXPECT_EQ(rec.encoders[0].keyframeIntervalSeconds, 600);
    // 35 % of the requested 30 Mbps is 10.5.
    EXPECT_EQ(rec.bitrates, std::vector<double>{10.5}) << "a cautious start begins at 35 %";
    EXPECT_EQ(server->maxUnacknowledged(), 3);
    EXPECT_EQ(streamer->contentFrame(), (Rect{1920, 0, 1280, 1024}));
    EXPECT_FALSE(streamer->captureTarget());

    bool stopped = false;
    streamer->stop([&] { stopped = true; });
    sched.runUntilIdle();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(rec.capturesStopped, 1);
    EXPECT_EQ(rec.invalidated, 1);
    EXPECT_TRUE(streamer->contentFrame().isZero());
}

// Most sessions never stream: a streamer makes its threads with the first stream that needs
// them, and later streams reuse them.
TEST_F(ScreenStreamerTest, QueuesWaitForTheFirstStreamThatNeedsThem) {
    connect(true);
    // None of these calls has a stream to act on. They must return harmlessly and must not create
    // the queues either.
    streamer->requestKeyframe();
    streamer->frameAcknowledged(1);
    EXPECT_EQ(streamer->adaptiveState().encoderWidth, 0);
    bool stopped = false;
    // The callback has to run even when there was nothing to stop, or a caller waiting for it
    // would hang.
    streamer->stop([&] { stopped = true; });
    sched.runUntilIdle();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(queues.made, std::vector<std::string>{}) << "an idle streamer has no thread";

    ASSERT_TRUE(startAndWait(request()));
    EXPECT_EQ(queues.made, std::vector<std::string>{ScreenStreamer::kCaptureQueueLabel})
        << "the pointer is drawn into the video";
    // This stream already draws the pointer into the video, so the setting is put to the test by
    // the starts in the loop.
    streamer->setSeparateCursor(true);
    // The first round has to add the cursor queue, and the second has to find both queues again. A
    // frame delivered in each shows that the reused capture queue still works.
    for (int n = 0; n < 2; ++n) {
        streamer->stop({});
        ASSERT_TRUE(startAndWait(request()));
        const std::size_t frames = clientEvents.frames().size();
        complete();
        EXPECT_EQ(clientEvents.frames().size(), frames + 1) << "stream " << n;
    }
    EXPECT_EQ(queues.made, (std::vector<std::string>{ScreenStreamer::kCaptureQueueLabel,
                                                     ScreenStreamer::kCursorQueueLabel}));
    EXPECT_FALSE(messagesOf<msg::Cursor>(clientEvents.controls()).empty());
}

TEST_F(ScreenStreamerTest, AStartOvertakenByAnotherStartOrAStopFails) {
    connect(true);
    std::vector<std::string> outcomes;
    auto record = [&](Result<StreamInfo, std::string> o) {
        outcomes.push_back(o ? "ok " + std::to_string(o->width) : o.error());
    };
    StreamRequest first = request();
    // The different limits make the two starts recognisable by their width: 1280 for the first,
    // 1920 for the second.
    first.maxLongEdge = 1280;
    // The scheduler does not run between the two calls, so the first start is still pending when
    // the second overtakes it.
    streamer->start(first, server, record);
    streamer->start(request(), server, record);  // before the first has woken the display
    sched.advance(1s);
    EXPECT_EQ(outcomes, (std::vector<std::string>{ScreenStreamer::kCancelledText, "ok 1920"}));
    EXPECT_EQ(rec.captures.size(), 1u) << "only the newer stream runs";

    outcomes.clear();
    streamer->start(request(), server, record);
    streamer->stop({});
    sched.advance(1s);
    // The one stopped capture belongs to the stream that was running before. The cancelled start
    // never got as far as making its own, so the number of captures stays at one.
    EXPECT_EQ(outcomes, std::vector<std::string>{ScreenStreamer::kCancelledText});
    EXPECT_EQ(rec.captures.size(), 1u);
    EXPECT_EQ(rec.capturesStopped, 1);

    // The errors of a start reach the caller as their texts.
    encoderFails = true;
    streamer->start(request(), server, record);
    sched.advance(1s);
    EXPECT_EQ(outcomes.back(), description(StreamError::encoder));
    encoderFails = false;
    // Displays are read at every start, so emptying the list affects the next one.
    display->displayList.clear();
    streamer->start(request(), server, record);
    sched.advance(1s);
    EXPECT_EQ(outcomes.back(), description(StreamError::noDisplay));
    StreamRequest app = request();
    // No process is named, and the list of displays is still empty. The missing application is the
    // error reported, not the missing display.
    app.mode = StreamMode::appContext;
    streamer->start(app, server, record);
    sched.advance(1s);
    EXPECT_EQ(outcomes.back(), description(StreamError::noApp));
}

TEST_F(ScreenStreamerTest, ApplicationCaptureTakesTheNearestLargeWindowAndRestoresIt) {
    connect(true);
    const Rect original{100, 100, 800, 600};
    // The desktop is what the streamer resizes windows on, while the display's windowList is what
    // it can capture. The two number their windows separately, so window 7 never appears among the
    // captured ones.
    desktop.addWindow(7, {4242, true, false, false, original});
    desktop.active = 7;
    StreamRequest r = request();
    r.mode = StreamMode::appContext;
    r.appPID = 4242;
    r.targetAspect = 4.0 / 3;

    // Only small windows: no window, and the window is back where it was.
    display->windowList = {{70, 4242, "piccola", {0, 0, 60, 400}, true}};
    auto info = startAndWait(r);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), description(StreamError::noWindow));
    // A start that fails after resizing the window has to undo the resize as well.
    EXPECT_EQ(*desktop.frame(7), original);

    // Computed with the same helper as the streamer's, so the candidates below can be placed at
    // known distances from the frame it looks for.
    const Rect fitted = WindowResizer::fittedFrame(
        original, WindowResizer::visibleFrame(desktop, original), r.targetAspect);
    auto at = [](const Rect& f, int dx) {
        return capture::Rect{int(f.x) + dx, int(f.y), int(f.width), int(f.height)};
    };
    // 71 matches exactly but belongs to another process, and 72 is 50 off. 73 and 74 are both 5
    // off, on opposite sides, so the order of the list decides for 73.
    display->windowList = {{71, 999, "altra app", at(fitted, 0), true},
                           {72, 4242, "lontana", at(fitted, 50), true},
                           {73, 4242, "vicina", at(fitted, 5), true},
                           {74, 4242, "pari", at(fitted, -5), true}};
    info = startAndWait(r);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->title, "Calcolatrice");
    EXPECT_EQ(rec.captures.back().source.kind, capture::CaptureSource::Kind::window);
    EXPECT_EQ(rec.captures.back().source.window, 73u) << "the first of two equally near windows";
    auto target = streamer->captureTarget();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->pid, 4242);
    EXPECT_EQ(target->window, 73u);

    streamer->stop({});
    sched.runUntilIdle();
    EXPECT_EQ(*desktop.frame(7), original);
    EXPECT_FALSE(streamer->captureTarget());
}

TEST_F(ScreenStreamerTest, SkipsWhileBackpressuredAndReencodesOnTheAcknowledgement) {
    connect(true);
    ASSERT_TRUE(startAndWait(request()));

    sample(capture::FrameStatus::idle);
    EXPECT_TRUE(rec.encodes.empty()) << "an idle sample is not encoded";
    // Three frames fill the window, since a stream allows three unacknowledged ones. The 10 ms
    // steps give each its own timestamp and so its own acknowledgement.
    for (int i = 0; i < 3; ++i) {
        complete();
        sched.advance(10ms);
    }
    ASSERT_EQ(rec.encodes.size(), 3u);
    EXPECT_TRUE(rec.encodes[0].keyframe);
    EXPECT_EQ(clientEvents.formats().size(), 1u);
    EXPECT_EQ(clientEvents.frames().size(), 3u);

    complete();  // three frames unacknowledged: the window is full
    EXPECT_EQ(rec.encodes.size(), 3u);

    sched.advance(10ms);
    forwardAcks();
    ASSERT_EQ(rec.encodes.size(), 4u) << "the skipped picture goes out at the acknowledgement";
    // The picture is stamped with the time it is encoded, not captured. Counted from the first
    // frame, it was skipped at 30 ms and carries 40 ms.
    EXPECT_EQ(rec.encodes[3].timestamp,
              std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                sched.monotonicNow().time_since_epoch())
                                .count()));
    // This forwards the acknowledgement of the fourth frame. The skipped picture was used up by
    // the first call, so nothing is left to send.
    forwardAcks();
    EXPECT_EQ(rec.encodes.size(), 4u) << "a later acknowledgement does nothing more";
}

TEST_F(ScreenStreamerTest, ASkippedPictureGoesOutWhenUnacknowledgedFramesExpire) {
    // Acknowledgements lost on the way: the window frees itself only as its frames expire, and
    // the screen stays still after the skipped picture, so no new picture would carry the change.
    connect(true);
    ASSERT_TRUE(startAndWait(request()));
    // forwardAcks is never called in this test, so the server sees no acknowledgement at all.
    for (int i = 0; i < 3; ++i) {
        complete();
        sched.advance(10ms);
    }
    complete();
    ASSERT_EQ(rec.encodes.size(), 3u) << "the window is full: skipped";
    const auto lifetime =
        std::chrono::duration_cast<Duration>(Seconds(PeerConnection::kUnacknowledgedLifetime));
    const MonoTime skippedAt = sched.monotonicNow();
    // The three frames went out 30, 20 and 10 ms before the skip, so the first expires 30 ms
    // before the lifetime counted from the skip ends. With steps of 50 ms this loop stops at least
    // 50 ms before that end, while the window is still full.
    while (sched.monotonicNow() - skippedAt < lifetime - 100ms) {
        sched.advance(50ms);
        sample(capture::FrameStatus::idle);
    }
    EXPECT_EQ(rec.encodes.size(), 3u) << "still unacknowledged, not yet expired";
    while (sched.monotonicNow() - skippedAt < lifetime + 100ms) {
        sched.advance(50ms);
        // Idle samples carry no picture, yet they are the streamer's occasion to notice that the
        // window has room again.
        sample(capture::FrameStatus::idle);
    }
    ASSERT_EQ(rec.encodes.size(), 4u) << "the skipped picture goes out once the window has room";
    // Another half second of idle samples would reveal a picture that was sent but still
    // remembered as skipped.
    for (int i = 0; i < 10; ++i) {
        sched.advance(50ms);
        sample(capture::FrameStatus::idle);
    }
    EXPECT_EQ(rec.encodes.size(), 4u) << "and only once";
}

TEST_F(ScreenStreamerTest, WithoutAcknowledgementsThereIsNoAdaptation) {
    connect(false);
    ASSERT_TRUE(startAndWait(request()));
    // Five unacknowledged frames would overfill a window of three. Here they must not be read as
    // congestion, so the rate stays at the requested 20 Mbps.
    for (int i = 0; i < 5; ++i) {
        complete();
        sched.advance(1s);
    }
    EXPECT_TRUE(rec.bitrates.empty());
    EXPECT_DOUBLE_EQ(streamer->adaptiveState().bitrate, 20);
}

TEST_F(ScreenStreamerTest, KeyframeRequestReencodesTheLastPicture) {
    connect(true);
    ASSERT_TRUE(startAndWait(request()));
    streamer->requestKeyframe();
    sched.runUntilIdle();
    EXPECT_EQ(rec.keyframesForced, 1);
    EXPECT_TRUE(rec.encodes.empty()) << "before any frame the request only arms the keyframe";

    // The first of these is a keyframe anyway, being the encoder's first picture. That leaves the
    // request below as the only cause of the third encode and of the second format.
    complete();
    complete();
    forwardAcks();
    const std::size_t formats = clientEvents.formats().size();
    streamer->requestKeyframe();
    sched.runUntilIdle();
    ASSERT_EQ(rec.encodes.size(), 3u);
    EXPECT_TRUE(rec.encodes.back().keyframe);
    EXPECT_EQ(clientEvents.formats().size(), formats + 1) << "the keyframe comes with its format";
}

TEST_F(ScreenStreamerTest, AStillScreenSendsNothingAndTheNextChangeIsAKeyframe) {
    realEncoder = true;
    connect(true);
    StreamRequest r = request();
    // Display A scaled to a long edge of 320 is 320 by 180, the size of the pictures below, so no
    // change of size interferes.
    r.maxLongEdge = 320;
    ASSERT_TRUE(startAndWait(r));
    complete(320, 180);
    forwardAcks();
    // The screen stays still for longer than the keyframe interval: only idle samples.
    for (int i = 0; i < 50; ++i) {
        sched.advance(1s);
        sample(capture::FrameStatus::idle);
        forwardAcks();
    }
    EXPECT_EQ(clientEvents.frames().size(), 1u) << "a still screen sends nothing";
    EXPECT_EQ(clientEvents.formats().size(), 1u);

    // The first change after the interval is a keyframe with its format; the next one is not.
    complete(320, 180);
    forwardAcks();
    // Gives the two frames different timestamps, so each is acknowledged on its own.
    sched.advance(20ms);
    complete(320, 180);
    forwardAcks();
    const auto frames = clientEvents.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(frames[1].isKeyframe);
    EXPECT_FALSE(frames[2].isKeyframe);
    EXPECT_EQ(clientEvents.formats().size(), 2u);
}

// libx265 loses memory with every encoder it opens: sessions and their resolution changes take
// the encoders earlier streams let go of, and a taken encoder's stream owes nothing to the last.
TEST_F(ScreenStreamerTest, SessionsAndResolutionChangesReuseTheirEncoders) {
    realEncoder = true;
    connect(true);
    // These counts cover the whole process, where other tests may have opened encoders too, so
    // only the differences from here on are compared.
    const auto opensBefore = codec::HevcEncoder::openCount();
    const auto liveBefore = codec::HevcEncoder::liveCount();
    // Each stream starts at one of three sizes, then its capture moves to the next one.
    const std::pair<int, int> sizes[] = {{320, 180}, {256, 144}, {192, 108}};
    std::size_t secondFrames = 0, secondFormats = 0;
    for (int n = 0; n < 50; ++n) {
        // Remembers where the second stream's output begins in the client's recording, for the
        // decoding checks at the end.
        if (n == 1) {
            secondFrames = clientEvents.frames().size();
            secondFormats = clientEvents.formats().size();
        }
        StreamRequest r = request();
        r.maxLongEdge = sizes[n % 3].first;
        ASSERT_TRUE(startAndWait(r));
        for (int change = 0; change < 2; ++change) {
            // A captured size that differs is taken up only two seconds after the last change. The
            // first picture at the new size then only brings the new encoder and is dropped, so
            // three pictures give two frames here and three in the first round.
            if (change > 0) sched.advance(2100ms);  // past the settling of the last size
            const auto [w, h] = sizes[(n + change) % 3];
            for (int i = 0; i < 3; ++i) {
                complete(w, h);
                forwardAcks();
            }
        }
        bool stopped = false;
        streamer->stop([&] { stopped = true; });
        sched.runUntilIdle();
        ASSERT_TRUE(stopped);
    }
    // Fifty streams with two sizes each need an encoder a hundred times, and three opened ones
    // have to serve them all.
    EXPECT_LE(codec::HevcEncoder::openCount() - opensBefore, 3u) << "one encoder per size";
    sched.runUntilIdle();
    const auto counts = encoders->counts();
    EXPECT_EQ(counts.lent, 0u);
    EXPECT_LE(counts.kept, EncoderPool::kMaxKept);
    EXPECT_EQ(counts.opened, codec::HevcEncoder::openCount() - opensBefore);
    // With no encoder lent out, those the pool keeps are the only ones still alive.
    EXPECT_EQ(codec::HevcEncoder::liveCount() - liveBefore, counts.kept);
    EXPECT_EQ(streamer->picturesInMemory(), 0u);
    EXPECT_EQ(streamer->packetsInMemory(), 0u);
    sched.advance(EncoderPool::kKeepTime);
    EXPECT_EQ(encoders->counts().kept, 0u) << "closed once no stream wanted them for a while";
    EXPECT_EQ(codec::HevcEncoder::liveCount(), liveBefore);

    // The second stream starts on the encoder the first one ended on: its first frame is an IDR
    // that decodes alone, and its frames up to the next size decode without the first stream.
    const auto frames = clientEvents.frames();
    const auto formats = clientEvents.formats();
    // The first stream goes from 320 to 256 wide and the second starts at 256, so the second takes
    // over a used encoder. Its three frames at that size must have arrived for the checks below.
    ASSERT_GT(frames.size(), secondFrames + 2);
    ASSERT_GT(formats.size(), secondFormats);
    const VideoFormat& format = formats[secondFormats];
    EXPECT_EQ(format.width, sizes[1].first);
    const VideoFrame& first = frames[secondFrames];
    ASSERT_TRUE(first.isKeyframe);
    const auto types = test::nalTypes(first.data);
    EXPECT_TRUE(std::any_of(types.begin(), types.end(), [](int t) { return codec::isIdr(t); }));
    test::AnnexBStream alone, stream;
    alone.addParameterSets(format.parameterSets);
    ASSERT_TRUE(alone.addFrame(first.data));
    stream.addParameterSets(format.parameterSets);
    int count = 0;
    // Collects the second stream's frames up to its next keyframe, which belongs to the encoder of
    // the next size. The first frame is let through although it is a keyframe itself.
    for (std::size_t i = secondFrames;
         i < frames.size() && (i == secondFrames || !frames[i].isKeyframe); ++i, ++count)
        ASSERT_TRUE(stream.addFrame(frames[i].data));
    EXPECT_EQ(count, 3);
    // Decoded by itself, the first frame must give one picture, and the run of frames must give
    // three, without errors. A leftover reference to the first stream would show here.
    for (const auto& [bytes, decoded] : {std::pair{alone.bytes(), 1}, {stream.bytes(), count}}) {
        const auto probe = test::probeHevc(bytes);
        EXPECT_TRUE(probe.ran) << probe.errors;
        EXPECT_EQ(probe.errors, "");
        EXPECT_EQ(probe.frames, decoded);
        EXPECT_EQ(probe.width, sizes[1].first);
    }
}

TEST_F(ScreenStreamerTest, CapturedSizeIsAdoptedTwoSecondsAfterTheLastChange) {
    connect(true);
    ASSERT_TRUE(startAndWait(request()));
    sched.advance(500ms);  // 1.5 s after the start
    // The stream runs at 1920 by 1080, so this picture does not fit its encoder.
    complete(640, 480);
    EXPECT_TRUE(rec.encodes.empty());
    EXPECT_EQ(rec.encoders.size(), 1u) << "within 2 s the frame is only dropped";

    sched.advance(1s);
    // Now 2.5 s after the start, so the new size is adopted. The old encoder is let go and one for
    // 640 wide takes its place.
    complete(640, 480);
    EXPECT_TRUE(rec.encodes.empty()) << "the frame that caused the change is not encoded";
    ASSERT_EQ(rec.encoders.size(), 2u);
    EXPECT_EQ(rec.encoders[1].width, 640);
    EXPECT_EQ(rec.encoders[1].keyframeIntervalSeconds, 600);
    // The capture no longer follows the sizes asked of it, so the streamer stops stepping the
    // resolution.
    EXPECT_TRUE(streamer->adaptiveState().tierLocked);
    EXPECT_EQ(rec.invalidated, 1);
    sched.runUntilIdle();
    EXPECT_EQ(log,
              std::vector<std::string>{"risoluzione adattiva sospesa: la cattura resta a 640×480"});
    complete(640, 480);
    ASSERT_EQ(rec.encodes.size(), 1u);
    EXPECT_TRUE(rec.encodes[0].keyframe);
}

TEST_F(ScreenStreamerTest, ACautiousStreamDropsAResolutionTierOnACongestedPath) {
    connect(true);
    streamer->setConservativeStart(true);
    StreamRequest r = request();
    // 35 % of 5 Mbps would be 1.75, so the start is held at a minimum instead.
    r.bitrateMbps = 5;  // starts at 3 Mbps
    ASSERT_TRUE(startAndWait(r));
    // Frames are never acknowledged: every second skips and cuts the bit rate.
    for (int i = 0; i < 60 && streamer->adaptiveState().tier == 0; ++i) {
        complete();
        sched.advance(250ms);
    }
    const auto state = streamer->adaptiveState();
    EXPECT_EQ(state.tier, 1);
    // The step to 80 % turns 1920 by 1080 into 1536 by 864.
    EXPECT_EQ(state.encoderWidth, 1536);
    EXPECT_EQ(rec.outputSizes, (std::vector<std::pair<int, int>>{{1536, 864}}));
    sched.runUntilIdle();
    // Only the start of the line is compared, because the figures after the size depend on the
    // moment of the step.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.starts_with("risoluzione adattiva: 100% → 80% (1536×864, ");
    }));
}

// A computer whose encoder cannot keep up with the frame rate the client defends streams a
// smaller picture instead of fewer frames, whatever the path.
TEST_F(ScreenStreamerTest, AnEncoderThatCannotKeepUpStepsTheResolutionDown) {
    connect(true);
    StreamRequest r = request();
    // The rate the client wants kept. At 32 ms a picture the encoder manages only 31.25 a second,
    // which is below it.
    r.minFPS = 45;
    ASSERT_TRUE(startAndWait(r));
    EXPECT_EQ(rec.resumed, 0) << "no capture to tell before the start";
    rec.frameTime = 32ms;  // about 31 pictures a second at full size
    for (int i = 0; i < 300 && streamer->adaptiveState().tier == 0; ++i) {
        complete();
        sched.advance(33ms);
        // Every frame is acknowledged before the next one, so the path gives no reason to step
        // down and the encoder's time is the only cause left.
        forwardAcks();
    }
    const auto state = streamer->adaptiveState();
    EXPECT_EQ(state.tier, 1);
    EXPECT_EQ(state.encoderWidth, 1536);
    EXPECT_EQ(rec.outputSizes, (std::vector<std::pair<int, int>>{{1536, 864}}));
    EXPECT_GE(rec.resumed, 1) << "the new encoder is free at once: the capture is told";
    sched.runUntilIdle();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.starts_with(
            "risoluzione adattiva per l'encoder: 100% → 80% (1536×864, 32.0 ms");
    }));
}

TEST_F(ScreenStreamerTest, StatisticsPerPeriod) {
    connect(true);
    std::vector<std::pair<double, double>> stats;
    streamer->setOnStats([&](double fps, double mbps) { stats.emplace_back(fps, mbps); });
    ASSERT_TRUE(startAndWait(request()));  // the period started 1 s ago
    rec.frameBytes = 50'000;
    sched.advance(250ms);
    // The period is now 1.25 s long with a single frame in it. 1 / 1.25 gives 0.8 frames a second,
    // and 50,000 bytes are 400,000 bits, which over 1.25 s make 0.32 Mbps.
    complete();
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_DOUBLE_EQ(stats[0].first, 0.8);
    EXPECT_DOUBLE_EQ(stats[0].second, 0.32);
    forwardAcks();
    sched.advance(500ms);
    complete();
    EXPECT_EQ(stats.size(), 1u) << "half a second only adds to the counters";
}

TEST_F(ScreenStreamerTest, CursorDrawnIntoTheVideoIsReportedPerSample) {
    connect(false);
    ASSERT_TRUE(startAndWait(request()));
    auto cursors = [&] { return messagesOf<msg::Cursor>(clientEvents.controls()); };

    // The centre of display A, so both fractions are 0.5.
    display->pointer = capture::Point{960, 540};
    sample(capture::FrameStatus::idle);
    sample(capture::FrameStatus::idle);
    ASSERT_EQ(cursors().size(), 1u) << "only a change is reported";
    EXPECT_DOUBLE_EQ(cursors()[0].x, 0.5);
    EXPECT_DOUBLE_EQ(cursors()[0].y, 0.5);
    EXPECT_EQ(cursors()[0].moves, 0);

    // Half a pixel is about 0.00026 of the width, too little to be worth a message.
    display->pointer = capture::Point{960.5, 540};  // below the threshold
    sample(capture::FrameStatus::idle);
    EXPECT_EQ(cursors().size(), 1u);

    // -192 / 1920 is -0.1: an injected position is passed on without being clamped to the display.
    // The time is given in seconds of the same clock the streamer reads.
    streamer->noteInjectedMove({-192, 540},
                               Seconds(sched.monotonicNow().time_since_epoch()).count());
    sample(capture::FrameStatus::idle);
    ASSERT_EQ(cursors().size(), 2u);
    EXPECT_DOUBLE_EQ(cursors()[1].x, -0.1) << "the injected position, outside the area";
    EXPECT_EQ(cursors()[1].moves, 1);

    // Long enough for the injected position to stop standing in for the system's own.
    sched.advance(250ms);
    sample(capture::FrameStatus::idle);
    ASSERT_EQ(cursors().size(), 3u);
    EXPECT_NEAR(cursors()[2].x, 960.5 / 1920, 1e-12) << "the system's position again";

    // The same position as the last one reported. Only the higher count of moves makes this a new
    // message, and it tells the client that its move was carried out.
    streamer->noteInjectedMove({960.5, 540},
                               Seconds(sched.monotonicNow().time_since_epoch()).count());
    sample(capture::FrameStatus::idle);
    ASSERT_EQ(cursors().size(), 4u) << "a move that stays put still counts";
    EXPECT_EQ(cursors()[3].moves, 2);
    // The pointer's shape is part of the video here, so it is never sent separately.
    EXPECT_TRUE(messagesOf<msg::CursorImage>(clientEvents.controls()).empty());
}

TEST_F(ScreenStreamerTest, SeparateCursorHasTimersForPositionAndShape) {
    connect(true);
    streamer->setSeparateCursor(true);
    capture::CursorImage arrow;
    arrow.width = 16;
    arrow.height = 24;
    // The hot spot is sent as a fraction of the image: 4 / 16 and 6 / 24 are both 0.25. The width
    // is sent as a fraction of the captured area, 16 / 1920.
    arrow.hotX = 4;
    arrow.hotY = 6;
    arrow.pixels.assign(16 * 24, 0xff000000);
    display->cursor = arrow;
    ASSERT_TRUE(startAndWait(request()));
    EXPECT_FALSE(rec.captures[0].showsCursor);
    auto cursors = [&] { return messagesOf<msg::Cursor>(clientEvents.controls()); };
    auto shapes = [&] { return messagesOf<msg::CursorImage>(clientEvents.controls()); };

    ASSERT_EQ(cursors().size(), 1u) << "the first tick reports";
    display->pointer = capture::Point{192, 108};
    // Enough for one tick of the position timer.
    sched.advance(8ms);
    ASSERT_EQ(cursors().size(), 2u);
    EXPECT_DOUBLE_EQ(cursors()[1].x, 0.1);

    ASSERT_EQ(shapes().size(), 1u);
    const CursorShape s = shapes()[0].shape;
    EXPECT_FALSE(s.png.empty());
    EXPECT_DOUBLE_EQ(s.hotX, 0.25);
    EXPECT_DOUBLE_EQ(s.hotY, 0.25);
    EXPECT_DOUBLE_EQ(s.width, 16.0 / 1920);
    sched.advance(300ms);
    EXPECT_EQ(shapes().size(), 1u) << "an unchanged shape is not sent again";

    display->cursor = capture::CursorImage{};  // hidden
    sched.advance(300ms);
    ASSERT_EQ(shapes().size(), 2u);
    EXPECT_TRUE(shapes()[1].shape.png.empty());
    // A shape is compared with the last one sent, not with all earlier ones. The arrow therefore
    // has to go out again after the hidden pointer, or the client would keep showing nothing.
    display->cursor = arrow;
    sched.advance(100ms);
    ASSERT_EQ(shapes().size(), 3u) << "the same image again after the empty one";
    EXPECT_EQ(shapes()[2].shape, s);

    // An image that cannot be read shows the arrow, never nothing.
    display->cursor.reset();
    sched.advance(100ms);
    ASSERT_EQ(shapes().size(), 4u);
    const CursorShape fallback = shapes()[3].shape;
    EXPECT_FALSE(fallback.png.empty());
    EXPECT_DOUBLE_EQ(fallback.hotX, 0);
    EXPECT_DOUBLE_EQ(fallback.width, capture::arrowCursor().width / 1920.0);
    EXPECT_FALSE(capture::arrowCursor().isEmpty());

    streamer->stop({});
    sched.runUntilIdle();
    // Counted after the stop has finished, so a report sent while stopping is not mistaken for a
    // timer that still runs.
    const std::size_t n = cursors().size();
    display->pointer = capture::Point{500, 500};
    sched.advance(1s);
    EXPECT_EQ(cursors().size(), n) << "the timers stop with the stream";
}

// Where the server tells pointer changes, a still pointer costs a look a few times a second, and
// the report interval stays the ceiling on the rate.
TEST_F(ScreenStreamerTest, ToldPointerChangesAreReportedWithoutAsking) {
    connect(true);
    streamer->setSeparateCursor(true);
    // Set before the start, because the streamer asks for a watch when the stream begins.
    display->tellsPointer = true;
    capture::CursorImage arrow;
    arrow.width = 16;
    arrow.height = 24;
    arrow.pixels.assign(16 * 24, 0xff000000);
    display->cursor = arrow;
    ASSERT_TRUE(startAndWait(request()));
    auto cursors = [&] { return messagesOf<msg::Cursor>(clientEvents.controls()); };
    auto shapes = [&] { return messagesOf<msg::CursorImage>(clientEvents.controls()); };
    ASSERT_EQ(cursors().size(), 1u) << "the start reports";
    ASSERT_EQ(shapes().size(), 1u);

    // Drops the questions asked during the start, so that only those of a still pointer are
    // counted.
    display->pointerAsked = display->cursorAsked = 0;
    sched.advance(1s);
    EXPECT_EQ(display->pointerAsked, 1s / ScreenStreamer::kWarpLookInterval)
        << "a still pointer is asked for only in case an application warped it";
    EXPECT_EQ(display->cursorAsked, 0) << "its image not at all";
    // Moves away from the moment of a look, so the few milliseconds that follow contain none and
    // the count of questions can be exact.
    sched.advance(100ms);  // between two of those looks
    display->pointerAsked = 0;

    // After a still while a move is reported at once; a burst within the interval is one
    // report at its end, with where the pointer is then.
    display->pointer = capture::Point{192, 108};
    display->tell({.moved = true});
    sched.runUntilIdle();
    ASSERT_EQ(cursors().size(), 2u);
    EXPECT_DOUBLE_EQ(cursors()[1].x, 0.1);
    // Told 2 and 4 ms after the last report, which is within the interval. Only the second
    // position is ever sent: 576 / 1920 is 0.3, while 384 would have given 0.2.
    for (double x : {384.0, 576.0}) {
        sched.advance(2ms);
        display->pointer = capture::Point{x, 108};
        display->tell({.moved = true});
        sched.runUntilIdle();
    }
    EXPECT_EQ(cursors().size(), 2u) << "not before the interval ends";
    // The burst took 4 ms, so this reaches exactly the end of the interval that began with the
    // last report.
    sched.advance(ScreenStreamer::kCursorInterval - 4ms);
    ASSERT_EQ(cursors().size(), 3u);
    EXPECT_DOUBLE_EQ(cursors()[2].x, 0.3);
    // Three changes were told but the position was read twice, once for each report.
    EXPECT_EQ(display->pointerAsked, 2);

    display->cursor = capture::CursorImage{};  // hidden
    display->tell({.shapeChanged = true});
    sched.runUntilIdle();
    ASSERT_EQ(shapes().size(), 2u) << "a told shape change is read";
    EXPECT_TRUE(shapes()[1].shape.png.empty());
    // The moves told before did not cause the image to be read; only the change of shape did.
    EXPECT_EQ(display->cursorAsked, 1);

    // An injected move is reported though the server says nothing, and when its position stops
    // standing in, the server's own one is.
    sched.advance(1s);
    streamer->noteInjectedMove({960, 540},
                               Seconds(sched.monotonicNow().time_since_epoch()).count());
    sched.runUntilIdle();
    ASSERT_EQ(cursors().size(), 4u);
    EXPECT_DOUBLE_EQ(cursors()[3].x, 0.5);
    EXPECT_EQ(cursors()[3].moves, 1);
    // Waits until the injected position no longer stands in, plus one interval for the report. The
    // server's pointer is still at 576, so 0.3 comes back.
    sched.advance(std::chrono::duration_cast<Duration>(Seconds(ScreenStreamer::kInjectedMoveHold)) +
                  ScreenStreamer::kCursorInterval);
    ASSERT_EQ(cursors().size(), 5u);
    EXPECT_DOUBLE_EQ(cursors()[4].x, 0.3);

    streamer->stop({});
    sched.runUntilIdle();
    // The fake clears this when the watch is destroyed, so an empty handler proves that the
    // streamer let go of it.
    EXPECT_FALSE(display->onPointer) << "the watch ends with the stream";
    display->pointerAsked = 0;
    sched.advance(1s);
    EXPECT_EQ(display->pointerAsked, 0) << "and so do the looks";
}

}  // namespace
}  // namespace kv
