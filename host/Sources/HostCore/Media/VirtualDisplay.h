#pragma once
// A display that exists only in software, made at the size and refresh rate
// the streaming client wants, through the platform's virtual displays. It is
// online when create() returns and is removed when the object goes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/DisplayConfiguration.h"
#include "Platform/VirtualDisplays.h"
#include "common/Clock.h"
#include "common/Status.h"

namespace tolvane {

struct VirtualDisplayWaits {
    // The wait for the display looks again when the display configuration
    // announces a change, and at the latest after this long (a backstop for a
    // platform that misses an announcement).
    std::chrono::milliseconds poll{1000};
    std::chrono::milliseconds settle{500};  // after it came online
};

class VirtualDisplay {
public:
    // Makes the display and waits until it is online (at most `timeout`
    // seconds on `clock`). Blocks the calling thread. A failure names the step
    // that failed as its message: the platform refused the display
    // (`unavailable`, "create"), refused its settings (`failed`, "apply"), or
    // it did not come online in time (`timedOut`, "neverOnline"); the backend
    // logs its own reason, and nothing is left behind.
    static common::StatusOr<std::shared_ptr<VirtualDisplay>> create(platform::VirtualDisplays& platform,
                                                                    platform::DisplayConfiguration& displays, int width,
                                                                    int height, int hz, bool hiDPI,
                                                                    const std::string& name, double timeout,
                                                                    const common::Clock& clock = common::systemClock(),
                                                                    VirtualDisplayWaits waits = VirtualDisplayWaits{});

    // The descriptor and the settings (with their mode list) for a display.
    static platform::VirtualDisplayDescriptor descriptor(int width, int height, bool hiDPI, const std::string& name,
                                                         std::uint32_t serialNum);
    static platform::VirtualDisplaySettings settings(int width, int height, int hz, bool hiDPI);

    std::uint32_t displayID() const { return displayID_; }
    int pixelWidth() const { return pixelWidth_; }
    int pixelHeight() const { return pixelHeight_; }
    double refreshRate() const { return refreshRate_; }

    VirtualDisplay(std::unique_ptr<platform::VirtualDisplays::Display> display, std::uint32_t id, int pixelWidth,
                   int pixelHeight, double refreshRate)
        : display_(std::move(display)),
          displayID_(id),
          pixelWidth_(pixelWidth),
          pixelHeight_(pixelHeight),
          refreshRate_(refreshRate) {}

private:
    std::unique_ptr<platform::VirtualDisplays::Display> display_;
    std::uint32_t displayID_;
    int pixelWidth_;
    int pixelHeight_;
    double refreshRate_;
};

}  // namespace tolvane
