/*
 * Checks the order, contents and JSON of the display list, the fitting of a display into a stream
 * with its inverse, and how display changes are gathered into deliveries. Simulated displays stand
 * in for the system's. The watcher tests run on a manual clock and a main loop pumped by hand, so
 * no test waits in real time: time is advanced first, then runPending() lets the loop's work
 * happen, and only then is the count of deliveries read.
 */
#include "HostCore/Media/DisplayPicker.h"

#include <gtest/gtest.h>

#include "HostCore/Media/DisplayWatcher.h"
#include "Platform/sim/SimDisplays.h"
#include "common/MainLoop.h"

namespace tolvane {
namespace {

using platform::Point;
using platform::Rect;

TEST(DisplayPicker, OwnDisplayFirstThenLeftToRightThenTopToBottom) {
    const std::map<std::uint32_t, Rect> bounds = {{5, {0, 0, 100, 100}},
                                                  {6, {-1920, 0, 100, 100}},
                                                  {7, {1920, 0, 100, 100}},
                                                  {8, {1920, -500, 10, 10}},
                                                  {9, {1920, -500, 10, 10}}};
    const auto at = [&](std::uint32_t id) { return bounds.at(id); };
    EXPECT_EQ(DisplayPicker::order({7, 5, 6}, 5, at), (std::vector<std::uint32_t>{5, 6, 7}));
    // Display 5 is not among the ids, so it is not put in front. 8 and 9 have the same corner and
    // stay in input order, 9 before 8; their top edge at -500 puts both ahead of 7, which has the
    // same left edge.
    EXPECT_EQ(DisplayPicker::order({7, 9, 8, 6}, 5, at), (std::vector<std::uint32_t>{6, 9, 8, 7}));
    EXPECT_EQ(DisplayPicker::order({}, 5, at), std::vector<std::uint32_t>{});
}

TEST(DisplayPicker, EntriesAndMessage) {
    platform::SimDisplays displays(platform::SimDisplays::Empty{});
    displays.addMonitor("Studio", 5120, 2880, 2, 60, Point{-2560, 0}, 3);
    displays.addMonitor(std::nullopt, 1920, 1080, 1, 60, Point{0, 0}, 4);
    displays.addMonitor("Mirror", 1920, 1080, 1, 60, Point{0, 0}, 6);
    // 6 now mirrors 4, so it must be missing from the lists below.
    displays.setMirrors(6, 4);
    auto virt = displays.create({.name = "Korvel"}, {});
    ASSERT_TRUE(virt->apply({.hiDPI = true, .modes = {{2880, 1800, 60}}}).ok());
    const auto own = virt->displayID();

    EXPECT_EQ(DisplayPicker::activeDisplays(displays), (std::vector<std::uint32_t>{3, 4, own}));
    const auto entries = DisplayPicker::entries(displays, own);
    // own comes last in the system's order but first here. 3 precedes 4 because its left edge is
    // at -2560, and 4, added without a name, gets one made from its id.
    EXPECT_EQ(entries, (std::vector<DisplayPicker::Entry>{
                           {own, "Korvel", 2880, 1800}, {3, "Studio", 5120, 2880}, {4, "Display 4", 1920, 1080}}));
    // The JSON library's default object sorts its keys, which makes an exact string comparison
    // possible.
    EXPECT_EQ(common::toString(DisplayPicker::message(own, {entries[0]})),
              "{\"current\":" + std::to_string(own) + ",\"displays\":[{\"height\":1800,\"id\":" + std::to_string(own) +
                  ",\"name\":\"Korvel\",\"width\":2880}]}");
    EXPECT_EQ(common::toString(DisplayPicker::message(9, {})), "{\"current\":9,\"displays\":[]}");
    // Not among the active displays: not listed.
    EXPECT_EQ(DisplayPicker::entries(displays, 99).size(), 3u);
}

TEST(DisplayPicker, PictureFitsTheDisplayIntoTheStream) {
    // The height limits this fit, so the bars are at the left and right and the picture fills the
    // stream from top to bottom.
    const Rect wide = DisplayPicker::picture(2880, 1800, 1920, 1080);
    EXPECT_NEAR(wide.x, 0.05, 1e-12);
    EXPECT_EQ(wide.y, 0);
    EXPECT_NEAR(wide.width, 0.9, 1e-12);
    EXPECT_EQ(wide.height, 1);
    EXPECT_EQ(DisplayPicker::picture(1920, 1080, 1920, 1080), (Rect{0, 0, 1, 1}));
    EXPECT_EQ(DisplayPicker::picture(1080, 1920, 1920, 1080).height, 1);
    // A zero size on either side yields the whole stream instead of a division by zero.
    EXPECT_EQ(DisplayPicker::picture(0, 1080, 1920, 1080), (Rect{0, 0, 1, 1}));
    EXPECT_EQ(DisplayPicker::picture(1920, 1080, 1920, 0), (Rect{0, 0, 1, 1}));
}

TEST(DisplayPicker, AClientPointLandsOnTheDisplayItShowsAndBarsLandOnTheEdge) {
    using platform::Point;
    // A 2880x1800 display right of a 1920-wide one, in a 1920x1080 stream:
    // its picture spans 5 % to 95 % of the stream's width.
    const Rect right{1920, 0, 2880, 1800};
    // Lies wholly at negative coordinates, so a mapping that left out the display's origin or
    // clamped at zero would show.
    const Rect aboveLeft{-1280, -720, 1280, 720};
    // First case traced: 960 / 1920 = 0.5, less the 0.05 bar and over 0.9 is 0.5 again, so x =
    // 1920 + 0.5 * 2880 = 3360. Past the far corner the fraction is 0.95 / 0.9, about 1.056, and x
    // is held at 4800 - 1 = 4799.
    struct Case {
        Rect bounds;
        double streamWidth, streamHeight;
        int x, y, refWidth, refHeight;
        std::optional<Point> expected;
    } cases[] = {
        {right, 1920, 1080, 960, 540, 1920, 1080, Point{3360, 900}},
        {right, 1920, 1080, 96, 0, 1920, 1080, Point{1920, 0}},  // the picture's left edge
        {right, 1920, 1080, 0, 540, 1920, 1080, Point{1920, 900}},  // on the left bar
        {right, 1920, 1080, 1920, 1080, 1920, 1080, Point{4799, 1799}},  // past the far corner
        {right, 1920, 1080, 480, 270, 960, 540, Point{3360, 900}},  // a view smaller than the stream
        {aboveLeft, 1280, 720, 640, 360, 1280, 720, Point{-640, -360}},
        {aboveLeft, 1280, 720, -50, -50, 1280, 720, Point{-1280, -720}},
        {right, 1920, 1080, 10, 10, 0, 1080, std::nullopt},
        {right, 1920, 1080, 10, 10, 1920, -1, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = DisplayPicker::pointOn(c.bounds, c.streamWidth, c.streamHeight, c.x, c.y, c.refWidth,
                                                c.refHeight);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.x << "," << c.y;
        // Both are empty here, as the assertion above has shown, so there is no point to compare.
        if (!got) continue;
        EXPECT_NEAR(got->x, c.expected->x, 1e-9) << c.x << "," << c.y;
        EXPECT_NEAR(got->y, c.expected->y, 1e-9) << c.x << "," << c.y;
    }
}

TEST(DisplayWatcher, CoalescesAChangeIntoOneDeliveryHalfASecondLater) {
    common::ManualClock clock;
    common::ManualScheduler scheduler(clock);
    common::MainLoop main(scheduler);
    auto displays = std::make_shared<platform::SimDisplays>();
    // Declared before the watcher, so it outlives the callback that refers to it.
    int changes = 0;
    auto watcher = DisplayWatcher::make(
        displays, [&] { ++changes; }, main);

    ASSERT_TRUE(displays->configure({.origins = {{1, {0, 0}}}}).ok());  // nothing moved: begin only
    displays->addMonitor("A", 800, 600);
    clock.advance(std::chrono::milliseconds(200));
    displays->addMonitor("B", 800, 600);
    ASSERT_TRUE(displays->configure({.origins = {{1, {-5, 0}}}}).ok());
    // 200 + 299 = 499 ms after the first monitor was added, one short of the delivery. The half
    // second runs from the first change: if the later ones restarted it, the delivery would not
    // come until 700 ms.
    clock.advance(std::chrono::milliseconds(299));
    main.runPending();
    EXPECT_EQ(changes, 0);
    clock.advance(std::chrono::milliseconds(1));
    main.runPending();
    EXPECT_EQ(changes, 1);

    // A change after a delivery opens a new half second of its own.
    displays->addMonitor("C", 800, 600);
    clock.advance(std::chrono::milliseconds(500));
    main.runPending();
    EXPECT_EQ(changes, 2);

    displays->addMonitor("D", 800, 600);
    // Stopped while the news of D is still undelivered: the full delay passes and the count stays
    // at 2.
    watcher->stop();
    clock.advance(std::chrono::milliseconds(500));
    main.runPending();
    EXPECT_EQ(changes, 2);
    // A second stop() must do no harm.
    watcher->stop();
}

// The watcher goes while news of a change waits on its runner and while its
// delivery is armed: neither reaches anyone.
TEST(DisplayWatcher, AWatcherThatWentHearsNothingMore) {
    common::ManualClock clock;
    common::ManualScheduler scheduler(clock);
    common::MainLoop main(scheduler);
    main.runPending();  // this thread is the loop's: the watcher goes at once
    auto displays = std::make_shared<platform::SimDisplays>();
    int changes = 0;
    // The first pass drops the watcher while the news still waits on the main loop, so no timer is
    // pending; in the second, runPending() has handled the news and armed one timer.
    for (const bool armed : {false, true}) {
        SCOPED_TRACE(armed ? "armed" : "news queued");
        auto watcher = DisplayWatcher::make(
            displays, [&] { ++changes; }, main);
        displays->addMonitor("A", 800, 600);
        if (armed) main.runPending();
        EXPECT_EQ(scheduler.pending(), armed ? 1u : 0u);
        watcher.reset();
        // Dropping the watcher must also cancel an armed timer. In the unarmed pass the queued
        // news is still on the loop, and the runPending() below reaches it after the watcher has
        // gone.
        EXPECT_EQ(scheduler.pending(), 0u);
        displays->addMonitor("B", 800, 600);  // unregistered: no news
        // Long enough for a delivery to fall due if one had survived.
        clock.advance(DisplayWatcher::delay);
        main.runPending();
        EXPECT_EQ(changes, 0);
    }
}

}  // namespace
}  // namespace tolvane
