// A real streamer on a private X desktop, streaming to a client connection over memory.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <variant>

#include "host/screen_streamer.h"
#include "platform/capture/display_server.h"
#include "platform/capture/x_fixture.h"
#include "platform/codec/annexb.h"
#include "platform/runtime/qt_scheduler.h"
#include "protocol/memory_transport.h"
#include "protocol/peer_test_support.h"
#include "support/command.h"
#include "support/pump.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// What the client received, in arrival order.
struct Received {
    // Taken for each access to items: the client's callbacks append while the test reads. The
    // mutex is not recursive, so no method here may be called while it is held.
    std::mutex mutex;
    std::vector<std::variant<VideoFormat, VideoFrame, ControlMessage>> items;

    // Returns copies made under the lock, so a caller can go through them while more items arrive.
    // The order of arrival within the type is kept.
    template <class T>
    std::vector<T> all() {
        std::lock_guard g(mutex);
        std::vector<T> out;
        for (auto& i : items)
            if (auto p = std::get_if<T>(&i)) out.push_back(*p);
        return out;
    }
    // Takes no lock itself: all() does, and locking here as well would deadlock.
    template <class M>
    std::vector<M> controls() {
        std::vector<M> out;
        for (auto& m : all<ControlMessage>())
            if (auto p = std::get_if<M>(&m)) out.push_back(*p);
        return out;
    }
    std::size_t size() {
        std::lock_guard g(mutex);
        return items.size();
    }
};

using test::pumpUntil;

// Annex B of a format and the frames after it, for ffprobe.
void appendAnnexB(Bytes& out, const VideoFormat& format) {
    // The sets carry no start code of their own, so 00 00 00 01 goes before each one to let a
    // parser find where it begins.
    for (const Bytes& set : format.parameterSets) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), set.begin(), set.end());
    }
}

using test::run;

// Runs one stream from handshake to stop, then decodes everything the client got. The steps build
// on each other: later counts and indexes refer to what has already arrived. It needs xdotool and
// ffprobe on the path.
TEST(ScreenStreamerX11Test, StreamsDecodableVideoKeyframesAndCursorReports) {
    test::XDraw x;
    ASSERT_TRUE(x.ok());
    auto display = capture::openX11DisplayServer();
    ASSERT_TRUE(display);

    QtScheduler sched;
    const auto& ids = test::Identities::shared();
    auto [a, b] = test::MemoryEnd::makePair();
    PeerConnection::ClientSecurity cs;
    cs.identity = ids.client;
    cs.deviceName = test::kDeviceName;
    // The client accepts only the key it has pinned, so this must be the fingerprint of the same
    // identity that the server gets below.
    cs.pinnedServer = ids.server->publicKey().fingerprint();
    PeerConnection::ServerSecurity ss;
    ss.identity = ids.server;
    ss.macName = test::kMacName;
    ss.isTrusted = [](const IdentityPublic&) { return true; };
    auto client = PeerConnection::create(std::make_unique<test::MemoryTransport>(a), cs, sched);
    auto server = PeerConnection::create(std::make_unique<test::MemoryTransport>(b), ss, sched);

    Received received;
    // The three callbacks append to one list, not to one each, because the keyframe check below
    // depends on the order between formats, frames and control messages.
    client->onVideoFormat = [&](VideoFormat f) {
        std::lock_guard g(received.mutex);
        received.items.emplace_back(std::move(f));
    };
    client->onVideoFrame = [&](VideoFrame f) {
        std::lock_guard g(received.mutex);
        received.items.emplace_back(std::move(f));
    };
    client->onControl = [&](ControlMessage m) {
        std::lock_guard g(received.mutex);
        received.items.emplace_back(std::move(m));
    };
    std::atomic<int> ready{0};
    // Both sides count up here, so 2 means that the handshake has finished at both ends. The
    // stream is started only after that.
    client->onReady = [&] { ++ready; };
    server->onReady = [&] { ++ready; };
    client->onTransportReady = [&] { client->beginHandshake(); };

    ScreenStreamerHost host{sched};
    host.display = *display;
    std::vector<std::string> log;
    host.log = [&](const std::string& line) { log.push_back(line); };
    auto streamer = std::make_shared<ScreenStreamer>(host);
    // The handler below is stored in the server connection itself. A shared pointer to the server
    // in it would form a cycle, and the resets at the end would no longer free the connection.
    std::weak_ptr<ScreenStreamer> weakStreamer = streamer;
    std::weak_ptr<PeerConnection> weakServer = server;
    // The session's part: acknowledgements reach the connection first, then the streamer.
    server->onControl = [weakStreamer, weakServer](ControlMessage m) {
        if (auto ack = std::get_if<msg::FrameAck>(&m)) {
            if (auto s = weakServer.lock()) s->frameAcknowledged(ack->timestamp);
            if (auto s = weakStreamer.lock()) s->frameAcknowledged(ack->timestamp);
        }
    };
    server->start();
    client->start();
    ASSERT_TRUE(pumpUntil([&] { return ready == 2; }));
    server->setAcknowledgesFrames(true);
    streamer->setSeparateCursor(true);

    StreamRequest request;
    request.fps = 30;
    request.bitrateMbps = 8;
    request.maxLongEdge = 1280;
    // Empty until the callback has run. After that the outer optional holds the result and the
    // inner value tells success from an error text, hence the two dereferences below.
    std::optional<Result<StreamInfo, std::string>> started;
    streamer->start(request, server, [&](Result<StreamInfo, std::string> r) { started = r; });
    ASSERT_TRUE(pumpUntil([&] { return started.has_value(); }));
    ASSERT_TRUE(*started) << started->error();
    const StreamInfo info = **started;
    // The desktop is 1920×1080 and the long edge is limited to 1280, a factor of 2/3, so the short
    // side becomes 1080 × 2/3 = 720.
    EXPECT_EQ(info.width, 1280);
    EXPECT_EQ(info.height, 720);
    // The content frame stays in desktop pixels and is not scaled down with the stream.
    EXPECT_EQ(streamer->contentFrame(), (Rect{0, 0, 1920, 1080}));

    // Changing content until a few frames have arrived (the encoder keeps only the newest
    // picture while it is busy, so not every change becomes a frame).
    const auto canvas = x.window({100, 100, 600, 400}, 0x203040);
    std::uint32_t colour = 0x203040;
    ASSERT_TRUE(pumpUntil(
        [&] {
            // Gives a new colour on each turn of the pump, kept to 24 bits: 0x203040 × 7 +
            // 0x1f2f3f is 0x10080ff, which is masked to 0x0080ff.
            colour = (colour * 7 + 0x1f2f3f) & 0xffffff;
            x.fill(canvas, {0, 0, 600, 400}, colour);
            return received.all<VideoFrame>().size() >= 5;
        },
        30s));

    // The keyframe asked for follows its format at once, without a change on the screen.
    const std::size_t before = received.size();
    // The mark is taken before the request, so the answer cannot land in front of it and be
    // missed.
    streamer->requestKeyframe();
    ASSERT_TRUE(pumpUntil([&] {
        std::lock_guard g(received.mutex);
        for (std::size_t i = before; i < received.items.size(); ++i)
            if (auto f = std::get_if<VideoFrame>(&received.items[i]); f && f->isKeyframe)
                return true;
        return false;
    }));
    {
        std::lock_guard g(received.mutex);
        // This search needs no bounds check: the wait above has already found a keyframe at or
        // after the mark, and items are only ever appended.
        std::size_t key = before;
        while (!std::holds_alternative<VideoFrame>(received.items[key]) ||
               !std::get<VideoFrame>(received.items[key]).isKeyframe)
            ++key;
        // Also keeps key - 1 from reaching back to something received before the request.
        ASSERT_GT(key, before);
        // Cursor reports and other control messages may arrive between the format and its
        // keyframe, so they are stepped over.
        std::size_t previous = key - 1;
        while (previous > before &&
               std::holds_alternative<ControlMessage>(received.items[previous]))
            --previous;
        EXPECT_TRUE(std::holds_alternative<VideoFormat>(received.items[previous]))
            << "the keyframe comes right after its format";
    }

    // Pointer moves and a new pointer shape.
    ASSERT_TRUE(pumpUntil([&] { return !received.controls<msg::CursorImage>().empty(); }));
    const std::size_t shapes = received.controls<msg::CursorImage>().size();
    // Positions are reported as fractions of the content: 480 / 1920 and 270 / 1080 are both 0.25.
    ASSERT_EQ(std::system("xdotool mousemove 480 270"), 0);
    ASSERT_TRUE(pumpUntil([&] {
        for (const auto& c : received.controls<msg::Cursor>())
            if (std::abs(c.x - 0.25) < 1e-3 && std::abs(c.y - 0.25) < 1e-3) return true;
        return false;
    }));
    // Covers 900 to 1100 across and 600 to 800 down, so the move to 1000, 700 ends at its centre.
    // The cursor is set before the pointer enters.
    const auto watchArea = x.window({900, 600, 200, 200}, 0x808080);
    x.setCursor(watchArea, 150);  // watch
    ASSERT_EQ(std::system("xdotool mousemove 1000 700"), 0);
    ASSERT_TRUE(pumpUntil([&] { return received.controls<msg::CursorImage>().size() > shapes; }));
    const auto shape = received.controls<msg::CursorImage>().back().shape;
    EXPECT_FALSE(shape.png.empty());
    EXPECT_GT(shape.width, 0);
    EXPECT_LT(shape.width, 0.1);

    // Read while the stream runs: without a count above zero here, the zeros after the stop would
    // prove nothing.
    EXPECT_GT(streamer->picturesInMemory(), 0u) << "the stream's pictures come from its pool";
    EXPECT_GT(streamer->packetsInMemory(), 0u) << "and its frames' buffers from another";
    bool stopped = false;
    // Stopping finishes later, through the callback, so the pools are looked at only once it has
    // run.
    streamer->stop([&] { stopped = true; });
    ASSERT_TRUE(pumpUntil([&] { return stopped; }));
    EXPECT_EQ(streamer->picturesInMemory(), 0u) << "an ended stream keeps no pictures";
    EXPECT_EQ(streamer->packetsInMemory(), 0u) << "nor frame buffers";

    // Everything received decodes at the announced size.
    Bytes stream;
    int frames = 0;
    {
        std::lock_guard g(received.mutex);
        // Formats and frames are written in arrival order, which puts the parameter sets ahead of
        // the frames that need them.
        for (auto& item : received.items) {
            if (auto f = std::get_if<VideoFormat>(&item)) {
                EXPECT_EQ(f->width, info.width);
                EXPECT_EQ(f->height, info.height);
                appendAnnexB(stream, *f);
            } else if (auto v = std::get_if<VideoFrame>(&item)) {
                auto annexB = codec::lengthPrefixedToAnnexB(v->data);
                ASSERT_TRUE(annexB);
                stream.insert(stream.end(), annexB->begin(), annexB->end());
                ++frames;
            }
        }
    }
    const auto file = std::filesystem::temp_directory_path() / "kv-streamer-test.hevc";
    // The stream object is a temporary, so the file is flushed and closed at the end of this
    // statement, before ffprobe opens it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    const std::string probe =
        run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
            "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " +
            file.string());
    // The last field is the number of frames ffprobe decoded, so a single frame that fails to
    // decode makes the comparison fail.
    EXPECT_EQ(probe, "hevc,1280,720," + std::to_string(frames) + "\n");
    std::filesystem::remove(file);
    client->cancel();
    server->cancel();
    // The condition never holds, so this simply runs the loop for the full 200 ms to let the
    // cancellations through.
    pumpUntil([] { return false; }, 200ms);
    // Let go of every queue owner here and let the main loop finish their threads, so no queue
    // thread is still running when the process exits.
    streamer.reset();
    client.reset();
    server.reset();
    pumpUntil([] { return false; }, 300ms);
}

}  // namespace
}  // namespace kv
