#pragma once
// The product mark's geometry: the menu-bar mark with its state badge, and
// the plain tile mark. Drawing space has y growing downward.

#include <array>
#include <optional>
#include <string>

#include "TolvaneAppCore/HostModel.h"

namespace tolvane::mark {

struct Point {
    double x, y;
};
struct Rect {
    double x, y, width, height;
    bool operator==(const Rect&) const = default;
};

struct Shape {
    std::array<Point, 5> polyline;
    double lineWidth;
    Rect bounds;  // fitted to the image
};
const Shape& menuBarMark();
const Shape& tileMark();

// The badge's parts for a state (none for idle). Every badge first clears
// `clearing` so it stands free of the mark.
struct Badge {
    Rect clearing{20.5, 19.5, 13, 13};
    enum class Kind { dot, ring, cross } kind = Kind::dot;
    Rect ellipse;  // dot and ring
    double lineWidth = 0;  // ring and cross
    std::array<Point, 4> cross{};  // two lines: [0]→[1], [2]→[3]
};
std::optional<Badge> badge(MenuBarState state);
// The mark's opacity: faded while stopped.
double markOpacity(MenuBarState state);

// The uniform scale and translation that fit `bounds` into a target
// rectangle, centres aligned: target = offset + design × scale.
struct Fit {
    double scale;
    double offsetX;
    double offsetY;
};
Fit fit(const Rect& bounds, const Rect& target);

// The menu-bar image: 17 × 16 points.
inline constexpr int menuBarWidth = 17;
inline constexpr int menuBarHeight = 16;
// A tile image `height` high is height × 17 / 15 wide, rounded.
int tileImageWidth(int height);

// The product name, then ", streaming", ", setup needed" or ", stopped".
std::string description(MenuBarState state);

}  // namespace tolvane::mark
