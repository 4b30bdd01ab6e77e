#pragma once
// The list of displays the companion client can switch between: the active
// displays without mirrors, the session's own display first and the others
// from left to right, each with its name and pixel size; the JSON of message
// 0x5220; and where a display's picture lies inside the stream when it is
// fitted with its aspect kept.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/DisplayConfiguration.h"
#include "common/Bytes.h"

namespace tolvane {

namespace DisplayPicker {

struct Entry {
    std::uint32_t id = 0;
    std::string name;
    int width = 0;   // pixels
    int height = 0;  // pixels
    bool operator==(const Entry&) const = default;
};

// Active displays (at most 16) that mirror no other display, in the system's order.
std::vector<std::uint32_t> activeDisplays(const platform::DisplayConfiguration& displays);
// `own` first (when it is among `ids`), then the rest by left edge, then top edge.
std::vector<std::uint32_t> order(const std::vector<std::uint32_t>& ids, std::uint32_t own,
                                 const std::function<platform::Rect(std::uint32_t)>& bounds);
std::vector<Entry> entries(const platform::DisplayConfiguration& displays, std::uint32_t own);
// {"current":N,"displays":[{"height":..,"id":..,"name":..,"width":..}]}, keys sorted, compact.
common::Bytes message(std::uint32_t current, const std::vector<Entry>& entries);
// The fitted, centred rectangle of a display of (dw, dh) in a stream of (sw, sh),
// in fractions of the stream.
platform::Rect picture(double displayWidth, double displayHeight, double streamWidth, double streamHeight);
// The display point under (x, y) of a client view of (refWidth, refHeight)
// showing the stream of (streamWidth, streamHeight) that the display at
// `bounds` is fitted into; a point on the bars lands on the nearest edge.
// None for an empty view.
std::optional<platform::Point> pointOn(const platform::Rect& bounds, double streamWidth, double streamHeight, int x,
                                       int y, int refWidth, int refHeight);

}  // namespace DisplayPicker

}  // namespace tolvane
