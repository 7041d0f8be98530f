/*
 * Sends pointer and keyboard input as XTEST fake events and lends spare keycodes to keysyms the
 * mapping lacks. Public input calls either run at once or, during a pause, wait in waiting_ in the
 * order they came. keyNow and typeNow drain events, reload the keymap if it changed, then take a
 * keycode from borrowed_, find or borrow. When borrow answers mustPause, they hand their
 * unfinished part to pause, and resume carries on from there.
 */
#include "platform/input/x11_input_device.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/input/keysyms.h"

#include "platform/x11/xcb_util.h"

namespace kv {

namespace {

template <class T>
using Reply = x11::Reply<T>;

// Core modifier indices whose keys are let go while text is typed. Lock is handled as a toggle;
// Mod2 is left alone because it is num lock on every common layout and changes no character.
constexpr int kClearedModifiers[] = {0, 2, 3, 5, 6, 7};

}  // namespace

Result<std::unique_ptr<X11InputDevice>, X11InputDevice::OpenError> X11InputDevice::open(
    Queue& queue) {
    xcb_screen_t* screen = nullptr;
    x11::Connection connection = x11::connect({}, &screen);
    if (!connection) return fail(OpenError::noDisplay);
    xcb_connection_t* c = connection.get();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
    if (!ext || !ext->present) return fail(OpenError::noXTest);
    Reply<xcb_test_get_version_reply_t> version(
        xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr));
    if (!version) return fail(OpenError::noXTest);
    return std::unique_ptr<X11InputDevice>(
        new X11InputDevice(connection.release(), screen->root, queue));
}

// Takes over the connection, which the destructor closes. No keymap is read here: mappingStale_
// starts true, so the first keyNow or typeNow loads it.
X11InputDevice::X11InputDevice(xcb_connection_t* c, std::uint32_t root, Queue& queue)
    : c_(c), root_(root), queue_(queue) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    minKeycode_ = setup->min_keycode;
}

// The order matters: timers stop first because their callbacks capture this, keys are released
// while their keycodes still carry the symbols, and then the holds are zeroed so that
// restoreBorrowedKeys passes over nothing. Input still in waiting_ is dropped.
X11InputDevice::~X11InputDevice() {
    restoreTimer_.cancel();
    burstTimer_.cancel();
    pauseTimer_.cancel();
    waiting_.clear();
    // Nothing this object pressed may stay down, and no borrowed symbol may outlive it.
    for (auto& [sym, keycode] : pressed_) fake(XCB_KEY_RELEASE, keycode);
    for (unsigned number : pressedButtons_) fake(XCB_BUTTON_RELEASE, std::uint8_t(number));
    pressed_.clear();
    for (auto& [keycode, b] : borrowed_) b.holds = 0;
    restoreBorrowedKeys();
    // Requests the server has not read yet are lost when the connection closes.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    xcb_disconnect(c_);
}

void X11InputDevice::flush() { xcb_flush(c_); }

// Only buffers the request, so callers flush once their sequence is complete. Coordinates are cut
// to 16 bits here, which is why movePointer clamps them: 40000 would wrap to -25536.
void X11InputDevice::fake(std::uint8_t type, std::uint8_t detail, int x, int y) {
    xcb_test_fake_input(c_, type, detail, XCB_CURRENT_TIME,
                        type == XCB_MOTION_NOTIFY ? root_ : XCB_NONE, std::int16_t(x),
                        std::int16_t(y), 0);
}

void X11InputDevice::tap(std::uint8_t keycode) {
    fake(XCB_KEY_PRESS, keycode);
    fake(XCB_KEY_RELEASE, keycode);
}

void X11InputDevice::drainEvents() {
    // Errors of unchecked requests and mapping notices arrive here; the notices matter.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        // The mask strips the bit that marks events sent by a client. Changes made by
        // setKeycodeSyms cause these notices too, so the table is also read again after a borrow.
        if ((ev->response_type & 0x7f) == XCB_MAPPING_NOTIFY &&
            reinterpret_cast<xcb_mapping_notify_event_t*>(ev)->request == XCB_MAPPING_KEYBOARD)
            mappingStale_ = true;
        std::free(ev);
    }
}

// A failed or short reply leaves mappingStale_ set, so the next call asks again. Until then the
// old table stays in use after a failure, while a short reply empties it and find returns nothing.
void X11InputDevice::refreshMappingIfStale() {
    if (!mappingStale_) return;
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> r(xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, std::uint8_t(count)), nullptr));
    if (!r) return;
    const int n = xcb_get_keyboard_mapping_keysyms_length(r.get());
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
    perKeycode_ = r->keysyms_per_keycode;
    if (perKeycode_ <= 0 || n < perKeycode_ * count) {
        perKeycode_ = 0;
        syms_.clear();
        return;
    }
    minKeycode_ = setup->min_keycode;
    syms_.assign(syms, syms + perKeycode_ * count);
    mappingStale_ = false;

    spares_.clear();
    for (int i = 0; i < count; ++i) {
        const auto keycode = std::uint8_t(minKeycode_ + i);
        const KeySym* row = &syms_[std::size_t(i) * std::size_t(perKeycode_)];
        auto b = borrowed_.find(keycode);
        if (b != borrowed_.end() && row[0] != b->second.sym && b->second.holds == 0)
            borrowed_.erase(b);  // someone else has since mapped this key
        // Borrowed keys stay listed as spares although they carry a symbol, so a restored one can
        // be lent again without another read of the table.
        if (borrowed_.count(keycode) ||
            std::all_of(row, row + perKeycode_, [](KeySym s) { return s == 0; }))
            spares_.push_back(keycode);
    }
}

// Looks only at the first two symbols of a row. A plain match on a later key wins over a shifted
// one found earlier, because it needs no shift. Borrowed keys are skipped; callers that want them
// look in borrowed_.
std::optional<X11InputDevice::Location> X11InputDevice::find(KeySym sym) const {
    if (perKeycode_ == 0 || sym == 0) return std::nullopt;
    std::optional<Location> shifted;
    const std::size_t count = syms_.size() / std::size_t(perKeycode_);
    for (std::size_t i = 0; i < count; ++i) {
        const auto keycode = std::uint8_t(minKeycode_ + i);
        if (borrowed_.count(keycode)) continue;
        const KeySym* row = &syms_[i * std::size_t(perKeycode_)];
        if (row[0] == sym) return Location{keycode, 0};
        if (perKeycode_ > 1 && row[1] == sym && !shifted) shifted = Location{keycode, 1};
    }
    return shifted;
}

void X11InputDevice::setKeycodeSyms(std::uint8_t keycode, KeySym sym) {
    // Both levels carry the symbol, so shift cannot change what the key types.
    const xcb_keysym_t pair[2] = {sym, sym};
    xcb_change_keyboard_mapping(c_, 1, keycode, 2, pair);
    // The local copy changes together with the server's, so find is right before the notice
    // arrives. With minKeycode_ 8 and 4 symbols per key, keycode 10 starts at index 8.
    if (perKeycode_ > 0) {
        const std::size_t at = std::size_t(keycode - minKeycode_) * std::size_t(perKeycode_);
        if (at + std::size_t(perKeycode_) <= syms_.size()) {
            std::fill_n(syms_.begin() + std::ptrdiff_t(at), perKeycode_, KeySym(0));
            syms_[at] = sym;
            if (perKeycode_ > 1) syms_[at + 1] = sym;
        }
    }
}

void X11InputDevice::use(Borrowed& b) {
    b.lastUse = ++useCounter_;
    b.burst = burst_;
}

// Tries a key that already carries sym, then a free spare, then the least recently used key
// without holds. With two spares, a third new character in one burst gets mustPause; after the
// pause burst_ has moved on, so the first character's key can be given away. Sets keycode only on
// ok.
X11InputDevice::Borrow X11InputDevice::borrow(KeySym sym, std::uint8_t& keycode) {
    for (auto& [kc, b] : borrowed_) {
        if (b.sym == sym) {
            use(b);
            keycode = kc;
            return Borrow::ok;
        }
    }
    for (std::uint8_t kc : spares_) {
        if (borrowed_.count(kc)) continue;
        setKeycodeSyms(kc, sym);
        use(borrowed_[kc] = Borrowed{sym});
        keycode = kc;
        return Borrow::ok;
    }
    // Every spare is in use: take the one used longest ago that is not held down, but not
    // one of this burst before clients have had time to read what it typed.
    auto oldest = borrowed_.end();
    for (auto it = borrowed_.begin(); it != borrowed_.end(); ++it)
        if (it->second.holds == 0 &&
            (oldest == borrowed_.end() || it->second.lastUse < oldest->second.lastUse))
            oldest = it;
    if (oldest == borrowed_.end()) return Borrow::impossible;
    // burst_ never goes down, so if the oldest use falls in this burst, the other keys not held
    // down were used in it too and none can be taken.
    if (oldest->second.burst == burst_) return Borrow::mustPause;
    setKeycodeSyms(oldest->first, sym);
    use(oldest->second = Borrowed{sym});
    keycode = oldest->first;
    return Borrow::ok;
}

void X11InputDevice::runOrQueue(std::function<void()> op) {
    if (paused_) {
        waiting_.push_back(std::move(op));
        return;
    }
    op();
}

// The retry goes to the front because whatever is in waiting_ was posted after the call that had
// to stop.
void X11InputDevice::pause(std::function<void()> retry) {
    paused_ = true;
    restoreTimer_.cancel();  // the keys of this burst are still being read
    waiting_.push_front(std::move(retry));
    pauseTimer_ = queue_.postAfter(kRemapPause, [this] { resume(); });
}

// burst_ is raised first, or the retry would meet the same mustPause. An operation may pause
// again, which ends the loop with its own retry ahead of the rest, so it is moved out and popped
// before it runs.
void X11InputDevice::resume() {
    paused_ = false;
    ++burst_;
    while (!paused_ && !waiting_.empty()) {
        std::function<void()> op = std::move(waiting_.front());
        waiting_.pop_front();
        op();
    }
}

// Restarting the countdown makes keyboard input with gaps shorter than kRemapPause count as one
// burst, unless a pause ends it sooner.
void X11InputDevice::armBurstEnd() {
    burstTimer_.cancel();
    burstTimer_ = queue_.postAfter(kRemapPause, [this] { ++burst_; });
}

void X11InputDevice::scheduleRestore() {
    restoreTimer_.cancel();
    restoreTimer_ = {};
    if (borrowed_.empty()) return;
    restoreTimer_ = queue_.postAfter(kBorrowHold, [this] { restoreBorrowedKeys(); });
}

// Held keys are passed over; their release calls scheduleRestore, which leads back here.
void X11InputDevice::restoreBorrowedKeys() {
    for (auto it = borrowed_.begin(); it != borrowed_.end();) {
        if (it->second.holds > 0) {
            ++it;
            continue;
        }
        setKeycodeSyms(it->first, 0);
        it = borrowed_.erase(it);
    }
    flush();
}

// Asks the server at once instead of queueing, so during a pause the answer leaves out moves that
// still wait.
std::optional<RootPoint> X11InputDevice::pointerPosition() {
    drainEvents();
    Reply<xcb_query_pointer_reply_t> r(
        xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr));
    if (!r) return std::nullopt;
    return RootPoint{r->root_x, r->root_y};
}

void X11InputDevice::movePointer(RootPoint p) {
    runOrQueue([this, p] {
        drainEvents();
        fake(XCB_MOTION_NOTIFY, 0, std::clamp(p.x, -32768, 32767), std::clamp(p.y, -32768, 32767));
        flush();
    });
}

void X11InputDevice::button(unsigned number, bool down) {
    if (number < 1 || number > 7) return;
    runOrQueue([this, number, down] {
        drainEvents();
        fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, std::uint8_t(number));
        if (down)
            pressedButtons_.insert(number);
        else
            pressedButtons_.erase(number);
        flush();
    });
}

// While paused, true means only that the key was queued; a later failure in keyNow is not
// reported.
bool X11InputDevice::key(KeySym sym, bool down) {
    if (paused_) {
        waiting_.push_back([this, sym, down] { keyNow(sym, down); });
        return true;
    }
    return keyNow(sym, down);
}

// pressed_ remembers the keycode a symbol went down on, so its release reaches the same key even
// if the mapping changed in between. The level from find is ignored: where 'a' and 'A' share a
// key, asking for 'A' presses that key and leaves shift to the caller.
bool X11InputDevice::keyNow(KeySym sym, bool down) {
    drainEvents();
    refreshMappingIfStale();
    if (down) {
        std::uint8_t keycode = 0;
        // A repeat adds no hold, since a single release undoes them all.
        if (auto held = pressed_.find(sym); held != pressed_.end()) {
            keycode = held->second;  // pressed again: a repeat of the same key
        } else {
            bool found = false;
            for (auto& [kc, b] : borrowed_) {
                if (b.sym == sym) {
                    keycode = kc;
                    found = true;
                }
            }
            if (!found) {
                if (auto loc = find(sym)) {
                    keycode = loc->keycode;
                    found = true;
                }
            }
            if (!found) {
                switch (borrow(sym, keycode)) {
                    case Borrow::ok:
                        break;
                    case Borrow::impossible:
                        return false;
                    case Borrow::mustPause:
                        pause([this, sym] { keyNow(sym, true); });
                        return true;
                }
            }
            // The hold stops borrow and restoreBorrowedKeys from changing the symbol of a key that
            // is down.
            if (auto b = borrowed_.find(keycode); b != borrowed_.end()) {
                ++b->second.holds;
                use(b->second);
            }
            pressed_[sym] = keycode;
        }
        fake(XCB_KEY_PRESS, keycode);
        flush();
        armBurstEnd();
        return true;
    }
    std::uint8_t keycode = 0;
    if (auto held = pressed_.find(sym); held != pressed_.end()) {
        keycode = held->second;
        pressed_.erase(held);
        if (auto b = borrowed_.find(keycode); b != borrowed_.end() && b->second.holds > 0)
            --b->second.holds;
    } else if (auto loc = find(sym)) {
        keycode = loc->keycode;
    } else {
        return false;
    }
    fake(XCB_KEY_RELEASE, keycode);
    flush();
    scheduleRestore();
    armBurstEnd();
    return true;
}

void X11InputDevice::type(std::u32string_view text) {
    runOrQueue([this, s = std::u32string(text)] { typeNow(s); });
}

// Characters typed here take no hold, because a tap lets the key go at once; the burst number and
// the restore delay keep the symbol in place while clients catch up.
void X11InputDevice::typeNow(std::u32string text) {
    drainEvents();
    refreshMappingIfStale();

    // Text is typed as itself: modifier keys that are down are let go for the duration and
    // caps lock is switched off, then both are put back.
    Reply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr));
    Reply<xcb_query_keymap_reply_t> keymap(
        xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr));
    Reply<xcb_get_modifier_mapping_reply_t> modmap(
        xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), nullptr));
    std::vector<std::uint8_t> released;
    if (keymap && modmap) {
        const int perModifier = modmap->keycodes_per_modifier;
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modmap.get());
        for (int mod : kClearedModifiers) {
            for (int i = 0; i < perModifier; ++i) {
                // A slot holds a keycode, or 0 when unused. The keymap has one bit per keycode: 50
                // is bit 2 of byte 6.
                const std::uint8_t k = codes[mod * perModifier + i];
                const bool down = k && (keymap->keys[k / 8] & (1u << (k % 8)));
                if (down && std::find(released.begin(), released.end(), k) == released.end()) {
                    fake(XCB_KEY_RELEASE, k);
                    released.push_back(k);
                }
            }
        }
    }
    std::optional<Location> capsKey;
    if (pointer && (pointer->mask & XCB_MOD_MASK_LOCK)) {
        capsKey = find(keysym::Caps_Lock);
        if (capsKey) tap(capsKey->keycode);
    }
    // Undoes the steps in reverse, so caps lock is tapped before the other modifiers are down
    // again.
    auto putBack = [&] {
        if (capsKey) tap(capsKey->keycode);
        for (std::uint8_t k : released) fake(XCB_KEY_PRESS, k);
        flush();
    };

    const std::optional<Location> shiftKey = find(keysym::Shift_L);
    bool borrowedAny = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto sym = keysym::forCodePoint(text[i]);
        if (!sym) continue;
        std::optional<std::uint8_t> keycode;
        for (auto& [kc, b] : borrowed_) {
            if (b.sym == *sym) {
                keycode = kc;
                use(b);
            }
        }
        if (!keycode) {
            const auto loc = find(*sym);
            // A shifted symbol gets shift around its own tap, since the modifiers were let go
            // above. Without a Shift_L key it is borrowed instead, because a borrowed key needs no
            // shift.
            if (loc && loc->level == 0) {
                keycode = loc->keycode;
            } else if (loc && shiftKey) {
                fake(XCB_KEY_PRESS, shiftKey->keycode);
                tap(loc->keycode);
                fake(XCB_KEY_RELEASE, shiftKey->keycode);
                continue;
            }
        }
        if (!keycode) {
            std::uint8_t kc = 0;
            const Borrow r = borrow(*sym, kc);
            if (r == Borrow::impossible) continue;
            if (r == Borrow::mustPause) {
                // Modifiers are back in place during the pause, and the retry reads their state
                // afresh. Character i is still unsent, so "abc" stopped at 1 resumes with "bc".
                putBack();
                pause([this, rest = text.substr(i)] { typeNow(rest); });
                return;
            }
            keycode = kc;
        }
        borrowedAny = borrowedAny || borrowed_.count(*keycode);
        tap(*keycode);
    }
    putBack();
    if (borrowedAny) scheduleRestore();
    armBurstEnd();
}

}  // namespace kv
