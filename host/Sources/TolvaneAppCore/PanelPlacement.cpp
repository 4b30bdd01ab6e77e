#include "TolvaneAppCore/PanelPlacement.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tolvane::panel {

namespace {

std::int64_t overlap(const Rect& a, const Rect& b) {
    const std::int64_t w = std::min(a.right(), b.right()) - std::max(a.x, b.x);
    const std::int64_t h = std::min(a.bottom(), b.bottom()) - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}

// How far a point lies from a rectangle (0 inside), squared.
std::int64_t distance(const Rect& r, Point p) {
    const std::int64_t dx = p.x < r.x ? r.x - p.x : p.x >= r.right() ? p.x - r.right() + 1 : 0;
    const std::int64_t dy = p.y < r.y ? r.y - p.y : p.y >= r.bottom() ? p.y - r.bottom() + 1 : 0;
    return dx * dx + dy * dy;
}

Point centre(const Rect& r) { return Point{r.x + r.width / 2, r.y + r.height / 2}; }

// The screen the anchor is on: the one holding its centre, else the one it
// overlaps most, else the nearest.
const Screen* screenOf(const std::vector<Screen>& screens, const Rect& anchor) {
    const Point c = centre(anchor);
    for (const Screen& s : screens)
        if (s.geometry.contains(c)) return &s;
    const Screen* best = nullptr;
    std::int64_t most = 0;
    for (const Screen& s : screens) {
        if (const auto o = overlap(s.geometry, anchor); o > most) {
            most = o;
            best = &s;
        }
    }
    if (best) return best;
    std::int64_t nearest = std::numeric_limits<std::int64_t>::max();
    for (const Screen& s : screens) {
        if (const auto d = distance(s.geometry, c); d < nearest) {
            nearest = d;
            best = &s;
        }
    }
    return best;
}

// A tray rectangle worth anchoring to: not empty and on some screen.
bool usable(const std::optional<Rect>& tray, const std::vector<Screen>& screens) {
    if (!tray || tray->empty()) return false;
    if (screens.empty()) return true;
    return std::any_of(screens.begin(), screens.end(), [&](const Screen& s) { return overlap(s.geometry, *tray) > 0; });
}

}  // namespace

Rect panelRect(const Placement& p) {
    const Rect anchor = usable(p.tray, p.screens) ? *p.tray : Rect{p.pointer.x, p.pointer.y, 1, 1};
    const Point c = centre(anchor);
    const Screen* screen = screenOf(p.screens, anchor);
    if (!screen) return Rect{c.x - p.width / 2, anchor.bottom() + panelGap, p.width, p.height};
    const Rect area = screen->available.empty() ? screen->geometry : screen->available;

    Rect r{0, 0, std::min(std::max(p.width, 0), area.width), std::min(std::max(p.height, 0), area.height)};
    if (anchor.right() <= area.x || anchor.x >= area.right()) {
        // A tray on a left or right edge: beside it, centred on it.
        r.x = anchor.x >= area.right() ? anchor.x - panelGap - r.width : anchor.right() + panelGap;
        r.y = c.y - r.height / 2;
    } else {
        // A tray on the top or bottom edge (or a pointer anywhere): below it
        // in the upper half of the area, above it in the lower half.
        r.x = c.x - r.width / 2;
        r.y = c.y < area.y + area.height / 2 ? anchor.bottom() + panelGap : anchor.y - panelGap - r.height;
    }
    r.x = std::clamp(r.x, area.x, area.right() - r.width);
    r.y = std::clamp(r.y, area.y, area.bottom() - r.height);
    return r;
}

}  // namespace tolvane::panel
