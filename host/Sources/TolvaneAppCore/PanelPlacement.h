#pragma once
// Where the panel opens: next to the tray icon when the tray tells where the
// icon is, else next to the pointer, and always inside the available area of
// the screen it opens on (the screen less the desktop's own panels), whichever
// edge the tray sits on. All in the toolkit's logical pixels, the ones its
// screens and tray report (a screen at scale 2 is half its device pixels).

#include <optional>
#include <vector>

namespace tolvane::panel {

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    int right() const { return x + width; }    // one past the last column
    int bottom() const { return y + height; }  // one past the last row
    bool empty() const { return width <= 0 || height <= 0; }
    bool contains(Point p) const { return p.x >= x && p.x < right() && p.y >= y && p.y < bottom(); }
    // Lies wholly inside `outer`.
    bool inside(const Rect& outer) const {
        return x >= outer.x && y >= outer.y && right() <= outer.right() && bottom() <= outer.bottom();
    }
    bool operator==(const Rect&) const = default;
};

struct Screen {
    Rect geometry;
    // Without the desktop's panels and docks; empty: the whole geometry.
    Rect available;
};

struct Placement {
    // The size the panel's content asks for.
    int width = 0;
    int height = 0;
    // The tray icon's rectangle; none, or an empty one, when the tray gives
    // none (a StatusNotifier tray reports nothing; some report zeros).
    std::optional<Rect> tray;
    Point pointer;
    std::vector<Screen> screens;
};

// The space kept between the panel and what it opens next to.
inline constexpr int panelGap = 4;

// The panel's rectangle: below an anchor at the top of the screen, above one
// at the bottom, beside one on a left or right edge, centred on it along that
// edge, then moved into the available area of the anchor's screen; no larger
// than that area (the panel then scrolls). Without screens it opens below the
// anchor as asked.
Rect panelRect(const Placement& placement);

}  // namespace tolvane::panel
