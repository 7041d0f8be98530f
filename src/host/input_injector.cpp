/*
 * Carries out one remote input event at a time on the X desktop. An event is first checked for
 * unusable numbers, then dispatched by type: positions and distances are scaled by the current
 * frame, scrolls and pinches are cut into whole wheel clicks, and text and keys are sent after the
 * target window has been activated. What is held down and what is left over from partial wheel
 * clicks stays in the injector between events, so the order of events matters. Pointer, key and
 * click helpers all end in the same device, and releaseAll undoes what they have left pressed.
 */
#include "host/input_injector.h"

#include <QList>
#include <QString>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <cmath>

#include "host/key_tables.h"

namespace kv {

namespace {

// Joins several lambdas into one visitor for std::visit. An exact lambda wins over the generic one
// in validate, so an event type without its own check there is accepted. The visitor in handle has
// no generic lambda, so a new event type does not compile until it is handled there.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// X reports a wheel as buttons 4 to 7, and one press with its release is one notch.
constexpr unsigned kWheelUp = 4;
constexpr unsigned kWheelDown = 5;
constexpr unsigned kWheelLeft = 6;
constexpr unsigned kWheelRight = 7;
// The largest frame side taken from a provider; X coordinates end at 32767.
constexpr double kMaxFrameSide = 65536;

// X numbers the middle button 2 and the right one 3. The final return only serves a value outside
// the enum.
unsigned xButton(MouseButton b) {
    switch (b) {
        case MouseButton::left:
            return 1;
        case MouseButton::middle:
            return 2;
        case MouseButton::right:
            return 3;
    }
    return 1;
}

// The finite test has to come first: a comparison with NaN is false, so NaN would pass the range
// test. The limit itself is allowed, so 10 passes and 10.5 is refused.
std::optional<InputRefusal> checkFraction(double v) {
    if (!std::isfinite(v)) return InputRefusal::notFinite;
    if (std::abs(v) > InputInjector::kMaxFraction) return InputRefusal::outOfRange;
    return std::nullopt;
}

std::optional<InputRefusal> checkPair(double a, double b) {
    if (auto r = checkFraction(a)) return r;
    return checkFraction(b);
}

// Notches have their own limit of 100 per event, which also bounds the number of clicks that
// scrollPixels sends for them.
std::optional<InputRefusal> checkWheel(double x, double y) {
    for (double v : {x, y}) {
        if (!std::isfinite(v)) return InputRefusal::notFinite;
        if (std::abs(v) > InputInjector::kMaxWheelSteps) return InputRefusal::outOfRange;
    }
    return std::nullopt;
}

std::optional<InputRefusal> validate(const InputEvent& event) {
    return std::visit(Overloaded{
                          [](const input::MoveTo& e) { return checkPair(e.x, e.y); },
                          [](const input::MoveBy& e) { return checkPair(e.dx, e.dy); },
                          [](const input::Scroll& e) {
                              // The frame fractions are checked even when wheel notches are
                              // present and the fractions will not be used. An absent notch count
                              // is checked as 0.
                              if (auto r = checkPair(e.dx, e.dy)) return r;
                              return checkWheel(e.wheelDX.value_or(0), e.wheelDY.value_or(0));
                          },
                          [](const input::Magnify& e) { return checkFraction(e.delta); },
                          [](const auto&) -> std::optional<InputRefusal> { return std::nullopt; },
                      },
                      event);
}

// Whole steps in `remainder`, taken out of it. A change of direction drops what was left over
// from the other direction so that reversing responds at once.
long takeSteps(double& remainder, double amount, double perStep) {
    // With 50 per step, 30 gives no step and leaves 30; another 30 makes 60, which gives one step
    // and leaves 10. A following -20 drops that 10 and leaves -20.
    if ((remainder > 0 && amount < 0) || (remainder < 0 && amount > 0)) remainder = 0;
    remainder += amount;
    // The nudge keeps 0.3 / 0.1 from coming out as 2.999...
    const double steps = std::trunc(remainder / perStep + std::copysign(1e-9, remainder));
    // After a nudged result this can leave a tiny value of the opposite sign, which the direction
    // test above clears at the next amount.
    remainder -= steps * perStep;
    return long(steps);
}

RootPoint toRoot(Point p) {
    // Clamping comes before rounding because a double outside the range of int has no defined
    // conversion. A MoveTo on the largest provider frame reaches 65536 + 10 * 65536 = 720896,
    // which is still below the clamp.
    auto pixel = [](double v) { return int(std::lround(std::clamp(v, -1e6, 1e6))); };
    return {pixel(p.x), pixel(p.y)};
}

}  // namespace

// All three are kept as references and must outlive the injector.
InputInjector::InputInjector(InputDevice& device, WindowSystem& windows, const Clock& clock)
    : device_(device), windows_(windows), clock_(clock) {}

void InputInjector::setFrameProvider(FrameProvider provider) {
    frameProvider_ = std::move(provider);
}

// The provider is asked again for each event that needs a frame, so a moved window is followed. A
// rectangle that is empty, not finite or too large is ignored in favour of the primary monitor.
Rect InputInjector::frame() {
    if (frameProvider_) {
        const Rect r = frameProvider_();
        const bool sane = std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
                          std::isfinite(r.height) && !r.isEmpty() && r.width <= kMaxFrameSide &&
                          r.height <= kMaxFrameSide && std::abs(r.x) <= kMaxFrameSide &&
                          std::abs(r.y) <= kMaxFrameSide;
        if (sane) return r;
    }
    return primaryMonitorBounds(windows_);
}

bool InputInjector::isHeld(MouseButton b) const {
    switch (b) {
        case MouseButton::left:
            return leftDown_;
        case MouseButton::right:
            return rightDown_;
        case MouseButton::middle:
            return middleDown_;
    }
    return false;
}

Result<void, InputRefusal> InputInjector::handle(const InputEvent& event) {
    // std::visit throws on a variant that lost its value, so such an event is dropped and reported
    // as success.
    if (event.valueless_by_exception()) return {};
    // Validation finishes before the dispatch, so a refused event changes neither the desktop nor
    // the state kept here.
    if (auto refusal = validate(event)) return fail(*refusal);
    std::visit(Overloaded{
                   [&](const input::MoveTo& e) {
                       const Rect f = frame();
                       // The result is not clamped to the frame. With x = 100 and width 800, 0.5
                       // gives 500 and -0.1 gives 20, which lies beside the streamed window.
                       move({f.x + f.width * e.x, f.y + f.height * e.y});
                   },
                   [&](const input::MoveBy& e) {
                       const Rect f = frame();
                       const Point ref = referencePoint();
                       Point t{ref.x + f.width * e.dx, ref.y + f.height * e.dy};
                       // Unlike MoveTo, a relative move stops at the edges of the frame. The far
                       // edge is exclusive: a frame from 100 with width 800 allows 100 to 899.
                       if (t.x <= f.minX()) t.x = f.minX();
                       if (t.x > f.maxX() - 1) t.x = f.maxX() - 1;
                       if (t.y <= f.minY()) t.y = f.minY();
                       if (t.y > f.maxY() - 1) t.y = f.maxY() - 1;
                       move(t);
                   },
                   [&](const input::Click& e) {
                       // Counted before the press, so clickCount() is already right when the
                       // button goes down. A release never counts.
                       updateClickCount(e.button, referencePoint());
                       press(e.button, true);
                       press(e.button, false);
                   },
                   [&](const input::Button& e) {
                       if (e.down) updateClickCount(e.button, referencePoint());
                       press(e.button, e.down);
                   },
                   [&](const input::Scroll& e) {
                       // One notch count is enough to choose the wheel branch; the other is then 0
                       // and the fractions are ignored. One notch becomes 50 pixels and so exactly
                       // one click.
                       if (e.wheelDX || e.wheelDY) {
                           // A wheel's notch is a wheel click here, as on the client's own desktop.
                           scrollPixels(e.wheelDX.value_or(0) * kPixelsPerWheelStep,
                                        e.wheelDY.value_or(0) * kPixelsPerWheelStep);
                       } else {
                           const Rect f = frame();
                           scrollPixels(f.width * e.dx, f.height * e.dy);
                       }
                   },
                   [&](const input::Text& e) { typeText(e.text, e.modifiers); },
                   [&](const input::Key& e) { pressKey(keys::forSpecialKey(e.key), e.modifiers); },
                   [&](const input::RawKey& e) { rawKey(e.code, e.down, true); },
                   [&](const input::ResetClickCount&) {
                       // Without a last click time the next click cannot be a quick one, so it
                       // counts as 1.
                       lastClickTime_.reset();
                       clickCount_ = 1;
                   },
                   [&](const input::Magnify& e) { magnify(e.delta, e.phase); },
               },
               event);
    return {};
}

// Shortly after a move the position put there is used instead of asking the device; later the
// device is asked. If it cannot tell, the default Point is returned.
Point InputInjector::referencePoint() {
    if (lastPosted_ && now() - lastPostedAt_ < kReferencePointLifetime) return *lastPosted_;
    if (auto p = device_.pointerPosition()) return {double(p->x), double(p->y)};
    return {};
}

void InputInjector::move(Point p) {
    // Kept before rounding, so small relative moves add up: three moves of 0.4 pixels reach 1.2,
    // while starting each from the rounded pointer would never leave the pixel.
    lastPosted_ = p;
    lastPostedAt_ = now();
    device_.movePointer(toRoot(p));
}

void InputInjector::updateClickCount(MouseButton b, Point at) {
    const MonoTime t = now();
    const bool quick = lastClickTime_ && t - *lastClickTime_ < doubleClickInterval_;
    const bool near =
        std::hypot(at.x - lastClickPoint_.x, at.y - lastClickPoint_.y) < kDoubleClickDistance;
    // Time and distance are measured from the previous press, not from the first of a series. With
    // the default 400 ms, left clicks at 0, 300 and 600 ms count 1, 2, 3. A distance of exactly 8
    // pixels starts again at 1.
    clickCount_ = (b == MouseButton::left && quick && near) ? clickCount_ + 1 : 1;
    lastClickTime_ = t;
    lastClickPoint_ = at;
}

// The flag must follow every press and release, because releaseAll lets go only of buttons marked
// here. Wheel clicks bypass this method and are never held.
void InputInjector::press(MouseButton b, bool down) {
    switch (b) {
        case MouseButton::left:
            leftDown_ = down;
            break;
        case MouseButton::right:
            rightDown_ = down;
            break;
        case MouseButton::middle:
            middleDown_ = down;
            break;
    }
    device_.button(xButton(b), down);
}

void InputInjector::scrollPixels(double x, double y) {
    const MonoTime t = now();
    // Both axes are forgotten together. The time is then renewed by every scroll, even one too
    // small to click.
    if (t - lastScrollAt_ > kScrollRemainderLifetime) scrollRemainderX_ = scrollRemainderY_ = 0;
    lastScrollAt_ = t;
    // A positive amount scrolls up (or left), as a wheel turned away from the user.
    const long vertical = takeSteps(scrollRemainderY_, y, kPixelsPerWheelStep);
    const long horizontal = takeSteps(scrollRemainderX_, x, kPixelsPerWheelStep);
    // The sign picks the button and the size picks the count: -120 vertical pixels give two clicks
    // of the down button and leave -20.
    auto clicks = [&](long n, unsigned positive, unsigned negative) {
        for (long i = 0; i < std::abs(n); ++i) {
            device_.button(n > 0 ? positive : negative, true);
            device_.button(n > 0 ? positive : negative, false);
        }
    };
    clicks(vertical, kWheelUp, kWheelDown);
    clicks(horizontal, kWheelLeft, kWheelRight);
}

// Without modifiers the text goes to the device as code points. With modifiers each character has
// to be a single key, so it is looked up as a shortcut.
void InputInjector::typeText(const std::string& text, const std::vector<KeyModifier>& modifiers) {
    const QString s = QString::fromUtf8(text.data(), qsizetype(text.size()));
    std::vector<QString> characters;  // user-perceived characters
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
    for (qsizetype start = 0, end = finder.toNextBoundary(); end > start;
         start = end, end = finder.toNextBoundary())
        characters.push_back(s.mid(start, end - start));

    if (modifiers.empty()) {
        std::u32string codePoints;
        for (const QString& c : characters) {
            // Unicode treats this pair as one grapheme, so it arrives here as a single character.
            if (c == QStringLiteral("\r\n")) {
                codePoints += U'\n';  // one line break, not two
                continue;
            }
            for (char32_t u : c.toUcs4()) codePoints += u;
        }
        if (codePoints.empty()) return;
        focusKeyboardTarget();
        device_.type(codePoints);
        return;
    }

    std::vector<KeySym> syms;
    for (const QString& c : characters) {
        // Lowercasing makes "C" with command the key c; Shift is not added for it. A character of
        // several code points, such as a letter with a combining accent, is skipped.
        const QList<uint> lower = c.toLower().toUcs4();
        if (lower.size() != 1) continue;
        if (auto sym = keys::forShortcutCharacter(char32_t(lower.front()))) syms.push_back(*sym);
    }
    // With no usable key left, neither the active window nor the modifiers are touched.
    if (syms.empty()) return;
    focusKeyboardTarget();
    withModifiers(modifiers, [&] {
        for (KeySym sym : syms) {
            device_.key(sym, true);
            device_.key(sym, false);
        }
    });
}

void InputInjector::pressKey(KeySym sym, const std::vector<KeyModifier>& modifiers) {
    // The window is activated before the modifiers go down, so they reach the same target as the
    // key.
    focusKeyboardTarget();
    withModifiers(modifiers, [&] {
        device_.key(sym, true);
        device_.key(sym, false);
    });
}

void InputInjector::withModifiers(const std::vector<KeyModifier>& modifiers,
                                  const std::function<void()>& body) {
    auto wanted = [&](KeyModifier m) {
        return std::find(modifiers.begin(), modifiers.end(), m) != modifiers.end();
    };
    std::vector<KeySym> letGo;
    // These keys are released on the device only. heldKeys_ stays as it is, because the remote
    // user still holds them.
    for (std::uint16_t code : heldKeys_) {
        const auto m = keys::modifierOfVirtualKey(code);
        if (!m || wanted(*m)) continue;
        // The dereference relies on rawKey, which stores a code only when it has a keysym.
        const KeySym sym = *keys::forVirtualKey(code);
        device_.key(sym, false);
        letGo.push_back(sym);
    }
    std::vector<KeySym> pressed;
    for (KeyModifier m :
         {KeyModifier::command, KeyModifier::option, KeyModifier::control, KeyModifier::shift}) {
        if (!wanted(m)) continue;
        // Either the left or the right key is enough. With Shift (60) held and only command
        // wanted, Shift goes up, Super_L goes down, the body runs, Super_L goes up and Shift goes
        // down again.
        const auto held = keys::virtualKeysOf(m);
        if (std::any_of(held.begin(), held.end(),
                        [&](std::uint16_t code) { return heldKeys_.count(code) > 0; }))
            continue;
        device_.key(keys::forModifier(m), true);
        pressed.push_back(keys::forModifier(m));
    }
    body();
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) device_.key(*it, false);
    for (KeySym sym : letGo) device_.key(sym, true);
}

void InputInjector::rawKey(std::uint16_t code, bool down, bool focus) {
    const auto sym = keys::forVirtualKey(code);
    // Returning before heldKeys_ is touched keeps codes without a keysym out of it, which
    // withModifiers depends on.
    if (!sym) return;
    if (focus) focusKeyboardTarget();
    if (down) {
        heldKeys_.insert(code);
        // Caps lock flips when pressed; its release changes only heldKeys_.
        if (code == keys::kCapsLockVirtualKey) capsLock_ = !capsLock_;
    } else {
        heldKeys_.erase(code);
    }
    device_.key(*sym, down);
}

void InputInjector::magnify(double delta, GesturePhase phase) {
    // The other phases only clear the leftover, so one pinch cannot add to the next. Within a
    // pinch, three changes of 0.04 make 0.12: one click, with 0.02 left.
    if (phase != GesturePhase::changed) {
        magnifyRemainder_ = 0;
        return;
    }
    const long steps = takeSteps(magnifyRemainder_, delta, kMagnificationPerStep);
    // Leaves before withModifiers, so a change too small for a click does not tap Control.
    if (steps == 0) return;
    withModifiers({KeyModifier::control}, [&] {
        for (long i = 0; i < std::abs(steps); ++i) {
            device_.button(steps > 0 ? kWheelUp : kWheelDown, true);
            device_.button(steps > 0 ? kWheelUp : kWheelDown, false);
        }
    });
}

void InputInjector::releaseAll() {
    for (MouseButton b : {MouseButton::left, MouseButton::right, MouseButton::middle})
        if (isHeld(b)) press(b, false);
    // Releases go to wherever the keys went down; no window is brought forward for them.
    const std::set<std::uint16_t> held = heldKeys_;
    for (std::uint16_t code : held) rawKey(code, false, false);
}

// Does nothing without a process id or when one of its windows is already active. Otherwise the
// first window on screen is activated, or the first of all when none is shown.
void InputInjector::focusKeyboardTarget() {
    if (!keyboardPid_) return;
    if (auto active = windows_.activeWindow();
        active && windows_.processId(*active) == keyboardPid_)
        return;
    const std::vector<WindowId> candidates = windowsOfProcess(windows_, *keyboardPid_);
    if (candidates.empty()) return;
    auto shown = std::find_if(candidates.begin(), candidates.end(),
                              [&](WindowId w) { return windows_.isOnScreen(w); });
    windows_.activate(shown != candidates.end() ? *shown : candidates.front());
}

GestureOutcome InputInjector::perform(SystemGesture gesture) {
    switch (gesture) {
        case SystemGesture::nextSpace:
        case SystemGesture::previousSpace: {
            const auto count = windows_.desktopCount();
            const auto current = windows_.currentDesktop();
            if (!count || !current) return GestureOutcome::unsupported;
            // Like the gesture it stands for, this stops at the first and last desktop.
            if (gesture == SystemGesture::nextSpace && *current + 1 >= *count)
                return GestureOutcome::nothingToDo;
            if (gesture == SystemGesture::previousSpace && *current == 0)
                return GestureOutcome::nothingToDo;
            // Desktops count from 0: with four of them, 3 is the last. The tests above also keep
            // this unsigned subtraction from wrapping at desktop 0.
            const std::uint32_t target =
                gesture == SystemGesture::nextSpace ? *current + 1 : *current - 1;
            return windows_.setCurrentDesktop(target) ? GestureOutcome::performed
                                                      : GestureOutcome::unsupported;
        }
        case SystemGesture::missionControl:
        case SystemGesture::closeMissionControl:
        case SystemGesture::showApps:
        case SystemGesture::hideApps:
        case SystemGesture::notificationCenter:
            return GestureOutcome::unsupported;
    }
    return GestureOutcome::unsupported;
}

}  // namespace kv
