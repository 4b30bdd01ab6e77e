/*
 * Finds the window that holds a point by walking the list from the front and stopping at the first
 * match.
 */
#include "Platform/Finder.h"

namespace tolvane::platform {

std::optional<std::size_t> Finder::frontAt(const std::vector<Window>& windows, Point point, std::int32_t ownPID) {
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const Window& w = windows[i];
        const Rect& b = w.bounds;
        // Half-open, so of two windows sharing an edge only one holds it.
        const bool holds = b.width > 0 && b.height > 0 && point.x >= b.minX() && point.x < b.maxX() &&
                           point.y >= b.minY() && point.y < b.maxY();
        if (!holds || (ownPID != 0 && w.pid == ownPID)) continue;
        if (w.layer < 0) return std::nullopt;
        return i;
    }
    return std::nullopt;
}

}  // namespace tolvane::platform
