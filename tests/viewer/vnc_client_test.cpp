#include "viewer/vnc_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "protocol/memory_transport.h"
#include "rfb_server_bytes.h"
#include "support/virtual_scheduler.h"
#include "viewer/vnc_keys.h"

namespace kv {
namespace {

using namespace kv::test::rfb;
using test::MemoryEnd;
using test::MemoryTransport;

// A client over in-memory connections, one per candidate (ports 5900, 5901, ...), held the way
// the connection manager holds it: one reference, callbacks that do not keep it alive.
struct Fixture {
    test::VirtualScheduler scheduler;
    std::vector<std::shared_ptr<MemoryEnd>> ends;
    std::shared_ptr<viewer::FrameStore> frames = std::make_shared<viewer::FrameStore>();
    std::shared_ptr<VNCClient> client;
    std::vector<std::string> events;
    std::vector<std::optional<VNCError>> closes;
    std::vector<NormalizedPoint> cursors;

    explicit Fixture(std::size_t candidates = 1, bool manualReady = false,
                     VNCCredentials credentials = {}) {
        std::vector<VNCEndpoint> endpoints;
        for (std::size_t i = 0; i < candidates; ++i) {
            ends.push_back(std::make_shared<MemoryEnd>());
            ends.back()->setManualReady(manualReady);
            endpoints.push_back({"192.0.2.1", static_cast<std::uint16_t>(5900 + i)});
        }
        client = VNCClient::make(scheduler, endpoints, std::move(credentials), frames,
                                 [this](const VNCEndpoint& e) {
                                     return std::make_unique<MemoryTransport>(ends[e.port - 5900]);
                                 });
        client->onReady = [this](const std::string& name, int w, int h, bool via) {
            events.push_back("ready " + name + " " + std::to_string(w) + "x" + std::to_string(h) +
                             (via ? " tunnel" : ""));
        };
        client->onResize = [this](int w, int h) {
            events.push_back("resize " + std::to_string(w) + "x" + std::to_string(h));
        };
        client->onClose = [this](std::optional<VNCError> e) { closes.push_back(e); };
        client->onCursor = [this](NormalizedPoint p) { cursors.push_back(p); };
        client->start();
        scheduler.runUntilIdle();
    }

    void serverSends(std::size_t end, Bytes bytes) {
        ends[end]->inject(std::move(bytes));
        scheduler.runUntilIdle();
    }
    // What the client sent on an end after the first `skip` bytes.
    Bytes sentAfter(std::size_t end, std::size_t skip) {
        Bytes all = ends[end]->sent();
        return Bytes(all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())),
                     all.end());
    }
};

TEST(VncClient, FirstReadyCandidateWinsAndTheOthersAreCancelled) {
    Fixture f(3, /*manualReady=*/true);
    f.ends[0]->report(net::TransportState::waiting, net::NetError{ECONNREFUSED, "refused"});
    f.ends[2]->report(net::TransportState::ready);
    f.scheduler.runUntilIdle();
    EXPECT_GE(f.ends[0]->cancelCalls(), 1);
    EXPECT_GE(f.ends[1]->cancelCalls(), 1);
    EXPECT_EQ(f.ends[2]->cancelCalls(), 0);
    f.serverSends(2, handshakeNone(640, 480, "ufficio"));
    EXPECT_EQ(f.events, std::vector<std::string>{"ready ufficio 640x480"});
    EXPECT_EQ(asString(ByteView(f.ends[2]->sent()).first(12)), "RFB 003.008\n");
    EXPECT_TRUE(f.closes.empty());
}

TEST(VncClient, AllCandidatesFailingIsOneClose) {
    Fixture f(2, /*manualReady=*/true);
    f.ends[1]->report(net::TransportState::failed, net::NetError{ETIMEDOUT, "timeout"});
    f.ends[0]->report(net::TransportState::waiting, net::NetError{ECONNREFUSED, "refused"});
    f.scheduler.runUntilIdle();
    ASSERT_EQ(f.closes.size(), 1u);
    EXPECT_EQ(f.closes[0], VNCError::closed());
}

TEST(VncClient, SessionEndsAreReportedOnceAndStopIsSilent) {
    {
        Fixture f;
        f.serverSends(0, handshakeNone(4, 4));
        f.ends[0]->injectEnd();
        f.scheduler.runUntilIdle();
        ASSERT_EQ(f.closes.size(), 1u);
        EXPECT_EQ(f.closes[0], VNCError::closed());
        EXPECT_GE(f.ends[0]->cancelCalls(), 1);
    }
    {
        Fixture f;
        f.serverSends(0, cat({version(), securityTypes({16, 19})}));
        ASSERT_EQ(f.closes.size(), 1u);
        EXPECT_EQ(f.closes[0], VNCError::unsupported("16,19"));
    }
    {
        // A failure of the winning connection after the handshake.
        Fixture f;
        f.serverSends(0, handshakeNone(4, 4));
        f.ends[0]->report(net::TransportState::failed, net::NetError{ECONNRESET, "reset"});
        f.scheduler.runUntilIdle();
        ASSERT_EQ(f.closes.size(), 1u);
        EXPECT_EQ(f.closes[0], VNCError::closed());
    }
    {
        Fixture f;
        f.serverSends(0, version());
        f.client->stop();
        f.scheduler.runUntilIdle();
        f.serverSends(0, securityTypes({99}));
        f.ends[0]->injectEnd();
        f.scheduler.runUntilIdle();
        EXPECT_TRUE(f.closes.empty());
        EXPECT_GE(f.ends[0]->cancelCalls(), 1);
    }
}

TEST(VncClient, EachUpdateIsOneBgraPictureFromASmallPool) {
    Fixture f;
    f.serverSends(0, handshakeNone(2, 1));
    std::vector<viewer::PicturePtr> held;  // a renderer still drawing older pictures
    for (std::uint32_t i = 0; i < 10; ++i) {
        f.serverSends(0, cat({updateHeader(1), rectHeader(0, 0, 2, 1, 0),
                              rawPixels({0x00102030 + i, 0x00405060})}));
        auto picture = f.frames->picture();
        ASSERT_TRUE(picture);
        ASSERT_EQ(picture->format(), viewer::Picture::Format::bgra);
        EXPECT_EQ(toHex(ByteView(picture->plane(0), 8)),
                  toHex(Bytes{static_cast<std::uint8_t>(0x30 + i), 0x20, 0x10, 0xff, 0x60, 0x50,
                              0x40, 0xff}));
        if (i < 2) held.push_back(picture);
    }
    // The store's picture, the two held, and the few kept for reuse: not one per update.
    EXPECT_LE(f.client->livePictures(), 6u);
    // A held picture is never written again while someone holds it.
    EXPECT_EQ(held[0]->plane(0)[0], 0x30);
    EXPECT_EQ(held[1]->plane(0)[0], 0x31);
    f.serverSends(0, cat({updateHeader(1), rectHeader(1, 0, 1, 1, 1), u16(0), u16(0)}));
    EXPECT_EQ(f.client->copiedRectangles(), 1u);
    EXPECT_EQ(f.frames->picture()->plane(0)[4], 0x39);
    // A new size starts from black and reports the announced size.
    f.serverSends(0, cat({updateHeader(1), rectHeader(0, 0, 3, 2, -223)}));
    EXPECT_EQ(f.events.back(), "resize 3x2");
    EXPECT_EQ(f.frames->picture()->width(), 3);
    EXPECT_EQ(f.frames->picture()->plane(0)[0], 0);
    EXPECT_EQ(f.frames->picture()->plane(0)[3], 0xff);
}

TEST(VncClient, AnUpdateThatChangesNothingShowsTheSamePictureAgain) {
    Fixture f;
    f.serverSends(0, handshakeNone(2, 1));
    f.serverSends(0, cat({updateHeader(1), rectHeader(0, 0, 2, 1, 0), rawPixels({1, 2})}));
    const auto painted = f.frames->picture();
    const auto generation = f.frames->generation();
    // A server repeating empty updates at the largest size would cost a 256 MiB copy each, and
    // each put of the picture the store holds already a redraw of the window.
    f.serverSends(0, cat({updateHeader(0), updateHeader(0), updateHeader(0)}));
    EXPECT_EQ(f.frames->picture(), painted);
    EXPECT_EQ(f.frames->generation(), generation);
    // Once the store has let it go, the next update shows it again.
    f.frames->clear();
    f.serverSends(0, updateHeader(0));
    EXPECT_EQ(f.frames->picture(), painted);
    f.serverSends(0, cat({updateHeader(1), rectHeader(0, 0, 1, 1, 0), rawPixels({3})}));
    EXPECT_NE(f.frames->picture(), painted);
    EXPECT_EQ(f.frames->picture()->plane(0)[0], 3);
}

// The framebuffer as a server paints it, for comparing with what the client shows.
struct Painter {
    int w = 0, h = 0;
    std::vector<std::uint32_t> pixels;
    void resize(int width, int height) {
        w = width;
        h = height;
        pixels.assign(static_cast<std::size_t>(w) * h, 0xFF000000u);
    }
    Bytes raw(int x, int y, int rw, int rh, std::mt19937& random) {
        std::vector<std::uint32_t> sent;
        for (int r = 0; r < rh; ++r) {
            for (int c = 0; c < rw; ++c) {
                sent.push_back(random() & 0x00FFFFFFu);
                pixels[static_cast<std::size_t>(y + r) * w + x + c] = sent.back() | 0xFF000000u;
            }
        }
        return cat({rectHeader(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                               static_cast<std::uint16_t>(rw), static_cast<std::uint16_t>(rh), 0),
                    rawPixels(sent)});
    }
    Bytes copy(int sx, int sy, int x, int y, int rw, int rh) {
        const std::vector<std::uint32_t> before = pixels;
        for (int r = 0; r < rh; ++r) {
            for (int c = 0; c < rw; ++c) {
                pixels[static_cast<std::size_t>(y + r) * w + x + c] =
                    before[static_cast<std::size_t>(sy + r) * w + sx + c];
            }
        }
        return cat({rectHeader(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                               static_cast<std::uint16_t>(rw), static_cast<std::uint16_t>(rh), 1),
                    u16(static_cast<std::uint16_t>(sx)), u16(static_cast<std::uint16_t>(sy))});
    }
    bool shownBy(const viewer::Picture& p) const {
        return p.width() == w && p.height() == h &&
               std::memcmp(p.plane(0), pixels.data(), pixels.size() * 4) == 0;
    }
};

TEST(VncClient, PartialUpdatesShowWhatTheServerPainted) {
    // Updates of overlapping Raw and CopyRect rectangles (overlapping moves too), empty updates
    // and resizes, while a renderer holds pictures for varying times, so that recycled pictures
    // come back behind by any number of updates: each shown picture is the server's framebuffer.
    Fixture f;
    Painter server;
    server.resize(40, 24);  // edge tiles of the pool narrower and lower than the rest
    f.serverSends(0, handshakeNone(40, 24));
    std::mt19937 random(37);
    std::deque<viewer::PicturePtr> held;
    const auto pick = [&](int below) { return static_cast<int>(random() % below); };
    for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE(step);
        Bytes update;
        int rects = pick(4);
        if (step == 150 || step == 160) {
            // Away to another size and back: pictures of the first time at this size come back
            // late.
            const int w = step == 150 ? 21 : 40;
            const int h = step == 150 ? 9 : 24;
            server.resize(w, h);
            append(update, rectHeader(0, 0, static_cast<std::uint16_t>(w),
                                      static_cast<std::uint16_t>(h), -223));
            ++rects;
        }
        for (int i = update.empty() ? 0 : 1; i < rects; ++i) {
            const int rw = 1 + pick(server.w), rh = 1 + pick(server.h);
            const int x = pick(server.w - rw + 1), y = pick(server.h - rh + 1);
            if (pick(2) == 0) {
                append(update, server.raw(x, y, rw, rh, random));
            } else {
                append(update,
                       server.copy(pick(server.w - rw + 1), pick(server.h - rh + 1), x, y, rw, rh));
            }
        }
        f.serverSends(0, cat({updateHeader(static_cast<std::uint16_t>(rects)), update}));
        ASSERT_TRUE(f.closes.empty());
        const auto shown = f.frames->picture();
        ASSERT_TRUE(shown);
        ASSERT_TRUE(server.shownBy(*shown));
        held.push_back(shown);
        while (held.size() > static_cast<std::size_t>(pick(5))) held.pop_front();
    }
}

TEST(VncClient, AnUpdateCopiesOnlyTheTilesItPainted) {
    Fixture f;
    f.serverSends(0, handshakeNone(320, 200));
    // The first picture is whole; the next are recycled ones, brought up to date.
    for (int i = 0; i < 5; ++i) {
        f.serverSends(0, cat({updateHeader(1), rectHeader(100, 50, 1, 1, 0), rawPixels({7})}));
    }
    const std::uint64_t before = f.client->copiedPixels();
    f.serverSends(0, cat({updateHeader(1), rectHeader(100, 50, 1, 1, 0), rawPixels({9})}));
    const std::uint64_t tile = VNCPicturePool::kTile * VNCPicturePool::kTile;
    EXPECT_LE(f.client->copiedPixels() - before, tile) << "of 64,000 pixels";
    EXPECT_EQ(f.frames->picture()->plane(0)[(50 * 320 + 100) * 4], 9);
}

TEST(VncClient, StopEndsAFloodInTheMiddleOfAChunk) {
    // Stopped by the owner while the client reads one received chunk of hundreds of updates:
    // nothing after the update at hand is applied, and not even that one reaches the store,
    // which the owner clears once it has stopped the client.
    Fixture f;
    f.serverSends(0, handshakeNone(4, 4));
    std::int64_t generationAtStop = -1;
    f.client->onResize = [&f, &generationAtStop](int w, int h) {
        f.events.push_back("resize " + std::to_string(w) + "x" + std::to_string(h));
        f.client->stop();
        generationAtStop = f.frames->generation();
    };
    Bytes flood;
    for (int i = 0; i < 500; ++i) {
        append(flood, cat({updateHeader(1),
                           rectHeader(0, 0, static_cast<std::uint16_t>(2 + i % 2), 2, -223)}));
    }
    f.serverSends(0, flood);
    EXPECT_EQ(f.events.back(), "resize 2x2");
    EXPECT_EQ(f.events.size(), 2u);
    EXPECT_EQ(f.frames->generation(), generationAtStop);
    EXPECT_TRUE(f.closes.empty());
    EXPECT_GE(f.ends[0]->cancelCalls(), 1);
}

TEST(VncPicturePool, CountsPicturesLetGoOnAnotherThread) {
    // The renderer lets pictures go on its own thread while the client makes new ones.
    VNCPicturePool pool;
    const std::uint32_t pixels[3] = {1, 2, 3};
    std::mutex handOver;
    std::vector<viewer::PicturePtr> made;
    std::atomic<bool> done{false};
    std::thread renderer([&] {
        while (!done) {
            std::vector<viewer::PicturePtr> drawn;
            std::lock_guard lock(handOver);
            drawn.swap(made);
        }
    });
    for (int i = 0; i < 200000; ++i) {
        // Alternating sizes: no picture is ever reused, each is counted in and out.
        auto picture = pool.filled(pixels, 1 + i % 2, 1);
        std::lock_guard lock(handOver);
        made.push_back(std::move(picture));
    }
    done = true;
    renderer.join();
    made.clear();
    // A new size counts out every picture kept for reuse: the one just made is all there is.
    const auto last = pool.filled(pixels, 3, 1);
    EXPECT_EQ(pool.live(), 1u);
}

// The bytes the client sends for a sequence of events on a 1920 x 1080 framebuffer.
struct Input {
    Fixture f;
    std::size_t mark = 0;
    Input() {
        f.serverSends(0, handshakeNone(1920, 1080));
        mark = f.ends[0]->sent().size();
    }
    std::string send(std::initializer_list<InputEvent> events) {
        for (const auto& e : events) f.client->send(e);
        f.scheduler.runUntilIdle();
        Bytes out = f.sentAfter(0, mark);
        mark = f.ends[0]->sent().size();
        return toHex(out);
    }
};

std::string pointer(int mask, int x, int y) {
    return toHex(cat({Bytes{5, static_cast<std::uint8_t>(mask)}, u16(static_cast<std::uint16_t>(x)),
                      u16(static_cast<std::uint16_t>(y))}));
}
std::string key(bool down, std::uint32_t sym) {
    return toHex(cat({Bytes{4, static_cast<std::uint8_t>(down), 0, 0}, u32(sym)}));
}

TEST(VncInput, PointerPositionsAndButtons) {
    Input in;
    EXPECT_EQ(in.send({input::MoveTo{0.5, 0.5}}), pointer(0, 959, 539));
    EXPECT_EQ(in.send({input::MoveTo{1.2, -0.1}}), pointer(0, 1919, 0));
    EXPECT_EQ(in.f.cursors.back(), (NormalizedPoint{1.2, -0.1}));
    EXPECT_EQ(in.send({input::MoveTo{1e300, 0.5}}), pointer(0, 1919, 539));
    EXPECT_EQ(in.send({input::MoveTo{0.5, 0.5}, input::MoveBy{0.7, 0}}),
              pointer(0, 959, 539) + pointer(0, 1919, 539));
    EXPECT_EQ(in.f.cursors.back(), (NormalizedPoint{1, 0.5}));
    EXPECT_EQ(in.send({input::Click{MouseButton::right}}),
              pointer(4, 1919, 539) + pointer(0, 1919, 539));
    EXPECT_EQ(in.send({input::Button{MouseButton::left, true}, input::Click{MouseButton::right},
                       input::Button{MouseButton::left, false}}),
              pointer(1, 1919, 539) + pointer(5, 1919, 539) + pointer(1, 1919, 539) +
                  pointer(0, 1919, 539));
    EXPECT_EQ(in.send({input::Click{MouseButton::middle}}),
              pointer(2, 1919, 539) + pointer(0, 1919, 539));
}

TEST(VncInput, ScrollAccumulatesInWholeSteps) {
    Input in;
    std::string down = pointer(8, 959, 539) + pointer(0, 959, 539);
    std::string up = pointer(16, 959, 539) + pointer(0, 959, 539);
    EXPECT_EQ(in.send({input::Scroll{0, 0.05}}), down + down);  // 54 px: two steps, 6 left
    Input again;
    EXPECT_EQ(again.send({input::Scroll{0, -0.01}, input::Scroll{0, -0.01}}), "");
    EXPECT_EQ(again.send({input::Scroll{0, -0.01}}), up);  // -32.4: one step
    // Horizontal: 48 px right is two button-6 pairs, 24 px left one button-7 pair.
    Input sideways;
    EXPECT_EQ(sideways.send({input::Scroll{0.025, 0}, input::Scroll{-0.0125, 0}}),
              pointer(32, 959, 539) + pointer(0, 959, 539) + pointer(32, 959, 539) +
                  pointer(0, 959, 539) + pointer(64, 959, 539) + pointer(0, 959, 539));
    // A huge delta counts as one screen: 1080 / 24 = 45 pairs, not billions.
    Input huge;
    std::string one = huge.send({input::Scroll{0, 1e12}});
    EXPECT_EQ(one.size(), 45u * down.size());
}

TEST(VncInput, KeysFollowTheKeysymRules) {
    Input in;
    EXPECT_EQ(in.send({input::Text{"é", {}}}), key(true, 0xE9) + key(false, 0xE9));
    EXPECT_EQ(in.send({input::Text{"€", {}}}), key(true, 0x010020AC) + key(false, 0x010020AC));
    EXPECT_EQ(in.send({input::Text{"\n", {}}}), key(true, 0x0A) + key(false, 0x0A));
    EXPECT_EQ(in.send({input::Text{"ab", {KeyModifier::shift}}}),
              key(true, 0xFFE1) + key(true, 'a') + key(false, 'a') + key(false, 0xFFE1) +
                  key(true, 0xFFE1) + key(true, 'b') + key(false, 'b') + key(false, 0xFFE1));
    EXPECT_EQ(
        in.send({input::Key{SpecialKey::pageUp, {KeyModifier::command, KeyModifier::option}}}),
        key(true, 0xFFE7) + key(true, 0xFFE9) + key(true, 0xFF55) + key(false, 0xFF55) +
            key(false, 0xFFE9) + key(false, 0xFFE7));
    std::size_t cursorsBefore = in.f.cursors.size();
    EXPECT_EQ(in.send({input::RawKey{36, true}}), key(true, 0xFF0D));
    EXPECT_EQ(in.send({input::RawKey{10, true}, input::RawKey{200, true}}), "");
    EXPECT_EQ(in.send({input::Magnify{0.5, GesturePhase::began}, input::ResetClickCount{}}), "");
    EXPECT_EQ(in.f.cursors.size(), cursorsBefore + 5);  // reported for every event
}

TEST(VncInput, KeyCodeTable) {
    struct Case {
        std::uint16_t code;
        std::optional<std::uint32_t> sym;
    } cases[] = {
        {0, 'a'},     {16, 'y'},     {17, 't'},     {42, '\\'},    {50, '`'},
        {10, {}},     {36, 0xFF0D},  {48, 0xFF09},  {49, ' '},     {55, 0xFFE7},
        {54, 0xFFE8}, {114, 0xFF6A}, {122, 0xFFBE}, {111, 0xFFC9}, {92, 0xFFB9},
        {81, 0xFFBD}, {64, {}},      {200, {}},     {110, 0xFF67},
    };
    Input in;
    for (const auto& c : cases) {
        std::string expected = c.sym ? key(false, *c.sym) : "";
        EXPECT_EQ(in.send({input::RawKey{c.code, false}}), expected) << c.code;
    }
    // The 47 characters of the layout and the 54 special keys, nothing more.
    int mapped = 0;
    for (int code = 0; code < 256; ++code) {
        mapped += vnc::keysymByKeyCode(static_cast<std::uint16_t>(code)).has_value() ? 1 : 0;
    }
    EXPECT_EQ(mapped, 101);
}

TEST(VncInput, NothingBeforeTheServersSizeOrForPositionsThatAreNotNumbers) {
    Fixture f;
    f.serverSends(0, cat({version(), securityTypes({1})}));
    std::size_t mark = f.ends[0]->sent().size();
    f.client->send(input::MoveTo{0.2, 0.2});
    f.client->send(input::Text{"x", {}});
    f.scheduler.runUntilIdle();
    EXPECT_EQ(f.ends[0]->sent().size(), mark);
    EXPECT_TRUE(f.cursors.empty());
    EXPECT_EQ(f.client->framebufferSize(), (std::pair{0, 0}));

    Input in;
    EXPECT_EQ(in.f.client->framebufferSize(), (std::pair{1920, 1080}));
    double nan = std::numeric_limits<double>::quiet_NaN();
    double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(in.send({input::MoveTo{nan, 0.5}, input::MoveBy{0, inf}, input::Scroll{nan, 0},
                       input::Scroll{0, -inf}}),
              "");
    EXPECT_TRUE(in.f.cursors.empty());
    // The state is untouched: the next move starts from the centre, the next scroll from 0.
    EXPECT_EQ(in.send({input::MoveBy{0, 0}, input::Scroll{0, 0.02}}), pointer(0, 959, 539));
}

}  // namespace
}  // namespace kv
