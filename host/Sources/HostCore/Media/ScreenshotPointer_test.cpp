#include "HostCore/Media/ScreenshotPointer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "HostCore/Core/Log.h"
#include "HostCore/Media/EncodedFrame.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using SP = ScreenshotPointer;

constexpr std::uint64_t cmdShift = SP::commandFlag | SP::shiftFlag;

class ScreenshotPointerTest : public ::testing::Test {
protected:
    ScreenshotPointerTest()
        : pointer(
              [this](bool show) {
                  std::lock_guard guard(mutex);
                  shows.push_back(show);
              },
              [this] { return ui.load(); }, [this] { return mediaTime(clock); }, scheduler) {}

    std::vector<bool> takeShows() {
        std::lock_guard guard(mutex);
        return std::exchange(shows, {});
    }
    // Moves the clock and lets the queue run the probes that fell due.
    void advance(common::Duration d) {
        clock.advance(d);
        pointer.active();
    }

    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    std::atomic<bool> ui{false};
    std::mutex mutex;
    std::vector<bool> shows;
    ScreenshotPointer pointer;
};

TEST_F(ScreenshotPointerTest, ShortcutsAndModifiers) {
    struct Case {
        const char* name;
        std::uint16_t key;
        std::uint64_t flags;
        bool begins;
    };
    const Case cases[] = {
        {"Command-Shift-4", SP::key4, cmdShift, true},
        {"Command-Shift-5", SP::key5, cmdShift, true},
        {"Control-Command-Shift-4", SP::key4, cmdShift | 0x40000, true},
        {"Command-Shift-4 with caps lock", SP::key4, cmdShift | 0x10000, true},
        {"Command-Shift-3", 20, cmdShift, false},
        {"Command-Option-Shift-4", SP::key4, cmdShift | SP::optionFlag, false},
        {"Command-4", SP::key4, SP::commandFlag, false},
        {"Shift-4", SP::key4, SP::shiftFlag, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pointer.keyDown(c.key, c.flags);
        EXPECT_EQ(pointer.active(), c.begins);
        EXPECT_EQ(takeShows(), c.begins ? std::vector<bool>{true} : std::vector<bool>{});
        pointer.stop();
        EXPECT_FALSE(pointer.active());
        EXPECT_EQ(takeShows(), c.begins ? std::vector<bool>{false} : std::vector<bool>{});
    }
}

TEST_F(ScreenshotPointerTest, EndsWhenTheInterfaceHasComeAndGone) {
    Log::Capture log;
    pointer.keyDown(SP::key4, cmdShift);
    EXPECT_TRUE(pointer.active());
    EXPECT_TRUE(log.contains("info [video] screenshot shortcut: drawing the Mac pointer so the crosshair shows"));
    advance(1s);  // interface not yet up: stays on
    EXPECT_TRUE(pointer.active());
    ui = true;
    advance(250ms);
    advance(5s);
    EXPECT_TRUE(pointer.active());
    ui = false;
    advance(250ms);  // the next probe sees it gone
    EXPECT_FALSE(pointer.active());
    EXPECT_EQ(takeShows(), (std::vector<bool>{true, false}));
    advance(10s);
    EXPECT_TRUE(takeShows().empty());
}

TEST_F(ScreenshotPointerTest, RepeatedShortcutRestartsTheWindowOnly) {
    Log::Capture log;
    pointer.keyDown(SP::key4, cmdShift);
    EXPECT_TRUE(pointer.active());
    advance(50s);
    pointer.keyDown(SP::key5, cmdShift);
    EXPECT_TRUE(pointer.active());
    EXPECT_EQ(log.count("screenshot shortcut"), 1u);
    EXPECT_EQ(takeShows(), std::vector<bool>{true});
    advance(59750ms);  // 59.75 s after the second shortcut: still on
    EXPECT_TRUE(pointer.active());
    advance(250ms);    // the first probe at 60 s ends it
    EXPECT_FALSE(pointer.active());
    EXPECT_EQ(takeShows(), std::vector<bool>{false});
}

TEST_F(ScreenshotPointerTest, InterfaceThatStaysUpEndsAfterSixtySeconds) {
    pointer.keyDown(SP::key4, cmdShift);
    EXPECT_TRUE(pointer.active());
    ui = true;
    advance(59750ms);
    EXPECT_TRUE(pointer.active());
    advance(250ms);
    EXPECT_FALSE(pointer.active());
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
        pointer.keyDown(SP::key4, cmdShift);
        EXPECT_TRUE(pointer.active());
        if (c.sawUI) {
            ui = true;
            advance(250ms);
        }
        if (c.byClick)
            pointer.leftMouseUp();
        else
            pointer.keyDown(SP::escape, 0);
        EXPECT_EQ(pointer.active(), !c.ends);
        pointer.stop();
        EXPECT_EQ(takeShows(), (std::vector<bool>{true, false}));
    }
    // With the mode off, neither does anything.
    pointer.leftMouseUp();
    pointer.keyDown(SP::escape, 0);
    pointer.stop();
    EXPECT_FALSE(pointer.active());
    EXPECT_TRUE(takeShows().empty());
}

TEST(ScreenshotPointer, InterfaceIsKnownByItsOwner) {
    EXPECT_TRUE(SP::screenshotUIAmong({"Dock", "screencaptureui"}));
    EXPECT_FALSE(SP::screenshotUIAmong({"Dock", "Screenshot"}));
    EXPECT_FALSE(SP::screenshotUIOnScreen());
}

}  // namespace
}  // namespace tolvane
