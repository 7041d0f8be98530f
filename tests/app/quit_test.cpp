// The program's own quit, on the application's real loop, while a window that turns its close
// down is open: the update window while it installs, the approval panel. Esci (and SIGTERM,
// which calls the same) and the relaunch after a role switch end the loop all the same.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <fstream>

#include "app/app_delegate.h"
#include "platform/defaults/launch_at_login.h"
#include "platform/defaults/user_defaults.h"
#include "platform/storage/temp_dir.h"
#include "platform/syslog/system_log.h"
#include "server/pairing_approval.h"
#include "support/virtual_scheduler.h"
#include "updater/update_fakes.h"
#include "updater/update_views.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using updater::UpdateController;

struct QuietLog final : SystemLog {
    void write(LogLevel, std::string_view, std::string_view, std::string_view) override {}
};

// The presenter of the program over the real window, minus the quit the test makes itself.
struct WindowPresenter final : updater::UpdatePresenter {
    void showWindow() override { window->show(); }
    void closeWindow() override { window->close(); }
    bool isWindowVisible() const override { return window->isVisible(); }
    void alert(AlertStyle, const std::string&, const std::string&) override {}
    bool confirmInterruption(const std::string&) override { return true; }
    void openFile(const updater::fs::path&) override {}
    void terminate() override {}
    updater::UpdateWindowController* window = nullptr;
};

// The update window of an offer found by the first automatic check, taken to its install; with
// settings of its own, so that each finds the check due.
class InstallingUpdate {
  public:
    InstallingUpdate(const std::filesystem::path& dir, Scheduler& scheduler)
        : dir_(dir), defaults_(dir / "defaults.json") {
        std::filesystem::create_directories(dir / "Korvaline.app");
        std::ofstream(dir / "Korvaline.app" / "Info.json")
            << R"({"CFBundleVersion":"41","CFBundleShortVersionString":"2.0"})";
        UpdateController::Environment env;
        env.scheduler = &scheduler;
        env.defaults = &defaults_;
        env.operations = &ops_;
        env.presenter = &presenter_;
        env.bundle = updater::Bundle::at(dir / "Korvaline.app");
        env.storage = dir;
        env.feedURL = QUrl("https://u.example/updates/linux.json");
        updates_ = std::make_unique<UpdateController>(std::move(env));
        window_ = std::make_unique<updater::UpdateWindowController>(*updates_);
        presenter_.window = window_.get();
        updates_->start([] { return std::optional<std::string>(); });
    }
    ~InstallingUpdate() {
        window_.reset();
        updates_.reset();
    }
    InstallingUpdate(const InstallingUpdate&) = delete;
    InstallingUpdate& operator=(const InstallingUpdate&) = delete;

    void open(test::VirtualScheduler& scheduler) {
        scheduler.advance(UpdateController::kFirstTick);
        ops_.answerFeed(updater::release(42, "2.1"));
        ASSERT_TRUE(window_->isVisible()) << "the offer shows";
        window_->window()->findChild<updater::UpdateAvailableView*>()->installButton()->click();
        ASSERT_EQ(ops_.downloads.size(), 1u);
        ops_.downloads[0].done(prepared());
        updater::Prepared staged = prepared();
        staged.stagingDir = dir_ / ".Korvaline-staging-1";
        staged.stagedApp = *staged.stagingDir / "Korvaline.app";
        ASSERT_EQ(ops_.prepares.size(), 1u);
        ops_.prepares[0].done(staged);
        ASSERT_EQ(updates_->phase().kind, UpdateController::Phase::Kind::installing);
        ASSERT_TRUE(window_->isVisible());
    }

  private:
    updater::Prepared prepared() {
        updater::Prepared p;
        p.release = updater::release(42, "2.1");
        p.workDir = dir_ / "Korvaline-Update-1";
        std::filesystem::create_directories(p.workDir);
        p.archive = p.workDir / "Korvaline.tar.xz";
        std::ofstream(p.archive) << "x";
        return p;
    }

    std::filesystem::path dir_;
    UserDefaults defaults_;
    updater::FakeOperations ops_;
    WindowPresenter presenter_;
    std::unique_ptr<UpdateController> updates_;
    std::unique_ptr<updater::UpdateWindowController> window_;
};

class QuitWithAWindowOpen : public testing::Test {
  protected:
    QuitWithAWindowOpen() { EXPECT_TRUE(defaults.setString("macRole", "client")); }

    // A delegate of its own for each quit: a quit under way would make a second one start
    // nothing.
    void makeDelegate() {
        delegate = nullptr;
        AppDelegate::Environment env{sched, defaults, launchAtLogin, log, {}, {}, {}};
        env.directory = dir.path() / "data";
        // The program's own quit stays; only the next copy is counted rather than started.
        env.spawnRelaunch = [this] { ++relaunches; };
        delegate = std::make_unique<AppDelegate>(std::move(env));
    }

    // Runs the application's loop with `act` as its first event; true when the loop ends through
    // it. A quit turned down leaves the loop running: the event posted behind `act` then ends it.
    static bool loopEndsThrough(const std::function<void()>& act) {
        bool turnedDown = false;
        QObject scope;
        QTimer::singleShot(0, &scope, [&] {
            act();
            QMetaObject::invokeMethod(
                &scope,
                [&] {
                    turnedDown = true;
                    QCoreApplication::exit(1);
                },
                Qt::QueuedConnection);
        });
        return QApplication::exec() == 0 && !turnedDown;
    }

    test::TempDir dir;
    test::VirtualScheduler sched;
    QuietLog log;
    UserDefaults defaults{dir.path() / "defaults.json"};
    LaunchAtLogin launchAtLogin{dir.path() / "autostart.desktop"};
    std::unique_ptr<AppDelegate> delegate;
    int relaunches = 0;
};

TEST_F(QuitWithAWindowOpen, EsciAndTheRelaunchEndTheLoopWhateverTheWindowAnswers) {
    struct Case {
        const char* name;
        bool panel;  // the approval panel, else the update window while installing
        bool relaunch;
    };
    for (const Case& c : {Case{"Esci, update installing", false, false},
                          Case{"relaunch, update installing", false, true},
                          Case{"Esci, approval panel", true, false},
                          Case{"relaunch, approval panel", true, true}}) {
        SCOPED_TRACE(c.name);
        relaunches = 0;
        InstallingUpdate update(dir.path() / c.name, sched);
        PairingApproval approval(sched);
        std::vector<ApprovalPanel::Decision> decisions;
        if (c.panel) {
            approval.present(ApprovalPanel::Pairing{}, "iPad di Marco", "123456",
                             "01:02:03:04:05:06:07:08", this,
                             [&](ApprovalPanel::Decision d) { decisions.push_back(d); });
            ASSERT_TRUE(approval.panel() && approval.panel()->isVisible());
        } else {
            update.open(sched);
        }
        makeDelegate();

        EXPECT_TRUE(loopEndsThrough([&] {
            if (c.relaunch)
                delegate->relaunchApp();
            else
                delegate->terminate();
        })) << "the quit was turned down";
        EXPECT_EQ(relaunches, c.relaunch ? 1 : 0);
        EXPECT_TRUE(decisions.empty()) << "a quit is nobody's answer to the panel";
    }
}

}  // namespace
}  // namespace kv
