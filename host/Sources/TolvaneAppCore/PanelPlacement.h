#pragma once
// Where the panel opens: next to the tray icon when the tray tells where the
// icon is, else next to the pointer, and always inside the available area of
// the screen it opens on (the screen less the desktop's own panels), whichever
// edge the tray sits on. All in the toolkit's logical pixels, the ones its
// screens and tray report (a screen at scale 2 is half its device pixels);
// the panel's rectangle comes out in whole pixels.

#include <optional>
#include <vector>

#include "Platform/Geometry.h"

namespace tolvane::panel {

using platform::Point;
using platform::Rect;

// Whether `inner` lies wholly inside `outer`.
bool inside(const Rect& inner, const Rect& outer);

struct Screen {
    Rect geometry;
    // Without the desktop's panels and docks; empty: the whole geometry.
    Rect available;
};

struct Placement {
    // The size the panel's content asks for.
    double width = 0;
    double height = 0;
    // The tray icon's rectangle; none, or an empty one, when the tray gives
    // none (a StatusNotifier tray reports nothing; some report zeros).
    std::optional<Rect> tray;
    Point pointer;
    std::vector<Screen> screens;
    // Where the click on the icon that opens the panel was, when one did: a
    // tray rectangle that does not hold it is stale (the tray moved or came
    // back elsewhere since the toolkit last heard where the icon is), and an
    // icon of its size around the click is taken instead.
    std::optional<Point> click;
};

// The space kept between the panel and what it opens next to.
inline constexpr double panelGap = 4;

// The panel's rectangle: below an anchor at the top of the screen, above one
// at the bottom, beside one on a left or right edge, centred on it along that
// edge, then moved into the available area of the anchor's screen; no larger
// than that area (the panel then scrolls). Without screens it opens below the
// anchor as asked.
Rect panelRect(const Placement& placement);

// A window's sizes: the one it asks for and its smallest.
struct WindowSize {
    double width = 0;
    double height = 0;
    double minWidth = 0;
    double minHeight = 0;
};
// Room kept above a window for the title bar the desktop adds, and beside
// it for the frame's edges.
inline constexpr double titleBarRoom = 32;
inline constexpr double frameRoom = 8;
// A window's rectangle on a screen's available area: the size it asks for
// where the area has room, else the area's (less the title bar's and the
// frame's room),
// whatever its minimum; centred in the area.
Rect windowRect(const WindowSize& window, const Rect& available);

}  // namespace tolvane::panel
