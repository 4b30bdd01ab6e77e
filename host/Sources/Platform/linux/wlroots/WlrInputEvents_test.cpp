/*
 * Runs a headless sway and checks that key, text, pointer and wheel events posted to
 * WlrInputEvents reach a client window as the right Wayland events. A case clears the recorder,
 * posts its events and compares the lines or typed text that come back; this works only once the
 * window has focus, as Wayland sends keys and buttons to the focused surface. Tests that need a
 * German layout, a seat without a keyboard or a compositor that dies start their own sway, and
 * skip where it cannot start. The compile test hands keymap texts straight to the parsers.
 */
#include "Platform/linux/wlroots/WlrInputEvents.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <xkbcommon/xkbcommon.h>

#include <algorithm>

#include "Platform/linux/wlroots/WlrDisplays.h"
#include "Platform/linux/shared/WaylandKeyboardLayout.h"
#include "Platform/linux/shared/WaylandKeymap.h"
#include "Platform/linux/testing/RelativeMotionCases.h"
#include "Platform/linux/testing/CompositorSuite.h"
#include "Platform/linux/testing/SentEvents.h"
#include "Platform/linux/testing/WaylandInputRecorder.h"
#include "common/testing/SwayCompositor.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using common::testing::SwayCompositor;
using common::testing::waitFor;
using testing::WaylandInputRecorder;
using testing::modifierKeyCases;
using testing::sentKey;
using testing::sentPointer;
using testing::sentText;
using testing::sentWheel;
using Lines = std::vector<std::string>;

// One headless sway for the cases, with the backend's devices on its seat
// and a window of a test program that has the focus.
class WaylandInputTest : public testing::CompositorSuite<WaylandInputTest, SwayCompositor, WlrDisplays> {
public:
    static std::unique_ptr<SwayCompositor> startSession(std::string& why) {
        return SwayCompositor::start({1280, 720}, &why);
    }
    static std::shared_ptr<WlrDisplays> openDisplays(SwayCompositor& sway, std::string& why) {
        return testing::valueOr(WlrDisplays::open(sway.ipcSocket(), sway.waylandDisplay()), why);
    }

protected:
    // The backend comes first, so that its virtual devices are on the seat, then the recorder's
    // window, then a first move. The base SetUp() can skip or fail the test and still return here,
    // so its outcome is looked at before session_ and displays_ are used.
    void SetUp() override {
        CompositorSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        input_ = std::make_unique<WlrInputEvents>(session_->waylandDisplay(), displays_);
        ASSERT_TRUE(input_->isTrusted());
        std::string why;
        recorder_ = WaylandInputRecorder::open(session_->waylandDisplay(), why);
        ASSERT_TRUE(recorder_) << why;
        // The pointer comes onto the window with a first move.
        ASSERT_TRUE(input_->post(sentPointer(EventType::mouseMoved, {5, 5})).ok());
        // Focus events reach the recorder only while it is pumped, so each try pumps. Both kinds
        // are needed: keys go to the surface with the keyboard focus, motion and buttons to the
        // one under the pointer.
        ASSERT_TRUE(waitFor([&] {
            recorder_->pump();
            return recorder_->keyboardFocus() && recorder_->pointerFocus();
        })) << "keyboard " << recorder_->keyboardFocus() << " pointer " << recorder_->pointerFocus();
        // Drops what the first move and the focus changes left behind, so a test starts with an
        // empty record.
        recorder_->clear();
    }
    // The reverse of SetUp(): the window goes first, then the devices that fed it.
    void TearDown() override {
        recorder_.reset();
        input_.reset();
    }

    // Posts `events` and waits for `count` lines.
    Lines received(const std::vector<SyntheticEvent>& events, std::size_t count) {
        // Lines left from the case before would count towards `count` and shift the comparison. A
        // failed post is reported but does not stop the rest, so the lines that did arrive still
        // show.
        recorder_->clear();
        for (const auto& e : events) EXPECT_TRUE(input_->post(e).ok()) << describe(e);
        return recorder_->await(count);
    }

    std::unique_ptr<WlrInputEvents> input_;
    std::unique_ptr<WaylandInputRecorder> recorder_;
};


// A press and a release give one line each, so the number of expected lines also says how long to
// wait. A press names the keysym and, where the key types something, the character: 0x6A arrives
// as KP_Multiply with '*', 0x74 as F5 without one. Releases carry no character.
TEST_F(WaylandInputTest, KeysArriveAsTheTableNamesThemWithTheirModifiers) {
    auto cases = modifierKeyCases();
    cases.push_back(
        {"keys beyond the letters",
         {sentKey(0x2C, true), sentKey(0x2C, false), sentKey(0x5D, true), sentKey(0x5D, false), sentKey(0x6A, true), sentKey(0x6A, false),
          sentKey(0x74, true), sentKey(0x74, false), sentKey(0xAF, true), sentKey(0xAF, false)},
         {"key Print", "up Print", "key Menu", "up Menu", "key KP_Multiply '*'", "up KP_Multiply", "key F5", "up F5",
          "key XF86AudioRaiseVolume", "up XF86AudioRaiseVolume"}});
    for (const auto& c : cases) {
        EXPECT_EQ(received(c.sent, c.expected.size()), c.expected) << c.what;
    }
}

TEST_F(WaylandInputTest, TextOfAnyScriptIsTypedAsItIs) {
    // Distinct characters beyond what the free keys can hold at once.
    std::u16string many;
    std::string manyUtf8;
    // These characters lie between U+0800 and U+FFFF, so each is one UTF-16 unit and three UTF-8
    // bytes. U+4E00 gives 0xE0|4 = E4, 0x80|0x38 = B8 and 0x80|0 = 80; the 150 together make 450
    // bytes.
    for (char32_t c = 0x4E00; c < 0x4E00 + 150; ++c) {
        many.push_back(char16_t(c));
        manyUtf8 += char(0xE0 | (c >> 12));
        manyUtf8 += char(0x80 | ((c >> 6) & 0x3F));
        manyUtf8 += char(0x80 | (c & 0x3F));
    }
    // The same text in two forms: UTF-16 as sentText() takes it, UTF-8 as the recorder returns it.
    // The emoji is a surrogate pair in the first and four bytes in the second.
    struct Case {
        std::u16string sent;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {u"h\u00e9\u20ac\u00df\U0001F600!", "h\u00e9\u20ac\u00df\U0001F600!"},
        {u"A b, \u00e9\u00e9 again", "A b, \u00e9\u00e9 again"},
        {many, manyUtf8},
    };
    for (const auto& c : cases) {
        recorder_->clear();
        EXPECT_TRUE(input_->post(sentText(c.sent)).ok());
        // The size counts UTF-8 bytes, not characters. The result of the wait is not checked: if
        // text is missing, the comparison after it fails and prints what did arrive.
        waitFor([&] {
            recorder_->pump();
            return recorder_->typed().size() >= c.expected.size();
        });
        EXPECT_EQ(recorder_->typed(), c.expected);
        // Each case holds characters that need a bound key, such as U+00E9 or the ideographs, and
        // the bindings are still there after the text has arrived.
        EXPECT_FALSE(input_->boundSpareKeys().empty());
    }
    // The long text needed more keys than are free, so it went in turns.
    EXPECT_LT(input_->boundSpareKeys().size(), 150u);
}

// The cases run in order on one pointer and build on each other. The left button case moves to
// 640,360; the next one posts at the same place and expects no motion line. Buttons arrive as
// Linux input codes, 272 for the left one, and the numbers 2, 3 and 4 of the other buttons as 274,
// 275 and 276.
TEST_F(WaylandInputTest, PointerButtonsAndWheelArriveWhereSent) {
    using E = EventType;
    struct Case {
        const char* what;
        std::vector<SyntheticEvent> sent;
        Lines expected;
    };
    // In the wheel cases 40 units make a step and the sign turns round: 40 gives step -1 and axis
    // -40, a sideways -80 gives 2 steps and axis 80. Of two posts of -25 the first falls short of
    // a step; the second brings the sum to 50, so one step comes with it.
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
    // The wheel events left the pointer where the last button event had put it.
    EXPECT_EQ(input_->pointerLocation(), (Point{640, 360}));
}

// A program that locks the pointer reads relative motion; the pointer itself
// goes where the engine put it, also where a step would leave the display.
TEST_F(WaylandInputTest, RelativeMotionArrivesAsRelativeMotion) {
    // The sequence and its expected lines come from RelativeMotionCases; it needs only a backend
    // to post to and a recorder to read from.
    testing::expectRelativeMotion(*input_, *recorder_);
}

// sway gives its keyboards a German layout: the keys the laptop sends are
// the keys of that layout (the key right of T types "z"), text typed as text
// comes out as it was sent, and the keyboard layout read from the compositor
// says the same.
TEST(WlrInputEvents, KeysTextAndTheLayoutFollowTheCompositorsKeymap) {
    // The layout is fixed when sway starts, so the fixture's session, started without one, cannot
    // serve here.
    std::string why;
    auto sway = SwayCompositor::start({1280, 720, "de"}, &why);
    if (!sway) GTEST_SKIP() << why;
    auto opened = WlrDisplays::open(sway->ipcSocket(), sway->waylandDisplay());
    ASSERT_TRUE(opened.ok()) << opened.status().text();
    auto displays = *opened;
    WlrInputEvents input(sway->waylandDisplay(), displays);
    ASSERT_TRUE(input.isTrusted());

    // Read after the backend is up, because its virtual keyboard is what gives the headless seat a
    // keymap. Without one the same call reports that the seat has no keyboard.
    const auto keymap = WaylandKeymap::read(sway->waylandDisplay());
    ASSERT_TRUE(keymap.ok()) << keymap.status().text();
    EXPECT_NE(keymap->find("name[Group1]=\"German\""), std::string::npos);

    auto recorder = WaylandInputRecorder::open(sway->waylandDisplay(), why);
    ASSERT_TRUE(recorder) << why;
    ASSERT_TRUE(input.post(sentPointer(EventType::mouseMoved, {5, 5})).ok());
    // Only the keyboard focus is awaited, as the test reads keys and text but no pointer lines.
    ASSERT_TRUE(waitFor([&] {
        recorder->pump();
        return recorder->keyboardFocus();
    }));
    recorder->clear();
    using namespace EventFlags;
    // 0x59 and 0x5A are the ASCII codes of Y and Z, yet they come out as z and y: the code names a
    // key position, and the German layout swaps the two. Shift goes down before 0xBA and up after
    // it, so the capital letter arrives with the modifier.
    const std::vector<SyntheticEvent> keys = {sentKey(0x59, true), sentKey(0x59, false), sentKey(0x5A, true),
                                              sentKey(0x5A, false), sentKey(0xA0, true, shift),
                                              sentKey(0xBA, true, shift), sentKey(0xBA, false, shift),
                                              sentKey(0xA0, false)};
    for (const auto& e : keys) EXPECT_TRUE(input.post(e).ok()) << describe(e);
    EXPECT_EQ(recorder->await(8), (Lines{"key z 'z'", "up z", "key y 'y'", "up y", "key Shift_L",
                                         "key Odiaeresis '\u00d6' shift", "up Odiaeresis", "up Shift_L"}));

    // Characters of the layout go on its own keys; only the rest needs a bound key.
    struct Typed {
        std::u16string sent;
        std::string expected;
        std::size_t bound;
    };
    for (const auto& c : std::vector<Typed>{{u"yz", "yz", 0},
                                            {u"\u00e4\u00f6\u00fc\u00df", "\u00e4\u00f6\u00fc\u00df", 0},
                                            {u"y\u00e9", "y\u00e9", 1}}) {
        recorder->clear();
        EXPECT_TRUE(input.post(sentText(c.sent)).ok());
        waitFor([&] {
            recorder->pump();
            return recorder->typed().size() >= c.expected.size();
        });
        EXPECT_EQ(recorder->typed(), c.expected);
        EXPECT_EQ(input.boundSpareKeys().size(), c.bound) << c.expected;
    }

    // Another backend on the same seat (the host connecting again) types in
    // the same layout, whether the seat hands it the session's keymap or the
    // one the first backend uploaded.
    WlrInputEvents again(sway->waylandDisplay(), displays);
    // The first backend is still alive, so two virtual keyboards share the seat while this one
    // types.
    ASSERT_TRUE(again.isTrusted());
    recorder->clear();
    EXPECT_TRUE(again.post(sentKey(0x59, true)).ok());
    EXPECT_TRUE(again.post(sentKey(0x59, false)).ok());
    EXPECT_EQ(recorder->await(2), (Lines{"key z 'z'", "up z"}));

    // With a null fallback a table can only come from the compositor's keymap.
    WaylandKeyboardLayout layout(sway->waylandDisplay(), nullptr);
    const auto table = layout.currentKeys();
    ASSERT_TRUE(table);
    using Key = KeyboardLayout::Key;
    // Each entry is a key code, a modifier mask and the text it types. 0x02 and 0x04 each turn the
    // letter into a capital; both together, 0x06, give the small one again, as the two entries for
    // key 41 show.
    for (const auto& key : {Key{16, 0x00, u"z"}, Key{16, 0x02, u"Z"}, Key{6, 0x00, u"y"}, Key{6, 0x04, u"Y"},
                            Key{41, 0x00, u"\u00f6"}, Key{41, 0x06, u"\u00f6"}, Key{0, 0x00, u"a"}}) {
        EXPECT_NE(std::find(table->begin(), table->end(), key), table->end())
            << key.keyCode << "/" << int(key.modifiers);
    }
}

// A seat without a keyboard gives no keymap: the layout comes from the
// fallback; a keymap that does not compile is none.
TEST(WlrInputEvents, WithoutAKeymapTheLayoutFallsBack) {
    // One key with a text that is easy to recognise, so the table shows whether it came from here.
    struct Fixed final : KeyboardLayout {
        std::optional<std::vector<Key>> currentKeys() override { return std::vector<Key>{{0, 0, u"q"}}; }
    };
    std::string why;
    auto sway = SwayCompositor::start({640, 480}, &why);
    if (!sway) GTEST_SKIP() << why;
    // No WlrInputEvents is made in this test, so nothing has put a keyboard on the seat. The
    // compositor answers here; the next check has none at all, and the two statuses keep the cases
    // apart.
    EXPECT_EQ(WaylandKeymap::read(sway->waylandDisplay()).status(),
              common::Status::unavailable("the compositor's seat has no keyboard"));
    EXPECT_EQ(WaylandKeymap::read("/nonexistent/wayland-9").status(),
              common::Status::unavailable("no Wayland compositor answers at /nonexistent/wayland-9"));
    WaylandKeyboardLayout layout(sway->waylandDisplay(), std::make_shared<Fixed>());
    EXPECT_EQ(layout.currentKeys(), (std::vector<KeyboardLayout::Key>{{0, 0, u"q"}}));
    // Without a fallback the answer is no table, not an empty one.
    EXPECT_FALSE(WaylandKeyboardLayout(sway->waylandDisplay(), nullptr).currentKeys());
    EXPECT_FALSE(WaylandKeyboardLayout("/nonexistent/wayland-9", nullptr).currentKeys());

    // The keymap as the compositor hands it over: an XKB text in a shared file.
    struct Handed {
        // The format number of wl_keyboard's keymap event: 1 is an XKB text, 0 means there is no
        // keymap.
        std::uint32_t format;
        // The size as announced, which need not match the file's.
        std::uint32_t size;
        std::optional<std::string> text;
    };
    const std::string text = "xkb_keymap { };";
    // The text has 15 characters and the file 16 bytes with its NUL. An announced 16 or 15 both
    // give the text without the NUL. Format 0, a size of 0 and a size of 1 GiB are refused, the
    // last although the file itself is small.
    for (const auto& c : std::vector<Handed>{{1, std::uint32_t(text.size() + 1), text},
                                             {1, std::uint32_t(text.size()), text},
                                             {0, std::uint32_t(text.size() + 1), std::nullopt},
                                             {1, 0, std::nullopt},
                                             {1, 1u << 30, std::nullopt}}) {
        const int fd = ::memfd_create("keymap", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.c_str(), text.size() + 1), ssize_t(text.size() + 1));
        const auto received = WaylandKeymap::received(c.format, fd, c.size);
        EXPECT_EQ(received.ok() ? std::optional<std::string>(*received) : std::nullopt, c.text)
            << c.format << "/" << c.size;
    }

    // The text breaks off inside a key's symbol list. The failure is a fixed message and does not
    // quote the text.
    EXPECT_EQ(WaylandKeymap::checked("xkb_keymap { xkb_symbols \"x\" { key <AE01> { [ nonsense").status(),
              common::Status::failed("the compositor's keymap does not compile"));
    EXPECT_FALSE(WaylandKeyboardLayout::read("not a keymap"));
}

// A key's body that opens with a comma is no keymap, and xkbcommon 1.5
// crashes on it: it is refused before it is compiled, however it is written.
TEST(WaylandKeymapCompile, AListOpenedWithACommaIsRefusedBeforeTheCompiler) {
    // Builds a small keymap with a single key, so a case differs from one that compiles only in
    // the name of the symbols section or the body of the key.
    const auto keymap = [](const std::string& symbolsName, const std::string& body) {
        return "xkb_keymap {\n xkb_keycodes { <AE01> = 10; };\n xkb_types { };\n xkb_compat { };\n xkb_symbols " +
               symbolsName + " { key <AE01> { " + body + " }; };\n};\n";
    };
    struct Case {
        std::string text;
        bool compiles;
    };
    // The refused texts hide the comma behind things a scan must read as the compiler does: white
    // space, both comment styles, a quoted name that ends in a backslash, a "#" inside a key name.
    // The accepted ones show what must not trigger it: a comma between two lists, and a comma
    // after the NUL.
    for (const auto& c : std::vector<Case>{
             {keymap("", "[ 1 ]"), true},
             {keymap("", ", [ 1 ]"), false},
             {keymap("", ", symbols[Group1] = [ 1 ]"), false},
             {keymap("", "\n\t// a comment\n# another\n , [ 1 ]"), false},
             {keymap("", "// a comment\n [ 1 ], [ 2 ]"), true},
             {keymap("\"a backslash does not hide the quote \\\"", ", [ 1 ]"), false},
             {keymap("", "[ 1 ]") + std::string(1, '\0') + "{ , [ 1 ] }", true},  // the text ends at its NUL
             {"xkb_keymap {\n xkb_keycodes { <AE01> = 10; };\n xkb_types { };\n xkb_compat { };\n"
              " xkb_symbols { key <#E01> { , [ 1 ] }; };\n};\n",
              false},  // a key name's "#" opens no comment
         }) {
        xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        ASSERT_TRUE(context);
        xkb_keymap* compiled = WaylandKeymap::compile(context, c.text);
        // The three calls must agree on a text, so that the refusal holds whichever of them a
        // caller uses.
        EXPECT_EQ(compiled != nullptr, c.compiles) << c.text;
        // Null for a refused text, which xkb_keymap_unref() accepts.
        xkb_keymap_unref(compiled);
        xkb_context_unref(context);
        EXPECT_EQ(WaylandKeymap::checked(c.text).ok(), c.compiles) << c.text;
        EXPECT_EQ(WaylandKeyboardLayout::read(c.text).has_value(), c.compiles) << c.text;
    }
}

TEST(WlrInputEvents, ACompositorThatIsGoneDropsEventsWithoutHanging) {
    std::string why;
    auto sway = SwayCompositor::start({640, 480}, &why);
    if (!sway) GTEST_SKIP() << why;
    auto opened = WlrDisplays::open(sway->ipcSocket(), sway->waylandDisplay());
    ASSERT_TRUE(opened.ok()) << opened.status().text();
    auto displays = *opened;
    WlrInputEvents input(sway->waylandDisplay(), displays);
    ASSERT_TRUE(input.isTrusted());
    SyntheticEvent move;
    move.location = {10, 10};
    // This must succeed while sway runs, or the failures after the kill would prove nothing.
    EXPECT_TRUE(input.post(move).ok());
    sway->kill();
    // The posts have to come back with a failure; one that waited for an answer from the dead
    // compositor would hang the test here.
    EXPECT_FALSE(input.post(move).ok());
    EXPECT_FALSE(input.post(sentText(u"\u00e9")).ok());
    EXPECT_FALSE(input.isTrusted());
    // Building a backend for a socket that does not exist is no error in itself: it shows in
    // isTrusted() and in the status of a post.
    WlrInputEvents nowhere("/nonexistent/wayland-9", displays);
    EXPECT_FALSE(nowhere.isTrusted());
    EXPECT_EQ(nowhere.post(move),
              common::Status::unavailable("the compositor's virtual keyboard and pointer cannot be reached"));
}

}  // namespace
}  // namespace tolvane::platform
