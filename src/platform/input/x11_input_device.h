#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/input/input_device.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/result.h"

struct xcb_connection_t;

namespace kv {

// Input through the XTEST extension on its own connection to $DISPLAY.
//
// Characters the keyboard mapping lacks are typed by putting their keysym on a spare keycode
// (one with no symbols). Clients read a changed mapping only when they get to its notification,
// possibly after a restore would already have happened, so borrowed keys keep their symbol until
// input has paused for kBorrowHold and distinct characters get distinct spare keys. When a burst
// of input needs more of them than there are spares, the device waits kRemapPause before giving
// a key used in that burst a new symbol; input that arrives meanwhile waits its turn, so the
// order of everything posted is kept. Long text goes out kTypeChunk code points per task, so the
// calling thread's other work runs in between; later input waits for the rest of the text.
class X11InputDevice final : public InputDevice {
  public:
    enum class OpenError { noDisplay, noXTest };

    static constexpr Duration kBorrowHold = std::chrono::seconds(10);
    static constexpr Duration kRemapPause = std::chrono::milliseconds(100);
    static constexpr std::size_t kTypeChunk = 256;

    // `queue` is the queue of the calling thread; the restore of borrowed keys is posted there.
    static Result<std::unique_ptr<X11InputDevice>, OpenError> open(Queue& queue);
    ~X11InputDevice() override;
    X11InputDevice(const X11InputDevice&) = delete;
    X11InputDevice& operator=(const X11InputDevice&) = delete;

    std::optional<RootPoint> pointerPosition() override;
    void movePointer(RootPoint p) override;
    void button(unsigned number, bool down) override;
    bool key(KeySym sym, bool down) override;
    void type(std::u32string_view text) override;

    // Gives every borrowed key that is not held back its empty mapping now.
    void restoreBorrowedKeys();
    std::size_t borrowedKeyCount() const { return borrowed_.size(); }
    // True while input waits for clients to catch up with a changed mapping, or for the rest of
    // a long text.
    bool isPaused() const { return paused_; }

  private:
    struct Location {
        std::uint8_t keycode = 0;
        int level = 0;  // 0 plain, 1 with shift
    };
    struct Borrowed {
        KeySym sym = 0;
        std::uint64_t lastUse = 0;
        std::uint64_t burst = 0;  // the burst it was last used in
        int holds = 0;
    };
    enum class Borrow { ok, mustPause, impossible };

    X11InputDevice(xcb_connection_t* c, std::uint32_t root, Queue& queue);
    void drainEvents();
    void refreshMappingIfStale();
    std::optional<Location> find(KeySym sym) const;
    Borrow borrow(KeySym sym, std::uint8_t& keycode);
    void use(Borrowed& b);
    // Runs the operation now, or after the ones waiting for a pause to end.
    void runOrQueue(std::function<void()> op);
    // Stops input for kRemapPause; `retry` runs first when it ends.
    void pause(std::function<void()> retry);
    void resume();
    // Lets the queue run other tasks, then `next` before any input that waits.
    void yieldThen(std::function<void()> next);
    void runWaiting();
    bool keyNow(KeySym sym, bool down);
    void typeNow(std::u32string text);
    void setKeycodeSyms(std::uint8_t keycode, KeySym sym);
    void scheduleRestore();
    // A burst of input ends after kRemapPause without keyboard input.
    void armBurstEnd();
    void fake(std::uint8_t type, std::uint8_t detail, int x = 0, int y = 0);
    void tap(std::uint8_t keycode);
    void flush();

    xcb_connection_t* c_;
    std::uint32_t root_;
    Queue& queue_;
    TimerHandle restoreTimer_;
    TimerHandle burstTimer_;

    bool mappingStale_ = true;
    std::uint8_t minKeycode_ = 8;
    int perKeycode_ = 0;
    std::vector<KeySym> syms_;  // perKeycode_ symbols per keycode from minKeycode_
    std::vector<std::uint8_t> spares_;
    std::map<std::uint8_t, Borrowed> borrowed_;
    std::uint64_t useCounter_ = 0;
    std::uint64_t burst_ = 0;
    std::map<KeySym, std::uint8_t> pressed_;
    std::set<unsigned> pressedButtons_;

    bool paused_ = false;
    TimerHandle pauseTimer_;
    std::deque<std::function<void()>> waiting_;
};

}  // namespace kv
