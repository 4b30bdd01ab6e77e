/*
 * Posts events through KWin's fake input and checks them against the text lines a recorder window
 * in the same KWin writes down, so each expectation is what a Wayland client receives. The
 * fixture's tests use one headless KWin, and its SetUp gives each test a new input and recorder,
 * returning only once the window has both focuses and leftover motion has settled. The tests for
 * two outputs and for a refused or killed KWin start sessions of their own, because they need
 * other outputs or permissions or end the KWin they use.
 */
#include "Platform/linux/kwin/KWinInputEvents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "Platform/linux/kwin/KWinDisplays.h"
#include "Platform/linux/testing/CompositorSuite.h"
#include "Platform/linux/testing/KWinTesting.h"
#include "Platform/linux/testing/RelativeMotionCases.h"
#include "Platform/linux/testing/SentEvents.h"
#include "Platform/linux/testing/WaylandInputRecorder.h"
#include "common/Log.h"
#include "common/testing/KWinSession.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using common::testing::KWinSession;
using common::testing::waitFor;
using testing::SentCase;
using testing::WaylandInputRecorder;
using testing::modifierKeyCases;
using testing::sentKey;
using testing::sentPointer;
using testing::sentText;
using testing::sentWheel;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Posts each row's events and compares what `recorder` received.
void expectReceived(InputEvents& input, WaylandInputRecorder& recorder, const std::vector<SentCase>& cases) {
    // Rows build on each other: the recorder is cleared between them, but the pointer stays where
    // the row before left it. A row that posts at that same place therefore expects no motion
    // line.
    for (const auto& c : cases) {
        recorder.clear();
        for (const auto& e : c.sent) EXPECT_TRUE(input.post(e).ok()) << describe(e);
        // The number of expected lines tells the recorder how many to wait for; the comparison
        // then checks their order and text as well.
        EXPECT_EQ(recorder.await(c.expected.size()), c.expected) << c.what;
    }
}

// KWin allowing this test program `interfaces`.
std::unique_ptr<KWinSession> startKWin(std::vector<std::string> interfaces, std::string& why) {
    return KWinSession::start(testing::kwinAllowing(std::move(interfaces)), &why);
}

// One headless KWin with a full-screen window of a test program that has
// the focus.
class KWinInputTest : public testing::CompositorSuite<KWinInputTest, KWinSession, KWinDisplays> {
public:
    static std::unique_ptr<KWinSession> startSession(std::string& why) {
        return startKWin({"org_kde_kwin_fake_input"}, why);
    }
    static std::shared_ptr<KWinDisplays> openDisplays(KWinSession& session, std::string& why) {
        return testing::openKWinDisplays(session, why);
    }

protected:
    void SetUp() override {
        CompositorSuite::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be checked here before the session and displays are used.
        if (IsSkipped() || HasFatalFailure()) return;
        input_ = std::make_unique<KWinInputEvents>(session_->waylandDisplay(), displays_);
        ASSERT_TRUE(input_->isTrusted());
        std::string why;
        recorder_ = WaylandInputRecorder::open(session_->waylandDisplay(), why);
        ASSERT_TRUE(recorder_) << why;
        // A click on the window gives it the keyboard as well.
        int step = 0;
        // One click may come before the window is there to take it, so clicks are repeated until
        // both focuses are reported. The posts' own results are ignored: only the focus counts.
        ASSERT_TRUE(waitFor([&] {
            // Alternates between 5 and 6, so that no two attempts in a row click on the same
            // point.
            const double at = 5 + step++ % 2;
            input_->post(sentPointer(EventType::leftMouseDown, {at, at})).ignore();
            input_->post(sentPointer(EventType::leftMouseUp, {at, at})).ignore();
            recorder_->pump();
            return recorder_->keyboardFocus() && recorder_->pointerFocus();
        })) << "keyboard " << recorder_->keyboardFocus() << " pointer " << recorder_->pointerFocus();
        // Clicks posted above may still be coming, and the window still
        // growing in.
        ASSERT_TRUE(recorder_->settlePointer([&](int at) {
            // The recorder picks the positions and this posts them. Without the settling, motion
            // from the clicks above could turn up among the lines of a test's first row.
            input_->post(sentPointer(EventType::mouseMoved, {double(at), double(at)})).ignore();
        }, std::chrono::seconds(20))) << ::testing::PrintToString(recorder_->lines()) << " at "
                                      << ::testing::PrintToString(recorder_->pointerPosition());
    }
    void TearDown() override {
        // The window goes before the input that feeds it, the reverse of SetUp. GoogleTest runs
        // this after a skipped SetUp too, where both pointers are null and reset does nothing.
        recorder_.reset();
        input_.reset();
    }

    std::unique_ptr<KWinInputEvents> input_;
    std::unique_ptr<WaylandInputRecorder> recorder_;
};

TEST_F(KWinInputTest, KeysArriveAsTheTableNamesThemWithTheirModifiers) {
    auto cases = modifierKeyCases();
    // Added to the shared modifier rows: keys outside the letters, each pressed and released. Only
    // the keypad's multiply key carries a character, '*', on its press line; Menu and F5 are
    // reported by name alone.
    cases.push_back(
        {"keys beyond the letters",
         {sentKey(0x5D, true), sentKey(0x5D, false), sentKey(0x6A, true), sentKey(0x6A, false),
          sentKey(0x74, true), sentKey(0x74, false)},
         {"key Menu", "up Menu", "key KP_Multiply '*'", "up KP_Multiply", "key F5", "up F5"}});
    expectReceived(*input_, *recorder_, cases);
}

// Fake input brings no keymap: text goes on the keys of the session's layout
// (US here), with Shift where the character needs it; a character the layout
// has no key for is left out and the post says so.
TEST_F(KWinInputTest, TextGoesOnTheLayoutsKeys) {
    struct Case {
        std::u16string sent;
        std::string expected;  // the characters typed
        bool ok;
        Lines keys{};          // keys that type no character, in order
    };
    // In the last row é and € have no key on the US layout, while the space between them and the
    // "!" do: "caf !" is typed and the post still reports failure. Tab and newline arrive as keys,
    // so they are missing from the typed characters and listed apart.
    const std::vector<Case> cases = {
        {u"Hi, you!", "Hi, you!", true},
        {u"a\tb\n", "ab", true, {"key Tab", "key Return"}},
        {u"caf\u00e9 \u20ac!", "caf !", false},
    };
    for (const auto& c : cases) {
        recorder_->clear();
        EXPECT_EQ(input_->post(sentText(c.sent)).ok(), c.ok);
        // The result is not checked, since after a timeout the comparison below fails and shows
        // what was typed.
        waitFor([&] {
            recorder_->pump();
            return recorder_->typed().size() >= c.expected.size();
        });
        EXPECT_EQ(recorder_->typed(), c.expected);
        Lines keys;
        // Keeps the presses of Tab and Return only; letters, Shift and releases would otherwise
        // fill the list.
        for (const auto& line : recorder_->lines()) {
            if (line == "key Tab" || line == "key Return") keys.push_back(line);
        }
        EXPECT_EQ(keys, c.keys);
    }
}

TEST_F(KWinInputTest, PointerButtonsAndWheelArriveWhereSent) {
    using E = EventType;
    // The order matters: the left button row moves the pointer to 640,360, so the row after it,
    // posting at the same place, expects button lines alone. The output is 1280 by 720, which puts
    // its last column at 1279, where x 1500 stops. Wheel amounts change sign on the way: 40 up
    // arrives as -40, and -80 across as 80.
    const std::vector<SentCase> cases = {
        {"a move", {sentPointer(E::mouseMoved, {100, 200})}, {"motion 100,200"}},
        {"a move to the far corner", {sentPointer(E::mouseMoved, {1279, 719})}, {"motion 1279,719"}},
        {"a move past the display stops at its edge", {sentPointer(E::mouseMoved, {1500, 100})}, {"motion 1279,100"}},
        {"left button",
         {sentPointer(E::leftMouseDown, {640, 360}), sentPointer(E::leftMouseUp, {640, 360})},
         {"motion 640,360", "button 272 down", "button 272 up"}},
        {"right, middle, back and forward",
         {sentPointer(E::rightMouseDown, {640, 360}), sentPointer(E::rightMouseUp, {640, 360}),
          sentPointer(E::otherMouseDown, {640, 360}, 2), sentPointer(E::otherMouseUp, {640, 360}, 2),
          sentPointer(E::otherMouseDown, {640, 360}, 3), sentPointer(E::otherMouseUp, {640, 360}, 3),
          sentPointer(E::otherMouseDown, {640, 360}, 4), sentPointer(E::otherMouseUp, {640, 360}, 4)},
         {"button 273 down", "button 273 up", "button 274 down", "button 274 up", "button 275 down",
          "button 275 up", "button 276 down", "button 276 up"}},
        {"a wheel step up", {sentWheel(40, 0)}, {"axis v -40"}},
        {"two steps right", {sentWheel(0, -80)}, {"axis h 80"}},
    };
    expectReceived(*input_, *recorder_, cases);
    // The wheel rows leave the location where the last button event put it.
    EXPECT_EQ(input_->pointerLocation(), (Point{640, 360}));
}

TEST_F(KWinInputTest, RelativeMotionArrivesAsRelativeMotion) {
    testing::expectRelativeMotion(*input_, *recorder_);
}

// KWin with two outputs side by side: absolute moves go to the streamed
// output's place among KWin's, so a window full screen on the second output
// sees them at the same place in itself, and a move past that output's edge
// stops there.
TEST(KWinInputEvents, ThePointerLandsOnTheSecondOutput) {
    auto options = testing::kwinAllowing({"org_kde_kwin_fake_input"});
    options.outputs = 2;
    std::string why;
    auto session = KWinSession::start(options, &why);
    if (!session) GTEST_SKIP() << why;
    auto displays = testing::openKWinDisplays(*session, why);
    ASSERT_TRUE(displays) << why;
    // The second output may be listed later than the first, so the test waits for both before
    // choosing between them.
    ASSERT_TRUE(waitFor([&] { return displays->refresh() && displays->onlineDisplays().size() == 2; }));
    const auto ids = displays->onlineDisplays();
    // Takes whichever output is not the main one, without relying on the order of the list.
    const auto second = ids[0] == displays->mainDisplay() ? ids[1] : ids[0];
    KWinInputEvents input(session->waylandDisplay(), displays);
    ASSERT_TRUE(input.isTrusted());
    const Rect b = input.displayBounds(second);
    ASSERT_EQ(b, (Rect{1280, 0, 1280, 720}));
    // Turns a place on the second output into a global one: 100,200 becomes 1380,200. An x of 1500
    // becomes 2780, beyond the output's last column at 2559, which the window sees as 1279.
    auto at = [&](double x, double y) { return Point{b.x + x, b.y + y}; };
    // KWin puts a full-screen window on the output the pointer is on.
    ASSERT_TRUE(input.post(sentPointer(EventType::mouseMoved, at(640, 360))).ok());
    auto recorder = WaylandInputRecorder::open(session->waylandDisplay(), why);
    ASSERT_TRUE(recorder) << why;
    int step = 0;
    ASSERT_TRUE(waitFor([&] {
        const double d = 5 + step++ % 2;
        input.post(sentPointer(EventType::leftMouseDown, at(d, d))).ignore();
        input.post(sentPointer(EventType::leftMouseUp, at(d, d))).ignore();
        recorder->pump();
        return recorder->keyboardFocus() && recorder->pointerFocus();
    })) << "keyboard " << recorder->keyboardFocus() << " pointer " << recorder->pointerFocus();

    using E = EventType;
    const std::vector<SentCase> cases = {
        {"a move", {sentPointer(E::mouseMoved, at(100, 200))}, {"motion 100,200"}},
        {"its far corner", {sentPointer(E::mouseMoved, at(1279, 719))}, {"motion 1279,719"}},
        {"past its right edge", {sentPointer(E::mouseMoved, at(1500, 100))}, {"motion 1279,100"}},
        {"a click",
         {sentPointer(E::leftMouseDown, at(640, 360)), sentPointer(E::leftMouseUp, at(640, 360))},
         {"motion 640,360", "button 272 down", "button 272 up"}},
    };
    expectReceived(input, *recorder, cases);
    // The location is global, so it reads 1920,360 where the window saw 640,360.
    EXPECT_EQ(input.pointerLocation(), at(640, 360));
}

// A program the desktop file does not allow fake input, and a KWin that
// exits: events are dropped with one log line, never a hang.
TEST(KWinInputEvents, RefusedOrGoneKWinDropsEventsAndSaysSoOnce) {
    std::string why;
    // Only screen casts are allowed here, so the displays open while fake input is refused.
    auto session = startKWin({"zkde_screencast_unstable_v1"}, why);
    if (!session) GTEST_SKIP() << why;
    auto displays = testing::openKWinDisplays(*session, why);
    ASSERT_TRUE(displays) << why;
    {
        // Capturing starts before the input is made, so a line logged by its constructor counts
        // toward the single one expected as well.
        Log::Capture log;
        KWinInputEvents refused(session->waylandDisplay(), displays);
        EXPECT_FALSE(refused.isTrusted());
        EXPECT_EQ(refused.post(sentKey(0x41, true)).code(), common::StatusCode::unavailable);
        EXPECT_EQ(refused.post(sentPointer(EventType::mouseMoved, {10, 10})).code(), common::StatusCode::unavailable);
        EXPECT_EQ(log.count("keyboard and mouse from the laptop are dropped: KWin does not allow this program its fake "
                            "input (the desktop file's X-KDE-Wayland-Interfaces)"),
                  1u);
    }
    auto allowedSession = startKWin({"org_kde_kwin_fake_input"}, why);
    ASSERT_TRUE(allowedSession) << why;
    auto allowedDisplays = testing::openKWinDisplays(*allowedSession, why);
    ASSERT_TRUE(allowedDisplays) << why;
    KWinInputEvents input(allowedSession->waylandDisplay(), allowedDisplays);
    ASSERT_TRUE(input.isTrusted());
    // Shows that events got through before KWin is killed, so the failures below come from its
    // exit.
    EXPECT_TRUE(input.post(sentKey(0x41, true)).ok());
    Log::Capture log;
    allowedSession->killKWin();
    // A post may still succeed until the lost connection is noticed, so moves are posted until one
    // fails.
    EXPECT_TRUE(waitFor([&] { return !input.post(sentPointer(EventType::mouseMoved, {10, 10})).ok(); }));
    EXPECT_FALSE(input.post(sentKey(0x41, false)).ok());
    // One line covers the failed moves of the wait and the key release after it.
    EXPECT_EQ(log.count("keyboard and mouse from the laptop are dropped"), 1u);
}

}  // namespace
}  // namespace tolvane::platform
