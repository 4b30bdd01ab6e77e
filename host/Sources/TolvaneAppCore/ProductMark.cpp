/*
 * Supplies the numbers for drawing the mark: two fixed outlines, a badge and an opacity chosen by
 * state, and the transform that places a shape in a target rectangle. Outlines and badges share
 * one drawing space, so the scale and offsets from one fit serve both.
 */
#include "TolvaneAppCore/ProductMark.h"

#include <algorithm>
#include <cmath>

#include "HostCore/Core/Brand.h"

namespace tolvane::mark {

const Shape& menuBarMark() {
    // The bounds end at 31.4 across and 30.4 down, well past the outline's last points at 26 and
    // 25, which leaves room for the live dot ending at 31 and 30.
    static const Shape shape{{{{6, 25}, {6, 7}, {16, 17}, {26, 7}, {26, 25}}}, 3.6, {3.6, 4.6, 27.8, 25.8}};
    return shape;
}

const Shape& tileMark() {
    static const Shape shape{{{{9, 22}, {9, 10}, {16, 17}, {23, 10}, {23, 22}}}, 3, {7.5, 8.5, 17, 15}};
    return shape;
}

std::optional<Badge> badge(MenuBarState state) {
    Badge b;
    switch (state) {
        case MenuBarState::idle: return std::nullopt;
        case MenuBarState::live:
            b.kind = Badge::Kind::dot;
            b.ellipse = {23, 22, 8, 8};
            return b;
        case MenuBarState::setupNeeded:
            b.kind = Badge::Kind::ring;
            // Inset by half the line width, 23 + 1.9 / 2 = 23.95 and 8 - 1.9 = 6.1, so the stroked
            // ring's outer edge matches the dot's.
            b.ellipse = {23.95, 22.95, 6.1, 6.1};
            b.lineWidth = 1.9;
            return b;
        case MenuBarState::error:
            b.kind = Badge::Kind::cross;
            b.lineWidth = 2.1;
            b.cross = {{{23.6, 22.6}, {30.4, 29.4}, {30.4, 22.6}, {23.6, 29.4}}};
            return b;
    }
    return std::nullopt;
}

double markOpacity(MenuBarState state) { return state == MenuBarState::error ? 0.45 : 1.0; }

Fit fit(const Rect& bounds, const Rect& target) {
    // The smaller ratio keeps the whole of `bounds` inside the target. Both sides of `bounds` must
    // be nonzero.
    const double scale = std::min(target.height / bounds.height, target.width / bounds.width);
    const double centreX = bounds.x + bounds.width / 2, centreY = bounds.y + bounds.height / 2;
    return Fit{scale, target.x + target.width / 2 - centreX * scale, target.y + target.height / 2 - centreY * scale};
}

int tileImageWidth(int height) { return static_cast<int>(std::lround(height * 17.0 / 15.0)); }

std::string description(MenuBarState state) {
    std::string name(Brand::name);
    switch (state) {
        case MenuBarState::idle: return name;
        case MenuBarState::live: return name + ", streaming";
        case MenuBarState::setupNeeded: return name + ", setup needed";
        case MenuBarState::error: return name + ", stopped";
    }
    return name;
}

}  // namespace tolvane::mark
