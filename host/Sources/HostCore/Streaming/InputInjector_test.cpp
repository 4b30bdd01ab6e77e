/*
 * Drives the injector against a simulated event sink and compares the sink's text transcript with
 * expected lines, covering pointer motion, clicks, scrolling, modifiers, repeat, release and text.
 * Calls only queue work on the injector's sequence, so posted() flushes before it reads the
 * transcript and then clears it, which lets a test check one stage at a time. Time is a manual
 * clock shared with the scheduler: click intervals and key repeat move on only when a test
 * advances it. A test therefore flushes before it changes the clock or the simulated pointer, or
 * queued work could see the later value.
 */
#include "HostCore/Streaming/InputInjector.h"

#include <gtest/gtest.h>

#include "Platform/sim/SimInputEvents.h"
#include "common/Log.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using platform::Point;
using platform::Rect;
using Button = InputInjector::MouseButton;
using Lines = std::vector<std::string>;

// The transcript prints the held flags in hex and leaves them out when they are zero; Shift
// together with Control reads 0x60000.
constexpr std::uint64_t kShift = 0x20000;
constexpr std::uint64_t kControl = 0x40000;
constexpr std::uint64_t kSuper = 0x100000;

// Client key codes.
constexpr std::uint8_t kA = 0x41, kC = 0x43, kD = 0x44, kQ = 0x51, kS = 0x53;
constexpr std::uint8_t kLeftShift = 0xA0, kLeftControl = 0xA2, kRightControl = 0xA3, kLeftWindows = 0x5B,
                       kRightWindows = 0x5C, kCapsLock = 0x14, kMute = 0xAD;

class InputInjectorTest : public ::testing::Test {
protected:
    // What was posted since the last call.
    Lines posted() {
        // Without this the transcript could lack events of calls that have already returned.
        injector.flush();
        auto lines = sim.transcript();
        sim.clear();
        return lines;
    }

    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    platform::SimInputEvents sim;
    // What the observer saw: left-button releases, and the flags of each
    // key-down it was told of.
    int leftUps = 0;
    std::vector<std::uint64_t> keyDownFlags;
    // Declared last because it refers to the clock, the scheduler and the simulator, and its
    // observer writes to the fields above. It is thus destroyed first, and its destructor waits
    // for posted work while they still exist.
    InputInjector injector{1, sim,
                           InputInjector::Observer{
                               .keyDown = [this](std::uint16_t, std::uint64_t flags) { keyDownFlags.push_back(flags); },
                               .leftMouseUp = [this] { ++leftUps; }},
                           clock, scheduler};
};

TEST_F(InputInjectorTest, AbsolutePositionsLandInsideTheDisplaysPicture) {
    sim.setDisplayBounds(1, Rect{100, 0, 1440, 1080});
    // In a 1920 wide stream this picture begins at 240 and is 1440 wide. Position 960 is (960 -
    // 240) / 1440 = 0.5 of the way across, so it lands at 100 + 720 = 820. Position 0 lies in the
    // left bar and is held to the edge at 100; 1920 lies in the right bar and is held to the last
    // pixel, 100 + 1440 - 1 = 1539.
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
    // 110 - 50 would be 60, left of the display, so the pointer stops at 100. Only the position is
    // confined: the event still carries the full delta of -50, as the next one carries 3000.
    injector.mouseMoveRelative(-50, 5);
    injector.mouseMoveRelative(3000, 3000);
    EXPECT_EQ(posted(), (Lines{"mouseMoved to 100,15 delta -50,5", "mouseMoved to 1539,1079 delta 3000,3000"}));

    // Showing another display puts the pointer in its centre.
    sim.setDisplayBounds(2, Rect{1540, 0, 800, 600});
    // The centre is 1540 + 800 / 2 = 1940 across and 600 / 2 = 300 down.
    injector.show(2, Rect{0, 0, 1, 1});
    // Checked before posted() flushes, so the new ID has to be visible as soon as show() returns,
    // whether or not the pointer has moved yet.
    EXPECT_EQ(injector.displayID(), 2u);
    EXPECT_EQ(posted(), Lines{"mouseMoved to 1940,300 delta 0,0"});
}

TEST_F(InputInjectorTest, ClicksAreCountedAndDragsFollowTheHeldButton) {
    sim.setPointer(Point{100, 100});
    injector.mouseButton(Button::left, true);
    injector.mouseButton(Button::left, false);
    // The press takes its position from the simulated pointer when it runs on the sequence, so it
    // has to run before the pointer is set elsewhere.
    injector.flush();
    sim.setPointer(Point{103, 97});  // 3 points away, within the interval
    clock.advance(200ms);
    injector.mouseButton(Button::left, true);
    injector.mouseMoveRelative(1, 0);
    injector.mouseButton(Button::left, false);
    injector.flush();
    sim.setPointer(Point{110, 97});  // 6 points away from the last press
    // No time has passed since the last press, so distance alone makes the count start again at 1.
    injector.mouseButton(Button::left, true);
    injector.mouseButton(Button::left, false);
    injector.flush();
    clock.advance(600ms);  // past the double-click interval
    // The pointer has not moved since the last press, so here time alone makes the count start
    // again.
    injector.mouseButton(Button::left, true);
    // A release repeats the count of its press, even after a drag: the second click goes down and
    // up as click 2.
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
    // The fourth press is still held, so only three releases have been reported.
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
    // The right button goes down where the left one was just pressed, yet starts at click 1, since
    // a different button does not continue a series. The client's numbers 4 and 5 for x1 and x2
    // become 3 and 4 in the events, while a drag with x1 held reports button 2.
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
    // Client button numbers outside 1 to 5 give nothing.
    EXPECT_EQ(InputInjector::mouseButton(0), std::nullopt);
    EXPECT_EQ(InputInjector::mouseButton(6), std::nullopt);
    EXPECT_EQ(InputInjector::mouseButton(3), Button::right);
}

// A press counts as held, and as part of a click series, only once its event has been posted.
// Otherwise the moves after the failed press would be drags, and the last press would not be click
// 2.
TEST_F(InputInjectorTest, AButtonThatCouldNotBePostedLeavesNoTrace) {
    sim.setPointer(Point{50, 50});
    injector.mouseButton(Button::left, true);
    injector.mouseButton(Button::left, false);
    injector.flush();
    // The flush above makes sure that the failure hits the next press and not an event of the
    // first click.
    sim.failNextPosts(1);
    injector.mouseButton(Button::left, true);  // not posted
    injector.mouseMoveRelative(1, 1);          // so not a drag
    // Takes the pointer back to 50,50, so that distance does not end the click series.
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
    // 120 units make 40 pixels, so amounts are divided by 3 and rounded to the nearest: 1 gives
    // 0.33 and becomes 0, 2 gives 0.67 and becomes 1. Horizontal amounts change sign, so -60
    // becomes 20. An amount that rounds to 0 is still posted.
    const Case cases[] = {
        {120, 0, "scrollWheel 40,0,0"}, {0, 120, "scrollWheel 0,-40,0"}, {1, 0, "scrollWheel 0,0,0"},
        {2, 0, "scrollWheel 1,0,0"},    {-2, 0, "scrollWheel -1,0,0"},   {-360, -60, "scrollWheel -120,20,0"},
    };
    for (const auto& c : cases) {
        injector.scroll(c.dy, c.dx);
        EXPECT_EQ(posted(), Lines{c.posted}) << c.dy << "," << c.dx;
    }
}

TEST_F(InputInjectorTest, CtrlStaysCtrlUnlessTheWindowsKeyIsControl) {

    // By default the laptop's Ctrl is Ctrl and its Windows key Super.
    injector.key(kLeftControl, true, kControl);
    // Control is already held, as the client expects, so no modifier event comes before the
    // letter.
    injector.key(kC, true, kControl);
    injector.key(kC, false, kControl);
    injector.key(kLeftControl, false, std::nullopt);
    // Ctrl+C without the modifier key's own event: Control is pressed and
    // released around the letter.
    injector.key(kC, true, kControl);
    // The Control pressed on the letter's behalf goes up before the letter does, so this key-up
    // carries no flags.
    injector.key(kC, false, std::nullopt);
    injector.key(kLeftWindows, true, kSuper);
    injector.key(kLeftWindows, false, std::nullopt);
    EXPECT_EQ(posted(), (Lines{
                            "flagsChanged Control_L flags 0x40000",
                            "keyDown c flags 0x40000",
                            "keyUp c flags 0x40000",
                            "flagsChanged Control_L",
                            "flagsChanged Control_L flags 0x40000",
                            "keyDown c flags 0x40000",
                            "flagsChanged Control_L",
                            "keyUp c",
                            "flagsChanged Super_L flags 0x100000",
                            "flagsChanged Super_L",
                        }));
    // Only the two presses of C reach the observer; modifier keys do not.
    EXPECT_EQ(keyDownFlags, (std::vector<std::uint64_t>{kControl, kControl}));

    // A Mac laptop's Command (its Windows key) made the shortcut key: it
    // arrives as Ctrl, Ctrl as Super, and the expected modifiers follow.
    injector.windowsKeyIsControl = true;
    // The expected modifiers are exchanged along with the key, so kSuper asks for Control. If only
    // the key were exchanged, the C that follows would find Control held where Super was expected.
    injector.key(kLeftWindows, true, kSuper);
    injector.key(kC, true, kSuper);
    injector.key(kC, false, kSuper);
    injector.key(kLeftWindows, false, std::nullopt);
    // No modifier key is down here, so the expected Control, exchanged to Super, is pressed around
    // the letter as Super_L.
    injector.key(kC, true, kControl);
    injector.key(kC, false, std::nullopt);
    // The right-hand keys exchange too.
    injector.key(kRightControl, true, std::nullopt);
    injector.key(kRightControl, false, std::nullopt);
    injector.key(kRightWindows, true, std::nullopt);
    injector.key(kRightWindows, false, std::nullopt);
    EXPECT_EQ(posted(), (Lines{
                            "flagsChanged Control_L flags 0x40000",
                            "keyDown c flags 0x40000",
                            "keyUp c flags 0x40000",
                            "flagsChanged Control_L",
                            "flagsChanged Super_L flags 0x100000",
                            "keyDown c flags 0x100000",
                            "flagsChanged Super_L",
                            "keyUp c",
                            "flagsChanged Super_R flags 0x100000",
                            "flagsChanged Super_R",
                            "flagsChanged Control_R flags 0x40000",
                            "flagsChanged Control_R",
                        }));

    // A modifier the client no longer holds is let go before the key.
    injector.windowsKeyIsControl = false;
    injector.key(kLeftShift, true, std::nullopt);
    // Without expected modifiers the held ones are left alone: Shift stays down and the flags
    // become 0x20000 + 0x40000 = 0x60000.
    injector.key(kLeftControl, true, std::nullopt);
    injector.key(kA, true, kControl);
    // Control was pressed by its own event and not for this letter, so it outlasts the letter's
    // release.
    injector.key(kA, false, std::nullopt);
    EXPECT_EQ(posted(), (Lines{
                            "flagsChanged Shift_L flags 0x20000",
                            "flagsChanged Control_L flags 0x60000",
                            "flagsChanged Shift_L flags 0x40000",
                            "keyDown a flags 0x40000",
                            "keyUp a flags 0x40000",
                        }));
    // Caps Lock is an ordinary key.
    injector.key(kCapsLock, true, std::nullopt);
    // The flags are still 0x40000 because Control has been held since the previous step.
    injector.key(kCapsLock, false, std::nullopt);
    EXPECT_EQ(posted(), (Lines{"keyDown Caps_Lock flags 0x40000", "keyUp Caps_Lock flags 0x40000"}));
}

TEST_F(InputInjectorTest, MediaKeysPassAndKeysWithoutALinuxMeaningAreDroppedOnce) {
    Log::Capture log;
    // Media keys are neither repeated nor modified; the client's repeats pass.
    injector.key(kMute, true, kControl);
    injector.key(kMute, true, kControl);
    injector.key(kMute, false, std::nullopt);
    // Sleep (0x5F) and an unassigned code have no key here.
    for (int i = 0; i < 2; ++i) {
        injector.key(0x5F, true, std::nullopt);
        injector.key(0x5F, false, std::nullopt);
        injector.key(0x07, true, std::nullopt);
    }
    // The expected Control is ignored for a media key: it is neither pressed nor shown in the
    // flags. The second press passes, whereas a second press of an ordinary held key is dropped.
    EXPECT_EQ(posted(), (Lines{"keyDown XF86AudioMute", "keyDown XF86AudioMute", "keyUp XF86AudioMute"}));
    EXPECT_TRUE(keyDownFlags.empty());
    // No repeat timer was started for the held media key.
    EXPECT_EQ(scheduler.pending(), 0u);
    // Six calls used the two unknown codes, but each code is logged once.
    EXPECT_EQ(log.count("[input]"), 2u);
    EXPECT_TRUE(log.contains("info [input] the laptop's key 0x5F has no key on this desktop; dropping it"));
    EXPECT_TRUE(log.contains("info [input] the laptop's key 0x07 has no key on this desktop; dropping it"));
}

TEST_F(InputInjectorTest, HeldKeysRepeatOnTheHost) {
    sim.setKeyRepeat(0.3s, 0.005s);  // the interval is raised to 15 ms
    injector.key(kA, true, std::nullopt);
    injector.key(kA, true, std::nullopt);  // the client's own repeat: dropped
    // The key has to be handled before the clock moves, because the repeat delay counts from then.
    injector.flush();
    clock.advance(299ms);
    EXPECT_EQ(posted(), Lines{"keyDown a"});
    clock.advance(1ms);
    // The first repeat runs on the sequence, so it has to finish before the clock moves on to the
    // next interval.
    injector.flush();
    clock.advance(15ms);
    injector.flush();
    clock.advance(15ms);
    // The repeats fall at 300, 315 and 330 ms after the press.
    EXPECT_EQ(posted(), (Lines{"keyDown a repeat", "keyDown a repeat", "keyDown a repeat"}));

    // A second key takes the repeat over; releasing the first does not stop it.
    injector.key(kS, true, std::nullopt);
    injector.key(kA, false, std::nullopt);
    injector.flush();
    // The new key waits out the whole delay of 300 ms again before its first repeat.
    clock.advance(300ms);
    EXPECT_EQ(posted(), (Lines{"keyDown s", "keyUp a", "keyDown s repeat"}));
    injector.key(kS, false, std::nullopt);
    injector.flush();
    clock.advance(1s);
    EXPECT_EQ(posted(), Lines{"keyUp s"});
    // Releasing the repeating key cancels its timer, so nothing is left waiting in the scheduler.
    EXPECT_EQ(scheduler.pending(), 0u);

    // The delay is at least 0.15 s.
    sim.setKeyRepeat(0.01s, 0.05s);
    injector.key(kD, true, std::nullopt);
    injector.flush();
    // The delay of 10 ms asked for is raised to 150 ms, so nothing repeats yet at 149 ms.
    clock.advance(149ms);
    EXPECT_EQ(posted(), Lines{"keyDown d"});
    clock.advance(1ms);
    EXPECT_EQ(posted(), Lines{"keyDown d repeat"});
}

TEST_F(InputInjectorTest, ReleaseAllLetsGoOfEverything) {
    injector.key(kLeftWindows, true, std::nullopt);
    injector.key(kRightWindows, true, std::nullopt);
    injector.key(kLeftShift, true, std::nullopt);
    injector.key(kQ, true, std::nullopt);
    injector.key(kMute, true, std::nullopt);
    injector.mouseButton(Button::left, true);
    injector.mouseButton(Button::x2, true);
    // The presses must all be in the transcript before it is cleared, or they would mix with the
    // releases checked below.
    injector.flush();
    sim.clear();
    injector.releaseAll();
    // Buttons go first, then ordinary and media keys, then modifiers. Modifiers are released by
    // flag and not by key: both Windows keys were down, yet one Super_L event clears Super,
    // leaving 0x20000 for Shift until that goes too. The button releases carry click 0 because
    // they end no counted click.
    EXPECT_EQ(posted(), (Lines{
                            "leftMouseUp at 960,540 click 0",
                            "otherMouseUp at 960,540 button 4 click 0",
                            "keyUp q",
                            "keyUp XF86AudioMute",
                            "flagsChanged Super_L flags 0x20000",
                            "flagsChanged Shift_L",
                        }));
    // Nothing is held any more: no repeat, no flags, no drag.
    clock.advance(2s);
    // With a button still counted as held this would be a drag, and a repeat timer left running
    // would have added repeats of Q during the 2 s.
    injector.mouseMoveRelative(1, 0);
    injector.key(kA, true, std::nullopt);
    EXPECT_EQ(posted(), (Lines{"mouseMoved to 961,540 delta 1,0", "keyDown a"}));
    injector.releaseAll();
    EXPECT_EQ(posted(), Lines{"keyUp a"});
}

TEST_F(InputInjectorTest, TextAndLockScreenCharacters) {
    injector.type(std::string(45, 'x'));
    // The comma operator flushes first and copies the events afterwards.
    auto events = (injector.flush(), sim.events());
    sim.clear();
    // Text goes out in chunks of at most 20 UTF-16 units, each as a key-down and a key-up: 45
    // characters make 20, 20 and 5, so six events.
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
    // The emoji takes two UTF-16 units, the 20th and 21st, so a cut after 20 would split it. The
    // first chunk therefore ends after 19 units, and the second holds the pair and the b.
    EXPECT_EQ(posted(), (Lines{
                            "keyDown \"" + std::string(19, 'a') + "\"",
                            "keyUp \"" + std::string(19, 'a') + "\"",
                            "keyDown \"\xF0\x9F\x98\x80"
                            "b\"",
                            "keyUp \"\xF0\x9F\x98\x80"
                            "b\"",
                        }));

    Log::Capture log;
    // Gives characters for A alone, chosen by Shift, so that S shows what happens to a key without
    // any.
    injector.setLockScreenTyping([](std::uint8_t key, std::uint64_t flags) -> std::optional<std::u16string> {
        if (key != kA) return std::nullopt;
        return flags & kShift ? u"A" : u"a";
    });
    injector.key(kLeftShift, true, std::nullopt);
    injector.key(kA, true, std::nullopt);
    injector.key(kA, false, std::nullopt);
    injector.key(kS, true, std::nullopt);
    injector.key(kS, false, std::nullopt);
    injector.key(kLeftShift, false, std::nullopt);
    injector.key(kA, true, std::nullopt);
    injector.key(kA, false, std::nullopt);
    // The release carries the same characters as the press. S has none and goes out as a plain
    // key, and Shift keeps its own events. Once Shift is up, the same key yields the small letter.
    EXPECT_EQ(posted(), (Lines{
                            "flagsChanged Shift_L flags 0x20000",
                            "keyDown a \"A\" flags 0x20000",
                            "keyUp a \"A\" flags 0x20000",
                            "keyDown s flags 0x20000",
                            "keyUp s flags 0x20000",
                            "flagsChanged Shift_L",
                            "keyDown a \"a\"",
                            "keyUp a \"a\"",
                        }));
    injector.setLockScreenTyping(nullptr);
    // Typing has already ended, so this second call must not log another summary.
    injector.setLockScreenTyping(nullptr);
    injector.flush();
    // The single summary counts the two presses of A; S went without characters and their releases
    // do not count.
    EXPECT_EQ(log.count("[input]"), 1u);
    EXPECT_TRUE(log.contains("info [input] 2 keys went to the lock screen with their characters"));
}

}  // namespace
}  // namespace tolvane
