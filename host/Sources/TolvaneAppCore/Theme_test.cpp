#include "TolvaneAppCore/Theme.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(Theme, ColoursResolvePerLook) {
    struct Case {
        const char* name;
        const ThemeColour& colour;
        Look look;
        Rgba expected;
    };
    const Case cases[] = {
        {"card light", theme::card, Look::light, {1, 1, 1, 0.78}},
        {"card dark", theme::card, Look::dark, {1, 1, 1, 0.05}},
        {"field light", theme::field, Look::light, {1, 1, 1, 1}},
        {"field dark", theme::field, Look::dark, {0, 0, 0, 0.22}},
        {"warn text dark", theme::warnText, Look::dark, {242 / 255.0, 196 / 255.0, 107 / 255.0, 1}},
        {"accent wash dark", theme::accentWash, Look::dark, {0x8B / 255.0, 0x5C / 255.0, 0xF6 / 255.0, 0.24}},
        {"error wash light", theme::errorWash, Look::light, {0xC0 / 255.0, 0x39 / 255.0, 0x2B / 255.0, 0.13}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.colour.resolve(c.look), c.expected) << c.name;
}

TEST(Theme, AccentAndOnAccentAreTheMarkColours) {
    for (Look look : {Look::light, Look::dark}) {
        EXPECT_EQ(theme::accentFill.resolve(look), theme::markFill.resolve(look));
        EXPECT_EQ(theme::onAccent.resolve(look), theme::markInk.resolve(look));
    }
}

TEST(Motion, PresetsAndTheirDurations) {
    EXPECT_EQ(motion::quick.curve, Animation::Curve::easeOut);
    EXPECT_EQ(motion::quick.approximateMilliseconds(), 120);
    EXPECT_EQ(motion::smooth.approximateMilliseconds(), 250);
    EXPECT_EQ(motion::press.approximateMilliseconds(), 250);  // 0.2 s, damping 0.8
    EXPECT_EQ(motion::toggle.approximateMilliseconds(), 429);  // 0.3 s, damping 0.7
    EXPECT_EQ(icon_size::weight, 500);
    // Springs below critical damping swing past their target; the others do not.
    EXPECT_NEAR(motion::toggle.overshoot(), 0.046, 0.001);
    EXPECT_NEAR(motion::press.overshoot(), 0.015, 0.001);
    EXPECT_EQ(motion::smooth.overshoot(), 0);
    EXPECT_EQ(motion::quick.overshoot(), 0);
}

}  // namespace
}  // namespace tolvane
