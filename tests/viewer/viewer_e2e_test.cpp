// The viewer against the real program in the server role over loopback. The server has an X
// display of its own (a second Xvfb with a black root and a white window on its left half, the
// known pattern) so that what it captures and where it injects input are not the viewer's own
// desktop. The window is driven through a small controller made of the peer connection and the
// video decoder, wired the way the client's connection controller wires them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QProcess>
#include <QTest>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/defaults/launch_at_login.h"
#include "platform/defaults/user_defaults.h"
#include "platform/input/x_recorder.h"
#include "platform/net/tcp_transport.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/storage/storage.h"
#include "protocol/peer_test_support.h"
#include "server/preferences.h"
#include "server/server_role_setup.h"
#include "support/command.h"
#include "viewer/remote_screen_window.h"
#include "viewer/video_decoder.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Runs the Qt event loop while it polls, so window events and posted work go on during the wait.
// It returns false once the time is up, 20 s by default, so callers wrap it in ASSERT or EXPECT.
bool waitFor(const std::function<bool()>& done, int ms = 20000) {
    return QTest::qWaitFor(done, ms);
}

// A file that can't be read yields an empty string, so a caller polling for a log simply finds
// nothing in it yet.
std::string readText(const std::filesystem::path& file) {
    auto bytes = readWholeFile(file);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Reads the port out of the server's log. 0 means "not announced yet" and is what the test polls
// on: it comes back when there is no announcement or when the port mark does not follow it.
std::uint16_t advertisedPort() {
    const std::string log = readText(storageDirectory() / "remote-access.log");
    const std::string mark = " porta ";
    // Searching from the end picks the latest announcement if the log holds several.
    const auto line = log.rfind("annuncio mDNS (Avahi): ");
    if (line == std::string::npos) return 0;
    const auto at = log.find(mark, line);
    if (at == std::string::npos) return 0;
    // atoi stops at the first character that is not a digit, so " porta 7000" followed by more log
    // text still gives 7000.
    return static_cast<std::uint16_t>(std::atoi(log.c_str() + at + mark.size()));
}

// The server's own X display: Xvfb with a black root and openbox.
class ServerDisplay {
  public:
    // Returns once the X server has reported its display number and the window manager has been
    // started on it. A false return means one of those steps failed.
    bool start() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        // With -displayfd Xvfb picks a free display itself and writes its number to the inherited
        // write end of the pipe once it accepts clients, so no number is fixed here and no delay
        // is guessed.
        xvfb_.start("Xvfb", {"-displayfd", QString::number(fds[1]), "-screen", "0", "1280x720x24",
                             "-nolisten", "tcp", "-br", "-noreset"});
        ::close(fds[1]);
        char buffer[16] = {};
        // Blocks until the number arrives. The parent has closed its own write end by now, so an
        // Xvfb that dies early gives end of file here instead of a wait without end.
        const auto n = ::read(fds[0], buffer, sizeof buffer - 1);
        ::close(fds[0]);
        if (n <= 0) return false;
        // Xvfb ends the number with a newline: "7\n" becomes ":7\n" here and ":7" after the loop
        // below.
        name_ = ":" + std::string(buffer, static_cast<std::size_t>(n));
        while (!name_.empty() && (name_.back() == '\n')) name_.pop_back();
        auto env = QProcessEnvironment::systemEnvironment();
        // Only the window manager gets this DISPLAY; the test process keeps its own.
        env.insert("DISPLAY", QString::fromStdString(name_));
        wm_.setProcessEnvironment(env);
        wm_.start("openbox", {});
        return wm_.waitForStarted();
    }
    ~ServerDisplay() {
        // The window manager goes first because it is a client of the X server. Each process gets
        // up to 5 s to end.
        for (QProcess* p : {&wm_, &xvfb_}) {
            p->terminate();
            p->waitForFinished(5000);
        }
    }
    const std::string& name() const { return name_; }

  private:
    QProcess xvfb_;
    QProcess wm_;
    std::string name_;
};

// The controller's part the window needs, over one connection to the server.
class LoopbackSession final : public viewer::RemoteSession {
  public:
    // Sets every callback before start(), so no early event is missed. The steps then follow one
    // another: transport ready begins the handshake, a finished handshake sends Hello, and the
    // server's Welcome makes the session connected.
    LoopbackSession(std::uint16_t port, const Bytes& pinned, Scheduler& scheduler) {
        PeerConnection::ClientSecurity security;
        security.identity = test::Identities::shared().client;
        security.deviceName = test::kDeviceName;
        security.pinnedServer = pinned;
        peer_ = PeerConnection::create(net::TcpTransport::connect("127.0.0.1", port, true),
                                       security, scheduler);
        // The peer's callbacks own the decoder and the decoder's callback needs the peer. A shared
        // pointer in either would close a cycle and keep the peer alive after the session, so they
        // hold a weak one.
        std::weak_ptr<PeerConnection> weak = peer_;
        decoder_ = std::make_shared<viewer::VideoDecoder>(store_, [weak] {
            if (auto p = weak.lock()) p->sendControl(msg::RequestKeyframe{});
        });
        peer_->onTransportReady = [weak] {
            if (auto p = weak.lock()) p->beginHandshake();
        };
        peer_->onReady = [weak] {
            if (auto p = weak.lock()) p->sendControl(msg::Hello{{test::kDeviceName, 2}});
        };
        peer_->onVideoFormat = [d = decoder_](VideoFormat f) { d->configure(f); };
        // The acknowledgement goes out before decoding, so it does not wait for the decoder.
        peer_->onVideoFrame = [d = decoder_, weak](VideoFrame f) {
            if (auto p = weak.lock()) p->sendControl(msg::FrameAck{f.timestamp});
            d->decode(f);
        };
        auto& main = scheduler.mainQueue();
        // Hands each message to the main queue, where handle() changes the session's state and
        // emits changed(). The message is moved into the task because it must outlive this
        // callback.
        peer_->onControl = [this, &main, &scheduler](ControlMessage m) {
            main.post([this, m = std::move(m), &scheduler] { handle(m, scheduler); });
        };
        peer_->start();
    }
    ~LoopbackSession() override { peer_->cancel(); }

    // The store's generation serves as a picture counter: the test watches it to see when no more
    // pictures arrive.
    int pictures() const { return static_cast<int>(store_->generation()); }

    std::shared_ptr<viewer::FrameStore> frames() const override { return store_; }
    void send(const InputEvent& e) override { peer_->sendControl(msg::Input{e}); }
    void sendGesture(SystemGesture g) override { peer_->sendControl(msg::SystemGesture{g}); }
    void setOnCursor(std::function<void(QPointF)> f) override { onCursor_ = std::move(f); }
    // Drops the old picture and makes the decoder wait for a keyframe before the request goes out,
    // so nothing of the previous mode is taken for the new one.
    void startStream(StreamMode mode, std::optional<RemoteApp> app) override {
        mode_ = mode;
        app_ = std::move(app);
        // Cleared at once, not when the server answers: the test expects hasFrame() to be false
        // right after this call.
        store_->clear();
        // The flag is set in a task on the peer's queue, not directly from the calling thread.
        peer_->queue()->post([d = decoder_] { d->waitingForKeyframe = true; });
        StreamRequest r;
        r.mode = mode;
        r.fps = 30;
        r.maxLongEdge = 1280;
        r.bitrateMbps = 8;
        // A default QSizeF has a height of -1, so until the window has reported its size the
        // aspect falls back to 1.6. A viewport of 800 × 500 gives the same 1.6.
        r.targetAspect = viewport_.height() > 0 ? viewport_.width() / viewport_.height() : 1.6;
        peer_->sendControl(msg::StartStream{r});
        requested_ = true;
        emit changed();
    }
    // Frames already on their way can still reach the store after this clear, which is why the
    // test waits for them before it checks for black.
    void stopStream() override {
        peer_->sendControl(msg::StopStream{});
        requested_ = false;
        info_.reset();
        store_->clear();
        emit changed();
    }
    void requestApps() override {}
    void launchApp(const RemoteApp&) override {}
    void setPreferredViewport(QSizeF s) override { viewport_ = s; }
    void reconnect() override {}
    StreamMode activeMode() const override { return mode_; }
    std::optional<RemoteApp> activeApp() const override { return app_; }
    std::optional<StreamInfo> streamInfo() const override { return info_; }
    std::optional<std::string> profileName() const override { return "Banco di prova"; }
    std::optional<std::string> notice() const override { return std::nullopt; }
    void setNotice(std::optional<std::string>) override {}
    // Connected means that the Welcome has been handled; a finished handshake alone still counts
    // as connecting.
    Phase phase() const override { return welcomed_ ? Phase::connected : Phase::connecting; }
    std::string failureText() const override { return {}; }
    std::optional<Interruption> interruption() const override { return std::nullopt; }
    bool isStreamRequested() const override { return requested_; }
    System system() const override { return systemOf(osVersion_); }
    const std::optional<std::string>& osVersion() const { return osVersion_; }
    std::optional<double> latencyMs() const override { return latency_; }
    bool isVNCSession() const override { return false; }
    std::vector<RemoteApp> runningApps() const override { return {}; }
    std::vector<RemoteApp> closedApps() const override { return {}; }
    bool nativeResolution() const override { return false; }
    void setNativeResolution(bool) override {}
    bool autoQuality() const override { return false; }
    void setAutoQuality(bool) override {}
    double bitrateMbps() const override { return 8; }
    void setBitrateMbps(double) override {}

  private:
    double now(Scheduler& s) const {
        return std::chrono::duration_cast<Seconds>(s.clock().monotonicNow().time_since_epoch())
            .count();
    }
    // Runs on the main queue. Cursor messages go straight to the callback and return before
    // changed(), so a moving pointer does not make listeners refresh the whole session state.
    void handle(const ControlMessage& m, Scheduler& scheduler) {
        if (const auto* w = std::get_if<msg::Welcome>(&m)) {
            welcomed_ = true;
            osVersion_ = w->welcome.osVersion;
            // The one ping of the session. Its Pong brings the time stamp back, and both readings
            // come from this side's monotonic clock: sent at 10.000 s and back at 10.012 s is 12
            // ms.
            peer_->sendControl(msg::Ping{now(scheduler)});
        } else if (auto* p = std::get_if<msg::Pong>(&m)) {
            latency_ = (now(scheduler) - p->sent) * 1000;
        } else if (auto* s = std::get_if<msg::StreamStarted>(&m)) {
            info_ = s->info;
        } else if (auto* c = std::get_if<msg::Cursor>(&m)) {
            if (onCursor_) onCursor_(QPointF(c->x, c->y));
            return;
        }
        emit changed();
    }

    std::shared_ptr<viewer::FrameStore> store_ = std::make_shared<viewer::FrameStore>();
    std::shared_ptr<PeerConnection> peer_;
    std::shared_ptr<viewer::VideoDecoder> decoder_;
    std::function<void(QPointF)> onCursor_;
    StreamMode mode_ = StreamMode::fullScreen;
    std::optional<RemoteApp> app_;
    std::optional<StreamInfo> info_;
    std::optional<double> latency_;
    bool welcomed_ = false;
    bool requested_ = false;
    std::optional<std::string> osVersion_;
    QSizeF viewport_;
};

// Takes a point in the view's logical coordinates and scales it to the grabbed image's device
// pixels: at a ratio of 2, (100, 50) reads pixel (200, 100).
QColor at(viewer::MacCanvasView* view, const QImage& image, QPointF p) {
    return image.pixelColor((p * view->devicePixelRatioF()).toPoint());
}

TEST(ViewerEndToEnd, ShowsTheServersScreenAndDrivesIt) {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under scripts/with-desktop.sh";
    QtScheduler scheduler;

    // Declared before the recorder, the server process and the session, so it is destroyed after
    // them and their display outlasts them.
    ServerDisplay display;
    ASSERT_TRUE(display.start()) << "Xvfb and openbox for the server";
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    const std::string viewerDisplay = std::getenv("DISPLAY");
    // The pattern and the recorder of injected input live on the server's display.
    setenv("DISPLAY", display.name().c_str(), 1);
    // The window covers 640 of the 1280 columns, the left half. DISPLAY points at the server's
    // display only while the recorder is made, then goes back so that xdotool later acts on the
    // viewer's display.
    test::XRecorder recorder(0, 0, 640, 720, "registratore");
    setenv("DISPLAY", viewerDisplay.c_str(), 1);
    ASSERT_TRUE(recorder.focus());

    // Stored before the program starts, so that it finds the role and the trusted device. The
    // session pins the returned fingerprint.
    const Bytes fingerprint = test::storeServerRoleTrustingTheDevice(scheduler.clock());
    ASSERT_FALSE(fingerprint.empty());
    QProcess korvaline;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(display.name()));
    korvaline.setProcessEnvironment(env);
    korvaline.setProcessChannelMode(QProcess::ForwardedChannels);
    korvaline.start(KV_KORVALINE_PATH, {});
    ASSERT_TRUE(korvaline.waitForStarted());
    ASSERT_TRUE(waitFor([] { return advertisedPort() != 0; })) << "the server never listened";

    LoopbackSession session(advertisedPort(), fingerprint, scheduler);
    viewer::RemoteScreenWindow window(session, scheduler);
    int quits = 0;
    // A local Ctrl+Q shortcut as a trap: if the window let it act instead of forwarding the keys,
    // quits would rise.
    auto* quit = new QAction("Esci", &window);
    quit->setShortcut(QKeySequence("Ctrl+Q"));
    window.addAction(quit);
    QObject::connect(quit, &QAction::triggered, [&] { ++quits; });
    window.show();
    window.activateWindow();
    // xdotool sends its keys to the window that has the focus, so the later steps need this one
    // active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 30000));
    ASSERT_TRUE(waitFor([&] { return session.phase() == viewer::RemoteSession::Phase::connected; }))
        << "no welcome";
    EXPECT_EQ(window.waitingText(), "In attesa del computer…");
    EXPECT_FALSE(window.hasFrame());

    auto* view = window.canvas().view();
    // Samples the middle of each half of the drawn picture. The limits of 235 and 20 leave room
    // for the small colour errors of video compression. A failed ASSERT leaves only this lambda,
    // not the test.
    const auto checkPattern = [&](const char* layout) {
        SCOPED_TRACE(layout);
        ASSERT_TRUE(waitFor([&] { return window.hasFrame(); })) << "no picture revealed";
        const QRectF r = window.viewport().lastRect();
        const QImage image = view->grabFrame();
        // The white window on the server's left half; its black root on the right.
        const QPointF white(r.left() + r.width() * 0.25, r.top() + r.height() * 0.5);
        const QPointF black(r.left() + r.width() * 0.75, r.top() + r.height() * 0.5);
        const QColor w = at(view, image, white);
        const QColor b = at(view, image, black);
        EXPECT_GE(std::min({w.red(), w.green(), w.blue()}), 235) << w.name().toStdString();
        EXPECT_LE(std::max({b.red(), b.green(), b.blue()}), 20) << b.name().toStdString();
    };

    session.startStream(StreamMode::fullScreen, std::nullopt);
    checkPattern("fit");
    EXPECT_TRUE(window.pillText().startsWith("Connessione stabile • "))
        << window.pillText().toStdString();
    EXPECT_TRUE(window.pillText().endsWith(" ms"));
    EXPECT_EQ(window.windowTitle().toStdString().rfind("Banco di prova — ", 0), 0u);

    // Input on the canvas reaches the server's desktop.
    recorder.pump();
    // Pumping first and clearing afterwards drops what the recorder received earlier, so only
    // input sent from here on counts.
    recorder.text.clear();
    recorder.events.clear();
    const QRectF r = window.viewport().lastRect();
    // xdotool wants screen coordinates. A quarter across and half down the picture is (320, 360)
    // on the 1280 × 720 server, inside the recorder's window.
    const QPoint target =
        view->mapToGlobal(QPointF(r.left() + r.width() * 0.25, r.top() + r.height() * 0.5))
            .toPoint();
    ASSERT_EQ(std::system(("xdotool mousemove --sync " + std::to_string(target.x()) + " " +
                           std::to_string(target.y()) + " click 1")
                              .c_str()),
              0);
    EXPECT_TRUE(waitFor([&] {
        recorder.pump();
        for (const auto& e : recorder.events) {
            // The release is the last event of a click, so seeing it means the click has gone all
            // the way through.
            if (e.type == XCB_BUTTON_RELEASE && e.detail == 1) return true;
        }
        return false;
    })) << "the click never reached the server's desktop";
    ASSERT_TRUE(recorder.focus());
    ASSERT_EQ(std::system("xdotool type ciao"), 0);
    EXPECT_TRUE(waitFor([&] {
        recorder.pump();
        // Waits for four characters only; the exact comparison below then catches wrong or
        // reordered ones.
        return recorder.text.size() >= 4;
    })) << "typed text never arrived";
    EXPECT_TRUE(recorder.text == U"ciao");
    recorder.events.clear();
    ASSERT_EQ(std::system("xdotool key ctrl+q"), 0);
    EXPECT_TRUE(waitFor([&] {
        recorder.pump();
        for (const auto& e : recorder.events) {
            // X reports the modifiers as they were just before the event, so the press of Control
            // itself does not match. A match is a key pressed while Control was already held.
            if (e.type == XCB_KEY_PRESS && (e.state & XCB_MOD_MASK_CONTROL) != 0) return true;
        }
        return false;
    })) << "Ctrl+Q never reached the server's desktop";
    EXPECT_EQ(quits, 0) << "Ctrl+Q quit the viewer instead of going to the computer";

    session.startStream(StreamMode::fullScreenCrop, std::nullopt);
    EXPECT_FALSE(window.hasFrame()) << "a new mode waits for its first picture";
    checkPattern("crop");
    EXPECT_NEAR(window.viewport().lastRect().height(), view->height(), 1);

    // Once the stream has ended and its last pictures are in, a clear leaves the canvas black.
    session.stopStream();
    // Waits until two counts taken at least 300 ms apart agree. Counts of 41, 43 and 43 end the
    // loop on the third pass; -1 makes the first pass a mere reading.
    int seen = -1;
    ASSERT_TRUE(waitFor([&] {
        const int now = session.pictures();
        const bool settled = now == seen;
        seen = now;
        QTest::qWait(300);
        return settled;
    }));
    // Cleared again because late frames may have refilled the store since stopStream() cleared it.
    session.frames()->clear();
    QTest::qWait(100);
    const QImage cleared = view->grabFrame();
    EXPECT_EQ(at(view, cleared, QPointF(view->width() / 4.0, view->height() / 2.0)),
              QColor(Qt::black))
        << "a cleared store shows black";

    // "Comandi" as the server carries them out on its X desktop: the desktops switch through
    // the window manager's standard properties.
    ASSERT_TRUE(session.osVersion() && !session.osVersion()->empty())
        << "the server did not say what it runs";
    EXPECT_EQ(session.system(), viewer::RemoteSession::System::linuxDesktop);
    // Triggers the window's first action with this exact text, as choosing it in the menu would,
    // and returns false if there is none.
    const auto command = [&](const char* title) {
        for (QAction* a : window.findChildren<QAction*>())
            if (a->text() == QString::fromUtf8(title)) {
                a->trigger();
                return true;
            }
        return false;
    };
    const auto desktopIs = [&](char n) {
        const std::string said =
            test::run("xprop -display " + display.name() + " -root _NET_CURRENT_DESKTOP");
        // xprop ends its line with the number and a newline, as in "= 0\n", so the digit is the
        // last character but one. This works for desktops 0 to 9.
        return said.size() > 2 && said[said.size() - 2] == n;
    };
    // The round trip below counts from the first desktop, so the test must start there.
    ASSERT_TRUE(desktopIs('0'));
    ASSERT_TRUE(command("Area di lavoro successiva"));
    EXPECT_TRUE(waitFor([&] { return desktopIs('1'); })) << "the next desktop did not come";
    ASSERT_TRUE(command("Area di lavoro precedente"));
    EXPECT_TRUE(waitFor([&] { return desktopIs('0'); })) << "the first desktop did not return";

    window.close();
    korvaline.terminate();
    // The server has to end by itself within 10 s of the terminate request; otherwise the test
    // fails.
    EXPECT_TRUE(korvaline.waitForFinished(10'000));
}

}  // namespace
}  // namespace kv
