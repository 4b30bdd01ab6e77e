#include "HostCore/Media/VirtualDisplay.h"

#include <gtest/gtest.h>

#include "HostCore/Core/Log.h"
#include "Platform/sim/SimDisplays.h"

namespace tolvane {
namespace {

using Modes = std::vector<platform::VirtualDisplayModeSpec>;
constexpr VirtualDisplayWaits kQuick{std::chrono::milliseconds(1), std::chrono::milliseconds(0)};

TEST(VirtualDisplay, ModeListsAndPhysicalSize) {
    EXPECT_EQ(VirtualDisplay::settings(1920, 1080, 60, false).modes,
              (Modes{{1920, 1080, 60}, {1024, 768, 60}, {800, 600, 60}, {640, 480, 60}}));
    const auto hidpi = VirtualDisplay::settings(2880, 1800, 120, true);
    EXPECT_TRUE(hidpi.hiDPI);
    EXPECT_EQ(
        hidpi.modes,
        (Modes{
            {2880, 1800, 120}, {1440, 900, 120}, {1920, 1080, 60}, {1024, 768, 60}, {800, 600, 60}, {640, 480, 60}}));
    EXPECT_EQ(VirtualDisplay::settings(640, 480, 60, false).modes, (Modes{{640, 480, 60}}));

    const auto d = VirtualDisplay::descriptor(1920, 1080, false, "Korvel", 77);
    EXPECT_NEAR(d.widthMillimeters, 443.3, 0.05);
    EXPECT_NEAR(d.heightMillimeters, 249.4, 0.05);
    EXPECT_EQ(d.vendorID, 0xEEEEu);
    EXPECT_EQ(d.productID, 0x5D1Du);
    const auto r = VirtualDisplay::descriptor(2880, 1800, true, "Korvel", 77);
    EXPECT_NEAR(r.widthMillimeters, 332.5, 0.05);
    EXPECT_NEAR(r.heightMillimeters, 207.8, 0.05);
}

TEST(VirtualDisplay, CreatedOnlineInItsRetinaModeAndRemovedWithTheObject) {
    platform::SimDisplays displays;
    Log::Capture log;
    auto display =
        VirtualDisplay::create(displays, displays, 2880, 1800, 120, true, "Korvel", 10, common::systemClock(), kQuick);
    const auto id = display->displayID();
    EXPECT_EQ(display->pixelWidth(), 2880);
    EXPECT_EQ(display->pixelHeight(), 1800);
    EXPECT_EQ(display->refreshRate(), 120);
    EXPECT_EQ(displays.currentMode(id), (platform::DisplayMode{2880, 1800, 1440, 900, 120}));
    EXPECT_TRUE(log.contains("info [display] virtual display " + std::to_string(id) +
                             " online: 2880x1800 px, 1440x900 pt @ 120.0 Hz"));
    EXPECT_EQ(displays.descriptors().back().name, "Korvel");
    const auto serial = displays.descriptors().back().serialNum;
    EXPECT_GE(serial, 1u);
    EXPECT_LE(serial, 0xFFFFFFu);
    display.reset();
    EXPECT_FALSE(displays.isActive(id));
}

TEST(VirtualDisplay, Failures) {
    platform::SimDisplays displays;
    const auto failure = [&](auto script) {
        script();
        try {
            VirtualDisplay::create(displays, displays, 1920, 1080, 60, false, "Korvel", 0.05, common::systemClock(),
                                   kQuick);
        } catch (const VirtualDisplay::Error& e) {
            return std::optional<VirtualDisplay::Failure>(e.failure);
        }
        return std::optional<VirtualDisplay::Failure>();
    };
    EXPECT_EQ(failure([&] { displays.failNextCreate(); }), VirtualDisplay::Failure::create);
    EXPECT_EQ(failure([&] { displays.failNextSettings(); }), VirtualDisplay::Failure::apply);
    EXPECT_EQ(failure([&] { displays.keepNextOffline(); }), VirtualDisplay::Failure::neverOnline);
    EXPECT_EQ(displays.onlineDisplays(), std::vector<std::uint32_t>{1});  // nothing left behind
    EXPECT_EQ(displays.entries().size(), 1u);
}

}  // namespace
}  // namespace tolvane
