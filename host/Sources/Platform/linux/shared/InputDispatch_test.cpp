/*
 * Checks InputDispatcher and the wheel helpers against a recording sink instead of a real desktop.
 * Each dispatcher test builds events, dispatches them and compares the sink's call log, as strings
 * in order, with what should have been sent. Since take() empties the log, each comparison covers
 * only the calls made since the one before. The dispatcher's held keys and pointer carry over
 * between dispatches, so the order of the steps within a test matters.
 */
#include "Platform/linux/shared/InputDispatch.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "Platform/Keymap.h"

namespace tolvane::platform {
namespace {

// Writes down each call; keys by evdev code, a failing code or place on request.
class DispatchRecorder final : public InputSink {
public:
    // The `down` argument is ignored: looking up a code here binds nothing, so presses and
    // releases get the same one.
    std::uint32_t keyCode(const LinuxKey& key, bool) override { return key.evdev; }
    bool press(std::uint32_t code, bool down) override {
        // Logged before the refusal is decided, so a refused call shows up in the log too.
        calls.push_back((down ? "down " : "up ") + std::to_string(code));
        return !refused.count(code);
    }
    bool typeText(const std::u16string& text) override {
        calls.push_back("text " + std::to_string(text.size()));
        return true;
    }
    std::optional<Point> moveTo(Point p) override {
        calls.push_back("to " + std::to_string(int(p.x)) + "," + std::to_string(int(p.y)));
        // A negative x stands for a place the pointer cannot reach; the attempt has been logged by
        // then.
        if (p.x < 0) return std::nullopt;
        return p;
    }
    bool moveBy(std::int64_t dx, std::int64_t dy) override {
        calls.push_back("by " + std::to_string(dx) + "," + std::to_string(dy));
        return true;
    }
    bool button(PointerButton b, bool down) override {
        calls.push_back(std::string(down ? "press " : "release ") + std::to_string(int(b)));
        return true;
    }
    bool scroll(std::int32_t dx, std::int32_t dy) override {
        calls.push_back("scroll " + std::to_string(dx) + "," + std::to_string(dy));
        return true;
    }

    // Hands over the log and leaves it empty for the next step.
    std::vector<std::string> take() { return std::exchange(calls, {}); }

    std::vector<std::string> calls;
    std::set<std::uint32_t> refused;
};

using SinkCalls = std::vector<std::string>;

// `clientKey` is looked up in Keymap; when it has no entry the event keeps its default key, which
// the tests use for a key without a code.
SyntheticEvent dispatchedKey(EventType type, std::uint8_t clientKey, std::uint64_t flags = 0) {
    SyntheticEvent e;
    e.type = type;
    if (const auto* entry = Keymap::find(clientKey)) e.key = entry->key;
    e.flags = flags;
    return e;
}

SyntheticEvent dispatchedPointer(EventType type, Point at, std::int64_t number = 0) {
    SyntheticEvent e;
    e.type = type;
    e.location = at;
    e.buttonNumber = number;
    return e;
}

// These lookups are dereferenced without a check, so the three keys must stay in Keymap.
const std::uint32_t kDispatchA = Keymap::find(0x41)->key.evdev;
const std::uint32_t kDispatchLeftShift = Keymap::find(0xA0)->key.evdev;
const std::uint32_t kDispatchRightShift = Keymap::find(0xA1)->key.evdev;

TEST(InputDispatcher, KeysAreHeldRepeatedOrLeftOutAndReleasedOnlyWhenHeld) {
    // The same sequence runs under both repeat settings; only the number of presses in the log may
    // differ.
    for (const bool repeats : {true, false}) {
        SCOPED_TRACE(repeats ? "repeating backend" : "the desktop repeats");
        DispatchRecorder sink;
        InputDispatcher d({.repeatsKeys = repeats});
        // A release of a key never pressed sends nothing.
        EXPECT_TRUE(d.dispatch(dispatchedKey(EventType::keyUp, 0x41), sink));
        EXPECT_EQ(sink.take(), SinkCalls{});

        EXPECT_TRUE(d.dispatch(dispatchedKey(EventType::keyDown, 0x41), sink));
        EXPECT_TRUE(d.held(kDispatchA));
        auto repeat = dispatchedKey(EventType::keyDown, 0x41);
        // Only this flag sets the repeat apart from a first press; the dispatcher does not infer
        // it from the key being held.
        repeat.autorepeat = true;
        EXPECT_TRUE(d.dispatch(repeat, sink));
        EXPECT_TRUE(d.dispatch(dispatchedKey(EventType::keyUp, 0x41), sink));
        EXPECT_FALSE(d.held(kDispatchA));
        const std::string a = std::to_string(kDispatchA);
        // A repeating backend sees two presses and one release. Otherwise the repeat is left out,
        // yet its dispatch above still returned true.
        EXPECT_EQ(sink.take(),
                  repeats ? (SinkCalls{"down " + a, "down " + a, "up " + a}) : (SinkCalls{"down " + a, "up " + a}));
    }

    DispatchRecorder sink;
    InputDispatcher d({});
    // A key without a code here means nothing; a press the desktop refused is not held.
    EXPECT_FALSE(d.dispatch(dispatchedKey(EventType::keyDown, 0x00), sink));
    sink.refused.insert(kDispatchA);
    EXPECT_FALSE(d.dispatch(dispatchedKey(EventType::keyDown, 0x41), sink));
    EXPECT_FALSE(d.held(kDispatchA));
    // A single entry shows two things: the key without a code never reached press, and the refused
    // press did reach the sink.
    EXPECT_EQ(sink.take(), (SinkCalls{"down " + std::to_string(kDispatchA)}));
    d.forgetHeldKeys();
    EXPECT_TRUE(d.heldKeys().empty());
}

TEST(InputDispatcher, ModifiersPressOnceAndGoUpOnBothSidesWithTheirFlag) {
    DispatchRecorder sink;
    InputDispatcher d({});
    const std::string left = std::to_string(kDispatchLeftShift), right = std::to_string(kDispatchRightShift);
    EXPECT_TRUE(d.dispatch(dispatchedKey(EventType::flagsChanged, 0xA0, EventFlags::shift), sink));
    // Held already: not pressed again.
    EXPECT_TRUE(d.dispatch(dispatchedKey(EventType::flagsChanged, 0xA0, EventFlags::shift), sink));
    // Shift's flag was already set by the left key, but what is held is tracked by code, so the
    // right key is still pressed.
    EXPECT_TRUE(d.dispatch(dispatchedKey(EventType::flagsChanged, 0xA1, EventFlags::shift), sink));
    // Control's flag gone (Shift's still there) leaves Shift alone.
    EXPECT_TRUE(d.dispatch(dispatchedKey(EventType::flagsChanged, 0xA2, EventFlags::shift), sink));
    EXPECT_EQ(sink.take(), (SinkCalls{"down " + left, "down " + right}));
    // The flags lose Shift: both sides go up, whichever key the event names.
    EXPECT_TRUE(d.dispatch(dispatchedKey(EventType::flagsChanged, 0xA1, 0), sink));
    // The left side comes first because the dispatcher releases the pair in the order
    // Keymap::modifierSides gives it.
    EXPECT_EQ(sink.take(), (SinkCalls{"up " + left, "up " + right}));
    // The same event again finds neither side held, so it succeeds and sends nothing.
    EXPECT_TRUE(d.dispatch(dispatchedKey(EventType::flagsChanged, 0xA1, 0), sink));
    EXPECT_EQ(sink.take(), SinkCalls{});
    // A key that is no modifier.
    EXPECT_FALSE(d.dispatch(dispatchedKey(EventType::flagsChanged, 0x41, EventFlags::shift), sink));
}

TEST(InputDispatcher, TextGoesOnKeyDownOnly) {
    DispatchRecorder sink;
    InputDispatcher d({});
    auto text = dispatchedKey(EventType::keyDown, 0x41);
    text.textOnly = true;
    // Two UTF-16 units, which is the size the recorder logs as "text 2".
    text.text = u"h\u00e9";
    EXPECT_TRUE(d.dispatch(text, sink));
    text.type = EventType::keyUp;
    EXPECT_TRUE(d.dispatch(text, sink));
    EXPECT_EQ(sink.take(), (SinkCalls{"text 2"}));
    // Typed text bypasses press, so the key the event also names is not held.
    EXPECT_TRUE(d.heldKeys().empty());
}

TEST(InputDispatcher, ButtonsMoveFirstAndNumbersOutsideTheFiveAreDropped) {
    struct Case {
        EventType type;
        std::int64_t number;
        SinkCalls calls;
    };
    // The first two rows carry numbers that contradict their types: a left press with 4 still
    // gives button 0, and a right release with 0 gives button 1. Rows without calls must be
    // dropped before the pointer moves.
    const Case cases[] = {
        {EventType::leftMouseDown, 4, {"to 10,20", "press 0"}},
        {EventType::rightMouseUp, 0, {"to 10,20", "release 1"}},
        {EventType::otherMouseDown, 2, {"to 10,20", "press 2"}},
        {EventType::otherMouseDown, 3, {"to 10,20", "press 3"}},
        {EventType::otherMouseUp, 4, {"to 10,20", "release 4"}},
        {EventType::otherMouseDown, 5, {}},
        {EventType::otherMouseDown, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name(c.type)) + " " + std::to_string(c.number));
        DispatchRecorder sink;
        InputDispatcher d({});
        // The dispatch should succeed exactly when the row lists calls.
        EXPECT_EQ(d.dispatch(dispatchedPointer(c.type, Point{10, 20}, c.number), sink), !c.calls.empty());
        EXPECT_EQ(sink.take(), c.calls);
    }
    // A place the pointer cannot go: no click there.
    DispatchRecorder sink;
    InputDispatcher d({});
    EXPECT_FALSE(d.dispatch(dispatchedPointer(EventType::leftMouseDown, Point{-5, 20}), sink));
    EXPECT_EQ(sink.take(), (SinkCalls{"to -5,20"}));
    // The failed move must not be remembered as the pointer's place.
    EXPECT_EQ(d.pointer(), std::nullopt);
}

TEST(InputDispatcher, RelativeMotionStepsFromWhereThePointerWasAndEndsWhereTheEngineSays) {
    auto move = [](Point at, std::int64_t dx, std::int64_t dy) {
        auto e = dispatchedPointer(EventType::mouseMoved, at);
        e.deltaX = dx;
        e.deltaY = dy;
        return e;
    };
    DispatchRecorder sink;
    InputDispatcher relative({.movesRelative = true});
    // No place to step from yet: absolute.
    EXPECT_TRUE(relative.dispatch(move(Point{100, 100}, 5, 5), sink));
    // 100+3 and 100-4 give 103,96, the event's own location, so no absolute move follows.
    EXPECT_TRUE(relative.dispatch(move(Point{103, 96}, 3, -4), sink));
    EXPECT_EQ(relative.pointer(), (Point{103, 96}));
    // The step would leave the shown display: the engine's place wins.
    EXPECT_TRUE(relative.dispatch(move(Point{110, 96}, 20, 0), sink));
    EXPECT_EQ(relative.pointer(), (Point{110, 96}));
    // A drag without deltas is absolute.
    EXPECT_TRUE(relative.dispatch(dispatchedPointer(EventType::leftMouseDragged, Point{50, 60}), sink));
    EXPECT_EQ(sink.take(), (SinkCalls{"to 100,100", "by 3,-4", "by 20,0", "to 110,96", "to 50,60"}));

    // Without movesRelative the same deltas are ignored and each move goes to its location.
    InputDispatcher absolute({});
    EXPECT_TRUE(absolute.dispatch(move(Point{100, 100}, 5, 5), sink));
    EXPECT_TRUE(absolute.dispatch(move(Point{103, 96}, 3, -4), sink));
    EXPECT_EQ(sink.take(), (SinkCalls{"to 100,100", "to 103,96"}));
}

TEST(InputDispatcher, ScrollGoesOnAxesGrowingRightAndDown) {
    DispatchRecorder sink;
    InputDispatcher d({});
    SyntheticEvent e;
    e.type = EventType::scrollWheel;
    e.wheel1 = 40;   // up
    e.wheel2 = -20;  // right
    EXPECT_TRUE(d.dispatch(e, sink));
    // Both wheels at zero still succeed, and the single entry below shows that nothing was sent
    // for them.
    e.wheel1 = e.wheel2 = 0;
    EXPECT_TRUE(d.dispatch(e, sink));
    EXPECT_EQ(sink.take(), (SinkCalls{"scroll 20,-40"}));
}

TEST(WheelSteps, AddUpPixelsAndForgetTheRestOnATurn) {
    WheelSteps steps;
    EXPECT_EQ(steps.add(30), 0);
    EXPECT_EQ(steps.add(30), 1);   // 20 left
    // The 20 left over plus 100 make 120, exactly three steps of 40.
    EXPECT_EQ(steps.add(100), 3);  // none left
    EXPECT_EQ(steps.add(10), 0);
    EXPECT_EQ(steps.add(-30), 0);  // the turn forgets the 10
    // The -30 kept from the line before and this -10 make -40, one step back.
    EXPECT_EQ(steps.add(-10), -1);
    EXPECT_EQ(steps.add(0), 0);
    EXPECT_TRUE(wholeWheelSteps(-80, 0));
    // One axis off a multiple of 40 is enough to fail: 40 is a whole step, 20 is not.
    EXPECT_FALSE(wholeWheelSteps(40, 20));
}

}  // namespace
}  // namespace tolvane::platform
