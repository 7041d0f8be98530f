/*
 * Keeps input away from a window that is not showing. deliver either forwards an event or holds it
 * and starts a switch; check then polls through the queue until the window shows, and replays what
 * was held. The timer callbacks carry only a weak pointer to the shared state and the epoch they
 * began with, so a late one does nothing after the guard is destroyed or setTarget is called.
 */
#include "host/window_focus_guard.h"

#include <vector>

namespace kv {

const std::string WindowFocusGuard::kNoticeText =
    "Non riesco a portare in primo piano la finestra: controlla che il gestore delle finestre "
    "del computer remoto permetta di attivare le finestre e di cambiare scrivania.";

struct WindowFocusGuard::State {
    WindowSystem& windows;
    Queue& queue;
    std::optional<Target> target;
    std::int64_t epoch = 0;
    std::function<void(const std::string&)> onNotice;
    std::vector<InputEvent> held;
    bool switching = false;
    InputInjector* injector = nullptr;
    TimerHandle timer;
};

WindowFocusGuard::WindowFocusGuard(WindowSystem& windows, Queue& queue)
    : state_(std::make_shared<State>(State{windows, queue})) {}

WindowFocusGuard::~WindowFocusGuard() { state_->timer.cancel(); }

void WindowFocusGuard::setOnNotice(std::function<void(const std::string&)> onNotice) {
    state_->onNotice = std::move(onNotice);
}

bool WindowFocusGuard::isSwitching() const { return state_->switching; }
std::size_t WindowFocusGuard::heldCount() const { return state_->held.size(); }

void WindowFocusGuard::setTarget(std::optional<Target> target) {
    State& s = *state_;
    s.target = std::move(target);
    s.held.clear();
    // Callbacks compare this with the epoch they captured, so one that still runs after a change
    // of target leaves the new target's state alone.
    ++s.epoch;
    s.switching = false;
    s.injector = nullptr;
    s.timer.cancel();
}

void WindowFocusGuard::deliver(const InputEvent& event, InputInjector& injector) {
    State& s = *state_;
    if (!s.target || (!s.switching && s.windows.isOnScreen(s.target->window))) {
        // A refused event is dropped whole, here as everywhere; nothing of it was applied.
        (void)injector.handle(event);
        return;
    }
    // Returning before a switch starts also means that pointer motion alone never brings the
    // window forward.
    if (std::holds_alternative<input::MoveTo>(event) ||
        std::holds_alternative<input::MoveBy>(event))
        return;
    s.held.push_back(event);
    // The running switch has its own timer chain; later events only join the held ones, in order
    // of arrival.
    if (s.switching) return;

    s.switching = true;
    s.injector = &injector;
    s.windows.activate(s.target->window);
    if (s.target->raise) s.target->raise();
    check(state_, s.epoch, 0);
}

void WindowFocusGuard::check(const std::weak_ptr<State>& weak, std::int64_t epoch, int attempt) {
    auto s = weak.lock();
    if (!s) return;
    s->timer = s->queue.postAfter(kCheckInterval, [weak, epoch, attempt] {
        auto s = weak.lock();
        if (!s || s->epoch != epoch || !s->target) return;
        if (s->windows.isOnScreen(s->target->window)) {
            // Let the window manager finish focusing before the input lands.
            s->timer = s->queue.postAfter(kSettleTime, [weak, epoch] {
                auto s = weak.lock();
                if (!s || s->epoch != epoch) return;
                std::vector<InputEvent> events = std::move(s->held);
                // A moved-from vector has unspecified contents, so it is emptied explicitly.
                s->held.clear();
                InputInjector* injector = s->injector;
                for (const InputEvent& e : events) (void)injector->handle(e);
                s->switching = false;
                s->injector = nullptr;
            });
            return;
        }
        // Attempts 0 to 39 run 50 ms apart, so the window gets about 2 s; at attempt 39 the sum is
        // 40 and the held input is dropped.
        if (attempt + 1 < kChecks) {
            check(weak, epoch, attempt + 1);
            return;
        }
        s->held.clear();
        s->switching = false;
        s->injector = nullptr;
        if (s->onNotice) {
            auto notify = s->onNotice;  // the callback may replace or clear it
            notify(kNoticeText);
        }
    });
}

}  // namespace kv
