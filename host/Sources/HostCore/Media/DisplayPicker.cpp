/*
 * Builds the list of displays a client can choose from, and maps points of a client's view back
 * onto a display. entries() filters through activeDisplays(), sorts through order() and then fills
 * in names and sizes, giving the rows that message() turns into JSON. pointOn() inverts the fit
 * that picture() computes, so both directions share one formula. Nothing is kept between calls.
 */
#include "HostCore/Media/DisplayPicker.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tolvane::DisplayPicker {

std::vector<std::uint32_t> activeDisplays(const platform::DisplayConfiguration& displays) {
    std::vector<std::uint32_t> out;
    for (auto id : displays.activeDisplays(platform::DisplayConfiguration::maxDisplays)) {
        if (displays.mirrorsDisplay(id) == 0) out.push_back(id);
    }
    return out;
}

std::vector<std::uint32_t> order(const std::vector<std::uint32_t>& ids, std::uint32_t own,
                                 const std::function<platform::Rect(std::uint32_t)>& bounds) {
    std::vector<std::uint32_t> rest;
    bool hadOwn = false;
    for (auto id : ids) {
        if (id == own)
            hadOwn = true;
        else
            rest.push_back(id);
    }
    std::vector<std::pair<platform::Rect, std::uint32_t>> keyed;
    for (auto id : rest) keyed.emplace_back(bounds(id), id);
    // Stable, so displays that share a top left corner keep their order from ids.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first.minX() != b.first.minX()) return a.first.minX() < b.first.minX();
        return a.first.minY() < b.first.minY();
    });
    std::vector<std::uint32_t> out;
    if (hadOwn) out.push_back(own);
    for (const auto& [r, id] : keyed) out.push_back(id);
    return out;
}

std::vector<Entry> entries(const platform::DisplayConfiguration& displays, std::uint32_t own) {
    std::vector<Entry> out;
    const auto ids = order(activeDisplays(displays), own, [&](std::uint32_t id) { return displays.bounds(id); });
    for (auto id : ids) {
        Entry e;
        e.id = id;
        e.name = displays.name(id).value_or("Display " + std::to_string(id));
        if (auto mode = displays.currentMode(id)) {
            e.width = mode->pixelWidth;
            e.height = mode->pixelHeight;
        } else {
            std::tie(e.width, e.height) = displays.pixelSize(id);
        }
        out.push_back(std::move(e));
    }
    return out;
}

common::Bytes message(std::uint32_t current, const std::vector<Entry>& entries) {
    // An explicit array, so that no entries give [] and not null.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : entries) {
        list.push_back({{"id", e.id}, {"name", e.name}, {"width", e.width}, {"height", e.height}});
    }
    const nlohmann::json object = {{"current", current}, {"displays", std::move(list)}};
    // dump() throws on invalid UTF-8, so a single bad name costs the whole list: the result is
    // empty bytes, not a shorter message.
    try {
        return common::toBytes(object.dump());
    } catch (const nlohmann::json::exception&) {
        return {};  // a name that is not UTF-8
    }
}

platform::Rect picture(double dw, double dh, double sw, double sh) {
    if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return {0, 0, 1, 1};
    // The smaller ratio lets the whole display fit: 2880x1800 in 1920x1080 gives min(0.667, 0.6) =
    // 0.6, a picture 1728 wide, so width is 0.9 and the left edge 0.05.
    const double scale = std::min(sw / dw, sh / dh);
    const double width = dw * scale / sw;
    const double height = dh * scale / sh;
    return {(1 - width) / 2, (1 - height) / 2, width, height};
}

std::optional<platform::Point> pointOn(const platform::Rect& b, double sw, double sh, int x, int y, int refWidth,
                                       int refHeight) {
    if (refWidth <= 0 || refHeight <= 0) return std::nullopt;
    const platform::Rect shown = picture(b.width, b.height, sw, sh);
    const double fx = (double(x) / refWidth - shown.minX()) / shown.width;
    const double fy = (double(y) / refHeight - shown.minY()) / shown.height;
    // The far edge is exclusive, hence the 1 taken off. The inner max keeps the upper limit from
    // falling below the lower one on a display narrower than 1, which std::clamp does not allow.
    const double px = std::clamp(b.minX() + fx * b.width, b.minX(), std::max(b.minX(), b.maxX() - 1));
    const double py = std::clamp(b.minY() + fy * b.height, b.minY(), std::max(b.minY(), b.maxY() - 1));
    return platform::Point{px, py};
}

}  // namespace tolvane::DisplayPicker
