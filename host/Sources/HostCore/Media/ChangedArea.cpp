/*
 * Turns lists of changed rectangles into per-macroblock flags and carries those lists across
 * skipped pictures. PictureChanges logs an entry for each arriving picture, and goes() joins the
 * entries up to the departing one through addChanges, where one unknown area makes the whole
 * result unknown. unchangedMacroblocks maps an area onto the 16x16 grid, and changedShare counts
 * its flags.
 */
#include "HostCore/Media/ChangedArea.h"

#include <algorithm>

namespace tolvane {

void addChanges(ChangedArea& area, const ChangedArea& more, std::size_t limit) {
    if (!area) return;
    if (!more) {
        area.reset();
        return;
    }
    area->insert(area->end(), more->begin(), more->end());
    if (area->size() <= std::max<std::size_t>(limit, 1)) return;
    // At least two rectangles are here, so front() is valid. With limit 2, {0,0,1,1}, {5,5,6,6}
    // and {9,2,10,3} become {0,0,10,6}.
    platform::PictureRect around = area->front();
    for (const auto& r : *area) {
        around.left = std::min(around.left, r.left);
        around.top = std::min(around.top, r.top);
        around.right = std::max(around.right, r.right);
        around.bottom = std::max(around.bottom, r.bottom);
    }
    *area = {around};
}

double changedShare(int width, int height, const ChangedArea& changed, int areaWidth, int areaHeight) {
    const auto flags = unchangedMacroblocks(width, height, changed, areaWidth, areaHeight);
    if (!flags || flags->empty()) return 1.0;
    const auto unchanged = std::count(flags->begin(), flags->end(), std::uint8_t(1));
    return 1.0 - double(unchanged) / double(flags->size());
}

std::optional<std::vector<std::uint8_t>> unchangedMacroblocks(int width, int height, const ChangedArea& changed,
                                                              int areaWidth, int areaHeight) {
    if (!changed || width <= 0 || height <= 0 || areaWidth != width || areaHeight != height) return std::nullopt;
    const int columns = (width + 15) / 16, rows = (height + 15) / 16;
    std::vector<std::uint8_t> flags(std::size_t(columns) * std::size_t(rows), 1);
    for (const auto& r : *changed) {
        const int left = std::clamp(r.left, 0, width), right = std::clamp(r.right, 0, width);
        const int top = std::clamp(r.top, 0, height), bottom = std::clamp(r.bottom, 0, height);
        // Without this skip, the inverted {30,30,20,20} would still clear the flag at column 1,
        // row 1.
        if (left >= right || top >= bottom) continue;
        // Right and bottom are exclusive, hence the -1: {16,16,32,32} touches only column 1, row
        // 1.
        for (int my = top / 16; my <= (bottom - 1) / 16; ++my)
            std::fill_n(flags.begin() + std::ptrdiff_t(my) * columns + left / 16, (right - 1) / 16 - left / 16 + 1,
                        std::uint8_t(0));
    }
    return flags;
}

void PictureChanges::came(std::uint64_t number, const ChangedArea& changed) {
    log_.push_back({number, number, changed});
    if (log_.size() <= limit) return;
    // The two oldest as one: a picture of theirs that goes later takes the
    // changes of both (more than it needs, never less).
    Entry& second = log_[1];
    // The joined entry spans both number ranges, which goes() relies on to decide when it may be
    // dropped.
    second.first = log_.front().first;
    ChangedArea joined = log_.front().changed;
    addChanges(joined, second.changed);
    second.changed = std::move(joined);
    log_.pop_front();
}

ChangedArea PictureChanges::goes(std::uint64_t number) {
    ChangedArea area = std::vector<platform::PictureRect>{};
    // A repeat gets an empty list, not none, which would mean changed anywhere. Numbers must start
    // at 1, since gone_ starts at 0.
    if (number <= gone_) return area;
    // Every picture since the one that went last, up to this one; one that
    // holds this picture and later ones stays for those.
    while (!log_.empty() && log_.front().first <= number) {
        addChanges(area, log_.front().changed);
        // After 40 arrivals the front entry holds 1 to 25: goes(10) takes all of it and leaves it
        // for later pictures.
        if (log_.front().last > number) break;
        log_.pop_front();
    }
    gone_ = number;
    return area;
}

}  // namespace tolvane
