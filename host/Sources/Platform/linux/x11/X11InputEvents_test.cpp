#include "Platform/linux/x11/X11InputEvents.h"

// gtest before Xlib: Xlib defines None, Bool and Status as macros.
#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;

#include "Platform/linux/x11/X11Connection.h"
#include "Platform/linux/shared/Keysyms.h"
#include "Platform/linux/testing/X11TestWindow.h"
#include "Platform/sim/SimDisplays.h"
#include "common/Process.h"
#include "common/Scheduler.h"
#include "common/testing/WaitFor.h"
#include "common/testing/XServer.h"

namespace tolvane::platform {
namespace {

using common::testing::XServer;

using TestWindow = testing::X11TestWindow;

// An event for a client key code (Windows virtual-key number).
SyntheticEvent key(EventType type, std::uint8_t clientKey, std::uint64_t flags = 0) {
    SyntheticEvent e;
    e.type = type;
    if (const auto* entry = Keymap::find(clientKey)) e.key = entry->key;
    e.flags = flags;
    return e;
}

SyntheticEvent text(const std::u16string& chars) {
    SyntheticEvent e;
    e.type = EventType::keyDown;
    e.text = chars;
    e.textOnly = true;
    return e;
}

class X11InputEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        server_ = XServer::start(XServer::Options{}, &why);
        if (!server_) GTEST_SKIP() << why;
        displays_ = std::make_shared<SimDisplays>(SimDisplays::Empty{});
        // A monitor right of and below the origin of the X screen.
        monitor_ = displays_->addMonitor("Right", 640, 480, 1, 60, Point{640, 120});
        window_ = std::make_unique<TestWindow>(server_->displayName());
        ASSERT_TRUE(window_->ok());
        input_ = std::make_unique<X11InputEvents>(server_->displayName(), displays_, scheduler_);
    }

    void setLayout(const std::string& layout) {
        const auto program = common::findProgram("setxkbmap");
        if (!program) GTEST_SKIP() << "setxkbmap is not installed";
        common::ProcessOptions options;
        options.argv = {*program, "-display", server_->displayName(), layout};
        const auto result = common::runProcess(options, {}, std::chrono::seconds(20));
        ASSERT_EQ(result.exitStatus, 0) << "setxkbmap " << layout << " failed";
    }

    common::ManualClock clock_;
    common::ManualScheduler scheduler_{clock_};
    std::unique_ptr<XServer> server_;
    std::shared_ptr<SimDisplays> displays_;
    std::uint32_t monitor_ = 0;
    std::unique_ptr<TestWindow> window_;
    std::unique_ptr<X11InputEvents> input_;
};

TEST_F(X11InputEventsTest, KeysAndModifiersTypeTheirKeysyms) {
    EXPECT_TRUE(input_->isTrusted());
    // a, Shift+a, 1
    ASSERT_TRUE(input_->post(key(EventType::keyDown, 0x41)).ok());
    ASSERT_TRUE(input_->post(key(EventType::keyUp, 0x41)).ok());
    ASSERT_TRUE(input_->post(key(EventType::flagsChanged, 0xA0, EventFlags::shift)).ok());
    ASSERT_TRUE(input_->post(key(EventType::keyDown, 0x41, EventFlags::shift)).ok());
    ASSERT_TRUE(input_->post(key(EventType::keyUp, 0x41, EventFlags::shift)).ok());
    ASSERT_TRUE(input_->post(key(EventType::flagsChanged, 0xA0, 0)).ok());
    ASSERT_TRUE(input_->post(key(EventType::keyDown, 0x31)).ok());
    ASSERT_TRUE(input_->post(key(EventType::keyUp, 0x31)).ok());
    // Shift itself arrives as a key press without a character.
    EXPECT_EQ(window_->typed(4), U"a?A1");
    // An event without a key posts nothing.
    const auto keyless = input_->post(key(EventType::keyDown, 0x00));
    EXPECT_EQ(keyless.code(), common::StatusCode::failed);
    EXPECT_EQ(keyless.message().rfind("the X server did not take keyDown", 0), 0u) << keyless.text();
}

TEST_F(X11InputEventsTest, TextWithCharactersNoKeyMakesIsTypedAndTheKeymapRestored) {
    ASSERT_TRUE(input_->post(text(u"h\u00e9\u20ac\u00df\U0001F600!")).ok());
    // '!' needs Shift on the US layout: a Shift press comes first.
    const auto got = window_->typed(7);
    EXPECT_EQ(got, U"h\u00e9\u20ac\u00df\U0001F600?!");
    const auto bound = input_->boundSpareKeys();
    ASSERT_EQ(bound.size(), 4u);  // é € ß and the emoji

    // Not yet: a slow client may still be reading the keymap.
    clock_.advance(std::chrono::milliseconds(500));
    EXPECT_EQ(input_->boundSpareKeys().size(), 4u);
    clock_.advance(X11InputEvents::spareKeyHold);  // the restore runs on the backend's sequence
    EXPECT_TRUE(common::testing::waitFor([&] { return input_->boundSpareKeys().empty(); }));
    Display* d = window_->display();
    for (unsigned kc : bound) {
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(kc), 1, &per);
        for (int i = 0; i < per; ++i) EXPECT_EQ(syms[i], static_cast<KeySym>(NoSymbol)) << "keycode " << kc;
        XFree(syms);
    }
}

TEST_F(X11InputEventsTest, ItsOwnBindingsKeepTheKeymapAndAnotherClientsChangeIsSeen) {
    // A text binds each character no key makes once.
    ASSERT_TRUE(input_->post(text(u"\u00e9a\u20ac\u00e9")).ok());
    EXPECT_EQ(window_->typed(4), U"\u00e9a\u20ac\u00e9");
    EXPECT_EQ(input_->boundSpareKeys().size(), 2u);

    // Another client makes the key of "a" type "b": the backend reads the
    // keymap again and still types "a".
    Display* d = window_->display();
    const KeyCode a = XKeysymToKeycode(d, XK_a);
    KeySym b[1] = {XK_b};
    XChangeKeyboardMapping(d, a, 1, b, 1);
    XSync(d, False);
    ASSERT_TRUE(input_->post(key(EventType::keyDown, 0x41)).ok());
    ASSERT_TRUE(input_->post(key(EventType::keyUp, 0x41)).ok());
    EXPECT_EQ(window_->typed(1), U"a");
}

TEST_F(X11InputEventsTest, AnotherLayoutTypesWhatThatLayoutsKeysMake) {
    setLayout("de");
    if (IsSkipped()) return;
    // "y" and "z" sit swapped on a German keyboard; the letter still arrives.
    for (std::uint8_t code : {0x59, 0x5A}) {
        ASSERT_TRUE(input_->post(key(EventType::keyDown, code)).ok());
        ASSERT_TRUE(input_->post(key(EventType::keyUp, code)).ok());
    }
    EXPECT_EQ(window_->typed(2), U"yz");
    // € and @ are AltGr on this layout; ß and ü have keys of their own.
    ASSERT_TRUE(input_->post(text(u"\u20ac@\u00df\u00fc")).ok());
    EXPECT_EQ(window_->typed(6), U"?\u20ac?@\u00df\u00fc");
    EXPECT_TRUE(input_->boundSpareKeys().empty());
}

TEST_F(X11InputEventsTest, PointerLandsOnTheMonitorAndButtonsAndWheelsClick) {
    EXPECT_EQ(input_->displayBounds(monitor_), (Rect{640, 120, 640, 480}));
    SyntheticEvent move;
    move.type = EventType::mouseMoved;
    move.location = Point{640 + 320, 120 + 240};
    ASSERT_TRUE(input_->post(move).ok());
    XSync(window_->display(), False);
    EXPECT_EQ(window_->pointer(), (Point{960, 360}));
    EXPECT_EQ(input_->pointerLocation(), (Point{960, 360}));

    struct Case {
        EventType down;
        EventType up;
        std::int64_t number;
        unsigned button;
    };
    for (const auto& c : {Case{EventType::leftMouseDown, EventType::leftMouseUp, 0, 1},
                          Case{EventType::rightMouseDown, EventType::rightMouseUp, 1, 3},
                          Case{EventType::otherMouseDown, EventType::otherMouseUp, 2, 2},
                          Case{EventType::otherMouseDown, EventType::otherMouseUp, 3, 8},
                          Case{EventType::otherMouseDown, EventType::otherMouseUp, 4, 9}}) {
        SyntheticEvent e;
        e.type = c.down;
        e.buttonNumber = c.number;
        e.location = Point{700, 130};
        ASSERT_TRUE(input_->post(e).ok());
        e.type = c.up;
        ASSERT_TRUE(input_->post(e).ok());
        auto press = window_->next(ButtonPress);
        ASSERT_TRUE(press);
        EXPECT_EQ(press->xbutton.button, c.button);
        EXPECT_EQ(press->xbutton.x_root, 700);
        EXPECT_EQ(press->xbutton.y_root, 130);
    }

    // Wheel pixels add up into steps of 40: 30 + 30 = one step up (rest 20),
    // then 20 more = another; 80 down = two; -40 on wheel 2 = one step right.
    auto wheel = [&](std::int32_t w1, std::int32_t w2) {
        SyntheticEvent e;
        e.type = EventType::scrollWheel;
        e.wheel1 = w1;
        e.wheel2 = w2;
        ASSERT_TRUE(input_->post(e).ok());
    };
    wheel(30, 0);
    wheel(30, 0);
    wheel(20, 0);
    wheel(-80, 0);
    wheel(0, -40);
    std::vector<unsigned> buttons;
    for (int i = 0; i < 5; ++i) {
        auto press = window_->next(ButtonPress);
        ASSERT_TRUE(press);
        buttons.push_back(press->xbutton.button);
    }
    EXPECT_EQ(buttons, (std::vector<unsigned>{4, 4, 5, 5, 7}));
}

TEST_F(X11InputEventsTest, ALostServerDropsEventsAndIsNotTrusted) {
    server_->kill();
    // The loss is seen on another thread than the one that ends the backend.
    std::thread([&] { EXPECT_FALSE(input_->post(key(EventType::keyDown, 0x41)).ok()); }).join();
    EXPECT_FALSE(input_->isTrusted());
    EXPECT_FALSE(input_->pointerLocation());
}

TEST(X11InputEventsNoServer, NotTrustedWithoutADisplay) {
    common::ManualClock clock;
    common::ManualScheduler scheduler(clock);
    X11InputEvents input(":65000", nullptr, scheduler);
    EXPECT_FALSE(input.isTrusted());
    EXPECT_EQ(input.post(key(EventType::keyDown, 0x41)), common::Status::unavailable("X display :65000 cannot be reached"));
}

TEST(X11Keysyms, UnicodeRoundTripsAndUTF16Pairs) {
    for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\u4e2d', U'\U0001F600'})
        EXPECT_EQ(keysyms::toUnicode(keysyms::fromUnicode(c)), c);
    EXPECT_EQ(keysyms::codePoints(u"a\U0001F600b"), U"a\U0001F600b");
    EXPECT_EQ(keysyms::codePoints(std::u16string{u'a', char16_t(0xd800), u'b'}), U"a\ufffdb");
}

}  // namespace
}  // namespace tolvane::platform
