// The program in the server role on a private desktop (scripts/with-desktop.sh), with fake logind
// and screen saver services (python3-dbusmock) on the session bus, which also stands in for the
// system bus: the approval panel with its code never reaches a stream, and a remote unlock types
// nothing while a screen saver only blanks the screen.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <variant>

#include "platform/codec/hevc_probe.h"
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
#include "support/pump.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return test::pumpUntil(done, limit);
}

// The condition is never true, so this lasts the whole time while events are still handled; a
// plain sleep would leave the connections unattended.
void pause(std::chrono::milliseconds d) {
    waitFor([] { return false; }, d);
}

// A file that cannot be read counts as empty, so a caller can poll for one that is yet to be
// written.
std::string readText(const std::filesystem::path& file) {
    auto bytes = readWholeFile(file);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

using test::run;

// The port of the newest advertisement in the log, 0 before there is one.
std::uint16_t advertisedPort() {
    // The log is read afresh on each call. The search runs backwards for the newest announcement,
    // then forwards from there for the port; atoi stops at the first character that is no digit,
    // so " porta 51920" gives 51920. A line without the port yet gives 0, and the caller polls
    // again.
    const std::string log = readText(storageDirectory() / "remote-access.log");
    const std::string mark = " porta ";
    const auto line = log.rfind("annuncio mDNS (Avahi): ");
    if (line == std::string::npos) return 0;
    const auto at = log.find(mark, line);
    if (at == std::string::npos) return 0;
    return static_cast<std::uint16_t>(std::atoi(log.c_str() + at + mark.size()));
}

// The last part of the session's path, c1, has to agree with the id given to AddSession and with
// XDG_SESSION_ID in the program's environment.
const QString kLogin = "org.freedesktop.login1";
const QString kSessionPath = "/org/freedesktop/login1/session/c1";
const QString kSaver = "org.freedesktop.ScreenSaver";
const QString kSaverPath = "/org/freedesktop/ScreenSaver";

// Blocks for up to five seconds. A failure comes back as a message of another type than
// ReplyMessage, not as an exception, so a caller that cares must look at the type.
QDBusMessage call(const QString& service, const QString& path, const QString& interface,
                  const QString& method, const QVariantList& args = {}) {
    auto m = QDBusMessage::createMethodCall(service, path, interface, method);
    m.setArguments(args);
    return QDBusConnection::sessionBus().call(m, QDBus::Block, 5000);
}

// logind with the session c1, and a freedesktop screen saver that can only blank.
class FakeSessionServices {
  public:
    // Each launch waits for the service's name on the bus, because the calls that follow are
    // addressed to it. The result is true only when both processes started and logind accepted the
    // session.
    bool start() {
        launch({"--session", "--template", "logind"}, kLogin);
        launch({"--session", kSaver, kSaverPath, kSaver}, kSaver);
        // Before the first SetActive the attribute does not exist, and getattr then answers false.
        const char* active = "ret = getattr(self, 'active', False)";
        // Each row is a method's name, its input and output signatures, and the Python body the
        // mock runs. SetActive takes a boolean "b" and keeps it, and GetActive hands it back, so
        // the test can switch the saver on from outside.
        for (const auto& m :
             std::vector<std::array<QString, 4>>{{"GetActive", "", "b", active},
                                                 {"SetActive", "b", "", "self.active = args[0]"},
                                                 {"Inhibit", "ss", "u", "ret = dbus.UInt32(1)"},
                                                 {"UnInhibit", "u", "", ""},
                                                 {"SimulateUserActivity", "", "", ""}})
            call(kSaver, kSaverPath, "org.freedesktop.DBus.Mock", "AddMethod",
                 {kSaver, m[0], m[1], m[2], m[3]});
        const auto added = call(kLogin, "/org/freedesktop/login1", "org.freedesktop.DBus.Mock",
                                "AddSession", {"c1", "seat0", 1000u, "tester", true});
        // A process that did not start is missing from processes_, so the count tells of it.
        return added.type() == QDBusMessage::ReplyMessage && processes_.size() == 2;
    }
    // Waits for each process to end after asking it to; destroying a QProcess that still runs
    // would kill it.
    ~FakeSessionServices() {
        for (auto& p : processes_) {
            p->terminate();
            p->waitForFinished(5000);
        }
    }

  private:
    // Only a started process is kept. The wait for the name has no result of its own: if the name
    // never appears, later calls to that service fail.
    void launch(const QStringList& args, const QString& name) {
        auto p = std::make_unique<QProcess>();
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start("/usr/bin/python3", QStringList{"-m", "dbusmock"} + args);
        if (!p->waitForStarted(5000)) return;
        processes_.push_back(std::move(p));
        waitFor([&] {
            return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value();
        });
    }
    std::vector<std::unique_ptr<QProcess>> processes_;
};

// One device over TCP, recording what the server sends.
struct Device {
    // video is written by the peer's callbacks and read by the test, so each access holds the
    // mutex. The callbacks capture this, so the Device must stay in place while its peer is
    // active.
    test::PeerRecorder events;
    std::shared_ptr<PeerConnection> peer;
    std::mutex mutex;
    std::vector<std::variant<VideoFormat, VideoFrame>> video;

    Device(std::uint16_t port, std::shared_ptr<const DeviceIdentity> identity,
           std::optional<Bytes> pinned, Scheduler& scheduler) {
        // pinned is the server fingerprint the device already knows. Without one the device is a
        // newcomer and has to pair by code.
        PeerConnection::ClientSecurity security;
        security.identity = std::move(identity);
        security.deviceName = test::kDeviceName;
        security.pinnedServer = std::move(pinned);
        // The recorder is attached twice: to the security settings before the connection is made
        // from them, and to the peer once it exists.
        events.attach(security);
        peer = PeerConnection::create(net::TcpTransport::connect("127.0.0.1", port, true), security,
                                      scheduler);
        events.attach(*peer);
        // The callbacks belong to the peer, so a shared pointer inside them would make it own
        // itself and never be freed.
        std::weak_ptr<PeerConnection> weak = peer;
        peer->onVideoFormat = [this](VideoFormat f) {
            std::lock_guard g(mutex);
            video.emplace_back(std::move(f));
        };
        // Each frame is acknowledged with its own timestamp, and before the mutex is taken, so
        // nothing is sent while it is held.
        peer->onVideoFrame = [this, weak](VideoFrame f) {
            if (auto c = weak.lock()) c->sendControl(msg::FrameAck{f.timestamp});
            std::lock_guard g(mutex);
            video.emplace_back(std::move(f));
        };
        // The handshake can begin only once the transport is up. All handlers are set before
        // start(), so that no early event is missed.
        peer->onTransportReady = [weak] {
            if (auto p = weak.lock()) p->beginHandshake();
        };
        peer->start();
    }
    ~Device() { peer->cancel(); }

    // The video received, decoded by ffmpeg into grey levels, picture after picture; only what
    // the last encoder sent when `lastEncoderOnly`.
    std::string decodedGrey(bool lastEncoderOnly) {
        // Parameter sets and frames are joined in the order they arrived, since a decoder needs an
        // encoder's parameter sets before its frames.
        test::AnnexBStream annexB;
        {
            std::lock_guard g(mutex);
            // Finds the last format. With format, frame, frame, format, frame the result is 3, and
            // the first three items are left out. Without lastEncoderOnly the loop does not run
            // and everything is used.
            std::size_t first = 0;
            for (std::size_t i = 0; lastEncoderOnly && i < video.size(); ++i)
                if (std::holds_alternative<VideoFormat>(video[i])) first = i;
            for (std::size_t i = first; i < video.size(); ++i) {
                if (auto* f = std::get_if<VideoFormat>(&video[i]))
                    annexB.addParameterSets(f->parameterSets);
                else
                    annexB.addFrame(std::get<VideoFrame>(video[i]).data);
            }
        }
        const auto file = std::filesystem::temp_directory_path() /
                          ("kv-screen-e2e-" + std::to_string(::getpid()) + ".h265");
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete when ffmpeg opens it. The process id in its name keeps parallel runs apart.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(annexB.bytes().data()),
                   static_cast<std::streamsize>(annexB.bytes().size()));
        // One byte per pixel without headers: a picture takes width × height bytes, and callers
        // find a frame by multiplication alone. If ffmpeg decodes nothing the text is empty, which
        // callers check.
        std::string grey =
            run("ffmpeg -v error -i " + file.string() + " -f rawvideo -pix_fmt gray - 2>/dev/null");
        std::filesystem::remove(file);
        return grey;
    }

    // Copies of the messages of one type in the order they came: front() is the first, back() the
    // latest state.
    template <class T>
    std::vector<T> received() {
        std::vector<T> out;
        for (const auto& m : events.controls())
            if (auto* t = std::get_if<T>(&m)) out.push_back(*t);
        return out;
    }
};

struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};

// The shown window with that exact title, from xdotool and xwininfo.
std::optional<Area> shownWindow(const std::string& title) {
    // The title goes into a quoted shell argument and is read as a pattern, so it must hold
    // neither quotes nor pattern characters.
    const std::string ids =
        run("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
    if (ids.empty()) return std::nullopt;
    // If several windows match, the first id is used.
    const std::string info = run("xwininfo -id " + ids.substr(0, ids.find('\n')));
    // Reads the number after "name:"; atoi skips the spaces between, so "Width: 400" gives 400. A
    // label that is missing gives no value, and then no area, for instance when the window
    // vanished between the two commands.
    auto field = [&](const std::string& name) -> std::optional<int> {
        const auto at = info.find(name + ":");
        if (at == std::string::npos) return std::nullopt;
        return std::atoi(info.c_str() + at + name.size() + 1);
    };
    auto x = field("Absolute upper-left X"), y = field("Absolute upper-left Y");
    auto width = field("Width"), height = field("Height");
    if (!x || !y || !width || !height) return std::nullopt;
    return Area{*x, *y, *width, *height};
}

// Grey levels of an area's pixels, as the screen shows them now (ffmpeg's X11 grabber).
std::string screenGrey(const Area& a) {
    // The grabber takes the display and the corner together, as in ":99+760,400". DISPLAY must be
    // set, which the test asserts before anything else.
    return run("ffmpeg -v error -f x11grab -video_size " + std::to_string(a.width) + "x" +
               std::to_string(a.height) + " -i " + std::getenv("DISPLAY") + "+" +
               std::to_string(a.x) + "," + std::to_string(a.y) +
               " -frames:v 1 -f rawvideo -pix_fmt gray - 2>/dev/null");
}

// An empty picture counts as 0, the same as a black one. A check that something is dark must
// therefore first make sure that there are pixels.
double brightShare(const std::string& grey) {
    if (grey.empty()) return 0;
    // char may be signed, and a level of 200 would then read as -56 and count as dark; hence the
    // cast.
    const auto bright = std::count_if(grey.begin(), grey.end(),
                                      [](char c) { return static_cast<unsigned char>(c) > 48; });
    return static_cast<double>(bright) / static_cast<double>(grey.size());
}

TEST(ServerScreen, TheApprovalPanelIsNeverStreamedAndABlankingSaverGetsNoPassword) {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under scripts/with-desktop.sh";
    const auto& ids = test::Identities::shared();
    QtScheduler scheduler;

    // The services must be up and the saver active before the program starts, so that it finds
    // both from its first look.
    FakeSessionServices services;
    ASSERT_TRUE(services.start()) << "needs python3-dbusmock";
    call(kSaver, kSaverPath, kSaver, "SetActive", {true});  // blanking, the session unlocked

    // The role and the trusted device are stored before the program starts. The fingerprint
    // returned is the one the trusted device pins below.
    const Bytes macFingerprint = test::storeServerRoleTrustingTheDevice(scheduler.clock());
    ASSERT_FALSE(macFingerprint.empty());

    QProcess korvaline;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", env.value("DBUS_SESSION_BUS_ADDRESS"));
    env.insert("XDG_SESSION_ID", "c1");
    korvaline.setProcessEnvironment(env);
    korvaline.setProcessChannelMode(QProcess::ForwardedChannels);
    korvaline.start(KV_KORVALINE_PATH, {});
    ASSERT_TRUE(korvaline.waitForStarted());
    // A started process is not listening yet; the port in the log is the sign that devices can
    // connect.
    ASSERT_TRUE(waitFor([] { return advertisedPort() != 0; })) << "the server never listened";
    const std::uint16_t port = advertisedPort();

    {
        SCOPED_TRACE("the approval panel");
        // A new device asks to pair: the panel shows the code on this screen.
        Device stranger(port, ids.stranger, std::nullopt, scheduler);
        std::optional<Area> panel;
        // The condition also fills in panel, so its place is known when the wait ends. Both signs
        // are needed: the window here and the pairing code at the device.
        ASSERT_TRUE(waitFor([&] {
            panel = shownWindow("Nuovo dispositivo");
            return panel && !stranger.events.pairingCodes().empty();
        })) << "no approval panel";
        pause(500ms);  // painted
        // The counterpart to the check on the stream: unless the panel is bright on the real
        // screen, dark pixels in the video would prove nothing.
        ASSERT_GT(brightShare(screenGrey(*panel)), 0.5) << "the panel is on the screen";

        // The stranger stays connected in this block, so the panel remains up while the trusted
        // device streams.
        Device trusted(port, ids.client, macFingerprint, scheduler);
        ASSERT_TRUE(waitFor([&] { return trusted.events.ready() == 1; }));
        trusted.peer->sendControl(msg::Hello{{test::kDeviceName, 2}});
        ASSERT_TRUE(waitFor([&] { return !trusted.received<msg::Welcome>().empty(); }));
        StreamRequest request;
        request.mode = StreamMode::fullScreen;
        request.fps = 30;
        request.maxLongEdge = 1920;
        request.bitrateMbps = 8;
        request.targetAspect = 16.0 / 9.0;
        trusted.peer->sendControl(msg::StartStream{request});
        // Waits for either answer, so that a refusal fails at the next line at once and not after
        // the full 20 seconds.
        ASSERT_TRUE(waitFor([&] {
            return !trusted.received<msg::StreamStarted>().empty() ||
                   !trusted.received<msg::StreamEnded>().empty();
        }));
        ASSERT_FALSE(trusted.received<msg::StreamStarted>().empty()) << "the stream did not start";
        const StreamInfo info = trusted.received<msg::StreamStarted>().front().info;
        // Moves the pointer from x = 100 to x = 1150 in eight steps, because a still screen sends
        // no frames. This gives the encoder something to send for at least 1.2 seconds.
        for (int i = 0; i < 8; ++i) {
            std::system(("xdotool mousemove " + std::to_string(100 + 150 * i) + " 900").c_str());
            pause(150ms);
        }
        trusted.peer->sendControl(msg::StopStream{});
        // The end message marks the stream as finished before the recorded video is decoded.
        ASSERT_TRUE(waitFor([&] { return !trusted.received<msg::StreamEnded>().empty(); }));

        const std::string grey = trusted.decodedGrey(false);
        // For 1920 × 1080 this is 2,073,600 bytes. A remainder in the check below would mean
        // pictures of another size or a cut one.
        const std::size_t frameSize = static_cast<std::size_t>(info.width * info.height);
        ASSERT_GT(grey.size(), 0u) << "nothing decoded";
        ASSERT_EQ(grey.size() % frameSize, 0u);
        // The panel's place in the picture, inside its edges, which lossy coding blurs.
        ASSERT_EQ(info.width, 1920);
        // The panel's screen coordinates are used unscaled in the picture, which holds only at
        // this size.
        ASSERT_EQ(info.height, 1080);
        const int x0 = panel->x + 16, x1 = panel->x + panel->width - 16;
        const int y0 = panel->y + 16, y1 = panel->y + panel->height - 16;
        // A panel 32 pixels wide or less would leave an empty area, whose bright share is 0 and
        // would pass every check below.
        ASSERT_TRUE(x0 < x1 && y0 < y1);
        for (std::size_t f = 0; f < grey.size() / frameSize; ++f) {
            std::string area;
            // Cuts the panel's rows out of frame f. With x0 = 776, row 10 of frame 1 starts at
            // 2,073,600 + 19,200 + 776 = 2,093,576.
            for (int y = y0; y < y1; ++y)
                area.append(grey, f * frameSize + static_cast<std::size_t>(y * info.width + x0),
                            static_cast<std::size_t>(x1 - x0));
            EXPECT_LT(brightShare(area), 0.01) << "frame " << f << " shows the panel";
        }
    }

    {
        SCOPED_TRACE("remote unlock");
        test::XRecorder recorder(300, 300, 400, 200, "registratore");
        // Typed keys go to the focused window, so without the focus an empty recorder would prove
        // nothing.
        ASSERT_TRUE(waitFor([&] { return recorder.focus(); }, 5s));
        Device trusted(port, ids.client, macFingerprint, scheduler);
        ASSERT_TRUE(waitFor([&] { return trusted.events.ready() == 1; }));
        trusted.peer->sendControl(msg::Hello{{test::kDeviceName, 2}});
        ASSERT_TRUE(waitFor([&] { return !trusted.received<msg::Welcome>().empty(); }));
        // There is no wait of its own for this message: the lock state must have come by the time
        // the welcome is seen.
        const auto locks = trusted.received<msg::ScreenLocked>();
        ASSERT_FALSE(locks.empty());
        EXPECT_FALSE(locks.back().locked) << "a blanking screen saver is no lock";

        trusted.peer->sendControl(msg::UnlockScreen{"segreto"});
        // That nothing is typed has no event to wait for, so the server gets two seconds in which
        // it could have typed. The recorder's events are pumped before its text is read.
        pause(2s);
        recorder.pump();
        EXPECT_TRUE(recorder.text.empty()) << "the password went to the focused window";

        // Locked for real: now it is typed.
        call(kLogin, kSessionPath, "org.freedesktop.login1.Session", "SetLockedHint", {true});
        // Waits until the device is told of the lock, so that the second request cannot overtake
        // the change and meet a server that still takes the screen for unlocked.
        ASSERT_TRUE(waitFor(
            [&] {
                const auto l = trusted.received<msg::ScreenLocked>();
                return !l.empty() && l.back().locked;
            },
            10s))
            << "the lock never reached the device";
        trusted.peer->sendControl(msg::UnlockScreen{"segreto"});
        EXPECT_TRUE(waitFor(
            [&] {
                recorder.pump();
                // Seven is the length of "segreto". Only that many characters are compared, so a
                // key typed after it does not matter; with fewer, substr gives a shorter text and
                // the comparison fails.
                return recorder.text.size() >= 7;
            },
            10s));
        EXPECT_TRUE(recorder.text.substr(0, 7) == U"segreto");
    }

    // Both blocks have ended, so the devices are gone before the server is asked to stop.
    korvaline.terminate();
    EXPECT_TRUE(korvaline.waitForFinished(10'000));
}

// On a desktop whose screen changes size (Xvnc's RandR) while a device watches: the stream goes on
// at the new size with a new encoder, its pictures show the screen as it is now, and a pointer
// move lands on the new layout.
TEST(ServerScreenLayout, TheStreamFollowsAScreenSizeChange) {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under KV_XSERVER=xvnc scripts/with-desktop.sh";
    // Both commands must succeed for a result of 0. Blue is the colour before the change, so red
    // in the picture can only come from after it.
    ASSERT_EQ(std::system("xrandr -s 1920x1080 && xsetroot -solid '#0000ff'"), 0);
    const auto& ids = test::Identities::shared();
    QtScheduler scheduler;
    const Bytes macFingerprint = test::storeServerRoleTrustingTheDevice(scheduler.clock());
    ASSERT_FALSE(macFingerprint.empty());

    QProcess korvaline;
    korvaline.setProcessChannelMode(QProcess::ForwardedChannels);
    korvaline.start(KV_KORVALINE_PATH, {});
    ASSERT_TRUE(korvaline.waitForStarted());
    ASSERT_TRUE(waitFor([] { return advertisedPort() != 0; })) << "the server never listened";

    Device trusted(advertisedPort(), ids.client, macFingerprint, scheduler);
    ASSERT_TRUE(waitFor([&] { return trusted.events.ready() == 1; }));
    trusted.peer->sendControl(msg::Hello{{test::kDeviceName, 2}});
    ASSERT_TRUE(waitFor([&] { return !trusted.received<msg::Welcome>().empty(); }));
    StreamRequest request;
    request.fps = 30;
    request.maxLongEdge = 1920;
    request.bitrateMbps = 8;
    request.targetAspect = 16.0 / 9.0;
    trusted.peer->sendControl(msg::StartStream{request});
    ASSERT_TRUE(waitFor([&] { return !trusted.received<msg::StreamStarted>().empty(); }));
    ASSERT_EQ(trusted.received<msg::StreamStarted>().front().info.width, 1920);

    ASSERT_EQ(std::system("xrandr -s 1024x768"), 0);
    // Exactly two: one start for the first size and one for the new size, without a second request
    // from the device.
    ASSERT_TRUE(waitFor([&] { return trusted.received<msg::StreamStarted>().size() == 2; }))
        << "the stream did not start again at the new size";
    const StreamInfo info = trusted.received<msg::StreamStarted>().back().info;
    EXPECT_EQ(info.width, 1024);
    EXPECT_EQ(info.height, 768);
    EXPECT_TRUE(trusted.received<msg::StreamEnded>().empty()) << "the device was told it ended";

    // What the screen shows now reaches the device in the new stream.
    auto framesSinceFormat = [&] {
        // The count goes back to 0 at each format, so format, frame, frame, format, frame gives 1:
        // only frames of the newest encoder count.
        std::lock_guard g(trusted.mutex);
        std::size_t n = 0;
        for (const auto& item : trusted.video)
            n = std::holds_alternative<VideoFormat>(item) ? 0 : n + 1;
        return n;
    };
    auto formats = [&] {
        std::lock_guard g(trusted.mutex);
        return std::count_if(trusted.video.begin(), trusted.video.end(), [](const auto& item) {
            return std::holds_alternative<VideoFormat>(item);
        });
    };
    // The start message and the parameter sets arrive separately, so having the first does not
    // mean having the second.
    ASSERT_TRUE(waitFor([&] { return formats() >= 2; })) << "no new encoder's parameter sets";
    // A still screen sends nothing: the change brings a frame or a few, then the stream rests.
    const std::size_t seen = framesSinceFormat();
    ASSERT_EQ(std::system("xsetroot -solid '#ff0000'"), 0);
    ASSERT_TRUE(waitFor([&] { return framesSinceFormat() > seen; })) << "no new frames";
    // Lets the last frames of the change arrive, since the final picture is the one examined.
    pause(1s);

    // The position is a fraction of the screen: half of 1024 × 768 is 512, 384, where the old size
    // would give 960, 540. The space after 384 in the expected text keeps a longer number from
    // matching.
    trusted.peer->sendControl(msg::Input{input::MoveTo{0.5, 0.5}});
    EXPECT_TRUE(waitFor([] {
        return run("xdotool getmouselocation 2>/dev/null").starts_with("x:512 y:384 ");
    })) << run("xdotool getmouselocation");

    trusted.peer->sendControl(msg::StopStream{});
    ASSERT_TRUE(waitFor([&] { return !trusted.received<msg::StreamEnded>().empty(); }));
    // Only the last encoder's pictures: the 1920 × 1080 ones from before the change would not
    // divide into frames of 786,432 bytes.
    const std::string grey = trusted.decodedGrey(true);
    const std::size_t frameSize = 1024u * 768u;
    ASSERT_GT(grey.size(), 0u) << "nothing decoded";
    ASSERT_EQ(grey.size() % frameSize, 0u) << "not 1024 × 768 pictures";
    // The red background shows where the program's own windows (painted out) leave it: luma about
    // 82, where blue's is 41.
    const std::string lastFrame = grey.substr(grey.size() - frameSize);
    // Levels from 74 to 90 count as red, which leaves out blue's 41 by a wide margin.
    const auto red = std::count_if(lastFrame.begin(), lastFrame.end(), [](char c) {
        return std::abs(static_cast<unsigned char>(c) - 82) <= 8;
    });
    EXPECT_GT(static_cast<double>(red) / static_cast<double>(frameSize), 0.15)
        << "the new screen's colour is not in the picture";

    korvaline.terminate();
    EXPECT_TRUE(korvaline.waitForFinished(10'000));
    // Gives the desktop back the size it had when the test began its stream.
    std::system("xrandr -s 1920x1080");
}

}  // namespace
}  // namespace kv
