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

TEST(Theme, ContrastFollowsTheWcagFormula) {
    const Rgba black = rgbaOf(0x000000, 1), white = rgbaOf(0xFFFFFF, 1);
    EXPECT_NEAR(contrastRatio(black, white), 21.0, 1e-9);
    EXPECT_NEAR(contrastRatio(white, white), 1.0, 1e-9);
    // #767676 is the lightest grey with 4.5:1 on white, #777777 just misses.
    EXPECT_GE(contrastRatio(rgbaOf(0x767676, 1), white), 4.5);
    EXPECT_LT(contrastRatio(rgbaOf(0x777777, 1), white), 4.5);
    // Half-transparent black over white is mid grey.
    const Rgba grey = over(rgbaOf(0x000000, 0.5), white);
    EXPECT_NEAR(grey.red, 0.5, 1e-9);
    EXPECT_NEAR(grey.alpha, 1.0, 1e-9);
    // The text colours of the earlier palette (the toolkit's window text at a
    // quarter and at half strength) fail where the issue measured them.
    const theme::TextPair quietBefore{"quiet text", ThemeColour{0x000000, 0.26, 0xEEEEF0, 0.25}, {}};
    EXPECT_NEAR(quietBefore.contrast(Look::light), 1.9, 0.05);
    EXPECT_NEAR(quietBefore.contrast(Look::dark), 2.1, 0.05);
    const theme::TextPair bodyBefore{"setup body", ThemeColour{0x000000, 0.5, 0xEEEEF0, 0.55}, {theme::card}};
    EXPECT_LT(bodyBefore.contrast(Look::light), 4.0);
}

// Every text colour on every surface it is drawn on reads at 4.5:1 at
// least (3:1 for large text), in both looks.
TEST(Theme, EveryTextColourContrastsWithItsBackground) {
    ASSERT_FALSE(theme::textPairs().empty());
    for (const theme::TextPair& pair : theme::textPairs()) {
        for (Look look : {Look::light, Look::dark}) {
            EXPECT_GE(pair.contrast(look), pair.required())
                << pair.name << (look == Look::light ? " (light)" : " (dark)");
        }
    }
    // The three inks keep their order: secondary and tertiary text stay
    // quieter than the primary.
    for (Look look : {Look::light, Look::dark}) {
        const double ink = theme::TextPair{"", theme::ink, {}}.contrast(look);
        const double ink2 = theme::TextPair{"", theme::ink2, {}}.contrast(look);
        const double ink3 = theme::TextPair{"", theme::ink3, {}}.contrast(look);
        EXPECT_GT(ink, ink2);
        EXPECT_GT(ink2, ink3);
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
