// The real program in the client role against the real program in the server role, each with
// folders of its own, on one private desktop (scripts/with-desktop.sh with the window manager,
// the tray, the accessibility bus and the keyring). Both programs are read through the
// accessibility bus and driven with xdotool, as a person would: the client's window, sheets and
// tray menu, the server's approval panel. Screenshots of each step land in the build's
// tests/client_ui/screenshots.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/screenshots.h"
#include "client/bare_device.h"
#include "client/connection_manager.h"
#include "client/mac_profile.h"
#include "client/server_process.h"
#include "platform/defaults/user_defaults.h"
#include "platform/json/json.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/runtime/bytes.h"
#include "platform/runtime/qt_scheduler.h"
#include "protocol/identity.h"
#include "security/security_event.h"
#include "support/command.h"
#include "support/program_tray.h"
#include "support/pump.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::MacProfile;
using test::readText;

constexpr const char* kMainTitle = "Korvaline";
constexpr const char* kPairingTitle = "Conferma sull'altro computer";
constexpr const char* kProfileName = "Banco di prova";
// The remote screen window's title begins with the computer's name.
constexpr const char* kRemoteTitle = kProfileName;
constexpr const char* kRejected = "Abbinamento annullato: i codici non coincidevano.";

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    return test::pumpUntil(done, limit);
}

using test::run;

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream parts(line);
    std::string field;
    while (std::getline(parts, field, '\t')) out.push_back(field);
    return out;
}

// One object on show in a window, as the accessibility bus shows it.
struct Item {
    std::string window;
    std::string role;
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
    std::string text;  // a field's content
};

std::vector<Item> itemsOf(const std::string& command) {
    std::vector<Item> items;
    std::istringstream lines(run(command + " 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
        const auto f = fields(line);
        // An empty content is the line's end.
        if (f.size() != 7 && f.size() != 8) continue;
        items.push_back({f[0], f[1], f[2], std::atoi(f[3].c_str()), std::atoi(f[4].c_str()),
                         std::atoi(f[5].c_str()), std::atoi(f[6].c_str()),
                         f.size() == 8 ? f[7] : std::string()});
    }
    return items;
}

bool click(const Item& item) {
    const int x = item.x + item.width / 2;
    const int y = item.y + item.height / 2;
    return std::system(("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) +
                        " click 1")
                           .c_str()) == 0;
}

bool key(const std::string& name) { return std::system(("xdotool key " + name).c_str()) == 0; }

// The server's approval panel, through the script the client model's own test reads it with.
std::vector<Item> approvalPanel() {
    std::vector<Item> items;
    std::istringstream lines(run("/usr/bin/python3 " KV_APPROVAL_PANEL " 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
        const auto f = fields(line);
        if (f.size() != 6) continue;
        items.push_back({"",
                         f[0],
                         f[1],
                         std::atoi(f[2].c_str()),
                         std::atoi(f[3].c_str()),
                         std::atoi(f[4].c_str()),
                         std::atoi(f[5].c_str()),
                         {}});
    }
    return items;
}

bool clickOnPanel(const std::string& label) {
    for (const auto& item : approvalPanel())
        if (item.role == "push button" && item.name == label && item.width > 0) return click(item);
    return false;
}

std::string screenshotPath(const std::string& name) {
    return QDir(screenshotDir()).filePath(QString::fromStdString(name) + ".png").toStdString();
}

void screenshot(const std::string& name) {
    QApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(screenshotPath(name)));
}

// The program in the client role with folders of its own under the test's HOME.
class ClientProcess {
  public:
    ClientProcess() {
        root_ = fs::path(std::getenv("HOME")) / "client";
        // A fresh device for each test: no computers, no settings of an earlier one.
        fs::remove_all(root_);
        fs::create_directories(root_ / "config" / "korvaline");
        fs::create_directories(root_ / "data");
    }
    ~ClientProcess() { stop(); }
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    fs::path defaultsFile() const { return root_ / "config" / "korvaline" / "defaults.json"; }
    // Its stored settings, read afresh.
    UserDefaults defaults() const { return UserDefaults(defaultsFile()); }

    // One computer, selected: the user added it before.
    bool seed(const MacProfile& profile, bool allowVNC) {
        UserDefaults d = defaults();
        return d.setString("macRole", "client") &&
               d.setData(client::ConnectionManager::kProfilesKey,
                         client::encodeProfileList({profile})) &&
               d.setString(client::ConnectionManager::kSelectedMacKey, uuidText(profile.id)) &&
               d.setBool("allowVNC", allowVNC);
    }
    std::vector<MacProfile> profiles() const {
        auto data = defaults().data(client::ConnectionManager::kProfilesKey);
        if (!data) return {};
        auto list = client::decodeProfileList(*data);
        return list ? list->profiles : std::vector<MacProfile>{};
    }

    bool start() {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((root_ / "config").string()));
        env.insert("XDG_DATA_HOME", QString::fromStdString((root_ / "data").string()));
        env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        // No sound server: the splash must not care.
        env.insert("PULSE_SERVER", "unix:/nonexistent/korvaline-no-sound");
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedChannels);
        process_.start(KV_KORVALINE_PATH, {});
        if (!process_.waitForStarted()) return false;
        if (!waitFor([&] { return button(kMainTitle, "Connetti").has_value(); })) return false;
        // The content takes clicks once the splash's dark backdrop has gone.
        const auto windowId = run("xdotool search --onlyvisible --pid " + std::to_string(pid()) +
                                  " --name '^Korvaline$' 2>/dev/null");
        if (windowId.empty()) return false;
        const WId id = std::stoul(windowId);
        return waitFor([&] {
            const QImage shot = QApplication::primaryScreen()->grabWindow(id).toImage();
            return !shot.isNull() &&
                   shot.pixelColor(shot.width() / 2, shot.height() * 9 / 10).lightness() > 150;
        });
    }
    void stop() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.terminate();
        if (!process_.waitForFinished(10'000)) process_.kill();
        process_.waitForFinished(5'000);
    }
    qint64 pid() const { return process_.processId(); }

    std::vector<Item> items() const {
        return itemsOf("/usr/bin/python3 " KV_PROGRAM_WINDOWS " " + std::to_string(pid()));
    }
    std::vector<Item> window(const std::string& title) const {
        std::vector<Item> out;
        for (auto& item : items())
            if (item.window == title) out.push_back(item);
        return out;
    }
    bool windowShown(const std::string& title) const { return !window(title).empty(); }
    // The window whose title begins with `prefix`, as a whole.
    std::optional<Item> frameTitled(const std::string& prefix) const {
        for (const auto& item : items())
            if (item.window.rfind(prefix, 0) == 0 && item.role == "frame") return item;
        return std::nullopt;
    }
    bool shows(const std::string& title, const std::string& text) const {
        for (const auto& item : window(title))
            if (item.name == text) return true;
        return false;
    }
    std::optional<Item> button(const std::string& title, const std::string& label) const {
        for (const auto& item : window(title))
            if ((item.role == "push button" || item.role == "list item") && item.name == label &&
                item.width > 0)
                return item;
        return std::nullopt;
    }
    bool press(const std::string& title, const std::string& label) const {
        const auto item = button(title, label);
        return item && click(*item);
    }
    std::optional<Item> field(const std::string& title, const std::string& role,
                              const std::string& label) const {
        for (const auto& item : window(title))
            if (item.role == role && item.name == label && item.width > 0) return item;
        return std::nullopt;
    }
    // Brings the window of that title to the front, as a click on it would.
    bool raise(const std::string& title) const {
        return std::system(("xdotool search --onlyvisible --pid " + std::to_string(pid()) +
                            " --name \"^" + title + "$\" windowactivate --sync")
                               .c_str()) == 0;
    }
    // The code the pairing sheet shows: three digits, a space, three digits.
    std::optional<std::string> sheetCode() const {
        const auto isCode = [](const std::string& s) {
            if (s.size() != 7 || s[3] != ' ') return false;
            for (std::size_t i = 0; i < 7; ++i)
                if (i != 3 && (s[i] < '0' || s[i] > '9')) return false;
            return true;
        };
        for (const auto& item : window(kPairingTitle))
            if (isCode(item.name)) return item.name;
        return std::nullopt;
    }
    // Clicks its icon in the panel (the top 24 pixels; the server's icon docks there too) until
    // its menu opens, as a person does.
    bool openTrayMenu() const {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const auto icon = trayIcon();
            if (!icon) {
                QTest::qWait(300);
                continue;
            }
            if (!click(*icon)) return false;
            if (waitFor([&] { return trayMenuShown(); }, 3s)) return true;
        }
        return false;
    }
    bool trayMenuShown() const { return test::trayMenuShownBy(pid()); }
    std::optional<Item> trayIcon() const {
        const auto at = test::trayIconOf(pid());
        if (!at) return std::nullopt;
        Item icon;
        icon.x = at->x;
        icon.y = at->y;
        icon.width = at->width;
        icon.height = at->height;
        return icon;
    }
    std::string describe() const {
        std::string out;
        for (const auto& item : items())
            out += item.window + " | " + item.role + " | " + item.name + "\n";
        return out;
    }

  private:
    fs::path root_;
    QProcess process_;
};

MacProfile loopbackProfile(std::uint16_t port) {
    MacProfile p;
    p.id = QUuid::createUuid();
    p.name = kProfileName;
    p.hosts = {"127.0.0.1"};
    p.port = port;
    return p;
}

// Four bands of plain colour down the left of the display, under everything else.
class TestPattern final : public QWidget {
  public:
    static inline const std::vector<QColor> kBands{QColor(230, 30, 30), QColor(30, 200, 30),
                                                   QColor(30, 30, 230), QColor(240, 230, 30)};
    TestPattern() {
        setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint);
        setGeometry(0, 0, 760, 1080);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const int band = height() / static_cast<int>(kBands.size());
        for (std::size_t i = 0; i < kBands.size(); ++i)
            p.fillRect(0, static_cast<int>(i) * band, width(), band, kBands[i]);
    }
};

bool near(const QColor& a, const QColor& b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// The rows of the image where a colour covers a stretch of pixels, in order; -1 where none.
int firstRowOf(const QImage& image, const QColor& colour) {
    for (int y = 0; y < image.height(); y += 2) {
        int run = 0;
        for (int x = 0; x < image.width(); ++x) {
            run = near(image.pixelColor(x, y), colour, 45) ? run + 1 : 0;
            if (run >= 24) return y;
        }
    }
    return -1;
}

class ClientWindowsEndToEnd : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.ready());
        ASSERT_TRUE(server.start()) << server.log();
    }

    // Starts the client on a fresh profile of the server.
    // Starts the client with no computer, then adds the server on the devices page.
    void startClientAndAddTheServer() {
        // The program adds a computer at the standard port.
        ASSERT_EQ(server.port(), 51920);
        ASSERT_TRUE(client.defaults().setString("macRole", "client"));
        ASSERT_TRUE(client.start()) << "no client window:\n" << client.describe();
        screenshot("e2e_1_client_ready");
        ASSERT_TRUE(client.press(kMainTitle, "Dispositivi"));
        ASSERT_TRUE(waitFor([&] {
            return client.button(kMainTitle, "Aggiungi computer").has_value();
        })) << client.describe();
        ASSERT_TRUE(client.press(kMainTitle, "Aggiungi computer"));
        constexpr const char* kAdd = "Aggiungi computer";
        ASSERT_TRUE(waitFor([&] {
            return client.field(kAdd, "text", "Indirizzo LAN/VPN").has_value();
        })) << client.describe();
        ASSERT_TRUE(click(*client.field(kAdd, "text", "Nome")));
        ASSERT_EQ(
            std::system(("xdotool type --delay 20 '" + std::string(kProfileName) + "'").c_str()),
            0);
        ASSERT_TRUE(click(*client.field(kAdd, "text", "Indirizzo LAN/VPN")));
        ASSERT_EQ(std::system("xdotool type --delay 20 127.0.0.1"), 0);
        screenshot("e2e_1_add_sheet");
        ASSERT_TRUE(client.press(kAdd, "Aggiungi"));
        ASSERT_TRUE(waitFor([&] { return client.profiles().size() == 1; }));
        profile = client.profiles()[0];
        EXPECT_EQ(profile.name, kProfileName);
        EXPECT_EQ(profile.hosts, std::vector<std::string>{"127.0.0.1"});
        ASSERT_TRUE(client.press(kMainTitle, "Connessione"));
        ASSERT_TRUE(waitFor([&] { return client.button(kMainTitle, "Connetti").has_value(); }));
    }
    // "Connetti", then the code on both ends, equal.
    void connectUntilCode() {
        ASSERT_TRUE(client.press(kMainTitle, "Connetti")) << client.describe();
        ASSERT_TRUE(waitFor([&] { return client.sheetCode().has_value(); }))
            << "no pairing sheet:\n"
            << client.describe();
        const std::string code = *client.sheetCode();
        ASSERT_TRUE(waitFor([&] {
            for (const auto& item : approvalPanel())
                if (item.name == code) return true;
            return false;
        })) << "the server's panel never showed "
            << code;
    }
    std::optional<Bytes> pinned() const {
        for (const auto& p : client.profiles())
            if (p.id == profile.id) return p.pinnedFingerprint;
        return std::nullopt;
    }

    QtScheduler scheduler;
    test::ServerProcess server{scheduler.clock()};
    ClientProcess client;
    MacProfile profile;
};

TEST_F(ClientWindowsEndToEnd, PairsOnBothPanelsThenShowsTheServersScreen) {
    TestPattern pattern;
    pattern.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pattern, 30000));
    ASSERT_NO_FATAL_FAILURE(startClientAndAddTheServer());

    // Escape on the sheet: disconnected, nothing pinned.
    ASSERT_NO_FATAL_FAILURE(connectUntilCode());
    screenshot("e2e_2_codes");
    // On the sheet itself: the server's panel may have taken the focus when it came up.
    ASSERT_TRUE(client.raise(kPairingTitle));
    ASSERT_TRUE(key("Escape"));
    ASSERT_TRUE(waitFor([&] { return !client.windowShown(kPairingTitle); }));
    EXPECT_TRUE(waitFor([&] { return client.button(kMainTitle, "Connetti").has_value(); }));
    EXPECT_TRUE(client.shows(kMainTitle, "Pronto")) << client.describe();
    EXPECT_FALSE(client.shows(kMainTitle, kRejected));
    EXPECT_FALSE(pinned());
    ASSERT_TRUE(waitFor([] { return approvalPanel().empty(); }, 20s))
        << "the server's panel stayed open";

    // "Consenti" there, "No, annulla" here: the failure text, nothing pinned.
    ASSERT_NO_FATAL_FAILURE(connectUntilCode());
    ASSERT_TRUE(clickOnPanel("Consenti"));
    ASSERT_TRUE(waitFor([&] { return client.button(kPairingTitle, "No, annulla").has_value(); }))
        << client.describe();
    screenshot("e2e_3_approved");
    ASSERT_TRUE(client.press(kPairingTitle, "No, annulla"));
    ASSERT_TRUE(waitFor([&] { return client.shows(kMainTitle, kRejected); })) << client.describe();
    EXPECT_FALSE(client.windowShown(kPairingTitle));
    EXPECT_FALSE(pinned());
    screenshot("e2e_4_rejected");

    // The server now trusts this device: forget it there, so the pairing is a first one again.
    server.stop();
    fs::remove(server.storage() / "trusted-devices.json");
    ASSERT_TRUE(server.start()) << server.log();

    // "Consenti" there, "Sì, coincide" here: connected, the server's fingerprint pinned.
    ASSERT_NO_FATAL_FAILURE(connectUntilCode());
    ASSERT_TRUE(clickOnPanel("Consenti"));
    ASSERT_TRUE(waitFor([&] { return client.button(kPairingTitle, "Sì, coincide").has_value(); }));
    ASSERT_TRUE(client.press(kPairingTitle, "Sì, coincide"));
    ASSERT_TRUE(waitFor([&] { return client.shows(kMainTitle, "Connesso"); })) << client.describe();
    EXPECT_EQ(pinned(), server.fingerprint());
    screenshot("e2e_5_connected");

    // "Apri Schermo Remoto": the remote window shows the bands of this display.
    ASSERT_TRUE(client.press(kMainTitle, "Apri Schermo Remoto"));
    // Titled with the computer's name, and the stream's title while it streams.
    const auto remoteWindow = [&] { return client.frameTitled(kRemoteTitle); };
    const auto remoteShows = [&](const std::string& prefix) -> std::optional<Item> {
        for (const auto& item : client.items())
            if (item.window.rfind(kProfileName, 0) == 0 && item.name.rfind(prefix, 0) == 0)
                return item;
        return std::nullopt;
    };
    ASSERT_TRUE(waitFor([&] { return remoteWindow().has_value(); })) << client.describe();
    QImage canvas;
    const auto bandsShown = [&] {
        // The window's area as the screen shows it; the window is on top.
        const auto area = remoteWindow();
        if (!area) return false;
        canvas = QApplication::primaryScreen()
                     ->grabWindow(0, area->x, area->y, area->width, area->height)
                     .toImage();
        std::vector<int> rows;
        for (const QColor& band : TestPattern::kBands) rows.push_back(firstRowOf(canvas, band));
        return std::all_of(rows.begin(), rows.end(), [](int r) { return r >= 0; }) &&
               std::is_sorted(rows.begin(), rows.end());
    };
    const bool seen = waitFor(bandsShown, 60s);
    canvas.save(QString::fromStdString(screenshotPath("e2e_6_remote_screen")));
    screenshot("e2e_6_desktop");
    ASSERT_TRUE(seen) << "the bands never showed in order in the remote window";

    // The server killed: the remote window says the session is interrupted, then that its
    // reconnection ended. The server back, "Riconnetti" brings the picture back.
    const auto killedAt = std::chrono::steady_clock::now();
    server.kill();
    ASSERT_TRUE(waitFor([&] { return remoteShows("Sessione interrotta").has_value(); }))
        << client.describe();
    std::printf("interruption shown %.1f s after the kill\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - killedAt).count());
    screenshot("e2e_6b_interrupted");
    const auto ended = [&] {
        return remoteShows("Riconnessione terminata") ||
               remoteShows("Computer non raggiungibile da qui");
    };
    ASSERT_TRUE(waitFor(ended, 90s)) << client.describe();
    screenshot("e2e_6c_reconnection_ended");
    ASSERT_TRUE(server.start()) << server.log();
    const auto retry = remoteShows("Riconnetti");
    ASSERT_TRUE(retry && retry->role == "push button" && click(*retry)) << client.describe();
    EXPECT_TRUE(waitFor([&] { return client.shows(kMainTitle, "Connesso"); }));
    const bool back = waitFor(bandsShown, 60s);
    canvas.save(QString::fromStdString(screenshotPath("e2e_6d_picture_back")));
    screenshot("e2e_6d_desktop");
    ASSERT_TRUE(back) << "the picture never came back";

    // Again: paired, so no sheet. The remote window, still open, says the session is over and
    // shows the picture again once it is back.
    ASSERT_TRUE(client.raise(kMainTitle));
    ASSERT_TRUE(client.press(kMainTitle, "Disconnetti"));
    ASSERT_TRUE(waitFor([&] { return client.button(kMainTitle, "Connetti").has_value(); }));
    EXPECT_TRUE(waitFor([&] { return remoteShows("Non connesso").has_value(); }))
        << client.describe();
    ASSERT_TRUE(client.press(kMainTitle, "Connetti"));
    ASSERT_TRUE(waitFor([&] { return client.shows(kMainTitle, "Connesso"); })) << client.describe();
    EXPECT_FALSE(client.windowShown(kPairingTitle));
    screenshot("e2e_7_reconnected");
    ASSERT_EQ(std::system(("xdotool search --onlyvisible --pid " + std::to_string(client.pid()) +
                           " --name '^" + kProfileName + "' windowactivate --sync")
                              .c_str()),
              0);
    const bool again = waitFor(bandsShown, 60s);
    canvas.save(QString::fromStdString(screenshotPath("e2e_7_remote_screen_again")));
    EXPECT_TRUE(again) << "the picture did not come back after Connetti";
}

// The server's own desktop: Xvfb on a free display, filled by an xterm that reports the wheel
// and records every byte the keyboard and the wheel send it. On the client's display the keys
// the server injects would come back to the client's window.
class ServerDesktop {
  public:
    ServerDesktop() : dir_(fs::path(std::getenv("HOME")) / "server-desktop") {
        fs::create_directories(dir_);
    }
    ~ServerDesktop() {
        for (QProcess* p : {&xterm_, &xvfb_}) {
            p->terminate();
            if (!p->waitForFinished(10'000)) p->kill();
            p->waitForFinished(5'000);
        }
    }
    ServerDesktop(const ServerDesktop&) = delete;
    ServerDesktop& operator=(const ServerDesktop&) = delete;

    bool start() {
        const std::string displayFile = (dir_ / "display").string();
        xvfb_.start("sh", {"-c",
                           "exec Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp -noreset "
                           "3>\"$0\" 2>/dev/null",
                           QString::fromStdString(displayFile)});
        if (!xvfb_.waitForStarted() ||
            !waitFor([&] { return readText(displayFile).find('\n') != std::string::npos; }))
            return false;
        const std::string number = readText(displayFile);
        display_ = ":" + number.substr(0, number.find('\n'));
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(display_));
        xterm_.setProcessEnvironment(env);
        // Wheel clicks as SGR mouse reports; Ctrl+, told from "," (modifyOtherKeys).
        const QString recordInput =
            "printf '\\033[?1000h\\033[?1006h'; stty raw -echo; exec cat > \"$0\"";
        xterm_.start("xterm", {"-geometry", "140x50+0+0", "-xrm", "*modifyOtherKeys: 2", "-e", "sh",
                               "-c", recordInput, QString::fromStdString(record().string())});
        return xterm_.waitForStarted() && waitFor([&] { return fs::exists(record()); });
    }
    const std::string& display() const { return display_; }
    std::string recorded() const { return readText(record()); }
    std::size_t count(const std::string& sequence) const {
        const std::string all = recorded();
        std::size_t n = 0;
        for (auto at = all.find(sequence); at != std::string::npos; at = all.find(sequence, at + 1))
            ++n;
        return n;
    }

  private:
    fs::path record() const { return dir_ / "keys"; }

    fs::path dir_;
    std::string display_;
    QProcess xvfb_;
    QProcess xterm_;
};

// Paired before: a new identity of the client's in the keyring, the server trusting it.
void pairBeforehand(test::ServerProcess& server) {
    auto identity = DeviceIdentity::generate();
    ASSERT_TRUE(identity);
    const auto stored = json::encode(identity->second);
    ASSERT_TRUE(stored);
    SecretServiceKeychain keyring;
    ASSERT_TRUE(keyring.save(base64Encode(*stored), "device-identity", false));
    ASSERT_TRUE(server.trust(kProfileName, identity->first->publicKey().fingerprint()));
}

// Keys that have no text and no name of their own, a shortcut of this program and the wheel, from
// the remote screen window to an xterm on the server's desktop.
TEST(RemoteKeysEndToEnd, FunctionKeysCtrlCommaAndWheelNotchesReachTheServer) {
    ServerDesktop desk;
    ASSERT_TRUE(desk.start()) << "no Xvfb or xterm for the server";
    QtScheduler scheduler;
    test::ServerProcess server{scheduler.clock()};
    ASSERT_TRUE(server.ready());
    ASSERT_NO_FATAL_FAILURE(pairBeforehand(server));
    server.display = desk.display();
    ASSERT_TRUE(server.start()) << server.log();

    ClientProcess client;
    MacProfile profile = loopbackProfile(server.port());
    profile.pinnedFingerprint = server.fingerprint();
    ASSERT_TRUE(client.seed(profile, false));
    ASSERT_TRUE(client.start()) << client.describe();
    ASSERT_TRUE(client.press(kMainTitle, "Connetti"));
    ASSERT_TRUE(waitFor([&] { return client.shows(kMainTitle, "Connesso"); })) << client.describe();
    screenshot("e2e_keys_1_connected");
    ASSERT_TRUE(client.press(kMainTitle, "Apri Schermo Remoto"));
    // The xterm's white shows in the canvas once the stream runs: a point of it, below the
    // toolbar, is where the pointer goes.
    std::optional<QPoint> onXterm;
    const bool shown = waitFor(
        [&] {
            const auto area = client.frameTitled(kRemoteTitle);
            if (!area) return false;
            const QImage shot = QApplication::primaryScreen()
                                    ->grabWindow(0, area->x, area->y, area->width, area->height)
                                    .toImage();
            for (int y = shot.height() / 4; y < shot.height() * 3 / 4; y += 16)
                for (int x = shot.width() / 4; x < shot.width() * 3 / 4; x += 16)
                    if (shot.pixelColor(x, y).lightness() > 200) {
                        onXterm = QPoint(area->x + x, area->y + y);
                        return true;
                    }
            return false;
        },
        60s);
    screenshot("e2e_keys_2_remote_screen");
    ASSERT_TRUE(shown) << client.describe();
    // Into the canvas: the keys go to it from now on.
    ASSERT_EQ(std::system(("xdotool mousemove --sync " + std::to_string(onXterm->x()) + " " +
                           std::to_string(onXterm->y()) + " click 1")
                              .c_str()),
              0);

    ASSERT_TRUE(key("F5"));
    EXPECT_TRUE(waitFor([&] { return desk.count("\x1b[15~") == 1; })) << desk.recorded();
    ASSERT_TRUE(key("ctrl+comma"));
    EXPECT_TRUE(waitFor([&] { return desk.count("\x1b[27;5;44~") == 1; })) << desk.recorded();
    ASSERT_TRUE(key("ctrl+F5"));
    EXPECT_TRUE(waitFor([&] { return desk.count("\x1b[15;5~") == 1; })) << desk.recorded();
    // Three notches down are three wheel clicks; the F5 after them shows they all arrived.
    ASSERT_EQ(std::system("xdotool click --repeat 3 --delay 100 5"), 0);
    ASSERT_TRUE(key("F5"));
    ASSERT_TRUE(waitFor([&] { return desk.count("\x1b[15~") == 2; })) << desk.recorded();
    EXPECT_EQ(desk.count("\x1b[<65;"), 3u) << desk.recorded();
    EXPECT_FALSE(client.windowShown("Preferenze")) << "Ctrl+, opened the settings here";
    screenshot("e2e_keys_remote_screen");
    std::system(("import -display " + desk.display() + " -window root " +
                 screenshotPath("e2e_keys_server_desktop"))
                    .c_str());
}

// The server ends without a word during a session: the page says the session is interrupted,
// and the session comes back once the server listens again; ended a second time for longer than
// the reconnection tries, the page says the reconnection ended, and "Riconnetti" brings the
// session back.
TEST_F(ClientWindowsEndToEnd, ALostSessionShowsOnThePageUntilTheServerIsBack) {
    // A first pairing, whatever an earlier test left the server trusting.
    server.stop();
    fs::remove(server.storage() / "trusted-devices.json");
    ASSERT_TRUE(server.start()) << server.log();
    ASSERT_NO_FATAL_FAILURE(startClientAndAddTheServer());
    ASSERT_NO_FATAL_FAILURE(connectUntilCode());
    ASSERT_TRUE(clickOnPanel("Consenti"));
    ASSERT_TRUE(waitFor([&] { return client.button(kPairingTitle, "Sì, coincide").has_value(); }));
    ASSERT_TRUE(client.press(kPairingTitle, "Sì, coincide"));
    ASSERT_TRUE(waitFor([&] { return client.shows(kMainTitle, "Connesso"); })) << client.describe();

    ASSERT_TRUE(client.openTrayMenu()) << "a click on the icon opened no menu";
    screenshot("e2e_8_tray_connected");
    ASSERT_TRUE(key("Escape"));

    // Back while the reconnection still tries: the session resumes.
    server.kill();
    ASSERT_TRUE(waitFor([&] { return client.shows(kMainTitle, "Sessione interrotta"); }, 10s))
        << client.describe();
    EXPECT_FALSE(client.shows(kMainTitle, "Connesso"));
    EXPECT_TRUE(client.button(kMainTitle, "Disconnetti").has_value());
    screenshot("e2e_8_interrupted");
    // The tray's menu, on the screenshot.
    ASSERT_TRUE(client.openTrayMenu()) << "a click on the icon opened no menu";
    screenshot("e2e_8_tray_interrupted");
    ASSERT_TRUE(key("Escape"));
    ASSERT_TRUE(server.start()) << server.log();
    ASSERT_TRUE(waitFor(
        [&] {
            return client.shows(kMainTitle, "Connesso") ||
                   client.shows(kMainTitle, "Riconnessione terminata");
        },
        60s))
        << client.describe();
    // A busy machine may start the server later than the reconnection tries.
    if (!client.shows(kMainTitle, "Connesso")) {
        std::fprintf(stderr, "the server started after the reconnection ended\n");
        ASSERT_TRUE(client.press(kMainTitle, "Riconnetti"));
        ASSERT_TRUE(waitFor([&] { return client.shows(kMainTitle, "Connesso"); }, 60s));
    }
    screenshot("e2e_9_resumed");

    // Gone for longer than the reconnection tries: it ends, and says so.
    server.kill();
    ASSERT_TRUE(waitFor([&] { return client.shows(kMainTitle, "Sessione interrotta"); }, 10s))
        << client.describe();
    ASSERT_TRUE(waitFor([&] { return client.shows(kMainTitle, "Riconnessione terminata"); }, 90s))
        << client.describe();
    screenshot("e2e_10_reconnection_ended");
    ASSERT_TRUE(client.openTrayMenu()) << "a click on the icon opened no menu";
    screenshot("e2e_10_tray_reconnection_ended");
    ASSERT_TRUE(key("Escape"));
    ASSERT_TRUE(server.start()) << server.log();
    EXPECT_TRUE(client.shows(kMainTitle, "Riconnessione terminata"));
    ASSERT_TRUE(client.press(kMainTitle, "Riconnetti")) << client.describe();
    ASSERT_TRUE(waitFor([&] { return client.shows(kMainTitle, "Connesso"); }, 60s))
        << client.describe();
    EXPECT_FALSE(client.windowShown(kPairingTitle));
    screenshot("e2e_11_reconnected");
}

// A computer reached through VNC: x11vnc on this display with a password file.
TEST(ClientVNCEndToEnd, AsksForTheMissingPasswordKeepsItInTheKeyringAndConnects) {
    const std::string dir = std::getenv("HOME");
    const std::string pass = dir + "/vnc-pass";
    ASSERT_EQ(std::system(("x11vnc -storepasswd prova-vnc " + pass + " >/dev/null 2>&1").c_str()),
              0);
    constexpr int kPort = 5977;
    QProcess vnc;
    vnc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    vnc.start(QStringLiteral("x11vnc"),
              {"-quiet", "-localhost", "-forever", "-shared", "-rfbport", QString::number(kPort),
               "-rfbauth", QString::fromStdString(pass)});
    ASSERT_TRUE(vnc.waitForStarted());
    ASSERT_TRUE(waitFor([&] {
        return run("ss -Hltn 'sport = :" + std::to_string(kPort) + "'").find("LISTEN") !=
               std::string::npos;
    })) << "x11vnc does not listen";

    MacProfile profile = loopbackProfile(51920);
    profile.name = "Condivisione schermo";
    profile.vnc = MacProfile::VNCSettings{"", static_cast<std::uint16_t>(kPort)};
    ClientProcess client;
    ASSERT_TRUE(client.seed(profile, true));
    ASSERT_TRUE(client.start()) << client.describe();
    const std::string sheet = "Accesso a " + profile.name;
    const std::string account = client::ConnectionManager::vncPasswordAccount(profile.id);
    SecretServiceKeychain keyring;

    // No password yet: the sheet asks for it.
    ASSERT_TRUE(client.press(kMainTitle, "Connetti"));
    ASSERT_TRUE(waitFor([&] {
        return client.field(sheet, "password text", "Password").has_value();
    })) << client.describe();
    const auto user = client.field(sheet, "text", "Nome utente");
    ASSERT_TRUE(user && click(*user));
    ASSERT_EQ(std::system("xdotool type --delay 20 utente"), 0);
    ASSERT_TRUE(click(*client.field(sheet, "password text", "Password")));
    ASSERT_EQ(std::system("xdotool type --delay 20 prova-vnc"), 0);
    screenshot("e2e_vnc_1_sheet");
    ASSERT_TRUE(key("Return"));

    // Kept in the keyring under the computer's account, never in the settings; connected.
    ASSERT_TRUE(waitFor([&] { return client.shows(kMainTitle, "Connesso"); }, 40s))
        << client.describe();
    EXPECT_FALSE(client.windowShown(sheet));
    const auto stored = keyring.read(account);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, "prova-vnc");
    EXPECT_EQ(readText(client.defaultsFile()).find("prova-vnc"), std::string::npos);
    ASSERT_EQ(client.profiles().size(), 1U);
    ASSERT_TRUE(client.profiles()[0].vnc);
    EXPECT_EQ(client.profiles()[0].vnc->username, "utente");
    screenshot("e2e_vnc_2_connected");

    // The password gone: asked again, the account filled in, the password empty.
    ASSERT_TRUE(client.press(kMainTitle, "Disconnetti"));
    ASSERT_TRUE(waitFor([&] { return client.button(kMainTitle, "Connetti").has_value(); }));
    ASSERT_TRUE(keyring.remove(account));
    ASSERT_TRUE(client.press(kMainTitle, "Connetti"));
    ASSERT_TRUE(waitFor([&] { return client.field(sheet, "text", "Nome utente").has_value(); }));
    EXPECT_EQ(client.field(sheet, "text", "Nome utente")->text, "utente");
    EXPECT_EQ(client.field(sheet, "password text", "Password")->text, "");
    screenshot("e2e_vnc_3_asked_again");
    ASSERT_TRUE(client.press(sheet, "Annulla"));
    EXPECT_TRUE(waitFor([&] { return !client.windowShown(sheet); }));
    EXPECT_FALSE(keyring.read(account) && *keyring.read(account));
    client.stop();
    vnc.terminate();
    vnc.waitForFinished();
}

// A second device asks for a computer another device holds: its page shows the code that the
// server's panel asks the user there to compare.
TEST(SecondDeviceEndToEnd, ItsPageShowsTheCodeOfTheServersPanel) {
    QtScheduler scheduler;
    test::ServerProcess server{scheduler.clock()};
    ASSERT_TRUE(server.ready());
    ASSERT_NO_FATAL_FAILURE(pairBeforehand(server));
    ASSERT_TRUE(server.trust(test::kDeviceName,
                             test::Identities::shared().client->publicKey().fingerprint()));
    ASSERT_TRUE(server.start()) << server.log();
    test::Controller first(scheduler, server.port(), server.fingerprint());
    ASSERT_TRUE(waitFor([&] { return first.welcomed(); })) << "the first device never got in";

    ClientProcess client;
    MacProfile profile = loopbackProfile(server.port());
    profile.pinnedFingerprint = server.fingerprint();
    ASSERT_TRUE(client.seed(profile, false));
    ASSERT_TRUE(client.start()) << client.describe();
    const auto pageLine = [&](const std::string& prefix) -> std::optional<std::string> {
        for (const auto& item : client.window(kMainTitle))
            if (item.name.rfind(prefix, 0) == 0) return item.name;
        return std::nullopt;
    };
    const auto digits = [](const std::string& text) {
        std::string out;
        for (char c : text)
            if (c >= '0' && c <= '9') out += c;
        return out;
    };

    // Without a request the computer only says who has it.
    ASSERT_TRUE(client.press(kMainTitle, "Connetti"));
    ASSERT_TRUE(waitFor([&] { return pageLine("Computer già in uso").has_value(); }))
        << client.describe();
    screenshot("e2e_second_1_in_use");

    // Seen busy a moment ago: the next connect asks, and both screens show one code.
    ASSERT_TRUE(client.press(kMainTitle, "Connetti"));
    ASSERT_TRUE(waitFor([&] { return pageLine("Richiesta inviata").has_value(); }))
        << client.describe();
    const std::string code = digits(*pageLine("Richiesta inviata"));
    ASSERT_EQ(code.size(), 6u) << *pageLine("Richiesta inviata");
    ASSERT_TRUE(waitFor([&] {
        for (const auto& item : approvalPanel())
            if (digits(item.name) == code) return true;
        return false;
    })) << "the server's panel never showed "
        << code;
    screenshot("e2e_second_2_codes");
    EXPECT_TRUE(first.welcomed());
}

}  // namespace
}  // namespace kv
