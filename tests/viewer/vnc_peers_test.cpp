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

namespace kv {
namespace {

using namespace std::chrono_literals;

std::uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        ::close(fd);
        return 0;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool listening(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Processes of one test, stopped by their own ids when it ends.
class Processes {
  public:
    ~Processes() {
        for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
            (*it)->terminate();
            if (!(*it)->waitForFinished(5000)) (*it)->kill();
            (*it)->waitForFinished(5000);
        }
    }
    QProcess& start(const QString& shellCommand, const QString& display = {}) {
        auto p = std::make_unique<QProcess>();
        auto env = QProcessEnvironment::systemEnvironment();
        if (!display.isEmpty()) env.insert("DISPLAY", display);
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->setStandardOutputFile(QProcess::nullDevice());
        // exec: the shell's id is the program's, so stopping it stops the program.
        p->start("/bin/sh", {"-c", "exec " + shellCommand});
        p->waitForStarted();
        list_.push_back(std::move(p));
        return *list_.back();
    }

  private:
    std::vector<std::unique_ptr<QProcess>> list_;
};

int run(const QString& shellCommand, const QString& display = {}) {
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    if (!display.isEmpty()) env.insert("DISPLAY", display);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start("/bin/sh", {"-c", shellCommand});
    p.waitForFinished(30000);
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// An X server started with -displayfd: its display once it is up.
QString startX(Processes& ps, const QTemporaryDir& dir, const QString& command) {
    QString file = dir.filePath("display-" + QString::number(std::rand()));
    ps.start(command + " -displayfd 3 3>" + file);
    QString display;
    test::pumpUntil(
        [&] {
            QFile f(file);
            if (!f.open(QIODevice::ReadOnly)) return false;
            QByteArray n = f.readAll().trimmed();
            if (n.isEmpty()) return false;
            display = ":" + QString::fromUtf8(n);
            return true;
        },
        20s);
    return display;
}

// The server's screen as the X server holds it, and drawing on it.
class Screen {
  public:
    explicit Screen(const QString& display) {
        c_ = xcb_connect(display.toUtf8().constData(), nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    }
    ~Screen() { xcb_disconnect(c_); }
    bool ok() const { return !xcb_connection_has_error(c_); }
    xcb_connection_t* c() const { return c_; }
    xcb_window_t root() const { return screen_->root; }

    // Top-level window with bands of colour, mapped.
    xcb_window_t window(int x, int y, int w, int h, std::uint32_t eventMask = 0) {
        xcb_window_t win = xcb_generate_id(c_);
        const std::uint32_t values[] = {0x204060, eventMask};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, screen_->root,
                          static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                          static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c_, win);
        xcb_flush(c_);
        return win;
    }
    void paint(xcb_window_t win, int w, int h) {
        xcb_gcontext_t gc = xcb_generate_id(c_);
        xcb_create_gc(c_, gc, win, 0, nullptr);
        const std::uint32_t colours[] = {0xFF3300, 0x00CC66, 0x3366FF, 0xFFFF00, 0x990099};
        for (int i = 0; i < 5; ++i) {
            xcb_change_gc(c_, gc, XCB_GC_FOREGROUND, &colours[i]);
            xcb_rectangle_t r{static_cast<std::int16_t>(i * w / 5),
                              static_cast<std::int16_t>(i * 7), static_cast<std::uint16_t>(w / 5),
                              static_cast<std::uint16_t>(h - i * 14)};
            xcb_poly_fill_rectangle(c_, win, gc, 1, &r);
        }
        xcb_free_gc(c_, gc);
        xcb_flush(c_);
    }
    void move(xcb_window_t win, int x, int y) {
        const std::uint32_t values[] = {static_cast<std::uint32_t>(x),
                                        static_cast<std::uint32_t>(y)};
        xcb_configure_window(c_, win, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
        xcb_flush(c_);
    }

    // Where the pointer is: servers paint the cursor into the picture of a client that does
    // not take cursor shapes, while the screen itself never holds it.
    std::pair<int, int> pointer() {
        auto* p = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr);
        std::pair<int, int> at{p ? p->root_x : 0, p ? p->root_y : 0};
        std::free(p);
        return at;
    }

    // Width, height and the 0xRRGGBB of every pixel of the root window.
    struct Shot {
        int width = 0, height = 0;
        std::vector<std::uint32_t> rgb;
    };
    Shot shot() {
        Shot s;
        auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, screen_->root), nullptr);
        if (!g) return s;
        s.width = g->width;
        s.height = g->height;
        std::free(g);
        auto* img = xcb_get_image_reply(c_,
                                        xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root,
                                                      0, 0, static_cast<std::uint16_t>(s.width),
                                                      static_cast<std::uint16_t>(s.height), ~0u),
                                        nullptr);
        if (!img) return s;
        const std::uint8_t* data = xcb_get_image_data(img);
        s.rgb.resize(static_cast<std::size_t>(s.width) * s.height);
        for (std::size_t i = 0; i < s.rgb.size(); ++i) {
            s.rgb[i] = data[4 * i] | data[4 * i + 1] << 8 | data[4 * i + 2] << 16;
        }
        std::free(img);
        return s;
    }

    // The keysym of a key code in the first column of the keyboard map.
    std::uint32_t keysym(std::uint8_t code) {
        const xcb_setup_t* setup = xcb_get_setup(c_);
        auto* m = xcb_get_keyboard_mapping_reply(
            c_,
            xcb_get_keyboard_mapping(
                c_, setup->min_keycode,
                static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
            nullptr);
        if (!m) return 0;
        std::uint32_t sym = xcb_get_keyboard_mapping_keysyms(
            m)[(code - setup->min_keycode) * m->keysyms_per_keycode];
        std::free(m);
        return sym;
    }

  private:
    xcb_connection_t* c_;
    xcb_screen_t* screen_;
};

// Half the side of the square around the pointer left out of comparisons (cursors are at most
// 32 x 32 and may have their hot spot anywhere in them).
constexpr int kCursorReach = 32;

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
    // Waits until the newest picture equals the server's screen.
    ::testing::AssertionResult showsScreen(Screen& screen) {
        std::string last = "no picture";
        bool same = test::pumpUntil(
            [&] {
                auto picture = frames->picture();
                if (!picture) return false;
                auto shot = screen.shot();
                if (picture->width() != shot.width || picture->height() != shot.height) {
                    last = "size " + std::to_string(picture->width()) + "x" +
                           std::to_string(picture->height()) + " vs " + std::to_string(shot.width) +
                           "x" + std::to_string(shot.height);
                    return false;
                }
                std::size_t differ = 0;
                const auto pointer = screen.pointer();
                const int px = pointer.first, py = pointer.second;
                auto underCursor = [&](int x, int y) {
                    return x >= px - kCursorReach && x < px + kCursorReach &&
                           y >= py - kCursorReach && y < py + kCursorReach;
                };
                for (int y = 0; y < shot.height; ++y) {
                    const std::uint8_t* row =
                        picture->plane(0) + static_cast<std::size_t>(y) * picture->stride(0);
                    for (int x = 0; x < shot.width; ++x) {
                        std::uint32_t rgb = row[4 * x] | row[4 * x + 1] << 8 | row[4 * x + 2] << 16;
                        if (rgb != shot.rgb[static_cast<std::size_t>(y) * shot.width + x] &&
                            !underCursor(x, y)) {
                            ++differ;
                        }
                    }
                }
                last = std::to_string(differ) + " pixels differ";
                return differ == 0;
            },
            30s);
        if (same) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << last;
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
