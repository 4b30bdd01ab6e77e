#pragma once
// Displays that exist only in software: made at the size the streaming client
// wants, listed by DisplayConfiguration like any other display once online,
// and removed when their handle goes.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Status.h"

namespace tolvane::platform {

struct VirtualDisplayDescriptor {
    std::string name{};
    int maxPixelsWide = 0;
    int maxPixelsHigh = 0;
    double widthMillimeters = 0;
    double heightMillimeters = 0;
    std::uint32_t vendorID = 0;
    std::uint32_t productID = 0;
    std::uint32_t serialNum = 0;
    bool operator==(const VirtualDisplayDescriptor&) const = default;
};

struct VirtualDisplayModeSpec {
    int width = 0;  // pixels
    int height = 0;
    double refreshRate = 0;
    bool operator==(const VirtualDisplayModeSpec&) const = default;
};

struct VirtualDisplaySettings {
    bool hiDPI = false;
    std::vector<VirtualDisplayModeSpec> modes{};
    bool operator==(const VirtualDisplaySettings&) const = default;
};

class VirtualDisplays {
public:
    // One virtual display; destroying it removes the display.
    class Display {
    public:
        virtual ~Display() = default;
        virtual std::uint32_t displayID() const = 0;
        // Gives the display its modes; the system brings it online after
        // this. A failure says why the settings were refused.
        virtual common::Status apply(const VirtualDisplaySettings& settings) = 0;
    };

    virtual ~VirtualDisplays() = default;
    // A new display, offline until its settings are applied; nothing when
    // the system refuses it. `onTerminated` runs when the system ends the
    // display on its own.
    virtual std::unique_ptr<Display> create(const VirtualDisplayDescriptor& descriptor,
                                            std::function<void()> onTerminated) = 0;
};

}  // namespace tolvane::platform
