#include "HostCore/Streaming/InputInjector.h"

#include <gtest/gtest.h>

#include "HostCore/Core/Log.h"
#include "Platform/sim/SimInputEvents.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using platform::Point;
using platform::Rect;
using Button = InputInjector::MouseButton;
using Lines = std::vector<std::string>;

constexpr std::uint64_t kShift = 0x20000;
constexpr std::uint64_t kControl = 0x40000;

class InputInjectorTest : public ::testing::Test {
protected:
    InputInjectorTest() { injector.swapControlAndCommand = false; }

    // What was posted since the last call.
    Lines posted() {
        injector.flush();
        auto lines = sim.transcript();
        sim.clear();
        return lines;
    }

    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    platform::SimInputEvents sim;
    InputInjector injector{1, sim, clock, scheduler};
};

TEST_F(InputInjectorTest, AbsolutePositionsLandInsideTheDisplaysPicture) {
    sim.setDisplayBounds(1, Rect{100, 0, 1440, 1080});
    injector.setPicture(Rect{0.125, 0, 0.75, 1});  // a 4:3 display in a 16:9 stream
    injector.mouseMoveAbsolute(0, 540, 1920, 1080);
    injector.mouseMoveAbsolute(960, 0, 1920, 1080);
    injector.mouseMoveAbsolute(1920, 1080, 1920, 1080);
    injector.mouseMoveAbsolute(500, 500, 0, 1080);  // no reference width: nothing
    EXPECT_EQ(posted(), (Lines{
                            "mouseMoved to 100,540 delta 0,0",
                            "mouseMoved to 820,0 delta 0,0",
                            "mouseMoved to 1539,1079 delta 0,0",
                        }));

    // Relative motion cannot leave the display either.
    sim.setPointer(Point{110, 10});
    injector.mouseMoveRelative(-50, 5);
    injector.mouseMoveRelative(3000, 3000);
    EXPECT_EQ(posted(), (Lines{"mouseMoved to 100,15 delta -50,5", "mouseMoved to 1539,1079 delta 3000,3000"}));

    // Showing another display puts the pointer in its centre.
    sim.setDisplayBounds(2, Rect{1540, 0, 800, 600});
    injector.show(2, Rect{0, 0, 1, 1});
    EXPECT_EQ(injector.displayID(), 2u);
    EXPECT_EQ(posted(), Lines{"mouseMoved to 1940,300 delta 0,0"});
}

TEST_F(InputInjectorTest, ClicksAreCountedAndDragsFollowTheHeldButton) {
    int leftUps = 0;
    injector.onLeftMouseUp = [&] { ++leftUps; };
    sim.setPointer(Point{100, 100});
    injector.mouseButton(Button::left, true);
    injector.mouseButton(Button::left, false);
    injector.flush();
    sim.setPointer(Point{103, 97});  // 3 points away, within the interval
    clock.advance(200ms);
    injector.mouseButton(Button::left, true);
    injector.mouseMoveRelative(1, 0);
    injector.mouseButton(Button::left, false);
    injector.flush();
    sim.setPointer(Point{110, 97});  // 6 points away from the last press
    injector.mouseButton(Button::left, true);
    injector.mouseButton(Button::left, false);
    injector.flush();
    clock.advance(600ms);  // past the double-click interval
    injector.mouseButton(Button::left, true);
    EXPECT_EQ(posted(), (Lines{
                            "leftMouseDown at 100,100 click 1",
                            "leftMouseUp at 100,100 click 1",
                            "leftMouseDown at 103,97 click 2",
                            "leftMouseDragged to 104,97 delta 1,0 button 0",
                            "leftMouseUp at 104,97 click 2",
                            "leftMouseDown at 110,97 click 1",
                            "leftMouseUp at 110,97 click 1",
                            "leftMouseDown at 110,97 click 1",
                        }));
    EXPECT_EQ(leftUps, 3);
    injector.mouseButton(Button::left, false);

    injector.mouseButton(Button::right, true);
    injector.mouseMoveRelative(0, 1);
    injector.mouseButton(Button::right, false);
    injector.mouseButton(Button::x1, true);
    injector.mouseMoveRelative(0, 1);
    injector.mouseButton(Button::x1, false);
    injector.mouseButton(Button::x2, true);
    injector.mouseButton(Button::middle, true);
    EXPECT_EQ(posted(), (Lines{
                            "leftMouseUp at 110,97 click 1",
                            "rightMouseDown at 110,97 click 1",
                            "rightMouseDragged to 110,98 delta 0,1 button 1",
                            "rightMouseUp at 110,98 click 1",
                            "otherMouseDown at 110,98 button 3 click 1",
                            "otherMouseDragged to 110,99 delta 0,1 button 2",
                            "otherMouseUp at 110,99 button 3 click 1",
                            "otherMouseDown at 110,99 button 4 click 1",
                            "otherMouseDown at 110,99 button 2 click 1",
                        }));
    EXPECT_EQ(InputInjector::mouseButton(0), std::nullopt);
    EXPECT_EQ(InputInjector::mouseButton(6), std::nullopt);
    EXPECT_EQ(InputInjector::mouseButton(3), Button::right);
}

TEST_F(InputInjectorTest, AButtonThatCouldNotBePostedLeavesNoTrace) {
    sim.setPointer(Point{50, 50});
    injector.mouseButton(Button::left, true);
    injector.mouseButton(Button::left, false);
    injector.flush();
    sim.failNextPosts(1);
    injector.mouseButton(Button::left, true);  // not posted
    injector.mouseMoveRelative(1, 1);          // so not a drag
    injector.mouseMoveRelative(-1, -1);
    injector.mouseButton(Button::left, true);  // the second click of the first one
    EXPECT_EQ(posted(), (Lines{
                            "leftMouseDown at 50,50 click 1",
                            "leftMouseUp at 50,50 click 1",
                            "mouseMoved to 51,51 delta 1,1",
                            "mouseMoved to 50,50 delta -1,-1",
                            "leftMouseDown at 50,50 click 2",
                        }));
}

TEST_F(InputInjectorTest, ScrollAmountsBecomeRoundedPixels) {
    struct Case {
        int dy, dx;
        const char* posted;
    };
    const Case cases[] = {
        {120, 0, "scrollWheel 40,0,0"}, {0, 120, "scrollWheel 0,-40,0"}, {1, 0, "scrollWheel 0,0,0"},
        {2, 0, "scrollWheel 1,0,0"},    {-2, 0, "scrollWheel -1,0,0"},   {-360, -60, "scrollWheel -120,20,0"},
    };
    for (const auto& c : cases) {
        injector.scroll(c.dy, c.dx);
        EXPECT_EQ(posted(), Lines{c.posted}) << c.dy << "," << c.dx;
    }
}

TEST_F(InputInjectorTest, ControlAndCommandSwap) {
    injector.swapControlAndCommand = true;
    std::vector<std::uint64_t> hookFlags;
    injector.onKeyDown = [&](std::uint16_t, std::uint64_t flags) { hookFlags.push_back(flags); };

    // The laptop's Control key reaches the Mac as Command.
    injector.key(59, true, kControl);
    injector.key(8, true, kControl);
    injector.key(8, false, kControl);
    injector.key(59, false, std::nullopt);
    // Control+C without the modifier key's own event: Command is pressed and
    // released around the letter.
    injector.key(8, true, kControl);
    injector.key(8, false, std::nullopt);
    // The right-hand keys swap too.
    injector.key(62, true, std::nullopt);
    injector.key(62, false, std::nullopt);
    injector.key(54, true, std::nullopt);
    injector.key(54, false, std::nullopt);
    EXPECT_EQ(posted(), (Lines{
                            "flagsChanged 55 flags 0x100000",
                            "keyDown 8 flags 0x100000",
                            "keyUp 8 flags 0x100000",
                            "flagsChanged 55",
                            "flagsChanged 55 flags 0x100000",
                            "keyDown 8 flags 0x100000",
                            "flagsChanged 55",
                            "keyUp 8",
                            "flagsChanged 54 flags 0x100000",
                            "flagsChanged 54",
                            "flagsChanged 62 flags 0x40000",
                            "flagsChanged 62",
                        }));
    EXPECT_EQ(hookFlags, (std::vector<std::uint64_t>{0x100000, 0x100000}));

    // Without the swap, and with a modifier the client no longer holds.
    injector.swapControlAndCommand = false;
    injector.key(56, true, std::nullopt);
    injector.key(59, true, std::nullopt);
    injector.key(0, true, kControl);  // Shift is not held on the laptop any more
    injector.key(0, false, std::nullopt);
    EXPECT_EQ(posted(), (Lines{
                            "flagsChanged 56 flags 0x20000",
                            "flagsChanged 59 flags 0x60000",
                            "flagsChanged 56 flags 0x40000",
                            "keyDown 0 flags 0x40000",
                            "keyUp 0 flags 0x40000",
                        }));
    // Caps Lock is an ordinary key.
    injector.key(57, true, std::nullopt);
    injector.key(57, false, std::nullopt);
    EXPECT_EQ(posted(), (Lines{"keyDown 57 flags 0x40000", "keyUp 57 flags 0x40000"}));
}

TEST_F(InputInjectorTest, HeldKeysRepeatOnTheHost) {
    sim.setKeyRepeat(0.3s, 0.005s);  // the interval is raised to 15 ms
    injector.key(0, true, std::nullopt);
    injector.key(0, true, std::nullopt);  // the client's own repeat: dropped
    injector.flush();
    clock.advance(299ms);
    EXPECT_EQ(posted(), Lines{"keyDown 0"});
    clock.advance(1ms);
    injector.flush();
    clock.advance(15ms);
    injector.flush();
    clock.advance(15ms);
    EXPECT_EQ(posted(), (Lines{"keyDown 0 repeat", "keyDown 0 repeat", "keyDown 0 repeat"}));

    // A second key takes the repeat over; releasing the first does not stop it.
    injector.key(1, true, std::nullopt);
    injector.key(0, false, std::nullopt);
    injector.flush();
    clock.advance(300ms);
    EXPECT_EQ(posted(), (Lines{"keyDown 1", "keyUp 0", "keyDown 1 repeat"}));
    injector.key(1, false, std::nullopt);
    injector.flush();
    clock.advance(1s);
    EXPECT_EQ(posted(), Lines{"keyUp 1"});
    EXPECT_EQ(scheduler.pending(), 0u);

    // The delay is at least 0.15 s.
    sim.setKeyRepeat(0.01s, 0.05s);
    injector.key(2, true, std::nullopt);
    injector.flush();
    clock.advance(149ms);
    EXPECT_EQ(posted(), Lines{"keyDown 2"});
    clock.advance(1ms);
    EXPECT_EQ(posted(), Lines{"keyDown 2 repeat"});
}

TEST_F(InputInjectorTest, ReleaseAllLetsGoOfEverything) {
    injector.key(55, true, std::nullopt);
    injector.key(54, true, std::nullopt);
    injector.key(56, true, std::nullopt);
    injector.key(12, true, std::nullopt);
    injector.mouseButton(Button::left, true);
    injector.mouseButton(Button::x2, true);
    injector.flush();
    sim.clear();
    injector.releaseAll();
    EXPECT_EQ(posted(), (Lines{
                            "leftMouseUp at 960,540 click 0",
                            "otherMouseUp at 960,540 button 4 click 0",
                            "keyUp 12",
                            "flagsChanged 55 flags 0x20000",
                            "flagsChanged 56",
                        }));
    // Nothing is held any more: no repeat, no flags, no drag.
    clock.advance(2s);
    injector.mouseMoveRelative(1, 0);
    injector.key(0, true, std::nullopt);
    EXPECT_EQ(posted(), (Lines{"mouseMoved to 961,540 delta 1,0", "keyDown 0"}));
    injector.releaseAll();
    EXPECT_EQ(posted(), Lines{"keyUp 0"});
}

TEST_F(InputInjectorTest, TextMediaKeysAndLockScreenCharacters) {
    injector.type(std::string(45, 'x'));
    auto events = (injector.flush(), sim.events());
    sim.clear();
    ASSERT_EQ(events.size(), 6u);
    const std::size_t sizes[] = {20, 20, 20, 20, 5, 5};
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].type, i % 2 ? platform::EventType::keyUp : platform::EventType::keyDown);
        EXPECT_EQ(events[i].text.size(), sizes[i]);
        EXPECT_EQ(events[i].flags, 0u);
        EXPECT_TRUE(events[i].textOnly);
    }
    // A surrogate pair stays in one chunk.
    injector.type(std::string(19, 'a') + "\xF0\x9F\x98\x80" + "b");
    EXPECT_EQ(posted(), (Lines{
                            "keyDown \"" + std::string(19, 'a') + "\"",
                            "keyUp \"" + std::string(19, 'a') + "\"",
                            "keyDown \"\xF0\x9F\x98\x80"
                            "b\"",
                            "keyUp \"\xF0\x9F\x98\x80"
                            "b\"",
                        }));

    injector.mediaKey(7, true);
    injector.mediaKey(7, false);
    EXPECT_EQ(posted(), (Lines{"systemDefined subtype 8 data1 0x70a00 data2 -1 flags 0xa00",
                               "systemDefined subtype 8 data1 0x70b00 data2 -1 flags 0xb00"}));

    Log::Capture log;
    injector.setLockScreenTyping([](std::uint16_t key, std::uint64_t flags) -> std::optional<std::u16string> {
        if (key != 0) return std::nullopt;
        return flags & kShift ? u"A" : u"a";
    });
    injector.key(56, true, std::nullopt);
    injector.key(0, true, std::nullopt);
    injector.key(0, false, std::nullopt);
    injector.key(1, true, std::nullopt);
    injector.key(1, false, std::nullopt);
    injector.key(56, false, std::nullopt);
    injector.key(0, true, std::nullopt);
    injector.key(0, false, std::nullopt);
    EXPECT_EQ(posted(), (Lines{
                            "flagsChanged 56 flags 0x20000",
                            "keyDown 0 \"A\" flags 0x20000",
                            "keyUp 0 \"A\" flags 0x20000",
                            "keyDown 1 flags 0x20000",
                            "keyUp 1 flags 0x20000",
                            "flagsChanged 56",
                            "keyDown 0 \"a\"",
                            "keyUp 0 \"a\"",
                        }));
    injector.setLockScreenTyping(nullptr);
    injector.setLockScreenTyping(nullptr);
    injector.flush();
    EXPECT_EQ(log.count("[input]"), 1u);
    EXPECT_TRUE(log.contains("info [input] 2 keys went to the lock screen with their characters"));
}

}  // namespace
}  // namespace tolvane
