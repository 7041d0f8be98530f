#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/input/keysyms.h"
#include "platform/input/x11_input_device.h"
#include "platform/input/x11_modifiers.h"
#include "platform/input/x_recorder.h"
#include "support/command.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using test::waitUntil;
using test::XRecorder;
using ::testing::ElementsAre;

using test::run;

// Whether any key of the server's current mapping carries the keysym.
bool mappingHas(xcb_connection_t* c, KeySym sym) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* r = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, std::uint8_t(count)), nullptr);
    const xcb_keysym_t* s = xcb_get_keyboard_mapping_keysyms(r);
    bool found = false;
    for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(r); ++i) found |= s[i] == sym;
    std::free(r);
    return found;
}

std::uint16_t modifierState(xcb_connection_t* c) {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* r = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
    const std::uint16_t mask = r ? r->mask : 0;
    std::free(r);
    return mask;
}

class X11InputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = X11InputDevice::open(scheduler.mainQueue());
        ASSERT_TRUE(opened.ok());
        device = std::move(*opened);
    }
    // Types and waits for the recorder to have read it all.
    void expectText(XRecorder& rec, const std::u32string& want) {
        EXPECT_TRUE(waitUntil([&] {
            rec.pump();
            return rec.text.size() >= want.size();
        }));
        EXPECT_TRUE(rec.text == want) << "got " << rec.text.size() << " characters";
    }

    test::VirtualScheduler scheduler;
    std::unique_ptr<X11InputDevice> device;
};

TEST_F(X11InputTest, MovesThePointerWhereAsked) {
    device->movePointer({123, 456});
    EXPECT_EQ(device->pointerPosition(), (RootPoint{123, 456}));
    EXPECT_EQ(run("xdotool getmouselocation").rfind("x:123 y:456 ", 0), 0u);
    device->movePointer({5000, -20});  // the server keeps the pointer on the screen
    EXPECT_EQ(device->pointerPosition(), (RootPoint{1919, 0}));
}

TEST_F(X11InputTest, ButtonsReachTheWindowUnderThePointer) {
    XRecorder rec(50, 60, 300, 200, "registratore");
    ASSERT_TRUE(rec.shown());
    const auto [ox, oy] = rec.origin();
    device->movePointer({ox + 10, oy + 20});
    for (unsigned n : {1u, 3u, 2u, 4u, 5u, 6u, 7u, 9u}) {
        device->button(n, true);
        device->button(n, false);
    }
    // The window manager grabs buttons 1 to 3 to focus on a click and lets each through when it
    // gets to it.
    ASSERT_TRUE(waitUntil(
        [&] {
            rec.pump();
            return rec.ofType(XCB_BUTTON_RELEASE).size() >= 7;
        },
        std::chrono::seconds(30)));
    std::vector<int> buttons;
    for (const auto& e : rec.ofType(XCB_BUTTON_PRESS)) {
        buttons.push_back(e.detail);
        EXPECT_EQ(e.rootX, ox + 10);
        EXPECT_EQ(e.rootY, oy + 20);
    }
    EXPECT_THAT(buttons, ElementsAre(1, 3, 2, 4, 5, 6, 7));  // 9 is not a button here
}

TEST_F(X11InputTest, TypesCharactersTheKeyboardLacksOnSpareKeys) {
    XRecorder rec(50, 60, 300, 200, "registratore");
    ASSERT_TRUE(rec.focus());
    device->type(U"Ciao \u00e8 \u65e5\u672c\n");
    expectText(rec, U"Ciao \u00e8 \u65e5\u672c\n");

    // The borrowed keys keep their symbols through the pause, then are emptied again.
    device->pointerPosition();  // the server has carried out the device's requests
    EXPECT_TRUE(mappingHas(rec.connection(), 0x10065e5));
    EXPECT_EQ(device->borrowedKeyCount(), 3u);
    scheduler.advance(X11InputDevice::kBorrowHold - std::chrono::milliseconds(1));
    EXPECT_EQ(device->borrowedKeyCount(), 3u);
    scheduler.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(device->borrowedKeyCount(), 0u);
    device->pointerPosition();
    EXPECT_FALSE(mappingHas(rec.connection(), 0x10065e5));
    EXPECT_FALSE(mappingHas(rec.connection(), 0xe8));
}

TEST_F(X11InputTest, MoreMissingCharactersThanSpareKeysWaitForClientsToReadThem) {
    XRecorder rec(50, 60, 300, 200, "registratore");
    ASSERT_TRUE(rec.focus());
    std::u32string text;
    for (char32_t c = 0x4e00; c < 0x4e00 + 24; ++c) text += c;  // more than Xvfb's 19 spares
    device->type(text);
    device->key('x', true);  // input after the text waits its turn
    device->key('x', false);
    // A client that keeps up reads each burst while the device waits before re-using keys.
    int pauses = 0;
    for (; device->isPaused() && pauses < 20; ++pauses) {
        device->pointerPosition();
        rec.sync();
        scheduler.advance(X11InputDevice::kRemapPause);
    }
    EXPECT_GE(pauses, 1);
    EXPECT_FALSE(device->isPaused());
    device->pointerPosition();
    rec.sync();
    EXPECT_TRUE(rec.text == text + U"x") << rec.text.size();
}

TEST_F(X11InputTest, LongTextGoesOutInBoundedChunksAheadOfLaterInput) {
    XRecorder rec(50, 60, 300, 200, "registratore");
    ASSERT_TRUE(rec.focus());
    std::u32string text;
    for (int i = 0; i < 1000; ++i) text += U"abcdefghij"[i % 10];
    device->type(text);
    device->key('x', true);
    device->key('x', false);
    device->pointerPosition();
    rec.sync();
    EXPECT_EQ(rec.text.size(), X11InputDevice::kTypeChunk) << "one chunk per task";
    EXPECT_TRUE(device->isPaused());
    for (int tasks = 0; device->isPaused() && tasks < 10; ++tasks)
        scheduler.advance(std::chrono::milliseconds(0));
    device->pointerPosition();
    rec.sync();
    EXPECT_TRUE(rec.text == text + U"x") << rec.text.size();
}

TEST_F(X11InputTest, TextComesOutExactWhateverModifiersAreDown) {
    XRecorder rec(50, 60, 300, 200, "registratore");
    ASSERT_TRUE(rec.focus());
    // The device's requests travel on its own connection; a round trip there makes sure the
    // server has carried them out before the state is read on another.
    auto state = [&] {
        device->pointerPosition();
        return modifierState(rec.connection());
    };
    device->key(keysym::Shift_L, true);
    device->type(U"aB1!");
    EXPECT_TRUE(state() & XCB_MOD_MASK_SHIFT);  // held again after
    device->key(keysym::Shift_L, false);
    expectText(rec, U"aB1!");

    rec.clear();
    device->key(keysym::Caps_Lock, true);
    device->key(keysym::Caps_Lock, false);
    ASSERT_TRUE(state() & XCB_MOD_MASK_LOCK);
    device->type(U"aB");
    EXPECT_TRUE(state() & XCB_MOD_MASK_LOCK);  // back on after
    expectText(rec, U"aB");
    device->key(keysym::Caps_Lock, true);
    device->key(keysym::Caps_Lock, false);
    EXPECT_FALSE(state() & XCB_MOD_MASK_LOCK);
}

TEST_F(X11InputTest, KeysBySymbolKeepABorrowedKeyWhileHeld) {
    XRecorder rec(50, 60, 300, 200, "registratore");
    ASSERT_TRUE(rec.focus());
    EXPECT_TRUE(device->key('x', true));
    EXPECT_TRUE(device->key('x', false));
    const KeySym zhe = 0x1000416;
    EXPECT_TRUE(device->key(zhe, true));
    scheduler.advance(X11InputDevice::kBorrowHold * 2);
    EXPECT_EQ(device->borrowedKeyCount(), 1u);  // still down
    EXPECT_TRUE(device->key(zhe, false));
    expectText(rec, U"x\u0416");
    scheduler.advance(X11InputDevice::kBorrowHold);
    EXPECT_EQ(device->borrowedKeyCount(), 0u);
}

// Whatever X modifier bit the keymap gives Alt and Super, the reader names them.
TEST_F(X11InputTest, ModifierReaderNamesTheHeldModifiers) {
    auto reader = X11ModifierReader::open();
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->read(), ModifierKeys{});
    const struct {
        KeySym key;
        ModifierKeys held;
    } cases[] = {
        {keysym::Shift_L, {.shift = true}},
        {keysym::Control_R, {.control = true}},
        {keysym::Alt_L, {.alt = true}},
        {keysym::Super_L, {.super = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_TRUE(device->key(c.key, true));
        EXPECT_TRUE(waitUntil([&] { return reader->read() == c.held; }));
        ASSERT_TRUE(device->key(c.key, false));
        EXPECT_TRUE(waitUntil([&] { return reader->read() == ModifierKeys{}; }));
    }
    ASSERT_TRUE(device->key(keysym::Shift_L, true));
    ASSERT_TRUE(device->key(keysym::Super_L, true));
    EXPECT_TRUE(
        waitUntil([&] { return reader->read() == ModifierKeys{.shift = true, .super = true}; }));
    device->key(keysym::Super_L, false);
    device->key(keysym::Shift_L, false);
}

}  // namespace
}  // namespace kv
