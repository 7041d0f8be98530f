// What the program in the server role costs beside x11vnc on the same 1920×1080 X display, each
// with a receiving client: the server's CPU (utime + stime of all its threads, from /proc), the
// bytes it sends and its frames (x11vnc: framebuffer updates) per second, in three cases:
//   idle    nothing on the display moves;
//   text    an xterm prints about 8 lines a second;
//   motion  a video-like picture scrolls in a window over 69 % of the display, 30 times a second.
// Our client is a peer connection that acknowledges every frame and pings once a second, as the
// client does, behind a relay of the bench that counts the bytes; x11vnc's is a minimal RFB reader
// of the bench asking for ZRLE, which asks for the next update as soon as one came, as VNC viewers
// do. The two run in turns, all three cases in each turn, and each case's ratio is taken per
// round.
//
// Run under scripts/with-desktop.sh with KV_KEYRING=1; the server listens on the fixed ports:
//   server_cost_bench [seconds per case, 15 unless given] [rounds, 3 unless given]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/bare_device.h"
#include "client/server_process.h"
#include "figures.h"
#include "platform/net/tcp_transport.h"
#include "platform/runtime/qt_scheduler.h"
#include "protocol/identity.h"
#include "xcb_window.h"

using namespace kv;
using namespace std::chrono_literals;

namespace {

// The base window fills this size, and the stream is requested with kWidth as its long edge and
// kWidth / kHeight as its aspect, so both servers are measured on the same picture.
constexpr int kWidth = 1920, kHeight = 1080;
// The moving window: 1600 × 894 is 69 % of the display.
constexpr int kMotionX = 160, kMotionY = 93, kMotionW = 1600, kMotionH = 894;
// The film is 894 + 512 = 1406 rows high, so a window of 894 rows can start anywhere in its first
// 512. A strip is 32 × 1600 × 4 = 204,800 bytes, below the core X protocol's limit of 65,535
// four-byte units a request.
constexpr int kFilmRows = kMotionH + 512, kStrip = 32;  // the picture that scrolls, sent in strips
// Integer division: 33,333 µs a frame.
constexpr auto kMotionPeriod = std::chrono::microseconds(1'000'000 / 30);
// Runs after a case's movement has started and before the first totals are read, so start-up work
// stays out of the figures.
constexpr auto kWarmUp = 3s;
// Applied separately to the wait for the welcome and to the wait for the first frame.
constexpr auto kLimit = 15s;
// The name under which the server is told to trust this client, and which the client then gives in
// its security settings and its Hello.
constexpr const char* kDevice = "Banco di prova";

// kCases is the number of cases: it sizes the arrays and bounds the loops. The order here is also
// the index into kCaseNames, the figures and the CPU goals in main, so a new case has to be added
// to all of them.
enum Case { idle, text, motion, kCases };
constexpr std::array<const char*, kCases> kCaseNames{"idle", "text", "motion"};

// CPU seconds of a process, all its threads.
double cpuSeconds(qint64 pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The command name may itself hold spaces and parentheses, so the last ')' ends it; two
    // characters further on the state field begins.
    const auto close = line.rfind(')');
    // An unreadable file leaves the line empty and ends here with 0, so a process that has gone
    // shows as zero CPU seconds.
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3, utime 14 and stime 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // The kernel counts in clock ticks: at 100 ticks a second, utime 200 and stime 50 make 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Listens on a loopback port that the kernel picks, since sin_port stays 0, and reads the number
// back with getsockname. The caller owns the returned descriptor; on failure the result is -1 and
// `port` is left as it was.
int listenLoopback(std::uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// One attempt without retries; the caller owns the descriptor, or gets -1. RfbReader::start does
// its own retrying around it.
int connectLoopback(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const int one = 1;
        // Without this, Nagle's algorithm could hold back small messages such as acknowledgements
        // and update requests, and slow the exchange being measured.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }
    if (fd >= 0) ::close(fd);
    return -1;
}

// The display's content and what moves on it; drawn from its own connection and thread.
class Desktop {
  public:
    Desktop() {
        c_ = xcb_connect(nullptr, nullptr);
        s_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        // These windows stay for the whole run, so both servers see the same still background in
        // every case.
        bench::mapWindow(c_, s_, 0, 0, kWidth, kHeight, 0x2e5e7e);
        bench::mapWindow(c_, s_, 120, 60, 800, 600, 0xf4f4f4);
        bench::mapWindow(c_, s_, 1100, 300, 640, 480, 0xe0e0f0);
        sync();
    }
    ~Desktop() {
        // The drawing thread uses the connection, so it has to end before the disconnect.
        stopMotion();
        xcb_disconnect(c_);
    }
    bool ok() const { return xcb_connection_has_error(c_) == 0; }

    // A picture like a video's, scrolling 4 rows a frame over the whole window, until
    // stopMotion(): smooth shapes with a little grain, in strips small enough for one request.
    void startMotion() {
        window_ = bench::mapWindow(c_, s_, kMotionX, kMotionY, kMotionW, kMotionH, 0);
        sync();
        // The whole film is computed before the thread starts, so a frame costs only the sending
        // of its rows and the pace does not depend on the sines.
        std::vector<std::uint32_t> film(static_cast<std::size_t>(kMotionW) * kFilmRows);
        // A fixed seed gives the same picture in each motion case, for both servers and in every
        // round.
        std::uint32_t seed = 7;
        for (int y = 0; y < kFilmRows; ++y) {
            for (int x = 0; x < kMotionW; ++x) {
                seed = seed * 1664525 + 1013904223;
                // The top four bits of the generator's state: a grain of 0 to 15.
                const int grain = static_cast<int>(seed >> 28);
                auto channel = [&](double fx, double fy, double phase) {
                    // The waves keep this between 110 - 100 = 10 and 110 + 100 = 210; with the
                    // grain it reaches at most 225, which fits the channel's 8 bits.
                    const double v = 110 + 60 * std::sin(x * fx + phase) * std::cos(y * fy) +
                                     40 * std::sin((x + y) * fx * 0.37);
                    return static_cast<std::uint32_t>(std::clamp(v + grain, 0.0, 255.0));
                };
                // One pixel a 32-bit word, red in bits 16 to 23, green in 8 to 15 and blue in 0 to
                // 7.
                film[static_cast<std::size_t>(y) * kMotionW + x] =
                    (channel(0.011, 0.007, 0) << 16) | (channel(0.017, 0.005, 1) << 8) |
                    channel(0.006, 0.013, 2);
            }
        }
        // Set before the thread exists: its loop tests the flag first and would otherwise end
        // without drawing.
        moving_ = true;
        // The film moves into the lambda, so the thread owns the pixels and they live as long as
        // it draws.
        thread_ = std::thread([this, film = std::move(film)] {
            const xcb_gcontext_t gc = xcb_generate_id(c_);
            xcb_create_gc(c_, gc, window_, 0, nullptr);
            auto next = std::chrono::steady_clock::now();
            for (int frame = 0; moving_; ++frame) {
                // Frame 1 starts at row 4, frame 127 at row 508, and frame 128 is back at row 0, a
                // jump about every 4.3 s. The lowest row used is 508 + 894 = 1402, still inside
                // the film's 1406.
                const int top = (frame * 4) % (kFilmRows - kMotionH);
                for (int y = 0; y < kMotionH; y += kStrip) {
                    // 894 is not a multiple of 32: 27 full strips are followed by one of 30 rows.
                    const int rows = std::min(kStrip, kMotionH - y);
                    const auto* from = film.data() + static_cast<std::size_t>(top + y) * kMotionW;
                    xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc, kMotionW,
                                  static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y),
                                  0, s_->root_depth,
                                  static_cast<std::uint32_t>(rows * kMotionW * 4),
                                  reinterpret_cast<const std::uint8_t*>(from));
                }
                // Waits until the X server has handled the frame, so that a slow server delays the
                // next frame instead of gathering a queue of pictures.
                sync();
                // The time advances from the previous due time, not from now, so drawing time does
                // not lengthen the period. After a late frame sleep_until returns at once until
                // the schedule is caught up.
                next += kMotionPeriod;
                std::this_thread::sleep_until(next);
            }
            xcb_free_gc(c_, gc);
        });
    }
    void stopMotion() {
        // Makes the call harmless when nothing moves, as in the destructor after a case has
        // already stopped its motion.
        if (!moving_) return;
        moving_ = false;
        // The thread draws into the window until it ends, so the join has to come before the
        // window is destroyed. It takes about one frame period at most when drawing keeps pace.
        thread_.join();
        xcb_destroy_window(c_, window_);
        sync();
    }

  private:
    // A round trip: the X server handles a connection's requests in order, so once the reply to
    // this small query is here, everything sent before it has been handled. The reply is allocated
    // by xcb and freed here; its content is not used.
    void sync() {
        xcb_flush(c_);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }

    xcb_connection_t* c_;
    xcb_screen_t* s_;
    xcb_window_t window_ = 0;
    // Written by the main thread and read by the drawing thread.
    std::atomic<bool> moving_{false};
    std::thread thread_;
};

// An xterm printing about 8 lines a second.
class Typist {
  public:
    void start() {
        // The sleep of 0.125 s sets the upper bound of 8 lines a second; starting `date` and
        // `sleep` for each line makes it a little less. The date keeps the lines changing.
        const char* script =
            "i=0; while :; do i=$((i+1)); echo \"riga $i: $(date)\"; sleep 0.125; done";
        process_.start("xterm", {"-geometry", "100x40+200+100", "-e", "sh", "-c", script});
        process_.waitForStarted(10'000);
    }
    void stop() {
        // Ending xterm closes its terminal, which ends the shell loop inside it. The wait lets the
        // process be collected before the QProcess is destroyed.
        process_.kill();
        process_.waitForFinished(5'000);
    }

  private:
    QProcess process_;
};

// What one case measured.
struct Figures {
    double cpu = 0;     // per cent of a core
    double kBps = 0;    // kilobytes a second sent to the client
    double frames = 0;  // frames or updates a second
};

// Counts what a server sends; the streams run in both directions from its own thread.
class Relay {
  public:
    explicit Relay(std::uint16_t serverPort) : serverPort_(serverPort) {
        // Listening starts in the constructor, before the thread, so port() can be used at once
        // and a client that connects early waits in the backlog.
        listener_ = listenLoopback(port_);
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        // The flag comes first, then shutdown wakes a poll on the listener. The descriptor is
        // closed only after the join, so its number cannot be reused while the thread still polls
        // it.
        stop_ = true;
        if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
        thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    // A running total over the relay's life; measureCases takes the difference of two readings.
    std::int64_t bytesToClient() const { return toClient_.load(); }

  private:
    void run() {
        pollfd l{listener_, POLLIN, 0};
        // Waits for the client in steps of 100 ms so that stop_ is noticed. A listener of -1 is
        // ignored by poll, so the loop then simply runs until the destructor.
        while (!stop_ && poll(&l, 1, 100) == 0) {}
        if (stop_) return;
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // The server is contacted only once a client has come, and the relay serves that single
        // client.
        const int server = client >= 0 ? connectLoopback(serverPort_) : -1;
        std::vector<char> buf(1 << 16);
        // Index 0 is the client and index 1 the server, so 1 - i below is the side to forward to.
        std::array<pollfd, 2> fds{pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0}};
        while (!stop_ && client >= 0 && server >= 0) {
            if (poll(fds.data(), fds.size(), 100) < 0) break;
            bool closed = false;
            for (int i = 0; i < 2 && !closed; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = read(fds[i].fd, buf.data(), buf.size());
                // End of stream or an error on one side ends both; there is no half-closed state.
                if (n <= 0) {
                    closed = true;
                    break;
                }
                // Only what was read from the server counts. These are the bytes of the TCP stream
                // as sent, sealed and framed, without TCP and IP headers.
                if (i == 1) toClient_ += n;
                // A write may take only part of the buffer, so it is repeated from where it
                // stopped; otherwise the stream would lose bytes and no longer decode.
                for (ssize_t off = 0; off < n && !closed;) {
                    const ssize_t w = write(fds[1 - i].fd, buf.data() + off, n - off);
                    closed = w <= 0;
                    off += w;
                }
            }
            if (closed) break;
        }
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }

    std::uint16_t serverPort_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> toClient_{0};
    std::thread thread_;
};

// The main thread's event loop until a condition or a time limit, as in glass_bench.
bool runUntil(Queue& main, const Clock& clock, const std::function<bool()>& done, Duration limit) {
    QEventLoop loop;
    const MonoTime end = clock.monotonicNow() + limit;
    // Bounds the wait when the condition never holds. The condition itself is checked every 50 ms,
    // so it can be noticed that much late.
    TimerHandle quit = main.postAfter(limit, [&loop] { loop.quit(); });
    RepeatingTimer check;
    check.start(main, 50ms, [&] {
        if (done()) loop.quit();
    });
    while (!done() && clock.monotonicNow() < end) loop.exec();
    // Both timers refer to the local event loop and are ended before it goes out of scope.
    check.stop();
    quit.cancel();
    // Asked once more, so a condition that came true just as the limit passed still counts as
    // success.
    return done();
}

// Running totals of a server: CPU seconds, bytes sent to the client, frames or updates.
using Totals = std::function<std::array<double, 3>()>;
using Pause = std::function<void(Duration)>;

// Each case in turn on the running server, after a warm-up.
void measureCases(Desktop& desktop, int seconds, const Pause& pause, const Totals& totals,
                  std::array<std::vector<Figures>, kCases>& out) {
    for (int c = 0; c < kCases; ++c) {
        // A new one for each case, though its xterm is started for the text case only.
        Typist typist;
        if (c == text) typist.start();
        if (c == motion) desktop.startMotion();
        pause(kWarmUp);
        // The totals only grow, so two readings around the pause give the case's share, without
        // the warm-up or earlier cases.
        const auto before = totals();
        // The time that really passed is used in the division, as the event loop may return later
        // than asked.
        const double t0 = bench::seconds();
        pause(std::chrono::seconds(seconds));
        const auto after = totals();
        const double t = bench::seconds() - t0;
        if (c == text) typist.stop();
        if (c == motion) desktop.stopMotion();
        // For example, over 15 s: CPU going from 2.0 to 3.5 s is 1.5 / 15 × 100 = 10 % of a core,
        // 3,000,000 bytes are 200 kB/s, and 450 frames are 30 a second. With several busy threads
        // the CPU can exceed 100 %.
        out[c].push_back({(after[0] - before[0]) / t * 100, (after[1] - before[1]) / t / 1000,
                          (after[2] - before[2]) / t});
        pause(1s);  // what the case left behind settles
    }
}

// One turn of the program in the server role: all cases, each with a running stream.
bool runKorvaline(QtScheduler& scheduler, Desktop& desktop, int seconds,
                  std::array<std::vector<Figures>, kCases>& out) {
    const Clock& clock = scheduler.clock();
    // A new identity each turn. Its fingerprint has to be made known to the server, which the next
    // condition does before starting it.
    auto identity = DeviceIdentity::generate();
    if (!identity) return false;
    test::ServerProcess server(clock);
    if (!server.ready() || !server.trust(kDevice, identity->first->publicKey().fingerprint()) ||
        !server.start()) {
        std::fprintf(stderr, "server_cost_bench: the server role did not start\n");
        return false;
    }
    // Declared after the server, so it is destroyed first.
    Relay relay(server.port());
    PeerConnection::ClientSecurity security;
    security.identity = identity->first;
    security.deviceName = kDevice;
    // The client pins the fingerprint of this very server process.
    security.pinnedServer = server.fingerprint();
    // The connection goes to the relay's port, not the server's; otherwise no bytes would be
    // counted.
    auto peer = PeerConnection::create(net::TcpTransport::connect("127.0.0.1", relay.port(), true),
                                       security, scheduler);
    // The callbacks are stored in the peer, so a shared pointer inside them would keep it alive in
    // a cycle.
    std::weak_ptr<PeerConnection> weak = peer;
    // The callbacks share ownership of these values, so one that runs after this function has
    // returned still finds them valid.
    auto frames = std::make_shared<std::atomic<std::int64_t>>(0);
    auto welcomed = std::make_shared<std::atomic<bool>>(false);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    test::actAsDevice(peer, msg::Hello{{kDevice, kProtocolVersion, {}}});
    peer->onVideoFrame = [weak, frames](VideoFrame f) {
        // The acknowledgement carries the frame's own timestamp and goes out before the frame is
        // counted.
        if (auto p = weak.lock()) p->sendControl(msg::FrameAck{f.timestamp});
        ++*frames;
    };
    peer->onControl = [welcomed](ControlMessage m) {
        if (std::holds_alternative<msg::Welcome>(m)) *welcomed = true;
    };
    peer->onClose = [closed](std::optional<PeerError>) { *closed = true; };
    // Started only after all callbacks are set, so that no message, frame or close is missed.
    peer->start();
    Queue& main = scheduler.mainQueue();
    // A ping a second, as the client sends: a still screen gives no frames to acknowledge, and
    // the server ends a session it has heard nothing from for 15 s.
    RepeatingTimer ping;
    ping.start(main, 1s, [weak] {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        if (auto p = weak.lock())
            p->sendControl(msg::Ping{std::chrono::duration<double>(now).count()});
    });
    // A condition that never holds, so the event loop runs for the full time and the pings go on.
    // A closed stream does not cut it short; that is checked after the cases.
    const Pause pause = [&](Duration d) {
        runUntil(
            main, clock, [] { return false; }, d);
    };
    // A close also ends the wait, to report a refused connection at once rather than after 15 s;
    // the second test tells the two outcomes apart.
    if (!runUntil(
            main, clock, [&] { return welcomed->load() || closed->load(); }, kLimit) ||
        !*welcomed) {
        std::fprintf(stderr, "server_cost_bench: no welcome; the server's log:\n%s",
                     server.log().c_str());
        return false;
    }
    StreamRequest request;
    request.mode = StreamMode::fullScreen;
    // Twice the 30 frames a second of the motion case, so the request itself does not limit the
    // rate there.
    request.fps = 60;
    request.maxLongEdge = kWidth;
    request.bitrateMbps = 20;
    request.targetAspect = static_cast<double>(kWidth) / kHeight;
    peer->sendControl(msg::StartStream{request});
    // The stream has to be running before the first case: from here on the idle case measures a
    // still display, not the start of the stream.
    if (!runUntil(
            main, clock, [&] { return frames->load() > 0; }, kLimit)) {
        std::fprintf(stderr, "server_cost_bench: no frame came; the server's log:\n%s",
                     server.log().c_str());
        return false;
    }
    measureCases(
        desktop, seconds, pause,
        [&] {
            return std::array<double, 3>{cpuSeconds(server.pid()),
                                         static_cast<double>(relay.bytesToClient()),
                                         static_cast<double>(frames->load())};
        },
        out);
    // Read before this side cancels the connection, so that a close of our own cannot be taken for
    // a failed stream.
    const bool ok = !closed->load();
    ping.stop();
    peer->sendControl(msg::StopStream{});
    peer->cancel();
    server.stop();
    if (!ok)
        std::fprintf(stderr, "server_cost_bench: the stream closed; the server's log:\n%s",
                     server.log().c_str());
    return ok;
}

// A minimal RFB 3.8 viewer: no security, ZRLE, CopyRect or raw; it only counts what comes.
class RfbReader {
  public:
    ~RfbReader() { stop(); }

    bool start(std::uint16_t port) {
        // Up to 100 attempts 100 ms apart, about 10 s, for a server that has just been started to
        // open its port.
        for (int i = 0; i < 100 && fd_ < 0; ++i) {
            fd_ = connectLoopback(port);
            if (fd_ < 0) std::this_thread::sleep_for(100ms);
        }
        // The handshake runs on the caller's thread and sends the first update request; the
        // reading thread starts only afterwards, so the two never read the socket together. After
        // a failure stop() closes the descriptor.
        if (fd_ < 0 || !handshake()) return false;
        thread_ = std::thread([this] {
            // The next request goes out only after a whole update was read, so one request at most
            // is pending and the count follows the pace of server and reader together.
            while (update()) {
                ++updates_;
                if (!request(true)) break;
            }
        });
        return true;
    }
    void stop() {
        // Makes a second call harmless, as when the destructor follows an explicit stop().
        if (fd_ < 0) return;
        // Wakes a read that is blocking the thread; the descriptor is closed only after the join,
        // when nobody reads it any more.
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
        fd_ = -1;
    }
    std::int64_t bytes() const { return bytes_.load(); }
    std::int64_t updates() const { return updates_.load(); }

  private:
    // Blocks until exactly n bytes have come; end of stream or an error gives false. Each byte the
    // reader takes passes through here, so bytes_ also holds the handshake, which the difference
    // of two totals removes.
    bool readAll(void* to, std::size_t n) {
        auto* p = static_cast<std::uint8_t*>(to);
        while (n > 0) {
            const ssize_t got = read(fd_, p, n);
            if (got <= 0) return false;
            bytes_ += got;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    bool skip(std::size_t n) {
        // At most 64 KiB of buffer however large the rectangle; with n = 0 nothing is read and the
        // result is true.
        std::vector<std::uint8_t> sink(std::min<std::size_t>(n, 1 << 16));
        while (n > 0) {
            const std::size_t part = std::min(n, sink.size());
            if (!readAll(sink.data(), part)) return false;
            n -= part;
        }
        return true;
    }
    bool writeAll(const std::vector<std::uint8_t>& bytes) {
        // A partial write counts as failure. The messages sent here are at most 16 bytes long.
        return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Reads n bytes, at most 4, as a big-endian number: 0x07 0x80 gives 7 × 256 + 128 = 1920.
    static std::uint32_t be(const std::uint8_t* p, int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
        return v;
    }

    bool handshake() {
        std::uint8_t version[12];
        if (!readAll(version, 12) ||
            !writeAll({'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'})) {
            return false;
        }
        std::uint8_t count = 0;
        // A count of 0 means the server refuses the connection.
        if (!readAll(&count, 1) || count == 0) return false;
        std::vector<std::uint8_t> types(count);
        if (!readAll(types.data(), count)) return false;
        // Security type 1 is None, the only one spoken here; without it in the list the session is
        // given up.
        if (std::find(types.begin(), types.end(), 1) == types.end() || !writeAll({1})) return false;
        std::uint8_t result[4];
        if (!readAll(result, 4) || be(result, 4) != 0 || !writeAll({1})) return false;  // shared
        // ServerInit: width and height in 2 bytes each, 16 bytes of pixel format, then the 4-byte
        // length of the name at offset 20.
        std::uint8_t init[24];
        if (!readAll(init, 24)) return false;
        width_ = static_cast<int>(be(init, 2));
        height_ = static_cast<int>(be(init + 2, 2));
        // The pixel format's first byte is bits per pixel: 32 gives 4 bytes. The reader keeps the
        // server's own format, so raw rectangles have to be measured with this value.
        bytesPerPixel_ = init[4] / 8;
        if (!skip(be(init + 20, 4))) return false;  // the desktop's name
        // SetEncodings: ZRLE, CopyRect, raw.
        if (!writeAll({2, 0, 0, 3, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 0})) return false;
        // The first request is not incremental, so the server sends the whole screen; the later
        // ones ask for changes only.
        return request(false);
    }
    bool request(bool incremental) {
        const auto w = static_cast<std::uint16_t>(width_), h = static_cast<std::uint16_t>(height_);
        // The rectangle starts at 0, 0 and covers the screen. Sizes go out high byte first: 1920
        // is sent as 7, 128.
        return writeAll({3, static_cast<std::uint8_t>(incremental), 0, 0, 0, 0,
                         static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w),
                         static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)});
    }
    // Reads server messages up to and including the next framebuffer update.
    bool update() {
        for (;;) {
            std::uint8_t type = 0;
            if (!readAll(&type, 1)) return false;
            if (type == 0) break;
            std::uint8_t head[5];
            if (type == 1) {  // colour map entries
                // The number of colours is at offset 3 of the rest of the header, and each takes 6
                // bytes.
                if (!readAll(head, 5) || !skip(6 * be(head + 3, 2))) return false;
            } else if (type == 2) {  // bell
            } else if (type == 3) {  // cut text
                // Three bytes of padding are read and then overwritten by the 4-byte length of the
                // text.
                if (!readAll(head, 3) || !readAll(head, 4) || !skip(be(head, 4))) return false;
            } else {
                std::fprintf(stderr, "server_cost_bench: RFB message type %d\n", type);
                // The length of an unknown message is not known, so the start of the next one
                // could not be found; the session ends.
                return false;
            }
        }
        std::uint8_t head[3];
        if (!readAll(head, 3)) return false;
        for (std::uint32_t n = be(head + 1, 2), i = 0; i < n; ++i) {
            std::uint8_t rect[12];
            if (!readAll(rect, 12)) return false;
            // The rectangle's header is x, y, width and height in 2 bytes each, then the encoding
            // in 4.
            const std::size_t w = be(rect + 4, 2), h = be(rect + 6, 2);
            const auto encoding = static_cast<std::int32_t>(be(rect + 8, 4));
            std::uint8_t length[4];
            bool ok = false;
            if (encoding == 16) {
                // ZRLE data comes with its length in front, so it can be passed over without
                // decompressing, which keeps the reader cheap.
                ok = readAll(length, 4) && skip(be(length, 4));
            } else if (encoding == 1) {
                // CopyRect carries only the source position, two 2-byte numbers.
                ok = skip(4);
            } else if (encoding == 0) {
                // Raw data has no length of its own: 1920 × 32 pixels of 4 bytes are 245,760
                // bytes.
                ok = skip(w * h * static_cast<std::size_t>(bytesPerPixel_));
            } else {
                std::fprintf(stderr, "server_cost_bench: RFB encoding %d\n", encoding);
            }
            if (!ok) return false;
        }
        return true;
    }

    int fd_ = -1;
    int width_ = 0, height_ = 0, bytesPerPixel_ = 4;
    std::atomic<std::int64_t> bytes_{0};
    std::atomic<std::int64_t> updates_{0};
    std::thread thread_;
};

// One turn of x11vnc with its defaults, on a port of its own.
bool runX11vnc(QtScheduler& scheduler, Desktop& desktop, int seconds,
               std::array<std::vector<Figures>, kCases>& out) {
    std::uint16_t port = 0;
    // Opened only to learn a free port number, and closed again so that x11vnc can bind it.
    const int probe = listenLoopback(port);
    if (probe < 0) return false;
    ::close(probe);
    QProcess x11vnc;
    x11vnc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The results are printed to standard output, so x11vnc's own output there is dropped, while
    // its errors stay visible.
    x11vnc.setStandardOutputFile(QProcess::nullDevice());
    // No display is named, so x11vnc takes the one from the environment, as Desktop does.
    x11vnc.start("x11vnc", {"-localhost", "-nopw", "-forever", "-shared", "-quiet", "-rfbport",
                            QString::number(port)});
    if (!x11vnc.waitForStarted(10'000)) {
        std::fprintf(stderr, "server_cost_bench: x11vnc did not start\n");
        return false;
    }
    RfbReader reader;
    if (!reader.start(port)) {
        std::fprintf(stderr, "server_cost_bench: no RFB session with x11vnc\n");
        x11vnc.kill();
        x11vnc.waitForFinished(5'000);
        return false;
    }
    const Clock& clock = scheduler.clock();
    Queue& main = scheduler.mainQueue();
    const Pause pause = [&](Duration d) {
        runUntil(
            main, clock, [] { return false; }, d);
    };
    measureCases(
        desktop, seconds, pause,
        [&] {
            return std::array<double, 3>{cpuSeconds(x11vnc.processId()),
                                         static_cast<double>(reader.bytes()),
                                         static_cast<double>(reader.updates())};
        },
        out);
    reader.stop();
    x11vnc.terminate();
    // If it has not ended 5 s after the polite request it is killed; the wait below then collects
    // it, and returns at once if it had already ended.
    if (!x11vnc.waitForFinished(5'000)) x11vnc.kill();
    x11vnc.waitForFinished(5'000);
    return true;
}

// Takes one field from each round's figures, in round order, so that equal indices in two columns
// belong to the same round.
std::vector<double> column(const std::vector<Figures>& v, double Figures::*field) {
    std::vector<double> out;
    for (const Figures& f : v) out.push_back(f.*field);
    return out;
}

void printSpread(const char* what, const std::vector<double>& v, const char* unit) {
    const bench::Spread s = bench::spread(v);
    std::printf("    %-34s %9.2f %s  (min %.2f, max %.2f)\n", what, s.median, unit, s.min, s.max);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Text that is not a number becomes 0 with atoi and so ends up as the minimum of 2 s.
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 15;
    const int wanted = argc > 2 ? std::atoi(argv[2]) : bench::kMinRounds;
    QtScheduler scheduler;
    // Lives through all turns, so both servers share one desktop.
    Desktop desktop;
    if (!desktop.ok()) {
        std::fprintf(stderr,
                     "server_cost_bench: no X display (run under scripts/with-desktop.sh)\n");
        return 1;
    }
    std::array<std::vector<Figures>, kCases> ours, theirs;
    bool ok = true;
    const int rounds = bench::alternate(
        wanted, [&](int) { ok = ok && runKorvaline(scheduler, desktop, seconds, ours); },
        [&](int) { ok = ok && runX11vnc(scheduler, desktop, seconds, theirs); });
    if (!ok) return 1;

    std::printf(
        "server_cost_bench: %dx%d display, %d s a case, %d rounds, %ld CPUs, load average %s\n",
        kWidth, kHeight, seconds, rounds, sysconf(_SC_NPROCESSORS_ONLN),
        bench::loadAverage().c_str());
    // In the order of the cases; motion has no CPU goal.
    const std::array<const char*, kCases> cpuGoals{" (goal <= 1)", " (goal <= 2)", ""};
    for (int c = 0; c < kCases; ++c) {
        std::printf("  %s\n", kCaseNames[c]);
        printSpread("server role CPU", column(ours[c], &Figures::cpu), "% of a core");
        printSpread("x11vnc CPU", column(theirs[c], &Figures::cpu), "% of a core");
        printSpread("server role sent", column(ours[c], &Figures::kBps), "kB/s");
        printSpread("x11vnc sent", column(theirs[c], &Figures::kBps), "kB/s");
        printSpread("server role frames", column(ours[c], &Figures::frames), "a second");
        printSpread("x11vnc updates", column(theirs[c], &Figures::frames), "a second");
        bench::printRatio(std::string(kCaseNames[c]) + " CPU, server role / x11vnc",
                          column(ours[c], &Figures::cpu), column(theirs[c], &Figures::cpu),
                          cpuGoals[c]);
        bench::printRatio(std::string(kCaseNames[c]) + " bytes, server role / x11vnc",
                          column(ours[c], &Figures::kBps), column(theirs[c], &Figures::kBps));
    }
    // Printed as a reminder to compare with the idle case's kB/s above; the program's exit code
    // does not depend on any goal.
    std::printf("  goal: the server role sends at most 1 kB/s on the idle display\n");
    return 0;
}
