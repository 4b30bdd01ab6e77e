/*
 * Pins what each menu-bar state shows and how the marks scale into images. The expected numbers
 * are worked from the shapes' bounds, so a change to those bounds has to be carried over here.
 */
#include "TolvaneAppCore/ProductMark.h"

#include <gtest/gtest.h>

#include <cmath>

#include "HostCore/Core/Brand.h"

namespace tolvane::mark {
namespace {

TEST(ProductMark, BadgesOpacityAndDescriptions) {
    const std::string p(Brand::name);
    struct Case {
        MenuBarState state;
        std::optional<Badge::Kind> badge;
        double opacity;
        std::string description;
    };
    const Case cases[] = {
        {MenuBarState::idle, std::nullopt, 1, p},
        {MenuBarState::live, Badge::Kind::dot, 1, p + ", streaming"},
        {MenuBarState::setupNeeded, Badge::Kind::ring, 1, p + ", setup needed"},
        {MenuBarState::error, Badge::Kind::cross, 0.45, p + ", stopped"},
    };
    for (const Case& c : cases) {
        const auto b = badge(c.state);
        EXPECT_EQ(b ? std::optional(b->kind) : std::nullopt, c.badge) << c.description;
        // Idle has no badge to look into; the other states must share one cleared area.
        if (b) {
            EXPECT_EQ(b->clearing, (Rect{20.5, 19.5, 13, 13}));
        }
        EXPECT_EQ(markOpacity(c.state), c.opacity);
        EXPECT_EQ(description(c.state), c.description);
    }
    EXPECT_EQ(badge(MenuBarState::setupNeeded)->lineWidth, 1.9);
}

TEST(ProductMark, FittingAndSizes) {
    // The menu-bar image: the bounds fill its width (17 / 27.8 < 16 / 25.8), centred.
    const Fit f = fit(menuBarMark().bounds, Rect{0, 0, 17, 16});
    EXPECT_DOUBLE_EQ(f.scale, 17 / 27.8);
    // 17.5 is the middle of the bounds both ways, 3.6 + 27.8 / 2 and 4.6 + 25.8 / 2, and must land
    // on the image's centre.
    EXPECT_DOUBLE_EQ(f.offsetX + 17.5 * f.scale, 8.5);
    EXPECT_DOUBLE_EQ(f.offsetY + 17.5 * f.scale, 8);
    // A wide target is limited by its height; a tall one by its width.
    EXPECT_DOUBLE_EQ(fit(tileMark().bounds, Rect{0, 0, 100, 15}).scale, 1);
    // Width gives 34 / 17 = 2 and height 100 / 15, about 6.7, so the smaller wins.
    EXPECT_DOUBLE_EQ(fit(tileMark().bounds, Rect{10, 0, 34, 100}).scale, 2);
    EXPECT_EQ(static_cast<int>(std::lround(27.8 * 16 / 25.8)), menuBarWidth);
    EXPECT_EQ(tileImageWidth(15), 17);
    // 18 × 17 / 15 is 20.4, rounded to 20.
    EXPECT_EQ(tileImageWidth(18), 20);
}

}  // namespace
}  // namespace tolvane::mark
