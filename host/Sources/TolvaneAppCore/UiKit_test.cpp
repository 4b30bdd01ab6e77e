/*
 * Checks the component rules with fixed inputs, most of them at the points where a rule changes:
 * minimum and full fills, disabled or working buttons, reduced motion, and sizes that round.
 * Lengths and factors are compared exactly, so reordering the arithmetic in a formula can fail a
 * test by a last bit. Colours are compared after resolving both sides for the same light or dark
 * look.
 */
#include "TolvaneAppCore/UiKit.h"

#include <gtest/gtest.h>

namespace tolvane::kit {
namespace {

TEST(UiKit, ProgressFill) {
    struct Case {
        double value, total;
        std::optional<double> width;
    };
    // On a track of 100: zero and negative values give no fill, 12 of 10 stops at the full track,
    // and 2 of 0 is taken as the fraction 2, also full. Both 0.001 of 1 and 1 of 1000 come to 0.1
    // and are raised to 6.
    const Case cases[] = {
        {0, 1, std::nullopt},  {-1, 10, std::nullopt}, {0.3, 1, 30.0}, {5, 10, 50.0},
        {12, 10, 100.0},       {2, 0, 100.0},          {0.001, 1, 6.0}, {1, 1000, 6.0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(progressFillWidth(c.value, c.total, 100), c.width) << c.value << " of " << c.total;
    // A track narrower than the minimum fill is never overdrawn.
    EXPECT_EQ(progressFillWidth(0.01, 1, 4), 4.0);
    // 3.7 is cut to 3; rounding would give 4.
    EXPECT_EQ(progressAccessibilityValue(3.7, 10), "3 of 10");
}

TEST(UiKit, ButtonStates) {
    using K = ButtonKind;
    // Working and disabled together: the button keeps full opacity, yet hover must not brighten
    // it.
    ButtonState disabledWorking{.hover = true, .enabled = false, .working = true};
    EXPECT_EQ(buttonOpacity(K::primary, disabledWorking), 1);
    EXPECT_EQ(primaryBrightness(disabledWorking), 0);
    EXPECT_EQ(primaryBrightness({.hover = true, .enabled = false}), 0);
    EXPECT_EQ(primaryBrightness({.hover = true}), 0.05);
    // Pressed wins over hover; the two offsets are not added.
    EXPECT_EQ(primaryBrightness({.pressed = true, .hover = true}), -0.08);
    EXPECT_EQ(buttonOpacity(K::primary, {.enabled = false}), 0.45);
    // Unlike a primary button, a row is dimmed while disabled even if it is working.
    EXPECT_EQ(buttonOpacity(K::row, {.enabled = false, .working = true}), 0.45);
    // A pressed link answers 0.6 before its enabled state is looked at, so it is not 0.45.
    EXPECT_EQ(buttonOpacity(K::link, {.pressed = true, .enabled = false}), 0.6);

    EXPECT_EQ(buttonScale(K::primary, {.pressed = true}), 0.97);
    EXPECT_EQ(buttonScale(K::quiet, {.pressed = true}), 0.98);
    // Reduced motion takes away the shrinking only; the fill check below shows that the press
    // colour stays.
    EXPECT_EQ(buttonScale(K::quiet, {.pressed = true, .reduceMotion = true}), 1);
    EXPECT_EQ(buttonScale(K::row, {.pressed = true}), 1);

    EXPECT_EQ(quietFill({.pressed = true, .reduceMotion = true}).resolve(Look::light), theme::press.resolve(Look::light));
    EXPECT_EQ(quietFill({.hover = true, .enabled = false}).resolve(Look::dark), theme::quietButton.resolve(Look::dark));
    EXPECT_EQ(quietFill({.hover = true}).resolve(Look::dark), theme::hover.resolve(Look::dark));
    EXPECT_TRUE(linkUnderlined({.hover = true}));
    EXPECT_FALSE(linkUnderlined({.hover = true, .enabled = false}));

    EXPECT_FALSE(rowFill({}).has_value());
    EXPECT_FALSE(rowFill({.hover = true, .enabled = false}).has_value());
    EXPECT_EQ(rowFill({.hover = true})->resolve(Look::light), theme::hover.resolve(Look::light));
    EXPECT_EQ(rowFill({.pressed = true, .hover = true})->resolve(Look::dark), theme::press.resolve(Look::dark));
}

TEST(UiKit, Chips) {
    // An "on" chip under the pointer keeps the accent fill, and the brightness check below carries
    // its hover.
    EXPECT_EQ(chipFill(true, {.hover = true}).resolve(Look::dark), theme::accentFill.resolve(Look::dark));
    EXPECT_EQ(chipFill(false, {.hover = true}).resolve(Look::dark), theme::quietHover.resolve(Look::dark));
    EXPECT_EQ(chipFill(false, {.hover = true, .enabled = false}).resolve(Look::light), theme::quiet.resolve(Look::light));
    EXPECT_EQ(chipBrightness(true, {.hover = true}), 0.04);
    EXPECT_EQ(chipBrightness(true, {.hover = true, .enabled = false}), 0);
    EXPECT_EQ(chipBrightness(false, {.hover = true}), 0);
    EXPECT_EQ(chipScale({.pressed = true}), 0.97);
    EXPECT_EQ(chipScale({.pressed = true, .reduceMotion = true}), 1);
}

TEST(UiKit, PillsAndCheckRows) {
    // Compared as C strings because text is a const char*; EXPECT_EQ would compare the pointers.
    EXPECT_STREQ(pillLook(PillKind::error).text, "Stopped");
    EXPECT_STREQ(pillLook(PillKind::setup).text, "Setup needed");
    EXPECT_EQ(pillLook(PillKind::ready).dot->resolve(Look::dark), theme::readyDot.resolve(Look::dark));
    // No dot colour here means the toolkit's own colour is used, not that the pill has no dot.
    EXPECT_FALSE(pillLook(PillKind::starting).dot.has_value());
    EXPECT_EQ(pillAccessibilityLabel(PillKind::live), "Status: Live");
    EXPECT_TRUE(pillDotPulses(PillKind::live, false));
    EXPECT_FALSE(pillDotPulses(PillKind::live, true));
    EXPECT_FALSE(pillDotPulses(PillKind::ready, false));

    EXPECT_STREQ(checkLook(CheckKind::attention).accessibilityLabel, "Needs attention");
    EXPECT_EQ(checkLook(CheckKind::problem).colour->resolve(Look::light), theme::errorText.resolve(Look::light));
    EXPECT_FALSE(checkLook(CheckKind::info).colour.has_value());
    EXPECT_EQ(sectionLabelText("laptops ok"), "LAPTOPS OK");
}

TEST(UiKit, TileSheenAndKnob) {
    // 0.42 of 44 is 18.48, so 18 high; 18 * 17 / 15 is 20.4, so 20 wide.
    const TileGeometry small = markTile(44);
    EXPECT_EQ(small.corner, 10);
    EXPECT_EQ(small.markHeight, 18);
    EXPECT_EQ(small.markWidth, 20);
    // 48 itself already gets the larger corner.
    EXPECT_EQ(markTile(48).corner, 14);
    EXPECT_EQ(markTile(48).markHeight, 20);  // 20.16
    EXPECT_EQ(markTile(25).markHeight, 11);  // 10.5 rounds up
    // 0.45 of 40 is only 18, so the minimum of 40 holds; at 200 the share is 90 and wins.
    EXPECT_EQ(sheenBandWidth(40), 40);
    EXPECT_EQ(sheenBandWidth(200), 90);
    EXPECT_EQ(sheenBandLeft(0, 200), -90);    // wholly before the leading edge
    EXPECT_EQ(sheenBandLeft(1, 200), 200);    // wholly past the trailing edge
    EXPECT_EQ(sheenBandLeft(0.5, 100), 27.5); // band 45: halfway from -45 to 100
    EXPECT_EQ(switchKnobWidth(true), 18);
    EXPECT_EQ(switchKnobWidth(false), 16);
    EXPECT_EQ(switchKnobLeft(0, false), 2);   // leading end, 2 of space
    EXPECT_EQ(switchKnobLeft(1, false), 18);  // trailing end: 36 - 2 - 16
    EXPECT_EQ(switchKnobLeft(1, true), 16);   // a pressed knob widens inwards
}

}  // namespace
}  // namespace tolvane::kit
