#include "HostCore/Streaming/StreamHost.h"

#include <gtest/gtest.h>

#include "HostCore/Streaming/DisplayHandoff.h"
#include "HostCore/Streaming/Session.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

using common::testing::ScopedEnv;

TEST(StreamHostLaunch, SealMask) {
    struct Case { std::optional<std::string> text; std::optional<int> mask; };
    const Case cases[] = {
        {std::nullopt, 0}, {"0", 0}, {"2", 2}, {"8", 0}, {"13", 5}, {"15", 7}, {"-0", 0}, {"+6", 6},
        {"", std::nullopt}, {"-1", std::nullopt}, {"x", std::nullopt}, {" 2", std::nullopt}, {"0x2", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(StreamHost::sealMask(c.text), c.mask) << c.text.value_or("(none)");
}

TEST(StreamHostLaunch, ModeAndItsRange) {
    using Mode = StreamHost::Mode;
    struct Case { std::optional<std::string> text; Mode mode; bool inRange; };
    const Case cases[] = {
        {"2560x1440x120", {2560, 1440, 120}, true},
        {"1920xx1080x60", {1920, 1080, 60}, true},
        {"1920x1080", {1920, 1080, 60}, true},
        {"axbxc", {1920, 1080, 60}, true},
        {std::nullopt, {1920, 1080, 60}, true},
        {"x1280x720x30x", {1280, 720, 30}, true},
        {"1280x720xfastx30", {1280, 720, 30}, true},
        {"320x240x10", {320, 240, 10}, true},
        {"8192x8192x240", {8192, 8192, 240}, true},
        {"319x240x60", {319, 240, 60}, false},
        {"1920x1080x241", {1920, 1080, 241}, false},
        {"0x0x0", {0, 0, 0}, false},
        {"-1920x1080x60", {-1920, 1080, 60}, false},
        {"9223372036854775807x1080x60", {9223372036854775807, 1080, 60}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StreamHost::mode(c.text), c.mode) << c.text.value_or("(none)");
        EXPECT_EQ(StreamHost::modeInRange(StreamHost::mode(c.text)), c.inRange) << c.text.value_or("(none)");
    }
}

TEST(StreamHostLaunch, StartSize) {
    const RoamwiseLink slow{"relay", 150, 0, "p"};
    struct Case { std::int64_t w, h; bool tunneled; std::optional<RoamwiseLink> link; std::int64_t ew, eh; std::optional<std::string> note; };
    const Case cases[] = {
        {1920, 1080, false, slow, 1920, 1080, std::nullopt},
        {1920, 1080, true, slow, 960, 540,
         "tunneled launch, round trip 150 ms via relay (over 100 ms); starting the display at 960x540 instead of 1920x1080"},
        {1602, 1001, true, RoamwiseLink{"direct", 199.5, 0, ""}, 800, 500,
         "tunneled launch, round trip 200 ms via direct (over 100 ms); starting the display at 800x500 instead of 1602x1001"},
        {1600, 900, true, RoamwiseLink{"relay", 300, 0, ""}, 1600, 900,
         "tunneled launch, round trip 300 ms via relay; starting at the requested 1600x900"},
        {3840, 2160, true, RoamwiseLink{"direct", 100, 0, ""}, 3840, 2160,
         "tunneled launch, round trip 100 ms via direct; starting at the requested 3840x2160"},
        {1920, 1080, true, std::nullopt, 1920, 1080,
         "tunneled launch with no round trip measured yet; starting at the requested 1920x1080"},
        {1920, 1080, true, RoamwiseLink{"relay", 0, 0, ""}, 1920, 1080,
         "tunneled launch with no round trip measured yet; starting at the requested 1920x1080"},
    };
    for (const auto& c : cases) {
        const auto s = StreamHost::startSize(c.w, c.h, c.tunneled, c.link);
        EXPECT_EQ(s.width, c.ew);
        EXPECT_EQ(s.height, c.eh);
        EXPECT_EQ(s.note, c.note);
    }
}

TEST(StreamHostLaunch, SwapControlAndCommand) {
    EXPECT_TRUE(StreamHost::swapControlAndCommandFor(std::nullopt, true));
    EXPECT_FALSE(StreamHost::swapControlAndCommandFor(std::nullopt, false));
    EXPECT_TRUE(StreamHost::swapControlAndCommandFor("CTRL", false));
    EXPECT_FALSE(StreamHost::swapControlAndCommandFor("Win", true));
    EXPECT_TRUE(StreamHost::swapControlAndCommandFor("cmd", true));
    EXPECT_FALSE(StreamHost::swapControlAndCommandFor("", false));
}

TEST(StreamHostLaunch, DisplayPixels) {
    using P = Session::DisplayPixels;
    {
        ScopedEnv unset("VDHOST_SCALE", nullptr);
        EXPECT_EQ(Session::displayPixels(2560, 1440, 1.5), (P{3412, 1920, true}));
        EXPECT_EQ(Session::displayPixels(2000, 1000, 1.5), (P{2664, 1332, true}));
        EXPECT_EQ(Session::displayPixels(1920, 1080, 1.5), (P{1920, 1080, false}));
        EXPECT_EQ(Session::displayPixels(3840, 2160, 1.5), (P{3840, 2160, true}));
        EXPECT_EQ(Session::displayPixels(2801, 1577, 1.5), (P{2800, 1576, true}));
        EXPECT_EQ(Session::displayPixels(2560, 1440, 1.0), (P{2560, 1440, false}));
    }
    ScopedEnv set("VDHOST_SCALE", "junk");
    EXPECT_EQ(Session::displayPixels(3840, 2160, 1.5), (P{5120, 2880, true}));
}

TEST(DisplayHandoff, OnlyTheSameCertificateAndExactlyTheSameSpec) {
    const DisplayOwner owner{"ab12", {1920, 1080, false, 60}};
    EXPECT_TRUE(DisplayHandoff::canAdopt(owner, "ab12", {1920, 1080, false, 60}));
    EXPECT_FALSE(DisplayHandoff::canAdopt(owner, "AB12", {1920, 1080, false, 60}));
    EXPECT_FALSE(DisplayHandoff::canAdopt(owner, std::nullopt, {1920, 1080, false, 60}));
    EXPECT_FALSE(DisplayHandoff::canAdopt(owner, "ab12", {1920, 1080, false, 120}));
    EXPECT_FALSE(DisplayHandoff::canAdopt(owner, "ab12", {1920, 1080, true, 60}));
    EXPECT_FALSE(DisplayHandoff::canAdopt(owner, "ab12", {1920, 1081, false, 60}));
}

}  // namespace
}  // namespace tolvane
