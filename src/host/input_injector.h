#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "platform/input/input_device.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/result.h"
#include "platform/windows/window_system.h"
#include "protocol/messages/input_event.h"

namespace kv {

// Why an input event was not applied. Nothing of a refused event reaches the desktop.
enum class InputRefusal {
    notFinite,   // a position or distance is NaN or infinite
    outOfRange,  // a position or distance beyond kMaxFraction frames
};

enum class GestureOutcome {
    performed,
    nothingToDo,  // e.g. the next desktop was asked for on the last one
    unsupported,  // the desktop offers no standard way to do it
};

// Applies the remote user's input to this desktop and keeps the state that makes a sequence of
// events coherent: held buttons and keys, where the pointer was last put, the click count.
// Positions and distances arrive as fractions of the streamed frame. Use it on one thread (the
// main thread), the same that owns its device and window system.
class InputInjector {
  public:
    using FrameProvider = std::function<Rect()>;

    // A position or distance may reach this many frame widths or heights: room for pointing
    // beside a streamed window, while keeping every later conversion in range.
    static constexpr double kMaxFraction = 10;
    // Default to what X toolkits use, so the count here agrees with what applications see.
    static constexpr Duration kDefaultDoubleClickInterval = std::chrono::milliseconds(400);
    static constexpr double kDoubleClickDistance = 8;
    // After this long the pointer may have been moved by someone else; read it again.
    static constexpr Duration kReferencePointLifetime = std::chrono::milliseconds(500);
    // Scroll distance per wheel click: about three lines of text in common toolkits.
    static constexpr double kPixelsPerWheelStep = 50;
    // The most notches one scroll event may carry.
    static constexpr double kMaxWheelSteps = 100;
    // A leftover below one wheel click is forgotten after a pause.
    static constexpr Duration kScrollRemainderLifetime = std::chrono::seconds(1);
    // Pinching is Ctrl + wheel, which zooms in browsers, editors and viewers; one wheel click
    // per 10 % of magnification.
    static constexpr double kMagnificationPerStep = 0.1;

    InputInjector(InputDevice& device, WindowSystem& windows, const Clock& clock);

    // The rectangle, in root-window pixels, that fractions refer to. An empty provider
    // restores the default: the primary monitor.
    void setFrameProvider(FrameProvider provider);
    // When set, keyboard input is meant for that process: its window is activated first unless
    // it already is the active one.
    void setKeyboardPid(std::optional<std::int32_t> pid) { keyboardPid_ = pid; }
    std::optional<std::int32_t> keyboardPid() const { return keyboardPid_; }
    void setDoubleClickInterval(Duration d) { doubleClickInterval_ = d; }

    Result<void, InputRefusal> handle(const InputEvent& event);
    // Lets go of every button and key this injector holds. Caps lock keeps its state.
    void releaseAll();
    // Desktop switching through the window manager; the other gestures have no standard
    // counterpart on an X desktop.
    GestureOutcome perform(SystemGesture gesture);

    std::int64_t clickCount() const { return clickCount_; }
    bool capsLock() const { return capsLock_; }
    bool isHeld(MouseButton b) const;
    const std::set<std::uint16_t>& heldKeys() const { return heldKeys_; }

  private:
    Rect frame();
    Point referencePoint();
    void move(Point p);
    void updateClickCount(MouseButton b, Point at);
    void press(MouseButton b, bool down);
    // Root-window pixels, turned into wheel clicks.
    void scrollPixels(double x, double y);
    void typeText(const std::string& text, const std::vector<KeyModifier>& modifiers);
    void pressKey(KeySym sym, const std::vector<KeyModifier>& modifiers);
    void rawKey(std::uint16_t code, bool down, bool focus);
    void magnify(double delta, GesturePhase phase);
    // Runs `body` with exactly the given modifiers down: held modifier keys that are not asked
    // for are let go and pressed again afterwards, missing ones are pressed and let go.
    void withModifiers(const std::vector<KeyModifier>& modifiers,
                       const std::function<void()>& body);
    void focusKeyboardTarget();
    MonoTime now() const { return clock_.monotonicNow(); }

    InputDevice& device_;
    WindowSystem& windows_;
    const Clock& clock_;
    FrameProvider frameProvider_;
    std::optional<std::int32_t> keyboardPid_;
    Duration doubleClickInterval_ = kDefaultDoubleClickInterval;

    bool leftDown_ = false;
    bool rightDown_ = false;
    bool middleDown_ = false;
    std::set<std::uint16_t> heldKeys_;
    bool capsLock_ = false;
    std::optional<MonoTime> lastClickTime_;
    Point lastClickPoint_;
    std::int64_t clickCount_ = 1;
    std::optional<Point> lastPosted_;
    MonoTime lastPostedAt_{};
    double scrollRemainderX_ = 0;
    double scrollRemainderY_ = 0;
    MonoTime lastScrollAt_{};
    double magnifyRemainder_ = 0;
};

}  // namespace kv
