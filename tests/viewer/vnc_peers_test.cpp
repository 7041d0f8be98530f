// The VNC client against real servers this test starts: TigerVNC's Xvnc and x11vnc on Xvfb, each
// on a free display and a free loopback port. The client's picture must equal the server's screen
// pixel for pixel; on Xvnc a moved window arrives as CopyRect, a RandR size change as a new
// desktop size, and the client's pointer, scroll and keys reach an X window as X events.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/runtime/qt_scheduler.h"
#include "support/pump.h"
#include "viewer/vnc_client.h"
#include "x_servers.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::freePort;
using test::listening;
using test::Processes;
using test::run;
using test::Screen;
using test::startX;

// A client of the test's server, held as the connection manager holds it.
struct Viewer {
    QtScheduler& scheduler;
    std::shared_ptr<viewer::FrameStore> frames = std::make_shared<viewer::FrameStore>();
    std::shared_ptr<VNCClient> client;
    std::mutex mutex;
    std::vector<std::string> events;
    std::optional<std::optional<VNCError>> closed;

    std::size_t threadsBefore = threadCount();

    // The threads of this process: the client's queue is one while anything holds it.
    static std::size_t threadCount() {
        return static_cast<std::size_t>(
            QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
    }

    Viewer(QtScheduler& s, std::uint16_t port, VNCCredentials credentials) : scheduler(s) {
        client = VNCClient::make(scheduler, {{"127.0.0.1", port}}, std::move(credentials), frames);
        client->onReady = [this](const std::string&, int w, int h, bool) {
            std::lock_guard lock(mutex);
            events.push_back("ready " + std::to_string(w) + "x" + std::to_string(h));
        };
        client->onResize = [this](int w, int h) {
            std::lock_guard lock(mutex);
            events.push_back("resize " + std::to_string(w) + "x" + std::to_string(h));
        };
        client->onClose = [this](std::optional<VNCError> e) {
            std::lock_guard lock(mutex);
            closed = e;
        };
        client->start();
    }
    // Lets the client go as its owner would, then waits until its connections and queue have
    // too: they finish on that queue after the client, and the scheduler must outlive them.
    ~Viewer() {
        std::weak_ptr<VNCClient> weak = client;
        client->stop();
        client.reset();
        EXPECT_TRUE(
            test::pumpUntil([&] { return weak.expired() && threadCount() <= threadsBefore; }));
    }
    bool has(const std::string& event) {
        std::lock_guard lock(mutex);
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    std::optional<std::optional<VNCError>> closeReport() {
        std::lock_guard lock(mutex);
        return closed;
    }
    ::testing::AssertionResult showsScreen(Screen& screen) {
        return test::showsScreen(*frames, screen);
    }
};

struct Server {
    const char* what;
    bool xvnc;
    const char* options;               // Xvnc security options, or x11vnc's
    const char* password;              // what the client offers
    std::optional<VNCError> expected;  // the failure; none for a session
};

void PrintTo(const Server& s, std::ostream* os) { *os << s.what; }

class VncPeers : public ::testing::TestWithParam<Server> {};

TEST_P(VncPeers, SessionShowsTheServersScreen) {
    const Server& s = GetParam();
    QTemporaryDir dir;
    Processes ps;
    std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    QString pass = dir.filePath("pass");
    QString display;
    if (s.xvnc) {
        ASSERT_EQ(run("echo right-pw | vncpasswd -f > " + pass), 0);
        display = startX(ps, dir,
                         QString("Xvnc -geometry 640x480 -depth 24 -localhost -nolisten tcp "
                                 "-rfbport %1 -rfbauth %2 -UseBlacklist=0 %3")
                             .arg(port)
                             .arg(pass, s.options));
    } else {
        ASSERT_EQ(run("x11vnc -storepasswd right-pw " + pass + " >/dev/null 2>&1"), 0);
        display = startX(ps, dir, "Xvfb -screen 0 640x480x24 -nolisten tcp");
        ASSERT_FALSE(display.isEmpty());
        ps.start(QString("x11vnc -quiet -localhost -forever -shared -rfbport %1 %2")
                     .arg(port)
                     .arg(QString(s.options).replace("PASS", pass)),
                 display);
    }
    ASSERT_FALSE(display.isEmpty()) << s.what;
    ASSERT_TRUE(test::pumpUntil([&] { return listening(port); }, 30s)) << s.what;

    Screen screen(display);
    ASSERT_TRUE(screen.ok());
    QtScheduler scheduler;
    Viewer viewer(scheduler, port, {"", s.password});
    if (s.expected) {
        ASSERT_TRUE(test::pumpUntil([&] { return viewer.closeReport().has_value(); }, 30s))
            << s.what;
        auto report = *viewer.closeReport();
        ASSERT_TRUE(report) << s.what;
        EXPECT_EQ(report->kind, s.expected->kind) << s.what << ": " << report->description();
        if (s.expected->kind == VNCError::Kind::unsupported) {
            EXPECT_EQ(report->payload, s.expected->payload);
        }
        return;
    }
    ASSERT_TRUE(test::pumpUntil([&] { return viewer.has("ready 640x480"); }, 30s)) << s.what;
    EXPECT_TRUE(viewer.showsScreen(screen)) << s.what << ", before drawing";
    screen.paint(screen.window(40, 30, 300, 200), 300, 200);
    EXPECT_TRUE(viewer.showsScreen(screen)) << s.what << ", after drawing";
    EXPECT_FALSE(viewer.closeReport()) << s.what;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, VncPeers,
    ::testing::Values(
        Server{"Xvnc, VNC authentication", true, "-SecurityTypes VncAuth", "right-pw", {}},
        Server{"Xvnc, no security", true, "-SecurityTypes None", "", {}},
        Server{"Xvnc, TLS only", true, "-SecurityTypes TLSVnc", "right-pw",
               VNCError::unsupported("19")},
        Server{"Xvnc, wrong password", true, "-SecurityTypes VncAuth", "wrong-pw",
               VNCError::authFailed()},
        Server{"x11vnc, VNC authentication", false, "-rfbauth PASS", "right-pw", {}},
        Server{"x11vnc, no password", false, "-nopw", "", {}}),
    [](const auto& info) {
        std::string name;
        for (char c : std::string(info.param.what)) {
            if (std::isalnum(static_cast<unsigned char>(c))) name += c;
        }
        return name;
    });

// Everything an Xvnc session carries besides pictures: copies, size changes and input.
TEST(VncPeerXvnc, CopyRectResizeAndInput) {
    QTemporaryDir dir;
    Processes ps;
    std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    QString display = startX(ps, dir,
                             QString("Xvnc -geometry 640x480 -depth 24 -localhost -nolisten tcp "
                                     "-rfbport %1 -SecurityTypes None")
                                 .arg(port));
    ASSERT_FALSE(display.isEmpty());
    ASSERT_TRUE(test::pumpUntil([&] { return listening(port); }, 30s));
    Screen screen(display);
    ASSERT_TRUE(screen.ok());

    // A window that records input, under the pointer so it has the keyboard focus too.
    const std::uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                               XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                               XCB_EVENT_MASK_POINTER_MOTION;
    xcb_window_t recorder = screen.window(0, 0, 640, 480, mask);
    QtScheduler scheduler;
    Viewer viewer(scheduler, port, {"", ""});
    ASSERT_TRUE(test::pumpUntil([&] { return viewer.has("ready 640x480"); }, 30s));
    ASSERT_TRUE(viewer.showsScreen(screen));

    viewer.client->send(input::MoveTo{0.5, 0.25});
    viewer.client->send(input::Click{MouseButton::left});
    viewer.client->send(input::Scroll{0, 0.06});   // 28.8 px: one step of button 4
    viewer.client->send(input::Scroll{0, -0.08});  // 4.8 - 38.4 px: one step of button 5
    viewer.client->send(input::Text{"a", {}});
    std::vector<std::string> seen;
    const std::vector<std::string> expected = {"motion 319,119", "press 1",   "release 1",
                                               "press 4",        "release 4", "press 5",
                                               "release 5",      "key a",     "key-up a"};
    test::pumpUntil(
        [&] {
            while (xcb_generic_event_t* e = xcb_poll_for_event(screen.c())) {
                switch (e->response_type & 0x7f) {
                    case XCB_MOTION_NOTIFY: {
                        auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
                        std::string text = "motion " + std::to_string(m->event_x) + "," +
                                           std::to_string(m->event_y);
                        if (seen.empty() || seen.back() != text) seen.push_back(text);
                        break;
                    }
                    case XCB_BUTTON_PRESS:
                        seen.push_back(
                            "press " +
                            std::to_string(reinterpret_cast<xcb_button_press_event_t*>(e)->detail));
                        break;
                    case XCB_BUTTON_RELEASE:
                        seen.push_back(
                            "release " +
                            std::to_string(
                                reinterpret_cast<xcb_button_release_event_t*>(e)->detail));
                        break;
                    case XCB_KEY_PRESS:
                    case XCB_KEY_RELEASE: {
                        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
                        std::uint32_t sym = screen.keysym(k->detail);
                        std::string name = sym < 0x80 ? std::string(1, static_cast<char>(sym))
                                                      : std::to_string(sym);
                        seen.push_back(
                            ((e->response_type & 0x7f) == XCB_KEY_PRESS ? "key " : "key-up ") +
                            name);
                        break;
                    }
                    default:
                        break;
                }
                std::free(e);
            }
            return seen.size() >= expected.size();
        },
        30s);
    EXPECT_EQ(seen, expected);

    // A moved window comes over as a copy of the pixels already there: the X server copies
    // them, and Xvnc tells the client to do the same.
    xcb_destroy_window(screen.c(), recorder);
    xcb_flush(screen.c());
    xcb_window_t moved = screen.window(20, 20, 300, 200);
    screen.paint(moved, 300, 200);
    ASSERT_TRUE(viewer.showsScreen(screen));
    std::uint64_t copiesBefore = viewer.client->copiedRectangles();
    screen.move(moved, 200, 150);
    EXPECT_TRUE(viewer.showsScreen(screen));
    EXPECT_GT(viewer.client->copiedRectangles(), copiesBefore);

    // A new screen size reaches the client as a desktop size, then as pictures of that size.
    ASSERT_EQ(run("xrandr -s 800x600", display), 0);
    EXPECT_TRUE(test::pumpUntil([&] { return viewer.has("resize 800x600"); }, 30s));
    EXPECT_TRUE(viewer.showsScreen(screen));
    EXPECT_FALSE(viewer.closeReport());
}

}  // namespace
}  // namespace kv
