#pragma once

// X servers for tests that talk to real VNC servers: a free loopback port, processes stopped by
// their own ids, an X server on a display of its own, and the screen as that server holds it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/pump.h"
#include "viewer/frame_store.h"

namespace kv::test {

using namespace std::chrono_literals;

inline std::uint16_t freePort() {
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

inline bool listening(std::uint16_t port) {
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

inline int run(const QString& shellCommand, const QString& display = {}) {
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
inline QString startX(Processes& ps, const QTemporaryDir& dir, const QString& command) {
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

// Waits until the newest picture of `frames` equals the server's screen.
inline ::testing::AssertionResult showsScreen(viewer::FrameStore& frames, Screen& screen) {
    std::string last = "no picture";
    bool same = pumpUntil(
        [&] {
            auto picture = frames.picture();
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
                return x >= px - kCursorReach && x < px + kCursorReach && y >= py - kCursorReach &&
                       y < py + kCursorReach;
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

}  // namespace kv::test
