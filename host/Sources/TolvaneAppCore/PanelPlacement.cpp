#include "TolvaneAppCore/PanelPlacement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvane::panel {

bool inside(const Rect& inner, const Rect& outer) {
    return inner.minX() >= outer.minX() && inner.minY() >= outer.minY() && inner.maxX() <= outer.maxX() &&
           inner.maxY() <= outer.maxY();
}

namespace {

bool empty(const Rect& r) { return r.width <= 0 || r.height <= 0; }

bool contains(const Rect& r, Point p) { return p.x >= r.minX() && p.x < r.maxX() && p.y >= r.minY() && p.y < r.maxY(); }

double overlap(const Rect& a, const Rect& b) {
    const double w = std::min(a.maxX(), b.maxX()) - std::max(a.x, b.x);
    const double h = std::min(a.maxY(), b.maxY()) - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}

// How far a point lies from a rectangle (0 inside), squared.
double distance(const Rect& r, Point p) {
    const double dx = p.x < r.x ? r.x - p.x : p.x >= r.maxX() ? p.x - r.maxX() + 1 : 0;
    const double dy = p.y < r.y ? r.y - p.y : p.y >= r.maxY() ? p.y - r.maxY() + 1 : 0;
    return dx * dx + dy * dy;
}

Point centre(const Rect& r) { return Point{r.x + std::floor(r.width / 2), r.y + std::floor(r.height / 2)}; }

// The screen the anchor is on: the one holding its centre, else the one it
// overlaps most, else the nearest.
const Screen* screenOf(const std::vector<Screen>& screens, const Rect& anchor) {
    const Point c = centre(anchor);
    for (const Screen& s : screens)
        if (contains(s.geometry, c)) return &s;
    const Screen* best = nullptr;
    double most = 0;
    for (const Screen& s : screens) {
        if (const auto o = overlap(s.geometry, anchor); o > most) {
            most = o;
            best = &s;
        }
    }
    if (best) return best;
    double nearest = std::numeric_limits<double>::max();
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
    if (!tray || empty(*tray)) return false;
    if (screens.empty()) return true;
    return std::any_of(screens.begin(), screens.end(), [&](const Screen& s) { return overlap(s.geometry, *tray) > 0; });
}

// The icon's rectangle as the click on it shows it: the tray's where it holds
// the click (or there was none), else one of its size centred on the click.
std::optional<Rect> iconAt(const std::optional<Rect>& tray, const std::optional<Point>& click) {
    if (!tray || empty(*tray) || !click || contains(*tray, *click)) return tray;
    return Rect{click->x - std::floor(tray->width / 2), click->y - std::floor(tray->height / 2), tray->width,
                tray->height};
}

}  // namespace

Rect panelRect(const Placement& p) {
    const std::optional<Rect> icon = iconAt(p.tray, p.click);
    const Point at = p.click.value_or(p.pointer);
    const Rect anchor = usable(icon, p.screens) ? *icon : Rect{at.x, at.y, 1, 1};
    const Point c = centre(anchor);
    const double width = std::max(std::round(p.width), 0.0), height = std::max(std::round(p.height), 0.0);
    const Screen* screen = screenOf(p.screens, anchor);
    if (!screen) return Rect{c.x - std::floor(width / 2), anchor.maxY() + panelGap, width, height};
    const Rect area = empty(screen->available) ? screen->geometry : screen->available;

    Rect r{0, 0, std::min(width, area.width), std::min(height, area.height)};
    if (anchor.maxX() <= area.minX() || anchor.minX() >= area.maxX()) {
        // A tray on a left or right edge: beside it, centred on it.
        r.x = anchor.minX() >= area.maxX() ? anchor.minX() - panelGap - r.width : anchor.maxX() + panelGap;
        r.y = c.y - std::floor(r.height / 2);
    } else {
        // A tray on the top or bottom edge (or a pointer anywhere): below it
        // in the upper half of the area, above it in the lower half.
        r.x = c.x - std::floor(r.width / 2);
        r.y = c.y < area.minY() + area.height / 2 ? anchor.maxY() + panelGap : anchor.minY() - panelGap - r.height;
    }
    r.x = std::clamp(r.x, area.minX(), area.maxX() - r.width);
    r.y = std::clamp(r.y, area.minY(), area.maxY() - r.height);
    // Whole pixels, still inside the area (its edges are whole).
    r.x = std::ceil(r.x);
    r.y = std::ceil(r.y);
    r.width = std::floor(r.width);
    r.height = std::floor(r.height);
    return r;
}

Rect windowRect(const WindowSize& window, const Rect& available) {
    const double roomWidth = std::max(0.0, available.width - frameRoom);
    const double roomHeight = std::max(0.0, available.height - titleBarRoom);
    const double width = std::min(std::max(window.width, window.minWidth), roomWidth);
    const double height = std::min(std::max(window.height, window.minHeight), roomHeight);
    return Rect{std::round(available.x + (available.width - width) / 2),
                std::round(available.y + titleBarRoom + (roomHeight - height) / 2), std::floor(width),
                std::floor(height)};
}

}  // namespace tolvane::panel
