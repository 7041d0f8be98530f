/*
 * Holds off display sleep for as long as a KeepOn object lives, and runs the wake-up that precedes
 * a stream. The desktop session and the X display are independent and optional, and each use tests
 * for null first. A wake-up is a WakeRun that moves along in steps posted to the main queue; its
 * state has no lock, so it relies on being used from that thread. Tasks waiting in the queue own
 * the run, which lets it finish even if the caller drops its handle.
 */
#include "host/display_wake.h"

#include "platform/capture/display_server.h"
#include "platform/session/desktop_session.h"

namespace kv {

namespace {
constexpr const char* kKeepOnReason = "Korvaline: schermo in uso da remoto";
}

struct DisplayWake::KeepOn::Holds {
    std::unique_ptr<session::IdleInhibition> inhibition;
    std::shared_ptr<capture::DisplayServer> display;
    RepeatingTimer idleReset;  // declared last, so it stops before the inhibition goes
};

DisplayWake::KeepOn::KeepOn(std::unique_ptr<Holds> holds) : holds_(std::move(holds)) {}
// Defined here because destroying holds_ needs the full Holds type, which the header only
// declares.
DisplayWake::KeepOn::~KeepOn() = default;

bool DisplayWake::KeepOn::active() const {
    // With a display present the running timer alone makes this true, even if the session refused
    // the inhibition.
    return (holds_->inhibition && holds_->inhibition->active()) || holds_->idleReset.isRunning();
}

struct DisplayWake::Impl {
    Queue& main;
    std::shared_ptr<capture::DisplayServer> display;
    std::shared_ptr<session::DesktopSession> session;
};

DisplayWake::DisplayWake(Queue& mainQueue, std::shared_ptr<capture::DisplayServer> display)
    : DisplayWake(mainQueue, std::move(display), session::openDBusDesktopSession()) {}

DisplayWake::DisplayWake(Queue& mainQueue, std::shared_ptr<capture::DisplayServer> display,
                         std::shared_ptr<session::DesktopSession> session)
    : impl_(std::make_unique<Impl>(Impl{mainQueue, std::move(display), std::move(session)})) {}

DisplayWake::~DisplayWake() = default;

std::unique_ptr<DisplayWake::KeepOn> DisplayWake::keepOn() {
    auto holds = std::make_unique<KeepOn::Holds>();
    if (impl_->session) holds->inhibition = impl_->session->inhibitIdle(kKeepOnReason);
    if (impl_->display) {
        // The X server's own screen saver and display power timers know nothing of D-Bus.
        holds->display = impl_->display;
        // The timer's first reset may be a whole interval away, so the idle time is cleared once
        // right now.
        impl_->display->resetIdleTimer();
        // The callback holds only a weak reference; what keeps the display alive is the display
        // member of Holds.
        std::weak_ptr<capture::DisplayServer> weak = impl_->display;
        holds->idleReset.start(impl_->main, kIdleResetInterval, [weak] {
            if (auto d = weak.lock()) d->resetIdleTimer();
        });
    }
    // The constructor is private and open to DisplayWake as a friend, which std::make_unique is
    // not.
    return std::unique_ptr<KeepOn>(new KeepOn(std::move(holds)));
}

bool DisplayWake::isScreenLocked() { return impl_->session && impl_->session->isLocked(); }

namespace {

class WakeRun final : public DisplayWake::WakeTask, public std::enable_shared_from_this<WakeRun> {
  public:
    WakeRun(Queue& main, std::shared_ptr<capture::DisplayServer> display,
            std::function<void()> done)
        : main_(main), display_(std::move(display)), done_(std::move(done)) {}

    void begin() {
        // The first step is posted, not called, so done can't run before wake() has returned the
        // task to its caller.
        main_.post([self = shared_from_this()] { self->step(); });
    }

    void cancel() override {
        if (cancelled_ || finished_) return;
        cancelled_ = true;
        pause_.cancel();
        // The pending pause is gone, so a new step takes its place. It goes through the queue,
        // which keeps done from running inside cancel().
        main_.post([self = shared_from_this()] { self->step(); });
    }

  private:
    // Every turn uses up one pass, and done runs when all are spent. Only a check that finds no
    // active display pauses; with an active one, or after a cancel, the remaining passes run
    // through at once. With no display at all, the 12 pauses of 250 ms take about 3 seconds.
    void step() {
        while (!finished_) {
            if (pass_ == DisplayWake::kWakePasses) {
                // Set before done runs, so a cancel() from inside it returns early and a step
                // still queued does nothing.
                finished_ = true;
                if (done_) done_();
                return;
            }
            ++pass_;
            const int active = display_ ? display_->activeDisplayCount() : 0;
            if (active == 0 && !cancelled_) {
                pause_ = main_.postAfter(DisplayWake::kWakePause,
                                         [self = shared_from_this()] { self->step(); });
                return;
            }
        }
    }

    Queue& main_;
    std::shared_ptr<capture::DisplayServer> display_;
    std::function<void()> done_;
    int pass_ = 0;
    bool cancelled_ = false;
    bool finished_ = false;
    TimerHandle pause_;
};

}  // namespace

std::shared_ptr<DisplayWake::WakeTask> DisplayWake::wake(std::function<void()> done) {
    if (impl_->display) impl_->display->wakeDisplays();
    if (impl_->session) impl_->session->declareUserActivity();
    auto run = std::make_shared<WakeRun>(impl_->main, impl_->display, std::move(done));
    run->begin();
    return run;
}

}  // namespace kv
