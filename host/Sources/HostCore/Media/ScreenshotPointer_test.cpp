/*
 * Checks when screenshot mode begins and ends, first with a hand-moved clock and a flag standing
 * for the tool's window, then with a real window on an X server. Keys, clicks and clock steps only
 * queue work on the pointer's sequence, so a test drains it before reading the mode. The recorded
 * show calls then prove that a change was reported once and not repeated. A separate table test
 * covers the matching of window classes, which needs no sequence.
 */
#include "HostCore/Media/ScreenshotPointer.h"

// gtest before Xlib: Xlib defines None, Bool and Status as macros.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;

#include <atomic>
#include <mutex>

#include "HostCore/Media/EncodedFrame.h"
#include "Platform/linux/FileManagerFinder.h"
#include "Platform/linux/x11/X11Connection.h"
#include "Platform/linux/x11/X11Windows.h"
#include "common/Log.h"
#include "common/testing/XServer.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using SP = ScreenshotPointer;

// Event flags as the injector reports them.
constexpr std::uint64_t shift = 0x20000, control = 0x40000, alt = 0x80000, super = 0x100000;

class ScreenshotPointerTest : public ::testing::Test {
protected:
    ScreenshotPointerTest()
        : pointer(
              [this](bool show) {
                  // show runs on the pointer's sequence, on a pool thread, while the test reads
                  // the list from its own.
                  std::lock_guard guard(mutex);
                  shows.push_back(show);
              },
              [this] { return ui.load(); }, [this] { return mediaTime(clock); }, scheduler) {}

    std::vector<bool> takeShows() {
        std::lock_guard guard(mutex);
        // Empties the list, so the next call reports only the changes since this one.
        return std::exchange(shows, {});
    }
    // Moves the clock and lets the sequence run the probes that fell due.
    void advance(common::Duration d) {
        clock.advance(d);
        pointer.drain();
    }
    // The mode once the sequence has run what was posted to it.
    bool active() {
        pointer.drain();
        return pointer.active();
    }

    // The order matters: the scheduler refers to the clock, and the pointer's callbacks use the
    // clock, ui, mutex and shows. Declared last, the pointer is built after them and destroyed
    // before them.
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    std::atomic<bool> ui{false};
    std::mutex mutex;
    std::vector<bool> shows;
    ScreenshotPointer pointer;
};

TEST_F(ScreenshotPointerTest, EveryFormOfThePrintKeyBeginsScreenshotMode) {
    struct Case {
        const char* name;
        std::uint16_t key;
        std::uint64_t flags;
        bool begins;
    };
    const Case cases[] = {
        {"Print: the whole screen, or the screenshot tool", SP::printScreen, 0, true},
        {"Shift+Print: an area", SP::printScreen, shift, true},
        {"Alt+Print: a window", SP::printScreen, alt, true},
        {"Ctrl+Print: to the clipboard", SP::printScreen, control, true},
        {"Ctrl+Shift+Print", SP::printScreen, control | shift, true},
        {"Super+Print", SP::printScreen, super, true},
        {"the Print key", SP::printKey, 0, true},
        {"P", 0x50, 0, false},
        {"F13", 0x7C, shift, false},
        {"Super+Shift+4", 0x34, super | shift, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pointer.keyDown(c.key, c.flags);
        EXPECT_EQ(active(), c.begins);
        EXPECT_EQ(takeShows(), c.begins ? std::vector<bool>{true} : std::vector<bool>{});
        // For a key that began nothing, this stop must stay silent too: finish() runs only while
        // the mode is on, so no stray show(false) is recorded.
        pointer.stop();
        EXPECT_FALSE(active());
        EXPECT_EQ(takeShows(), c.begins ? std::vector<bool>{false} : std::vector<bool>{});
    }
}

TEST_F(ScreenshotPointerTest, EndsWhenTheInterfaceHasComeAndGone) {
    Log::Capture log;
    pointer.keyDown(SP::printScreen, shift);
    EXPECT_TRUE(active());
    EXPECT_TRUE(log.contains("info [video] screenshot key: drawing the pointer so the screenshot tool's crosshair shows"));
    // The probe finds no window, but sawUI is still false and 1 s is below the limit, so a missing
    // tool is not yet taken for one that has gone.
    advance(1s);  // interface not yet up: stays on
    EXPECT_TRUE(active());
    ui = true;
    advance(250ms);
    advance(5s);
    EXPECT_TRUE(active());
    ui = false;
    advance(250ms);  // the next probe sees it gone
    EXPECT_FALSE(active());
    EXPECT_EQ(takeShows(), (std::vector<bool>{true, false}));
    advance(10s);
    EXPECT_TRUE(takeShows().empty());
}

TEST_F(ScreenshotPointerTest, RepeatedShortcutRestartsTheWindowOnly) {
    Log::Capture log;
    pointer.keyDown(SP::printScreen, shift);
    EXPECT_TRUE(active());
    advance(50s);
    pointer.keyDown(SP::printScreen, 0);
    EXPECT_TRUE(active());
    // The second key returns from begin() before the log line and show(true), hence one entry and
    // one show for two presses.
    EXPECT_EQ(log.count("screenshot key"), 1u);
    EXPECT_EQ(takeShows(), std::vector<bool>{true});
    // The clock now stands at 109.75 s since the first key. Had the second key not reset the
    // start, the mode would have ended at 60 s.
    advance(59750ms);  // 59.75 s after the second shortcut: still on
    EXPECT_TRUE(active());
    advance(250ms);    // the first probe at 60 s ends it
    EXPECT_FALSE(active());
    EXPECT_EQ(takeShows(), std::vector<bool>{false});
}

TEST_F(ScreenshotPointerTest, InterfaceThatStaysUpEndsAfterSixtySeconds) {
    pointer.keyDown(SP::printScreen, shift);
    EXPECT_TRUE(active());
    // With the tool seen and still up, the probe can end the mode only through the time limit: at
    // 59.75 s it stays on, at 60 s it ends.
    ui = true;
    advance(59750ms);
    EXPECT_TRUE(active());
    advance(250ms);
    EXPECT_FALSE(active());
}

TEST_F(ScreenshotPointerTest, EscapeAndClickEndTheModeOnlyBeforeTheInterfaceShows) {
    struct Case {
        const char* name;
        bool sawUI;
        bool byClick;
        bool ends;
    };
    const Case cases[] = {
        {"Escape before", false, false, true},
        {"click before", false, true, true},
        {"Escape after", true, false, false},
        {"click after", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ui = false;
        pointer.keyDown(SP::printScreen, shift);
        EXPECT_TRUE(active());
        if (c.sawUI) {
            ui = true;
            // Raising ui is not enough: sawUI is set by a probe, so one full period must pass
            // before the key or click.
            advance(250ms);
        }
        if (c.byClick)
            pointer.leftMouseUp();
        else
            pointer.keyDown(SP::escape, 0);
        EXPECT_EQ(active(), !c.ends);
        // Ends the two cases in which the tool was seen and does nothing in the other two, so all
        // four leave exactly one true and one false, and the next case starts with the mode off.
        pointer.stop();
        pointer.drain();
        EXPECT_EQ(takeShows(), (std::vector<bool>{true, false}));
    }
    // With the mode off, neither does anything.
    pointer.leftMouseUp();
    pointer.keyDown(SP::escape, 0);
    pointer.stop();
    EXPECT_FALSE(active());
    EXPECT_TRUE(takeShows().empty());
}

TEST(ScreenshotPointer, TheDesktopsScreenshotToolsAreKnownByTheirWindowClass) {
    struct Case {
        std::vector<std::string> classes;
        bool tool;
    };
    // One matching class anywhere in the list is enough, in any letter case, but it must be the
    // whole name: screenshot alone is only a part of known names and fails.
    const Case cases[] = {
        {{"Gnome-terminal", "Gnome-screenshot"}, true},
        {{"spectacle"}, true},
        {{"Xfce4-screenshooter"}, true},
        {{"flameshot"}, true},
        {{"Mate-screenshot"}, true},
        {{"Firefox", "Thunar"}, false},
        {{"screenshot"}, false},
        {{}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SP::screenshotUIAmong(c.classes), c.tool) << (c.classes.empty() ? "" : c.classes.back());
}

// On an X desktop: the screenshot tool's window is seen while it is up, and
// the mode ends when it goes.
TEST(ScreenshotPointer, TheToolsWindowOnAnXDisplayEndsTheModeWhenItGoes) {
    std::string why;
    auto server = common::testing::XServer::start(common::testing::XServer::Options{}, &why);
    if (!server) GTEST_SKIP() << why;
    // The test draws through a connection of its own, while the finder gets only the display's
    // name. That is why XSync comes before each clock step: the server must have handled the
    // change before a probe looks.
    auto x = platform::X11Connection::open(server->displayName()).valueOr(nullptr);
    ASSERT_TRUE(x);
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    // Atomic because the sequence counts on a pool thread, and declared before the pointer so that
    // they outlive it.
    std::atomic<int> shows{0}, hides{0};
    SP pointer([&](bool show) { ++(show ? shows : hides); },
               SP::toolWindowOnScreen(std::make_shared<platform::FileManagerFinder>(
                   std::make_shared<platform::X11Windows>(server->displayName()))),
               [&] { return mediaTime(clock); }, scheduler);
    pointer.keyDown(SP::printScreen, shift);
    ASSERT_TRUE((pointer.drain(), pointer.active()));

    // The tool opens its window.
    Display* d = x->display();
    const ::Window tool = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 300, 0, 0, 0);
    // Both the instance and the class name become gnome-screenshot in lower case, so either one
    // matches the list. Xlib takes plain char pointers here but only reads them.
    XClassHint hint{const_cast<char*>("gnome-screenshot"), const_cast<char*>("Gnome-screenshot")};
    XSetClassHint(d, tool, &hint);
    XMapWindow(d, tool);
    XSync(d, False);
    clock.advance(250ms);
    clock.advance(5s);
    EXPECT_TRUE((pointer.drain(), pointer.active()));
    pointer.leftMouseUp();  // a click in the tool, once seen, does not end it
    EXPECT_TRUE((pointer.drain(), pointer.active()));

    // The tool goes: the next probe ends the mode.
    XDestroyWindow(d, tool);
    XSync(d, False);
    clock.advance(250ms);
    EXPECT_FALSE((pointer.drain(), pointer.active()));
    // One call each way shows that neither the probes with the window up nor the click reported
    // anything further.
    EXPECT_EQ(shows.load(), 1);
    EXPECT_EQ(hides.load(), 1);
}

}  // namespace
}  // namespace tolvane
