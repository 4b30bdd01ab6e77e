/*
 * Drives WaylandInputEvents against a real headless sway and checks what a client window on the
 * same seat receives. The fixture shares one compositor and one SwayDisplays between its cases,
 * and gives each case a new input backend and a new recorder window. A case posts synthetic events
 * to the backend, sway delivers them to the focused window, and the recorder turns them into text
 * lines or typed text to compare. Focus has to be on the window before anything is posted. The
 * last test starts its own compositor because it kills it.
 */
#include "Platform/linux/WaylandInputEvents.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "Platform/linux/SwayDisplays.h"
#include "Platform/linux/testing/RelativeMotionCases.h"
#include "Platform/linux/testing/SentEvents.h"
#include "Platform/linux/testing/WaylandInputRecorder.h"
#include "common/testing/SwayCompositor.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using common::testing::SwayCompositor;
using common::testing::waitFor;
using testing::WaylandInputRecorder;
using testing::sentKey;
using testing::sentPointer;
using testing::sentText;
using testing::sentWheel;
using Lines = std::vector<std::string>;

// One headless sway for the cases, with the backend's devices on its seat
// and a window of a test program that has the focus.
class WaylandInputTest : public ::testing::Test {
protected:
    // Runs once for the whole suite. A failure of either step leaves its reason in why_, which
    // SetUp then prints for each case.
    static void SetUpTestSuite() {
        sway_ = SwayCompositor::start({1280, 720}, &why_).release();
        if (sway_) displays_ = SwayDisplays::open(sway_->ipcSocket(), sway_->waylandDisplay(), &why_);
    }
    // The displays are let go before the compositor they were opened on. The raw pointer owns the
    // compositor, so it is deleted here by hand.
    static void TearDownTestSuite() {
        displays_.reset();
        delete sway_;
        sway_ = nullptr;
    }
    // Without a sway the case is skipped, but a sway whose displays cannot be opened is a failure.
    void SetUp() override {
        if (!sway_) GTEST_SKIP() << why_;
        ASSERT_TRUE(displays_) << why_;
        input_ = std::make_unique<WaylandInputEvents>(sway_->waylandDisplay(), displays_);
        ASSERT_TRUE(input_->isTrusted());
        std::string why;
        recorder_ = WaylandInputRecorder::open(sway_->waylandDisplay(), why);
        ASSERT_TRUE(recorder_) << why;
        // The pointer comes onto the window with a first move.
        ASSERT_TRUE(input_->post(sentPointer(EventType::mouseMoved, {5, 5})).ok());
        // Wayland sends keys and pointer events only to the surface that has the focus, so a case
        // that started earlier could lose its first events. Pumping inside the condition lets the
        // recorder take in the focus events while it waits.
        ASSERT_TRUE(waitFor([&] {
            recorder_->pump();
            return recorder_->keyboardFocus() && recorder_->pointerFocus();
        })) << "keyboard " << recorder_->keyboardFocus() << " pointer " << recorder_->pointerFocus();
        // Drops what the first move recorded, so a case starts with an empty record.
        recorder_->clear();
    }
    // Runs after a skipped or failed SetUp too, when either pointer may still be null; reset
    // accepts that.
    void TearDown() override {
        recorder_.reset();
        input_.reset();
    }

    // Posts `events` and waits for `count` lines.
    Lines received(const std::vector<SyntheticEvent>& events, std::size_t count) {
        // Lines left over from the case before would otherwise count towards `count`.
        recorder_->clear();
        for (const auto& e : events) EXPECT_TRUE(input_->post(e).ok()) << describe(e);
        return recorder_->await(count);
    }

    static SwayCompositor* sway_;
    static std::string why_;
    static std::shared_ptr<SwayDisplays> displays_;
    std::unique_ptr<WaylandInputEvents> input_;
    std::unique_ptr<WaylandInputRecorder> recorder_;
};

SwayCompositor* WaylandInputTest::sway_ = nullptr;
std::string WaylandInputTest::why_;
std::shared_ptr<SwayDisplays> WaylandInputTest::displays_;

TEST_F(WaylandInputTest, KeysArriveAsTheTableNamesThemWithTheirModifiers) {
    using namespace EventFlags;
    struct Case {
        const char* what;
        std::vector<SyntheticEvent> sent;
        Lines expected;
    };
    // Modifier flags matter as much as the keys. In the both-sides case the release of 0xA0
    // carries no shift flag, so Shift_R goes up as well although no release of 0xA1 was sent, and
    // 0x31 then gives a plain '1'. A modifier's own press is listed without itself: "key Shift_L"
    // first, then "key Shift_R shift".
    const std::vector<Case> cases = {
        {"a letter", {sentKey(0x41, true), sentKey(0x41, false)}, {"key a 'a'", "up a"}},
        {"Shift and a letter",
         {sentKey(0xA0, true, shift), sentKey(0x41, true, shift), sentKey(0x41, false, shift), sentKey(0xA0, false)},
         {"key Shift_L", "key A 'A' shift", "up A", "up Shift_L"}},
        {"Control and c",
         {sentKey(0xA2, true, control), sentKey(0x43, true, control), sentKey(0x43, false, control), sentKey(0xA2, false)},
         {"key Control_L", "key c ctrl", "up c", "up Control_L"}},
        {"Shift held on both sides goes up with its flag",
         {sentKey(0xA0, true, shift), sentKey(0xA1, true, shift), sentKey(0xA0, false), sentKey(0x31, true), sentKey(0x31, false)},
         {"key Shift_L", "key Shift_R shift", "up Shift_L", "up Shift_R", "key 1 '1'", "up 1"}},
        {"keys beyond the letters",
         {sentKey(0x2C, true), sentKey(0x2C, false), sentKey(0x5D, true), sentKey(0x5D, false), sentKey(0x6A, true), sentKey(0x6A, false),
          sentKey(0x74, true), sentKey(0x74, false), sentKey(0xAF, true), sentKey(0xAF, false)},
         {"key Print", "up Print", "key Menu", "up Menu", "key KP_Multiply '*'", "up KP_Multiply", "key F5", "up F5",
          "key XF86AudioRaiseVolume", "up XF86AudioRaiseVolume"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(received(c.sent, c.expected.size()), c.expected) << c.what;
    }
}

TEST_F(WaylandInputTest, TextOfAnyScriptIsTypedAsItIs) {
    // Distinct characters beyond what the free keys can hold at once.
    std::u16string many;
    std::string manyUtf8;
    // Each of these characters is one UTF-16 unit and three UTF-8 bytes, built here by hand:
    // 0x4E00 becomes E4 B8 80. The range stays inside the three-byte form, so the expected text is
    // 450 bytes long.
    for (char32_t c = 0x4E00; c < 0x4E00 + 150; ++c) {
        many.push_back(char16_t(c));
        manyUtf8 += char(0xE0 | (c >> 12));
        manyUtf8 += char(0x80 | ((c >> 6) & 0x3F));
        manyUtf8 += char(0x80 | (c & 0x3F));
    }
    struct Case {
        std::u16string sent;
        std::string expected;
    };
    // U+1F600 takes two UTF-16 units, which have to arrive as one character. The long text stays
    // last, since the count of bound keys after the loop is about it.
    const std::vector<Case> cases = {
        {u"h\u00e9\u20ac\u00df\U0001F600!", "h\u00e9\u20ac\u00df\U0001F600!"},
        {u"A b, \u00e9\u00e9 again", "A b, \u00e9\u00e9 again"},
        {many, manyUtf8},
    };
    for (const auto& c : cases) {
        recorder_->clear();
        EXPECT_TRUE(input_->post(sentText(c.sent)).ok());
        // Sizes are in bytes. The result of the wait is not checked, because the comparison below
        // fails on a timeout and shows what did arrive.
        waitFor([&] {
            recorder_->pump();
            return recorder_->typed().size() >= c.expected.size();
        });
        EXPECT_EQ(recorder_->typed(), c.expected);
        EXPECT_FALSE(input_->boundSpareKeys().empty());
    }
    // The long text needed more keys than are free, so it went in turns.
    EXPECT_LT(input_->boundSpareKeys().size(), 150u);
}

TEST_F(WaylandInputTest, PointerButtonsAndWheelArriveWhereSent) {
    using E = EventType;
    struct Case {
        const char* what;
        std::vector<SyntheticEvent> sent;
        Lines expected;
    };
    // The order matters: the second button case expects no motion line because the left button
    // case already left the pointer at 640,360. Wheel signs turn round on the way, and 40 units
    // make a step: -80 sideways arrives as 2 steps and axis 80. Two scrolls of -25 give no step at
    // first, then one when the sum of 50 passes 40.
    const std::vector<Case> cases = {
        {"a move", {sentPointer(E::mouseMoved, {100, 200})}, {"motion 100,200"}},
        {"a move to the far corner", {sentPointer(E::mouseMoved, {1279, 719})}, {"motion 1279,719"}},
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
        {"a wheel step up", {sentWheel(40, 0)}, {"steps v -1", "axis v -40"}},
        {"two steps right", {sentWheel(0, -80)}, {"steps h 2", "axis h 80"}},
        {"smooth scrolling adds up to a step",
         {sentWheel(-25, 0), sentWheel(-25, 0)},
         {"axis v 25", "steps v 1", "axis v 25"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(received(c.sent, c.expected.size()), c.expected) << c.what;
    }
    // The wheel cases came after the last click and must not have moved the pointer.
    EXPECT_EQ(input_->pointerLocation(), (Point{640, 360}));
}

// A program that locks the pointer reads relative motion; the pointer itself
// goes where the engine put it, also where a step would leave the display.
TEST_F(WaylandInputTest, RelativeMotionArrivesAsRelativeMotion) {
    testing::expectRelativeMotion(*input_, *recorder_);
}

// Not a fixture case, since killing the shared compositor would take it from the other cases.
TEST(WaylandInputEvents, ACompositorThatIsGoneDropsEventsWithoutHanging) {
    std::string why;
    auto sway = SwayCompositor::start({640, 480}, &why);
    if (!sway) GTEST_SKIP() << why;
    auto displays = SwayDisplays::open(sway->ipcSocket(), sway->waylandDisplay(), &why);
    ASSERT_TRUE(displays) << why;
    WaylandInputEvents input(sway->waylandDisplay(), displays);
    ASSERT_TRUE(input.isTrusted());
    SyntheticEvent move;
    move.location = {10, 10};
    // Shows that the connection works, so the failures after the kill come from the kill.
    EXPECT_TRUE(input.post(move).ok());
    sway->kill();
    // The very first post after the kill must already report failure, for a move and for text
    // alike.
    EXPECT_FALSE(input.post(move).ok());
    EXPECT_FALSE(input.post(sentText(u"\u00e9")).ok());
    EXPECT_FALSE(input.isTrusted());
    // A socket that does not exist still gives a usable object: it is untrusted and its posts
    // return unavailable.
    WaylandInputEvents nowhere("/nonexistent/wayland-9", displays);
    EXPECT_FALSE(nowhere.isTrusted());
    EXPECT_EQ(nowhere.post(move),
              common::Status::unavailable("the compositor's virtual keyboard and pointer cannot be reached"));
}

}  // namespace
}  // namespace tolvane::platform
