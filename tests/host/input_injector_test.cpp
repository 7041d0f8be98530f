/*
 * Feeds input events to an InputInjector and compares the pointer, button, key and typing calls
 * that come out with expected lists. One FakeDesktop serves as both the input device and the
 * window system and logs calls as lines of text; take() returns the lines so far and empties the
 * log, so a check covers only what happened since the last one. Time comes from a virtual
 * scheduler that the tests advance by hand, which makes the click, scroll and pointer timeouts
 * exact.
 */
#include "host/input_injector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/fake_desktop.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::FakeDesktop;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class InjectorTest : public ::testing::Test {
  protected:
    InjectorTest() {
        // The frame spans x 100 to 900 and y 50 to 650. The expected coordinates below follow from
        // it unless a test sets another provider.
        injector.setFrameProvider([] { return Rect{100, 50, 800, 600}; });
    }
    void handle(const InputEvent& e) { ASSERT_TRUE(injector.handle(e).ok()); }

    test::VirtualScheduler scheduler;
    FakeDesktop desk;
    InputInjector injector{desk, desk, scheduler.clock()};
};

TEST_F(InjectorTest, MoveToMapsFractionsOfTheFrameWithoutClamping) {
    handle(input::MoveTo{0.5, 0.5});
    handle(input::MoveTo{1.2, 0});
    handle(input::MoveTo{0, 1});
    // 1.2 of the width gives 100 + 960 = 1060, which lies outside the frame and is kept. A
    // fraction of 1 gives y = 650, one past the last row that MoveBy allows.
    EXPECT_THAT(desk.take(), ElementsAre("move 500,350", "move 1060,50", "move 100,650"));
}

TEST_F(InjectorTest, MoveByClampsToTheFrame) {
    handle(input::MoveTo{0.5, 0.5});
    handle(input::MoveBy{1, 0.1});   // far side: maxX - 1
    handle(input::MoveBy{-2, -2});   // near side: minX, minY
    handle(input::MoveBy{0.25, 2});  // maxY - 1
    // The first step would reach x = 500 + 800 = 1300 and stops at 899, while y moves by 60 to
    // 410. The last one adds 200 to x = 100, and y stops at 649.
    EXPECT_THAT(desk.take(),
                ElementsAre("move 500,350", "move 899,410", "move 100,50", "move 300,649"));
}

TEST_F(InjectorTest, MoveByStartsFromTheRealPointerOnceTheLastMoveIsOld) {
    handle(input::MoveTo{0.5, 0.5});
    desk.pointer = RootPoint{200, 200};  // someone at the machine moved the mouse
    // 400 ms after its last move the injector still counts from its own 500 and adds 80. That move
    // restarts the wait, so the second advance is measured from it: after 600 ms the real pointer
    // at 200 is the start, giving 280.
    scheduler.advance(400ms);
    handle(input::MoveBy{0.1, 0});  // still from where the injector put it
    scheduler.advance(600ms);
    desk.pointer = RootPoint{200, 200};
    handle(input::MoveBy{0.1, 0});
    EXPECT_THAT(desk.take(), ElementsAre("move 500,350", "move 580,350", "move 280,200"));
}

TEST_F(InjectorTest, DefaultFrameIsThePrimaryMonitor) {
    injector.setFrameProvider({});
    // The primary monitor is second in the list, so taking the first one would give 500,400
    // instead of 2000,500.
    desk.monitorList = {Monitor{{0, 0, 1000, 800}, false}, Monitor{{1000, 0, 2000, 1000}, true}};
    handle(input::MoveTo{0.5, 0.5});
    // A provider that returns nonsense falls back to the same.
    injector.setFrameProvider([] { return Rect{0, 0, std::nan(""), 10}; });
    handle(input::MoveTo{0, 0});
    EXPECT_THAT(desk.take(), ElementsAre("move 2000,500", "move 1000,0"));
}

TEST_F(InjectorTest, RefusesUnsafeValuesBeforeDoingAnything) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each case holds a single bad value. Infinity is beyond the range too but is reported as
    // notFinite, so that refusal takes precedence. The last two numbers of a Scroll are its
    // sideways and vertical notches, which are checked as well: -101 is refused even with a
    // distance of zero.
    const struct {
        InputEvent event;
        InputRefusal refusal;
    } cases[] = {
        {input::MoveTo{nan, 0}, InputRefusal::notFinite},
        {input::MoveTo{0, inf}, InputRefusal::notFinite},
        {input::MoveTo{10.5, 0}, InputRefusal::outOfRange},
        {input::MoveBy{-inf, 0}, InputRefusal::notFinite},
        {input::MoveBy{0, -11}, InputRefusal::outOfRange},
        {input::Scroll{0, 1e9}, InputRefusal::outOfRange},
        {input::Scroll{nan, 0}, InputRefusal::notFinite},
        {input::Scroll{0, 0, std::nullopt, nan}, InputRefusal::notFinite},
        {input::Scroll{0, 0, -101, 0}, InputRefusal::outOfRange},
        {input::Magnify{inf, GesturePhase::changed}, InputRefusal::notFinite},
        {input::Magnify{-1e6, GesturePhase::changed}, InputRefusal::outOfRange},
    };
    for (const auto& c : cases) {
        auto r = injector.handle(c.event);
        ASSERT_FALSE(r.ok()) << caseName(c.event);
        EXPECT_EQ(r.error(), c.refusal) << caseName(c.event);
    }
    EXPECT_THAT(desk.log, IsEmpty());
    // The limits themselves pass, and text of any length is typed whole: only the frame limit
    // bounds it.
    handle(input::MoveTo{-10, 10});
    std::string longText;
    // Each character takes two bytes, so 10,000 bytes must come out as one type call.
    for (int i = 0; i < 5000; ++i) longText += "\xc3\xa8";
    handle(input::Text{longText, {}});
    ASSERT_EQ(desk.log.size(), 2u);
    EXPECT_EQ(desk.log.back(), "type " + longText);
}

TEST_F(InjectorTest, ClickCountFollowsTimeDistanceAndButton) {
    handle(input::MoveTo{0.5, 0.5});
    std::vector<std::int64_t> counts;
    auto click = [&](MouseButton b) {
        handle(input::Click{b});
        counts.push_back(injector.clickCount());
    };
    click(MouseButton::left);  // the very first click is a single one
    scheduler.advance(200ms);
    click(MouseButton::left);
    scheduler.advance(200ms);
    click(MouseButton::left);
    scheduler.advance(200ms);
    click(MouseButton::left);  // no upper limit
    scheduler.advance(100ms);
    handle(input::MoveBy{10.0 / 800, 0});  // 10 points away
    click(MouseButton::left);
    scheduler.advance(100ms);
    click(MouseButton::right);
    scheduler.advance(100ms);
    click(MouseButton::right);
    scheduler.advance(100ms);
    handle(input::ResetClickCount{});
    click(MouseButton::left);
    scheduler.advance(400ms);  // the interval is exclusive
    click(MouseButton::left);
    EXPECT_THAT(counts, ElementsAre(1, 2, 3, 4, 1, 1, 1, 1, 1));
}

TEST_F(InjectorTest, ButtonEventsHoldAndCount) {
    handle(input::Button{MouseButton::left, true});
    EXPECT_TRUE(injector.isHeld(MouseButton::left));
    handle(input::MoveTo{0.5, 0.5});  // a drag: the button stays down
    handle(input::Button{MouseButton::left, false});
    // The first press was made before the pointer moved to 500,350. The second comes soon enough
    // but still counts as 1, because distance is measured from press to press and not from the
    // release.
    scheduler.advance(100ms);
    handle(input::Button{MouseButton::left, true});
    EXPECT_EQ(injector.clickCount(), 1);  // far from the first press
    handle(input::Button{MouseButton::left, false});
    handle(input::Click{MouseButton::middle});
    handle(input::Click{MouseButton::right});
    EXPECT_FALSE(injector.isHeld(MouseButton::left));
    EXPECT_THAT(desk.take(), ElementsAre("button 1 down", "move 500,350", "button 1 up",
                                         "button 1 down", "button 1 up", "button 2 down",
                                         "button 2 up", "button 3 down", "button 3 up"));
}

TEST_F(InjectorTest, ScrollAccumulatesPixelsIntoWheelClicks) {
    // One wheel click stands for 50 px, and a fraction is first turned into pixels: 0.1 * 600 = 60
    // vertically, 0.25 * 800 = 200 sideways. The remainder carries over to the next event in the
    // same direction. X buttons 4, 5, 6 and 7 are wheel up, down, left and right.
    handle(input::Scroll{0, 0.1});  // 60 px up: one click, 10 left over
    EXPECT_THAT(desk.take(), ElementsAre("button 4 down", "button 4 up"));
    handle(input::Scroll{0, 0.1});  // 70: one click, 20 left over
    EXPECT_EQ(desk.take().size(), 2u);
    handle(input::Scroll{0, -0.05});  // reversing drops the 20; -30 left over
    EXPECT_THAT(desk.take(), IsEmpty());
    handle(input::Scroll{0, -0.05});  // -60: one click down
    EXPECT_THAT(desk.take(), ElementsAre("button 5 down", "button 5 up"));
    handle(input::Scroll{0.25, 0});  // 200 px left: four clicks
    std::vector<std::string> four;
    for (int i = 0; i < 4; ++i) four.insert(four.end(), {"button 6 down", "button 6 up"});
    EXPECT_EQ(desk.take(), four);
    handle(input::Scroll{-0.0625, 0});  // 50 px right
    EXPECT_THAT(desk.take(), ElementsAre("button 7 down", "button 7 up"));

    handle(input::Scroll{0, 0.05});
    scheduler.advance(2s);  // a leftover is not kept across a pause
    // 30 + 30 would make 60 px, and so a click, if the leftover had survived the two seconds.
    handle(input::Scroll{0, 0.05});
    EXPECT_THAT(desk.take(), IsEmpty());
}

// A wheel's notch is one wheel click whatever the distance beside it, as on the client's own
// desktop; fine wheels' fractions add up to whole clicks.
TEST_F(InjectorTest, WheelNotchesAreWheelClicks) {
    // The cases share one injector and their order matters: the half notch leaves 0.5 behind,
    // which the next case completes. When notches are given the distance does not count: 5 * 600 =
    // 3000 px would be 60 clicks, but three notches give three.
    const struct {
        const char* name;
        input::Scroll scroll;
        std::vector<std::string> clicks;  // the buttons pressed and released, in order
    } cases[] = {
        {"one notch up, 16 px drawn", {0, 16.0 / 600, 0, 1}, {"4"}},
        {"five notches down", {0, -80.0 / 600, 0, -5}, {"5", "5", "5", "5", "5"}},
        {"half a notch", {0, 8.0 / 600, 0, 0.5}, {}},
        {"the other half", {0, 8.0 / 600, 0, 0.5}, {"4"}},
        {"sideways, one key written", {16.0 / 800, 0, 1, std::nullopt}, {"6"}},
        {"a tiny distance with a whole notch", {0, -1e-6, 0, -1}, {"5"}},
        {"three notches, a huge distance", {0, 5, 0, 3}, {"4", "4", "4"}},
    };
    for (const auto& c : cases) {
        handle(c.scroll);
        std::vector<std::string> want;
        for (const auto& b : c.clicks)
            want.insert(want.end(), {"button " + b + " down", "button " + b + " up"});
        EXPECT_EQ(desk.take(), want) << c.name;
    }
}

TEST_F(InjectorTest, TextWithoutModifiersIsTypedAsItIs) {
    // The flag, made of two code points, and the e with a combining accent pass through unchanged.
    // The carriage return and newline pair becomes a single newline, so that one line break is
    // typed.
    handle(input::Text{"Ciao \xc3\xa8 \xf0\x9f\x87\xae\xf0\x9f\x87\xb9 e\xcc\x81\r\nfine", {}});
    EXPECT_THAT(desk.take(), ElementsAre("type Ciao \xc3\xa8 \xf0\x9f\x87\xae\xf0\x9f\x87\xb9 "
                                         "e\xcc\x81\nfine"));
    handle(input::Text{"", {}});
    EXPECT_THAT(desk.take(), IsEmpty());
}

TEST_F(InjectorTest, TextWithModifiersPressesUsKeysLowercased) {
    handle(input::Text{"A", {KeyModifier::command}});
    EXPECT_THAT(desk.take(),
                ElementsAre("key Super_L down", "key a down", "key a up", "key Super_L up"));
    // Shifted punctuation, accented letters and composed characters have no key of their own.
    handle(
        input::Text{"!\xc3\xa9"
                    "e\xcc\x81",
                    {KeyModifier::shift}});
    EXPECT_THAT(desk.take(), IsEmpty());
    // Control is listed twice but pressed once. Alt goes down before Control although Control was
    // given first, and the two come up in reverse order after both characters.
    handle(input::Text{"Z1", {KeyModifier::control, KeyModifier::option, KeyModifier::control}});
    EXPECT_THAT(desk.take(),
                ElementsAre("key Alt_L down", "key Control_L down", "key z down", "key z up",
                            "key 1 down", "key 1 up", "key Control_L up", "key Alt_L up"));
}

TEST_F(InjectorTest, SpecialKeysCarryExactlyTheirModifiers) {
    handle(input::Key{SpecialKey::pageDown, {KeyModifier::shift, KeyModifier::command}});
    EXPECT_THAT(desk.take(), ElementsAre("key Super_L down", "key Shift_L down", "key Next down",
                                         "key Next up", "key Shift_L up", "key Super_L up"));
    // A held shift that the key does not ask for is let go around it; a held command that it
    // asks for is not pressed a second time.
    handle(input::RawKey{60, true});
    handle(input::RawKey{55, true});
    // The right Shift and left Super keys are now down. Emptying the log lets the next check show
    // just what the Return key causes. Shift has to go down again afterwards because it still
    // counts as held.
    desk.take();
    handle(input::Key{SpecialKey::returnKey, {KeyModifier::command}});
    EXPECT_THAT(desk.take(), ElementsAre("key Shift_R up", "key Return down", "key Return up",
                                         "key Shift_R down"));
}

TEST_F(InjectorTest, RawKeysTrackHeldKeysAndCapsLock) {
    handle(input::RawKey{55, true});
    handle(input::RawKey{55, false});
    handle(input::RawKey{57, true});
    EXPECT_TRUE(injector.capsLock());
    handle(input::RawKey{57, false});
    EXPECT_TRUE(injector.capsLock());  // the release does not toggle
    handle(input::RawKey{57, true});
    handle(input::RawKey{57, false});
    EXPECT_FALSE(injector.capsLock());
    // handle succeeds even for codes without an X key: nothing is pressed and nothing is recorded
    // as held, so there is nothing to release later.
    handle(input::RawKey{63, true});   // fn: no X counterpart
    handle(input::RawKey{200, true});  // no such key
    EXPECT_THAT(injector.heldKeys(), IsEmpty());
    EXPECT_THAT(desk.take(),
                ElementsAre("key Super_L down", "key Super_L up", "key Caps_Lock down",
                            "key Caps_Lock up", "key Caps_Lock down", "key Caps_Lock up"));
}

TEST_F(InjectorTest, ReleaseAllLetsGoOfEverythingHeld) {
    handle(input::Button{MouseButton::left, true});
    handle(input::Button{MouseButton::middle, true});
    handle(input::RawKey{56, true});
    handle(input::RawKey{0, true});
    handle(input::RawKey{57, true});
    desk.take();
    injector.releaseAll();
    // Buttons come up first, then the keys, here in key code order 0, 56, 57 and not in the order
    // they were pressed.
    EXPECT_THAT(desk.take(), ElementsAre("button 1 up", "button 2 up", "key a up", "key Shift_L up",
                                         "key Caps_Lock up"));
    EXPECT_THAT(injector.heldKeys(), IsEmpty());
    EXPECT_FALSE(injector.isHeld(MouseButton::left));
    EXPECT_TRUE(injector.capsLock());
    injector.releaseAll();
    EXPECT_THAT(desk.take(), IsEmpty());
}

TEST_F(InjectorTest, KeyboardInputForAProcessActivatesItsWindowFirst) {
    desk.addWindow(1, {.pid = 10});
    desk.addWindow(2, {.pid = 20});
    desk.addWindow(3, {.pid = 20, .onScreen = false});  // topmost, but minimised
    desk.active = 1;
    injector.setKeyboardPid(20);
    // Pointer events go out without activating a window. The first keyboard event activates window
    // 2, since 3 is hidden and 1 belongs to another process.
    handle(input::MoveTo{0, 0});
    handle(input::Click{MouseButton::left});
    handle(input::Text{"x", {}});
    handle(input::Key{SpecialKey::tab, {}});  // now the active window is the process's own
    EXPECT_THAT(desk.take(), ElementsAre("move 100,50", "button 1 down", "button 1 up",
                                         "activate 2", "type x", "key Tab down", "key Tab up"));
    // Window 1 has the focus again, so the key press must activate window 2 once more. After the
    // process id is cleared, the release goes out with no activation although window 1 is active.
    desk.active = 1;
    injector.releaseAll();
    handle(input::RawKey{0, true});
    injector.setKeyboardPid(std::nullopt);
    desk.active = 1;
    handle(input::RawKey{0, false});
    EXPECT_THAT(desk.take(), ElementsAre("activate 2", "key a down", "key a up"));
}

TEST_F(InjectorTest, MagnifyBecomesControlAndWheelClicks) {
    handle(input::Magnify{0, GesturePhase::began});
    // A wheel click stands for 0.1 of magnification, so this 0.05 is held back until the next one
    // completes it. Later, -0.25 gives two clicks and leaves -0.05. Control is pressed once around
    // the whole batch.
    handle(input::Magnify{0.05, GesturePhase::changed});
    EXPECT_THAT(desk.take(), IsEmpty());
    handle(input::Magnify{0.05, GesturePhase::changed});
    EXPECT_THAT(desk.take(), ElementsAre("key Control_L down", "button 4 down", "button 4 up",
                                         "key Control_L up"));
    handle(input::Magnify{-0.25, GesturePhase::changed});
    EXPECT_THAT(desk.take(), ElementsAre("key Control_L down", "button 5 down", "button 5 up",
                                         "button 5 down", "button 5 up", "key Control_L up"));
    handle(input::Magnify{0, GesturePhase::ended});  // drops the -0.05 left over
    handle(input::Magnify{0, GesturePhase::began});
    // Had the old -0.05 been kept, this would add up to -0.1 and give a click.
    handle(input::Magnify{-0.05, GesturePhase::changed});
    EXPECT_THAT(desk.take(), IsEmpty());
}

TEST_F(InjectorTest, DesktopGesturesStopAtTheEnds) {
    // The desktops are 0, 1 and 2, and the fake starts on 0. A switch past either end does not
    // wrap round and sends no request, so five gestures leave three lines.
    desk.desktops = 3;
    EXPECT_EQ(injector.perform(SystemGesture::previousSpace), GestureOutcome::nothingToDo);
    EXPECT_EQ(injector.perform(SystemGesture::nextSpace), GestureOutcome::performed);
    EXPECT_EQ(injector.perform(SystemGesture::nextSpace), GestureOutcome::performed);
    EXPECT_EQ(injector.perform(SystemGesture::nextSpace), GestureOutcome::nothingToDo);
    EXPECT_EQ(injector.perform(SystemGesture::previousSpace), GestureOutcome::performed);
    EXPECT_THAT(desk.take(), ElementsAre("desktop 1", "desktop 2", "desktop 1"));

    for (SystemGesture g :
         {SystemGesture::missionControl, SystemGesture::closeMissionControl,
          SystemGesture::showApps, SystemGesture::hideApps, SystemGesture::notificationCenter})
        EXPECT_EQ(injector.perform(g), GestureOutcome::unsupported);
    // With no desktop count the answer is unsupported and not nothingToDo, so a caller can tell
    // this state from being on the last desktop.
    desk.desktops.reset();  // no window manager
    EXPECT_EQ(injector.perform(SystemGesture::nextSpace), GestureOutcome::unsupported);
    EXPECT_THAT(desk.take(), IsEmpty());
}

}  // namespace
}  // namespace kv
