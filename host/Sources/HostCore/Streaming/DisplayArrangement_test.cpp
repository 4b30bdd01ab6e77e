/*
 * Checks DisplayArrangement against simulated displays: the move to the origin, the way back, and
 * the recovery from a record file that an earlier run left. The fixture supplies a temporary
 * folder, a record path inside it and an empty simulator, to which a test adds monitors and a
 * virtual display. The tests then read the simulated bounds, the captured log and the record file,
 * because a move shows itself in these. The tests of toRestore and of encode with decode need no
 * displays and compare plain values.
 */
#include "HostCore/Streaming/DisplayArrangement.h"

#include <gtest/gtest.h>

#include "Platform/sim/SimDisplays.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

using platform::Point;
using platform::SimDisplays;

// The order of the members matters: record is built from dir, so dir has to come first, and virt
// is destroyed before displays because it is declared after it.
struct DisplayArrangementFixture {
    common::testing::TempDir dir;
    std::filesystem::path record = dir / "display-layout.json";
    std::shared_ptr<SimDisplays> displays = std::make_shared<SimDisplays>(SimDisplays::Empty{});
    std::unique_ptr<platform::VirtualDisplays::Display> virt;
    std::uint32_t left = 0, right = 0;

    // Two monitors, 1920 and 1440 points wide, and a virtual display 2560
    // points wide to their right.
    void twoMonitorsAndVirtual() {
        // Right has 2880 pixels at scale 2, hence 1440 points. Its y of -200 makes a lost vertical
        // origin visible, as the move sets y to 0.
        left = displays->addMonitor("Left", 1920, 1080, 1, 60, Point{0, 0});
        right = displays->addMonitor("Right", 2880, 1800, 2, 60, Point{1920, -200});
        makeVirtual(2560, 1440);
    }
    // A failed ASSERT_TRUE leaves only this function, which must return void for it; the calling
    // test goes on.
    void makeVirtual(int w, int h) {
        virt = displays->create({.name = "Korvel"}, {});
        ASSERT_TRUE(virt->apply({.modes = {{w, h, 60}}}).ok());
    }
    Point origin(std::uint32_t id) const {
        const auto b = displays->bounds(id);
        return {b.x, b.y};
    }
};

TEST(DisplayArrangement, MakeMainLinesTheOthersUpToTheRightAndRestorePutsThemBack) {
    DisplayArrangementFixture f;
    f.twoMonitorsAndVirtual();
    const auto id = f.virt->displayID();
    Log::Capture log;
    auto arrangement = DisplayArrangement::makeMain(f.displays, id, f.record);

    EXPECT_EQ(f.origin(id), (Point{0, 0}));
    // Left begins where the 2560 points of the virtual display end, and Right another 1920 further
    // on: 2560 + 1920 = 4480.
    EXPECT_EQ(f.origin(f.left), (Point{2560, 0}));
    EXPECT_EQ(f.origin(f.right), (Point{4480, 0}));
    EXPECT_EQ(f.displays->mainDisplay(), id);
    // Compared as exact text, so the key order, the missing spaces and the order of the displays
    // are all fixed by this test.
    EXPECT_EQ(common::readTextFile(f.record), "[{\"display\":" + std::to_string(f.left) +
                                                  ",\"x\":0,\"y\":0,\"movedX\":2560,\"movedY\":0},"
                                                  "{\"display\":" +
                                                  std::to_string(f.right) +
                                                  ",\"x\":1920,\"y\":-200,\"movedX\":4480,\"movedY\":0}]");
    EXPECT_TRUE(log.contains("info [display] virtual display " + std::to_string(id) + " is now the main display"));
    // All origins have to go out in a single configuration, with the virtual display first in its
    // list.
    ASSERT_EQ(f.displays->configurations().size(), 1u);
    EXPECT_EQ(f.displays->configurations()[0].origins.front(), (std::pair<std::uint32_t, Point>{id, {0, 0}}));

    arrangement->restore();
    EXPECT_EQ(f.origin(f.left), (Point{0, 0}));
    EXPECT_EQ(f.origin(f.right), (Point{1920, -200}));
    EXPECT_FALSE(std::filesystem::exists(f.record));
    EXPECT_TRUE(log.contains("info [display] restored the previous display arrangement"));
}

TEST(DisplayArrangement, AloneAndWithoutRecordFile) {
    DisplayArrangementFixture f;
    f.makeVirtual(1920, 1080);
    // Moved off the origin first, so that the check for 0, 0 below can't pass without a move.
    ASSERT_TRUE(f.displays->configure({.origins = {{f.virt->displayID(), {300, 40}}}}).ok());
    auto arrangement = DisplayArrangement::makeMain(f.displays, f.virt->displayID(), f.record);
    // With no other display the record is still written, as an empty array.
    EXPECT_EQ(common::readTextFile(f.record), "[]");
    EXPECT_EQ(f.origin(f.virt->displayID()), (Point{0, 0}));

    f.displays->addMonitor("Later", 800, 600, 1, 60, Point{5000, 0});
    auto second = DisplayArrangement::makeMain(f.displays, f.virt->displayID(), std::nullopt);
    EXPECT_EQ(second->origins().size(), 1u);
    second->restore();
    EXPECT_EQ(f.displays->bounds(second->origins()[0].first).x, 5000);
    EXPECT_TRUE(std::filesystem::exists(f.record));  // not this arrangement's to remove
}

TEST(DisplayArrangement, ToRestoreKeepsDisplaysStillWhereTheHostPutThem) {
    // Each row reads display, old x, old y, moved x, moved y: display 2 went from 1920 to 4480.
    const std::vector<DisplayArrangement::Saved> saved = {
        {1, 0, 0, 2560, 0}, {2, 1920, 0, 4480, 0}, {3, -5, 7, 6000, 0}};
    EXPECT_EQ(DisplayArrangement::toRestore(saved, {{1, {2560, 0}}, {2, {4480, 0}}, {3, {6000, 0}}}), saved);
    // Display 1 is one point off in y and display 3 is not online, so only display 2 is left. The
    // current list need not follow the order of the record.
    EXPECT_EQ(DisplayArrangement::toRestore(saved, {{2, {4480, 0}}, {1, {2560, 1}}}),
              (std::vector<DisplayArrangement::Saved>{saved[1]}));
    EXPECT_TRUE(DisplayArrangement::toRestore(saved, {}).empty());
}

TEST(DisplayArrangement, LeftoverRecordAfterACrash) {
    struct Case {
        const char* name;
        bool moveLeftByHand;
        bool unplugRight;
        Point leftAfter, rightAfter;
        const char* line;
    };
    const Case cases[] = {
        {"nothing moved since",
         false,
         false,
         {0, 0},
         {1920, -200},
         "info [display] put back 2 monitor(s) an earlier run left moved"},
        {"one moved by hand",
         true,
         false,
         {100, 100},
         {1920, -200},
         "info [display] put back 1 monitor(s) an earlier run left moved"},
        {"one unplugged", false, true, {0, 0}, {}, "info [display] put back 1 monitor(s) an earlier run left moved"},
        {"all moved since",
         true,
         true,
         {100, 100},
         {},
         "info [display] an earlier run left a layout record, but the monitors have moved since; leaving them"},
    };
    for (const auto& c : cases) {
        DisplayArrangementFixture f;
        f.twoMonitorsAndVirtual();
        // The arrangement is dropped without restore(), which plays the crash: the monitors stay
        // moved and the record stays on disk.
        DisplayArrangement::makeMain(f.displays, f.virt->displayID(), f.record);
        f.virt.reset();  // the crashed run's display is gone
        // Left now stands at 100, 100 and no longer at its recorded 2560, 0, so the recovery has
        // to leave it there.
        if (c.moveLeftByHand) ASSERT_TRUE(f.displays->configure({.origins = {{f.left, {100, 100}}}}).ok());
        if (c.unplugRight) f.displays->removeDisplay(f.right);
        Log::Capture log;
        DisplayArrangement::restoreLeftover(*f.displays, f.record);
        EXPECT_TRUE(log.contains(c.line)) << c.name;
        EXPECT_EQ(f.origin(f.left), c.leftAfter) << c.name;
        if (!c.unplugRight) {
            EXPECT_EQ(f.origin(f.right), c.rightAfter) << c.name;
        }
        // The record goes even when no monitor was put back, so a later start can't act on it
        // again.
        EXPECT_FALSE(std::filesystem::exists(f.record)) << c.name;
    }
}

TEST(DisplayArrangement, MalformedOrMissingRecordChangesNothing) {
    // In order: no JSON, an object in place of the array, missing keys, a negative display, an x
    // above the 32-bit maximum of 2147483647, a fraction, and an entry that is no object.
    for (const std::string text :
         {"not json", "{}", "[{\"display\":1}]", "[{\"display\":-1,\"x\":0,\"y\":0,\"movedX\":0,\"movedY\":0}]",
          "[{\"display\":1,\"x\":3000000000,\"y\":0,\"movedX\":0,\"movedY\":0}]",
          "[{\"display\":1,\"x\":1.5,\"y\":0,\"movedX\":0,\"movedY\":0}]", "[1]"}) {
        DisplayArrangementFixture f;
        f.displays->addMonitor("Left", 1920, 1080, 1, 60, Point{0, 0}, 1);
        common::writeFile(f.record, common::view(text));
        Log::Capture log;
        DisplayArrangement::restoreLeftover(*f.displays, f.record);
        EXPECT_TRUE(log.lines().empty()) << text;
        EXPECT_TRUE(f.displays->configurations().empty()) << text;
        EXPECT_FALSE(std::filesystem::exists(f.record)) << text;
    }
    DisplayArrangementFixture f;
    Log::Capture log;
    DisplayArrangement::restoreLeftover(*f.displays, f.record);
    EXPECT_TRUE(log.lines().empty());
    DisplayArrangement::restoreLeftover(*f.displays, std::nullopt);
}

TEST(DisplayArrangement, RecordRoundTrip) {
    // The extremes of the field types. The lowest 32-bit value is written as a subtraction because
    // 2147483648 does not fit an int before the minus sign applies.
    const std::vector<DisplayArrangement::Saved> saved = {{4294967295u, -2147483647 - 1, 2147483647, 0, 0},
                                                          {7, 1, 2, 3, 0}};
    EXPECT_EQ(DisplayArrangement::decode(common::view(DisplayArrangement::encode(saved))), saved);
}

}  // namespace
}  // namespace tolvane
