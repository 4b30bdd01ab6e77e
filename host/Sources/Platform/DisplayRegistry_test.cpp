/*
 * Drives the registry through its two backends: SimDisplays, whose tests script refusals and start
 * with a 1920x1080 monitor of id 1, and LinuxDisplays, seeded from a made-up directory of
 * connectors. The tests record reconfiguration calls as pairs of id and flags, so they check the
 * order of calls as well as the resulting state. Later steps in a test build on the displays and
 * origins left by earlier ones.
 */
#include "Platform/DisplayRegistry.h"

#include <gtest/gtest.h>

#include "Platform/linux/shared/LinuxDisplays.h"
#include "Platform/sim/SimDisplays.h"
#include "common/Files.h"
#include "common/testing/TempDir.h"

namespace tolvane::platform {
namespace {

using Calls = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
constexpr auto begin = DisplayConfiguration::beginConfigurationFlag;

// Follows one virtual display from create() through apply() to the end of its handle, with the
// calls expected at each stage.
TEST(DisplayRegistry, VirtualDisplayComesOnlineWithItsSettingsAndGoesWithItsHandle) {
    SimDisplays displays;
    Calls calls;
    const auto token = displays.addReconfigurationCallback(
        [&](std::uint32_t id, std::uint32_t flags) { calls.emplace_back(id, flags); });
    auto handle = displays.create({.name = "Korvel", .maxPixelsWide = 2880, .maxPixelsHigh = 1800}, {});
    ASSERT_TRUE(handle);
    const std::uint32_t id = handle->displayID();
    // Id 1 belongs to the simulated monitor, so the virtual display must get another.
    EXPECT_NE(id, 1u);
    EXPECT_EQ(displays.onlineDisplays(), std::vector<std::uint32_t>{1});
    EXPECT_FALSE(displays.currentMode(id));
    // Creating alone is silent, because the display is still offline.
    EXPECT_TRUE(calls.empty());

    // Two modes with HiDPI make four, in this order: 2880x1800 plain, 5760x3600 for 2880x1800
    // points, 1440x900 plain, and 2880x1800 for 1440x900 points. The first becomes current and the
    // last is index 3.
    ASSERT_TRUE(handle->apply({.hiDPI = true, .modes = {{2880, 1800, 120}, {1440, 900, 120}}}).ok());
    EXPECT_EQ(displays.onlineDisplays(), (std::vector<std::uint32_t>{1, id}));
    EXPECT_EQ(displays.activeDisplays(), (std::vector<std::uint32_t>{1, id}));
    EXPECT_EQ(displays.currentMode(id), (DisplayMode{2880, 1800, 2880, 1800, 120}));
    EXPECT_EQ(displays.modes(id).size(), 4u);
    EXPECT_EQ(displays.modes(id)[3], (DisplayMode{2880, 1800, 1440, 900, 120}));  // the Retina mode
    EXPECT_EQ(displays.bounds(id), (Rect{1920, 0, 2880, 1800}));                  // right of the monitor
    EXPECT_EQ(displays.name(id), "Korvel");
    EXPECT_EQ(calls, (Calls{{id, begin}, {id, DisplayRegistry::addFlag}}));

    calls.clear();
    handle.reset();
    EXPECT_EQ(displays.onlineDisplays(), std::vector<std::uint32_t>{1});
    EXPECT_EQ(calls, (Calls{{id, begin}, {id, DisplayRegistry::removeFlag}}));
    displays.removeReconfigurationCallback(token);
    displays.addMonitor("Side", 1280, 1024);
    // Still the two calls from the handle's end: the callback was removed before the new monitor
    // came.
    EXPECT_EQ(calls.size(), 2u);
}

TEST(DisplayRegistry, ConfigurationMovesDisplaysAndTheMainDisplayFollows) {
    SimDisplays displays;
    // 2560x1440 pixels at scale 2 are 1280x720 points, placed where the 1920 wide monitor ends.
    const auto side = displays.addMonitor("Side", 2560, 1440, 2);
    EXPECT_EQ(displays.bounds(side), (Rect{1920, 0, 1280, 720}));
    EXPECT_EQ(displays.mainDisplay(), 1u);

    Calls calls;
    displays.addReconfigurationCallback([&](std::uint32_t id, std::uint32_t flags) { calls.emplace_back(id, flags); });
    // Swaps the two: side takes the origin and monitor 1 starts at side's width, 1280.
    EXPECT_TRUE(displays.configure({.origins = {{side, {0, 0}}, {1, {1280, 0}}}}).ok());
    EXPECT_EQ(displays.mainDisplay(), side);
    EXPECT_EQ(displays.bounds(1), (Rect{1280, 0, 1920, 1080}));
    // Both begin calls come first, and within each pass the calls go by id, although the request
    // names side first.
    EXPECT_EQ(calls,
              (Calls{{1, begin}, {side, begin}, {1, DisplayRegistry::movedFlag}, {side, DisplayRegistry::movedFlag}}));
    EXPECT_EQ(displays.configurations().size(), 1u);

    displays.failNextConfiguration();
    EXPECT_EQ(displays.configure({.origins = {{1, {0, 0}}}}).code(), common::StatusCode::failed);
    // The refused request would have put monitor 1 at the origin; side is still main, so nothing
    // was applied.
    EXPECT_EQ(displays.mainDisplay(), side);

    // A display that may not be moved is left where it is.
    const auto fixed = displays.addMonitor("Fixed", 800, 600, 1, 60, Point{-800, 0}, 0, false);
    // One request with a display that cannot move and one that can: the status reports the first,
    // while monitor 1 still moves.
    const auto refused = displays.configure({.origins = {{fixed, {5000, 0}}, {1, {0, 0}}}});
    EXPECT_EQ(refused.code(), common::StatusCode::unsupported);
    EXPECT_EQ(refused.message(), "display " + std::to_string(fixed) + " cannot be rearranged");
    EXPECT_EQ(displays.bounds(fixed).x, -800);
    // Side and monitor 1 are now both at the origin, and monitor 1 wins because it was added
    // first.
    EXPECT_EQ(displays.mainDisplay(), 1u);
    EXPECT_EQ(displays.configure({.modes = {{999, {640, 480, 640, 480, 60}}}}),
              common::Status::notFound("there is no display 999"));
}

// The mirror is given the same origin as monitor 1, so the two overlap instead of standing side by
// side.
TEST(DisplayRegistry, MirrorsAndAtMostTheAskedCount) {
    SimDisplays displays;
    const auto mirror = displays.addMonitor("Mirror", 1920, 1080, 1, 60, Point{0, 0});
    displays.setMirrors(mirror, 1);
    EXPECT_EQ(displays.mirrorsDisplay(mirror), 1u);
    EXPECT_EQ(displays.mirrorsDisplay(1), 0u);
    for (int i = 0; i < 20; ++i) displays.addMonitor(std::nullopt, 640, 480);
    // 22 displays are active by now: monitor 1, the mirror and the 20 added in the loop. The
    // default limit cuts the list to 16.
    EXPECT_EQ(displays.activeDisplays().size(), 16u);
    EXPECT_EQ(displays.onlineDisplays(3).size(), 3u);
}

TEST(SimDisplays, ScriptedFailuresAndTermination) {
    SimDisplays displays;
    displays.failNextCreate();
    EXPECT_FALSE(displays.create({.name = "A"}, {}));
    // Creation succeeds here; it is the settings that are refused, so the handle can be used
    // below.
    auto refused = displays.create({.name = "B"}, {});
    displays.failNextSettings();
    EXPECT_EQ(refused->apply({.modes = {{640, 480, 60}}}),
              common::Status::failed("the system refused the virtual display's settings"));
    displays.keepNextOffline();
    auto offline = displays.create({.name = "C"}, {});
    // apply() reports success even though the display is kept offline, and so it has no current
    // mode.
    EXPECT_TRUE(offline->apply({.modes = {{640, 480, 60}}}).ok());
    EXPECT_FALSE(displays.currentMode(offline->displayID()));
    // The simulation records requests whether or not they are refused: A, B and C were asked for,
    // and settings were applied to B and C.
    EXPECT_EQ(displays.descriptors().size(), 3u);
    EXPECT_EQ(displays.settings().size(), 2u);

    int terminated = 0;
    auto live = displays.create({.name = "D"}, [&] { ++terminated; });
    ASSERT_TRUE(live->apply({.modes = {{640, 480, 60}}}).ok());
    displays.terminate(live->displayID());
    EXPECT_EQ(terminated, 1);
    // The handle is still alive after termination and keeps answering its id.
    EXPECT_FALSE(displays.isActive(live->displayID()));
}

// With the registry gone, the handle's weak pointer is empty: apply() must answer unavailable, and
// destroying the handle must do nothing.
TEST(DisplayRegistry, HandleOutlivingTheRegistry) {
    std::unique_ptr<VirtualDisplays::Display> handle;
    {
        SimDisplays displays;
        handle = displays.create({.name = "Korvel"}, {});
    }
    EXPECT_EQ(handle->apply({.modes = {{640, 480, 60}}}).code(), common::StatusCode::unavailable);
    handle.reset();
}

TEST(LinuxDisplays, ConnectedMonitorsFromDrm) {
    common::testing::TempDir drm;
    // Writes one connector's directory with its status and modes files. The enabled file is
    // written only when a value is given, so a connector without one is covered too.
    const auto connector = [&](const std::string& name, const std::string& status, const std::string& modes,
                               const char* enabled = nullptr) {
        std::filesystem::create_directories(drm / name);
        common::writeFile(drm / name / "status", common::view(status + "\n"));
        common::writeFile(drm / name / "modes", common::view(modes));
        if (enabled) common::writeFile(drm / name / "enabled", common::view(std::string(enabled) + "\n"));
    };
    // Only the first two are to be used. HDMI-A-1 takes its first listed mode, and DP-1 counts
    // without an enabled file, its interlaced mode read as 1920x1080. The others are disconnected,
    // disabled or without modes.
    connector("card0-HDMI-A-1", "connected", "2560x1440\n1920x1080\n", "enabled");
    connector("card0-DP-1", "connected", "1920x1080i\n");
    connector("card0-DP-2", "disconnected", "");
    connector("card1-eDP-1", "connected", "1280x800\n", "disabled");
    connector("card0-VGA-1", "connected", "");
    // Directories that are not connectors must be passed over.
    std::filesystem::create_directories(drm / "card0");
    std::filesystem::create_directories(drm / "version");

    LinuxDisplays displays(drm.path());
    const auto ids = displays.activeDisplays();
    ASSERT_EQ(ids.size(), 2u);
    // DP-1 comes first though it was written second, so the order does not follow creation.
    EXPECT_EQ(displays.name(ids[0]), "DP-1");
    EXPECT_EQ(displays.bounds(ids[0]), (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(displays.name(ids[1]), "HDMI-A-1");
    EXPECT_EQ(displays.bounds(ids[1]), (Rect{1920, 0, 2560, 1440}));
    // Real monitors stay where they are; software displays can be arranged.
    EXPECT_EQ(displays.configure({.origins = {{ids[1], {0, 0}}}}).code(), common::StatusCode::unsupported);
    auto virt = displays.create({.name = "Korvel"}, {});
    ASSERT_TRUE(virt->apply({.modes = {{1280, 720, 60}}}).ok());
    // The monitors take up 1920 + 2560 = 4480 points, so the virtual display starts there.
    EXPECT_EQ(displays.bounds(virt->displayID()), (Rect{4480, 0, 1280, 720}));
    EXPECT_TRUE(displays.configure({.origins = {{virt->displayID(), {0, -720}}}}).ok());

    EXPECT_TRUE(LinuxDisplays::connectors(drm / "missing").empty());
}

}  // namespace
}  // namespace tolvane::platform
