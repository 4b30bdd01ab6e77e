#pragma once
// The computer's displays as the window system arranges them: which are
// online and active, where each one stands in global coordinates, its modes,
// its name; changing origins and modes in one configuration; and callbacks
// when the configuration changes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Geometry.h"
#include "common/Status.h"

namespace tolvane::platform {

struct DisplayMode {
    int pixelWidth = 0;
    int pixelHeight = 0;
    int width = 0;   // points
    int height = 0;  // points
    double refreshRate = 0;
    bool operator==(const DisplayMode&) const = default;
};

class DisplayConfiguration {
public:
    // The most displays the engine ever asks about.
    static constexpr std::size_t maxDisplays = 16;
    // Flag of the first reconfiguration callback of a change.
    static constexpr std::uint32_t beginConfigurationFlag = 1u << 0;

    virtual ~DisplayConfiguration() = default;

    // Online displays (mirrors included), in the system's order, at most `max`.
    virtual std::vector<std::uint32_t> onlineDisplays(std::size_t max = maxDisplays) const = 0;
    // Displays that can be drawn to, in the system's order, at most `max`.
    virtual std::vector<std::uint32_t> activeDisplays(std::size_t max = maxDisplays) const = 0;
    // The display that `display` mirrors, or 0.
    virtual std::uint32_t mirrorsDisplay(std::uint32_t display) const = 0;
    // The main display (the one at the global origin), or 0 when none is active.
    virtual std::uint32_t mainDisplay() const = 0;
    virtual bool isActive(std::uint32_t display) const = 0;
    // Bounds in global coordinates (points); empty for an unknown display.
    virtual Rect bounds(std::uint32_t display) const = 0;
    virtual std::optional<DisplayMode> currentMode(std::uint32_t display) const = 0;
    // Every mode, including the low-resolution duplicates of HiDPI modes.
    virtual std::vector<DisplayMode> modes(std::uint32_t display) const = 0;
    // The size in pixels the display reports of itself (0 by 0 when unknown).
    virtual std::pair<int, int> pixelSize(std::uint32_t display) const = 0;
    // The display's name as people see it, when the system has one.
    virtual std::optional<std::string> name(std::uint32_t display) const = 0;

    // One configuration: every origin and mode given is applied together,
    // for the login session only (not permanently). A failure says what the
    // system refused.
    struct Change {
        std::vector<std::pair<std::uint32_t, Point>> origins{};
        std::vector<std::pair<std::uint32_t, DisplayMode>> modes{};
        bool operator==(const Change&) const = default;
    };
    virtual common::Status configure(const Change& change) = 0;

    // Called for every display and phase of a reconfiguration, on any thread.
    using Callback = std::function<void(std::uint32_t display, std::uint32_t flags)>;
    virtual std::uint64_t addReconfigurationCallback(Callback callback) = 0;
    virtual void removeReconfigurationCallback(std::uint64_t token) = 0;
};

}  // namespace tolvane::platform
